/* The kernel heap, pages, user pages and user copies.
 *
 * Every block gets pages of its own in the kernel region, with a guard page
 * behind: an overrun past the page faults, one into the slack of the last
 * page is found by the canary checked at free; freed pages are unmapped
 * and handed out again only much later. */
#include <linux/kernel.h>
#include <linux/slab.h>
#include <linux/vmalloc.h>
#include <linux/mm.h>
#include <linux/highmem.h>
#include <linux/uaccess.h>
#include <linux/string.h>
#include <linux/log2.h>
#include "internal.h"

/* Hands out kernel memory as whole runs of host pages, keeps records for single pages, and moves
   bytes to and from user memory. The allocators go through block_alloc, which fills a block and
   files it in a hash table by address. block_free finds it there again and can so report an
   unknown pointer, a wrong kind, a wrong order or an overrun. Page records sit in a second table,
   are made on first request and are dropped with their block. mem_lock guards both tables and the
   counters, and the helpers ending in _locked expect it held. */
enum block_kind { BLOCK_KMALLOC, BLOCK_VMALLOC, BLOCK_PAGES, BLOCK_KINDS };

static const char *const kind_names[BLOCK_KINDS] = { "kmalloc", "vmalloc", "pages" };

#define CANARY 0xcc
#define POISON_INUSE 0x5a

/* Record of one live allocation. It is kept outside the block's own pages, which hold only the
   caller's bytes and canary. */
struct block {
    struct block *next;
    unsigned long addr; /* what the caller got */
    /* The exact bytes asked for with kmalloc and vmalloc, the whole run for page blocks. The
       canary begins at addr + size. */
    unsigned long size;
    unsigned long base; /* first page */
    unsigned long pages;
    int kind;
    /* Kept so that block_free can return the run to the area it came from. */
    int area;
    /* Compared at free for page blocks only; the other kinds store 0. */
    unsigned order;
    /* Return address taken in the allocator, printed in the overrun and leak reports. */
    void *caller;
};

#define BUCKETS 4096

static struct host_mutex *mem_lock;
static struct block *blocks[BUCKETS];
/* Indexed by kind and changed under the same hold of mem_lock as the block table, so the counts
   agree with the blocks linked there. */
static long live[BLOCK_KINDS], live_bytes[BLOCK_KINDS];

static void lock_mem(void)
{
    /* mem_lock starts out null and its address is passed, so no setup call is needed. The unlocks
       pass the pointer itself and must therefore follow a lock_mem. */
    host_mutex_lock_lazy(&mem_lock);
}

static unsigned bucket_of(unsigned long addr)
{
    /* Different addresses can share a bucket, so every walk of a chain compares the full address. */
    return (unsigned)((addr >> 4) * 2654435761u) % BUCKETS;
}

/* ---- page records */

struct page_node {
    struct page_node *next;
    /* Embedded, so pointers given out as struct page stay good exactly as long as the node is in
       the table. */
    struct page page;
};

#define PAGE_BUCKETS 8192
static struct page_node *page_table[PAGE_BUCKETS];

static unsigned page_bucket(unsigned long addr)
{
    /* The multiplier is odd and the table a power of two, so up to 8192 consecutive pages land in
       different buckets. */
    return (unsigned)((addr >> PAGE_SHIFT) * 2654435761u) % PAGE_BUCKETS;
}

/* Finds the record of the page holding addr, or makes one if create is set. The user argument
   matters only for a new record; an existing one comes back as it is. */
static struct page *page_lookup_locked(unsigned long addr, int create, int user)
{
    addr &= PAGE_MASK;
    unsigned b = page_bucket(addr);
    for (struct page_node *n = page_table[b]; n; n = n->next)
        if (n->page.ksim_vaddr == addr)
            return &n->page;
    if (!create)
        return NULL;
    struct page_node *n = host_malloc(sizeof(*n));
    n->page.ksim_vaddr = addr;
    n->page.ksim_user = user;
    /* A kernel page starts with the one reference its allocator holds. A user page is counted
       through ksim_pins instead, so its _count starts at 0. */
    atomic_set(&n->page._count, user ? 0 : 1);
    n->next = page_table[b];
    page_table[b] = n;
    return &n->page;
}

