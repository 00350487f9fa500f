/* Wait queues and the sleeping locks built on them: completions,
 * semaphores, mutexes and reader-writer semaphores. */
#include <linux/wait.h>
#include <linux/completion.h>
#include <linux/semaphore.h>
#include <linux/mutex.h>
#include <linux/rwsem.h>
#include "internal.h"

/* ---- wait queues */

void __init_waitqueue_head(wait_queue_head_t *q, const char *name)
{
    ksim_spin_lock_init(&q->lock, name);
    INIT_LIST_HEAD(&q->task_list);
}
EXPORT_SYMBOL(__init_waitqueue_head);

/* wait->private holds the sleeping task. The result tells wake_common() whether this entry woke
   anyone; one that did not is left out of its count. */
int default_wake_function(wait_queue_t *wait, unsigned mode, int flags, void *key)
{
    return wake_up_state(wait->private, mode);
}
EXPORT_SYMBOL(default_wake_function);

/* Unlinks the entry only after a successful wake, and with list_del_init so that it reads as empty
   and finish_wait() can skip the lock. The waker holds the queue lock during this call. */
int autoremove_wake_function(wait_queue_t *wait, unsigned mode, int sync, void *key)
{
    int ret = default_wake_function(wait, mode, sync, key);
    if (ret)
        list_del_init(&wait->task_list);
    return ret;
}
EXPORT_SYMBOL(autoremove_wake_function);

/* Shared waiters go to the head and exclusive ones to the tail. wake_common() may stop at an
   exclusive waiter, and by then it has passed the shared ones. */
void add_wait_queue(wait_queue_head_t *q, wait_queue_t *wait)
{
    unsigned long flags;
    wait->flags &= ~WQ_FLAG_EXCLUSIVE;
    spin_lock_irqsave(&q->lock, flags);
    list_add(&wait->task_list, &q->task_list);
    spin_unlock_irqrestore(&q->lock, flags);
}
EXPORT_SYMBOL(add_wait_queue);

void add_wait_queue_exclusive(wait_queue_head_t *q, wait_queue_t *wait)
{
    unsigned long flags;
    wait->flags |= WQ_FLAG_EXCLUSIVE;
    spin_lock_irqsave(&q->lock, flags);
    list_add_tail(&wait->task_list, &q->task_list);
    spin_unlock_irqrestore(&q->lock, flags);
}
EXPORT_SYMBOL(add_wait_queue_exclusive);

/* list_del does not leave the entry reading as empty, so it must be initialised again before it
   goes to prepare_to_wait(), which would otherwise take it as still queued. */
void remove_wait_queue(wait_queue_head_t *q, wait_queue_t *wait)
{
    unsigned long flags;
    spin_lock_irqsave(&q->lock, flags);
    list_del(&wait->task_list);
    spin_unlock_irqrestore(&q->lock, flags);
}
EXPORT_SYMBOL(remove_wait_queue);

void prepare_to_wait(wait_queue_head_t *q, wait_queue_t *wait, int state)
{
    unsigned long flags;
    wait->flags &= ~WQ_FLAG_EXCLUSIVE;
    spin_lock_irqsave(&q->lock, flags);
    /* A wait loop calls this on every round. An entry still queued keeps its place, and one that a
       wake has unlinked is added again. */
    if (list_empty(&wait->task_list))
        list_add(&wait->task_list, &q->task_list);
    /* Set before the caller tests its condition. A wake that lands between that test and the
       schedule then finds a sleeping state to undo, and the task does not sleep through it. */
    set_current_state(state);
    spin_unlock_irqrestore(&q->lock, flags);
}
EXPORT_SYMBOL(prepare_to_wait);

void prepare_to_wait_exclusive(wait_queue_head_t *q, wait_queue_t *wait, int state)
{
    unsigned long flags;
    wait->flags |= WQ_FLAG_EXCLUSIVE;
    spin_lock_irqsave(&q->lock, flags);
    if (list_empty(&wait->task_list))
        list_add_tail(&wait->task_list, &q->task_list);
    set_current_state(state);
    spin_unlock_irqrestore(&q->lock, flags);
}
EXPORT_SYMBOL(prepare_to_wait_exclusive);

void finish_wait(wait_queue_head_t *q, wait_queue_t *wait)
{
    unsigned long flags;
    __set_current_state(TASK_RUNNING);
    /* An entry that autoremove_wake_function() unlinked needs no lock. One still queued, because
       the condition came true without a wake, must come off before its memory goes away. */
    if (!list_empty_careful(&wait->task_list)) {
        spin_lock_irqsave(&q->lock, flags);
        list_del_init(&wait->task_list);
        spin_unlock_irqrestore(&q->lock, flags);
    }
}
EXPORT_SYMBOL(finish_wait);

