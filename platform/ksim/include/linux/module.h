/* Modules. The module build generates the module record (as modpost writes
 * the kernel's .mod.c); ksim loads a module by name, with parameters, and
 * refuses to unload one that is in use. */
#ifndef _LINUX_MODULE_H
#define _LINUX_MODULE_H

#include <linux/kernel.h>
#include <linux/init.h>
#include <linux/stringify.h>
#include <linux/atomic.h>
#include <linux/moduleparam.h>
#include <linux/export.h>

enum module_state {
    MODULE_STATE_LIVE,
    MODULE_STATE_COMING,
    MODULE_STATE_GOING,
    MODULE_STATE_UNFORMED,
};

struct module {
    enum module_state state;
    const char *name;
    int (*init)(void);
    void (*exit)(void);
    atomic_t refcnt;
    void *ksim;
};

extern struct module __this_module;
#define THIS_MODULE (&__this_module)

/* The alias exports the module's own function under the fixed name init_module, so initfn must be
   defined in the same source file and a module can have just one. The unused inline function
   exists to have the compiler check initfn against initcall_t. */
#define module_init(initfn) \
    static inline initcall_t __maybe_unused __inittest(void) { return initfn; } \
    int init_module(void) __attribute__((alias(#initfn)))
#define module_exit(exitfn) \
    static inline exitcall_t __maybe_unused __exittest(void) { return exitfn; } \
    void cleanup_module(void) __attribute__((alias(#exitfn)))

/* Stores one string such as "foo.license=GPL" in the section. __used keeps it although no code
   refers to it, and aligned(1) avoids alignment padding between strings. info has to be a string
   literal, as it is joined at compile time. */
#define MODULE_INFO(tag, info) \
    static const char __UNIQUE_ID(tag)[] __used __attribute__((section("__ksim_modinfo"), aligned(1))) = \
        KBUILD_MODNAME "." __stringify(tag) "=" info
#define MODULE_LICENSE(_license) MODULE_INFO(license, _license)
#define MODULE_AUTHOR(_author) MODULE_INFO(author, _author)
#define MODULE_DESCRIPTION(_description) MODULE_INFO(description, _description)
#define MODULE_VERSION(_version) MODULE_INFO(version, _version)
#define MODULE_ALIAS(_alias) MODULE_INFO(alias, _alias)
#define MODULE_SOFTDEP(_softdep) MODULE_INFO(softdep, _softdep)
#define MODULE_FIRMWARE(_firmware) MODULE_INFO(firmware, _firmware)
/* Declares a second symbol for the table whose name carries the bus type and table name; the table
   must be defined in the same source file. */
#define MODULE_DEVICE_TABLE(type, name) \
    extern __typeof__(name) __mod_##type##__##name##_device_table __attribute__((unused, alias(__stringify(name))))

/* Can fail, so check the result before relying on the module; __module_get returns nothing and
   suits a caller that already holds a reference. */
bool try_module_get(struct module *module);
void __module_get(struct module *module);
void module_put(struct module *module);
int module_refcount(struct module *mod);
#define module_name(mod) ((mod)->name)

#endif