/* The returned pointer outlives the lock. It stays usable until the page is forgotten, which
   block_free does for each page of the block. */
struct page *ksim_page_lookup(unsigned long addr, int create, int user)
{
    lock_mem();
    struct page *p = page_lookup_locked(addr, create, user);
    host_mutex_unlock(mem_lock);
    return p;
}

static void page_forget_locked(unsigned long addr);

void ksim_page_forget(unsigned long addr)
{
    lock_mem();
    page_forget_locked(addr & PAGE_MASK);
    host_mutex_unlock(mem_lock);
}

static void page_forget_locked(unsigned long addr)
{
    unsigned b = page_bucket(addr);
    /* Walks by the address of the link, so the first node of a bucket is unlinked the same way as
       a later one. An address without a record is simply ignored. */
    for (struct page_node **pn = &page_table[b]; *pn; pn = &(*pn)->next) {
        if ((*pn)->page.ksim_vaddr == addr) {
            struct page_node *n = *pn;
            *pn = n->next;
            host_free(n);
            return;
        }
    }
}

/* ---- blocks */

static void *block_alloc(int kind, unsigned long size, gfp_t flags, unsigned order, void *caller)
{
    int area = kind == BLOCK_VMALLOC ? HOST_AREA_VMALLOC : HOST_AREA_LINEAR;
    /* Rounds up to whole pages: with 4096-byte pages, 5000 bytes give (5000 + 4095) >> 12 = 2.
       Page blocks arrive with size 0 and take their length from the order, so order 3 gives 8
       pages. */
    unsigned long pages = kind == BLOCK_PAGES ? (1UL << order) : (size + PAGE_SIZE - 1) >> PAGE_SHIFT;
    unsigned long base = (unsigned long)host_area_alloc(area, pages, 1);
    unsigned long addr;

    if (!base)
        return NULL;
    if (kind == BLOCK_KMALLOC) {
        /* At the end of its pages, aligned as the size's power of two (up to
         * a page), as the kmalloc caches align. */
        unsigned long align = size >= PAGE_SIZE ? PAGE_SIZE : roundup_pow_of_two(size < 8 ? 8 : size);
        /* Pushes the block as close to the end of the run as its alignment allows. With 4096-byte
           pages, 100 bytes align to 128: 4096 - 100 = 3996 rounds down to offset 3968, leaving 28
           bytes of slack. A 128-byte block leaves none, so its first byte past the end is already
           outside the run. */
        addr = (base + pages * PAGE_SIZE - size) & ~(align - 1);
    } else {
        addr = base;
        size = kind == BLOCK_PAGES ? pages * PAGE_SIZE : size;
    }
    /* Memory not asked for as zeroed gets a nonzero pattern, so code that relies on fresh memory
       being zero shows itself. */
    memset((void *)addr, (flags & __GFP_ZERO) ? 0 : POISON_INUSE, size);
    /* Fills the slack between the block and the end of its run, 28 bytes in the example above.
       block_free expects to find each of these bytes unchanged. */
    memset((void *)(addr + size), CANARY, base + pages * PAGE_SIZE - (addr + size));

    struct block *b = host_malloc(sizeof(*b));
    b->addr = addr;
    b->size = size;
    b->base = base;
    b->pages = pages;
    b->kind = kind;
    b->area = area;
    b->order = order;
    b->caller = caller;
    /* The record is complete before it is linked, so a lookup under the lock cannot meet a
       half-filled one. */
    lock_mem();
    unsigned h = bucket_of(addr);
    b->next = blocks[h];
    blocks[h] = b;
    live[kind]++;
    live_bytes[kind] += (long)size;
    host_mutex_unlock(mem_lock);
    return (void *)addr;
}

/* Takes a block out of the table, checks its slack and returns its pages. The pointer must be the
   exact address handed out, since a pointer into the middle of a block matches no record. */
