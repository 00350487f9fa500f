/* The attributes of every node under /sys/class/merlin/<node>/: id,
 * product and capabilities on all of them (the class default), irq_mask on
 * board nodes. The device's minor selects the object. */
#include <linux/kernel.h>
#include <linux/device.h>
#include <linux/sysfs.h>
#include <linux/rwsem.h>
#include <asm/page.h>
#include <merlin/merlin.h>
#include <merlin/board.h>
#include <merlin/os_board.h>
#include <merlin/grabber.h>

/* A board or grabber behind a device stays for as long as an attribute
 * call runs: its node's removal waits for the call, and only then is the
 * board's last reference dropped. */
static struct board *dev2board(struct device *dev)
{
    struct os_board *os = dev2board_linux(dev);
    return os ? os->board : NULL;
}

static struct grabber *dev2grabber(struct device *dev)
{
    struct os_grabber *og = dev2grabber_linux(dev);
    return og ? og->grabber : NULL;
}

/* Gives the serial number for a board and serial.id for a grabber, or just the serial when the
   grabber has no id. An unused minor gives an empty line. */
static ssize_t sysfs_show_id(struct device *dev, struct device_attribute *attr, char *buf)
{
    unsigned minor = MINOR(dev->devt);
    struct board *board;
    struct grabber *g;
    ssize_t n;

    /* The minor indexes both tables below, so it is checked first. */
    if (minor >= MERLIN_MINORS)
        return snprintf(buf, PAGE_SIZE, "\n");
    /* Held until the text is written, since the serial and id are read from the objects the tables
       point to. */
    down_read(&g_mod.table_lock);
    board = g_mod.boards[minor];
    g = g_mod.grabbers[minor];
    /* One minor can be filled in both tables. The major tells a board node from a grabber node. */
    if (board && board->os->major == (int)MAJOR(dev->devt))
        n = snprintf(buf, PAGE_SIZE, "%s\n", board->serial);
    else if (g && g->id[0])
        n = snprintf(buf, PAGE_SIZE, "%s.%s\n", g->board->serial, g->id);
    else if (g)
        n = snprintf(buf, PAGE_SIZE, "%s\n", g->board->serial);
    else
        n = snprintf(buf, PAGE_SIZE, "\n");
    up_read(&g_mod.table_lock);
    return n;
}

static ssize_t sysfs_show_product(struct device *dev, struct device_attribute *attr, char *buf)
{
    struct board *board = dev2board(dev);
    return snprintf(buf, PAGE_SIZE, "%s\n", board ? board_product_name(board->product_id) : "");
}

static ssize_t sysfs_show_capabilities(struct device *dev, struct device_attribute *attr, char *buf)
{
    struct grabber *g = dev2grabber(dev);
    CapkitProperty record = { .id = GRABBER_KEY_CAPS };

    /* A non-zero result from the property call means record holds no value, so the line is left
       empty. */
    if (!g || grabber_common_get_property(g, &record))
        return snprintf(buf, PAGE_SIZE, "\n");
    return snprintf(buf, PAGE_SIZE, "0x%08X\n", record.value.u32);
}

/* Adapts the callback to the signature board_perform_io takes. The caller has already checked that
   the type and callback exist, as this does not. */
static int irq_mask_get_io(struct board *board, void *mask)
{
    return board->type->irq_mask_get(board, mask);
}

static int irq_mask_set_io(struct board *board, void *mask)
{
    return board->type->irq_mask_set(board, *(u32 *)mask);
}

/* Reports failures as text in a successful read: a board without the callback shows "error -22",
   and a device without a board shows "N/a". The store call returns error codes instead. */
static ssize_t sysfs_show_irq_mask(struct device *dev, struct device_attribute *attr, char *buf)
{
    struct board *board = dev2board(dev);
    u32 mask = 0;
    int rc;

    if (!board)
        return snprintf(buf, PAGE_SIZE, "N/a\n");
    if (!board->type || !board->type->irq_mask_get)
        return snprintf(buf, PAGE_SIZE, "error %d\n", -EINVAL);
    rc = board_perform_io(irq_mask_get_io, board, &mask);
    if (rc < 0)
        return snprintf(buf, PAGE_SIZE, "error %d\n", rc);
    return snprintf(buf, PAGE_SIZE, "%08x\n", mask);
}

static ssize_t sysfs_store_irq_mask(struct device *dev, struct device_attribute *attr, const char *buf,
                                    size_t count)
{
    struct board *board;
    unsigned long value;
    u32 mask;
    int rc;

    if (!count)
        return 0;
    /* The text is read as hexadecimal with or without a 0x prefix, so "10" means 16. A trailing
       newline, as echo writes it, is accepted. */
    if (kstrtoul(buf, 16, &value))
        return -EINVAL;
    board = dev2board(dev);
    if (!board)
        return -ENODEV;
    if (!board->type || !board->type->irq_mask_set)
        return -EINVAL;
    mask = (u32)value;
    rc = board_perform_io(irq_mask_set_io, board, &mask);
    /* Returning the whole count marks all input as used; a smaller number would make the writer
       send the rest again as a new value. */
    return rc < 0 ? rc : (ssize_t)count;
}

static struct device_attribute dev_attr_id = __ATTR(id, 0444, sysfs_show_id, NULL);
static struct device_attribute dev_attr_product = __ATTR(product, 0444, sysfs_show_product, NULL);
static struct device_attribute dev_attr_capabilities = __ATTR(capabilities, 0444, sysfs_show_capabilities, NULL);
/* Writable by the owner alone, while everyone may read it. */
static struct device_attribute dev_attr_irq_mask = __ATTR(irq_mask, 0644, sysfs_show_irq_mask, sysfs_store_irq_mask);

/* The NULL ends the list; sysfs walks it until there. */
static struct attribute *node_attrs[] = {
    &dev_attr_id.attr,
    &dev_attr_product.attr,
    &dev_attr_capabilities.attr,
    NULL,
};

static struct attribute *board_attrs[] = {
    &dev_attr_irq_mask.attr,
    NULL,
};

static const struct attribute_group node_group = { .attrs = node_attrs };
static const struct attribute_group board_group = { .attrs = board_attrs };

/* merlin_probe hands linux_board_groups to linux_board_register, which gives board nodes the mask
   in addition to the common attributes. */
const struct attribute_group *linux_grabber_groups[] = { &node_group, NULL };
const struct attribute_group *linux_board_groups[] = { &board_group, NULL };
