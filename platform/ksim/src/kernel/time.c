/* Clocks, delays and timers on the virtual clock. */
#include <linux/kernel.h>
#include <linux/jiffies.h>
#include <linux/ktime.h>
#include <linux/delay.h>
#include <linux/timer.h>
#include <linux/wait.h>
#include <linux/spinlock.h>
#include "internal.h"

/* Serves the kernel's time calls from two host clocks: jiffies and the monotonic calls read the
   virtual clock, the wall-time calls read host_realtime_ns(). Delays push the virtual clock
   forward, while sleeps give up the CPU. Pending timers sit on one list under timer_lock;
   mod_timer() queues them and wakes a service thread, started on first use, which unlinks a due
   timer and runs its callback outside the lock. timer_running names the timer in its callback, and
   del_timer_sync() waits for it to change. */
#define JIFFY_NS (NSEC_PER_SEC / HZ)

/* Computed from the clock at each call, with no tick to count it up, so it jumps along with
   ksim_clock_advance() and with delays. */
unsigned long ksim_jiffies(void)
{
    return INITIAL_JIFFIES + (unsigned long)(host_vclock_ns() / JIFFY_NS);
}
EXPORT_SYMBOL(ksim_jiffies);

u64 get_jiffies_64(void)
{
    return ksim_jiffies();
}
EXPORT_SYMBOL(get_jiffies_64);

unsigned int jiffies_to_msecs(const unsigned long j)
{
    return (unsigned int)(j * (MSEC_PER_SEC / HZ));
}
EXPORT_SYMBOL(jiffies_to_msecs);

unsigned int jiffies_to_usecs(const unsigned long j)
{
    return (unsigned int)(j * (USEC_PER_SEC / HZ));
}
EXPORT_SYMBOL(jiffies_to_usecs);

u64 jiffies_to_nsecs(const unsigned long j)
{
    return (u64)j * JIFFY_NS;
}
EXPORT_SYMBOL(jiffies_to_nsecs);

/* Rounded up, as the kernel's: a wait is never shorter than asked. */
unsigned long msecs_to_jiffies(const unsigned int m)
{
    /* Values above INT_MAX turn negative in the cast and mean no timeout at all. */
    if ((int)m < 0)
        return MAX_SCHEDULE_TIMEOUT;
    /* If HZ were 250, a jiffy would be 4 ms and 9 ms would give (9 + 3) / 4 = 3 jiffies. A request
       of 0 stays 0. */
    return (m + (MSEC_PER_SEC / HZ) - 1) / (MSEC_PER_SEC / HZ);
}
EXPORT_SYMBOL(msecs_to_jiffies);

unsigned long usecs_to_jiffies(const unsigned int u)
{
    return (u + (USEC_PER_SEC / HZ) - 1) / (USEC_PER_SEC / HZ);
}
EXPORT_SYMBOL(usecs_to_jiffies);

unsigned long nsecs_to_jiffies(u64 n)
{
    return (unsigned long)((n + JIFFY_NS - 1) / JIFFY_NS);
}
EXPORT_SYMBOL(nsecs_to_jiffies);

struct timespec ns_to_timespec(const s64 nsec)
{
    struct timespec ts;
    s64 sec = nsec / NSEC_PER_SEC;
    s64 rem = nsec % NSEC_PER_SEC;
    /* Division rounds toward zero, but tv_nsec must lie between 0 and 999999999. For -1 ns the
       quotient is 0 and the remainder -1, which become -1 s and 999999999 ns. */
    if (rem < 0) {
        sec--;
        rem += NSEC_PER_SEC;
    }
    ts.tv_sec = (time_t)sec;
    ts.tv_nsec = (long)rem;
    return ts;
}
EXPORT_SYMBOL(ns_to_timespec);

struct timeval ns_to_timeval(const s64 nsec)
{
    struct timespec ts = ns_to_timespec(nsec);
    struct timeval tv = { ts.tv_sec, ts.tv_nsec / 1000 };
    return tv;
}
EXPORT_SYMBOL(ns_to_timeval);

ktime_t ktime_get(void)
{
    return ns_to_ktime((u64)host_vclock_ns());
}
EXPORT_SYMBOL(ktime_get);

