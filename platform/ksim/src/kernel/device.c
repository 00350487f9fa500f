/* Devices and classes, the /dev table devtmpfs would keep, sysfs attribute
 * files, character-device regions and open files. */
#include <linux/device.h>
#include <linux/fs.h>
#include <linux/module.h>
#include <linux/slab.h>
#include <linux/string.h>
#include <linux/wait.h>
#include <linux/mutex.h>
#include <linux/poll.h>
#include <asm/page.h>
#include "internal.h"

/* Keeps the classes, devices, /dev nodes and character-device regions that drivers register, and
   lets the ksim_ calls open, drive, read and list them. Opening goes from a node's name to its
   number, then to the region's file_operations, whose methods the other file calls run.
   device_mutex guards the shared tables, while active_lock guards each device's count of running
   attribute calls, which device_del waits out. A device has to be initialised before it is added,
   and deleted before its last reference is put. */
struct extra_file {
    struct extra_file *next;
    const struct device_attribute *attr;
};

/* ksim's own state for a device, made by device_initialize and freed by the last put_device. */
struct ksim_device_private {
    char *name;
    int refs;
    /* Set by device_add and cleared at the end of device_del; a last put while it is set is
       reported. */
    int registered;
    /* Set by device_del to turn new attribute calls away; read and written under active_lock. */
    int removing;
    int active; /* attribute calls running */
    wait_queue_head_t active_wq;
    struct ksim_pci_function *pci;
    struct extra_file *extra;
};

/* node links the class into classes, and devices heads its list of class_entry records. */
struct ksim_class_private {
    struct list_head node;
    struct list_head devices;
    struct class *cls;
};

/* One entry of the /dev table. dev is held without a reference, so device_del has to take the
   entry out before the device can go. */
struct devnode {
    struct devnode *next;
    char *name;
    dev_t devt;
    umode_t mode;
    struct device *dev;
};

static DEFINE_MUTEX(device_mutex); /* classes, class device lists, devnodes */
static LIST_HEAD(classes);
static struct devnode *devnodes;
/* Covers removing and active together: a lookup either counts itself before device_del sets
   removing, or sees it set and backs off. */
static DEFINE_SPINLOCK(active_lock);

/* ---- devices */

void device_initialize(struct device *dev)
{
    /* host_malloc zeroes the record, so just the fields that start otherwise are set. The single
       reference belongs to whoever initialised the device. */
    struct ksim_device_private *p = host_malloc(sizeof(*p));
    p->refs = 1;
    init_waitqueue_head(&p->active_wq);
    dev->p = p;
}
EXPORT_SYMBOL(device_initialize);

void ksim_device_mark_pci(struct device *dev, struct ksim_pci_function *f)
{
    dev->p->pci = f;
}

/* Answers NULL for a null device, an uninitialised one and one that was not marked. */
struct ksim_pci_function *ksim_pci_of_device(struct device *dev)
{
    return dev && dev->p ? dev->p->pci : NULL;
}

int dev_set_name(struct device *dev, const char *fmt, ...)
{
    char name[128];
    va_list args;
    va_start(args, fmt);
    vsnprintf(name, sizeof name, fmt, args);
    va_end(args);
    if (!dev->p)
        device_initialize(dev);
    /* The old name is freed, so a pointer from an earlier dev_name must not be used after a
       rename. */
    host_free(dev->p->name);
    dev->p->name = host_strdup(name);
    return 0;
}
EXPORT_SYMBOL(dev_set_name);

const char *dev_name(const struct device *dev)
{
    /* A name that was set wins over init_name; with neither the answer is an empty string, so
       callers can compare it without a null check. */
    if (dev->p && dev->p->name)
        return dev->p->name;
    return dev->init_name ? dev->init_name : "";
}
EXPORT_SYMBOL(dev_name);

const char *dev_driver_string(const struct device *dev)
{
    if (dev->driver && dev->driver->name)
        return dev->driver->name;
    if (dev->class)
        return dev->class->name;
    return "";
}
EXPORT_SYMBOL(dev_driver_string);

struct device *get_device(struct device *dev)
{
    if (dev)
        __atomic_add_fetch(&dev->p->refs, 1, __ATOMIC_SEQ_CST);
    return dev;
}
EXPORT_SYMBOL(get_device);

void put_device(struct device *dev)
{
    if (!dev)
        return;
    struct ksim_device_private *p = dev->p;
    int left = __atomic_sub_fetch(&p->refs, 1, __ATOMIC_SEQ_CST);
    if (left < 0)
        ksim_report("put_device of %s: reference count below zero", dev_name(dev));
    if (left != 0)
        return;
    if (p->registered)
        ksim_report("device %s released while registered", dev_name(dev));
    /* The release callback may free dev, so what is needed after it is copied out first. */
    char *name = p->name;
    struct extra_file *x = p->extra;
    void (*release)(struct device *) = dev->release;
    /* The device's own release goes before the dev_release of its class. */
    if (!release && dev->class)
        release = dev->class->dev_release;
    if (release)
        release(dev);
    else
        ksim_report("device '%s' does not have a release() function", name ? name : "?");
    while (x) {
        struct extra_file *n = x->next;
        host_free(x);
        x = n;
    }
    host_free(name);
    host_free(p);
}
EXPORT_SYMBOL(put_device);

