/* ksim's PCI bus: simulated functions, driver binding, configuration space,
 * regions, and the MMIO and port accessors that reach a function's model. */
#include <linux/pci.h>
#include <linux/module.h>
#include <linux/mutex.h>
#include <linux/string.h>
#include <linux/slab.h>
#include "internal.h"

/* Simulates a PCI bus: each function gets a pci_dev, a 4096-byte configuration space and BAR
   addresses, and is offered to the registered drivers. Driver accesses are looked up by address,
   checked against the command register, passed to the model's read or write callback and logged.
   Two locks share the work: bus_mutex serialises probe and remove, while bus_lock guards the lists
   and configuration bytes. Where both are needed, bus_mutex is taken first. A function is
   reference counted, so mappings and accesses in flight outlive an unplug. */
#define LOG_ENTRIES 4096
#define CONFIG_SIZE 4096
/* I/O BARs are handed to drivers as fake pointers in this window, one address per port: port
   0x2000 becomes 0x12000. The ioread and iowrite helpers tell ports from mapped memory by this
   range alone. */
#define PORT_COOKIE_BASE 0x10000UL
#define PORT_COOKIE_END 0x20000UL

struct ksim_pci_function {
    struct list_head node;
    /* The last function_put frees the structure. mmio and pio also take a short-lived reference
       around each access, so the model callback can run without bus_lock. */
    int refs; /* the test's, the pci_dev's, one per mapping */
    int index;
    struct ksim_pci_desc desc;
    struct pci_dev *pdev;
    struct device *pdev_dev; /* kept for comparisons after the pci_dev goes */
    char name[16];
    /* Cleared by unplug under bus_lock. Configuration reads then give all-ones and MMIO through
       old mappings counts as dead. */
    int present;
    /* Starts at 1, which is neither success nor a negative error, so a function that no driver has
       matched can be told from one whose probe ran. */
    int probe_result;
    /* Set only after probe returns 0. While it is set, pdev and pdev->driver are non-null, because
       unplug unbinds before it clears pdev. */
    int bound;
    /* The level the model drives, kept apart from the command register's INTx disable bit. The
       line counts as asserted only when this is 1 and that bit is clear. */
    int intx_level;
    u8 config[CONFIG_SIZE];
    int mappings;
    struct host_mutex *log_lock;
    struct ksim_mmio_access log[LOG_ENTRIES];
    /* Running counters, reduced modulo LOG_ENTRIES only when the array is indexed. Their
       difference is the number of entries held. */
    int log_first, log_next;
};

/* Also guards the region claims, the mapping list and the BAR address allocators. It is not held
   while driver or model callbacks run, so those may call back into code here that takes it. */
static struct host_mutex *bus_lock; /* the function list and config space */
/* Held across probe and remove callbacks, so a callback must not register or unregister a driver
   or unplug a function: that would wait for a mutex its own thread holds. */
static DEFINE_MUTEX(bus_mutex);     /* probing and removal, one at a time */
static LIST_HEAD(functions);
static LIST_HEAD(drivers);
static int function_count;
/* The next free bus addresses for memory and I/O BARs. They only move up, so the address range of
   an unplugged function is not handed out again. */
static u64 next_mem = 0xc0000000ULL;
static u64 next_io = 0x2000;

static void lock_bus(void)
{
    /* Takes the address of the pointer because bus_lock starts out null. unlock_bus uses the
       pointer directly and so must follow a lock_bus. */
    host_mutex_lock_lazy(&bus_lock);
}

static void unlock_bus(void)
{
    host_mutex_unlock(bus_lock);
}

static void function_put(struct ksim_pci_function *f)
{
    if (__atomic_sub_fetch(&f->refs, 1, __ATOMIC_SEQ_CST) == 0) {
        host_mutex_free(f->log_lock);
        host_free(f);
    }
}

/* Puts the little-endian register together from two bytes: 0x06 then 0x04 gives 0x0406. Callers
   that need a value consistent with a concurrent write hold bus_lock. */
static u16 command_of(const struct ksim_pci_function *f)
{
    return (u16)(f->config[PCI_COMMAND] | (f->config[PCI_COMMAND + 1] << 8));
}

/* Stores the whole register and tells the interrupt code when the INTx disable bit flips, since
   that can raise or drop the line without the model changing its level. */
static void command_set(struct ksim_pci_function *f, u16 value)
{
    int irq = -1;
    lock_bus();
    u16 old = command_of(f);
    f->config[PCI_COMMAND] = (u8)value;
    f->config[PCI_COMMAND + 1] = (u8)(value >> 8);
    /* XOR leaves only the changed bits: 0x0006 to 0x0406 gives 0x0400, the INTx disable bit,
       whereas turning on bus mastering alone leaves that bit zero and sends no notice. */
    if ((old ^ value) & PCI_COMMAND_INTX_DISABLE)
        irq = f->desc.irq;
    unlock_bus();
    /* Done after unlocking, because ksim_pci_line_asserted takes bus_lock to work out the new
       level. */
    if (irq >= 0)
        ksim_irq_line_changed(irq);
}

/* Bits in both masks end up cleared, since clear is applied last. The lock is released before
   command_set, which takes it again. */
static void command_update(struct ksim_pci_function *f, u16 set, u16 clear)
{
    lock_bus();
    u16 value = (u16)((command_of(f) | set) & ~clear);
    unlock_bus();
    command_set(f, value);
}

/* Works out a shared, level-triggered line from current state: it is high while at least one
   present function on this irq drives it with INTx enabled. Nothing is cached, so callers ask
   again after each change. */
int ksim_pci_line_asserted(int irq)
{
    int asserted = 0;
    struct ksim_pci_function *f;
    lock_bus();
    list_for_each_entry(f, &functions, node) {
        if (f->present && f->desc.irq == irq && f->intx_level && !(command_of(f) & PCI_COMMAND_INTX_DISABLE)) {
            asserted = 1;
            break;
        }
    }
    unlock_bus();
    return asserted;
}

/* ---- the device record */

static void pci_release_dev(struct device *dev)
{
    struct pci_dev *pdev = to_pci_dev(dev);
    struct ksim_pci_function *f = pdev->ksim;
    ksim_count(KC_PCI_DEVS, -1);
    host_free(pdev);
    function_put(f);
}

/* Writes the low bytes of v, lowest first, whatever the host's byte order: 0x8086 over 2 bytes is
   stored as 86 80. */
static void put_le(u8 *p, u64 v, int bytes)
{
    for (int i = 0; i < bytes; i++)
        p[i] = (u8)(v >> (8 * i));
}