/* Called with the queue lock held. Only exclusive entries that were really woken count against nr:
   with nr 1, all shared waiters ahead are woken and the walk stops after the first exclusive one.
   With nr 0 the first decrement gives -1, the stop test does not hit, and everyone is woken. */
static void wake_common(wait_queue_head_t *q, unsigned int mode, int nr, void *key)
{
    wait_queue_t *curr, *next;
    list_for_each_entry_safe(curr, next, &q->task_list, task_list) {
        /* Copied before func runs: once woken and unlinked, the owner may pass finish_wait()
           without the lock and release the entry. */
        unsigned flags = curr->flags;
        if (curr->func(curr, mode, 0, key) && (flags & WQ_FLAG_EXCLUSIVE) && !--nr)
            break;
    }
}

void __wake_up(wait_queue_head_t *q, unsigned int mode, int nr, void *key)
{
    unsigned long flags;
    spin_lock_irqsave(&q->lock, flags);
    wake_common(q, mode, nr, key);
    spin_unlock_irqrestore(&q->lock, flags);
}
EXPORT_SYMBOL(__wake_up);

/* For callers that already hold q->lock, such as complete(). Going through __wake_up() there would
   take the lock twice, on which acquire() aborts. */
void __wake_up_locked(wait_queue_head_t *q, unsigned int mode, int nr)
{
    wake_common(q, mode, nr, NULL);
}
EXPORT_SYMBOL(__wake_up_locked);

/* ---- completions */

static long wait_for_common(struct completion *x, long timeout, int state)
{
    unsigned long flags;
    might_sleep();
    spin_lock_irqsave(&x->wait.lock, flags);
    if (!x->done) {
        DECLARE_WAITQUEUE(wait, current);
        /* Queued as exclusive, so one complete() wakes one waiter and not the whole queue. */
        wait.flags |= WQ_FLAG_EXCLUSIVE;
        list_add_tail(&wait.task_list, &x->wait.task_list);
        do {
            if (state == TASK_INTERRUPTIBLE && signal_pending(current)) {
                timeout = -ERESTARTSYS;
                break;
            }
            /* The state is set while the lock is held. complete() needs that lock, so its wake
               cannot come before the state is set and be overwritten by it. */
            __set_current_state(state);
            spin_unlock_irqrestore(&x->wait.lock, flags);
            timeout = schedule_timeout(timeout);
            spin_lock_irqsave(&x->wait.lock, flags);
        } while (!x->done && timeout);
        list_del(&wait.task_list);
        /* Nothing was completed: timeout is 0 after running out, or -ERESTARTSYS after a signal. */
        if (!x->done) {
            spin_unlock_irqrestore(&x->wait.lock, flags);
            return timeout;
        }
    }
    /* Each waiter uses up one completion. UINT_MAX is the mark left by complete_all() and is not
       counted down, so later waiters pass as well. */
    if (x->done != UINT_MAX)
        x->done--;
    spin_unlock_irqrestore(&x->wait.lock, flags);
    /* A completion that arrives just as the time runs out leaves timeout at 0, which callers would
       read as a failure, so it is returned as 1. */
    return timeout ? timeout : 1;
}

void wait_for_completion(struct completion *x)
{
    wait_for_common(x, MAX_SCHEDULE_TIMEOUT, TASK_UNINTERRUPTIBLE);
}
EXPORT_SYMBOL(wait_for_completion);

unsigned long wait_for_completion_timeout(struct completion *x, unsigned long timeout)
{
    return (unsigned long)wait_for_common(x, (long)timeout, TASK_UNINTERRUPTIBLE);
}
EXPORT_SYMBOL(wait_for_completion_timeout);

int wait_for_completion_interruptible(struct completion *x)
{
    long t = wait_for_common(x, MAX_SCHEDULE_TIMEOUT, TASK_INTERRUPTIBLE);
    /* A normal return carries the jiffies left, which this interface turns into 0; the signal
       error alone is passed on. */
    return t == -ERESTARTSYS ? (int)t : 0;
}
EXPORT_SYMBOL(wait_for_completion_interruptible);

/* Three outcomes: negative after a signal, 0 when the time ran out, and otherwise the jiffies
   left, at least 1. */