static void block_free(int kind, const void *p, int check_order, unsigned order, const char *fn)
{
    unsigned long addr = (unsigned long)p;
    struct block *b = NULL;

    lock_mem();
    unsigned h = bucket_of(addr);
    for (struct block **pb = &blocks[h]; *pb; pb = &(*pb)->next) {
        if ((*pb)->addr == addr) {
            b = *pb;
            /* Unlinked only if kind and order fit. After a mismatch the block stays live and
               counted, and a later free with the right call still finds it. */
            if (b->kind == kind && (!check_order || b->order == order))
                *pb = b->next;
            break;
        }
    }
    if (!b) {
        host_mutex_unlock(mem_lock);
        ksim_report("%s of %p, which is not a live allocation (double free or bad pointer)", fn, p);
        return;
    }
    if (b->kind != kind) {
        host_mutex_unlock(mem_lock);
        ksim_report("%s of %p, which came from %s", fn, p, kind_names[b->kind]);
        return;
    }
    if (check_order && b->order != order) {
        host_mutex_unlock(mem_lock);
        ksim_report("%s of %p with order %u, allocated with order %u", fn, p, order, b->order);
        return;
    }
    live[kind]--;
    live_bytes[kind] -= (long)b->size;
    /* Done before the run goes back to the host, so a later block at the same address starts with
       new page records instead of old flags and counts. */
    for (unsigned long i = 0; i < b->pages; i++)
        page_forget_locked(b->base + i * PAGE_SIZE);
    host_mutex_unlock(mem_lock);

    /* The scan needs no lock, because the record has left the table and no lookup can reach it any
       more. */
    const unsigned char *c = (const unsigned char *)(b->addr + b->size);
    const unsigned char *end = (const unsigned char *)(b->base + b->pages * PAGE_SIZE);
    for (; c < end; c++) {
        /* One changed byte is enough for a report; stopping there gives one report per block
           rather than one per byte. */
        if (*c != CANARY) {
            ksim_report("%s: write past the end of the %lu-byte block at %p (allocated from %p)", fn, b->size, p,
                        b->caller);
            break;
        }
    }
    /* Must come after the scan, which still reads these pages. */
    host_area_free(b->area, (void *)b->base, b->pages);
    host_free(b);
}

static struct block *block_find_locked(unsigned long addr)
{
    for (struct block *b = blocks[bucket_of(addr)]; b; b = b->next)
        if (b->addr == addr)
            return b;
    return NULL;
}

/* All six figures are read under one hold of the lock and so describe the same moment. */
void ksim_heap_counts(struct ksim_counts *out)
{
    lock_mem();
    out->kmalloc = live[BLOCK_KMALLOC];
    out->vmalloc = live[BLOCK_VMALLOC];
    out->pages = live[BLOCK_PAGES];
    out->kmalloc_bytes = live_bytes[BLOCK_KMALLOC];
    out->vmalloc_bytes = live_bytes[BLOCK_VMALLOC];
    out->pages_bytes = live_bytes[BLOCK_PAGES];
    host_mutex_unlock(mem_lock);
}

/* Writes one line per live block, cut off at the buffer's end. scnprintf returns what it stored
   without the terminator, so pos stays below size; with size 0 the buffer is not touched at all. */
size_t ksim_leaks_describe(char *buf, size_t size)
{
    size_t pos = 0;
    if (size)
        buf[0] = 0;
    lock_mem();
    for (unsigned i = 0; i < BUCKETS; i++)
        for (struct block *b = blocks[i]; b && pos < size; b = b->next)
            pos += scnprintf(buf + pos, size - pos, "%s %lu bytes at %#lx from %p\n", kind_names[b->kind],
                             b->size, b->addr, b->caller);
    host_mutex_unlock(mem_lock);
    return pos;
}

/* ---- kmalloc */

void *__kmalloc(size_t size, gfp_t flags)
{
    if (flags & __GFP_WAIT)
        might_sleep();
    /* Asked before the size is looked at, so an injected failure can hit a zero-byte request too.
       __GFP_NOFAIL callers are exempt, as they do not expect NULL. */
    if (!(flags & __GFP_NOFAIL) && ksim_fault_should_fail(KSIM_FAULT_ALLOC, "kmalloc"))
        return NULL;
    /* A zero-byte request succeeds with a marker that is not NULL and must not be dereferenced.
       kfree and ksize recognise it. */
    if (size == 0)
        return ZERO_SIZE_PTR;
    if (size > KMALLOC_MAX_SIZE) {
        if (!(flags & __GFP_NOWARN))
            ksim_report("kmalloc of %zu bytes, beyond the page allocator's largest block", size);
        return NULL;
    }
    return block_alloc(BLOCK_KMALLOC, size, flags, 0, __builtin_return_address(0));
}
EXPORT_SYMBOL(__kmalloc);

