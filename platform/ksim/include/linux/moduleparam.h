/* Module parameters, kept in a section ksim reads at load and through the
 * parameters' files. */
#ifndef _LINUX_MODULEPARAM_H
#define _LINUX_MODULEPARAM_H

#include <linux/types.h>
#include <linux/stringify.h>
#include <linux/stat.h>

struct kernel_param;

/* Conversions between a parameter's text and its variable. set and get receive the whole record
   and reach the variable through its arg. */
struct kernel_param_ops {
    unsigned int flags;
    int (*set)(const char *val, const struct kernel_param *kp);
    int (*get)(char *buffer, const struct kernel_param *kp);
    void (*free)(void *arg);
};

struct kernel_param {
    const char *name;
    const struct kernel_param_ops *ops;
    u16 perm;
    s8 level;
    u8 flags;
    const char *mod;
    /* Untyped address of the variable, so a mismatch with ops would go unnoticed here; the
       param_check macros catch it at build time. */
    void *arg;
};

extern const struct kernel_param_ops param_ops_byte;
extern const struct kernel_param_ops param_ops_short;
extern const struct kernel_param_ops param_ops_ushort;
extern const struct kernel_param_ops param_ops_int;
extern const struct kernel_param_ops param_ops_uint;
extern const struct kernel_param_ops param_ops_long;
extern const struct kernel_param_ops param_ops_ulong;
extern const struct kernel_param_ops param_ops_charp;
extern const struct kernel_param_ops param_ops_bool;

/* Defines a function that is not meant to be called: returning p as a pointer to type makes the
   compiler complain if the variable has another type. */
#define __param_check(name, p, type) \
    static inline type __always_unused *__check_##name(void) { return (p); }
#define param_check_byte(name, p) __param_check(name, p, unsigned char)
#define param_check_short(name, p) __param_check(name, p, short)
#define param_check_ushort(name, p) __param_check(name, p, unsigned short)
#define param_check_int(name, p) __param_check(name, p, int)
#define param_check_uint(name, p) __param_check(name, p, unsigned int)
#define param_check_long(name, p) __param_check(name, p, long)
#define param_check_ulong(name, p) __param_check(name, p, unsigned long)
#define param_check_charp(name, p) __param_check(name, p, char *)
#define param_check_bool(name, p) __param_check(name, p, bool)

/* The initializer is positional, so its order must follow struct kernel_param: level is -1 and
   flags is 0. The explicit alignment keeps records at pointer boundaries in the section, and
   __used keeps them though no code names them. */
#define module_param_cb(name, ops, arg, perm) \
    static const struct kernel_param __param_##name __used \
        __attribute__((section("__ksim_param"), aligned(sizeof(void *)))) = \
        { __stringify(name), ops, perm, -1, 0, KBUILD_MODNAME, arg }

/* name is what the user sets and value is the variable behind it. type is pasted into both
   param_check_ and param_ops_, so it must be one of the words above, such as charp, and not a C
   type such as char *. */
#define module_param_named(name, value, type, perm) \
    param_check_##type(name, &(value)); \
    module_param_cb(name, &param_ops_##type, &value, perm)

#define module_param(name, type, perm) module_param_named(name, name, type, perm)

/* Stored under the tag parm as "name:description", so _parm should be the parameter's public name,
   not that of the variable. */
#define MODULE_PARM_DESC(_parm, desc) MODULE_INFO(parm, #_parm ":" desc)

#endif
