/* The compiler's own variable-argument macros (the build adds its include
 * directory with -isystem, as the kernel's does). */
#ifndef _LINUX_STDARG_H
#define _LINUX_STDARG_H
#include <stdarg.h>
#endif
