/* do_div as the kernel defines it: n (a u64 lvalue) becomes n / base and
 * the remainder is the result. */
#ifndef _ASM_DIV64_H
#define _ASM_DIV64_H

#include <linux/types.h>

#define do_div(n, base) ({ \
    u32 __base = (base); \
    u32 __rem = (u32)((u64)(n) % __base); \
    (n) = (u64)(n) / __base; \
    __rem; })

#endif
