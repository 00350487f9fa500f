/*
 * Keeps time as a signed 64-bit count of nanoseconds. The count is wrapped in a union, so plain
 * arithmetic on a ktime_t does not compile and callers go through the helpers here. Differences
 * are taken in nanoseconds first and converted to coarser units afterwards.
 */
#ifndef _LINUX_KTIME_H
#define _LINUX_KTIME_H

#include <linux/time.h>
#include <linux/jiffies.h>

union ktime {
    s64 tv64;
};

typedef union ktime ktime_t;

static inline ktime_t ns_to_ktime(u64 ns)
{
    ktime_t kt = { .tv64 = (s64)ns };
    return kt;
}

/* The parts are simply added, so nsecs may exceed one second: 1 and 1500000000 give 2.5 seconds. */
static inline ktime_t ktime_set(const s64 secs, const unsigned long nsecs)
{
    return ns_to_ktime(secs * NSEC_PER_SEC + nsecs);
}

#define ktime_sub(lhs, rhs) ({ ktime_t __kt = { .tv64 = (lhs).tv64 - (rhs).tv64 }; __kt; })
#define ktime_add(lhs, rhs) ({ ktime_t __kt = { .tv64 = (lhs).tv64 + (rhs).tv64 }; __kt; })
#define ktime_add_ns(kt, nsval) ({ ktime_t __kt = { .tv64 = (kt).tv64 + (nsval) }; __kt; })
#define ktime_to_ns(kt) ((kt).tv64)

/* Division truncates toward zero: 1999 ns is 1 and -1999 ns is -1. */
static inline s64 ktime_to_us(const ktime_t kt)
{
    return kt.tv64 / NSEC_PER_USEC;
}

static inline s64 ktime_to_ms(const ktime_t kt)
{
    return kt.tv64 / NSEC_PER_MSEC;
}

/* Subtracting before converting rounds only once: 1900 to 2100 ns is 0 us, where converting each
   first would give 1. */
static inline s64 ktime_us_delta(const ktime_t later, const ktime_t earlier)
{
    return ktime_to_us(ktime_sub(later, earlier));
}

static inline struct timespec ktime_to_timespec(const ktime_t kt)
{
    return ns_to_timespec(kt.tv64);
}

/* Compares rather than subtracts, since a 64-bit difference could lose its sign when cut to int. */
static inline int ktime_compare(const ktime_t a, const ktime_t b)
{
    return a.tv64 < b.tv64 ? -1 : a.tv64 > b.tv64 ? 1 : 0;
}

#include <linux/timekeeping.h>

#endif