long wait_for_completion_interruptible_timeout(struct completion *x, unsigned long timeout)
{
    return wait_for_common(x, (long)timeout, TASK_INTERRUPTIBLE);
}
EXPORT_SYMBOL(wait_for_completion_interruptible_timeout);

int wait_for_completion_killable(struct completion *x)
{
    return wait_for_completion_interruptible(x);
}
EXPORT_SYMBOL(wait_for_completion_killable);

bool try_wait_for_completion(struct completion *x)
{
    unsigned long flags;
    bool ret = true;
    spin_lock_irqsave(&x->wait.lock, flags);
    if (!x->done)
        ret = false;
    else if (x->done != UINT_MAX)
        x->done--;
    spin_unlock_irqrestore(&x->wait.lock, flags);
    return ret;
}
EXPORT_SYMBOL(try_wait_for_completion);

/* Read without the lock, so it is a snapshot: another waiter may use up the completion right
   after. try_wait_for_completion() tests and takes in one step. */
bool completion_done(struct completion *x)
{
    return READ_ONCE(x->done) != 0;
}
EXPORT_SYMBOL(completion_done);

void complete(struct completion *x)
{
    unsigned long flags;
    spin_lock_irqsave(&x->wait.lock, flags);
    /* Counted even with nobody waiting, so a complete() that comes before the wait is not lost.
       The count is raised before the wake because the woken task tests it again. */
    if (x->done != UINT_MAX)
        x->done++;
    __wake_up_locked(&x->wait, TASK_NORMAL, 1);
    spin_unlock_irqrestore(&x->wait.lock, flags);
}
EXPORT_SYMBOL(complete);

void complete_all(struct completion *x)
{
    unsigned long flags;
    spin_lock_irqsave(&x->wait.lock, flags);
    x->done = UINT_MAX;
    /* A count of 0 lets wake_common() run through the whole queue. */
    __wake_up_locked(&x->wait, TASK_NORMAL, 0);
    spin_unlock_irqrestore(&x->wait.lock, flags);
}
EXPORT_SYMBOL(complete_all);

/* ---- semaphores */

struct sem_waiter {
    struct list_head list;
    struct task_struct *task;
    /* Set by up() under sem->lock when it hands its unit to this waiter and has taken the entry
       off the list. */
    bool up;
};

void sema_init(struct semaphore *sem, int val)
{
    ksim_spin_lock_init(&sem->lock, "semaphore");
    sem->count = (unsigned)val;
    INIT_LIST_HEAD(&sem->wait_list);
}
EXPORT_SYMBOL(sema_init);

/* Returns 0 with the semaphore taken, -EINTR after a signal in an interruptible wait, or -ETIME.
   The waiter record lives on this stack frame, so the function must not return while the record is
   still on the list. */
static int sem_down_common(struct semaphore *sem, long state, long timeout)
{
    unsigned long flags;
    struct sem_waiter waiter;
    int rc = 0;

    might_sleep();
    spin_lock_irqsave(&sem->lock, flags);
    /* A count above 0 means that nobody is queued, since up() raises it only with an empty list.
       Taking a unit here therefore passes no waiter. */
    if (likely(sem->count > 0)) {
        sem->count--;
        spin_unlock_irqrestore(&sem->lock, flags);
        return 0;
    }
    waiter.task = current;
    waiter.up = false;
    list_add_tail(&waiter.list, &sem->wait_list);
    for (;;) {
        if (state == TASK_INTERRUPTIBLE && signal_pending(current)) {
            rc = -EINTR;
            break;
        }
        /* Tested before sleeping, so a timeout of 0 fails at once when no unit is free. */
        if (timeout <= 0) {
            rc = -ETIME;
            break;
        }
        __set_current_state(state);
        spin_unlock_irqrestore(&sem->lock, flags);
        timeout = schedule_timeout(timeout);
        spin_lock_irqsave(&sem->lock, flags);
        /* The handover is looked at before the signal and the timeout, so a unit given at the last
           moment is kept and not lost. */
        if (waiter.up)
            break;
    }
    /* up() has already unlinked a waiter it served; only one that gives up removes itself. */
    if (!waiter.up)
        list_del(&waiter.list);
    spin_unlock_irqrestore(&sem->lock, flags);
    return waiter.up ? 0 : rc;
}

void down(struct semaphore *sem)
{
    sem_down_common(sem, TASK_UNINTERRUPTIBLE, MAX_SCHEDULE_TIMEOUT);
}
EXPORT_SYMBOL(down);

