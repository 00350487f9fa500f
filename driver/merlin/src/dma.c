/* Memory references, DMA lists (user pages, kernel buffers, sub-ranges)
 * and DMA memory. Constructors may sleep; next may run in interrupt paths.
 *
 * Lists stay mapped until freed, so whatever the CPU reads of a device's
 * writes before that goes through a sync (dma_list_sync_for_cpu): with an
 * IOMMU that bounces, nothing else brings the data over. */
#include <linux/kernel.h>
#include <linux/slab.h>
#include <linux/vmalloc.h>
#include <linux/mm.h>
#include <linux/highmem.h>
#include <linux/sched.h>
#include <linux/rwsem.h>
#include <linux/uaccess.h>
#include <linux/string.h>
#include <linux/pci.h>
#include <linux/dma-mapping.h>
#include <merlin/dma.h>
#include <merlin/os.h>
#include <merlin/os_board.h>
#include <merlin/board.h>
#include <merlin/log.h>

/* Presents memory to a device as a list of chunks, each with a bus address, a length and a kernel
   address. User pages, kernel buffers, sub-ranges and a frame with a tail each supply a dma_proc
   table, and the dma_list functions dispatch through it; a mem_ptr likewise pairs an address with
   the operations for user or kernel memory. A list is built, mapped with dma_list_map before its
   kernel addresses are used, then walked by reset and next. The position is kept in the list
   itself, so a list serves one walk at a time, and wrapping lists move the position of the list
   beneath. */
struct udma_entry {
    struct page *page;
    dma_addr_t bus;
    u32 length;
};

/* Owns one page reference and one DMA mapping per entry; both last until udma_free. */
struct udma_list {
    struct dma_list base;
    struct device *dev;
    enum dma_data_direction dir;
    int mapped; /* 0 not yet, 1 mapped, -1 failed */
    u32 cursor;
    u32 first_offset; /* of the buffer in its first page */
    /* Matches the way the list was allocated, since alloc_any may return either kind of memory. */
    void (*free)(const void *p);
    struct udma_entry entries[];
};

struct kdma_list {
    struct dma_list base;
    struct device *dev;
    enum dma_data_direction dir;
    unsigned long start;
    unsigned long cursor;
    /* Entries handed to dma_map_sg. base.count is what it returned and may be smaller when
       neighbours were merged; unmapping and syncing need this number, walking needs the other. */
    u32 pages;
    struct scatterlist *table;
    void (*free_table)(const void *p);
    u32 current_entry;
};

/* A window on the parent's chunks from index first. The parent is borrowed, must outlive the
   window, and shares its position with it. */
struct sdma_list {
    struct dma_list base;
    struct dma_list *parent;
    u32 first;
    u32 cursor;
};

/* ---- helpers */

static struct device *dma_device(struct board *board)
{
    /* Without a PCI device there is nothing to map for, and both list constructors then return
       NULL. */
    if (!board || !board->os || !board->os->pci_dev)
        return NULL;
    return &board->os->pci_dev->dev;
}

static int dma_direction(int direction, enum dma_data_direction *dir)
{
    switch (direction) {
    case DMA_DIR_TO_DEVICE:
        *dir = DMA_TO_DEVICE;
        return 1;
    case DMA_DIR_FROM_DEVICE:
        *dir = DMA_FROM_DEVICE;
        return 1;
    case DMA_DIR_BOTH:
        *dir = DMA_BIDIRECTIONAL;
        return 1;
    }
    return 0;
}

static void free_any(const void *p)
{
    /* alloc_any may have used either allocator, so the address decides which one takes the memory
       back. */
    if (is_vmalloc_addr(p))
        vfree(p);
    else
        kfree(p);
}

/* Physically contiguous memory first, virtual memory when that fails. */
static void *alloc_any(size_t size)
{
    /* No warning is wanted from a failure here, as vmalloc still gets its turn. */
    void *p = kmalloc(size, GFP_KERNEL | __GFP_NOWARN);
    return p ? p : vmalloc(size);
}

