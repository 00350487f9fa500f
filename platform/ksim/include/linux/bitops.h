/* Bit operations; the atomic ones use the compiler's atomics. */
#ifndef _LINUX_BITOPS_H
#define _LINUX_BITOPS_H

#include <linux/types.h>

#define BITS_PER_LONG 64
#define BITS_PER_LONG_LONG 64
#define BIT(nr) (1UL << (nr))
#define BIT_ULL(nr) (1ULL << (nr))
/* Bit within its word, paired with BIT_WORD() for the word's index: bit 70 is bit 6 of word 1. */
#define BIT_MASK(nr) (1UL << ((nr) % BITS_PER_LONG))
#define BIT_WORD(nr) ((nr) / BITS_PER_LONG)
/* Rounds up, so 64 bits need one word and 65 need two. */
#define BITS_TO_LONGS(nr) (((nr) + BITS_PER_LONG - 1) / BITS_PER_LONG)
/* Both ends are inclusive: GENMASK(7, 4) is 0xf0, the bits from 4 up cut with the bits up to 7.
   Needs l <= h <= 63, or a shift goes out of range. */
#define GENMASK(h, l) (((~0UL) << (l)) & (~0UL >> (BITS_PER_LONG - 1 - (h))))
#define GENMASK_ULL(h, l) (((~0ULL) << (l)) & (~0ULL >> (64 - 1 - (h))))

static inline void set_bit(long nr, volatile unsigned long *addr)
{
    __atomic_fetch_or(addr + BIT_WORD(nr), BIT_MASK(nr), __ATOMIC_SEQ_CST);
}

static inline void clear_bit(long nr, volatile unsigned long *addr)
{
    __atomic_fetch_and(addr + BIT_WORD(nr), ~BIT_MASK(nr), __ATOMIC_SEQ_CST);
}

static inline void change_bit(long nr, volatile unsigned long *addr)
{
    __atomic_fetch_xor(addr + BIT_WORD(nr), BIT_MASK(nr), __ATOMIC_SEQ_CST);
}

static inline int test_bit(long nr, const volatile unsigned long *addr)
{
    return (__atomic_load_n(addr + BIT_WORD(nr), __ATOMIC_RELAXED) & BIT_MASK(nr)) != 0;
}

/* Returns the bit's old value from the same atomic step, so of several callers racing on a clear
   bit exactly one gets 0. */
static inline int test_and_set_bit(long nr, volatile unsigned long *addr)
{
    return (__atomic_fetch_or(addr + BIT_WORD(nr), BIT_MASK(nr), __ATOMIC_SEQ_CST) & BIT_MASK(nr)) != 0;
}

static inline int test_and_clear_bit(long nr, volatile unsigned long *addr)
{
    return (__atomic_fetch_and(addr + BIT_WORD(nr), ~BIT_MASK(nr), __ATOMIC_SEQ_CST) & BIT_MASK(nr)) != 0;
}

/* Plain read-modify-write: a concurrent change to any bit of the same word can be lost, so the
   caller must keep other writers out. */
static inline void __set_bit(long nr, volatile unsigned long *addr)
{
    addr[BIT_WORD(nr)] |= BIT_MASK(nr);
}

static inline void __clear_bit(long nr, volatile unsigned long *addr)
{
    addr[BIT_WORD(nr)] &= ~BIT_MASK(nr);
}

/* Position of the most significant set bit, 1-based; 0 for 0. */
static inline int fls(unsigned int x)
{
    return x ? 32 - __builtin_clz(x) : 0;
}

static inline int fls64(u64 x)
{
    return x ? 64 - __builtin_clzll(x) : 0;
}

static inline int fls_long(unsigned long x)
{
    return fls64(x);
}

/* Zero-based, unlike fls(): __fls(8) is 3 and fls(8) is 4. x must not be 0, for which the builtin
   has no defined result. */
static inline unsigned long __fls(unsigned long x)
{
    return 63 - __builtin_clzl(x);
}

/* Position of the least significant set bit, 1-based; 0 for 0. */
static inline int ffs(int x)
{
    return __builtin_ffs(x);
}

/* Zero-based, unlike ffs(), and x must not be 0. */
static inline unsigned long __ffs(unsigned long x)
{
    return __builtin_ctzl(x);
}

/* Finds the lowest zero bit as the lowest set bit of the complement: ffz(0x7) is 3. A word of all
   ones has none and must be ruled out first. */
static inline unsigned long ffz(unsigned long x)
{
    return __builtin_ctzl(~x);
}

static inline unsigned int hweight32(unsigned int w)
{
    return __builtin_popcount(w);
}

static inline unsigned long hweight64(u64 w)
{
    return __builtin_popcountll(w);
}

#endif
