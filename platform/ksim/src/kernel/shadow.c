/* Pinned pages of another process: a kernel page stands for each user page,
 * filled from the process when first pinned. At set_page_dirty and at the
 * last put_page only the bytes written since are written back, so the
 * process's own writes to the rest of the page meanwhile survive.
 *
 * The pages one pin finds unshadowed come in runs, and each run is a block:
 * consecutive kernel pages filled with one read. What a device writes into
 * a block is marked by the IOMMU and goes back to the process a whole block
 * at a time, at the first write-back after it. The CPU reaches a pinned
 * page through kmap: the page's bytes are kept then, and what differs from
 * them at a write-back is what the CPU wrote. Blocks done with are kept for
 * the next pins of their size, so their pages are not faulted in and
 * cleared again for every frame. */
#include <linux/kernel.h>
#include <linux/mm.h>
#include <linux/string.h>
#include "internal.h"

struct ksim_shadow {
    struct ksim_shadow *next; /* hash chain */
    struct shadow_block *block;
    struct page *page;
    unsigned long uaddr;
    unsigned long index; /* in the block */
    unsigned mark_lo, mark_hi; /* device-written bytes not yet written back */
    int in_use;
    int mapped; /* kmapped: known holds its bytes */
};

struct shadow_block {
    struct shadow_block *next; /* live blocks, or the cache */
    struct host_mutex *lock;   /* marks, known bytes, write-backs */
    struct mm_struct *mm;      /* held while live */
    unsigned long uaddr;       /* of the first page */
    unsigned long pages;
    unsigned char *kbase;      /* the kernel pages, a guard page behind */
    unsigned char *known;      /* of mapped pages: the process's bytes as last read or written */
    struct ksim_shadow *recs;  /* one per page */
    unsigned long live;        /* pages in use */
    int marked;
};

#define SHADOW_BUCKETS 4096
#define CACHE_BLOCKS 8
#define CACHE_BYTES (256UL << 20)
#define SPAN_BATCH 256

/* The table, the live blocks, pin counts and which pages are in use. */
static struct host_mutex *shadow_lock;
static struct ksim_shadow *shadows[SHADOW_BUCKETS];
static struct shadow_block *live_blocks;
static int shadow_count;

static struct host_mutex *cache_lock;
static struct shadow_block *cache;
static unsigned long cache_bytes;
static int cache_len;

static unsigned shadow_bucket(struct mm_struct *mm, unsigned long uaddr)
{
    return (unsigned)(((uaddr >> PAGE_SHIFT) ^ (unsigned long)mm->ksim_pid) * 2654435761u) % SHADOW_BUCKETS;
}

static struct ksim_shadow *shadow_find_locked(struct mm_struct *mm, unsigned long uaddr)
{
    for (struct ksim_shadow *s = shadows[shadow_bucket(mm, uaddr)]; s; s = s->next)
        if (s->block->mm == mm && s->uaddr == uaddr)
            return s;
    return NULL;
}

static void shadow_unhash_locked(struct ksim_shadow *s)
{
    for (struct ksim_shadow **ps = &shadows[shadow_bucket(s->block->mm, s->uaddr)]; *ps; ps = &(*ps)->next) {
        if (*ps == s) {
            *ps = s->next;
            break;
        }
    }
    s->next = NULL;
}

/* ---- blocks */

static unsigned long block_bytes(const struct shadow_block *b)
{
    return (b->known ? 2 : 1) * b->pages * PAGE_SIZE;
}

static void block_destroy(struct shadow_block *b)
{
    for (unsigned long i = 0; i < b->pages; i++)
        ksim_page_forget((unsigned long)b->kbase + i * PAGE_SIZE);
    host_area_free(HOST_AREA_LINEAR, b->kbase, b->pages);
    host_free(b->known);
    host_mutex_free(b->lock);
    host_free(b->recs);
    host_free(b);
}

static struct shadow_block *block_from_cache(unsigned long pages)
{
    struct shadow_block *b = NULL;