void kfree(const void *objp)
{
    if (ZERO_OR_NULL_PTR(objp))
        return;
    block_free(BLOCK_KMALLOC, objp, 0, 0, "kfree");
}
EXPORT_SYMBOL(kfree);

/* Gives the size asked for, not a rounded one, because the bytes behind it are canary. A pointer
   that is not a live block gives 0. */
size_t ksize(const void *objp)
{
    size_t n = 0;
    if (ZERO_OR_NULL_PTR(objp))
        return 0;
    lock_mem();
    struct block *b = block_find_locked((unsigned long)objp);
    if (b)
        n = b->size;
    host_mutex_unlock(mem_lock);
    return n;
}
EXPORT_SYMBOL(ksize);

void kzfree(const void *objp)
{
    /* The length must be read while the block is still in the table. An unknown pointer gives 0,
       so nothing is written and kfree does the reporting. */
    size_t n = ksize(objp);
    if (n)
        memset((void *)objp, 0, n);
    kfree(objp);
}
EXPORT_SYMBOL(kzfree);

void *krealloc(const void *p, size_t new_size, gfp_t flags)
{
    /* Is 0 for NULL and for the zero-size marker, so the copy below is skipped and the call acts
       as a plain allocation. */
    size_t old = ksize(p);
    void *n;
    if (!new_size) {
        kfree(p);
        return ZERO_SIZE_PTR;
    }
    /* Always a new block, even when shrinking. Going from 100 to 40 bytes copies min(100, 40) = 40
       and frees the old block; if the allocation fails, the old block stays valid and the caller
       still owns it. */
    n = __kmalloc(new_size, flags);
    if (n && old)
        memcpy(n, p, min(old, new_size));
    if (n)
        kfree(p);
    return n;
}
EXPORT_SYMBOL(krealloc);

/* ---- vmalloc */

static void *vmalloc_flags(unsigned long size, gfp_t flags, void *caller)
{
    /* vmalloc may sleep whatever the caller passes, so the check is unconditional here, while
       __kmalloc makes it depend on __GFP_WAIT. */
    might_sleep();
    if (ksim_fault_should_fail(KSIM_FAULT_ALLOC, "vmalloc"))
        return NULL;
    if (!size)
        return NULL;
    return block_alloc(BLOCK_VMALLOC, size, flags, 0, caller);
}

void *vmalloc(unsigned long size)
{
    return vmalloc_flags(size, 0, __builtin_return_address(0));
}
EXPORT_SYMBOL(vmalloc);

void *vzalloc(unsigned long size)
{
    return vmalloc_flags(size, __GFP_ZERO, __builtin_return_address(0));
}
EXPORT_SYMBOL(vzalloc);

void *vmalloc_32(unsigned long size)
{
    return vmalloc_flags(size, 0, __builtin_return_address(0));
}
EXPORT_SYMBOL(vmalloc_32);

void *vmalloc_user(unsigned long size)
{
    /* Zeroed because this memory is meant to be mapped into user space, where stale contents must
       not show. */
    return vmalloc_flags(size, __GFP_ZERO, __builtin_return_address(0));
}
EXPORT_SYMBOL(vmalloc_user);

void vfree(const void *addr)
{
    if (!addr)
        return;
    block_free(BLOCK_VMALLOC, addr, 0, 0, "vfree");
}
EXPORT_SYMBOL(vfree);

bool is_vmalloc_addr(const void *addr)
{
    return host_area_of((unsigned long)addr) == HOST_AREA_VMALLOC;
}
EXPORT_SYMBOL(is_vmalloc_addr);