/* ---- memory references */

static unsigned long user_offset(unsigned long address, u32 n)
{
    return address + n;
}

static int user_copyin(unsigned long source, void *destination, u32 n)
{
    return os_copyin((const void __user *)source, destination, n);
}

static int user_copyout(const void *source, unsigned long destination, u32 n)
{
    return os_copyout(source, (void __user *)destination, n);
}

static struct dma_list *user_dma(struct board *board, unsigned long address, u32 length, int direction)
{
    return os_dma_user(board, address, length, direction);
}

static int kernel_copyin(unsigned long source, void *destination, u32 n)
{
    memcpy(destination, (const void *)source, n);
    return 0;
}

static int kernel_copyout(const void *source, unsigned long destination, u32 n)
{
    memcpy((void *)destination, source, n);
    return 0;
}

static struct dma_list *kernel_dma(struct board *board, unsigned long address, u32 length, int direction)
{
    return os_dma_kernel(board, (void *)address, length, direction);
}

const struct mem_ops mem_user = {
    .offset = user_offset,
    .copyin = user_copyin,
    .copyout = user_copyout,
    .dma = user_dma,
};

const struct mem_ops mem_kernel = {
    .offset = user_offset,
    .copyin = kernel_copyin,
    .copyout = kernel_copyout,
    .dma = kernel_dma,
};

struct mem_ptr mem_ptr_user(const void __user *address)
{
    struct mem_ptr p = { (unsigned long)address, &mem_user };
    return p;
}

struct mem_ptr mem_ptr_kernel(void *address)
{
    struct mem_ptr p = { (unsigned long)address, &mem_kernel };
    return p;
}

/* The reference is passed by value: the caller's copy keeps its address, and one without methods
   comes back unchanged. */
struct mem_ptr mem_offset(struct mem_ptr ptr, u32 n)
{
    if (ptr.methods)
        ptr.address = ptr.methods->offset(ptr.address, n);
    return ptr;
}

int mem_copyin(struct mem_ptr ptr, void *destination, u32 n)
{
    /* A zeroed reference has no methods and fails with -EFAULT instead of being followed. */
    return ptr.methods ? ptr.methods->copyin(ptr.address, destination, n) : -EFAULT;
}

int mem_copyout(const void *source, struct mem_ptr ptr, u32 n)
{
    return ptr.methods ? ptr.methods->copyout(source, ptr.address, n) : -EFAULT;
}

struct dma_list *mem_dma(struct board *board, struct mem_ptr ptr, u32 length, int direction)
{
    return ptr.methods ? ptr.methods->dma(board, ptr.address, length, direction) : NULL;
}

/* ---- user pages */

static int udma_map(struct dma_list *list)
{
    struct udma_list *u = container_of(list, struct udma_list, base);
    /* The first outcome is final: a mapped list is not mapped twice, which would leave kmap counts
       that udma_free drops only once, and a failed one keeps failing. */
    if (u->mapped)
        return u->mapped > 0;
    for (u32 i = 0; i < u->base.count; i++) {
        if (!kmap(u->entries[i].page)) {
            kslcom_log(3, "udma_map: kmap(%d) failed\n", (int)i);
            /* Undoes only the pages before the failing one: a failure at 3 unmaps 2, 1 and 0. */
            while (i--)
                kunmap(u->entries[i].page);
            u->mapped = -1;
            return 0;
        }
    }
    u->mapped = 1;
    return 1;
}

static void udma_reset(struct dma_list *list)
{
    container_of(list, struct udma_list, base)->cursor = 0;
}

/* The bus address is valid from construction, but a highmem page has a kernel address only after
   udma_map, so the list must be mapped before kaddr is used. */