/* Fills in the pci_dev and the matching configuration bytes from the descriptor, then assigns BAR
   addresses. The caller holds bus_lock, which keeps next_mem and next_io consistent. The new
   pci_dev takes over one of the function's references, given back in pci_release_dev. */
static struct pci_dev *pdev_create(struct ksim_pci_function *f)
{
    struct pci_dev *pdev = host_malloc(sizeof(*pdev));
    const struct ksim_pci_desc *d = &f->desc;

    pdev->ksim = f;
    pdev->vendor = d->vendor;
    pdev->device = d->device;
    pdev->subsystem_vendor = d->subvendor;
    pdev->subsystem_device = d->subdevice;
    pdev->class = d->class_code;
    pdev->revision = d->revision;
    pdev->pcie_cap = d->pcie ? 0x40 : 0;
    pdev->pin = 1;
    pdev->irq = (unsigned)d->irq;
    pdev->dma_mask = DMA_BIT_MASK(32);
    device_initialize(&pdev->dev);
    /* The generic device refers to the mask by pointer, so a later change to pdev->dma_mask is
       seen through either path. */
    pdev->dev.dma_mask = &pdev->dma_mask;
    pdev->dev.coherent_dma_mask = DMA_BIT_MASK(32);
    pdev->dev.release = pci_release_dev;
    dev_set_name(&pdev->dev, "%s", f->name);
    ksim_device_mark_pci(&pdev->dev, f);
    INIT_LIST_HEAD(&pdev->bus_list);

    u8 *c = f->config;
    put_le(c + PCI_VENDOR_ID, d->vendor, 2);
    put_le(c + PCI_DEVICE_ID, d->device, 2);
    /* Revision and class share one dword, with the revision in the low byte: class 0x020000 and
       revision 3 make 0x02000003, stored as 03 00 00 02. */
    put_le(c + PCI_REVISION_ID, d->revision | ((u64)d->class_code << 8), 4);
    put_le(c + PCI_SUBSYSTEM_VENDOR_ID, d->subvendor, 2);
    put_le(c + PCI_SUBSYSTEM_ID, d->subdevice, 2);
    c[PCI_INTERRUPT_LINE] = (u8)d->irq;
    c[PCI_INTERRUPT_PIN] = 1;
    if (d->pcie) {
        /* The status bit tells a driver that the capability pointer is valid. The pointer leads to
           0x40, the same offset as pdev->pcie_cap, and the zero next pointer at 0x41 ends the
           list. */
        put_le(c + PCI_STATUS, PCI_STATUS_CAP_LIST, 2);
        c[PCI_CAPABILITY_LIST] = 0x40;
        c[0x40] = PCI_CAP_ID_EXP;
        c[0x41] = 0;
        put_le(c + 0x42, 0x0002, 2); /* capability version 2, endpoint */
    }
    for (int i = 0; i < 6; i++) {
        const struct ksim_bar_desc *b = &d->bars[i];
        struct resource *r = &pdev->resource[i];
        /* A BAR without a size is absent: its resource and register are not filled in and no
           address is used up. */
        if (!b->size)
            continue;
        /* At least 16 bytes are set aside for a BAR, and memory BARs start on a 4096-byte boundary
           at least. Two 0x100-byte memory BARs placed first get 0xc0000000 and 0xc0001000. The
           rounding mask works only for power-of-two alignments, so larger sizes must be powers of
           two. */
        u64 size = b->size < 16 ? 16 : b->size;
        u64 align = size < 4096 && !b->io ? 4096 : size;
        u64 *next = b->io ? &next_io : &next_mem;
        *next = (*next + align - 1) & ~(align - 1);
        r->start = *next;
        /* The end is inclusive and follows the declared size, not the rounded one: an 8-byte I/O
           BAR at 0x2000 ends at 0x2007 while the next one starts at 0x2010. */
        r->end = *next + b->size - 1;
        *next += size;
        r->name = f->name;
        u32 low = b->io ? PCI_BASE_ADDRESS_SPACE_IO
                        : (b->prefetch ? PCI_BASE_ADDRESS_MEM_PREFETCH : 0) | (b->mem64 ? PCI_BASE_ADDRESS_MEM_TYPE_64 : 0);
        /* As the PCI core decodes a BAR: its low bits stay in the flags. */
        r->flags = IORESOURCE_SIZEALIGN | (b->io ? IORESOURCE_IO : IORESOURCE_MEM) | low;
        if (!b->io && b->prefetch)
            r->flags |= IORESOURCE_PREFETCH;
        if (!b->io && b->mem64)
            r->flags |= IORESOURCE_MEM_64;
        /* The register holds the address with the type bits in its low end, which alignment keeps
           free. A prefetchable 32-bit BAR at 0xc0000000 reads as 0xc0000008. */
        u32 bar = (u32)r->start | low;
        put_le(c + PCI_BASE_ADDRESS_0 + 4 * i, bar, 4);
    }
    ksim_count(KC_PCI_DEVS, 1);
    return pdev;
}

/* ---- binding */

static const struct pci_device_id *match_id(const struct pci_device_id *ids, const struct pci_dev *dev)
{
    for (; ids && (ids->vendor || ids->subvendor || ids->class_mask); ids++) {
        /* The class test compares only the bits in class_mask: device class 0x020010 matches
           0x020000 under mask 0xffff00, because the differing bit 0x10 is masked out. */
        if ((ids->vendor == (u32)PCI_ANY_ID || ids->vendor == dev->vendor) &&
            (ids->device == (u32)PCI_ANY_ID || ids->device == dev->device) &&
            (ids->subvendor == (u32)PCI_ANY_ID || ids->subvendor == dev->subsystem_vendor) &&
            (ids->subdevice == (u32)PCI_ANY_ID || ids->subdevice == dev->subsystem_device) &&
            !((ids->class ^ dev->class) & ids->class_mask))
            return ids;
    }
    return NULL;
}

/* Called with bus_mutex held. */
static void try_bind(struct ksim_pci_function *f, struct pci_driver *drv)
{
    struct pci_dev *pdev = f->pdev;
    const struct pci_device_id *id;
    int rc;

    if (f->bound || !f->present || !pdev)
        return;
    id = match_id(drv->id_table, pdev);
    if (!id)
        return;
    /* The driver links are set before probe so that they are already valid inside the callback.
       They are undone below if it fails. */
    pdev->driver = drv;
    pdev->dev.driver = &drv->driver;
    rc = drv->probe ? drv->probe(pdev, id) : -ENODEV;
    f->probe_result = rc;
    /* Only 0 counts as success; a positive return is handled as a failure like a negative one. */
    if (rc == 0) {
        f->bound = 1;
        return;
    }
    pdev->driver = NULL;
    pdev->dev.driver = NULL;
    dev_set_drvdata(&pdev->dev, NULL);
    /* -ENODEV and -ENXIO mean the driver declined the device, so they are not logged as failures. */
    if (rc != -ENODEV && rc != -ENXIO)
        printk(KERN_WARNING "%s: probe of %s failed with error %d\n", drv->name, f->name, rc);
}