struct page *vmalloc_to_page(const void *addr)
{
    /* Linear addresses are refused with NULL. Inside the area, an address in mid-page finds the
       record of its page. */
    if (!is_vmalloc_addr(addr)) {
        ksim_report("vmalloc_to_page of %p, which is not a vmalloc address", addr);
        return NULL;
    }
    return ksim_page_lookup((unsigned long)addr, 1, 0);
}
EXPORT_SYMBOL(vmalloc_to_page);

unsigned long vmalloc_to_pfn(const void *addr)
{
    /* Frame numbers here are just virtual addresses shifted down, for linear and vmalloc memory
       alike, so pfn_to_page can undo this by shifting back. */
    return (unsigned long)addr >> PAGE_SHIFT;
}
EXPORT_SYMBOL(vmalloc_to_pfn);

/* ---- pages */

unsigned long __get_free_pages(gfp_t gfp_mask, unsigned int order)
{
    if (gfp_mask & __GFP_WAIT)
        might_sleep();
    /* Tested before block_alloc shifts 1UL by the order; the largest order accepted is MAX_ORDER -
       1. */
    if (order >= MAX_ORDER) {
        /* As 4.1: refused, with a warning unless the caller asked for none. */
        if (!(gfp_mask & __GFP_NOWARN))
            ksim_report("page allocation of order %u (the limit is %d)", order, MAX_ORDER - 1);
        return 0;
    }
    if (!(gfp_mask & __GFP_NOFAIL) && ksim_fault_should_fail(KSIM_FAULT_ALLOC, "__get_free_pages"))
        return 0;
    return (unsigned long)block_alloc(BLOCK_PAGES, 0, gfp_mask, order, __builtin_return_address(0));
}
EXPORT_SYMBOL(__get_free_pages);

unsigned long get_zeroed_page(gfp_t gfp_mask)
{
    return __get_free_pages(gfp_mask | __GFP_ZERO, 0);
}
EXPORT_SYMBOL(get_zeroed_page);

void free_pages(unsigned long addr, unsigned int order)
{
    if (!addr)
        return;
    /* The only free that passes check_order, because the caller has to name the same order it
       allocated with. */
    block_free(BLOCK_PAGES, (void *)addr, 1, order, "free_pages");
}
EXPORT_SYMBOL(free_pages);

struct page *alloc_pages(gfp_t gfp_mask, unsigned int order)
{
    unsigned long addr = __get_free_pages(gfp_mask, order);
    /* Makes the record of the first page only. Those of the other pages appear when something asks
       for them, and block_free drops them all. */
    return addr ? ksim_page_lookup(addr, 1, 0) : NULL;
}
EXPORT_SYMBOL(alloc_pages);

void __free_pages(struct page *page, unsigned int order)
{
    if (page)
        free_pages(page->ksim_vaddr, order);
}
EXPORT_SYMBOL(__free_pages);

struct page *virt_to_page(const void *addr)
{
    /* Only reports; the lookup still runs and returns a record for the address. */
    if (host_area_of((unsigned long)addr) != HOST_AREA_LINEAR)
        ksim_report("virt_to_page of %p, which is not in the linear map", addr);
    return ksim_page_lookup((unsigned long)addr, 1, 0);
}
EXPORT_SYMBOL(virt_to_page);

void *page_address(const struct page *page)
{
    return (void *)page->ksim_vaddr;
}
EXPORT_SYMBOL(page_address);

struct page *pfn_to_page(unsigned long pfn)
{
    unsigned long addr = pfn << PAGE_SHIFT;
    /* A record is created only if the address lies in one of the host's areas. For others an
       existing record, such as that of a pinned user page, is found, or else NULL is returned. */
    return ksim_page_lookup(addr, host_area_of(addr) >= 0, 0);
}
EXPORT_SYMBOL(pfn_to_page);

unsigned long page_to_pfn(const struct page *page)
{
    return page->ksim_vaddr >> PAGE_SHIFT;
}
EXPORT_SYMBOL(page_to_pfn);

bool virt_addr_valid(const void *addr)
{
    return host_area_of((unsigned long)addr) == HOST_AREA_LINEAR;
}
EXPORT_SYMBOL(virt_addr_valid);

