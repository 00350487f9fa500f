/*
 * Provides time records in seconds plus a fraction, the unit constants between them, and
 * conversions to and from a single signed nanosecond count.
 */
#ifndef _LINUX_TIME_H
#define _LINUX_TIME_H

#include <linux/types.h>

#define MSEC_PER_SEC 1000L
#define USEC_PER_MSEC 1000L
#define NSEC_PER_USEC 1000L
#define NSEC_PER_MSEC 1000000L
#define USEC_PER_SEC 1000000L
#define NSEC_PER_SEC 1000000000L

struct timespec {
    time_t tv_sec;
    long tv_nsec;
};

struct timeval {
    time_t tv_sec;
    long tv_usec;
};

struct timespec64 {
    s64 tv_sec;
    long tv_nsec;
};

static inline s64 timespec_to_ns(const struct timespec *ts)
{
    /* The cast makes the product 64 bits wide whatever the width of time_t; {1 s, 500 ns} gives
       1000000500. */
    return ((s64)ts->tv_sec * NSEC_PER_SEC) + ts->tv_nsec;
}

static inline s64 timeval_to_ns(const struct timeval *tv)
{
    /* Microseconds are scaled before adding: {2 s, 5 us} gives 2000005000. */
    return ((s64)tv->tv_sec * NSEC_PER_SEC) + tv->tv_usec * NSEC_PER_USEC;
}

struct timespec ns_to_timespec(const s64 nsec);
struct timeval ns_to_timeval(const s64 nsec);

void do_gettimeofday(struct timeval *tv);
void getnstimeofday(struct timespec *ts);
void getrawmonotonic(struct timespec *ts);
unsigned long get_seconds(void);

#include <linux/timekeeping.h>

#endif