int down_interruptible(struct semaphore *sem)
{
    return sem_down_common(sem, TASK_INTERRUPTIBLE, MAX_SCHEDULE_TIMEOUT);
}
EXPORT_SYMBOL(down_interruptible);

int down_killable(struct semaphore *sem)
{
    return sem_down_common(sem, TASK_INTERRUPTIBLE, MAX_SCHEDULE_TIMEOUT);
}
EXPORT_SYMBOL(down_killable);

int down_timeout(struct semaphore *sem, long timeout)
{
    return sem_down_common(sem, TASK_UNINTERRUPTIBLE, timeout);
}
EXPORT_SYMBOL(down_timeout);

/* 0 when it took the semaphore, 1 when it was not available. */
int down_trylock(struct semaphore *sem)
{
    unsigned long flags;
    int busy;
    spin_lock_irqsave(&sem->lock, flags);
    /* The sense is the opposite of mutex_trylock() and spin_trylock(), which return 1 on success. */
    busy = sem->count == 0;
    if (!busy)
        sem->count--;
    spin_unlock_irqrestore(&sem->lock, flags);
    return busy;
}
EXPORT_SYMBOL(down_trylock);

void up(struct semaphore *sem)
{
    unsigned long flags;
    spin_lock_irqsave(&sem->lock, flags);
    /* With a waiter present the unit goes to the oldest one and count stays at 0, so a newcomer in
       down() cannot take it first. Example: at count 0 with two waiters, two calls of up() serve
       both, and a third raises count to 1. */
    if (likely(list_empty(&sem->wait_list))) {
        sem->count++;
    } else {
        struct sem_waiter *waiter = list_first_entry(&sem->wait_list, struct sem_waiter, list);
        list_del(&waiter->list);
        waiter->up = true;
        /* Woken while sem->lock is held. The waiter record is on the sleeper's stack, and the
           sleeper needs this lock before it can return and drop the record. */
        wake_up_process(waiter->task);
    }
    spin_unlock_irqrestore(&sem->lock, flags);
}
EXPORT_SYMBOL(up);

/* ---- mutexes */

struct mutex_waiter {
    struct list_head list;
    struct task_struct *task;
    /* Set by mutex_unlock() once the lock belongs to this waiter, and the loop's only way to
       success; a wake without it leads back to sleep. */
    bool granted;
};

void __mutex_init(struct mutex *lock, const char *name)
{
    /* The inner spinlock gets a fixed name, so spinlock reports say "mutex", while the mutex's own
       reports use the name passed in. */
    ksim_spin_lock_init(&lock->wait_lock, "mutex");
    lock->locked = 0;
    lock->owner = NULL;
    INIT_LIST_HEAD(&lock->wait_list);
    lock->name = name;
}
EXPORT_SYMBOL(__mutex_init);

void mutex_destroy(struct mutex *lock)
{
    if (lock->locked)
        ksim_report("mutex %s destroyed while locked", lock->name ? lock->name : "?");
}
EXPORT_SYMBOL(mutex_destroy);

static int mutex_lock_common(struct mutex *lock, long state)
{
    unsigned long flags;
    struct mutex_waiter waiter;
    struct task_struct *t = current;

    might_sleep();
    /* Read without wait_lock, which is enough here: the field can name the calling task only if
       that task already holds the mutex. It would otherwise queue behind itself and sleep for
       good. */
    if (lock->owner == t) {
        ksim_report("recursive locking of mutex %s by %s", lock->name ? lock->name : "?", t->comm);
        host_abort();
    }
    spin_lock_irqsave(&lock->wait_lock, flags);
    if (!lock->locked) {
        lock->locked = 1;
        lock->owner = t;
        spin_unlock_irqrestore(&lock->wait_lock, flags);
        return 0;
    }
    waiter.task = t;
    waiter.granted = false;
    list_add_tail(&waiter.list, &lock->wait_list);
    for (;;) {
        /* A granted waiter has left the loop before this test, so the entry is still queued here
           and must be unlinked before its stack frame ends. */
        if (state == TASK_INTERRUPTIBLE && signal_pending(t)) {
            list_del(&waiter.list);
            spin_unlock_irqrestore(&lock->wait_lock, flags);
            return -EINTR;
        }
        /* Set before wait_lock is dropped. mutex_unlock() wakes under that lock, so its wake
           cannot fall between the test and the sleep. */
        __set_current_state(state);
        spin_unlock_irqrestore(&lock->wait_lock, flags);
        schedule();
        spin_lock_irqsave(&lock->wait_lock, flags);
        if (waiter.granted)
            break;
    }
    /* mutex_unlock() has already set owner to this task and left locked at 1, so nothing remains
       to be claimed. */
    spin_unlock_irqrestore(&lock->wait_lock, flags);
    return 0;
}

