/* Memory: the image library's allocator, interrupt-safe blocks, whole
 * pages, page-reserved memory for DMA, and copies to and from user space. */
#include <linux/kernel.h>
#include <linux/slab.h>
#include <linux/vmalloc.h>
#include <linux/mm.h>
#include <linux/uaccess.h>
#include <merlin/os.h>
#include <kslcom.h>

void *kslcom_malloc(size_t size)
{
    return vmalloc(size);
}

void kslcom_free(void *p)
{
    vfree(p);
}

void *os_mem_alloc_irqsafe(size_t size)
{
    return kmalloc(size, GFP_ATOMIC);
}

void os_mem_free_irqsafe(void *p, size_t size)
{
    kfree(p);
}

/* The smallest order whose block holds size bytes, or -1 beyond the
 * largest block the page allocator grants (order 10, 4 MB). */
int ksl_size2order(size_t size)
{
    size_t pages = (size + PAGE_SIZE - 1) >> PAGE_SHIFT;
    int order = 0;
    while (((size_t)1 << order) < pages)
        order++;
    return order > KSL_MAX_PAGE_ORDER ? -1 : order;
}

void *os_mem_alloc_pages(size_t size)
{
    int order = KSL_SIZE2ORDER(size);
    if (order < 0)
        return NULL;
    return (void *)__get_free_pages(GFP_KERNEL, (unsigned)order);
}

void os_mem_free_pages(void *p, size_t size)
{
    int order = KSL_SIZE2ORDER(size);
    if (p && order >= 0)
        free_pages((unsigned long)p, (unsigned)order);
}

void *os_mem_alloc_dma(size_t size)
{
    size_t pages = (size + PAGE_SIZE - 1) >> PAGE_SHIFT;
    char *p;
    if (!pages)
        return NULL;
    p = vmalloc(pages * PAGE_SIZE);
    if (!p)
        return NULL;
    /* Reserved pages can be mapped and DMA-mapped one by one. */
    for (size_t i = 0; i < pages; i++)
        SetPageReserved(vmalloc_to_page(p + i * PAGE_SIZE));
    return p;
}

void os_mem_free_dma(void *p, size_t size)
{
    size_t pages = (size + PAGE_SIZE - 1) >> PAGE_SHIFT;
    if (!p)
        return;
    for (size_t i = 0; i < pages; i++)
        ClearPageReserved(vmalloc_to_page((char *)p + i * PAGE_SIZE));
    vfree(p);
}

int os_copyin(const void __user *user, void *kernel, size_t n)
{
    if (!access_ok(VERIFY_READ, user, n))
        return -EFAULT;
    return copy_from_user(kernel, user, n) ? -EFAULT : 0;
}

int os_copyout(const void *kernel, void __user *user, size_t n)
{
    if (!access_ok(VERIFY_WRITE, user, n))
        return -EFAULT;
    return copy_to_user(user, kernel, n) ? -EFAULT : 0;
}