phys_addr_t virt_to_phys(const volatile void *address)
{
    if (host_area_of((unsigned long)address) != HOST_AREA_LINEAR)
        ksim_report("virt_to_phys of %p, which is not in the linear map", (const void *)address);
    /* Physical and virtual addresses are the same number here, so phys_to_virt is a plain cast
       back. */
    return (phys_addr_t)(unsigned long)address;
}
EXPORT_SYMBOL(virt_to_phys);

void *phys_to_virt(phys_addr_t address)
{
    return (void *)(unsigned long)address;
}
EXPORT_SYMBOL(phys_to_virt);

void SetPageReserved(struct page *page)
{
    set_bit(PG_reserved, &page->flags);
}
EXPORT_SYMBOL(SetPageReserved);

void ClearPageReserved(struct page *page)
{
    clear_bit(PG_reserved, &page->flags);
}
EXPORT_SYMBOL(ClearPageReserved);

int PageReserved(const struct page *page)
{
    return test_bit(PG_reserved, &page->flags);
}
EXPORT_SYMBOL(PageReserved);

void SetPageDirty(struct page *page)
{
    set_bit(PG_dirty, &page->flags);
}
EXPORT_SYMBOL(SetPageDirty);

int PageDirty(const struct page *page)
{
    return test_bit(PG_dirty, &page->flags);
}
EXPORT_SYMBOL(PageDirty);

int set_page_dirty(struct page *page)
{
    if (page->ksim_shadow)
        ksim_shadow_dirty(page);
    /* Returns 1 if the page was clean and 0 if it was already dirty; the atomic test-and-set lets
       just one of several callers see the change. */
    return !test_and_set_bit(PG_dirty, &page->flags);
}
EXPORT_SYMBOL(set_page_dirty);

int set_page_dirty_lock(struct page *page)
{
    might_sleep();
    return set_page_dirty(page);
}
EXPORT_SYMBOL(set_page_dirty_lock);

void get_page(struct page *page)
{
    /* Shadow pages are tested first here and in put_page. The two must take the same branch for a
       page, or a reference is added to one counter and taken from another. */
    if (page->ksim_shadow) {
        ksim_shadow_get(page);
    } else if (page->ksim_user) {
        __atomic_add_fetch(&page->ksim_pins, 1, __ATOMIC_SEQ_CST);
        ksim_count(KC_PINNED, 1);
    } else {
        atomic_inc(&page->_count);
    }
}
EXPORT_SYMBOL(get_page);

void put_page(struct page *page)
{
    if (page->ksim_shadow) {
        ksim_shadow_put(page);
    } else if (page->ksim_user) {
        /* A put without a pin is undone before it is reported, which keeps ksim_pins from staying
           negative and leaves KC_PINNED unchanged. */
        if (__atomic_sub_fetch(&page->ksim_pins, 1, __ATOMIC_SEQ_CST) < 0) {
            __atomic_add_fetch(&page->ksim_pins, 1, __ATOMIC_SEQ_CST);
            ksim_report("put_page of user page %#lx that is not pinned", page->ksim_vaddr);
            return;
        }
        ksim_count(KC_PINNED, -1);
    } else if (atomic_dec_return(&page->_count) < 0) {
        /* Reaching zero frees nothing here; a page block is given back through free_pages. */
        ksim_report("put_page: reference count of page %#lx below zero", page->ksim_vaddr);
    }
}
EXPORT_SYMBOL(put_page);

int page_count(const struct page *page)
{
    return page->ksim_user ? page->ksim_pins : atomic_read(&page->_count);
}
EXPORT_SYMBOL(page_count);

/* ---- user pages */

