/* Modules: the records the module build generates, loading with
 * parameters, reference counts, module information and parameter files. */
#include <linux/module.h>
#include <linux/moduleparam.h>
#include <linux/string.h>
#include <linux/mutex.h>
#include "internal.h"

/* Finds modules, parameters and information strings in tables that the linker gathers, and drives
   modules through load and unload. A load first puts the module's parameters back to their saved
   defaults, then applies the argument string, then runs init; unload runs exit once no references
   are left. module_mutex guards the state changes but is released around init and exit. Parameters
   are read and written through the set and get operations of their type, which the last part
   defines, at load and later by name. */
extern struct module *__start___ksim_modules[] __attribute__((weak));
/* The linker defines __start_ and __stop_ symbols around a section whose name is a C identifier.
   Being weak, they are null if no object adds to the section, which the lookups test before
   walking. */
extern struct module *__stop___ksim_modules[] __attribute__((weak));
extern const struct kernel_param __start___ksim_param[] __attribute__((weak));
extern const struct kernel_param __stop___ksim_param[] __attribute__((weak));
extern const char __start___ksim_modinfo[] __attribute__((weak));
extern const char __stop___ksim_modinfo[] __attribute__((weak));

static DEFINE_MUTEX(module_mutex);

/* The value each parameter had before the first load, restored at every
 * load as a fresh module image would have it. */
struct param_default {
    struct param_default *next;
    const struct kernel_param *kp;
    /* Raw copy of the variable, large enough for the biggest size param_size returns. */
    unsigned char bytes[8];
    size_t size;
};

static struct param_default *defaults;
static int defaults_taken;

static struct module *find_module(const char *name)
{
    if (!__start___ksim_modules)
        return NULL;
    /* The table holds pointers, and null entries are skipped. */
    for (struct module **m = __start___ksim_modules; m < __stop___ksim_modules; m++)
        if (*m && !strcmp((*m)->name, name))
            return *m;
    return NULL;
}

static const struct kernel_param *find_param(const char *module, const char *name)
{
    if (!__start___ksim_param)
        return NULL;
    for (const struct kernel_param *kp = __start___ksim_param; kp < __stop___ksim_param; kp++)
        if (!strcmp(kp->mod, module) && !strcmp(kp->name, name))
            return kp;
    return NULL;
}

static size_t param_size(const struct kernel_param *kp)
{
    if (kp->ops == &param_ops_byte || kp->ops == &param_ops_bool)
        return 1;
    if (kp->ops == &param_ops_short || kp->ops == &param_ops_ushort)
        return 2;
    if (kp->ops == &param_ops_int || kp->ops == &param_ops_uint)
        return 4;
    /* Covers long, unsigned long and the char pointer of charp. A narrower new type needs a line
       of its own above, because this size is copied out of the variable and later back into it. */
    return 8;
}

static void take_defaults(void)
{
    if (defaults_taken || !__start___ksim_param)
        return;
    /* Set so that the copy is made once only. A second pass would record values that an earlier
       load had already changed. */
    defaults_taken = 1;
    for (const struct kernel_param *kp = __start___ksim_param; kp < __stop___ksim_param; kp++) {
        struct param_default *d = host_malloc(sizeof(*d));
        d->kp = kp;
        d->size = param_size(kp);
        memcpy(d->bytes, kp->arg, d->size);
        d->next = defaults;
        defaults = d;
    }
}

static void restore_defaults(const char *module)
{
    for (struct param_default *d = defaults; d; d = d->next)
        if (!strcmp(d->kp->mod, module))
            memcpy(d->kp->arg, d->bytes, d->size);
}

