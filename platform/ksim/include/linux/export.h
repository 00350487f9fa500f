/* Exported symbols. An export leaves a __ksymtab_ symbol the module build
 * checks its undefined symbols against, as the kernel's modpost does. */
#ifndef _LINUX_EXPORT_H
#define _LINUX_EXPORT_H

#define EXPORT_SYMBOL(sym) \
    extern __typeof__(sym) sym; \
    const void *const __ksymtab_##sym __attribute__((used)) = (const void *)&sym
#define EXPORT_SYMBOL_GPL(sym) EXPORT_SYMBOL(sym)

#endif