static int udma_next(struct dma_list *list, struct dma_chunk *chunk)
{
    struct udma_list *u = container_of(list, struct udma_list, base);
    struct udma_entry *e;
    if (u->cursor >= u->base.count)
        return 0;
    e = &u->entries[u->cursor];
    chunk->bus = e->bus;
    chunk->length = e->length;
    /* The first chunk starts where the buffer does inside its page. */
    chunk->kaddr = (u64)(unsigned long)page_address(e->page) + (u->cursor == 0 ? u->first_offset : 0);
    u->cursor++;
    return 1;
}

static void udma_free(struct dma_list *list)
{
    struct udma_list *u = container_of(list, struct udma_list, base);
    for (u32 i = 0; i < u->base.count; i++) {
        struct udma_entry *e = &u->entries[i];
        /* After a failed udma_map the state is -1 and its kmaps are already undone, so only a
           positive state is unmapped here. */
        if (u->mapped > 0)
            kunmap(e->page);
        /* The DMA mapping ends before the page is marked dirty and released: with a bounce buffer,
           this is the step that brings the device's data into the page. Taking the page lock next
           may sleep, so a list of user pages cannot be freed from an interrupt. */
        dma_unmap_page(u->dev, e->bus, e->length, u->dir);
        /* The device may have written it. */
        set_page_dirty_lock(e->page);
        put_page(e->page);
    }
    u->free(u);
}

/* Gives each entry to the CPU or back to the device with the bus address and length it was mapped
   with. */
static void udma_sync(struct dma_list *list, int for_cpu)
{
    struct udma_list *u = container_of(list, struct udma_list, base);
    for (u32 i = 0; i < u->base.count; i++) {
        if (for_cpu)
            dma_sync_single_for_cpu(u->dev, u->entries[i].bus, u->entries[i].length, u->dir);
        else
            dma_sync_single_for_device(u->dev, u->entries[i].bus, u->entries[i].length, u->dir);
    }
}

static void udma_sync_for_cpu(struct dma_list *list)
{
    udma_sync(list, 1);
}

static void udma_sync_for_device(struct dma_list *list)
{
    udma_sync(list, 0);
}

const struct dma_proc udma_proc = {
    .map = udma_map,
    .reset = udma_reset,
    .next = udma_next,
    .free = udma_free,
    .sync_for_cpu = udma_sync_for_cpu,
    .sync_for_device = udma_sync_for_device,
};

/* Works on the address space of the current process, so it must be called in the context of the
   buffer's owner. The pages stay pinned and mapped until dma_list_free; any failure gives NULL
   with everything released. */
struct dma_list *os_dma_user(struct board *board, unsigned long address, u32 length, int direction)
{
    struct device *dev = dma_device(board);
    struct mm_struct *mm = current->mm;
    unsigned long offset = address & ~PAGE_MASK;
    unsigned long pages, remaining = length;
    enum dma_data_direction dir;
    struct page **pinned = NULL;
    struct udma_list *u;
    long got;
    u32 i;

    /* Nothing to map, or a range the caller may not hand to the device. */
    if (!length || !access_ok(VERIFY_WRITE, address, length) || !dev || !mm)
        return NULL;
    /* In the address width: a length near 4 GB cannot wrap the count. */
    pages = (offset + length + PAGE_SIZE - 1) >> PAGE_SHIFT;
    /* With 4 KB pages, a buffer at offset 0xF00 with length 0x300 touches (0xF00 + 0x300 + 0xFFF)
       >> 12 = 2 pages, hence two entries. */
    u = alloc_any(sizeof(*u) + pages * sizeof(u->entries[0]));
    if (!u)
        return NULL;
    u->free = free_any;
    pinned = alloc_any(pages * sizeof(*pinned));
    if (!pinned)
        goto err_list;
    if (!dma_direction(direction, &dir))
        goto err_array;

    down_read(&mm->mmap_sem);
    /* mmap_sem must be held for reading around this call. Write access is requested for every
       direction, so a buffer the caller may only read is refused even for transfers to the device. */
    got = get_user_pages(current, mm, address & PAGE_MASK, pages, 1, 0, pinned, NULL);
    up_read(&mm->mmap_sem);
    /* The cast keeps the comparison signed: a negative error would otherwise look like a huge
       count. Pages pinned before a partial failure are released; after an error the loop does not
       run. */
    if (got < (long)pages) {
        for (long k = 0; k < got; k++)
            put_page(pinned[k]);
        goto err_array;
    }

