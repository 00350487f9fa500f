/* BUG and WARN. In ksim a warning is a reported fault (the tests fail on
 * it) and a BUG stops the process. */
#ifndef _LINUX_BUG_H
#define _LINUX_BUG_H

#include <linux/compiler.h>

void ksim_warn_slowpath(const char *file, int line, const char *cond);
void ksim_bug(const char *file, int line) __noreturn;

#define BUG() ksim_bug(__FILE__, __LINE__)
#define BUG_ON(cond) do { if (unlikely(cond)) BUG(); } while (0)

#define WARN_ON(cond) ({ \
    int __ret_warn = !!(cond); \
    if (unlikely(__ret_warn)) \
        ksim_warn_slowpath(__FILE__, __LINE__, #cond); \
    unlikely(__ret_warn); })

#define WARN(cond, fmt, ...) WARN_ON(cond)

#define WARN_ON_ONCE(cond) ({ \
    static bool __warned; \
    int __ret_warn_once = !!(cond); \
    if (unlikely(__ret_warn_once) && !__warned) { \
        __warned = true; \
        ksim_warn_slowpath(__FILE__, __LINE__, #cond); \
    } \
    unlikely(__ret_warn_once); })

#define WARN_ONCE(cond, fmt, ...) WARN_ON_ONCE(cond)

#define BUILD_BUG_ON(cond) _Static_assert(!(cond), "BUILD_BUG_ON: " #cond)

#endif
