/* PCI BARs of a board: mapping, register access, and revoking every
 * mapping at once when the card goes. Mappings are listed in the board's
 * operating-system side under its hardware-access lock, which every
 * register access outside the interrupt path holds. */
#include <linux/kernel.h>
#include <linux/slab.h>
#include <linux/pci.h>
#include <linux/io.h>
#include <merlin/os_types.h>
#include <merlin/os_board.h>
#include <merlin/board.h>
#include <merlin/log.h>

/* Maps memory BARs and keeps each mapping on the board's list, so that one call can take them all
   away while their holders still have the struct. The accessors fetch the address afresh on each
   call: once os_pci_bars_revoke has cleared it, reads give all ones and writes do nothing. The
   struct itself lives until os_pci_bar_unmap, which takes the lock through the owner and so must
   run before the os_board is freed. */
struct os_pci_bar *os_pci_bar_map(struct board *board, int bar, u32 max_length)
{
    struct os_board *os = board->os;
    struct pci_dev *pdev = os->pci_dev;
    resource_size_t start = pci_resource_start(pdev, bar);
    resource_size_t end = pci_resource_end(pdev, bar);
    unsigned long flags = pci_resource_flags(pdev, bar);
    /* The end address is inclusive: 0xF0000000 to 0xF000FFFF gives 0x10000 bytes. Start and end
       both 0 mean an unassigned BAR, which the sum would otherwise count as one byte. */
    u32 length = (start == 0 && end == 0) ? 0 : (u32)(end - start + 1);
    struct os_pci_bar *b;

    if (!(flags & IORESOURCE_MEM)) {
        kslcom_log(2, "merlin resource mismatch for BAR%d (len=%u, flags=%04X)\n", bar, length, (unsigned)flags);
        return NULL;
    }
    /* A max_length of 0 sets no limit, and a limit above the BAR's size leaves the size as it is. */
    if (max_length >= 1 && max_length < length)
        length = max_length;
    b = kzalloc(sizeof(*b), GFP_KERNEL);
    if (!b)
        return NULL;
    b->addr = ioremap_nocache(start, length);
    if (!b->addr) {
        kslcom_log(2, "merlin failed to map BAR%d %d\n", bar, (int)length);
        kfree(b);
        return NULL;
    }
    b->pdev = pdev;
    b->length = length;
    b->index = (u32)bar;
    b->owner = os;
    os_lock_lock(&os->hw_lock);
    list_add_tail(&b->link, &os->bars);
    os_lock_unlock(&os->hw_lock);
    return b;
}

void os_pci_bar_unmap(struct os_pci_bar *bar)
{
    if (!bar)
        return;
    os_lock_lock(&bar->owner->hw_lock);
    list_del(&bar->link);
    if (bar->addr)
        iounmap(bar->addr);
    os_lock_unlock(&bar->owner->hw_lock);
    kfree(bar);
}

void os_pci_bars_revoke(struct os_board *os)
{
    struct os_pci_bar *bar;
    os_lock_lock(&os->hw_lock);
    /* Entries stay listed with a NULL address, so a later os_pci_bar_unmap can still unlink and
       free them without unmapping twice. */
    list_for_each_entry(bar, &os->bars, link) {
        if (bar->addr) {
            iounmap(bar->addr);
            WRITE_ONCE(bar->addr, NULL);
        }
    }
    os_lock_unlock(&os->hw_lock);
}

u32 os_pci_bar_length(const struct os_pci_bar *bar)
{
    return bar ? bar->length : 0;
}

/* Unlike os_pci_bar_length, the accessors need a non-NULL bar, and the caller keeps the offset
   within the mapped length. */
u8 os_pci_readb(struct os_pci_bar *bar, u32 offset)
{
    void __iomem *addr = READ_ONCE(bar->addr);
    return addr ? readb((u8 __iomem *)addr + offset) : 0xff;
}

u16 os_pci_readw(struct os_pci_bar *bar, u32 offset)
{
    void __iomem *addr = READ_ONCE(bar->addr);
    return addr ? readw((u8 __iomem *)addr + offset) : 0xffff;
}

u32 os_pci_readl(struct os_pci_bar *bar, u32 offset)
{
    void __iomem *addr = READ_ONCE(bar->addr);
    return addr ? readl((u8 __iomem *)addr + offset) : 0xffffffffu;
}

void os_pci_writeb(struct os_pci_bar *bar, u32 offset, u8 value)
{
    void __iomem *addr = READ_ONCE(bar->addr);
    if (addr)
        writeb(value, (u8 __iomem *)addr + offset);
}

void os_pci_writew(struct os_pci_bar *bar, u32 offset, u16 value)
{
    void __iomem *addr = READ_ONCE(bar->addr);
    if (addr)
        writew(value, (u8 __iomem *)addr + offset);
}

void os_pci_writel(struct os_pci_bar *bar, u32 offset, u32 value)
{
    void __iomem *addr = READ_ONCE(bar->addr);
    if (addr)
        writel(value, (u8 __iomem *)addr + offset);
}