    host_mutex_lock_lazy(&cache_lock);
    for (struct shadow_block **pb = &cache; *pb; pb = &(*pb)->next) {
        if ((*pb)->pages == pages) {
            b = *pb;
            *pb = b->next;
            cache_len--;
            cache_bytes -= block_bytes(b);
            break;
        }
    }
    host_mutex_unlock(cache_lock);
    return b;
}

static struct shadow_block *block_alloc(unsigned long pages)
{
    struct shadow_block *b = block_from_cache(pages);

    if (b)
        return b;
    b = host_malloc(sizeof(*b));
    b->pages = pages;
    b->kbase = host_area_alloc(HOST_AREA_LINEAR, pages, 1);
    if (!b->kbase) {
        host_free(b);
        return NULL;
    }
    b->lock = host_mutex_new();
    b->recs = host_malloc(pages * sizeof(*b->recs));
    for (unsigned long i = 0; i < pages; i++) {
        struct ksim_shadow *s = &b->recs[i];
        s->block = b;
        s->index = i;
        s->page = ksim_page_lookup((unsigned long)b->kbase + i * PAGE_SIZE, 1, 1);
    }
    return b;
}

/* A block no page is in use of any more: kept for the next pin of its size. */
static void block_retire(struct shadow_block *b)
{
    struct shadow_block *evict = NULL;

    ksim_caller_mm_put(b->mm);
    b->mm = NULL;
    b->marked = 0;
    host_mutex_lock_lazy(&cache_lock);
    b->next = cache;
    cache = b;
    cache_len++;
    cache_bytes += block_bytes(b);
    /* The oldest go first. */
    while (cache_len > CACHE_BLOCKS || cache_bytes > CACHE_BYTES) {
        struct shadow_block **pb = &cache;
        while ((*pb)->next)
            pb = &(*pb)->next;
        evict = *pb;
        *pb = NULL;
        cache_len--;
        cache_bytes -= block_bytes(evict);
        host_mutex_unlock(cache_lock);
        block_destroy(evict);
        host_mutex_lock_lazy(&cache_lock);
    }
    host_mutex_unlock(cache_lock);
}

/* A block for the user pages from uaddr on, filled with one read; NULL
 * when not even its first page could be read. *got is how many pages were. */
static struct shadow_block *block_fill(struct mm_struct *mm, int pid, unsigned long uaddr, unsigned long pages,
                                       unsigned long *got)
{
    struct shadow_block *b = block_alloc(pages);
    unsigned long n;

    if (!b)
        return NULL;
    n = (unsigned long)host_user_read(pid, b->kbase, uaddr, pages * PAGE_SIZE) >> PAGE_SHIFT;
    if (!n) {
        block_retire(b);
        return NULL;
    }
    b->mm = mm;
    ksim_caller_mm_hold(mm);
    b->uaddr = uaddr;
    *got = n;
    return b;
}

long ksim_shadow_pin(struct mm_struct *mm, unsigned long start, unsigned long nr_pages, int write,
                     struct page **pages)
{
    int pid = ksim_mm_pid(mm);
    unsigned long ok, n, i = 0;

    if (pid < 0)
        return -EFAULT;
    ok = host_user_accessible(pid, start, nr_pages * PAGE_SIZE, write);
    n = ok >> PAGE_SHIFT;
    if (!pages)
        return n ? (long)n : -EFAULT;
    while (i < n) {
        struct ksim_shadow *s;
        unsigned long run, got = 0;

        host_mutex_lock_lazy(&shadow_lock);
        while (i < n && (s = shadow_find_locked(mm, start + i * PAGE_SIZE))) {
            s->page->ksim_pins++;
            pages[i++] = s->page;
            ksim_count(KC_PINNED, 1);
        }
        for (run = 0; i + run < n && !shadow_find_locked(mm, start + (i + run) * PAGE_SIZE); run++)
            ;
        host_mutex_unlock(shadow_lock);
        if (!run)
            break;

        /* Read outside the lock; a page another task shadowed meanwhile
         * keeps that shadow, and the block's own stays unused. */
        struct shadow_block *b = block_fill(mm, pid, start + i * PAGE_SIZE, run, &got);
        if (!b)
            break;
        host_mutex_lock_lazy(&shadow_lock);
        for (unsigned long k = 0; k < got; k++) {
            unsigned long uaddr = start + (i + k) * PAGE_SIZE;
            s = shadow_find_locked(mm, uaddr);
            if (!s) {
                unsigned bucket = shadow_bucket(mm, uaddr);
                s = &b->recs[k];
                s->uaddr = uaddr;
                s->mark_lo = s->mark_hi = 0;
                s->in_use = 1;
                s->mapped = 0;
                s->page->ksim_shadow = s;
                s->page->ksim_pins = 0;
                s->page->flags = 0;
                s->next = shadows[bucket];
                shadows[bucket] = s;
                shadow_count++;
                b->live++;
            }
            s->page->ksim_pins++;
            pages[i + k] = s->page;
            ksim_count(KC_PINNED, 1);
        }
        if (b->live) {
            b->next = live_blocks;
            live_blocks = b;
        }
        host_mutex_unlock(shadow_lock);
        if (!b->live)
            block_retire(b);
        i += got;
        if (got < run)
            break;
    }
    return i ? (long)i : -EFAULT;
}