/* Raw, boot-time and plain monotonic time are one and the same clock here, so values from them can
   be compared and subtracted freely. */
ktime_t ktime_get_raw(void)
{
    return ktime_get();
}
EXPORT_SYMBOL(ktime_get_raw);

ktime_t ktime_get_boottime(void)
{
    return ktime_get();
}
EXPORT_SYMBOL(ktime_get_boottime);

ktime_t ktime_get_real(void)
{
    return ns_to_ktime((u64)host_realtime_ns());
}
EXPORT_SYMBOL(ktime_get_real);

u64 ktime_get_ns(void)
{
    return (u64)host_vclock_ns();
}
EXPORT_SYMBOL(ktime_get_ns);

u64 ktime_get_raw_ns(void)
{
    return (u64)host_vclock_ns();
}
EXPORT_SYMBOL(ktime_get_raw_ns);

u64 ktime_get_real_ns(void)
{
    return (u64)host_realtime_ns();
}
EXPORT_SYMBOL(ktime_get_real_ns);

s64 ktime_get_seconds(void)
{
    return host_vclock_ns() / NSEC_PER_SEC;
}
EXPORT_SYMBOL(ktime_get_seconds);

s64 ktime_get_real_seconds(void)
{
    return host_realtime_ns() / NSEC_PER_SEC;
}
EXPORT_SYMBOL(ktime_get_real_seconds);

void ktime_get_ts(struct timespec *ts)
{
    *ts = ns_to_timespec(host_vclock_ns());
}
EXPORT_SYMBOL(ktime_get_ts);

void ktime_get_ts64(struct timespec64 *ts)
{
    s64 ns = host_vclock_ns();
    ts->tv_sec = ns / NSEC_PER_SEC;
    ts->tv_nsec = (long)(ns % NSEC_PER_SEC);
}
EXPORT_SYMBOL(ktime_get_ts64);

void getrawmonotonic(struct timespec *ts)
{
    ktime_get_ts(ts);
}
EXPORT_SYMBOL(getrawmonotonic);

void getnstimeofday(struct timespec *ts)
{
    *ts = ns_to_timespec(host_realtime_ns());
}
EXPORT_SYMBOL(getnstimeofday);

void do_gettimeofday(struct timeval *tv)
{
    *tv = ns_to_timeval(host_realtime_ns());
}
EXPORT_SYMBOL(do_gettimeofday);

unsigned long get_seconds(void)
{
    return (unsigned long)(host_realtime_ns() / NSEC_PER_SEC);
}
EXPORT_SYMBOL(get_seconds);

int64_t ksim_clock_ns(void)
{
    return host_vclock_ns();
}

void ksim_clock_advance(int64_t ns)
{
    /* The clock moves first, so that the settling that follows works with the new time. */
    host_vclock_advance(ns);
    ksim_events_settle();
}

void ksim_clock_set_rate(unsigned rate)
{
    host_vclock_set_rate(rate);
}

void ksim_clock_hold(void)
{
    host_vclock_hold();
}

void ksim_clock_release(void)
{
    host_vclock_release();
}

int64_t ksim_clock_lead_ns(void)
{
    return host_vclock_lead();
}

/* ---- delays */

void msleep(unsigned int msecs)
{
    /* The current jiffy is already partly over, so one more is added; without it the sleep could
       end early by up to a jiffy. */
    unsigned long timeout = msecs_to_jiffies(msecs) + 1;
    might_sleep();
    /* schedule_timeout returns the jiffies left when something wakes the task early, and the loop
       sleeps again for that remainder. */
    while (timeout)
        timeout = (unsigned long)schedule_timeout_uninterruptible((long)timeout);
}
EXPORT_SYMBOL(msleep);

unsigned long msleep_interruptible(unsigned int msecs)
{
    unsigned long timeout = msecs_to_jiffies(msecs) + 1;
    might_sleep();
    while (timeout && !signal_pending(current))
        timeout = (unsigned long)schedule_timeout_interruptible((long)timeout);
    /* Milliseconds left when a signal cut the sleep short, 0 after a full sleep. */
    return jiffies_to_msecs(timeout);
}
EXPORT_SYMBOL(msleep_interruptible);

