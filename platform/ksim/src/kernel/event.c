/* The event scheduler of the hardware models: callbacks due at virtual
 * times, run one at a time in time order (then in the order they were
 * scheduled) on a service thread of their own, as the virtual clock reaches
 * them: in real time at the clock's rate, or at once when a test steps the
 * clock (ksim_clock_advance returns once everything then due has run). */
#include <linux/kernel.h>
#include <linux/list.h>
#include <linux/err.h>
#include <linux/sched.h>
#include "internal.h"

struct ksim_event {
    struct list_head link;
    void (*fn)(void *ctx);
    void *ctx;
    int64_t at;
    int queued;
};

static struct host_mutex *ev_lock;
static LIST_HEAD(ev_queue); /* by time, then by scheduling order */
static struct ksim_event *ev_running;
/* When the running callback was due: it may have scheduled its event anew. */
static int64_t ev_running_at;
static struct task_struct *ev_task;
static volatile long ev_sleeping;
/* Moves on whenever an event has run or left the queue; the settlers sleep
 * on it. */
static volatile int ev_seq;
static int ev_settlers;

static void events_moved(void)
{
    __atomic_add_fetch(&ev_seq, 1, __ATOMIC_SEQ_CST);
    if (__atomic_load_n(&ev_settlers, __ATOMIC_SEQ_CST))
        host_futex_wake_all(&ev_seq);
}

static void lock_events(void)
{
    host_mutex_lock_lazy(&ev_lock);
}

static void unlock_events(void)
{
    host_mutex_unlock(ev_lock);
}

static int event_thread(void *unused)
{
    struct task_struct *me = current;
    for (;;) {
        struct ksim_event *e = NULL;
        long long deadline = -1;

        lock_events();
        if (!list_empty(&ev_queue)) {
            struct ksim_event *first = list_first_entry(&ev_queue, struct ksim_event, link);
            if (first->at <= host_vclock_ns()) {
                e = first;
                list_del_init(&e->link);
                e->queued = 0;
                ev_running = e;
                ev_running_at = e->at;
            } else {
                deadline = first->at;
            }
        }
        if (!e)
            __atomic_store_n(&ev_sleeping, 1, __ATOMIC_SEQ_CST);
        unlock_events();
        if (e) {
            e->fn(e->ctx);
            lock_events();
            ev_running = NULL;
            unlock_events();
            events_moved();
            continue;
        }
        /* Woken early when an earlier event is scheduled or the clock moves. */
        host_sleep(me->ksim_host, &ev_sleeping, deadline);
    }
    return 0;
}

struct ksim_event *ksim_event_new(void (*fn)(void *ctx), void *ctx)
{
    struct ksim_event *e = host_malloc(sizeof(*e));
    INIT_LIST_HEAD(&e->link);
    e->fn = fn;
    e->ctx = ctx;
    return e;
}

void ksim_event_schedule(struct ksim_event *e, int64_t at_ns)
{
    struct task_struct *wake;
    struct ksim_event *pos;

    lock_events();
    if (e->queued)
        list_del(&e->link);
    e->at = at_ns;
    e->queued = 1;
    /* After every event due at the same time or earlier. */
    list_for_each_entry(pos, &ev_queue, link) {
        if (pos->at > at_ns)
            break;
    }
    list_add_tail(&e->link, &pos->link);
    if (!ev_task) {
        ev_task = ksim_service_thread(event_thread, NULL, "ksim-events");
        if (IS_ERR(ev_task)) {
            ev_task = NULL;
            unlock_events();
            ksim_report("the model event thread cannot be started");
            return;
        }
    }
    wake = ev_task;
    unlock_events();
    host_wake(wake->ksim_host, &ev_sleeping, 1);
    events_moved(); /* it may have been moved later */
}

void ksim_event_schedule_in(struct ksim_event *e, int64_t delay_ns)
{
    ksim_event_schedule(e, host_vclock_ns() + delay_ns);
}

void ksim_event_schedule_period(struct ksim_event *e, int64_t period_ns)
{
    int64_t next, now = host_vclock_ns();

    lock_events();
    next = e->at + period_ns;
    unlock_events();
    if (next <= now)
        next = now + period_ns;
    ksim_event_schedule(e, next);
}

/* Takes e off the queue; 1 when it was there. The events lock is held. */
static int dequeue(struct ksim_event *e)
{
    if (!e->queued)
        return 0;
    list_del_init(&e->link);
    e->queued = 0;
    events_moved();
    return 1;
}

int ksim_event_cancel(struct ksim_event *e)
{
    int was;
    lock_events();
    was = dequeue(e);
    /* A callback that is running ends first, unless it is the caller; one
     * that schedules its own event again (a periodic tick) is taken off
     * once more, so that nothing of e is queued when this returns. */
    while (ev_running == e && current != ev_task) {
        unlock_events();
        host_yield();
        lock_events();
        was |= dequeue(e);
    }
    unlock_events();
    return was;
}

int ksim_event_pending(const struct ksim_event *e)
{
    int q;
    lock_events();
    q = e->queued;
    unlock_events();
    return q;
}

int64_t ksim_event_time(const struct ksim_event *e)
{
    int64_t at;
    lock_events();
    at = e->queued ? e->at : -1;
    unlock_events();
    return at;
}

void ksim_event_free(struct ksim_event *e)
{
    if (!e)
        return;
    ksim_event_cancel(e);
    host_free(e);
}

#define SETTLE_WAIT_REAL_NS 1000000LL

/* Returns once no event due by the time at is queued or running. Events run
 * in time order, so later ones (and those they schedule later) need not
 * end first. */
void ksim_events_settle_until(int64_t at)
{
    if (current == ev_task)
        return;
    for (;;) {
        int due, seq = __atomic_load_n(&ev_seq, __ATOMIC_SEQ_CST);
        lock_events();
        due = (ev_running != NULL && ev_running_at <= at) ||
              (!list_empty(&ev_queue) && list_first_entry(&ev_queue, struct ksim_event, link)->at <= at);
        unlock_events();
        if (!due)
            return;
        /* Asleep until the event thread gets on (bounded, for a wake
         * missed while rescheduling). */
        __atomic_add_fetch(&ev_settlers, 1, __ATOMIC_SEQ_CST);
        host_futex_wait(&ev_seq, seq, SETTLE_WAIT_REAL_NS);
        __atomic_sub_fetch(&ev_settlers, 1, __ATOMIC_SEQ_CST);
    }
}

void ksim_events_settle(void)
{
    ksim_events_settle_until(host_vclock_ns());
}
