/* The IOMMU: every streaming or coherent mapping gets bus addresses of its
 * own, and a simulated device reaches memory only through them, in the
 * mapping's direction, while it is bus master. */
#include <linux/dma-mapping.h>
#include <linux/device.h>
#include <linux/mm.h>
#include <linux/slab.h>
#include <linux/string.h>
#include "internal.h"

/* One live mapping. map_range() allocates it and the table holds it until unlink_entry() takes it
   out under dma_lock; from then on the caller owns it, and frees it once any copy back from the
   shadow is done. */
struct dma_entry {
    struct device *dev;
    dma_addr_t bus;  /* what the driver got */
    size_t size;
    unsigned long vaddr;
    /* The direction given at map time. Syncs, unmaps and device accesses go by this one, not by
       what a later call passes. */
    int dir;
    int coherent;
    void *shadow;    /* bounce copy the device sees */
};

/* The mappings in bus address order: addresses are handed out rising and
 * never again, so a new one goes at the end of its range's table; a removed
 * one leaves a hole until the table is compacted. */
struct dma_slot {
    u64 bus;
    struct dma_entry *e; /* NULL: removed */
};

/* One address range's slots. The array may move when it grows and indexes shift when it is
   compacted, so a slot index holds only while dma_lock is held; the entries themselves stay where
   they are. */
struct dma_table {
    struct dma_slot *slots;
    /* count includes the removed slots, holes says how many of them there are, and size is the
       allocated capacity. */
    size_t count, size, holes;
    size_t seen[2]; /* the slots last found, where the next look-up most often lands */
    /* Which of the two seen[] places was replaced last; a bisection overwrites the other, so two
       interleaved streams of look-ups can each keep their own place. */
    int turn;
};

#define LOW_BASE 0x10000000ULL    /* below 4 GB, for 32-bit masks */
#define HIGH_BASE 0x1000000000ULL /* above, for wider masks */

static struct host_mutex *dma_lock;
static struct dma_table tables[2]; /* low, high */
/* The next free page-aligned address of each range, moved under dma_lock. */
static u64 next_low = LOW_BASE;
static u64 next_high = HIGH_BASE;
static int bounce_mode;
/* Counted after dma_lock is dropped, hence the atomic accesses. */
static long faults;

/* Every taker goes through here because dma_lock starts out NULL; the unlocks can use the pointer
   directly since a lock came before them. */
static void lock_dma(void)
{
    host_mutex_lock_lazy(&dma_lock);
}

/* The address alone tells the table. A low mapping has to end within a mask of at most 32 bits, so
   it can't reach HIGH_BASE. */
static struct dma_table *table_of(u64 bus)
{
    return &tables[bus >= HIGH_BASE];
}

/* Needs dma_lock held since e->bus was taken from the range's counter; otherwise a later address
   could be appended first and the order that the bisection relies on would be lost. */
static void table_add_locked(struct dma_entry *e)
{
    struct dma_table *t = table_of(e->bus);
    if (t->count == t->size) {
        /* The first add gets 256 slots, after which the capacity doubles: 256, 512, 1024. */
        size_t size = t->size ? 2 * t->size : 256;
        struct dma_slot *slots = host_malloc(size * sizeof(*slots));
        memcpy(slots, t->slots, t->count * sizeof(*slots));
        host_free(t->slots);
        t->slots = slots;
        t->size = size;
    }
    t->slots[t->count++] = (struct dma_slot){ e->bus, e };
}

/* Whether slot i is the last starting at or below bus. */
static int slot_below(const struct dma_table *t, size_t i, u64 bus)
{
    return i < t->count && t->slots[i].bus <= bus && (i + 1 == t->count || t->slots[i + 1].bus > bus);
}

/* The last slot starting at or below bus, -1 when none. A device walks its
 * pages in order and a driver unmaps them so: the slots last found and the
 * ones after them are tried before a bisection. */
static long table_below(struct dma_table *t, u64 bus)
{
    /* The remembered places may be stale after a compaction. That does no harm, as slot_below()
       checks the index against count and the addresses on both sides before it is believed. */
    for (int k = 0; k < 2; k++) {
        size_t i = t->seen[k];
        if (slot_below(t, i, bus))
            return (long)i;
        if (slot_below(t, i + 1, bus)) {
            /* Moving the place along with the walk lets the next step hit again without a
               bisection. */
            t->seen[k] = i + 1;
            return (long)(i + 1);
        }
    }
    /* Finds the first slot above bus; the answer is the one before it. With slots at 0x10000000,
       0x10002000 and 0x10004000, bus 0x10002800 gives lo = 2 and so slot 1. Removed slots keep
       their address and take part, so the result may be a hole. */
    size_t lo = 0, hi = t->count;
    while (lo < hi) {
        size_t mid = lo + (hi - lo) / 2;
        if (t->slots[mid].bus <= bus)
            lo = mid + 1;
        else
            hi = mid;
    }
    if (lo > 0) {
        t->turn ^= 1;
        t->seen[t->turn] = lo - 1;
    }
    return (long)lo - 1;
}

