/* Pages, the linear map and user pages. Kernel heap addresses sit in ksim's
 * kernel region ("linear map" for kmalloc and page allocations, a vmalloc
 * area beside it); their "physical" address is the virtual one. */
#ifndef _LINUX_MM_H
#define _LINUX_MM_H

#include <linux/kernel.h>
#include <linux/gfp.h>
#include <linux/mm_types.h>
#include <asm/page.h>

#define PG_locked 0
#define PG_dirty 4
#define PG_reserved 10

#define PAGE_ALIGN(addr) ALIGN(addr, PAGE_SIZE)
#define offset_in_page(p) ((unsigned long)(p) & ~PAGE_MASK)

static inline int get_order(unsigned long size)
{
    int order = 0;
    size = (size - 1) >> PAGE_SHIFT;
    while (size) {
        order++;
        size >>= 1;
    }
    return order;
}

struct page *virt_to_page(const void *addr);
void *page_address(const struct page *page);
struct page *pfn_to_page(unsigned long pfn);
unsigned long page_to_pfn(const struct page *page);
bool virt_addr_valid(const void *addr);
bool is_vmalloc_addr(const void *addr);

#define page_to_phys(page) ((phys_addr_t)page_to_pfn(page) << PAGE_SHIFT)
#define virt_to_pfn(kaddr) (((unsigned long)(kaddr)) >> PAGE_SHIFT)
#define pfn_to_virt(pfn) ((void *)((pfn) << PAGE_SHIFT))
#define pfn_valid(pfn) (pfn_to_page(pfn) != NULL)

phys_addr_t virt_to_phys(const volatile void *address);
void *phys_to_virt(phys_addr_t address);
#define __pa(x) virt_to_phys((void *)(x))
#define __va(x) phys_to_virt((phys_addr_t)(x))

void SetPageReserved(struct page *page);
void ClearPageReserved(struct page *page);
int PageReserved(const struct page *page);
void SetPageDirty(struct page *page);
int PageDirty(const struct page *page);
int set_page_dirty(struct page *page);
int set_page_dirty_lock(struct page *page);

void get_page(struct page *page);
void put_page(struct page *page);
#define page_cache_release(page) put_page(page)
int page_count(const struct page *page);

/* The 4.1 form: the caller holds mm->mmap_sem (read or write). */
long get_user_pages(struct task_struct *tsk, struct mm_struct *mm, unsigned long start, unsigned long nr_pages,
                    int write, int force, struct page **pages, struct vm_area_struct **vmas);
int get_user_pages_fast(unsigned long start, int nr_pages, int write, struct page **pages);

#endif