/* Links a device into its class's list from outside struct device. device_add makes it and
   device_del frees it. */
struct class_entry {
    struct list_head node;
    struct device *dev;
};

static struct device *find_in_class(struct class *cls, const char *name, dev_t devt, int by_devt);

/* Makes the device visible in its class's list and, when it has a class and a major, in the /dev
   table. On failure it is linked nowhere and the caller still holds its reference, which
   device_create_vargs then puts. */
int device_add(struct device *dev)
{
    might_sleep();
    if (!dev->p) {
        ksim_report("device_add of a device that was not initialised");
        return -EINVAL;
    }
    /* init_name replaces a name set earlier. */
    if (dev->init_name)
        dev_set_name(dev, "%s", dev->init_name);
    if (!dev->p->name || !*dev->p->name)
        return -EINVAL;
    /* Asked before the device is linked anywhere, so an injected failure leaves no entry to take
       back. */
    if (ksim_fault_should_fail(KSIM_FAULT_DEVICE, "device_add"))
        return -ENOMEM;
    mutex_lock(&device_mutex);
    if (dev->class) {
        if (!dev->class->p) {
            mutex_unlock(&device_mutex);
            ksim_report("device_add of %s into a class that is not registered", dev_name(dev));
            return -EINVAL;
        }
        /* Names have to be unique within a class because sysfs_lookup finds a device by its name
           there. */
        if (find_in_class(dev->class, dev_name(dev), 0, 0)) {
            mutex_unlock(&device_mutex);
            printk(KERN_ERR "sysfs: cannot create duplicate filename '/class/%s/%s'\n", dev->class->name,
                   dev_name(dev));
            return -EEXIST;
        }
        struct class_entry *ce = host_malloc(sizeof(*ce));
        ce->dev = dev;
        list_add_tail(&ce->node, &dev->class->p->devices);
    }
    dev->p->registered = 1;
    /* Lets attribute calls in again when a device that was deleted is added once more. */
    dev->p->removing = 0;
    if (dev->class && MAJOR(dev->devt)) {
        umode_t mode = 0;
        /* The class's devnode callback may choose both name and mode. A null name falls back to
           the device's, and a mode left at 0 becomes 0600. The returned string is copied into host
           memory and then freed with kfree, so the callback has to return kmalloc memory or NULL. */
        char *tmp = dev->class->devnode ? dev->class->devnode(dev, &mode) : NULL;
        struct devnode *n = host_malloc(sizeof(*n));
        n->name = host_strdup(tmp ? tmp : dev_name(dev));
        kfree(tmp);
        n->devt = dev->devt;
        n->mode = (umode_t)(S_IFCHR | (mode ? mode : 0600));
        n->dev = dev;
        n->next = devnodes;
        devnodes = n;
    }
    mutex_unlock(&device_mutex);
    ksim_count(KC_DEVICES, 1);
    return 0;
}
EXPORT_SYMBOL(device_add);

/* Takes the device out of the tables but leaves its memory alone: the reference is dropped
   separately, as device_unregister does. It may sleep while attribute calls finish. */
void device_del(struct device *dev)
{
    unsigned long flags;
    might_sleep();
    if (!dev->p || !dev->p->registered) {
        ksim_report("device_del of %s, which is not registered", dev_name(dev));
        return;
    }
    /* No new attribute calls; the running ones finish first. */
    spin_lock_irqsave(&active_lock, flags);
    dev->p->removing = 1;
    spin_unlock_irqrestore(&active_lock, flags);
    /* Waits before taking device_mutex, because a running attribute callback may need that mutex
       to finish. With removing already set no new call is counted, so active can just fall. */
    wait_event(dev->p->active_wq, READ_ONCE(dev->p->active) == 0);
    mutex_lock(&device_mutex);
    /* pn points at the link rather than the entry, so the head and later entries are unlinked
       alike. After a removal it stays where it is, as that link already leads to the next entry. */
    for (struct devnode **pn = &devnodes; *pn;) {
        if ((*pn)->dev == dev) {
            struct devnode *n = *pn;
            *pn = n->next;
            host_free(n->name);
            host_free(n);
        } else {
            pn = &(*pn)->next;
        }
    }
    if (dev->class && dev->class->p) {
        struct class_entry *ce, *tmp;
        /* The safe form of the walk has read the next entry already, so ce can be freed inside it. */
        list_for_each_entry_safe(ce, tmp, &dev->class->p->devices, node) {
            if (ce->dev == dev) {
                list_del(&ce->node);
                host_free(ce);
            }
        }
    }
    dev->p->registered = 0;
    mutex_unlock(&device_mutex);
    ksim_count(KC_DEVICES, -1);
}
EXPORT_SYMBOL(device_del);

int device_register(struct device *dev)
{
    device_initialize(dev);
    return device_add(dev);
}
EXPORT_SYMBOL(device_register);

void device_unregister(struct device *dev)
{
    device_del(dev);
    put_device(dev);
}
EXPORT_SYMBOL(device_unregister);

static void device_create_release(struct device *dev)
{
    kfree(dev);
}

/* The common body of device_create and device_create_with_groups. On success the device carries
   one reference, which device_destroy gives up; failures come back as ERR_PTR values, not NULL. */
