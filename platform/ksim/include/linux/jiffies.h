/* Ticks of ksim's virtual clock (HZ 250, starting five minutes before the
 * 32-bit wrap as the kernel's does). */
#ifndef _LINUX_JIFFIES_H
#define _LINUX_JIFFIES_H

#include <linux/types.h>

#define HZ 250
#define USER_HZ 100
/* -300 * 250 is -75000, which as an unsigned int is 4294892296. Passing through unsigned int keeps
   the upper half of a 64-bit long zero instead of sign-extending it. */
#define INITIAL_JIFFIES ((unsigned long)(unsigned int)(-300 * HZ))

unsigned long ksim_jiffies(void);
u64 get_jiffies_64(void);
/* Each mention calls the clock again, so copy it to a variable where one moment is meant. */
#define jiffies (ksim_jiffies())
#define jiffies_64 (get_jiffies_64())

unsigned int jiffies_to_msecs(const unsigned long j);
unsigned int jiffies_to_usecs(const unsigned long j);
u64 jiffies_to_nsecs(const unsigned long j);
unsigned long msecs_to_jiffies(const unsigned int m);
unsigned long usecs_to_jiffies(const unsigned int u);
unsigned long nsecs_to_jiffies(u64 n);

/* The signed difference keeps the order right across a wrap, provided the two times lie less than
   half the range apart: a = 5 and b = ULONG_MAX give -6, so a is after b. */
#define time_after(a, b) ((long)((b) - (a)) < 0)
#define time_before(a, b) time_after(b, a)
#define time_after_eq(a, b) ((long)((a) - (b)) >= 0)
#define time_before_eq(a, b) time_after_eq(b, a)
#define time_in_range(a, b, c) (time_after_eq(a, b) && time_before_eq(a, c))
#define time_is_before_jiffies(a) time_after(jiffies, a)
#define time_is_after_jiffies(a) time_before(jiffies, a)

#endif