void usleep_range(unsigned long min, unsigned long max)
{
    might_sleep();
    long long deadline = host_vclock_ns() + (long long)min * 1000;
    struct task_struct *t = current;
    __set_current_state(TASK_UNINTERRUPTIBLE);
    if (!host_sleep(t->ksim_host, &t->state, deadline))
        __set_current_state(TASK_RUNNING);
}
EXPORT_SYMBOL(usleep_range);

/* A delay moves the virtual clock up to its end and returns once the model
 * events due by then have run, so it costs no CPU and a model sees it pass
 * as it would on the hardware. The clock may so run ahead of real time by
 * DELAY_AHEAD_NS at most: beyond that, and while a model holds the clock, a
 * delay waits for the clock, spinning for its first DELAY_SPIN_REAL_NS of
 * real time (a bit-banged bus waits a microsecond per clock edge, and
 * yielding would give the CPU away for a time slice on a loaded machine),
 * then letting others run. */
#define DELAY_AHEAD_NS 2000000LL
#define DELAY_SPIN_REAL_NS 100000LL

void ndelay(unsigned long nsecs)
{
    long long deadline, spun = -1;
    /* a hard handler's delay lets the hardware run on, as on a real CPU */
    int held = current->ksim_hardirq_clock;
    /* The hold must be given up before the clock is asked to pass, since a held clock keeps the
       loop below waiting. It is taken again only after the events up to the deadline have settled. */
    if (held)
        host_vclock_release();
    /* Sets the deadline once. Later tries pass that same deadline, so time spent waiting is not
       added to the delay. */
    int passed = host_vclock_pass_in((long long)nsecs, DELAY_AHEAD_NS, &deadline);
    while (!passed) {
        /* The spin limit is set at the first failed try, so a delay that passes at once does not
           read the real clock. */
        if (spun < 0)
            spun = host_real_ns() + DELAY_SPIN_REAL_NS;
        if (host_real_ns() < spun)
            host_cpu_relax();
        else
            host_yield();
        passed = host_vclock_pass(deadline, DELAY_AHEAD_NS);
    }
    ksim_events_settle_until(deadline);
    if (held)
        host_vclock_hold();
}
EXPORT_SYMBOL(ndelay);

void udelay(unsigned long usecs)
{
    ndelay(usecs * 1000);
}
EXPORT_SYMBOL(udelay);

void mdelay(unsigned long msecs)
{
    ndelay(msecs * 1000000);
}
EXPORT_SYMBOL(mdelay);

/* ---- timers */

static DEFINE_SPINLOCK(timer_lock);
/* Pending timers in the order they were armed, not by expiry, which is why the thread has to scan
   the list. */
static LIST_HEAD(timer_list_head);
static DECLARE_WAIT_QUEUE_HEAD(timer_wq);
static DECLARE_WAIT_QUEUE_HEAD(timer_done_wq);
/* The timer whose callback is running, or NULL. Written under timer_lock, and used to compare
   addresses only. */
static struct timer_list *timer_running;
static struct task_struct *timer_task;
/* Raised at each arming, so the thread can tell that the wait it worked out is out of date. */
static unsigned long timer_generation;

