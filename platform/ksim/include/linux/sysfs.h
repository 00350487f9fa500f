/* Attributes shown as files under /sys. */
#ifndef _LINUX_SYSFS_H
#define _LINUX_SYSFS_H

#include <linux/types.h>
#include <linux/stringify.h>
#include <linux/stat.h>

struct kobject;

struct attribute {
    const char *name;
    umode_t mode;
};

struct bin_attribute;

struct attribute_group {
    const char *name;
    /* Returns the mode to use for the attribute, where 0 hides it. */
    umode_t (*is_visible)(struct kobject *kobj, struct attribute *attr, int index);
    /* The array ends with a NULL entry. */
    struct attribute **attrs;
    struct bin_attribute **bin_attrs;
};

#define __ATTR(_name, _mode, _show, _store) { \
    .attr = { .name = __stringify(_name), .mode = (_mode) }, \
    .show = _show, \
    .store = _store }
/* Pastes names together: __ATTR_RO(speed) needs speed_show to be declared already and yields a
   file "speed" with mode 0444. The store callback stays NULL. */
#define __ATTR_RO(_name) { .attr = { .name = __stringify(_name), .mode = S_IRUGO }, .show = _name##_show }
#define __ATTR_WO(_name) { .attr = { .name = __stringify(_name), .mode = S_IWUSR }, .store = _name##_store }
#define __ATTR_RW(_name) __ATTR(_name, (S_IWUSR | S_IRUGO), _name##_show, _name##_store)

/* ATTRIBUTE_GROUPS(foo) expects an array foo_attrs and defines foo_group and the NULL-terminated
   foo_groups. The last line has no semicolon, so the user supplies it. */
#define ATTRIBUTE_GROUPS(_name) \
    static const struct attribute_group _name##_group = { .attrs = _name##_attrs }; \
    static const struct attribute_group *_name##_groups[] = { &_name##_group, NULL }

#endif
