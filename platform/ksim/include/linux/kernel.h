/* Everyday kernel helpers: arithmetic macros, formatting, number parsing. */
#ifndef _LINUX_KERNEL_H
#define _LINUX_KERNEL_H

#include <linux/stdarg.h>
#include <linux/compiler.h>
#include <linux/types.h>
#include <linux/stddef.h>
#include <linux/errno.h>
#include <linux/bug.h>
#include <linux/printk.h>
#include <linux/log2.h>

#define USHRT_MAX ((u16)(~0U))
#define SHRT_MAX ((s16)(USHRT_MAX >> 1))
/* The minimum is written as -MAX - 1 because the positive form of the smallest value does not fit
   the signed type. */
#define SHRT_MIN ((s16)(-SHRT_MAX - 1))
#define INT_MAX ((int)(~0U >> 1))
#define INT_MIN (-INT_MAX - 1)
#define UINT_MAX (~0U)
#define LONG_MAX ((long)(~0UL >> 1))
#define LONG_MIN (-LONG_MAX - 1)
#define ULONG_MAX (~0UL)
#define LLONG_MAX ((long long)(~0ULL >> 1))
#define LLONG_MIN (-LLONG_MAX - 1)
#define ULLONG_MAX (~0ULL)
#define U8_MAX ((u8)~0U)
#define S8_MAX ((s8)(U8_MAX >> 1))
#define S8_MIN ((s8)(-S8_MAX - 1))
#define U16_MAX ((u16)~0U)
#define S16_MAX ((s16)(U16_MAX >> 1))
#define S16_MIN ((s16)(-S16_MAX - 1))
#define U32_MAX ((u32)~0U)
#define S32_MAX ((s32)(U32_MAX >> 1))
#define S32_MIN ((s32)(-S32_MAX - 1))
#define U64_MAX ((u64)~0ULL)
#define S64_MAX ((s64)(U64_MAX >> 1))
#define S64_MIN ((s64)(-S64_MAX - 1))

/* Needs a real array. A pointer, such as an array parameter, would give the size of the pointer
   divided by that of an element. */
#define ARRAY_SIZE(arr) (sizeof(arr) / sizeof((arr)[0]))
/* Adding d - 1 carries any remainder into the next whole number: 10 by 4 is 13 / 4 = 3. The sum
   must not overflow the type of n. */
#define DIV_ROUND_UP(n, d) (((n) + (d) - 1) / (d))
#define DIV_ROUND_UP_ULL(ll, d) ((unsigned long long)(((unsigned long long)(ll) + (d) - 1) / (d)))
#define __ALIGN_MASK(x, mask) (((x) + (mask)) & ~(mask))
/* Rounds up to a multiple of a, which must be a power of two: 0x1001 with 0x1000 becomes 0x2000.
   The cast gives the mask the width of x, so inverting it does not clear the upper half of a
   64-bit value. */
#define ALIGN(x, a) __ALIGN_MASK(x, (__typeof__(x))(a) - 1)
#define PTR_ALIGN(p, a) ((__typeof__(p))ALIGN((unsigned long)(p), (a)))
#define IS_ALIGNED(x, a) (((x) & ((__typeof__(x))(a) - 1)) == 0)
/* Powers of two only. Filling the low bits of x - 1 and adding one leaves exact multiples alone:
   13 to 8 is (12 | 7) + 1 = 16, and 16 stays 16. */
#define round_up(x, y) ((((x) - 1) | ((__typeof__(x))((y) - 1))) + 1)
#define round_down(x, y) ((x) & ~((__typeof__(x))((y) - 1)))
/* Divides instead of masking, so y need not be a power of two: 10 to 6 is (15 / 6) * 6 = 12. Both
   arguments are free of that limit but y is evaluated more than once. */
#define roundup(x, y) ((((x) + ((y) - 1)) / (y)) * (y))
#define rounddown(x, y) ((x) - ((x) % (y)))

/* Two shifts by 16 because one shift by 32 is undefined when n is only 32 bits wide; here such an
   n simply gives 0. */
#define upper_32_bits(n) ((u32)(((n) >> 16) >> 16))
#define lower_32_bits(n) ((u32)(n))

/* The copies evaluate each argument once. Comparing their addresses has no effect at run time but
   makes the compiler complain when the two types differ. */