int ksim_module_load(const char *name, const char *args)
{
    struct module *mod;
    int rc;

    mutex_lock(&module_mutex);
    mod = find_module(name);
    if (!mod) {
        mutex_unlock(&module_mutex);
        return -ENOENT;
    }
    /* COMING is refused as well, so a module cannot be loaded again while its init is still
       running. */
    if (mod->state == MODULE_STATE_LIVE || mod->state == MODULE_STATE_COMING) {
        mutex_unlock(&module_mutex);
        return -EEXIST;
    }
    /* Both steps must come before parsing: the defaults are saved before any argument changes
       them, and a parameter not named this time does not keep its value from the last load. */
    take_defaults();
    restore_defaults(name);
    char buf[512];
    /* A private copy, because the parser writes terminators into it. It holds 511 characters and
       drops what is beyond. */
    strlcpy(buf, args ? args : "", sizeof buf);
    for (char *s = buf, *next; s && *s; s = next) {
        while (*s == ' ')
            s++;
        /* Cuts one word off at the next space and steps next past it. For "a=1 flag" the first
           round has s "a" and eq "1"; the second has s "flag" and eq null, which bool takes as set
           and the number types refuse. */
        next = strchr(s, ' ');
        if (next)
            *next++ = 0;
        if (!*s)
            continue;
        char *eq = strchr(s, '=');
        if (eq)
            *eq++ = 0;
        const struct kernel_param *kp = find_param(name, s);
        if (!kp) {
            printk(KERN_WARNING "%s: Unknown parameter `%s'\n", name, s);
            mutex_unlock(&module_mutex);
            return -ENOENT;
        }
        /* An error ends the load before init, with the state unchanged. Parameters already set
           keep their new values until the next load restores the defaults. */
        rc = kp->ops->set(eq, kp);
        if (rc) {
            printk(KERN_ERR "%s: `%s' invalid for parameter `%s'\n", name, eq ? eq : "", s);
            mutex_unlock(&module_mutex);
            return rc;
        }
    }
    /* With COMING set, init runs without the lock and may load another module itself.
       try_module_get already succeeds in this state, while unload still refuses. */
    mod->state = MODULE_STATE_COMING;
    atomic_set(&mod->refcnt, 0);
    mutex_unlock(&module_mutex);
    rc = mod->init ? mod->init() : 0;
    mutex_lock(&module_mutex);
    /* A failed init returns the module to UNFORMED, so it can be loaded again. A module without
       init goes straight to LIVE. */
    mod->state = rc ? MODULE_STATE_UNFORMED : MODULE_STATE_LIVE;
    mutex_unlock(&module_mutex);
    return rc;
}

int ksim_module_unload(const char *name)
{
    struct module *mod;
    mutex_lock(&module_mutex);
    mod = find_module(name);
    if (!mod || mod->state != MODULE_STATE_LIVE) {
        mutex_unlock(&module_mutex);
        return -ENOENT;
    }
    /* A module without an exit function can never be unloaded and also answers -EBUSY. */
    if (atomic_read(&mod->refcnt) > 0 || !mod->exit) {
        mutex_unlock(&module_mutex);
        return -EBUSY;
    }
    /* Set before exit runs, so that try_module_get hands out no new references during the
       teardown. */
    mod->state = MODULE_STATE_GOING;
    mutex_unlock(&module_mutex);
    mod->exit();
    mutex_lock(&module_mutex);
    mod->state = MODULE_STATE_UNFORMED;
    mutex_unlock(&module_mutex);
    return 0;
}

int ksim_module_refcount(const char *name)
{
    struct module *mod = find_module(name);
    return mod ? atomic_read(&mod->refcnt) : -ENOENT;
}

bool try_module_get(struct module *module)
{
    /* Null stands for code built into the kernel, which has no module to hold, so the get succeeds
       without counting. module_put ignores null to match. */
    if (!module)
        return true;
    if (module->state != MODULE_STATE_LIVE && module->state != MODULE_STATE_COMING)
        return false;
    atomic_inc(&module->refcnt);
    ksim_count(KC_MODULE_REFS, 1);
    return true;
}
EXPORT_SYMBOL(try_module_get);

void __module_get(struct module *module)
{
    /* Unlike try_module_get this does not look at the state, so the caller must already know the
       module will stay. */
    if (module) {
        atomic_inc(&module->refcnt);
        ksim_count(KC_MODULE_REFS, 1);
    }
}
EXPORT_SYMBOL(__module_get);

void module_put(struct module *module)
{
    if (!module)
        return;
    if (atomic_dec_return(&module->refcnt) < 0)
        ksim_report("module_put of %s below zero", module->name);
    ksim_count(KC_MODULE_REFS, -1);
}
EXPORT_SYMBOL(module_put);

int module_refcount(struct module *mod)
{
    return atomic_read(&mod->refcnt);
}
EXPORT_SYMBOL(module_refcount);

int ksim_modinfo(const char *module, const char *tag, int index, char *buf, size_t size)
{
    size_t mlen = strlen(module), tlen = strlen(tag);
    if (!__start___ksim_modinfo)
        return -ENOENT;
    for (const char *s = __start___ksim_modinfo; s < __stop___ksim_modinfo; s += strlen(s) + 1) {
        if (!*s)
            continue;
        /* Entries read "module.tag=value". The tests run left to right, so no character is read
           before the ones ahead of it have matched, and index drops only on a full match: index 1
           gives the second entry with this tag. */
        if (!strncmp(s, module, mlen) && s[mlen] == '.' && !strncmp(s + mlen + 1, tag, tlen) &&
            s[mlen + 1 + tlen] == '=' && index-- == 0) {
            /* Skips the dot and the equals sign: for "foo.alias=x" the value starts at 3 + 5 + 2 =
               10. */
            strlcpy(buf, s + mlen + tlen + 2, size);
            return 0;
        }
    }
    return -ENOENT;
}

