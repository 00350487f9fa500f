/* Wait queues, as the kernel's: a waiter queues an entry, marks itself
 * asleep, re-checks its condition and calls schedule(). */
#ifndef _LINUX_WAIT_H
#define _LINUX_WAIT_H

#include <linux/list.h>
#include <linux/spinlock.h>
#include <linux/sched.h>

typedef struct __wait_queue wait_queue_t;
/* Called for an entry when its queue is woken; a nonzero result means that a task was woken, which
   counts against the limit for exclusive waiters. */
typedef int (*wait_queue_func_t)(wait_queue_t *wait, unsigned mode, int flags, void *key);

/* Marks a waiter that counts against the nr of a wake-up, so one event need not rouse a whole
   crowd competing for it. */
#define WQ_FLAG_EXCLUSIVE 0x01

struct __wait_queue {
    unsigned int flags;
    /* The task to wake when func is default_wake_function; a custom func may give it another
       meaning. */
    void *private;
    wait_queue_func_t func;
    struct list_head task_list;
};

struct __wait_queue_head {
    spinlock_t lock;
    struct list_head task_list;
};

typedef struct __wait_queue_head wait_queue_head_t;

int default_wake_function(wait_queue_t *wait, unsigned mode, int flags, void *key);
/* Takes the entry off the queue once its task is woken, which is why wait loops call
   prepare_to_wait() again on each pass. */
int autoremove_wake_function(wait_queue_t *wait, unsigned mode, int sync, void *key);

#define __WAIT_QUEUE_HEAD_INITIALIZER(name) { \
    .lock = __SPIN_LOCK_UNLOCKED(name.lock), \
    .task_list = { &(name).task_list, &(name).task_list } }
#define DECLARE_WAIT_QUEUE_HEAD(name) wait_queue_head_t name = __WAIT_QUEUE_HEAD_INITIALIZER(name)

/* The list pointers may start as NULL because add_wait_queue() links the entry without looking at
   them. */
#define __WAITQUEUE_INITIALIZER(name, tsk) { \
    .private = tsk, .func = default_wake_function, .task_list = { NULL, NULL } }
#define DECLARE_WAITQUEUE(name, tsk) wait_queue_t name = __WAITQUEUE_INITIALIZER(name, tsk)

/* Here the entry's list must start out empty, pointing at itself, since prepare_to_wait() and
   finish_wait() test whether it is queued. It also captures current, so the entry belongs to the
   thread that declares it. */
#define DEFINE_WAIT_FUNC(name, function) wait_queue_t name = { \
    .private = current, .func = function, .task_list = LIST_HEAD_INIT((name).task_list) }
#define DEFINE_WAIT(name) DEFINE_WAIT_FUNC(name, autoremove_wake_function)

void __init_waitqueue_head(wait_queue_head_t *q, const char *name);
#define init_waitqueue_head(q) __init_waitqueue_head((q), #q)

/* Leaves task_list untouched, so do not call it on an entry that is still queued. */
static inline void init_waitqueue_entry(wait_queue_t *q, struct task_struct *p)
{
    q->flags = 0;
    q->private = p;
    q->func = default_wake_function;
}

static inline void init_waitqueue_func_entry(wait_queue_t *q, wait_queue_func_t func)
{
    q->flags = 0;
    /* No task is recorded; waking such an entry just runs func. */
    q->private = NULL;
    q->func = func;
}

static inline int waitqueue_active(wait_queue_head_t *q)
{
    /* Looks without taking the queue's lock. A waker that skips the wake-up on this answer must
       first make its change to the condition visible, or it can miss a waiter about to sleep. */
    return !list_empty(&q->task_list);
}

void add_wait_queue(wait_queue_head_t *q, wait_queue_t *wait);
void add_wait_queue_exclusive(wait_queue_head_t *q, wait_queue_t *wait);
void remove_wait_queue(wait_queue_head_t *q, wait_queue_t *wait);
/* Queues the entry if it is not queued already, then sets the task state, so it can be repeated in
   a loop. */
void prepare_to_wait(wait_queue_head_t *q, wait_queue_t *wait, int state);
void prepare_to_wait_exclusive(wait_queue_head_t *q, wait_queue_t *wait, int state);
void finish_wait(wait_queue_head_t *q, wait_queue_t *wait);