/* ---- writing back */

static void write_spans(struct shadow_block *b, int pid, const struct host_span *spans, int n)
{
    unsigned char ok[SPAN_BATCH];

    if (!n || pid < 0)
        return;
    host_user_write_spans(pid, b->uaddr, b->kbase, spans, n, ok);
    for (int i = 0; i < n; i++) {
        if (!ok[i])
            continue;
        /* The known bytes of the mapped pages the span covers. */
        for (unsigned long off = spans[i].off, end = off + spans[i].len; off < end;) {
            unsigned long next = min((off & PAGE_MASK) + PAGE_SIZE, end);
            if (b->recs[off >> PAGE_SHIFT].mapped)
                memcpy(b->known + off, b->kbase + off, next - off);
            off = next;
        }
    }
}

/* Every device-marked byte of the block, runs across pages joined. */
static void block_write_marks_locked(struct shadow_block *b)
{
    struct host_span spans[SPAN_BATCH];
    int n = 0, pid = ksim_mm_pid(b->mm);

    for (unsigned long i = 0; i < b->pages; i++) {
        struct ksim_shadow *s = &b->recs[i];
        if (!s->in_use || s->mark_hi <= s->mark_lo)
            continue;
        unsigned long off = i * PAGE_SIZE + s->mark_lo, len = s->mark_hi - s->mark_lo;
        s->mark_lo = s->mark_hi = 0;
        if (n && spans[n - 1].off + spans[n - 1].len == off) {
            spans[n - 1].len += len;
            continue;
        }
        if (n == SPAN_BATCH) {
            write_spans(b, pid, spans, n);
            n = 0;
        }
        spans[n++] = (struct host_span){ off, len };
    }
    write_spans(b, pid, spans, n);
    b->marked = 0;
}

/* What the devices wrote, and of a mapped page the runs of bytes that
 * differ from what the process had. */
static void shadow_write_back_locked(struct ksim_shadow *s)
{
    struct shadow_block *b = s->block;
    unsigned long base = s->index * PAGE_SIZE, i = 0;
    const unsigned char *now = b->kbase + base, *known = b->known + base;
    struct host_span spans[SPAN_BATCH];
    int n = 0, pid = -1;

    if (b->marked)
        block_write_marks_locked(b);
    if (!s->mapped || !memcmp(now, known, PAGE_SIZE))
        return;
    pid = ksim_mm_pid(b->mm);
    while (i < PAGE_SIZE) {
        if (!(i & 63) && !memcmp(now + i, known + i, 64)) {
            i += 64;
            continue;
        }
        if (now[i] == known[i]) {
            i++;
            continue;
        }
        unsigned long end = i + 1;
        while (end < PAGE_SIZE && now[end] != known[end])
            end++;
        if (n == SPAN_BATCH) {
            write_spans(b, pid, spans, n);
            n = 0;
        }
        spans[n++] = (struct host_span){ base + i, end - i };
        i = end;
    }
    write_spans(b, pid, spans, n);
}