    for (i = 0; i < pages; i++) {
        /* Only the first page starts inside; the later ones start at 0. At offset 0xF00 with
           length 0x300 the entries are 0x100 and 0x200 bytes long. */
        unsigned long in_page = i == 0 ? offset : 0;
        u32 len = (u32)min(PAGE_SIZE - in_page, remaining);
        dma_addr_t bus = dma_map_page(dev, pinned[i], in_page, len, dir);
        if (dma_mapping_error(dev, bus)) {
            kslcom_log(3, "udma_init: dma_map_page(%d) failed\n", (int)i);
            /* Mappings exist only for the entries before i, while all pages are pinned, so the two
               loops undo different ranges. */
            while (i--)
                dma_unmap_page(dev, u->entries[i].bus, u->entries[i].length, dir);
            for (unsigned long k = 0; k < pages; k++) {
                set_page_dirty_lock(pinned[k]);
                put_page(pinned[k]);
            }
            goto err_array;
        }
        u->entries[i].page = pinned[i];
        u->entries[i].bus = bus;
        u->entries[i].length = len;
        remaining -= len;
    }
    /* The entries now hold the page pointers, so the temporary array can go. */
    free_any(pinned);
    u->base.proc = &udma_proc;
    u->base.count = (u32)pages;
    u->dev = dev;
    u->dir = dir;
    u->mapped = 0;
    u->cursor = 0;
    u->first_offset = (u32)offset;
    return &u->base;

/* These labels free memory only; a jump here must already have dropped its mappings and pins. */
err_array:
    free_any(pinned);
err_list:
    free_any(u);
    return NULL;
}

/* ---- kernel buffers */

static int kdma_map(struct dma_list *list)
{
    /* Kernel memory already has its addresses, so nothing is left to do or to fail. */
    return 1;
}

static void kdma_reset(struct dma_list *list)
{
    struct kdma_list *k = container_of(list, struct kdma_list, base);
    k->cursor = k->start;
    k->current_entry = 0;
}

static int kdma_next(struct dma_list *list, struct dma_chunk *chunk)
{
    struct kdma_list *k = container_of(list, struct kdma_list, base);
    struct scatterlist *sg;
    if (k->current_entry >= k->base.count)
        return 0;
    sg = &k->table[k->current_entry];
    chunk->bus = sg_dma_address(sg);
    chunk->length = sg_dma_len(sg);
    /* The buffer is contiguous in virtual memory, so adding up the lengths gives the right address
       even when an entry covers several merged pages. */
    chunk->kaddr = k->cursor;
    k->cursor += sg_dma_len(sg);
    k->current_entry++;
    return 1;
}

static void kdma_free(struct dma_list *list)
{
    struct kdma_list *k = container_of(list, struct kdma_list, base);
    /* Takes the number of pages first given to dma_map_sg, as the DMA API requires, not the count
       it returned. The buffer itself still belongs to the caller. */
    if (k->base.count)
        dma_unmap_sg(k->dev, k->table, (int)k->pages, k->dir);
    k->free_table(k->table);
    kfree(k);
}

static void kdma_sync_for_cpu(struct dma_list *list)
{
    struct kdma_list *k = container_of(list, struct kdma_list, base);
    dma_sync_sg_for_cpu(k->dev, k->table, (int)k->pages, k->dir);
}

static void kdma_sync_for_device(struct dma_list *list)
{
    struct kdma_list *k = container_of(list, struct kdma_list, base);
    dma_sync_sg_for_device(k->dev, k->table, (int)k->pages, k->dir);
}

const struct dma_proc kdma_proc = {
    .map = kdma_map,
    .reset = kdma_reset,
    .next = kdma_next,
    .free = kdma_free,
    .sync_for_cpu = kdma_sync_for_cpu,
    .sync_for_device = kdma_sync_for_device,
};