long get_user_pages(struct task_struct *tsk, struct mm_struct *mm, unsigned long start, unsigned long nr_pages,
                    int write, int force, struct page **pages, struct vm_area_struct **vmas)
{
    might_sleep();
    if (!mm) {
        ksim_report("get_user_pages without an mm");
        return -EFAULT;
    }
    /* Reported without stopping, so the call goes on and the caller sees its usual result. */
    if (!ksim_held_by_current(&mm->mmap_sem))
        ksim_report("get_user_pages called without holding mmap_sem");
    if (nr_pages == 0)
        return 0;
    /* Counting starts at the page that holds start: with 4096-byte pages, 0x1234 becomes 0x1000. */
    start &= PAGE_MASK;
    /* Memory of another process cannot be used in place, so shadow pages stand for it and the rest
       of this function does not apply. */
    if (mm->ksim_other)
        return ksim_shadow_pin(mm, start, nr_pages, write, pages);
    if (mm->ksim_pid != host_getpid()) {
        ksim_report("get_user_pages of a process without a caller's mm");
        return -EFAULT;
    }
    /* Only whole accessible pages count. If 4 pages of 4096 bytes are asked for and 10000 bytes
       are accessible, n is 2 and the caller gets 2, fewer than it wanted. Less than one page gives
       -EFAULT. */
    unsigned long ok = host_user_accessible(mm->ksim_pid, start, nr_pages * PAGE_SIZE, write);
    unsigned long n = ok >> PAGE_SHIFT;
    if (n == 0)
        return -EFAULT;
    for (unsigned long i = 0; i < n; i++) {
        unsigned long addr = start + i * PAGE_SIZE;
        char byte;
        /* Fault the page in, as get_user_pages does. */
        host_user_read(mm->ksim_pid, &byte, addr, 1);
        if (pages) {
            pages[i] = ksim_page_lookup(addr, 1, 1);
            /* One pin for each entry stored, to be dropped by the caller with put_page. Without a
               pages array nothing is pinned. */
            get_page(pages[i]);
        }
        /* There are no vm areas to hand out, so callers get NULL entries. */
        if (vmas)
            vmas[i] = NULL;
    }
    return (long)n;
}
EXPORT_SYMBOL(get_user_pages);

int get_user_pages_fast(unsigned long start, int nr_pages, int write, struct page **pages)
{
    struct mm_struct *mm = current->mm;
    long n;
    if (!mm)
        return -EFAULT;
    /* get_user_pages expects mmap_sem held, so this must not be called by a thread that already
       holds it for writing. */
    down_read(&mm->mmap_sem);
    n = get_user_pages(current, mm, start, (unsigned long)nr_pages, write, 0, pages, NULL);
    up_read(&mm->mmap_sem);
    return (int)n;
}
EXPORT_SYMBOL(get_user_pages_fast);

void *kmap(struct page *page)
{
    might_sleep();
    if (page->ksim_shadow)
        ksim_shadow_kmap(page);
    return page_address(page);
}
EXPORT_SYMBOL(kmap);

void kunmap(struct page *page)
{
}
EXPORT_SYMBOL(kunmap);

void *kmap_atomic(struct page *page)
{
    /* Undone by __kunmap_atomic, so each kmap_atomic needs its matching unmap or preemption stays
       off. */
    preempt_disable();
    if (page->ksim_shadow)
        ksim_shadow_kmap(page);
    return page_address(page);
}
EXPORT_SYMBOL(kmap_atomic);

void __kunmap_atomic(void *addr)
{
    preempt_enable();
}
EXPORT_SYMBOL(__kunmap_atomic);

int ksim_kernel_address(const void *addr)
{
    return host_in_kernel_region((unsigned long)addr, 1);
}

static int page_flag(const void *addr, int bit)
{
    /* Looks without creating, so asking about a page leaves the table as it was; a page without a
       record counts as having no flags. */
    struct page *p = ksim_page_lookup((unsigned long)addr, 0, 0);
    return p ? test_bit(bit, &p->flags) : 0;
}

int ksim_page_reserved(const void *addr)
{
    return page_flag(addr, PG_reserved);
}

int ksim_page_dirty(const void *addr)
{
    return page_flag(addr, PG_dirty);
}

int ksim_page_pins(const void *addr)
{
    struct page *p = ksim_page_lookup((unsigned long)addr, 0, 0);
    return p && p->ksim_user ? p->ksim_pins : 0;
}

/* ---- user copies */

static int user_pid(void)
{
    return ksim_mm_pid(current->mm);
}

