/* Scatter lists. Tables are one array (ksim chains none). */
#ifndef _LINUX_SCATTERLIST_H
#define _LINUX_SCATTERLIST_H

#include <linux/kernel.h>
#include <linux/mm.h>

struct scatterlist {
    /* Page structures are at least 4-byte aligned, which leaves the two low bits free for marks. A
       last entry whose page is at 0x1000 holds 0x1002, and sg_page() masks that back to 0x1000. */
    unsigned long page_link; /* page pointer; bit 1 marks the last entry */
    unsigned int offset;
    unsigned int length;
    dma_addr_t dma_address;
    unsigned int dma_length;
};

struct sg_table {
    struct scatterlist *sgl;
    unsigned int nents;
    unsigned int orig_nents;
};

#define sg_dma_address(sg) ((sg)->dma_address)
#define sg_dma_len(sg) ((sg)->dma_length)
/* Yields 2 or 0, so test it for truth and do not compare it with 1. */
#define sg_is_last(sg) ((sg)->page_link & 0x02)

static inline struct page *sg_page(struct scatterlist *sg)
{
    return (struct page *)((sg)->page_link & ~0x03UL);
}

static inline void sg_assign_page(struct scatterlist *sg, struct page *page)
{
    /* The end mark belongs to the entry's place in the table, not to its page, so refilling an
       entry must carry it over or the table would lose its end. */
    unsigned long last = sg->page_link & 0x02;
    sg->page_link = last | (unsigned long)page;
}

static inline void sg_set_page(struct scatterlist *sg, struct page *page, unsigned int len, unsigned int offset)
{
    sg_assign_page(sg, page);
    sg->offset = offset;
    sg->length = len;
}

static inline void sg_set_buf(struct scatterlist *sg, const void *buf, unsigned int buflen)
{
    /* The length is not clipped to the page: a buffer at page offset 0xf00 with length 0x200
       becomes one entry running past a 4 KiB page. */
    sg_set_page(sg, virt_to_page(buf), buflen, offset_in_page(buf));
}

static inline void sg_mark_end(struct scatterlist *sg)
{
    sg->page_link |= 0x02;
}

static inline void sg_unmark_end(struct scatterlist *sg)
{
    sg->page_link &= ~0x02UL;
}

static inline void *sg_virt(struct scatterlist *sg)
{
    return (char *)page_address(sg_page(sg)) + sg->offset;
}

static inline struct scatterlist *sg_next(struct scatterlist *sg)
{
    return sg_is_last(sg) ? NULL : sg + 1;
}

/* Stops by count, not by the end mark. If nr exceeds the entries up to the mark, the body runs
   with sg NULL; after a full walk to the mark sg is NULL too. */
#define for_each_sg(sglist, sg, nr, __i) \
    for (__i = 0, sg = (sglist); __i < (nr); __i++, sg = sg_next(sg))

void sg_init_table(struct scatterlist *sgl, unsigned int nents);
void sg_init_one(struct scatterlist *sg, const void *buf, unsigned int buflen);
int sg_alloc_table(struct sg_table *table, unsigned int nents, gfp_t gfp_mask);
void sg_free_table(struct sg_table *table);

#endif