/* The mapping holding bus .. bus + len (mappings never overlap). */
static struct dma_entry *table_find_locked(u64 bus, size_t len)
{
    struct dma_table *t = table_of(bus);
    long i = table_below(t, bus);
    struct dma_entry *e = i >= 0 ? t->slots[i].e : NULL;
    /* The whole range must lie in one mapping. One of 0x1000 bytes at 0x10000800 ends at
       0x10001800, so 16 bytes from 0x100017f8 find nothing. */
    return e && bus + len <= e->bus + e->size ? e : NULL;
}

/* Clears the slot but keeps its address, so the order holds. The index i is no longer valid
   afterwards, because the table may have been compacted. */
static void table_remove_locked(long i, struct dma_table *t)
{
    t->slots[i].e = NULL;
    /* Compacts when more than 64 slots and more than half of them are holes, so the cost is spread
       over many removals. With 100 slots the 65th removal triggers it and 35 remain; with 130
       slots it takes the 66th. */
    if (++t->holes > 64 && t->holes > t->count / 2) {
        size_t n = 0;
        for (size_t k = 0; k < t->count; k++)
            if (t->slots[k].e)
                t->slots[n++] = t->slots[k];
        t->count = n;
        t->holes = 0;
    }
}

/* Affects later mappings only: one already made keeps its shadow, or goes on without one, until it
   is unmapped. */
void ksim_dma_set_bounce(int on)
{
    bounce_mode = on;
}

long ksim_dma_faults(void)
{
    return __atomic_load_n(&faults, __ATOMIC_SEQ_CST);
}

int dma_supported(struct device *dev, u64 mask)
{
    return mask >= DMA_BIT_MASK(24);
}
EXPORT_SYMBOL(dma_supported);

int dma_set_mask(struct device *dev, u64 mask)
{
    if (ksim_fault_should_fail(KSIM_FAULT_DMA_MASK, "dma_set_mask"))
        return -EIO;
    /* The streaming mask is reached through a pointer the device may lack, while the coherent mask
       is a field of the device itself. A refused mask leaves the old one in force. */
    if (!dev->dma_mask || !dma_supported(dev, mask))
        return -EIO;
    *dev->dma_mask = mask;
    return 0;
}
EXPORT_SYMBOL(dma_set_mask);

int dma_set_coherent_mask(struct device *dev, u64 mask)
{
    if (!dma_supported(dev, mask))
        return -EIO;
    dev->coherent_dma_mask = mask;
    return 0;
}
EXPORT_SYMBOL(dma_set_coherent_mask);

/* Gives a range bus addresses and enters it in the table. The lock is held from reading the
   counter to the add, so addresses enter in rising order and a device can't find a half-filled
   entry. */
static dma_addr_t map_range(struct device *dev, unsigned long vaddr, size_t size, int dir, int coherent, u64 mask)
{
    unsigned long in_page = vaddr & ~PAGE_MASK;
    /* Whole pages touched by the range. With 4 KB pages, 0x1000 bytes at page offset 0x800 span
       0x2000. */
    u64 span = (in_page + size + PAGE_SIZE - 1) & PAGE_MASK;
    struct dma_entry *e = host_malloc(sizeof(*e));
    u64 *next = mask > DMA_BIT_MASK(32) ? &next_high : &next_low;

    lock_dma();
    /* The last byte of the span must be within the mask, and the counter is not moved on failure. */
    if (*next + span - 1 > mask) {
        host_mutex_unlock(dma_lock);
        host_free(e);
        ksim_report("DMA mapping beyond the device's mask %#llx", (unsigned long long)mask);
        return DMA_ERROR_CODE;
    }
    /* The offset in the page is kept in the bus address. As the first low mapping, the range above
       gets 0x10000800 and the next one starts from 0x10003000. The gap also keeps start addresses
       distinct when the size is zero. */
    e->bus = *next + in_page;
    *next += span + PAGE_SIZE; /* a gap, so runs of mappings never touch */
    e->dev = dev;
    e->size = size;
    e->vaddr = vaddr;
    e->dir = dir;
    e->coherent = coherent;
    if (bounce_mode && !coherent) {
        e->shadow = host_malloc(size ? size : 1);
        /* The device reads the shadow, so it needs the driver's data from the start; for
           DMA_FROM_DEVICE there is nothing to hand over. */
        if (dir == DMA_TO_DEVICE || dir == DMA_BIDIRECTIONAL)
            ksim_shadow_device_read(e->shadow, vaddr, size);
    }
    table_add_locked(e);
    host_mutex_unlock(dma_lock);
    ksim_count(coherent ? KC_COHERENT : KC_DMA_MAPS, 1);
    return e->bus;
}

