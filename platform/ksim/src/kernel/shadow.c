/* Pinned pages of another process: a kernel page stands for each user page.
 * At set_page_dirty and at the last put_page only the bytes written since
 * are written back, so the process's own writes to the rest of the page
 * meanwhile survive.
 *
 * The pages one pin finds unshadowed come in runs, and each run is a block
 * of consecutive kernel pages. A page is filled from the process when
 * something first reads it: a device (the IOMMU asks), or the CPU, which
 * reaches a pinned page through kmap; a page only written is never read
 * from the process. What a device writes is marked by the IOMMU and goes
 * back to the process a whole block at a time, at the first write-back
 * after it. At kmap the page's bytes are kept, and what differs from them
 * at a write-back is what the CPU wrote. Blocks done with are kept for the
 * next pins of their size, so their pages are not faulted in and cleared
 * again for every frame. */
#include <linux/kernel.h>
#include <linux/mm.h>
#include <linux/string.h>
#include "internal.h"

#define MARK_RUNS 4

struct ksim_shadow {
    struct ksim_shadow *next; /* hash chain */
    struct shadow_block *block;
    struct page *page;
    unsigned long uaddr;
    unsigned long index; /* in the block */
    /* Device-written bytes not yet written back: runs apart, in order. */
    struct mark_run {
        unsigned short lo, hi;
    } marks[MARK_RUNS];
    int nmarks;
    int in_use;
    int filled; /* holds the process's bytes where no device wrote */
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

/* A block for the user pages from uaddr on, none of them filled yet. */
static struct shadow_block *block_new(struct mm_struct *mm, unsigned long uaddr, unsigned long pages)
{
    struct shadow_block *b = block_alloc(pages);

