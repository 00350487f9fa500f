/* Resources: the address ranges of a device's BARs and their claims. */
#ifndef _LINUX_IOPORT_H
#define _LINUX_IOPORT_H

#include <linux/types.h>

/* The range includes both ends, so a one-byte range has start equal to end. */
struct resource {
    resource_size_t start;
    resource_size_t end;
    const char *name;
    unsigned long flags;
};

#define IORESOURCE_BITS 0x000000ff
/* The type is a field to compare as a whole, not a set of separate flags: IORESOURCE_REG (0x300)
   has the bits of both IORESOURCE_IO and IORESOURCE_MEM, so testing a single bit would mistake it
   for either. */
#define IORESOURCE_TYPE_BITS 0x00001f00
#define IORESOURCE_IO 0x00000100
#define IORESOURCE_MEM 0x00000200
#define IORESOURCE_REG 0x00000300
#define IORESOURCE_IRQ 0x00000400
#define IORESOURCE_DMA 0x00000800
#define IORESOURCE_BUS 0x00001000
#define IORESOURCE_PREFETCH 0x00002000
#define IORESOURCE_READONLY 0x00004000
#define IORESOURCE_CACHEABLE 0x00008000
#define IORESOURCE_RANGELENGTH 0x00010000
#define IORESOURCE_SHADOWABLE 0x00020000
#define IORESOURCE_SIZEALIGN 0x00040000
#define IORESOURCE_STARTALIGN 0x00080000
#define IORESOURCE_MEM_64 0x00100000
#define IORESOURCE_BUSY 0x80000000

/* The end is inclusive, hence the + 1: 0xf000 to 0xf0ff gives 0x100. An all-zero resource gives 1,
   not 0. */
static inline resource_size_t resource_size(const struct resource *res)
{
    return res->end - res->start + 1;
}

static inline unsigned long resource_type(const struct resource *res)
{
    return res->flags & IORESOURCE_TYPE_BITS;
}

struct resource *__request_region(struct resource *parent, resource_size_t start, resource_size_t n,
                                  const char *name, int flags);
void __release_region(struct resource *parent, resource_size_t start, resource_size_t n);
extern struct resource ioport_resource;
extern struct resource iomem_resource;
/* Claims are made under one of two roots, ports or memory. Give a range back with the release
   macro of the same root, with the same start and length. */
#define request_region(start, n, name) __request_region(&ioport_resource, (start), (n), (name), 0)
#define request_mem_region(start, n, name) __request_region(&iomem_resource, (start), (n), (name), 0)
#define release_region(start, n) __release_region(&ioport_resource, (start), (n))
#define release_mem_region(start, n) __release_region(&iomem_resource, (start), (n))

#endif