/* Called with bus_mutex held. */
static void unbind(struct ksim_pci_function *f)
{
    struct pci_dev *pdev = f->pdev;
    if (!f->bound)
        return;
    if (pdev->driver->remove)
        pdev->driver->remove(pdev);
    pdev->driver = NULL;
    pdev->dev.driver = NULL;
    dev_set_drvdata(&pdev->dev, NULL);
    f->bound = 0;
}

/* Adds the driver and tries it on the functions already on the bus, in the order they were
   created. The return value covers registration only: it is 0 even when no device matches or a
   probe fails, and ksim_pci_probe_result tells how a probe went. */
int __pci_register_driver(struct pci_driver *drv, struct module *owner, const char *mod_name)
{
    struct pci_driver *d;
    struct ksim_pci_function *f;

    might_sleep();
    if (ksim_fault_should_fail(KSIM_FAULT_DEVICE, "pci_register_driver"))
        return -ENOMEM;
    mutex_lock(&bus_mutex);
    list_for_each_entry(d, &drivers, node) {
        /* Driver names must be unique. A duplicate is refused before anything in drv is changed. */
        if (!strcmp(d->name, drv->name)) {
            mutex_unlock(&bus_mutex);
            printk(KERN_ERR "Error: Driver '%s' is already registered, aborting...\n", drv->name);
            return -EBUSY;
        }
    }
    drv->driver.name = drv->name;
    drv->driver.owner = owner;
    list_add_tail(&drv->node, &drivers);
    list_for_each_entry(f, &functions, node)
        try_bind(f, drv);
    mutex_unlock(&bus_mutex);
    return 0;
}
EXPORT_SYMBOL(__pci_register_driver);

/* Unbinds the driver's functions before taking it off the list. bus_mutex is held throughout, so
   nothing can bind to it in between. */
void pci_unregister_driver(struct pci_driver *drv)
{
    struct ksim_pci_function *f;
    might_sleep();
    mutex_lock(&bus_mutex);
    list_for_each_entry(f, &functions, node)
        if (f->bound && f->pdev->driver == drv)
            unbind(f);
    list_del(&drv->node);
    mutex_unlock(&bus_mutex);
}
EXPORT_SYMBOL(pci_unregister_driver);

int ksim_pci_driver_registered(const char *name)
{
    struct pci_driver *d;
    int found = 0;
    mutex_lock(&bus_mutex);
    list_for_each_entry(d, &drivers, node)
        found |= !strcmp(d->name, name);
    mutex_unlock(&bus_mutex);
    return found;
}

/* Builds a function and puts it on the bus without offering it to drivers. It stays unbound until
   ksim_pci_probe runs or a matching driver registers. */
struct ksim_pci_function *ksim_pci_create(const struct ksim_pci_desc *desc)
{
    struct ksim_pci_function *f = host_malloc(sizeof(*f));

    f->desc = *desc;
    /* One reference belongs to the caller and is dropped by ksim_pci_destroy; the other belongs to
       the pci_dev and goes with its release. */
    f->refs = 2;
    f->log_lock = host_mutex_new();
    f->probe_result = 1;
    mutex_lock(&bus_mutex);
    lock_bus();
    f->index = function_count++;
    /* Each function sits on its own bus number, starting at 1: index 0 is named 0000:01:00.0. The
       mask keeps the number to two hex digits. */
    snprintf(f->name, sizeof f->name, "0000:%02x:00.0", (f->index + 1) & 0xff);
    f->pdev = pdev_create(f);
    f->pdev_dev = &f->pdev->dev;
    f->present = 1;
    list_add_tail(&f->node, &functions);
    unlock_bus();
    mutex_unlock(&bus_mutex);
    return f;
}

/* Tries the drivers in registration order. The first successful probe sets bound, so try_bind
   turns the later ones away; if several fail, probe_result holds the last error. */
void ksim_pci_probe(struct ksim_pci_function *f)
{
    struct pci_driver *drv;
    mutex_lock(&bus_mutex);
    list_for_each_entry(drv, &drivers, node)
        try_bind(f, drv);
    mutex_unlock(&bus_mutex);
}

struct ksim_pci_function *ksim_pci_add(const struct ksim_pci_desc *desc)
{
    struct ksim_pci_function *f = ksim_pci_create(desc);
    ksim_pci_probe(f);
    return f;
}

int ksim_pci_probe_result(const struct ksim_pci_function *f)
{
    return f->probe_result;
}

int ksim_pci_bound(const struct ksim_pci_function *f)
{
    return f->bound;
}

/* Takes the device away as a hot removal would. The function structure stays valid for the caller,
   with its log still readable, until ksim_pci_destroy. A second call returns early. */
void ksim_pci_unplug(struct ksim_pci_function *f)
{
    struct pci_dev *pdev;
    mutex_lock(&bus_mutex);
    if (!f->present) {
        mutex_unlock(&bus_mutex);
        return;
    }
    /* Unbinding comes before present is cleared, so the driver's remove callback can still reach
       live registers and configuration space. */
    unbind(f);
    lock_bus();
    f->present = 0;
    pdev = f->pdev;
    /* find_bar skips functions without a pci_dev, so from here on new mappings and port accesses
       no longer find this one. */
    f->pdev = NULL;
    unlock_bus();
    mutex_unlock(&bus_mutex);
    /* An absent function cannot assert its line, so the interrupt code is told to look again in
       case this one was holding it high. */
    ksim_irq_line_changed(f->desc.irq);
    /* Drops the reference from creation. The release may free the pci_dev here, so this comes
       after the last use of it. */
    put_device(&pdev->dev);
}

/* Unplugs if that has not been done, then drops the caller's reference. Mappings still open keep
   the memory alive until iounmap, but the caller must not use the pointer again. Null is accepted. */
void ksim_pci_destroy(struct ksim_pci_function *f)
{
    if (!f)
        return;
    ksim_pci_unplug(f);
    lock_bus();
    list_del(&f->node);
    unlock_bus();
    function_put(f);
}