/* A device wrote len bytes at kaddr: if they are in a block's pages, they
 * are marked for writing back. */
void ksim_shadow_device_wrote(unsigned long kaddr, unsigned long len)
{
    host_mutex_lock_lazy(&shadow_lock);
    for (struct shadow_block *b = live_blocks; b; b = b->next) {
        unsigned long from = (unsigned long)b->kbase;
        if (kaddr < from || kaddr + len > from + b->pages * PAGE_SIZE)
            continue;
        host_mutex_lock(b->lock);
        for (unsigned long off = kaddr - from, end = off + len; off < end;) {
            struct ksim_shadow *s = &b->recs[off >> PAGE_SHIFT];
            unsigned lo = (unsigned)(off & ~PAGE_MASK);
            unsigned hi = end - (off & PAGE_MASK) < PAGE_SIZE ? (unsigned)(end - (off & PAGE_MASK)) : PAGE_SIZE;
            if (s->in_use) {
                /* One run a page: a write apart from it is left to the compare. */
                if (s->mark_hi <= s->mark_lo) {
                    s->mark_lo = lo;
                    s->mark_hi = hi;
                } else if (lo <= s->mark_hi && hi >= s->mark_lo) {
                    s->mark_lo = min(s->mark_lo, lo);
                    s->mark_hi = max(s->mark_hi, hi);
                }
                b->marked = 1;
            }
            off = (off & PAGE_MASK) + hi;
        }
        host_mutex_unlock(b->lock);
        break;
    }
    host_mutex_unlock(shadow_lock);
}

void ksim_shadow_kmap(struct page *page)
{
    struct ksim_shadow *s = page->ksim_shadow;
    struct shadow_block *b = s->block;

    host_mutex_lock(b->lock);
    if (!s->mapped) {
        if (!b->known)
            b->known = host_malloc(b->pages * PAGE_SIZE);
        /* What it holds now is the process's bytes, and the devices' marked ones. */
        memcpy(b->known + s->index * PAGE_SIZE, page_address(page), PAGE_SIZE);
        s->mapped = 1;
    }
    host_mutex_unlock(b->lock);
}

void ksim_shadow_dirty(struct page *page)
{
    struct ksim_shadow *s = page->ksim_shadow;

    host_mutex_lock(s->block->lock);
    shadow_write_back_locked(s);
    host_mutex_unlock(s->block->lock);
}

void ksim_shadow_get(struct page *page)
{
    host_mutex_lock_lazy(&shadow_lock);
    page->ksim_pins++;
    host_mutex_unlock(shadow_lock);
    ksim_count(KC_PINNED, 1);
}

void ksim_shadow_put(struct page *page)
{
    struct ksim_shadow *s = page->ksim_shadow;
    struct shadow_block *b = s->block;
    int last;

    host_mutex_lock_lazy(&shadow_lock);
    if (page->ksim_pins <= 0) {
        host_mutex_unlock(shadow_lock);
        ksim_report("put_page of user page %#lx that is not pinned", s->uaddr);
        return;
    }
    ksim_count(KC_PINNED, -1);
    if (--page->ksim_pins > 0) {
        host_mutex_unlock(shadow_lock);
        return;
    }
    /* Written back before it leaves the table, so a pin of the page that
     * does not find it reads what it wrote. */
    host_mutex_lock(b->lock);
    shadow_write_back_locked(s);
    s->in_use = 0;
    s->mapped = 0;
    s->mark_lo = s->mark_hi = 0;
    host_mutex_unlock(b->lock);
    shadow_unhash_locked(s);
    shadow_count--;
    page->ksim_shadow = NULL;
    last = --b->live == 0;
    if (last) {
        for (struct shadow_block **pb = &live_blocks; *pb; pb = &(*pb)->next) {
            if (*pb == b) {
                *pb = b->next;
                break;
            }
        }
    }
    host_mutex_unlock(shadow_lock);
    if (last)
        block_retire(b);
}

int ksim_shadow_pages(void)
{
    host_mutex_lock_lazy(&shadow_lock);
    int n = shadow_count;
    host_mutex_unlock(shadow_lock);
    return n;
}