void mutex_lock(struct mutex *lock)
{
    mutex_lock_common(lock, TASK_UNINTERRUPTIBLE);
}
EXPORT_SYMBOL(mutex_lock);

int mutex_lock_interruptible(struct mutex *lock)
{
    return mutex_lock_common(lock, TASK_INTERRUPTIBLE);
}
EXPORT_SYMBOL(mutex_lock_interruptible);

int mutex_lock_killable(struct mutex *lock)
{
    return mutex_lock_common(lock, TASK_INTERRUPTIBLE);
}
EXPORT_SYMBOL(mutex_lock_killable);

/* 1 when it took the mutex. */
int mutex_trylock(struct mutex *lock)
{
    unsigned long flags;
    int got = 0;
    spin_lock_irqsave(&lock->wait_lock, flags);
    if (!lock->locked) {
        lock->locked = 1;
        lock->owner = current;
        got = 1;
    }
    spin_unlock_irqrestore(&lock->wait_lock, flags);
    return got;
}
EXPORT_SYMBOL(mutex_trylock);

void mutex_unlock(struct mutex *lock)
{
    unsigned long flags;
    spin_lock_irqsave(&lock->wait_lock, flags);
    /* A wrong unlock is reported and then carried out all the same. */
    if (!lock->locked || lock->owner != current)
        ksim_report("mutex %s unlocked by %s, which does not hold it", lock->name ? lock->name : "?",
                    current->comm);
    if (list_empty(&lock->wait_list)) {
        lock->locked = 0;
        lock->owner = NULL;
    } else {
        /* Hand the mutex over in arrival order. */
        struct mutex_waiter *w = list_first_entry(&lock->wait_list, struct mutex_waiter, list);
        /* locked stays at 1 through the handover, so mutex_trylock() or a new mutex_lock() cannot
           get in between the old owner and the new one. */
        list_del(&w->list);
        w->granted = true;
        lock->owner = w->task;
        wake_up_process(w->task);
    }
    spin_unlock_irqrestore(&lock->wait_lock, flags);
}
EXPORT_SYMBOL(mutex_unlock);

int mutex_is_locked(struct mutex *lock)
{
    return READ_ONCE(lock->locked);
}
EXPORT_SYMBOL(mutex_is_locked);

/* ---- reader-writer semaphores */

struct rwsem_waiter {
    struct list_head list;
    struct task_struct *task;
    int writer;
    /* Set by rwsem_grant() after it has changed count on the waiter's behalf, so the woken task
       must not count itself again. */
    bool granted;
};

void __init_rwsem(struct rw_semaphore *sem, const char *name)
{
    ksim_spin_lock_init(&sem->wait_lock, "rwsem");
    /* 0 is free, -1 is held by a writer, and a positive number is the count of readers. */
    sem->count = 0;
    INIT_LIST_HEAD(&sem->wait_list);
    sem->name = name;
}
EXPORT_SYMBOL(__init_rwsem);

/* Grants waiters at the head of the queue: one writer, or every reader up
 * to the next writer. Called with wait_lock held. */
static void rwsem_grant(struct rw_semaphore *sem)
{
    /* With count 0 and a queue of reader, reader, writer, reader, the first two are granted, count
       becomes 2, and the walk stops at the writer. The last reader waits behind it, which keeps
       arrival order. */
    struct rwsem_waiter *w, *n;
    list_for_each_entry_safe(w, n, &sem->wait_list, list) {
        if (w->writer) {
            if (sem->count != 0)
                return;
            sem->count = -1;
        } else {
            if (sem->count < 0)
                return;
            sem->count++;
        }
        list_del(&w->list);
        w->granted = true;
        wake_up_process(w->task);
        /* Reading w after the wake is allowed because wait_lock is still held: the waiter's stack
           record stays until that task has taken the lock. */
        if (w->writer)
            return;
    }
}

