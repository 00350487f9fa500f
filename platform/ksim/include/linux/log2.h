/*
 * Derives base-2 logarithms and power-of-two rounding from the position of the highest set bit.
 */
#ifndef _LINUX_LOG2_H
#define _LINUX_LOG2_H

#include <linux/types.h>
#include <linux/bitops.h>

static inline bool is_power_of_2(unsigned long n)
{
    return n != 0 && ((n & (n - 1)) == 0);
}

/* fls64 counts bits from 1 and gives 0 for 0, so 8 yields 3 and 0 yields -1. */
static inline int __ilog2_u64(u64 n)
{
    return fls64(n) - 1;
}

#define ilog2(n) __ilog2_u64((u64)(n))

/* Subtracting one first keeps exact powers: 8 stays 8, 9 becomes 16. */
static inline unsigned long __roundup_pow_of_two(unsigned long n)
{
    return 1UL << fls_long(n - 1);
}

#define roundup_pow_of_two(n) __roundup_pow_of_two(n)
#define rounddown_pow_of_two(n) (1UL << (fls_long(n) - 1))

#endif