void *ksim_pci_dev(struct ksim_pci_function *f)
{
    return f->pdev;
}

const char *ksim_pci_name(const struct ksim_pci_function *f)
{
    return f->name;
}

uint16_t ksim_pci_command(const struct ksim_pci_function *f)
{
    return command_of(f);
}

/* Gives 0 once the function is unplugged, as there is no pci_dev left to ask;
   ksim_pci_enable_count does the same. */
uint64_t ksim_pci_dma_mask(const struct ksim_pci_function *f)
{
    return f->pdev ? f->pdev->dma_mask : 0;
}

int ksim_pci_enable_count(const struct ksim_pci_function *f)
{
    return f->pdev ? atomic_read(&f->pdev->enable_cnt) : 0;
}

int ksim_pci_mappings(const struct ksim_pci_function *f)
{
    return __atomic_load_n(&f->mappings, __ATOMIC_SEQ_CST);
}

/* Called to raise or lower the function's interrupt line. Non-zero levels are stored as 1, and the
   interrupt code is told after the lock is released, even if the level did not change. */
void ksim_pci_intx(struct ksim_pci_function *f, int level)
{
    lock_bus();
    f->intx_level = !!level;
    unlock_bus();
    ksim_irq_line_changed(f->desc.irq);
}


/* ---- configuration space */

static int config_rw(const struct pci_dev *dev, int where, int size, u32 *val, int write)
{
    struct ksim_pci_function *f = dev->ksim;
    if (where < 0 || where + size > CONFIG_SIZE || (where & (size - 1)))
        return -EINVAL;
    lock_bus();
    int present = f->present;
    if (!write) {
        u32 v = 0;
        /* Gathers bytes in little-endian order. An absent function reads as all-ones, as on a real
           bus: 0xff, 0xffff or 0xffffffff by size, still with a return of 0. */
        for (int i = 0; i < size; i++)
            v |= (u32)f->config[where + i] << (8 * i);
        *val = present ? v : (size == 4 ? 0xffffffffu : (1u << (8 * size)) - 1);
        unlock_bus();
        return 0;
    }
    unlock_bus();
    /* Writes to an absent function are dropped and still report success. */
    if (!present)
        return 0;
    /* Command writes go through command_set so that INTx changes are noticed. A word or dword
       write at the register replaces all 16 bits, and a dword's upper half, the status register,
       is ignored. A byte write keeps the upper byte: 0x0406 written with 0x07 becomes 0x0407. */
    if (where <= PCI_COMMAND && where + size > PCI_COMMAND) {
        u32 cur = command_of(f);
        u32 v = *val;
        if (where == PCI_COMMAND)
            cur = size == 1 ? (cur & 0xff00) | (v & 0xff) : v & 0xffff;
        else
            cur = (cur & 0x00ff) | ((v & 0xff) << 8);
        command_set(f, (u16)cur);
        return 0;
    }
    /* Only the command register and the interrupt line are writable here. */
    if (where == PCI_INTERRUPT_LINE && size == 1) {
        lock_bus();
        f->config[where] = (u8)*val;
        unlock_bus();
    }
    return 0;
}

int pci_read_config_byte(const struct pci_dev *dev, int where, u8 *val)
{
    /* Preset to all-ones so that the caller gets 0xff rather than an undefined value when
       config_rw rejects the offset. */
    u32 v = 0xff;
    int rc = config_rw(dev, where, 1, &v, 0);
    *val = (u8)v;
    return rc;
}
EXPORT_SYMBOL(pci_read_config_byte);

int pci_read_config_word(const struct pci_dev *dev, int where, u16 *val)
{
    u32 v = 0xffff;
    int rc = config_rw(dev, where, 2, &v, 0);
    *val = (u16)v;
    return rc;
}
EXPORT_SYMBOL(pci_read_config_word);

int pci_read_config_dword(const struct pci_dev *dev, int where, u32 *val)
{
    return config_rw(dev, where, 4, val, 0);
}
EXPORT_SYMBOL(pci_read_config_dword);

int pci_write_config_byte(const struct pci_dev *dev, int where, u8 val)
{
    u32 v = val;
    return config_rw(dev, where, 1, &v, 1);
}
EXPORT_SYMBOL(pci_write_config_byte);

int pci_write_config_word(const struct pci_dev *dev, int where, u16 val)
{
    u32 v = val;
    return config_rw(dev, where, 2, &v, 1);
}
EXPORT_SYMBOL(pci_write_config_word);

int pci_write_config_dword(const struct pci_dev *dev, int where, u32 val)
{
    return config_rw(dev, where, 4, &val, 1);
}
EXPORT_SYMBOL(pci_write_config_dword);

/* ---- enabling */

static int has_bars(const struct ksim_pci_function *f, int io)
{
    for (int i = 0; i < 6; i++)
        if (f->desc.bars[i].size && !!f->desc.bars[i].io == io)
            return 1;
    return 0;
}

/* Enables nest through enable_cnt. Only the first one writes the decode bits, so a later call that
   asks for other bits just raises the count. Each success needs one pci_disable_device. */
static int enable_common(struct pci_dev *dev, u16 decode)
{
    struct ksim_pci_function *f = dev->ksim;
    might_sleep();
    if (ksim_fault_should_fail(KSIM_FAULT_PCI_ENABLE, "pci_enable_device"))
        return -EIO;
    if (!f->present)
        return -ENODEV;
    if (atomic_inc_return(&dev->enable_cnt) == 1) {
        command_update(f, decode, 0);
        ksim_count(KC_PCI_ENABLED, 1);
    }
    return 0;
}

int pci_enable_device(struct pci_dev *dev)
{
    struct ksim_pci_function *f = dev->ksim;
    /* Turns on decoding only for the kinds of BAR the function has. Without these bits mmio and
       pio treat accesses as dead. */
    return enable_common(dev, (u16)((has_bars(f, 0) ? PCI_COMMAND_MEMORY : 0) | (has_bars(f, 1) ? PCI_COMMAND_IO : 0)));
}
EXPORT_SYMBOL(pci_enable_device);

int pci_enable_device_mem(struct pci_dev *dev)
{
    return enable_common(dev, PCI_COMMAND_MEMORY);
}
EXPORT_SYMBOL(pci_enable_device_mem);

/* ksim turns decoding off with the device, so a disabled device reads
 * all-ones (real chipsets leave decoding on). */