static struct device *device_create_vargs(struct class *cls, struct device *parent, dev_t devt, void *drvdata,
                                          const struct attribute_group **groups, const char *fmt, va_list args)
{
    struct device *dev;
    char name[128];
    int rc;

    if (IS_ERR_OR_NULL(cls))
        return ERR_PTR(-ENODEV);
    dev = kzalloc(sizeof(*dev), GFP_KERNEL);
    if (!dev)
        return ERR_PTR(-ENOMEM);
    device_initialize(dev);
    dev->devt = devt;
    dev->class = cls;
    dev->parent = parent;
    dev->groups = groups;
    dev->release = device_create_release;
    dev_set_drvdata(dev, drvdata);
    /* dev_set_name takes no va_list, so the name is formatted here and passed through "%s", which
       also keeps a percent sign in it from being read as a format. Names are cut to 127
       characters. */
    vsnprintf(name, sizeof name, fmt, args);
    dev_set_name(dev, "%s", name);
    rc = device_add(dev);
    if (rc) {
        /* Once initialised, the device is freed through put_device: it runs the release and frees
           the private record and the name, which a plain kfree would leave behind. */
        put_device(dev);
        return ERR_PTR(rc);
    }
    return dev;
}

struct device *device_create(struct class *cls, struct device *parent, dev_t devt, void *drvdata, const char *fmt,
                             ...)
{
    va_list args;
    va_start(args, fmt);
    struct device *dev = device_create_vargs(cls, parent, devt, drvdata, NULL, fmt, args);
    va_end(args);
    return dev;
}
EXPORT_SYMBOL(device_create);

struct device *device_create_with_groups(struct class *cls, struct device *parent, dev_t devt, void *drvdata,
                                         const struct attribute_group **groups, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    struct device *dev = device_create_vargs(cls, parent, devt, drvdata, groups, fmt, args);
    va_end(args);
    return dev;
}
EXPORT_SYMBOL(device_create_with_groups);

/* The caller must hold device_mutex. Searches by number when by_devt is set and by name otherwise,
   and ignores the other argument, so name may be NULL for a number. If two devices share a number,
   the one added first is found. */
static struct device *find_in_class(struct class *cls, const char *name, dev_t devt, int by_devt)
{
    struct class_entry *ce;
    if (!cls->p)
        return NULL;
    list_for_each_entry(ce, &cls->p->devices, node) {
        if (by_devt ? ce->dev->devt == devt : !strcmp(dev_name(ce->dev), name))
            return ce->dev;
    }
    return NULL;
}

void device_destroy(struct class *cls, dev_t devt)
{
    struct device *dev;
    mutex_lock(&device_mutex);
    dev = find_in_class(cls, NULL, devt, 1);
    /* Dropped before device_unregister, because device_del takes the same mutex. A number that no
       device in the class has is quietly ignored. */
    mutex_unlock(&device_mutex);
    if (dev)
        device_unregister(dev);
}
EXPORT_SYMBOL(device_destroy);

/* Keeps the pointer and not a copy, so the attribute has to stay valid until the file is removed
   or the device is gone. */
int device_create_file(struct device *dev, const struct device_attribute *attr)
{
    struct extra_file *x = host_malloc(sizeof(*x));
    x->attr = attr;
    mutex_lock(&device_mutex);
    x->next = dev->p->extra;
    dev->p->extra = x;
    mutex_unlock(&device_mutex);
    return 0;
}
EXPORT_SYMBOL(device_create_file);

void device_remove_file(struct device *dev, const struct device_attribute *attr)
{
    mutex_lock(&device_mutex);
    for (struct extra_file **px = &dev->p->extra; *px; px = &(*px)->next) {
        /* Matched by address, so the caller passes the same attribute it created the file with. An
           attribute that is not there changes nothing. */
        if ((*px)->attr == attr) {
            struct extra_file *x = *px;
            *px = x->next;
            host_free(x);
            break;
        }
    }
    mutex_unlock(&device_mutex);
}
EXPORT_SYMBOL(device_remove_file);

/* ---- classes */

static void class_create_release(struct class *cls)
{
    kfree(cls);
}

struct class *__class_create(struct module *owner, const char *name, struct lock_class_key *key)
{
    struct class *cls;
    struct ksim_class_private *p;

    might_sleep();
    if (ksim_fault_should_fail(KSIM_FAULT_DEVICE, "class_create"))
        return ERR_PTR(-ENOMEM);
    mutex_lock(&device_mutex);
    list_for_each_entry(p, &classes, node) {
        if (!strcmp(p->cls->name, name)) {
            mutex_unlock(&device_mutex);
            return ERR_PTR(-EEXIST);
        }
    }
    mutex_unlock(&device_mutex);
    cls = kzalloc(sizeof(*cls), GFP_KERNEL);
    if (!cls)
        return ERR_PTR(-ENOMEM);
    /* The name is not copied, so the string has to last as long as the class. */
    cls->name = name;
    cls->owner = owner;
    /* The class is kzalloc memory, which class_destroy frees through this callback. */
    cls->class_release = class_create_release;
    p = host_malloc(sizeof(*p));
    p->cls = cls;
    INIT_LIST_HEAD(&p->devices);
    cls->p = p;
    mutex_lock(&device_mutex);
    list_add_tail(&p->node, &classes);
    mutex_unlock(&device_mutex);
    ksim_count(KC_CLASSES, 1);
    return cls;
}
EXPORT_SYMBOL(__class_create);

