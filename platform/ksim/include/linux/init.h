/*
 * Makes the kernel's init markers empty and types module entry and exit functions.
 */
#ifndef _LINUX_INIT_H
#define _LINUX_INIT_H

#include <linux/compiler.h>

#define __init
#define __exit
#define __initdata
#define __exitdata
#define __initconst
#define __init_or_module

typedef int (*initcall_t)(void);
typedef void (*exitcall_t)(void);

#endif