/* Takes out the mapping that starts exactly at bus and belongs to dev, or returns NULL. Once the
   lock is dropped no device access can reach the entry, which lets the caller free it without the
   lock. */
static struct dma_entry *unlink_entry(struct device *dev, dma_addr_t bus)
{
    struct dma_table *t = table_of(bus);
    struct dma_entry *e = NULL;
    lock_dma();
    long i = table_below(t, bus);
    if (i >= 0 && t->slots[i].bus == bus && t->slots[i].e && t->slots[i].e->dev == dev) {
        e = t->slots[i].e;
        table_remove_locked(i, t);
    }
    host_mutex_unlock(dma_lock);
    return e;
}

dma_addr_t dma_map_page(struct device *dev, struct page *page, size_t offset, size_t size,
                        enum dma_data_direction dir)
{
    /* Wrong arguments are reported before the injected failure is drawn, so a fault test doesn't
       hide them. */
    if (!valid_dma_direction(dir)) {
        ksim_report("dma_map_page with direction %d", dir);
        return DMA_ERROR_CODE;
    }
    if (!dev || !dev->dma_mask) {
        ksim_report("DMA mapping for a device without a DMA mask");
        return DMA_ERROR_CODE;
    }
    if (ksim_fault_should_fail(KSIM_FAULT_MAP, "dma_map_page"))
        return DMA_ERROR_CODE;
    /* Only reported: the mapping is still made. */
    if (page->ksim_user && page->ksim_pins <= 0)
        ksim_report("DMA mapping of user page %#lx that is not pinned", page->ksim_vaddr);
    return map_range(dev, page->ksim_vaddr + offset, size, dir, 0, *dev->dma_mask);
}
EXPORT_SYMBOL(dma_map_page);

void dma_unmap_page(struct device *dev, dma_addr_t addr, size_t size, enum dma_data_direction dir)
{
    struct dma_entry *e = unlink_entry(dev, addr);
    if (!e || e->coherent) {
        ksim_report("unmap of DMA address %#llx, which is not a streaming mapping of this device",
                    (unsigned long long)addr);
        return;
    }
    /* A mismatch is reported, but the unmap goes on with the size and direction recorded at map
       time. */
    if (e->size != size || e->dir != (int)dir)
        ksim_report("DMA unmap of %#llx with size %zu and direction %d; mapped with %zu and %d",
                    (unsigned long long)addr, size, dir, e->size, e->dir);
    /* Without a sync, this is where the driver first sees what the device wrote to a shadow. The
       whole size is copied back, including bytes the device left alone. */
    if (e->shadow && (e->dir == DMA_FROM_DEVICE || e->dir == DMA_BIDIRECTIONAL))
        ksim_shadow_device_write(e->vaddr, e->shadow, e->size);
    host_free(e->shadow);
    host_free(e);
    ksim_count(KC_DMA_MAPS, -1);
}
EXPORT_SYMBOL(dma_unmap_page);

dma_addr_t dma_map_single(struct device *dev, void *ptr, size_t size, enum dma_data_direction dir)
{
    if (!virt_addr_valid(ptr)) {
        ksim_report("dma_map_single of %p, which is not in the linear map", ptr);
        return DMA_ERROR_CODE;
    }
    /* Size may run past the page, since the mapping is one run of addresses from the page's start
       plus the offset. */
    return dma_map_page(dev, virt_to_page(ptr), offset_in_page(ptr), size, dir);
}
EXPORT_SYMBOL(dma_map_single);

void dma_unmap_single(struct device *dev, dma_addr_t addr, size_t size, enum dma_data_direction dir)
{
    dma_unmap_page(dev, addr, size, dir);
}
EXPORT_SYMBOL(dma_unmap_single);