/* Accepts NULL and error pointers, so cleanup code may hand on the result of a failed
   __class_create. */
void class_destroy(struct class *cls)
{
    if (IS_ERR_OR_NULL(cls))
        return;
    mutex_lock(&device_mutex);
    if (!list_empty(&cls->p->devices))
        ksim_report("class %s destroyed while it still has devices", cls->name);
    list_del(&cls->p->node);
    mutex_unlock(&device_mutex);
    host_free(cls->p);
    cls->p = NULL;
    ksim_count(KC_CLASSES, -1);
    if (cls->class_release)
        cls->class_release(cls);
}
EXPORT_SYMBOL(class_destroy);

/* The caller must hold device_mutex, and keep it for as long as it uses the class returned. */
static struct class *class_by_name_locked(const char *name)
{
    struct ksim_class_private *p;
    list_for_each_entry(p, &classes, node) {
        if (!strcmp(p->cls->name, name))
            return p->cls;
    }
    return NULL;
}

int ksim_class_exists(const char *name)
{
    mutex_lock(&device_mutex);
    int found = class_by_name_locked(name) != NULL;
    mutex_unlock(&device_mutex);
    return found;
}

/* Takes the node's name as kept in the /dev table. devt and mode may each be NULL when not wanted. */
int ksim_devnode_find(const char *name, uint32_t *devt, unsigned *mode)
{
    int rc = -ENOENT;
    mutex_lock(&device_mutex);
    for (struct devnode *n = devnodes; n; n = n->next) {
        if (!strcmp(n->name, name)) {
            if (devt)
                *devt = n->devt;
            if (mode)
                *mode = n->mode;
            rc = 0;
            break;
        }
    }
    mutex_unlock(&device_mutex);
    return rc;
}

/* Index 0 is the newest node, since device_add puts new ones in front. An index is therefore no
   lasting handle: adding one node moves the others up by one. Walking from 0 until -ENOENT lists
   them when nothing changes meanwhile. */
int ksim_devnode_get(int index, char *name, size_t size, uint32_t *devt, unsigned *mode)
{
    int rc = -ENOENT, i = 0;
    mutex_lock(&device_mutex);
    for (struct devnode *n = devnodes; n; n = n->next, i++) {
        if (i == index) {
            strlcpy(name, n->name, size);
            if (devt)
                *devt = n->devt;
            if (mode)
                *mode = n->mode;
            rc = 0;
            break;
        }
    }
    mutex_unlock(&device_mutex);
    return rc;
}

int ksim_devnode_count(void)
{
    int count = 0;
    mutex_lock(&device_mutex);
    for (struct devnode *n = devnodes; n; n = n->next)
        count++;
    mutex_unlock(&device_mutex);
    return count;
}

/* ---- sysfs */

/* The "dev" file every device with a number has. */
static ssize_t devt_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    return sprintf(buf, "%u:%u\n", MAJOR(dev->devt), MINOR(dev->devt));
}

/* Not part of a group or an extra_file list, so sysfs_lookup and ksim_sysfs_list each handle it by
   hand. */
static const struct device_attribute devt_attr = __ATTR(dev, S_IRUGO, devt_show, NULL);

/* Finds an attribute by group and name; a null group means the unnamed groups, whose files lie
   directly in the device's directory. The listed attributes must be the attr member of a
   device_attribute, as container_of steps back from one to the other. */
static const struct device_attribute *find_attr(const struct attribute_group **groups, const char *group,
                                                const char *name)
{
    for (; groups && *groups; groups++) {
        const struct attribute_group *g = *groups;
        /* A group is searched when both names are equal or both are missing: asking for "stats"
           skips an unnamed group, and asking for no group skips "stats". */
        if ((g->name && (!group || strcmp(g->name, group))) || (!g->name && group))
            continue;
        for (struct attribute **a = g->attrs; a && *a; a++)
            if (!strcmp((*a)->name, name))
                return container_of(*a, struct device_attribute, attr);
    }
    return NULL;
}

/* Looks up "class/<class>/<device>/[<group>/]<attribute>" and marks the
 * device busy; 0 or a negative errno. */