void pci_disable_device(struct pci_dev *dev)
{
    /* An unbalanced disable is reported and the count left alone, so it cannot go negative and
       upset later enables. */
    if (atomic_read(&dev->enable_cnt) <= 0) {
        ksim_report("disabling already-disabled PCI device %s", pci_name(dev));
        return;
    }
    if (atomic_dec_return(&dev->enable_cnt) == 0) {
        /* The last disable also takes away bus mastering, so ksim_pci_function_dma_ok refuses DMA
           from then on. */
        command_update(dev->ksim, 0, PCI_COMMAND_MASTER | PCI_COMMAND_MEMORY | PCI_COMMAND_IO);
        dev->is_busmaster = 0;
        ksim_count(KC_PCI_ENABLED, -1);
    }
}
EXPORT_SYMBOL(pci_disable_device);

int pci_is_enabled(struct pci_dev *pdev)
{
    return atomic_read(&pdev->enable_cnt) > 0;
}
EXPORT_SYMBOL(pci_is_enabled);

void pci_set_master(struct pci_dev *dev)
{
    /* This command bit is what ksim_pci_function_dma_ok checks; is_busmaster only mirrors it for
       readers of the pci_dev. */
    command_update(dev->ksim, PCI_COMMAND_MASTER, 0);
    dev->is_busmaster = 1;
}
EXPORT_SYMBOL(pci_set_master);

void pci_clear_master(struct pci_dev *dev)
{
    command_update(dev->ksim, 0, PCI_COMMAND_MASTER);
    dev->is_busmaster = 0;
}
EXPORT_SYMBOL(pci_clear_master);

void pci_intx(struct pci_dev *dev, int enable)
{
    /* The register bit means disabled, so enabling clears it. If the model is already holding its
       level high, the change makes the interrupt code look at the line again. */
    if (enable)
        command_update(dev->ksim, 0, PCI_COMMAND_INTX_DISABLE);
    else
        command_update(dev->ksim, PCI_COMMAND_INTX_DISABLE, 0);
}
EXPORT_SYMBOL(pci_intx);

struct pci_dev *pci_dev_get(struct pci_dev *dev)
{
    if (dev)
        get_device(&dev->dev);
    return dev;
}
EXPORT_SYMBOL(pci_dev_get);

void pci_dev_put(struct pci_dev *dev)
{
    if (dev)
        put_device(&dev->dev);
}
EXPORT_SYMBOL(pci_dev_put);

/* ---- resources and regions */

struct claim {
    struct claim *next;
    struct resource *parent;
    resource_size_t start, end;
    char *name;
    struct resource res;
};

struct resource ioport_resource = { .start = 0, .end = 0xffff, .name = "PCI IO", .flags = IORESOURCE_IO };
EXPORT_SYMBOL(ioport_resource);
struct resource iomem_resource = { .start = 0, .end = ~(resource_size_t)0, .name = "PCI mem", .flags = IORESOURCE_MEM };
EXPORT_SYMBOL(iomem_resource);

static struct claim *claims;

/* Returns NULL both for a conflict and for an injected fault. The overlap search and the insertion
   happen under one hold of the lock, so two callers cannot both win the same range. */
struct resource *__request_region(struct resource *parent, resource_size_t start, resource_size_t n,
                                  const char *name, int flags)
{
    if (ksim_fault_should_fail(KSIM_FAULT_REGION, "request_region"))
        return NULL;
    lock_bus();
    for (struct claim *c = claims; c; c = c->next) {
        /* Both ends are inclusive. Against a claim of 0x2000-0x200f, a request starting at 0x200f
           conflicts and one starting at 0x2010 does not. */
        if (c->parent == parent && start <= c->end && start + n - 1 >= c->start) {
            unlock_bus();
            return NULL;
        }
    }
    struct claim *c = host_malloc(sizeof(*c));
    c->parent = parent;
    c->start = start;
    c->end = start + n - 1;
    c->name = host_strdup(name ? name : "");
    c->res.start = c->start;
    c->res.end = c->end;
    c->res.name = c->name;
    c->res.flags = parent->flags | IORESOURCE_BUSY;
    c->next = claims;
    claims = c;
    unlock_bus();
    ksim_count(KC_REGIONS, 1);
    return &c->res;
}
EXPORT_SYMBOL(__request_region);

/* The range must equal a claimed one in parent, start and length. Releasing part of a claim frees
   nothing and is reported. */
void __release_region(struct resource *parent, resource_size_t start, resource_size_t n)
{
    lock_bus();
    /* Walking by the address of the link lets the first entry be unlinked in the same way as one
       further down. */
    for (struct claim **pc = &claims; *pc; pc = &(*pc)->next) {
        struct claim *c = *pc;
        if (c->parent == parent && c->start == start && c->end == start + n - 1) {
            *pc = c->next;
            unlock_bus();
            host_free(c->name);
            host_free(c);
            ksim_count(KC_REGIONS, -1);
            return;
        }
    }
    unlock_bus();
    ksim_report("trying to free nonexistent resource <%#llx-%#llx>", (unsigned long long)start,
                (unsigned long long)(start + n - 1));
}
EXPORT_SYMBOL(__release_region);

int pci_request_region(struct pci_dev *pdev, int bar, const char *res_name)
{
    resource_size_t len = pci_resource_len(pdev, bar);
    /* An absent BAR counts as reserved without a claim. pci_release_region skips it in the same
       way, so the two stay balanced. */
    if (len == 0)
        return 0;
    struct resource *parent = (pci_resource_flags(pdev, bar) & IORESOURCE_IO) ? &ioport_resource : &iomem_resource;
    if (!__request_region(parent, pci_resource_start(pdev, bar), len, res_name, 0)) {
        printk(KERN_WARNING "%s %s: BAR %d: can't reserve region\n", res_name, pci_name(pdev), bar);
        return -EBUSY;
    }
    return 0;
}
EXPORT_SYMBOL(pci_request_region);

void pci_release_region(struct pci_dev *pdev, int bar)
{
    resource_size_t len = pci_resource_len(pdev, bar);
    if (len == 0)
        return;
    struct resource *parent = (pci_resource_flags(pdev, bar) & IORESOURCE_IO) ? &ioport_resource : &iomem_resource;
    __release_region(parent, pci_resource_start(pdev, bar), len);
}
EXPORT_SYMBOL(pci_release_region);

/* All or nothing: bit i of bars selects BAR i, and if one BAR cannot be claimed the earlier ones
   are released again. */