struct dma_list *os_dma_kernel(struct board *board, void *address, u32 length, int direction)
{
    struct device *dev = dma_device(board);
    unsigned long start = (unsigned long)address, remaining = length;
    enum dma_data_direction dir;
    struct kdma_list *k;
    u32 pages;
    int mapped;

    /* The start must lie on a page boundary, because every table entry is set up with offset 0. */
    if (!dma_direction(direction, &dir) || (start & ~PAGE_MASK) || !length || !start || !dev)
        return NULL;
    pages = (u32)(((unsigned long)length + PAGE_SIZE - 1) >> PAGE_SHIFT);
    k = kzalloc(sizeof(*k), GFP_KERNEL);
    if (!k)
        return NULL;
    k->table = alloc_any(pages * sizeof(*k->table));
    if (!k->table) {
        kfree(k);
        return NULL;
    }
    k->free_table = free_any;
    sg_init_table(k->table, pages);
    for (u32 i = 0; i < pages; i++) {
        void *p = (void *)(start + (unsigned long)i * PAGE_SIZE);
        /* Vmalloc memory is scattered physically and its pages must be looked up one by one; other
           kernel addresses convert directly. */
        struct page *page = is_vmalloc_addr(p) ? vmalloc_to_page(p) : virt_to_page(p);
        /* The last entry takes what remains: with 4 KB pages, 5000 bytes become 4096 and 904. */
        u32 len = (u32)min(remaining, PAGE_SIZE);
        sg_set_page(&k->table[i], page, len, 0);
        remaining -= len;
    }
    mapped = dma_map_sg(dev, k->table, (int)pages, dir);
    /* dma_map_sg reports failure as 0; only the table and the list exist then, so only they are
       freed. */
    if (mapped <= 0) {
        k->free_table(k->table);
        kfree(k);
        return NULL;
    }
    k->base.proc = &kdma_proc;
    k->base.count = (u32)mapped;
    k->dev = dev;
    k->dir = dir;
    k->start = k->cursor = start;
    k->pages = pages;
    k->current_entry = 0;
    return &k->base;
}

/* ---- sub-lists */

static void sdma_position(struct sdma_list *s)
{
    struct dma_chunk skip;
    /* A list can only be walked forwards, so the window's start is reached by rewinding the parent
       and discarding its first chunks. */
    dma_list_reset(s->parent);
    for (u32 i = 0; i < s->first; i++)
        dma_list_next(s->parent, &skip);
    s->cursor = 0;
}

static int sdma_map(struct dma_list *list)
{
    /* Maps the whole parent, not just the window. */
    return dma_list_map(container_of(list, struct sdma_list, base)->parent);
}

static void sdma_reset(struct dma_list *list)
{
    struct sdma_list *s = container_of(list, struct sdma_list, base);
    if (s->cursor != 0)
        sdma_position(s);
}

static int sdma_next(struct dma_list *list, struct dma_chunk *chunk)
{
    struct sdma_list *s = container_of(list, struct sdma_list, base);
    if (s->cursor >= s->base.count || !dma_list_next(s->parent, chunk))
        return 0;
    s->cursor++;
    return 1;
}

static void sdma_free(struct dma_list *list)
{
    /* The parent stays alive and mapped; its owner frees it. */
    kfree(container_of(list, struct sdma_list, base));
}

static void sdma_sync_for_cpu(struct dma_list *list)
{
    /* Syncs all of the parent's chunks, including those outside the window. */
    dma_list_sync_for_cpu(container_of(list, struct sdma_list, base)->parent);
}

static void sdma_sync_for_device(struct dma_list *list)
{
    dma_list_sync_for_device(container_of(list, struct sdma_list, base)->parent);
}

const struct dma_proc sdma_proc = {
    .map = sdma_map,
    .reset = sdma_reset,
    .next = sdma_next,
    .free = sdma_free,
    .sync_for_cpu = sdma_sync_for_cpu,
    .sync_for_device = sdma_sync_for_device,
};