static int sysfs_lookup(const char *path, struct device **devp, const struct device_attribute **attrp)
{
    char buf[256], *parts[5];
    int n = 0;
    unsigned long flags;

    strlcpy(buf, path, sizeof buf);
    /* Cuts the copy at its slashes. "class/net/eth0/mtu" gives four parts with the attribute in
       parts[3]; "class/net/eth0/stats/rx" gives five, with the group in parts[3] and the attribute
       in parts[4]. */
    for (char *s = buf, *slash; n < 5 && s; s = slash) {
        slash = strchr(s, '/');
        if (slash)
            *slash++ = 0;
        parts[n++] = s;
    }
    if (n < 4 || strcmp(parts[0], "class"))
        return -ENOENT;
    const char *group = n == 5 ? parts[3] : NULL;
    const char *name = n == 5 ? parts[4] : parts[3];

    mutex_lock(&device_mutex);
    struct class *cls = class_by_name_locked(parts[1]);
    struct device *dev = cls ? find_in_class(cls, parts[2], 0, 0) : NULL;
    const struct device_attribute *attr = NULL;
    if (dev) {
        /* The first match wins, in this order: the class's groups, the device's own groups, files
           added with device_create_file, and last the built-in "dev". The latter two have no
           group, so they are tried just when none was asked for. */
        attr = find_attr(cls->dev_groups, group, name);
        if (!attr)
            attr = find_attr(dev->groups, group, name);
        for (struct extra_file *x = dev->p->extra; !attr && !group && x; x = x->next)
            if (!strcmp(x->attr->attr.name, name))
                attr = x->attr;
        if (!attr && !group && MAJOR(dev->devt) && !strcmp(name, "dev"))
            attr = &devt_attr;
    }
    int rc = -ENOENT;
    if (attr) {
        /* device_mutex still keeps the device in its class here, so it cannot go before it is
           counted. Each success has to be followed by sysfs_done, or device_del would wait without
           end; a device under removal answers -ENOENT and is not counted. */
        spin_lock_irqsave(&active_lock, flags);
        if (!dev->p->removing) {
            dev->p->active++;
            rc = 0;
        }
        spin_unlock_irqrestore(&active_lock, flags);
    }
    mutex_unlock(&device_mutex);
    *devp = dev;
    *attrp = attr;
    return rc;
}

/* Carries the callback through the list walks. The first nonzero answer from fn is kept in stop,
   and lister_add passes on no names after it. */
struct sysfs_lister {
    int (*fn)(void *ctx, const char *name, unsigned mode);
    void *ctx;
    int stop;
};

static void lister_add(struct sysfs_lister *l, const char *name, unsigned mode)
{
    if (!l->stop)
        l->stop = l->fn(l->ctx, name, mode);
}

/* Without a group, named groups are given as directories and the attributes of unnamed ones as
   files. With a group, just the attributes of groups by that name are given. */
static void list_groups(struct sysfs_lister *l, const struct attribute_group **groups, const char *group)
{
    for (; groups && *groups; groups++) {
        const struct attribute_group *g = *groups;
        if (!group && g->name) {
            lister_add(l, g->name, S_IFDIR | 0755);
            continue;
        }
        if (group && (!g->name || strcmp(g->name, group)))
            continue;
        for (struct attribute **a = g->attrs; a && *a; a++)
            lister_add(l, (*a)->name, S_IFREG | (*a)->mode);
    }
}

static int group_exists(const struct attribute_group **groups, const char *group)
{
    for (; groups && *groups; groups++)
        if ((*groups)->name && !strcmp((*groups)->name, group))
            return 1;
    return 0;
}

/* Lists the classes, a class's devices, a device's files or a group's files, for one to four path
   parts. fn runs with device_mutex held, so it must not call functions here that take it. A stop
   asked for by fn is no error: the result is still 0. */
int ksim_sysfs_list(const char *path, int (*fn)(void *ctx, const char *name, unsigned mode), void *ctx)
{
    char buf[256], *parts[5];
    int n = 0, rc = 0;
    struct sysfs_lister l = { fn, ctx, 0 };
    struct ksim_class_private *p;
    struct class_entry *ce;

    strlcpy(buf, path, sizeof buf);
    /* The test of *s ends the split at a trailing slash, so "class/net/" lists the same as
       "class/net". */
    for (char *s = buf, *slash; n < 5 && s && *s; s = slash) {
        slash = strchr(s, '/');
        if (slash)
            *slash++ = 0;
        parts[n++] = s;
    }
    if (n < 1 || n > 4 || strcmp(parts[0], "class"))
        return -ENOENT;
    mutex_lock(&device_mutex);
    if (n == 1) {
        list_for_each_entry(p, &classes, node)
            lister_add(&l, p->cls->name, S_IFDIR | 0755);
        goto out;
    }
    struct class *cls = class_by_name_locked(parts[1]);
    if (!cls) {
        rc = -ENOENT;
        goto out;
    }
    if (n == 2) {
        list_for_each_entry(ce, &cls->p->devices, node)
            lister_add(&l, dev_name(ce->dev), S_IFDIR | 0755);
        goto out;
    }
    struct device *dev = find_in_class(cls, parts[2], 0, 0);
    if (!dev) {
        rc = -ENOENT;
        goto out;
    }
    if (n == 4) {
        /* The class and the device may both have a group of this name, and then both sets are
           listed; the path is unknown when neither has it. */
        if (!group_exists(cls->dev_groups, parts[3]) && !group_exists(dev->groups, parts[3]))
            rc = -ENOENT;
        list_groups(&l, cls->dev_groups, parts[3]);
        list_groups(&l, dev->groups, parts[3]);
        goto out;
    }
    list_groups(&l, cls->dev_groups, NULL);
    list_groups(&l, dev->groups, NULL);
    for (struct extra_file *x = dev->p->extra; x; x = x->next)
        lister_add(&l, x->attr->attr.name, S_IFREG | x->attr->attr.mode);
    if (MAJOR(dev->devt))
        lister_add(&l, "dev", S_IFREG | devt_attr.attr.mode);
out:
    mutex_unlock(&device_mutex);
    return rc;
}