int ksim_param_get(const char *module, const char *param, char *buf, size_t size)
{
    char page[4096];
    const struct kernel_param *kp = find_param(module, param);
    if (!kp)
        return -ENOENT;
    /* The getter is told no size, so its output must fit in page. The length returned is that of
       the full text, even if strlcpy cuts the copy in buf. */
    int n = kp->ops->get(page, kp);
    if (n < 0)
        return n;
    strlcpy(buf, page, size);
    return n;
}

int ksim_param_set(const char *module, const char *param, const char *value)
{
    const struct kernel_param *kp = find_param(module, param);
    if (!kp)
        return -ENOENT;
    /* One write bit for user, group or others is enough: 0644 passes, 0444 gives -EACCES. The load
       path does not ask, so a read-only parameter can still be set by a load argument. */
    if (!(kp->perm & S_IWUGO))
        return -EACCES;
    return kp->ops->set(value, kp);
}

int ksim_param_mode(const char *module, const char *param)
{
    const struct kernel_param *kp = find_param(module, param);
    /* A mode of 0 is a valid answer, so callers must test for a negative value to detect a missing
       parameter. */
    return kp ? kp->perm : -ENOENT;
}

/* ---- parameter types */

#define PARAM_INT_OPS(type, name, parse, fmt) \
    static int param_set_##name(const char *val, const struct kernel_param *kp) \
    { \
        if (!val) \
            return -EINVAL; \
        return parse(val, 0, (type *)kp->arg); \
    } \
    static int param_get_##name(char *buffer, const struct kernel_param *kp) \
    { \
        return sprintf(buffer, fmt, *(type *)kp->arg); \
    } \
    const struct kernel_param_ops param_ops_##name = { .set = param_set_##name, .get = param_get_##name }; \
    EXPORT_SYMBOL(param_ops_##name)

/* The setters parse with base 0, so the prefix decides: "0x10" is 16 and "010" is 8. The getters
   add no newline. */
PARAM_INT_OPS(unsigned char, byte, kstrtou8, "%hhu");
PARAM_INT_OPS(unsigned short, ushort, kstrtou16, "%hu");
PARAM_INT_OPS(int, int, kstrtoint, "%d");
PARAM_INT_OPS(unsigned int, uint, kstrtouint, "%u");
PARAM_INT_OPS(long, long, kstrtol, "%ld");
PARAM_INT_OPS(unsigned long, ulong, kstrtoul, "%lu");

static int kstrtos16(const char *s, unsigned int base, short *res)
{
    int v;
    int rc = kstrtoint(s, base, &v);
    if (rc)
        return rc;
    /* Parsed as int first and then narrowed, so 40000 gives -ERANGE instead of wrapping to a
       negative short. On an error the target is left alone. */
    if (v < SHRT_MIN || v > SHRT_MAX)
        return -ERANGE;
    *res = (short)v;
    return 0;
}
PARAM_INT_OPS(short, short, kstrtos16, "%hd");

static int param_set_bool(const char *val, const struct kernel_param *kp)
{
    /* No value means "set". */
    return strtobool(val ? val : "1", (bool *)kp->arg);
}

static int param_get_bool(char *buffer, const struct kernel_param *kp)
{
    return sprintf(buffer, "%c", *(bool *)kp->arg ? 'Y' : 'N');
}

const struct kernel_param_ops param_ops_bool = { .set = param_set_bool, .get = param_get_bool };
EXPORT_SYMBOL(param_ops_bool);

/* Values set so far; an earlier one may still be in use, so all stay. */
struct charp_value {
    struct charp_value *next;
    /* Allocated together with the node, so the stored pointer is good as long as the node is. */
    char text[];
};
static struct charp_value *charp_values;
static DEFINE_SPINLOCK(charp_lock);

static int param_set_charp(const char *val, const struct kernel_param *kp)
{
    if (!val)
        return -EINVAL;
    size_t n = strlen(val);
    /* Up to 1024 characters are accepted, not counting the terminator. */
    if (n > 1024)
        return -ENOSPC;
    struct charp_value *v = host_malloc(sizeof(*v) + n + 1);
    /* The text has to be copied, since during a load val points into the stack buffer of
       ksim_module_load. */
    memcpy(v->text, val, n + 1);
    unsigned long flags;
    spin_lock_irqsave(&charp_lock, flags);
    v->next = charp_values;
    charp_values = v;
    spin_unlock_irqrestore(&charp_lock, flags);
    *(char **)kp->arg = v->text;
    return 0;
}

static int param_get_charp(char *buffer, const struct kernel_param *kp)
{
    const char *v = *(char **)kp->arg;
    /* A parameter never given a value may hold a null pointer and reads as "(null)". */
    return sprintf(buffer, "%s", v ? v : "(null)");
}

const struct kernel_param_ops param_ops_charp = { .set = param_set_charp, .get = param_get_charp };
EXPORT_SYMBOL(param_ops_charp);
