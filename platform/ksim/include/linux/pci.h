/* PCI devices and drivers. The functions on ksim's bus are simulated; a
 * registered driver probes each one its id table matches. */
#ifndef _LINUX_PCI_H
#define _LINUX_PCI_H

#include <linux/kernel.h>
#include <linux/list.h>
#include <linux/ioport.h>
#include <linux/device.h>
#include <linux/mod_devicetable.h>
#include <linux/pci_regs.h>
#include <linux/dma-mapping.h>
#include <linux/io.h>
#include <linux/interrupt.h>

/* Indexes into pci_dev's resource array: 0 to 5 are the standard BARs and 6 is the expansion ROM. */
#define PCI_STD_RESOURCES 0
#define PCI_STD_RESOURCE_END 5
#define PCI_ROM_RESOURCE 6
#define DEVICE_COUNT_RESOURCE 11

/* Leaves class, class_mask and driver_data to the caller; if not given they are zero, and a zero
   class_mask makes the class irrelevant to matching. */
#define PCI_DEVICE(vend, dev) \
    .vendor = (vend), .device = (dev), .subvendor = PCI_ANY_ID, .subdevice = PCI_ANY_ID
#define PCI_DEVICE_SUB(vend, dev, subvend, subdev) \
    .vendor = (vend), .device = (dev), .subvendor = (subvend), .subdevice = (subdev)
/* vend is the tail of a PCI_VENDOR_ID_ name, not a number. The two closing zeros fill class and
   class_mask by position, so a value written after the macro lands in driver_data. */
#define PCI_VDEVICE(vend, dev) \
    .vendor = PCI_VENDOR_ID_##vend, .device = (dev), .subvendor = PCI_ANY_ID, .subdevice = PCI_ANY_ID, 0, 0

struct ksim_pci_function;
struct pci_dev;

struct pci_driver {
    struct list_head node;
    const char *name;
    /* There is no count beside the table, so it must end with an all-zero entry. */
    const struct pci_device_id *id_table;
    int (*probe)(struct pci_dev *dev, const struct pci_device_id *id);
    void (*remove)(struct pci_dev *dev);
    int (*suspend)(struct pci_dev *dev, int state);
    int (*resume)(struct pci_dev *dev);
    void (*shutdown)(struct pci_dev *dev);
    struct device_driver driver;
};

struct pci_dev {
    struct list_head bus_list;
    /* Slot and function in one number: the slot in the bits above the low three, the function in
       those three. 0x0a is slot 1, function 2. */
    unsigned int devfn;
    unsigned short vendor;
    unsigned short device;
    unsigned short subsystem_vendor;
    unsigned short subsystem_device;
    unsigned int class;
    u8 revision;
    u8 hdr_type;
    u8 pcie_cap;
    u8 pin;
    struct pci_driver *driver;
    u64 dma_mask;
    /* Embedded rather than pointed to, because to_pci_dev finds the pci_dev by stepping back from
       this member's address. */
    struct device dev;
    unsigned int irq;
    struct resource resource[DEVICE_COUNT_RESOURCE];
    unsigned int is_busmaster : 1;
    atomic_t enable_cnt;
    struct ksim_pci_function *ksim;
};

#define to_pci_dev(n) container_of(n, struct pci_dev, dev)

#define pci_resource_start(dev, bar) ((dev)->resource[(bar)].start)
#define pci_resource_end(dev, bar) ((dev)->resource[(bar)].end)
#define pci_resource_flags(dev, bar) ((dev)->resource[(bar)].flags)
/* A BAR with start and end both 0 counts as unused and has length 0, where the inclusive formula
   alone would say 1. A range from 0xfe000000 to 0xfe003fff gives 0x4000. The arguments are
   evaluated several times, so they must have no side effects. */
#define pci_resource_len(dev, bar) \
    ((pci_resource_start((dev), (bar)) == 0 && pci_resource_end((dev), (bar)) == pci_resource_start((dev), (bar))) \
         ? 0 \
         : (pci_resource_end((dev), (bar)) - pci_resource_start((dev), (bar)) + 1))