static void rwsem_down(struct rw_semaphore *sem, int writer)
{
    unsigned long flags;
    struct rwsem_waiter waiter;

    might_sleep();
    spin_lock_irqsave(&sem->wait_lock, flags);
    /* Even a reader that fits the current count queues when others are waiting. Otherwise a steady
       flow of readers could keep a writer out for good. */
    if (list_empty(&sem->wait_list) && (writer ? sem->count == 0 : sem->count >= 0)) {
        sem->count = writer ? -1 : sem->count + 1;
        spin_unlock_irqrestore(&sem->wait_lock, flags);
        ksim_held_push(sem);
        return;
    }
    waiter.task = current;
    waiter.writer = writer;
    waiter.granted = false;
    list_add_tail(&waiter.list, &sem->wait_list);
    for (;;) {
        __set_current_state(TASK_UNINTERRUPTIBLE);
        spin_unlock_irqrestore(&sem->wait_lock, flags);
        schedule();
        spin_lock_irqsave(&sem->wait_lock, flags);
        if (waiter.granted)
            break;
    }
    spin_unlock_irqrestore(&sem->wait_lock, flags);
    /* Pushed by the task that took the lock, after dropping wait_lock. up_read() and up_write() do
       the matching pop, so each successful taking on any path needs one push. */
    ksim_held_push(sem);
}

void down_read(struct rw_semaphore *sem)
{
    rwsem_down(sem, 0);
}
EXPORT_SYMBOL(down_read);

void down_write(struct rw_semaphore *sem)
{
    rwsem_down(sem, 1);
}
EXPORT_SYMBOL(down_write);

int down_read_trylock(struct rw_semaphore *sem)
{
    unsigned long flags;
    int got = 0;
    spin_lock_irqsave(&sem->wait_lock, flags);
    /* Fails when anyone is queued, even if only readers hold the lock, so that a try does not
       overtake a waiting writer. */
    if (list_empty(&sem->wait_list) && sem->count >= 0) {
        sem->count++;
        got = 1;
    }
    spin_unlock_irqrestore(&sem->wait_lock, flags);
    if (got)
        ksim_held_push(sem);
    return got;
}
EXPORT_SYMBOL(down_read_trylock);

int down_write_trylock(struct rw_semaphore *sem)
{
    unsigned long flags;
    int got = 0;
    spin_lock_irqsave(&sem->wait_lock, flags);
    /* No test of the queue is needed: the release paths grant waiters before they drop wait_lock,
       so a count of 0 means that nobody is waiting. */
    if (sem->count == 0) {
        sem->count = -1;
        got = 1;
    }
    spin_unlock_irqrestore(&sem->wait_lock, flags);
    if (got)
        ksim_held_push(sem);
    return got;
}
EXPORT_SYMBOL(down_write_trylock);

void up_read(struct rw_semaphore *sem)
{
    unsigned long flags;
    ksim_held_pop(sem);
    spin_lock_irqsave(&sem->wait_lock, flags);
    /* A wrong release is reported and leaves count alone, which would otherwise go to -1 and look
       like a writer. */
    if (sem->count <= 0)
        ksim_report("up_read of rwsem %s not held for reading", sem->name ? sem->name : "?");
    else if (--sem->count == 0)
        rwsem_grant(sem);
    spin_unlock_irqrestore(&sem->wait_lock, flags);
}
EXPORT_SYMBOL(up_read);

void up_write(struct rw_semaphore *sem)
{
    unsigned long flags;
    ksim_held_pop(sem);
    spin_lock_irqsave(&sem->wait_lock, flags);
    /* Unlike up_read(), this reports and still frees the lock. */
    if (sem->count != -1)
        ksim_report("up_write of rwsem %s not held for writing", sem->name ? sem->name : "?");
    sem->count = 0;
    /* Lets in the writer at the head or the run of readers there, before anyone else can see the
       count at 0. */
    rwsem_grant(sem);
    spin_unlock_irqrestore(&sem->wait_lock, flags);
}
EXPORT_SYMBOL(up_write);

void downgrade_write(struct rw_semaphore *sem)
{
    unsigned long flags;
    spin_lock_irqsave(&sem->wait_lock, flags);
    /* The caller must hold the lock for writing, as count is set without a test. It goes straight
       from -1 to 1, so no other writer gets in between. */
    sem->count = 1;
    /* Readers at the head join the caller: with two of them queued, count ends at 3. A writer at
       the head keeps waiting until the last reader leaves. */
    rwsem_grant(sem);
    spin_unlock_irqrestore(&sem->wait_lock, flags);
}
EXPORT_SYMBOL(downgrade_write);

/* A snapshot taken without wait_lock. It is true for readers and writers alike and does not say
   who holds the lock. */
int rwsem_is_locked(struct rw_semaphore *sem)
{
    return READ_ONCE(sem->count) != 0;
}
EXPORT_SYMBOL(rwsem_is_locked);
