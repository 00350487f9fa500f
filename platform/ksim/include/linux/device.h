/* Devices, device classes and their attributes. A class device with a
 * dev_t gets a node in ksim's /dev table, named and moded by the class's
 * devnode callback as devtmpfs would. Removal waits for running attribute
 * calls, as sysfs does. */
#ifndef _LINUX_DEVICE_H
#define _LINUX_DEVICE_H

#include <linux/kernel.h>
#include <linux/sysfs.h>
#include <linux/err.h>
#include <linux/gfp.h>

struct module;
struct device;
struct ksim_device_private;
struct ksim_class_private;

/* Only the address of a key matters, as an identity; the member just gives it a size. */
struct lock_class_key {
    char unused;
};

struct device_driver {
    const char *name;
    struct module *owner;
};

/* What devices of one kind share: default attribute groups, the node callback and the release
   hooks. The private part is only declared here, so drivers cannot reach into it. */
struct class {
    const char *name;
    struct module *owner;
    const struct attribute_group **dev_groups;
    char *(*devnode)(struct device *dev, umode_t *mode);
    void (*class_release)(struct class *class);
    void (*dev_release)(struct device *dev);
    struct ksim_class_private *p;
};

/* Usually embedded in a driver's own structure, whose memory has to last until the final reference
   is dropped and release runs, not just until device_del(). */
struct device {
    struct device *parent;
    const char *init_name;
    struct class *class;
    dev_t devt;
    const struct attribute_group **groups;
    void (*release)(struct device *dev);
    void *driver_data;
    void *platform_data;
    struct device_driver *driver;
    /* A pointer to a mask stored elsewhere, while the coherent mask below is held by value. */
    u64 *dma_mask;
    u64 coherent_dma_mask;
    struct ksim_device_private *p;
};

/* The callbacks receive the attribute itself, so a driver can embed this in a larger structure and
   get back to it with container_of(). */
struct device_attribute {
    struct attribute attr;
    ssize_t (*show)(struct device *dev, struct device_attribute *attr, char *buf);
    ssize_t (*store)(struct device *dev, struct device_attribute *attr, const char *buf, size_t count);
};

/* Defines dev_attr_<name> without a storage class, so callers can put static in front. */
#define DEVICE_ATTR(_name, _mode, _show, _store) \
    struct device_attribute dev_attr_##_name = __ATTR(_name, _mode, _show, _store)
#define DEVICE_ATTR_RW(_name) struct device_attribute dev_attr_##_name = __ATTR_RW(_name)
#define DEVICE_ATTR_RO(_name) struct device_attribute dev_attr_##_name = __ATTR_RO(_name)
#define DEVICE_ATTR_WO(_name) struct device_attribute dev_attr_##_name = __ATTR_WO(_name)

struct class *__class_create(struct module *owner, const char *name, struct lock_class_key *key);
/* The static key gives each place that expands the macro a key of its own. The value of the whole
   expression is the result of __class_create(). */
#define class_create(owner, name) ({ \
    static struct lock_class_key __key; \
    __class_create(owner, name, &__key); })
void class_destroy(struct class *cls);

void device_initialize(struct device *dev);
/* Can fail, and the result must be checked. */
int __must_check device_add(struct device *dev);
void device_del(struct device *dev);
int __must_check device_register(struct device *dev);
void device_unregister(struct device *dev);
/* References taken here are given back with put_device(); the structure may be gone after the last
   one. */
struct device *get_device(struct device *dev);
void put_device(struct device *dev);
int dev_set_name(struct device *dev, const char *name, ...) __printf(2, 3);
const char *dev_name(const struct device *dev);
const char *dev_driver_string(const struct device *dev);

/* Takes the driver data with the creation, because attribute calls can arrive before a later
   dev_set_drvdata() would run. The name is a printf format, so text from outside belongs behind
   "%s". */
struct device *device_create(struct class *cls, struct device *parent, dev_t devt, void *drvdata,
                             const char *fmt, ...) __printf(5, 6);
struct device *device_create_with_groups(struct class *cls, struct device *parent, dev_t devt, void *drvdata,
                                         const struct attribute_group **groups, const char *fmt, ...)
    __printf(6, 7);
/* Finds the device by class and number, so a caller need not keep the pointer. */
void device_destroy(struct class *cls, dev_t devt);

int device_create_file(struct device *device, const struct device_attribute *entry);
void device_remove_file(struct device *dev, const struct device_attribute *attr);

static inline void *dev_get_drvdata(const struct device *dev)
{
    return dev->driver_data;
}

static inline void dev_set_drvdata(struct device *dev, void *data)
{
    dev->driver_data = data;
}

/* The level, prefix and fmt are joined as string literals, so level and fmt cannot be variables.
   The dev argument is evaluated twice and must have no side effects. */
#define dev_printk(level, dev, fmt, ...) \
    printk(level "%s %s: " fmt, dev_driver_string(dev), dev_name(dev), ##__VA_ARGS__)
#define dev_emerg(dev, fmt, ...) dev_printk(KERN_EMERG, dev, fmt, ##__VA_ARGS__)
#define dev_crit(dev, fmt, ...) dev_printk(KERN_CRIT, dev, fmt, ##__VA_ARGS__)
#define dev_err(dev, fmt, ...) dev_printk(KERN_ERR, dev, fmt, ##__VA_ARGS__)
#define dev_warn(dev, fmt, ...) dev_printk(KERN_WARNING, dev, fmt, ##__VA_ARGS__)
#define dev_notice(dev, fmt, ...) dev_printk(KERN_NOTICE, dev, fmt, ##__VA_ARGS__)
#define dev_info(dev, fmt, ...) dev_printk(KERN_INFO, dev, fmt, ##__VA_ARGS__)
/* Expands to nothing: the arguments are not evaluated, so they must not do needed work. */
#define dev_dbg(dev, fmt, ...) do { } while (0)

#endif