static int timer_thread(void *unused)
{
    for (;;) {
        unsigned long flags;
        struct timer_list *due = NULL;
        long wait = MAX_SCHEDULE_TIMEOUT;
        unsigned long gen;

        spin_lock_irqsave(&timer_lock, flags);
        /* Read under the same lock as the scan. A timer armed after the unlock changes the number,
           and the wait at the end then returns at once instead of sleeping past the new timer. */
        gen = timer_generation;
        struct timer_list *t;
        list_for_each_entry(t, &timer_list_head, entry) {
            /* The signed difference stays right when jiffies wraps: with jiffies 3 below the wrap
               and expires at 5, left is 8. */
            long left = (long)(t->expires - jiffies);
            if (left <= 0) {
                due = t;
                break;
            }
            if (left < wait)
                wait = left;
        }
        if (due) {
            /* Unlinked and marked idle before the callback, so the callback may arm its own timer
               again. timer_running is set in the same locked section, so del_timer_sync() sees the
               timer either pending or running. */
            list_del_init(&due->entry);
            due->ksim_pending = 0;
            timer_running = due;
            ksim_count(KC_TIMERS, -1);
        }
        spin_unlock_irqrestore(&timer_lock, flags);
        if (due) {
            /* Timer callbacks run in soft-interrupt context. */
            current->ksim_preempt += SOFTIRQ_OFFSET;
            due->function(due->data);
            current->ksim_preempt -= SOFTIRQ_OFFSET;
            spin_lock_irqsave(&timer_lock, flags);
            /* From here on the timer itself is not touched, since its callback may have freed it. */
            timer_running = NULL;
            spin_unlock_irqrestore(&timer_lock, flags);
            wake_up_all(&timer_done_wq);
            continue;
        }
        /* Sleeps until the nearest expiry found in the scan, or without limit when the list was
           empty. */
        wait_event_timeout(timer_wq, READ_ONCE(timer_generation) != gen, wait);
    }
    return 0;
}

/* ksim_pending alone tells whether the timer is queued, so the links may stay NULL until
   mod_timer() fills them. Calling this on a pending timer would leave it on the list with broken
   links. */
void init_timer(struct timer_list *timer)
{
    timer->entry.next = NULL;
    timer->entry.prev = NULL;
    timer->ksim_pending = 0;
}
EXPORT_SYMBOL(init_timer);

/* Called with timer_lock held, which protects the counter and keeps two callers from both starting
   the thread. */
static void timer_kick(void)
{
    timer_generation++;
    if (!timer_task)
        timer_task = ksim_service_thread(timer_thread, NULL, "ktimersoftd");
}

int mod_timer(struct timer_list *timer, unsigned long expires)
{
    unsigned long flags;
    int was_pending;
    spin_lock_irqsave(&timer_lock, flags);
    /* KC_TIMERS counts pending timers, so it rises only when an idle timer is armed; one already
       pending is just moved to the tail with its new expiry. */
    was_pending = timer->ksim_pending;
    if (was_pending)
        list_del(&timer->entry);
    else
        ksim_count(KC_TIMERS, 1);
    timer->expires = expires;
    timer->ksim_pending = 1;
    list_add_tail(&timer->entry, &timer_list_head);
    timer_kick();
    spin_unlock_irqrestore(&timer_lock, flags);
    wake_up(&timer_wq);
    return was_pending;
}
EXPORT_SYMBOL(mod_timer);

void add_timer(struct timer_list *timer)
{
    /* A pending timer is reported and then armed again all the same. */
    if (timer->ksim_pending)
        ksim_report("add_timer of a pending timer");
    mod_timer(timer, timer->expires);
}
EXPORT_SYMBOL(add_timer);

/* Stops a timer that has not fired yet and returns 1 for it. A callback already running is not
   waited for, so the timer's memory may still be in use on return. */
int del_timer(struct timer_list *timer)
{
    unsigned long flags;
    int was_pending;
    spin_lock_irqsave(&timer_lock, flags);
    was_pending = timer->ksim_pending;
    if (was_pending) {
        list_del_init(&timer->entry);
        timer->ksim_pending = 0;
        ksim_count(KC_TIMERS, -1);
    }
    spin_unlock_irqrestore(&timer_lock, flags);
    return was_pending;
}
EXPORT_SYMBOL(del_timer);

int del_timer_sync(struct timer_list *timer)
{
    int was_pending = del_timer(timer);
    /* Only the service thread can clear timer_running, so waiting for it on that thread would not
       end. The test is on the thread and so covers a call from any callback. */
    if (current == timer_task) {
        ksim_report("del_timer_sync called from the timer's own callback");
        return was_pending;
    }
    might_sleep();
    wait_event(timer_done_wq, READ_ONCE(timer_running) != timer);
    return was_pending;
}
EXPORT_SYMBOL(del_timer_sync);

int timer_pending(const struct timer_list *timer)
{
    return READ_ONCE(timer->ksim_pending);
}
EXPORT_SYMBOL(timer_pending);