struct dma_list *dma_subbuf(struct dma_list *list, u32 first, u32 count)
{
    struct sdma_list *s;
    /* Added in 64 bits, so 0xFFFFFFFF + 2 cannot wrap to a small value and pass. A window may end
       exactly at the parent's last chunk. */
    if (!list || (u64)first + count > list->count)
        return NULL;
    s = kzalloc(sizeof(*s), GFP_KERNEL);
    if (!s)
        return NULL;
    s->base.proc = &sdma_proc;
    s->base.count = count;
    s->parent = list;
    s->first = first;
    /* Moves the parent's position at once, so a walk of the parent under way is disturbed. */
    sdma_position(s);
    return &s->base;
}

/* ---- walking */

int dma_list_map(struct dma_list *list)
{
    /* No list counts as a failed mapping, so a caller can pass on a constructor's NULL and test
       only here. */
    return list ? list->proc->map(list) : 0;
}

void dma_list_reset(struct dma_list *list)
{
    if (list)
        list->proc->reset(list);
}

int dma_list_next(struct dma_list *list, struct dma_chunk *chunk)
{
    return list ? list->proc->next(list, chunk) : 0;
}

void dma_list_free(struct dma_list *list)
{
    if (list)
        list->proc->free(list);
}

void dma_list_sync_for_cpu(struct dma_list *list)
{
    /* The method is optional: a table without it, such as tail_list_proc, makes this a no-op. */
    if (list && list->proc->sync_for_cpu)
        list->proc->sync_for_cpu(list);
}

void dma_list_sync_for_device(struct dma_list *list)
{
    if (list && list->proc->sync_for_device)
        list->proc->sync_for_device(list);
}

/* Walks the list and leaves its position moved, so it must be reset before the next walk. On
   failure it returns 0, with length 0 and contiguous 1, so the return value has to be tested
   first. */
u64 dma_buffer_kaddr(struct dma_list *list, u32 *length, int *contiguous)
{
    struct dma_chunk c;
    u64 first, next_kaddr, next_bus;
    u32 total;
    int contig = 1;

    if (length)
        *length = 0;
    if (contiguous)
        *contiguous = 1;
    if (!dma_list_map(list))
        return 0;
    dma_list_reset(list);
    if (!dma_list_next(list, &c))
        return 0;
    first = c.kaddr;
    if (!length && !contiguous)
        return first;
    total = c.length;
    next_kaddr = c.kaddr + c.length;
    next_bus = c.bus + c.length;
    while (dma_list_next(list, &c)) {
        /* Both addresses must continue: pages adjacent for the CPU may be scattered for the
           device, and the reverse. After a chunk at bus 0x1000 of length 0x1000, the next must
           start at 0x2000. */
        if (c.kaddr != next_kaddr || c.bus != next_bus)
            contig = 0;
        total += c.length;
        next_kaddr = c.kaddr + c.length;
        next_bus = c.bus + c.length;
    }
    if (length)
        *length = total;
    if (contiguous)
        *contiguous = contig;
    return first;
}

/* ---- DMA memory */

struct dma_memory *dma_memory_alloc(struct board *board, u32 pages, int direction)
{
    struct dma_memory *block;
    struct dma_chunk c;

