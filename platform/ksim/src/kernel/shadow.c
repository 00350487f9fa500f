/* Pinned pages of another process: a kernel page stands for each user page,
 * filled from the process when first pinned. At set_page_dirty and at the
 * last put_page only the bytes that changed since are written back, so the
 * process's own writes to the rest of the page meanwhile survive. */
#include <linux/kernel.h>
#include <linux/mm.h>
#include <linux/string.h>
#include "internal.h"

struct ksim_shadow {
    struct ksim_shadow *next;
    struct mm_struct *mm; /* held */
    unsigned long uaddr;
    struct page *page;
    unsigned char *known; /* the process's bytes as last read or written */
};

#define SHADOW_BUCKETS 1024

static struct host_mutex *shadow_lock;
static struct ksim_shadow *shadows[SHADOW_BUCKETS];
static int shadow_count;

static unsigned shadow_bucket(struct mm_struct *mm, unsigned long uaddr)
{
    return (unsigned)(((uaddr >> PAGE_SHIFT) ^ (unsigned long)mm->ksim_pid) * 2654435761u) % SHADOW_BUCKETS;
}

static struct ksim_shadow *shadow_find_locked(struct mm_struct *mm, unsigned long uaddr)
{
    for (struct ksim_shadow *s = shadows[shadow_bucket(mm, uaddr)]; s; s = s->next)
        if (s->mm == mm && s->uaddr == uaddr)
            return s;
    return NULL;
}

static struct ksim_shadow *shadow_new(struct mm_struct *mm, unsigned long uaddr)
{
    int pid = ksim_mm_pid(mm);
    unsigned char *kpage = host_area_alloc(HOST_AREA_LINEAR, 1, 1);
    struct ksim_shadow *s;

    if (!kpage)
        return NULL;
    if (pid < 0 || host_user_read(pid, kpage, uaddr, PAGE_SIZE) != (long)PAGE_SIZE) {
        host_area_free(HOST_AREA_LINEAR, kpage, 1);
        return NULL;
    }
    s = host_malloc(sizeof(*s));
    s->mm = mm;
    ksim_caller_mm_hold(mm);
    s->uaddr = uaddr;
    s->known = host_malloc(PAGE_SIZE);
    memcpy(s->known, kpage, PAGE_SIZE);
    s->page = ksim_page_lookup((unsigned long)kpage, 1, 1);
    s->page->ksim_shadow = s;
    unsigned b = shadow_bucket(mm, uaddr);
    s->next = shadows[b];
    shadows[b] = s;
    shadow_count++;
    return s;
}

long ksim_shadow_pin(struct mm_struct *mm, unsigned long start, unsigned long nr_pages, int write,
                     struct page **pages)
{
    int pid = ksim_mm_pid(mm);
    unsigned long ok, n, i;

    if (pid < 0)
        return -EFAULT;
    ok = host_user_accessible(pid, start, nr_pages * PAGE_SIZE, write);
    n = ok >> PAGE_SHIFT;
    if (!pages)
        return n ? (long)n : -EFAULT;
    host_mutex_lock_lazy(&shadow_lock);
    for (i = 0; i < n; i++) {
        unsigned long uaddr = start + i * PAGE_SIZE;
        struct ksim_shadow *s = shadow_find_locked(mm, uaddr);
        if (!s)
            s = shadow_new(mm, uaddr);
        if (!s)
            break;
        s->page->ksim_pins++;
        ksim_count(KC_PINNED, 1);
        pages[i] = s->page;
    }
    host_mutex_unlock(shadow_lock);
    return i ? (long)i : -EFAULT;
}

/* Writes back the runs of bytes that differ from what the process had. */
static void shadow_write_back_locked(struct ksim_shadow *s)
{
    const unsigned char *now = page_address(s->page);
    int pid = ksim_mm_pid(s->mm);
    unsigned long i = 0;

    while (i < PAGE_SIZE) {
        if (now[i] == s->known[i]) {
            i++;
            continue;
        }
        unsigned long end = i + 1;
        while (end < PAGE_SIZE && now[end] != s->known[end])
            end++;
        if (pid >= 0 && host_user_write(pid, s->uaddr + i, now + i, end - i) == (long)(end - i))
            memcpy(s->known + i, now + i, end - i);
        i = end;
    }
}

void ksim_shadow_dirty(struct page *page)
{
    host_mutex_lock_lazy(&shadow_lock);
    shadow_write_back_locked(page->ksim_shadow);
    host_mutex_unlock(shadow_lock);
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
    shadow_write_back_locked(s);
    for (struct ksim_shadow **ps = &shadows[shadow_bucket(s->mm, s->uaddr)]; *ps; ps = &(*ps)->next) {
        if (*ps == s) {
            *ps = s->next;
            break;
        }
    }
    shadow_count--;
    host_mutex_unlock(shadow_lock);
    void *kpage = page_address(page);
    ksim_page_forget((unsigned long)kpage);
    host_area_free(HOST_AREA_LINEAR, kpage, 1);
    ksim_caller_mm_put(s->mm);
    host_free(s->known);
    host_free(s);
}

int ksim_shadow_pages(void)
{
    host_mutex_lock_lazy(&shadow_lock);
    int n = shadow_count;
    host_mutex_unlock(shadow_lock);
    return n;
}
