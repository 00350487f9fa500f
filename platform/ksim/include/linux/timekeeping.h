/* Clocks: monotonic and raw clocks follow ksim's virtual clock; wall time
 * is the real clock moved along with it. */
#ifndef _LINUX_TIMEKEEPING_H
#define _LINUX_TIMEKEEPING_H

#include <linux/types.h>

struct timespec;
struct timespec64;
union ktime;

union ktime ktime_get(void);
union ktime ktime_get_raw(void);
union ktime ktime_get_real(void);
union ktime ktime_get_boottime(void);
void ktime_get_ts(struct timespec *ts);
void ktime_get_ts64(struct timespec64 *ts);
u64 ktime_get_ns(void);
u64 ktime_get_raw_ns(void);
u64 ktime_get_real_ns(void);
s64 ktime_get_seconds(void);
s64 ktime_get_real_seconds(void);

#endif