void __wake_up(wait_queue_head_t *q, unsigned int mode, int nr, void *key);
/* For callers that already hold q->lock; __wake_up() takes the lock itself. */
void __wake_up_locked(wait_queue_head_t *q, unsigned int mode, int nr);

/* The number limits exclusive waiters: 1 wakes the non-exclusive ones it meets and one exclusive,
   while 0, as in wake_up_all, sets no limit. */
#define wake_up(x) __wake_up(x, TASK_NORMAL, 1, NULL)
#define wake_up_nr(x, nr) __wake_up(x, TASK_NORMAL, nr, NULL)
#define wake_up_all(x) __wake_up(x, TASK_NORMAL, 0, NULL)
#define wake_up_locked(x) __wake_up_locked((x), TASK_NORMAL, 1)
/* Matches interruptible sleepers alone; a task in wait_event() sleeps uninterruptibly and is not
   woken by this. */
#define wake_up_interruptible(x) __wake_up(x, TASK_INTERRUPTIBLE, 1, NULL)
#define wake_up_interruptible_all(x) __wake_up(x, TASK_INTERRUPTIBLE, 0, NULL)

/* The condition checks of the wait_event family, as the kernel defines
 * their results. */
#define ___wait_cond_timeout(condition) ({ \
    bool __cond = (condition); \
    if (__cond && !__ret) \
        __ret = 1; \
    __cond || !__ret; })

/* The condition is evaluated again after prepare_to_wait() because it may have become true before
   the task was queued. A wake-up after that point sets the task running again, so schedule() does
   not leave it asleep. The condition is evaluated several times and so must bear repetition. */
#define wait_event(wq, condition) do { \
    might_sleep(); \
    if (condition) \
        break; \
    DEFINE_WAIT(__wait); \
    for (;;) { \
        prepare_to_wait(&(wq), &__wait, TASK_UNINTERRUPTIBLE); \
        if (condition) \
            break; \
        schedule(); \
    } \
    finish_wait(&(wq), &__wait); \
} while (0)

/* Yields the jiffies left if the condition came true, at least 1, or 0 if time ran out with it
   still false. With a timeout of 100, success after 30 jiffies gives 70, and success seen just at
   expiry gives 1. A timeout of 0 tests the condition once and does not sleep. The condition is
   checked before signals, so a true condition wins over a pending signal. */
#define __wait_event_timeout_state(wq, condition, timeout, state) ({ \
    long __ret = (timeout); \
    might_sleep(); \
    if (!___wait_cond_timeout(condition)) { \
        DEFINE_WAIT(__wait); \
        for (;;) { \
            prepare_to_wait(&(wq), &__wait, (state)); \
            if (___wait_cond_timeout(condition)) \
                break; \
            if ((state) == TASK_INTERRUPTIBLE && signal_pending(current)) { \
                __ret = -ERESTARTSYS; \
                break; \
            } \
            __ret = schedule_timeout(__ret); \
        } \
        finish_wait(&(wq), &__wait); \
    } \
    __ret; })

#define wait_event_timeout(wq, condition, timeout) \
    __wait_event_timeout_state(wq, condition, timeout, TASK_UNINTERRUPTIBLE)
#define wait_event_interruptible_timeout(wq, condition, timeout) \
    __wait_event_timeout_state(wq, condition, timeout, TASK_INTERRUPTIBLE)

/* Yields 0 once the condition holds, or -ERESTARTSYS if a signal arrived first. Callers must check
   the result, because after a signal the condition may still be false. Both ways out of the loop
   pass through finish_wait(), which takes the entry on this stack frame off the queue. */
#define wait_event_interruptible(wq, condition) ({ \
    int __ret = 0; \
    might_sleep(); \
    if (!(condition)) { \
        DEFINE_WAIT(__wait); \
        for (;;) { \
            prepare_to_wait(&(wq), &__wait, TASK_INTERRUPTIBLE); \
            if (condition) \
                break; \
            if (signal_pending(current)) { \
                __ret = -ERESTARTSYS; \
                break; \
            } \
            schedule(); \
        } \
        finish_wait(&(wq), &__wait); \
    } \
    __ret; })

/* Equivalent here because fatal_signal_pending() does not tell signals apart, so any pending
   signal ends the wait. */
#define wait_event_killable(wq, condition) wait_event_interruptible(wq, condition)

#endif