int dma_map_sg(struct device *dev, struct scatterlist *sg, int nents, enum dma_data_direction dir)
{
    struct scatterlist *s;
    int i;
    for_each_sg(sg, s, nents, i) {
        s->dma_address = dma_map_page(dev, sg_page(s), s->offset, s->length, dir);
        /* Kept for the unmap and the syncs, which must pass the size that was mapped. */
        s->dma_length = s->length;
        if (dma_mapping_error(dev, s->dma_address)) {
            struct scatterlist *u;
            int k;
            /* Undoes the entries before the failed one: if the third fails, i is 2 and entries 0
               and 1 are unmapped. The caller then sees 0 and has nothing to release. */
            for_each_sg(sg, u, i, k)
                dma_unmap_page(dev, u->dma_address, u->dma_length, dir);
            return 0;
        }
    }
    return nents;
}
EXPORT_SYMBOL(dma_map_sg);

/* nents must be the count given to dma_map_sg(); entries are not merged, so each one has its own
   mapping. */
void dma_unmap_sg(struct device *dev, struct scatterlist *sg, int nents, enum dma_data_direction dir)
{
    struct scatterlist *s;
    int i;
    for_each_sg(sg, s, nents, i)
        dma_unmap_page(dev, s->dma_address, s->dma_length, dir);
}
EXPORT_SYMBOL(dma_unmap_sg);

/* Moves data between the shadow and the driver's memory, for all or part of a mapping. Without a
   shadow there is nothing to copy, but the range and the device are still checked. */
static void sync(struct device *dev, dma_addr_t addr, size_t size, int to_cpu)
{
    lock_dma();
    struct dma_entry *e = table_find_locked(addr, size);
    if (e && e->dev == dev && addr >= e->bus) {
        if (e->shadow) {
            size_t off = addr - e->bus;
            int dev_writes = e->dir == DMA_FROM_DEVICE || e->dir == DMA_BIDIRECTIONAL;
            int dev_reads = e->dir == DMA_TO_DEVICE || e->dir == DMA_BIDIRECTIONAL;
            /* Copies toward the CPU only if the device may write, and toward the device only if it
               may read, so a DMA_TO_DEVICE buffer is not overwritten from its shadow. */
            if (to_cpu && dev_writes)
                ksim_shadow_device_write(e->vaddr + off, (char *)e->shadow + off, size);
            if (!to_cpu && dev_reads)
                ksim_shadow_device_read((char *)e->shadow + off, e->vaddr + off, size);
        }
        host_mutex_unlock(dma_lock);
        return;
    }
    host_mutex_unlock(dma_lock);
    ksim_report("DMA sync of %#llx+%zu, which is not mapped", (unsigned long long)addr, size);
}

void dma_sync_single_for_cpu(struct device *dev, dma_addr_t addr, size_t size, enum dma_data_direction dir)
{
    sync(dev, addr, size, 1);
}
EXPORT_SYMBOL(dma_sync_single_for_cpu);

void dma_sync_single_for_device(struct device *dev, dma_addr_t addr, size_t size, enum dma_data_direction dir)
{
    sync(dev, addr, size, 0);
}
EXPORT_SYMBOL(dma_sync_single_for_device);

void dma_sync_sg_for_cpu(struct device *dev, struct scatterlist *sg, int nelems, enum dma_data_direction dir)
{
    struct scatterlist *s;
    int i;
    for_each_sg(sg, s, nelems, i)
        sync(dev, s->dma_address, s->dma_length, 1);
}
EXPORT_SYMBOL(dma_sync_sg_for_cpu);

void dma_sync_sg_for_device(struct device *dev, struct scatterlist *sg, int nelems, enum dma_data_direction dir)
{
    struct scatterlist *s;
    int i;
    for_each_sg(sg, s, nelems, i)
        sync(dev, s->dma_address, s->dma_length, 0);
}
EXPORT_SYMBOL(dma_sync_sg_for_device);

int dma_mapping_error(struct device *dev, dma_addr_t dma_addr)
{
    return dma_addr == DMA_ERROR_CODE;
}
EXPORT_SYMBOL(dma_mapping_error);

/* The pages come zeroed and in a power-of-two block, while the mapping covers just size bytes; an
   access beyond them faults even inside the block. */
void *dma_alloc_coherent(struct device *dev, size_t size, dma_addr_t *dma_handle, gfp_t gfp)
{
    unsigned long addr;
    if (!dev)
        return NULL;
    addr = __get_free_pages(gfp | __GFP_ZERO, (unsigned)get_order(size));
    if (!addr)
        return NULL;
    *dma_handle = map_range(dev, addr, size, DMA_BIDIRECTIONAL, 1, dev->coherent_dma_mask);
    if (!*dma_handle) {
        free_pages(addr, (unsigned)get_order(size));
        return NULL;
    }
    return (void *)addr;
}
EXPORT_SYMBOL(dma_alloc_coherent);