/* The pointer lives in the embedded device, so dev_get_drvdata on &pdev->dev, for instance in code
   handed only the struct device, finds the same one. */
static inline void *pci_get_drvdata(struct pci_dev *pdev)
{
    return dev_get_drvdata(&pdev->dev);
}

static inline void pci_set_drvdata(struct pci_dev *pdev, void *data)
{
    dev_set_drvdata(&pdev->dev, data);
}

static inline const char *pci_name(const struct pci_dev *pdev)
{
    return dev_name(&pdev->dev);
}

/* The field holds the config-space offset of the PCI Express capability, and 0 means there is
   none. */
static inline bool pci_is_pcie(struct pci_dev *dev)
{
    return !!dev->pcie_cap;
}

int __must_check __pci_register_driver(struct pci_driver *drv, struct module *owner, const char *mod_name);
/* THIS_MODULE and KBUILD_MODNAME are taken where the macro is expanded, so use it in the driver's
   own module; in a shared helper it would name the helper's module as owner. */
#define pci_register_driver(driver) __pci_register_driver(driver, THIS_MODULE, KBUILD_MODNAME)
void pci_unregister_driver(struct pci_driver *drv);

int __must_check pci_enable_device(struct pci_dev *dev);
int __must_check pci_enable_device_mem(struct pci_dev *dev);
void pci_disable_device(struct pci_dev *dev);
int pci_is_enabled(struct pci_dev *pdev);
void pci_set_master(struct pci_dev *dev);
void pci_clear_master(struct pci_dev *dev);
void pci_intx(struct pci_dev *dev, int enable);

/* On failure the device's ranges belong to someone else and must be neither mapped nor released.
   After success, pair it with pci_release_regions. */
int __must_check pci_request_regions(struct pci_dev *pdev, const char *res_name);
void pci_release_regions(struct pci_dev *pdev);
int __must_check pci_request_region(struct pci_dev *pdev, int bar, const char *res_name);
void pci_release_region(struct pci_dev *pdev, int bar);
/* bars is a bit mask, unlike the single index pci_request_region takes: BARs 0 and 2 are 0x5.
   pci_select_bars builds such a mask from resource flags such as IORESOURCE_MEM. */
int __must_check pci_request_selected_regions(struct pci_dev *pdev, int bars, const char *res_name);
void pci_release_selected_regions(struct pci_dev *pdev, int bars);
int pci_select_bars(struct pci_dev *dev, unsigned long flags);

struct pci_dev *pci_dev_get(struct pci_dev *dev);
void pci_dev_put(struct pci_dev *dev);

/* The value comes back through val; the return is a status, so the two must not be confused. */
int pci_read_config_byte(const struct pci_dev *dev, int where, u8 *val);
int pci_read_config_word(const struct pci_dev *dev, int where, u16 *val);
int pci_read_config_dword(const struct pci_dev *dev, int where, u32 *val);
int pci_write_config_byte(const struct pci_dev *dev, int where, u8 val);
int pci_write_config_word(const struct pci_dev *dev, int where, u16 val);
int pci_write_config_dword(const struct pci_dev *dev, int where, u32 val);

/* Undo the mapping with pci_iounmap, before the BAR's region is released. */
void __iomem *pci_iomap(struct pci_dev *dev, int bar, unsigned long maxlen);
void pci_iounmap(struct pci_dev *dev, void __iomem *addr);
void __iomem *pci_ioremap_bar(struct pci_dev *pdev, int bar);

/* Sets the limit for streaming mappings only. Coherent allocations have their own mask, set by
   pci_set_consistent_dma_mask, so a driver using both kinds sets both and checks each result. */
static inline int pci_set_dma_mask(struct pci_dev *dev, u64 mask)
{
    return dma_set_mask(&dev->dev, mask);
}

static inline int pci_set_consistent_dma_mask(struct pci_dev *dev, u64 mask)
{
    return dma_set_coherent_mask(&dev->dev, mask);
}

#endif
