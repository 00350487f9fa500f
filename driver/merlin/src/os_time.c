/* Time: sleeps, busy-waits and the monotonic millisecond clock. */
#include <linux/kernel.h>
#include <linux/delay.h>
#include <linux/ktime.h>
#include <merlin/os.h>

void os_sleep(u32 ms)
{
    msleep(ms);
}

void os_udelay(u32 us)
{
    udelay(us);
}

s64 os_get_time(void)
{
    struct timespec ts;
    ktime_get_ts(&ts);
    return (s64)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}