int pci_request_selected_regions(struct pci_dev *pdev, int bars, const char *res_name)
{
    int i;
    for (i = 0; i < 6; i++) {
        if (!(bars & (1 << i)))
            continue;
        if (pci_request_region(pdev, i, res_name))
            goto err_out;
    }
    return 0;
err_out:
    /* Starts just below the BAR that failed, which holds no claim. With bars 0x5 and a failure at
       BAR 2, it passes over BAR 1 and releases BAR 0. */
    while (--i >= 0)
        if (bars & (1 << i))
            pci_release_region(pdev, i);
    return -EBUSY;
}
EXPORT_SYMBOL(pci_request_selected_regions);

void pci_release_selected_regions(struct pci_dev *pdev, int bars)
{
    for (int i = 0; i < 6; i++)
        if (bars & (1 << i))
            pci_release_region(pdev, i);
}
EXPORT_SYMBOL(pci_release_selected_regions);

int pci_request_regions(struct pci_dev *pdev, const char *res_name)
{
    /* 0x3f has the low six bits set, one for each BAR. */
    return pci_request_selected_regions(pdev, 0x3f, res_name);
}
EXPORT_SYMBOL(pci_request_regions);

void pci_release_regions(struct pci_dev *pdev)
{
    pci_release_selected_regions(pdev, 0x3f);
}
EXPORT_SYMBOL(pci_release_regions);

/* Builds a mask in the form the selected-regions calls take: memory BARs at 0 and 2 give 0x5 for
   IORESOURCE_MEM. */
int pci_select_bars(struct pci_dev *dev, unsigned long flags)
{
    int bars = 0;
    for (int i = 0; i < 6; i++)
        if (pci_resource_flags(dev, i) & flags)
            bars |= 1 << i;
    return bars;
}
EXPORT_SYMBOL(pci_select_bars);

/* Finds the claim that starts where the BAR starts and returns its name. The string belongs to the
   claim and dies with it, so it must not be kept past the release. */
const char *ksim_pci_region_owner(const struct ksim_pci_function *f, int bar)
{
    const char *owner = NULL;
    const struct ksim_bar_desc *b = &f->desc.bars[bar];
    if (bar < 0 || bar > 5 || !b->size || !f->pdev)
        return NULL;
    struct resource *parent = b->io ? &ioport_resource : &iomem_resource;
    resource_size_t start = f->pdev->resource[bar].start;
    lock_bus();
    for (struct claim *c = claims; c; c = c->next)
        if (c->parent == parent && c->start == start)
            owner = c->name;
    unlock_bus();
    return owner;
}

/* ---- MMIO */

struct mapping {
    struct mapping *next;
    unsigned long cookie; /* what ioremap returned */
    unsigned long base;   /* the reserved pages */
    unsigned long pages;
    unsigned long size;
    struct ksim_pci_function *f;
    int bar;
    /* Where the mapping starts within the BAR. mmio adds it to the distance from the cookie, so
       the model sees offsets from the start of the BAR. */
    u64 bar_offset;
};

static struct mapping *mappings;

/* Ring buffer that drops the oldest entry when full. On access 4097, log_first moves from 0 to 1
   and the new entry overwrites slot 0. */
static void log_access(struct ksim_pci_function *f, int bar, u64 offset, int width, int write, u64 value, int dead)
{
    host_mutex_lock(f->log_lock);
    if (f->log_next - f->log_first == LOG_ENTRIES)
        f->log_first++;
    struct ksim_mmio_access *a = &f->log[f->log_next++ % LOG_ENTRIES];
    a->bar = bar;
    a->offset = offset;
    a->width = width;
    a->write = write;
    a->value = value;
    a->dead = dead;
    host_mutex_unlock(f->log_lock);
}

int ksim_pci_log_count(const struct ksim_pci_function *f)
{
    host_mutex_lock(f->log_lock);
    int n = f->log_next - f->log_first;
    host_mutex_unlock(f->log_lock);
    return n;
}

/* Index 0 is the oldest entry still held, not the first access ever made. Outside the range it
   returns -1 and leaves *out alone. */
int ksim_pci_log_get(const struct ksim_pci_function *f, int index, struct ksim_mmio_access *out)
{
    int rc = -1;
    host_mutex_lock(f->log_lock);
    if (index >= 0 && index < f->log_next - f->log_first) {
        *out = f->log[(f->log_first + index) % LOG_ENTRIES];
        rc = 0;
    }
    host_mutex_unlock(f->log_lock);
    return rc;
}

void ksim_pci_log_clear(struct ksim_pci_function *f)
{
    host_mutex_lock(f->log_lock);
    f->log_first = f->log_next = 0;
    host_mutex_unlock(f->log_lock);
}

/* The caller holds bus_lock. The whole range must fit in one BAR: for a 0x100-byte BAR at
   0xc0001000, address 0xc0001080 with length 0x80 gives offset 0x80, and length 0x81 is not found.
   bar and offset are set only on success. */
static struct ksim_pci_function *find_bar(u64 phys, u64 len, int io, int *bar, u64 *offset)
{
    struct ksim_pci_function *f;
    list_for_each_entry(f, &functions, node) {
        if (!f->pdev)
            continue;
        for (int i = 0; i < 6; i++) {
            struct resource *r = &f->pdev->resource[i];
            if (!f->desc.bars[i].size || !!f->desc.bars[i].io != io)
                continue;
            if (phys >= r->start && phys + len - 1 <= r->end) {
                *bar = i;
                *offset = phys - r->start;
                return f;
            }
        }
    }
    return NULL;
}

/* Finds the BAR behind a bus address and reserves an address range to stand for it. The result is
   a handle for readl, writel and the like, which look it up in the mapping list and call the
   model. May sleep. */
void __iomem *ioremap_nocache(resource_size_t offset, unsigned long size)
{
    int bar;
    u64 bar_offset;
    struct ksim_pci_function *f;

    might_sleep();
    if (ksim_fault_should_fail(KSIM_FAULT_MAP, "ioremap"))
        return NULL;
    if (!size)
        return NULL;
    lock_bus();
    f = find_bar(offset, size, 0, &bar, &bar_offset);
    if (f)
        __atomic_add_fetch(&f->refs, 1, __ATOMIC_SEQ_CST);
    unlock_bus();
    if (!f) {
        ksim_report("ioremap of %#llx+%#lx, which is no device's memory", (unsigned long long)offset, size);
        return NULL;
    }
    unsigned long in_page = (unsigned long)offset & ~PAGE_MASK;
    /* Counts the pages touched, including the lead-in. With 4096-byte pages, size 0x1000 at page
       offset 0x80 needs 2, although the size alone would fit in 1. */
    unsigned long pages = (in_page + size + PAGE_SIZE - 1) >> PAGE_SHIFT;
    unsigned long base = (unsigned long)host_area_alloc(HOST_AREA_IOMEM, pages, 0);
    struct mapping *m = host_malloc(sizeof(*m));
    /* Keeps the offset within the page, so the returned address is aligned as the bus address is,
       which the alignment check in mmio relies on. */
    m->cookie = base + in_page;
    m->base = base;
    m->pages = pages;
    m->size = size;
    m->f = f;
    m->bar = bar;
    m->bar_offset = bar_offset;
    lock_bus();
    m->next = mappings;
    mappings = m;
    unlock_bus();
    __atomic_add_fetch(&f->mappings, 1, __ATOMIC_SEQ_CST);
    ksim_count(KC_IOREMAPS, 1);
    return (void __iomem *)m->cookie;
}
EXPORT_SYMBOL(ioremap_nocache);