/* Ends the busy mark set by a successful sysfs_lookup. The wake makes a waiting device_del look at
   active again. */
static void sysfs_done(struct device *dev)
{
    unsigned long flags;
    spin_lock_irqsave(&active_lock, flags);
    dev->p->active--;
    spin_unlock_irqrestore(&active_lock, flags);
    wake_up_all(&dev->p->active_wq);
}

/* Returns the length given by the show callback, or a negative errno, even when less was copied.
   With a size of 4 and a value of 10 bytes, buf gets 3 bytes and a NUL and the result is 10, so a
   result of size or more means the text was cut. A size of 0 copies nothing. */
long ksim_sysfs_read(const char *path, char *buf, size_t size)
{
    struct device *dev;
    const struct device_attribute *attr;
    int rc = sysfs_lookup(path, &dev, &attr);
    if (rc)
        return rc;
    long n;
    /* One read bit in the mode, whoever it is for, is enough; the task's ids are not looked at. */
    if (!attr->show || !(attr->attr.mode & S_IRUGO)) {
        n = -EACCES;
    } else {
        char *page = host_malloc(PAGE_SIZE);
        n = attr->show(dev, (struct device_attribute *)attr, page);
        /* Capped so that the copy below cannot read past the page, whatever size the caller
           passed. */
        if (n > (long)PAGE_SIZE) {
            ksim_report("sysfs show of %s returned %ld, more than a page", path, n);
            n = PAGE_SIZE;
        }
        if (n >= 0 && size) {
            size_t c = min((size_t)n, size - 1);
            memcpy(buf, page, c);
            buf[c] = 0;
        }
        host_free(page);
    }
    sysfs_done(dev);
    return n;
}

long ksim_sysfs_write(const char *path, const char *buf, size_t len)
{
    struct device *dev;
    const struct device_attribute *attr;
    int rc = sysfs_lookup(path, &dev, &attr);
    if (rc)
        return rc;
    long n;
    if (!attr->store || !(attr->attr.mode & S_IWUGO)) {
        n = -EACCES;
    } else {
        /* The store gets a page with the text and a terminating NUL. */
        char *page = host_malloc(PAGE_SIZE);
        /* Leaves the last byte for the NUL, which the zeroed page already holds. Longer text is
           cut, and the callback's result then counts from the cut length. */
        if (len > PAGE_SIZE - 1)
            len = PAGE_SIZE - 1;
        memcpy(page, buf, len);
        n = attr->store(dev, (struct device_attribute *)attr, page, len);
        host_free(page);
    }
    sysfs_done(dev);
    return n;
}

/* ---- character devices */

struct chrdev_region {
    struct chrdev_region *next;
    /* Covers the minors from baseminor up to, but not including, baseminor + count. */
    unsigned major, baseminor, count;
    char *name;
    const struct file_operations *fops;
};

static struct chrdev_region *chrdevs;

int __register_chrdev(unsigned int major, unsigned int baseminor, unsigned int count, const char *name,
                      const struct file_operations *fops)
{
    might_sleep();
    if (ksim_fault_should_fail(KSIM_FAULT_CHRDEV, "register_chrdev"))
        return -EBUSY;
    mutex_lock(&device_mutex);
    if (major == 0) {
        /* A dynamic major: the highest free one, as 4.1 picks. */
        for (unsigned m = CHRDEV_MAJOR_HASH_SIZE - 1; m > 0 && !major; m--) {
            /* A major counts as used when a region has it for whatever minors, so a dynamic major
               is not shared with an existing region. major still being 0 after the loop means that
               none was free. */
            int used = 0;
            for (struct chrdev_region *r = chrdevs; r; r = r->next)
                used |= r->major == m;
            if (!used)
                major = m;
        }
        if (!major) {
            mutex_unlock(&device_mutex);
            return -EBUSY;
        }
    } else {
        for (struct chrdev_region *r = chrdevs; r; r = r->next) {
            /* Two ranges overlap when each starts before the other ends. Against minors 0 to 7, a
               base of 4 with count 8 clashes, while a base of 8 does not. */
            if (r->major == major && baseminor < r->baseminor + r->count && baseminor + count > r->baseminor) {
                mutex_unlock(&device_mutex);
                return -EBUSY;
            }
        }
    }
    struct chrdev_region *r = host_malloc(sizeof(*r));
    r->major = major;
    r->baseminor = baseminor;
    r->count = count;
    r->name = host_strdup(name);
    r->fops = fops;
    r->next = chrdevs;
    chrdevs = r;
    mutex_unlock(&device_mutex);
    ksim_count(KC_CHRDEVS, 1);
    return (int)major;
}
EXPORT_SYMBOL(__register_chrdev);

void __unregister_chrdev(unsigned int major, unsigned int baseminor, unsigned int count, const char *name)
{
    mutex_lock(&device_mutex);
    for (struct chrdev_region **pr = &chrdevs; *pr; pr = &(*pr)->next) {
        struct chrdev_region *r = *pr;
        /* The three numbers must be those the region was registered with; name is not compared.
           When none matches, nothing is removed and the counter stays. */
        if (r->major == major && r->baseminor == baseminor && r->count == count) {
            *pr = r->next;
            mutex_unlock(&device_mutex);
            host_free(r->name);
            host_free(r);
            ksim_count(KC_CHRDEVS, -1);
            return;
        }
    }
    mutex_unlock(&device_mutex);
}
EXPORT_SYMBOL(__unregister_chrdev);

