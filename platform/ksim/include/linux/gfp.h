/* Allocation flags (the 4.1 set). Any flag with __GFP_WAIT may sleep and is
 * checked against the calling context. */
#ifndef _LINUX_GFP_H
#define _LINUX_GFP_H

#include <linux/types.h>

#define __GFP_DMA 0x01u
#define __GFP_HIGHMEM 0x02u
#define __GFP_DMA32 0x04u
#define __GFP_MOVABLE 0x08u
#define __GFP_WAIT 0x10u
#define __GFP_HIGH 0x20u
#define __GFP_IO 0x40u
#define __GFP_FS 0x80u
#define __GFP_COLD 0x100u
#define __GFP_NOWARN 0x200u
#define __GFP_REPEAT 0x400u
#define __GFP_NOFAIL 0x800u
#define __GFP_NORETRY 0x1000u
#define __GFP_MEMALLOC 0x2000u
#define __GFP_COMP 0x4000u
#define __GFP_ZERO 0x8000u
#define __GFP_NOMEMALLOC 0x10000u
#define __GFP_HARDWALL 0x20000u

/* Lacks __GFP_WAIT, so it fits interrupt handlers and code holding spinlocks; the allocation can
   fail more readily and must be checked. */
#define GFP_ATOMIC (__GFP_HIGH)
/* Works out to 0, so it cannot be tested for with &. */
#define GFP_NOWAIT (GFP_ATOMIC & ~__GFP_HIGH)
/* NOIO, NOFS and KERNEL may all sleep; they differ in whether reclaim may start I/O or enter file
   systems, which matters to callers already inside those layers. */
#define GFP_NOIO (__GFP_WAIT)
#define GFP_NOFS (__GFP_WAIT | __GFP_IO)
#define GFP_KERNEL (__GFP_WAIT | __GFP_IO | __GFP_FS)
#define GFP_TEMPORARY (__GFP_WAIT | __GFP_IO | __GFP_FS)
#define GFP_USER (__GFP_WAIT | __GFP_IO | __GFP_FS | __GFP_HARDWALL)
#define GFP_HIGHUSER (GFP_USER | __GFP_HIGHMEM)
#define GFP_DMA __GFP_DMA
#define GFP_DMA32 __GFP_DMA32

/* The buddy allocator's limit: blocks of 2^0 to 2^(MAX_ORDER-1) pages. */
#define MAX_ORDER 11

struct page;

/* Returns an address, or 0 on failure, where alloc_pages() returns a struct page. The order is a
   power of two: 3 means 8 pages. Free with the matching function and the same order. */
unsigned long __get_free_pages(gfp_t gfp_mask, unsigned int order);
unsigned long get_zeroed_page(gfp_t gfp_mask);
void free_pages(unsigned long addr, unsigned int order);
struct page *alloc_pages(gfp_t gfp_mask, unsigned int order);
void __free_pages(struct page *page, unsigned int order);

#define __get_free_page(gfp_mask) __get_free_pages((gfp_mask), 0)
#define alloc_page(gfp_mask) alloc_pages(gfp_mask, 0)
#define free_page(addr) free_pages((addr), 0)
#define __free_page(page) __free_pages((page), 0)

#endif
