/* Delays. The sleeping ones follow the virtual clock; udelay and friends
 * busy-wait on it and may be used in atomic context. */
#ifndef _LINUX_DELAY_H
#define _LINUX_DELAY_H

#include <linux/kernel.h>

void msleep(unsigned int msecs);
unsigned long msleep_interruptible(unsigned int msecs);
void usleep_range(unsigned long min, unsigned long max);
void udelay(unsigned long usecs);
void ndelay(unsigned long nsecs);
void mdelay(unsigned long msecs);

static inline void ssleep(unsigned int seconds)
{
    msleep(seconds * 1000);
}

#endif
