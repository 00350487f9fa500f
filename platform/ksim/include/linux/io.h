/* Device memory. A mapping is an address ksim hands out but never backs:
 * every access goes through the accessors below to the simulated device,
 * and a plain dereference faults. */
#ifndef _LINUX_IO_H
#define _LINUX_IO_H

#include <linux/types.h>
#include <linux/atomic.h>

/* Takes a physical address and returns a cookie for the accessors; undo it with iounmap() once
   nothing uses it any more. */
void __iomem *ioremap(resource_size_t offset, unsigned long size);
void __iomem *ioremap_nocache(resource_size_t offset, unsigned long size);
void __iomem *ioremap_wc(resource_size_t offset, unsigned long size);
void iounmap(volatile void __iomem *addr);

/* The suffix sets the access width: b, w, l and q are 8, 16, 32 and 64 bits. Device reads can have
   side effects, so neither width nor number of reads is free to change. */
u8 readb(const volatile void __iomem *addr);
u16 readw(const volatile void __iomem *addr);
u32 readl(const volatile void __iomem *addr);
u64 readq(const volatile void __iomem *addr);
/* The value comes first and the address second. */
void writeb(u8 value, volatile void __iomem *addr);
void writew(u16 value, volatile void __iomem *addr);
void writel(u32 value, volatile void __iomem *addr);
void writeq(u64 value, volatile void __iomem *addr);

/* The relaxed names are plain aliases, so they behave exactly like the ordinary accessors here. */
#define readb_relaxed readb
#define readw_relaxed readw
#define readl_relaxed readl
#define writeb_relaxed writeb
#define writew_relaxed writew
#define writel_relaxed writel
#define __raw_readl readl
#define __raw_writel writel

unsigned int ioread8(void __iomem *addr);
unsigned int ioread16(void __iomem *addr);
unsigned int ioread32(void __iomem *addr);
void iowrite8(u8 value, void __iomem *addr);
void iowrite16(u16 value, void __iomem *addr);
void iowrite32(u32 value, void __iomem *addr);

/* Ports are plain numbers in a separate space, not mapped addresses. */
u8 inb(unsigned long port);
u16 inw(unsigned long port);
u32 inl(unsigned long port);
void outb(u8 value, unsigned long port);
void outw(u16 value, unsigned long port);
void outl(u32 value, unsigned long port);

/* Stands in for memcpy(), which would dereference the mapping directly. */
void memcpy_fromio(void *dst, const volatile void __iomem *src, size_t count);
void memcpy_toio(volatile void __iomem *dst, const void *src, size_t count);
void memset_io(volatile void __iomem *dst, int c, size_t count);

/* Restrains only the compiler. */
#define mmiowb() barrier()

#endif