#define min(x, y) ({ \
    __typeof__(x) _min1 = (x); \
    __typeof__(y) _min2 = (y); \
    (void)(&_min1 == &_min2); \
    _min1 < _min2 ? _min1 : _min2; })
#define max(x, y) ({ \
    __typeof__(x) _max1 = (x); \
    __typeof__(y) _max2 = (y); \
    (void)(&_max1 == &_max2); \
    _max1 > _max2 ? _max1 : _max2; })
/* Converts both sides to the given type before comparing, so a negative value under an unsigned
   type becomes a large one. */
#define min_t(type, x, y) ({ type __min1 = (x); type __min2 = (y); __min1 < __min2 ? __min1 : __min2; })
#define max_t(type, x, y) ({ type __max1 = (x); type __max2 = (y); __max1 > __max2 ? __max1 : __max2; })
/* The upper bound is applied last, so hi wins if lo is greater than hi. */
#define clamp(val, lo, hi) min((__typeof__(val))max(val, lo), hi)
#define clamp_t(type, val, lo, hi) min_t(type, max_t(type, val, lo), hi)
#define clamp_val(val, lo, hi) clamp_t(__typeof__(val), val, lo, hi)
#define swap(a, b) do { __typeof__(a) __tmp = (a); (a) = (b); (b) = __tmp; } while (0)
/* Works in long and yields a long; LONG_MIN has no positive counterpart and must not be passed. */
#define abs(x) ({ long __x = (x); (__x < 0) ? -__x : __x; })

/* Steps back from a member to the structure around it. The typed __mptr makes the compiler check
   ptr against the member. A NULL ptr does not come out as NULL unless the member is at offset 0. */
#define container_of(ptr, type, member) ({ \
    const __typeof__(((type *)0)->member) *__mptr = (ptr); \
    (type *)((char *)__mptr - offsetof(type, member)); })

int sprintf(char *buf, const char *fmt, ...) __printf(2, 3);
int vsprintf(char *buf, const char *fmt, va_list args) __printf(2, 0);
int snprintf(char *buf, size_t size, const char *fmt, ...) __printf(3, 4);
int vsnprintf(char *buf, size_t size, const char *fmt, va_list args) __printf(3, 0);
int scnprintf(char *buf, size_t size, const char *fmt, ...) __printf(3, 4);
int vscnprintf(char *buf, size_t size, const char *fmt, va_list args) __printf(3, 0);
char *kasprintf(gfp_t gfp, const char *fmt, ...) __printf(2, 3);
char *kvasprintf(gfp_t gfp, const char *fmt, va_list args) __printf(2, 0);
int sscanf(const char *buf, const char *fmt, ...) __scanf(2, 3);

int kstrtoull(const char *s, unsigned int base, unsigned long long *res);
int kstrtoll(const char *s, unsigned int base, long long *res);
int kstrtoul(const char *s, unsigned int base, unsigned long *res);
int kstrtol(const char *s, unsigned int base, long *res);
int kstrtouint(const char *s, unsigned int base, unsigned int *res);
int kstrtoint(const char *s, unsigned int base, int *res);
int kstrtou16(const char *s, unsigned int base, u16 *res);
int kstrtou8(const char *s, unsigned int base, u8 *res);
#define kstrtou32 kstrtouint
#define kstrtos32 kstrtoint
#define kstrtou64 kstrtoull
#define kstrtos64 kstrtoll
unsigned long simple_strtoul(const char *cp, char **endp, unsigned int base);
long simple_strtol(const char *cp, char **endp, unsigned int base);

/* Sleeping-context check of every call that may sleep. */
void __might_sleep(const char *file, int line, int preempt_offset);
/* A macro so that __FILE__ and __LINE__ name the caller. */
#define might_sleep() __might_sleep(__FILE__, __LINE__, 0)
#define might_sleep_if(cond) do { if (cond) might_sleep(); } while (0)

void dump_stack(void);

/* x appears only inside __typeof__, so an ordinary expression is not evaluated; a wrong type shows
   up as a pointer comparison of unlike types. */
#define typecheck(type, x) ({ type __dummy; __typeof__(x) __dummy2; (void)(&__dummy == &__dummy2); 1; })

#endif