int ksim_access_ok(unsigned long addr, unsigned long size)
{
    struct task_struct *t = current;
    /* Catches a range that wraps round the address space, which would otherwise pass the limit
       test below with a small end address. It applies under KERNEL_DS as well. */
    if (addr + size < addr)
        return 0;
    if (t->addr_limit.seg == KERNEL_DS.seg)
        return 1;
    /* The end is exclusive: 16 bytes starting 16 below the limit pass, 17 do not. */
    if (addr + size > t->addr_limit.seg)
        return 0;
    /* Kernel memory is not user memory, wherever the host put it; another
     * process's addresses say nothing about this one's kernel region. */
    if (size && !(t->mm && t->mm->ksim_other) && host_in_kernel_region(addr, size))
        return 0;
    return 1;
}
EXPORT_SYMBOL(ksim_access_ok);

unsigned long copy_from_user(void *to, const void __user *from, unsigned long n)
{
    long done = 0;
    might_sleep();
    if (ksim_access_ok((unsigned long)from, n))
        done = host_user_read(user_pid(), to, (unsigned long)from, n);
    /* What could not be copied reads as zero. */
    if ((unsigned long)done < n)
        memset((char *)to + done, 0, n - (unsigned long)done);
    /* Returns the bytes not copied. If 60 of 100 arrive, the last 40 are zeroed and 40 is
       returned; if the range is refused, the whole target is zeroed and 100 is returned. */
    return n - (unsigned long)done;
}
EXPORT_SYMBOL(copy_from_user);

unsigned long copy_to_user(void __user *to, const void *from, unsigned long n)
{
    long done = 0;
    might_sleep();
    if (ksim_access_ok((unsigned long)to, n))
        done = host_user_write(user_pid(), (unsigned long)to, from, n);
    return n - (unsigned long)done;
}
EXPORT_SYMBOL(copy_to_user);

unsigned long clear_user(void __user *to, unsigned long n)
{
    static const char zeros[256];
    unsigned long done = 0;
    might_sleep();
    if (!ksim_access_ok((unsigned long)to, n))
        return n;
    /* Writes in pieces of at most 256 bytes, so 600 goes out as 256, 256 and 88. A short write
       ends the loop, and the rest counts as not cleared. */
    while (done < n) {
        unsigned long chunk = min(n - done, (unsigned long)sizeof zeros);
        long w = host_user_write(user_pid(), (unsigned long)to + done, zeros, chunk);
        done += (unsigned long)w;
        if ((unsigned long)w < chunk)
            break;
    }
    return n - done;
}
EXPORT_SYMBOL(clear_user);

int ksim_get_user(void *dst, const void __user *src, unsigned long size)
{
    /* Turns the count of missing bytes into all or nothing: a partial copy is -EFAULT too, with
       the missing part of dst zeroed. */
    return copy_from_user(dst, src, size) ? -EFAULT : 0;
}
EXPORT_SYMBOL(ksim_get_user);

int ksim_put_user(const void *src, void __user *dst, unsigned long size)
{
    return copy_to_user(dst, src, size) ? -EFAULT : 0;
}
EXPORT_SYMBOL(ksim_put_user);

long strncpy_from_user(char *dst, const char __user *src, long count)
{
    long i;
    might_sleep();
    /* Goes byte by byte so that nothing after the terminator is read, as the next page may not be
       mapped. "abc" with count 8 returns 3 and is terminated; with count 3 it also returns 3, but
       dst has no terminator. */
    for (i = 0; i < count; i++) {
        if (copy_from_user(dst + i, src + i, 1))
            return -EFAULT;
        if (!dst[i])
            return i;
    }
    return count;
}
EXPORT_SYMBOL(strncpy_from_user);

long strnlen_user(const char __user *str, long n)
{
    long i;
    char c;
    might_sleep();
    /* Counts the terminator, unlike strncpy_from_user: "abc" gives 4. With n = 3 no terminator is
       found and n + 1 = 4 comes back, so a result above n means too long, and 0 means a fault. */
    for (i = 0; i < n; i++) {
        if (copy_from_user(&c, str + i, 1))
            return 0;
        if (!c)
            return i + 1;
    }
    return n + 1;
}
EXPORT_SYMBOL(strnlen_user);