    /* Keeps the byte size within 32 bits for the list's length below; with 4 KB pages the limit is
       1048575 pages. */
    if (pages > U32_MAX / PAGE_SIZE)
        return NULL;
    block = kzalloc(sizeof(*block) + (pages ? pages : 1) * sizeof(block->bus[0]), GFP_KERNEL);
    if (!block)
        return NULL;
    block->buffer = os_mem_alloc_dma((size_t)pages * PAGE_SIZE);
    if (!block->buffer)
        goto err_block;
    block->list = os_dma_kernel(board, block->buffer, pages * (u32)PAGE_SIZE, direction);
    if (!block->list)
        goto err_buffer;
    for (u32 i = 0; i < pages; i++) {
        /* Requires one chunk per page, so that bus[i] is the address of page i. If entries were
           merged the list ends early and the allocation fails; dma_memory_free relies on this when
           it takes the list's count as the number of pages. */
        if (!dma_list_next(block->list, &c)) {
            dma_list_free(block->list);
            goto err_buffer;
        }
        block->bus[i] = c.bus;
    }
    /* The loop used up the list; rewinding makes it ready for its first user. */
    dma_list_reset(block->list);
    return block;

err_buffer:
    os_mem_free_dma(block->buffer, (size_t)pages * PAGE_SIZE);
err_block:
    kfree(block);
    return NULL;
}

void dma_memory_free(struct dma_memory *block)
{
    u32 entries;
    if (!block)
        return;
    /* Read before the list is freed, as the buffer's size is known only from it. The DMA mapping
       then ends before the buffer is released. */
    entries = block->list->count;
    dma_list_free(block->list);
    os_mem_free_dma(block->buffer, (size_t)entries * PAGE_SIZE);
    kfree(block);
}

void dma_memory_sync_for_cpu(struct dma_memory *block)
{
    if (block)
        dma_list_sync_for_cpu(block->list);
}

void dma_memory_sync_for_device(struct dma_memory *block)
{
    if (block)
        dma_list_sync_for_device(block->list);
}

/* ---- a frame's pages and its tail */

#define TAIL_UNDER_DONE 0x1u
#define TAIL_DONE 0x2u

static struct dma_tail_list *tail_list_of(struct dma_list *list)
{
    return container_of(list, struct dma_tail_list, head);
}

static int tail_list_map(struct dma_list *list)
{
    /* Only the list beneath needs this; the tail is a kernel buffer with a fixed address. */
    return dma_list_map(tail_list_of(list)->under);
}

static void tail_list_reset(struct dma_list *list)
{
    struct dma_tail_list *l = tail_list_of(list);
    dma_list_reset(l->under);
    l->state = 0;
}

static int tail_list_next(struct dma_list *list, struct dma_chunk *chunk)
{
    struct dma_tail_list *l = tail_list_of(list);

    if (!(l->state & TAIL_UNDER_DONE)) {
        if (l->under && dma_list_next(l->under, chunk))
            return 1;
        /* Remembered so that the exhausted list is not asked again when the walk goes on to the
           tail. */
        l->state |= TAIL_UNDER_DONE;
    }
    if (!(l->state & TAIL_DONE)) {
        l->state |= TAIL_DONE;
        if (l->tail_length) {
            /* One chunk from the first page's bus address, so the tail must be contiguous for the
               device over tail_length; bus[0] itself vouches for one page only. */
            chunk->bus = l->tail->bus[0];
            chunk->length = l->tail_length;
            chunk->kaddr = (u64)(unsigned long)l->tail->buffer;
            return 1;
        }
    }
    return 0;
}

/* Has no free method, as the list owns nothing and sits in its user's storage: dma_list_free must
   not be called on it. The frame's list and the tail are synced and freed through their own
   functions. */
static const struct dma_proc tail_list_proc = {
    .map = tail_list_map,
    .reset = tail_list_reset,
    .next = tail_list_next,
};

/* Borrows both parts, which must outlive the list, and does not rewind the one beneath: reset the
   list before a walk that has to start at the beginning. */
void dma_tail_list_init(struct dma_tail_list *list, struct dma_list *under, struct dma_memory *tail,
                        u32 tail_length)
{
    memset(list, 0, sizeof *list);
    list->head.proc = &tail_list_proc;
    list->under = under;
    list->tail = tail;
    /* Without a tail the length is forced to 0, which keeps tail_list_next from following a NULL
       tail. Five chunks beneath and a tail of some bytes give a count of 6. */
    list->tail_length = tail ? tail_length : 0;
    list->head.count = (under ? under->count : 0) + (list->tail_length ? 1 : 0);
}