    if (!b)
        return NULL;
    b->mm = mm;
    ksim_caller_mm_hold(mm);
    b->uaddr = uaddr;
    return b;
}

/* ---- filling */

/* The bytes of a page no device wrote, from src (zeros when NULL). */
static void page_merge(unsigned char *page, const unsigned char *src, const struct ksim_shadow *s)
{
    unsigned at = 0;
    for (int i = 0; i <= s->nmarks; i++) {
        unsigned end = i < s->nmarks ? s->marks[i].lo : PAGE_SIZE;
        if (end > at) {
            if (src)
                memcpy(page + at, src + at, end - at);
            else
                memset(page + at, 0, end - at);
        }
        if (i < s->nmarks)
            at = s->marks[i].hi;
    }
}

/* Pages first .. first + count - 1 of the block, those in use and not yet
 * filled, from the process with one read; what cannot be read is zeros. */
static void pages_fill_locked(struct shadow_block *b, unsigned long first, unsigned long count)
{
    unsigned char *buf = host_malloc(count * PAGE_SIZE);
    int pid = ksim_mm_pid(b->mm);
    unsigned long got = 0;

    if (pid >= 0)
        got = (unsigned long)host_user_read(pid, buf, b->uaddr + first * PAGE_SIZE, count * PAGE_SIZE);
    for (unsigned long k = 0; k < count; k++) {
        struct ksim_shadow *s = &b->recs[first + k];
        if (!s->in_use || s->filled)
            continue;
        page_merge(b->kbase + (first + k) * PAGE_SIZE, got >= (k + 1) * PAGE_SIZE ? buf + k * PAGE_SIZE : NULL, s);
        s->filled = 1;
    }
    host_free(buf);
}

static void page_fill_locked(struct ksim_shadow *s)
{
    if (!s->filled)
        pages_fill_locked(s->block, s->index, 1);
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
        unsigned long run, got;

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

        /* Made outside the lock; a page another task shadowed meanwhile
         * keeps that shadow, and the block's own stays unused. */
        struct shadow_block *b = block_new(mm, start + i * PAGE_SIZE, run);
        if (!b)
            break;
        got = run;
        host_mutex_lock_lazy(&shadow_lock);
        for (unsigned long k = 0; k < got; k++) {
            unsigned long uaddr = start + (i + k) * PAGE_SIZE;
            s = shadow_find_locked(mm, uaddr);
            if (!s) {
                unsigned bucket = shadow_bucket(mm, uaddr);
                s = &b->recs[k];
                s->uaddr = uaddr;
                s->nmarks = 0;
                s->in_use = 1;
                s->filled = 0;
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
        if (!s->in_use)
            continue;
        for (int r = 0; r < s->nmarks; r++) {
            unsigned long off = i * PAGE_SIZE + s->marks[r].lo, len = s->marks[r].hi - s->marks[r].lo;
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
        s->nmarks = 0;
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

/* Bytes lo .. hi of the page were written by a device. */
static void page_mark_locked(struct ksim_shadow *s, unsigned lo, unsigned hi)
{
    int n = 0;

    /* Runs it touches join it. */
    for (int i = 0; i < s->nmarks; i++) {
        if (s->marks[i].lo <= hi && s->marks[i].hi >= lo) {
            lo = min(lo, (unsigned)s->marks[i].lo);
            hi = max(hi, (unsigned)s->marks[i].hi);
        } else {
            s->marks[n++] = s->marks[i];
        }
    }
    s->nmarks = n;
    if (n == MARK_RUNS) {
        /* One run over them all: the bytes between hold the process's,
         * and the new ones the device's. */
        if (!s->filled) {
            unsigned char *page = s->block->kbase + s->index * PAGE_SIZE, keep[PAGE_SIZE];
            memcpy(keep, page + lo, hi - lo);
            page_fill_locked(s);
            memcpy(page + lo, keep, hi - lo);
        }
        lo = min(lo, (unsigned)s->marks[0].lo);
        hi = max(hi, (unsigned)s->marks[n - 1].hi);
        s->nmarks = n = 0;
    }
    int at = n;
    while (at > 0 && s->marks[at - 1].lo > lo) {
        s->marks[at] = s->marks[at - 1];
        at--;
    }
    s->marks[at] = (struct mark_run){ (unsigned short)lo, (unsigned short)hi };
    s->nmarks = n + 1;
}

static struct shadow_block *block_at_locked(unsigned long kaddr, unsigned long len)
{
    for (struct shadow_block *b = live_blocks; b; b = b->next) {
        unsigned long from = (unsigned long)b->kbase;
        if (kaddr >= from && kaddr + len <= from + b->pages * PAGE_SIZE)
            return b;
    }
    return NULL;
}

/* The block holding those bytes, locked, or NULL. */
static struct shadow_block *block_lock_at(unsigned long kaddr, unsigned long len)
{
    host_mutex_lock_lazy(&shadow_lock);
    struct shadow_block *b = len ? block_at_locked(kaddr, len) : NULL;
    if (b)
        host_mutex_lock(b->lock);
    host_mutex_unlock(shadow_lock);
    return b;
}

/* A device writes len bytes at kaddr: in a block's pages they are marked
 * for writing back, under the block's lock with the copy, so neither a
 * write-back nor a fill comes between. */
void ksim_shadow_device_write(unsigned long kaddr, const void *src, unsigned long len)
{
    struct shadow_block *b = block_lock_at(kaddr, len);

    memcpy((void *)kaddr, src, len);
    if (!b)
        return;
    unsigned long from = (unsigned long)b->kbase;
    for (unsigned long off = kaddr - from, end = off + len; off < end;) {
        struct ksim_shadow *s = &b->recs[off >> PAGE_SHIFT];
        unsigned long page = off & PAGE_MASK, next = min(page + PAGE_SIZE, end);
        if (s->in_use) {
            page_mark_locked(s, (unsigned)(off - page), (unsigned)(next - page));
            b->marked = 1;
        }
        off = next;
    }
    host_mutex_unlock(b->lock);
}

/* A device reads len bytes at kaddr: pages of a block among them not
 * filled yet are first, with the unfilled pages after them in one read. */
void ksim_shadow_device_read(void *dst, unsigned long kaddr, unsigned long len)
{
    struct shadow_block *b = block_lock_at(kaddr, len);

    if (b) {
        unsigned long from = (unsigned long)b->kbase;
        unsigned long first = (kaddr - from) >> PAGE_SHIFT, last = (kaddr - from + len - 1) >> PAGE_SHIFT;
        for (unsigned long i = first; i <= last; i++) {
            if (!b->recs[i].in_use || b->recs[i].filled)
                continue;
            unsigned long end = i + 1;
            while (end < b->pages && b->recs[end].in_use && !b->recs[end].filled)
                end++;
            pages_fill_locked(b, i, end - i);
            i = end - 1;
        }
    }
    memcpy(dst, (const void *)kaddr, len);
    if (b)
        host_mutex_unlock(b->lock);
}

void ksim_shadow_kmap(struct page *page)
{
    struct ksim_shadow *s = page->ksim_shadow;
    struct shadow_block *b = s->block;

    host_mutex_lock(b->lock);
    page_fill_locked(s);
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
    s->nmarks = 0;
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