/* If several regions share a name, the one registered last is found, since new ones go in front. */
int ksim_chrdev_find(const char *name, unsigned *major, unsigned *baseminor, unsigned *count)
{
    int rc = -ENOENT;
    mutex_lock(&device_mutex);
    for (struct chrdev_region *r = chrdevs; r; r = r->next) {
        if (!strcmp(r->name, name)) {
            if (major)
                *major = r->major;
            if (baseminor)
                *baseminor = r->baseminor;
            if (count)
                *count = r->count;
            rc = 0;
            break;
        }
    }
    mutex_unlock(&device_mutex);
    return rc;
}

loff_t no_llseek(struct file *file, loff_t offset, int whence)
{
    return -ESPIPE;
}
EXPORT_SYMBOL(no_llseek);

/* Succeeds without moving the position, where no_llseek refuses the seek. */
loff_t noop_llseek(struct file *file, loff_t offset, int whence)
{
    return file->f_pos;
}
EXPORT_SYMBOL(noop_llseek);

int nonseekable_open(struct inode *inode, struct file *filp)
{
    return 0;
}
EXPORT_SYMBOL(nonseekable_open);

/* ---- files */

/* A waker hooked on one of the queues a file's poll waits on. */
struct poll_hook {
    struct poll_hook *next;
    /* The entry placed on the driver's queue; poll_hook_wake gets from it back to the hook with
       container_of. */
    wait_queue_t wait;
    wait_queue_head_t *head;
    struct ksim_file *file;
};

/* An open file and its inode in one block, so the struct file that drivers see leads back here
   with container_of. The inode belongs to this one open and is not shared by other opens of the
   same device. */
struct ksim_file {
    struct file file;
    struct inode inode;
    /* An optional source for the current flags; a nonzero return means that *flags was filled in. */
    int (*flags_get)(void *ctx, int *flags);
    void *flags_ctx;
    struct mutex poll_lock; /* the first poll with a waker hooks it */
    void (*poll_wake)(void *ctx);
    void *poll_ctx;
    struct poll_hook *poll_hooks;
};

int ksim_open_devt(uint32_t devt, int flags, struct ksim_file **out)
{
    const struct file_operations *fops = NULL;
    unsigned major = MAJOR(devt), minor = MINOR(devt);

    *out = NULL;
    mutex_lock(&device_mutex);
    for (struct chrdev_region *r = chrdevs; r; r = r->next)
        if (r->major == major && minor >= r->baseminor && minor < r->baseminor + r->count)
            fops = r->fops;
    mutex_unlock(&device_mutex);
    if (!fops)
        return -ENXIO;
    /* The reference keeps the driver's module in place while the file is open. It is given back by
       ksim_close, or below when open fails. */
    if (fops->owner && !try_module_get(fops->owner))
        return -ENXIO;
    struct ksim_file *f = host_malloc(sizeof(*f));
    f->inode.i_rdev = devt;
    f->inode.i_mode = S_IFCHR | 0600;
    f->file.f_op = fops;
    f->file.f_inode = &f->inode;
    f->file.f_flags = (unsigned)flags;
    /* O_RDWR is neither O_WRONLY nor O_RDONLY, so it gets both bits, and the other two get one
       each. ksim_read and ksim_write test these bits. */
    f->file.f_mode = ((flags & O_ACCMODE) != O_WRONLY ? FMODE_READ : 0) |
                     ((flags & O_ACCMODE) != O_RDONLY ? FMODE_WRITE : 0);
    mutex_init(&f->poll_lock);
    if (fops->open) {
        int rc = fops->open(&f->inode, &f->file);
        /* A failed open gets no release call, so what was set up here is undone on the spot and
           *out stays NULL. */
        if (rc) {
            if (fops->owner)
                module_put(fops->owner);
            mutex_destroy(&f->poll_lock);
            host_free(f);
            return rc;
        }
    }
    ksim_count(KC_FILES, 1);
    *out = f;
    return 0;
}

int ksim_open(const char *devnode, int flags, struct ksim_file **out)
{
    uint32_t devt;
    *out = NULL;
    if (ksim_devnode_find(devnode, &devt, NULL))
        return -ENOENT;
    return ksim_open_devt(devt, flags, out);
}

long ksim_ioctl(struct ksim_file *f, unsigned cmd, unsigned long arg)
{
    if (!f->file.f_op->unlocked_ioctl)
        return -ENOTTY;
    long rc = f->file.f_op->unlocked_ioctl(&f->file, cmd, arg);
    /* -ENOIOCTLCMD is an error for use inside the kernel; a program is told of an unknown command
       with -ENOTTY. */
    return rc == -ENOIOCTLCMD ? -ENOTTY : rc;
}

long ksim_compat_ioctl(struct ksim_file *f, unsigned cmd, unsigned long arg)
{
    if (!f->file.f_op->compat_ioctl)
        return -ENOTTY;
    long rc = f->file.f_op->compat_ioctl(&f->file, cmd, arg);
    return rc == -ENOIOCTLCMD ? -ENOTTY : rc;
}