/* The entry leaves the table before the pages are freed, so a device can't write to memory that
   has a new owner. The size must be the one allocated with, as it gives the order of the block. */
void dma_free_coherent(struct device *dev, size_t size, void *cpu_addr, dma_addr_t dma_handle)
{
    struct dma_entry *e = unlink_entry(dev, dma_handle);
    if (!e || !e->coherent || e->vaddr != (unsigned long)cpu_addr) {
        ksim_report("dma_free_coherent of %p/%#llx, which is not a coherent block of this device", cpu_addr,
                    (unsigned long long)dma_handle);
        return;
    }
    host_free(e);
    ksim_count(KC_COHERENT, -1);
    free_pages((unsigned long)cpu_addr, (unsigned)get_order(size));
}
EXPORT_SYMBOL(dma_free_coherent);

/* ---- the device side */

static int device_access(struct ksim_pci_function *f, u64 bus, void *buf, size_t len, int write)
{
    lock_dma();
    struct dma_entry *found = table_find_locked(bus, len);
    if (found && bus < found->bus)
        found = NULL;
    int ok = found && ksim_pci_function_dma_ok(f, found->dev);
    /* Coherent blocks are mapped both ways, so the direction is tested for streaming mappings
       alone. */
    if (ok && !found->coherent) {
        if (write)
            ok = found->dir == DMA_FROM_DEVICE || found->dir == DMA_BIDIRECTIONAL;
        else
            ok = found->dir == DMA_TO_DEVICE || found->dir == DMA_BIDIRECTIONAL;
    }
    if (ok) {
        char *mem = found->shadow ? (char *)found->shadow + (bus - found->bus)
                                  : (char *)found->vaddr + (bus - found->bus);
        /* A streaming mapping's page may stand for a caller's. */
        if ((found->shadow || found->coherent) && write)
            memcpy(mem, buf, len);
        else if (found->shadow || found->coherent)
            memcpy(buf, mem, len);
        else if (write)
            ksim_shadow_device_write((unsigned long)mem, buf, len);
        else
            ksim_shadow_device_read(buf, (unsigned long)mem, len);
    }
    host_mutex_unlock(dma_lock);
    if (!ok) {
        __atomic_add_fetch(&faults, 1, __ATOMIC_SEQ_CST);
        printk(KERN_ERR "DMAR: %s fault at bus address %#llx+%zu from %s\n", write ? "write" : "read",
               (unsigned long long)bus, len, ksim_pci_name(f));
        return -EFAULT;
    }
    return 0;
}

int ksim_dma_write(struct ksim_pci_function *f, uint64_t bus, const void *data, size_t len)
{
    /* Dropping const is harmless here: with write set, buf is only a source. */
    return device_access(f, bus, (void *)data, len, 1);
}

int ksim_dma_read(struct ksim_pci_function *f, uint64_t bus, void *data, size_t len)
{
    return device_access(f, bus, data, len, 0);
}

/* ---- scatter tables */

void sg_init_table(struct scatterlist *sgl, unsigned int nents)
{
    memset(sgl, 0, sizeof(*sgl) * nents);
    /* Marks where a walk of the list ends; with no entries, nents - 1 would wrap round. */
    if (nents)
        sg_mark_end(&sgl[nents - 1]);
}
EXPORT_SYMBOL(sg_init_table);

void sg_init_one(struct scatterlist *sg, const void *buf, unsigned int buflen)
{
    sg_init_table(sg, 1);
    sg_set_buf(sg, buf, buflen);
}
EXPORT_SYMBOL(sg_init_one);

int sg_alloc_table(struct sg_table *table, unsigned int nents, gfp_t gfp_mask)
{
    /* Cleared first, so that after a failure sg_free_table() finds a NULL list, which kfree()
       accepts. */
    memset(table, 0, sizeof(*table));
    if (!nents)
        return -EINVAL;
    table->sgl = kmalloc_array(nents, sizeof(struct scatterlist), gfp_mask);
    if (!table->sgl)
        return -ENOMEM;
    sg_init_table(table->sgl, nents);
    table->nents = table->orig_nents = nents;
    return 0;
}
EXPORT_SYMBOL(sg_alloc_table);

void sg_free_table(struct sg_table *table)
{
    kfree(table->sgl);
    /* Resetting the pointer and the counts makes a second call harmless. */
    table->sgl = NULL;
    table->nents = table->orig_nents = 0;
}
EXPORT_SYMBOL(sg_free_table);