void __iomem *ioremap(resource_size_t offset, unsigned long size)
{
    return ioremap_nocache(offset, size);
}
EXPORT_SYMBOL(ioremap);

void __iomem *ioremap_wc(resource_size_t offset, unsigned long size)
{
    return ioremap_nocache(offset, size);
}
EXPORT_SYMBOL(ioremap_wc);

/* Needs the exact address that ioremap returned; one inside the mapping is reported as not mapped.
   Null is ignored. */
void iounmap(volatile void __iomem *addr)
{
    unsigned long a = (unsigned long)addr;
    struct mapping *m = NULL;
    if (!addr)
        return;
    /* The entry is unlinked before its pages are given back, so an access cannot match a range
       that may already be in use again. */
    lock_bus();
    for (struct mapping **pm = &mappings; *pm; pm = &(*pm)->next) {
        if ((*pm)->cookie == a) {
            m = *pm;
            *pm = m->next;
            break;
        }
    }
    unlock_bus();
    if (!m) {
        ksim_report("iounmap of %p, which is not mapped", (void *)a);
        return;
    }
    host_area_free(HOST_AREA_IOMEM, (void *)m->base, m->pages);
    __atomic_sub_fetch(&m->f->mappings, 1, __ATOMIC_SEQ_CST);
    /* May free the function, so it comes after the mapping count is updated. */
    function_put(m->f);
    host_free(m);
    ksim_count(KC_IOREMAPS, -1);
}
EXPORT_SYMBOL(iounmap);

static u64 width_mask(int width)
{
    /* Width 8 is handled apart because shifting a 64-bit value by 64 is undefined in C. Width 2
       gives 0xffff. */
    return width == 8 ? ~0ULL : (1ULL << (8 * width)) - 1;
}

/* Shared path for memory-mapped reads and writes. It finds the mapping and judges under bus_lock
   whether the device responds, then calls the model with the lock released. Reads that reach no
   live register return all-ones for their width. */
static u64 mmio(const volatile void __iomem *addr, int width, int write, u64 value)
{
    unsigned long a = (unsigned long)addr;
    struct ksim_pci_function *f = NULL;
    int bar = 0;
    u64 offset = 0;

    lock_bus();
    for (struct mapping *m = mappings; m; m = m->next) {
        /* The access must lie wholly inside the requested size, not just inside the reserved
           pages, so running past a short mapping is caught. */
        if (a >= m->cookie && a + (unsigned)width <= m->cookie + m->size) {
            f = m->f;
            bar = m->bar;
            offset = m->bar_offset + (a - m->cookie);
            /* Holds the function through the callback and the logging, even if another thread
               unmaps it meanwhile. The mapping has no such hold, which is why bar and offset are
               copied out here. */
            __atomic_add_fetch(&f->refs, 1, __ATOMIC_SEQ_CST);
            break;
        }
    }
    /* Dead means that the function was unplugged or memory decoding is off. The access is still
       logged, but the model does not see it. */
    int dead = f && (!f->present || !(command_of(f) & PCI_COMMAND_MEMORY));
    unlock_bus();
    if (!f) {
        ksim_report("MMIO %s of %d bytes at %p, which is not mapped", write ? "write" : "read", width, (void *)a);
        return width_mask(width);
    }
    /* Misalignment is reported but the access goes ahead: a 4-byte read at an address ending in 2
       leaves 2 after masking. */
    if (a & (unsigned)(width - 1))
        ksim_report("misaligned %d-byte MMIO %s at BAR%d+%#llx", width, write ? "write" : "read", bar,
                    (unsigned long long)offset);
    if (dead) {
        value = write ? value : width_mask(width);
    } else if (write) {
        /* bus_lock is not held here, so a model may call ksim_pci_intx from its callback. */
        if (f->desc.ops && f->desc.ops->write)
            f->desc.ops->write(f->desc.model, bar, offset, width, value);
    } else {
        value = f->desc.ops && f->desc.ops->read ? f->desc.ops->read(f->desc.model, bar, offset, width) & width_mask(width)
                                                 : width_mask(width);
    }
    /* Logged after the callback so that a read's value is known. Accesses made from inside the
       callback therefore appear earlier in the log. */
    log_access(f, bar, offset, width, write, value, dead);
    function_put(f);
    return value;
}

u8 readb(const volatile void __iomem *addr)
{
    return (u8)mmio(addr, 1, 0, 0);
}
EXPORT_SYMBOL(readb);

u16 readw(const volatile void __iomem *addr)
{
    return (u16)mmio(addr, 2, 0, 0);
}
EXPORT_SYMBOL(readw);

u32 readl(const volatile void __iomem *addr)
{
    return (u32)mmio(addr, 4, 0, 0);
}
EXPORT_SYMBOL(readl);

u64 readq(const volatile void __iomem *addr)
{
    return mmio(addr, 8, 0, 0);
}
EXPORT_SYMBOL(readq);

void writeb(u8 value, volatile void __iomem *addr)
{
    mmio(addr, 1, 1, value);
}
EXPORT_SYMBOL(writeb);

void writew(u16 value, volatile void __iomem *addr)
{
    mmio(addr, 2, 1, value);
}
EXPORT_SYMBOL(writew);

void writel(u32 value, volatile void __iomem *addr)
{
    mmio(addr, 4, 1, value);
}
EXPORT_SYMBOL(writel);

void writeq(u64 value, volatile void __iomem *addr)
{
    mmio(addr, 8, 1, value);
}
EXPORT_SYMBOL(writeq);

/* Copies with single-byte reads, each a separate model call and log entry: 16 bytes make 16
   entries, and 4096 or more leave no room for earlier ones. */
void memcpy_fromio(void *dst, const volatile void __iomem *src, size_t count)
{
    for (size_t i = 0; i < count; i++)
        ((u8 *)dst)[i] = readb((const volatile u8 __iomem *)src + i);
}
EXPORT_SYMBOL(memcpy_fromio);