long ksim_read(struct ksim_file *f, void *buf, size_t count)
{
    /* The access mode is tested before the method, so a file not opened for reading gives -EBADF
       even when the driver has no read. */
    if (!(f->file.f_mode & FMODE_READ))
        return -EBADF;
    if (!f->file.f_op->read)
        return -EINVAL;
    return f->file.f_op->read(&f->file, buf, count, &f->file.f_pos);
}

long ksim_write(struct ksim_file *f, const void *buf, size_t count)
{
    if (!(f->file.f_mode & FMODE_WRITE))
        return -EBADF;
    if (!f->file.f_op->write)
        return -EINVAL;
    return f->file.f_op->write(&f->file, buf, count, &f->file.f_pos);
}

/* The flags that may change after open. The access mode is not among them, so the f_mode computed
   at open stays right. */
#define SETFL_MASK (O_APPEND | O_NONBLOCK | O_DIRECT | O_NOATIME)

void ksim_file_set_flags(struct ksim_file *f, int flags)
{
    unsigned old = __atomic_load_n(&f->file.f_flags, __ATOMIC_RELAXED);
    /* Drivers read f_flags unlocked, as in the kernel, while a call runs. */
    __atomic_store_n(&f->file.f_flags, (old & ~SETFL_MASK) | ((unsigned)flags & SETFL_MASK), __ATOMIC_RELAXED);
}

void ksim_file_flags_source(struct ksim_file *f, int (*get)(void *ctx, int *flags), void *ctx)
{
    f->flags_get = get;
    f->flags_ctx = ctx;
}

/* Brings f_flags up to date from the flags source, if one is set and has an answer, before reading
   it. file has to be the one inside a ksim_file, since container_of steps back from it. */
unsigned int ksim_file_flags(struct file *file)
{
    struct ksim_file *f = container_of(file, struct ksim_file, file);
    int flags;

    if (f->flags_get && f->flags_get(f->flags_ctx, &flags))
        ksim_file_set_flags(f, flags);
    return __atomic_load_n(&file->f_flags, __ATOMIC_RELAXED);
}
EXPORT_SYMBOL(ksim_file_flags);

/* Runs in the context of whoever wakes the driver's queue and passes the wake on to the callback
   given to ksim_poll. The 1 reports the entry as woken. */
static int poll_hook_wake(wait_queue_t *wait, unsigned mode, int sync, void *key)
{
    struct poll_hook *h = container_of(wait, struct poll_hook, wait);
    h->file->poll_wake(h->file->poll_ctx);
    return 1;
}

/* Reached through poll_wait in the driver's poll, once for each queue it names, so a file with
   separate read and write queues gets two hooks. They are chained on the file for ksim_close to
   remove; ksim_poll holds poll_lock meanwhile. */
static void poll_hook_queue(struct file *file, wait_queue_head_t *head, poll_table *pt)
{
    struct ksim_file *f = container_of(file, struct ksim_file, file);
    struct poll_hook *h = host_malloc(sizeof(*h));

    init_waitqueue_func_entry(&h->wait, poll_hook_wake);
    h->head = head;
    h->file = f;
    h->next = f->poll_hooks;
    f->poll_hooks = h;
    add_wait_queue(head, &h->wait);
}

/* Returns the driver's ready mask, or the default mask when it has no poll. The first wake and ctx
   given stay in force until the close; those of later calls are not used. */
unsigned ksim_poll(struct ksim_file *f, void (*wake)(void *ctx), void *ctx)
{
    const struct file_operations *fops = f->file.f_op;
    poll_table pt;
    unsigned mask;

    if (!fops->poll)
        return DEFAULT_POLLMASK;
    if (wake) {
        /* Hooked once, as epoll hooks a file: the queues stay the file's. */
        mutex_lock(&f->poll_lock);
        if (!f->poll_wake) {
            /* Set before the driver's poll hooks the queues, because a wake may arrive as soon as
               the first hook is in place and would call it. */
            f->poll_wake = wake;
            f->poll_ctx = ctx;
            init_poll_funcptr(&pt, poll_hook_queue);
            /* Still under poll_lock, so another first poll at the same moment waits, finds
               poll_wake set and does not hook the queues twice. */
            mask = fops->poll(&f->file, &pt);
            mutex_unlock(&f->poll_lock);
            return mask;
        }
        mutex_unlock(&f->poll_lock);
    }
    /* With a null table the driver's poll_wait calls add no hook, and the mask alone is fetched. */
    return fops->poll(&f->file, NULL);
}

int ksim_close(struct ksim_file *f)
{
    const struct file_operations *fops = f->file.f_op;
    /* The queues may go with the release; no wake comes after this. */
    for (struct poll_hook *h = f->poll_hooks, *next; h; h = next) {
        next = h->next;
        remove_wait_queue(h->head, &h->wait);
        host_free(h);
    }
    mutex_destroy(&f->poll_lock);
    if (fops->release)
        fops->release(&f->inode, &f->file);
    /* Comes after release, which is the module's own code and needs the module to be still there. */
    if (fops->owner)
        module_put(fops->owner);
    host_free(f);
    ksim_count(KC_FILES, -1);
    return 0;
}