void memcpy_toio(volatile void __iomem *dst, const void *src, size_t count)
{
    for (size_t i = 0; i < count; i++)
        writeb(((const u8 *)src)[i], (volatile u8 __iomem *)dst + i);
}
EXPORT_SYMBOL(memcpy_toio);

void memset_io(volatile void __iomem *dst, int c, size_t count)
{
    for (size_t i = 0; i < count; i++)
        writeb((u8)c, (volatile u8 __iomem *)dst + i);
}
EXPORT_SYMBOL(memset_io);

/* ---- I/O ports */

static u64 pio(unsigned long port, int width, int write, u64 value)
{
    int bar;
    u64 offset;
    lock_bus();
    struct ksim_pci_function *f = find_bar(port, (u64)width, 1, &bar, &offset);
    /* Ports depend on their own decode bit, so a device enabled with pci_enable_device_mem alone
       does not answer here. */
    int dead = f && (!f->present || !(command_of(f) & PCI_COMMAND_IO));
    if (f)
        __atomic_add_fetch(&f->refs, 1, __ATOMIC_SEQ_CST);
    unlock_bus();
    if (!f)
        return width_mask(width);
    if (dead)
        value = write ? value : width_mask(width);
    else if (write && f->desc.ops && f->desc.ops->write)
        f->desc.ops->write(f->desc.model, bar, offset, width, value);
    else if (!write)
        value = f->desc.ops && f->desc.ops->read ? f->desc.ops->read(f->desc.model, bar, offset, width) & width_mask(width)
                                                 : width_mask(width);
    log_access(f, bar, offset, width, write, value, dead);
    function_put(f);
    return value;
}

u8 inb(unsigned long port)
{
    return (u8)pio(port, 1, 0, 0);
}
EXPORT_SYMBOL(inb);

u16 inw(unsigned long port)
{
    return (u16)pio(port, 2, 0, 0);
}
EXPORT_SYMBOL(inw);

u32 inl(unsigned long port)
{
    return (u32)pio(port, 4, 0, 0);
}
EXPORT_SYMBOL(inl);

void outb(u8 value, unsigned long port)
{
    pio(port, 1, 1, value);
}
EXPORT_SYMBOL(outb);

void outw(u16 value, unsigned long port)
{
    pio(port, 2, 1, value);
}
EXPORT_SYMBOL(outw);

void outl(u32 value, unsigned long port)
{
    pio(port, 4, 1, value);
}
EXPORT_SYMBOL(outl);

static int is_port_cookie(const void __iomem *addr)
{
    unsigned long a = (unsigned long)addr;
    return a >= PORT_COOKIE_BASE && a < PORT_COOKIE_END;
}

unsigned int ioread8(void __iomem *addr)
{
    /* Lets a driver use one accessor for both kinds of BAR. A cookie of 0x12000 turns back into
       port 0x2000, and other addresses go to the memory path. */
    return is_port_cookie(addr) ? inb((unsigned long)addr - PORT_COOKIE_BASE) : readb(addr);
}
EXPORT_SYMBOL(ioread8);

unsigned int ioread16(void __iomem *addr)
{
    return is_port_cookie(addr) ? inw((unsigned long)addr - PORT_COOKIE_BASE) : readw(addr);
}
EXPORT_SYMBOL(ioread16);

unsigned int ioread32(void __iomem *addr)
{
    return is_port_cookie(addr) ? inl((unsigned long)addr - PORT_COOKIE_BASE) : readl(addr);
}
EXPORT_SYMBOL(ioread32);

void iowrite8(u8 value, void __iomem *addr)
{
    if (is_port_cookie(addr))
        outb(value, (unsigned long)addr - PORT_COOKIE_BASE);
    else
        writeb(value, addr);
}
EXPORT_SYMBOL(iowrite8);

void iowrite16(u16 value, void __iomem *addr)
{
    if (is_port_cookie(addr))
        outw(value, (unsigned long)addr - PORT_COOKIE_BASE);
    else
        writew(value, addr);
}
EXPORT_SYMBOL(iowrite16);

void iowrite32(u32 value, void __iomem *addr)
{
    if (is_port_cookie(addr))
        outl(value, (unsigned long)addr - PORT_COOKIE_BASE);
    else
        writel(value, addr);
}
EXPORT_SYMBOL(iowrite32);

/* Gives a pointer for the ioread and iowrite helpers. A maxlen of 0 means the whole BAR, and a
   larger one is cut down to the BAR's length. Returns NULL for an absent BAR. */
void __iomem *pci_iomap(struct pci_dev *dev, int bar, unsigned long maxlen)
{
    resource_size_t start = pci_resource_start(dev, bar);
    resource_size_t len = pci_resource_len(dev, bar);
    if (!len)
        return NULL;
    if (maxlen && len > maxlen)
        len = maxlen;
    /* Ports need no mapping, so this only does arithmetic: no reference is taken, maxlen has no
       effect, and pci_iounmap has nothing to undo. */
    if (pci_resource_flags(dev, bar) & IORESOURCE_IO)
        return (void __iomem *)(PORT_COOKIE_BASE + (unsigned long)start);
    return ioremap_nocache(start, (unsigned long)len);
}
EXPORT_SYMBOL(pci_iomap);

void pci_iounmap(struct pci_dev *dev, void __iomem *addr)
{
    if (!is_port_cookie(addr))
        iounmap(addr);
}
EXPORT_SYMBOL(pci_iounmap);

void __iomem *pci_ioremap_bar(struct pci_dev *pdev, int bar)
{
    /* Refuses I/O BARs, whose port numbers would otherwise be looked up as memory addresses. */
    if (!(pci_resource_flags(pdev, bar) & IORESOURCE_MEM))
        return NULL;
    return ioremap_nocache(pci_resource_start(pdev, bar), (unsigned long)pci_resource_len(pdev, bar));
}
EXPORT_SYMBOL(pci_ioremap_bar);

/* For the DMA layer: the function behind a device, if it is one. */
int ksim_pci_function_dma_ok(struct ksim_pci_function *f, struct device *dev)
{
    int ok;
    lock_bus();
    /* DMA needs a present function with bus mastering on, asked for through its own device.
       pdev_dev is compared as an address and not followed, because the pci_dev it pointed into may
       be gone. */
    ok = f->present && f->pdev_dev == dev && (command_of(f) & PCI_COMMAND_MASTER);
    unlock_bus();
    return ok;
}
