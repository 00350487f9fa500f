/* WorkQueue: worker threads over a run queue of WorkItems, and the "WKQ"
 * module's pools of recycled items and waiter events.
 *
 * Locks: a queue's lock guards its lists, its items' links and flags; the
 * pool lock guards the pools and every item's waiter list, so a waiter
 * whose wait timed out can unlink itself without touching the queue (which
 * may be gone by then). Order: queue lock, then pool lock. */
#include "clib/wkq.h"

#include <stddef.h>
#include <time.h>

#include "clib/mem.h"
#include "clib/queue.h"
#include "clib/thread.h"
#include "clib/util.h"
#include "module.h"

/* Runs callbacks on a fixed set of threads that share one run queue. An item is created on its
   queue's item list, linked into the run queue when scheduled, taken off by a worker, and called
   with the queue lock dropped. Its waiters are then woken, and it is recycled if its owner has
   already released it. Idle workers sleep on one wake event, which also carries stop requests and
   timer changes. Stopping refuses new work but lets workers drain what is already scheduled. */
#define WKQ_RUNNING 1u
#define WKQ_STOPPED 2u
#define WKQ_SELF_FREE 4u

/* Set while a worker is inside the callback; it keeps other workers from starting the same item. */
#define ITEM_RUNNING 1u
#define ITEM_DONE 2u
#define ITEM_CANCELLED 4u
/* The owner has let go: whoever finishes with the item recycles it. Pooled items carry it too. */
#define ITEM_RELEASE 8u

/* Cap for each pool separately; entries beyond it are freed instead of kept. */
#define POOL_LIMIT 16

typedef struct Waiter {
    Event event;
    struct Waiter *next;
    WorkItem *item; /* null once woken or unlinked */
} Waiter;

struct WorkItem {
    QueueEntry item_link; /* in the queue's item list */
    /* Its queue member doubles as the test for whether the item is scheduled. */
    QueueEntry run_link;  /* in the run queue while scheduled */
    WorkQueue *queue;
    WorkFunc function;
    WorkFunc3 function3;
    void *arg;
    void *arg2;
    void *arg3;
    /* Guarded by the pool lock, unlike the other fields, which belong to the queue lock. */
    Waiter *waiters;
    uint32_t flags;
    WorkItem *pool_next;
};

struct WorkQueue {
    Queue items;
    Queue run;
    Mutex lock;
    Event wake;
    /* Set once the threads have been joined; other callers of wkq_stop wait on it. */
    Event stopped;
    WorkTimerFunc timer;
    void *timer_arg;
    long period;
    /* Time of the last item run or timer call; the timer falls due one period later. */
    int64_t reference; /* monotonic ms */
    uint32_t flags;
    int thread_count;
    /* The slots are allocated behind the struct by wkq_create. */
    pthread_t threads[];
};

/* ---- the "WKQ" module ---- */

static int wkq_count;
static Mutex pool_lock;
static WorkItem *item_pool;
static int item_pool_count, item_pool_limit;
static Waiter *waiter_pool;
static int waiter_pool_count, waiter_pool_limit;

/* Counts its users: only the first call sets up the pools. Returns the count from before the call,
   so 0 means this call did the setup. */
int wkq_module_init(void)
{
    module_lock();
    int previous = wkq_count;
    if (previous == 0) {
        base_module_init();
        if (!mutex_init(&pool_lock))
            util_module_fail("WKQ");
        item_pool = NULL;
        waiter_pool = NULL;
        item_pool_count = waiter_pool_count = 0;
        item_pool_limit = waiter_pool_limit = POOL_LIMIT;
    }
    /* Published last, so that the unlocked check in ensure_module sees a positive count only after
       the pools are ready. */
    __atomic_store_n(&wkq_count, previous + 1, __ATOMIC_RELEASE);
    module_unlock();
    return previous;
}

void wkq_module_deinit(void)
{
    module_lock();
    /* Only the last user empties the pools, and it does so while the count is still 1. */
    if (wkq_count == 1) {
        while (item_pool) {
            WorkItem *item = item_pool;
            item_pool = item->pool_next;
            mem_free(item);
        }
        while (waiter_pool) {
            Waiter *w = waiter_pool;
            waiter_pool = w->next;
            event_destroy(&w->event);
            mem_free(w);
        }
        item_pool_count = waiter_pool_count = 0;
        mutex_destroy(&pool_lock);
        base_module_deinit();
    }
    /* Keeps surplus calls from driving the count below zero. */
    if (wkq_count > 0)
        __atomic_store_n(&wkq_count, wkq_count - 1, __ATOMIC_RELEASE);
    module_unlock();
}

/* Sets the module up on first use. The unlocked load is the quick path; the count is tested again
   under the lock because another thread may have got there first. wkq_module_init takes the module
   lock again, so that lock must be re-entrant. */
static void ensure_module(void)
{
    if (__atomic_load_n(&wkq_count, __ATOMIC_ACQUIRE) > 0)
        return;
    module_lock();
    if (wkq_count == 0)
        wkq_module_init();
    module_unlock();
}

/* The monotonic clock ignores changes to the system time. 5 s and 250000000 ns give 5250. */
static int64_t now_ms(void)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (int64_t)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

/* Reuses a pooled waiter, whose event is still initialised, or creates one. */
static Waiter *waiter_take(void)
{
    mutex_lock(&pool_lock);
    Waiter *w = waiter_pool;
    if (w) {
        waiter_pool = w->next;
        waiter_pool_count--;
    }
    mutex_unlock(&pool_lock);
    if (!w) {
        w = mem_alloc_zeroed(sizeof(*w));
        if (!w)
            return NULL;
        if (!event_init(&w->event)) {
            mem_free(w);
            return NULL;
        }
    }
    w->next = NULL;
    w->item = NULL;
    /* A pooled event may still be set from its last wake-up, which would end the next wait at
       once. */
    event_reset(&w->event);
    return w;
}

/* The waiter must be off every item's list by now. When the pool is full it is destroyed after the
   lock is dropped. */
static void waiter_put(Waiter *w)
{
    mutex_lock(&pool_lock);
    if (waiter_pool_count < waiter_pool_limit) {
        w->next = waiter_pool;
        waiter_pool = w;
        waiter_pool_count++;
        w = NULL;
    }
    mutex_unlock(&pool_lock);
    if (w) {
        event_destroy(&w->event);
        mem_free(w);
    }
}

/* Sets every waiter's event and empties the list. */
static void wake_waiters(WorkItem *item)
{
    mutex_lock(&pool_lock);
    for (Waiter *w = item->waiters, *next; w; w = next) {
        next = w->next;
        w->next = NULL;
        w->item = NULL;
        /* Set while the pool lock is held: the woken thread needs that lock before it can give the
           waiter back, so w stays valid until the loop is done with it. */
        event_set(&w->event);
    }
    item->waiters = NULL;
    mutex_unlock(&pool_lock);
}

/* A pooled item is zeroed before reuse, which clears its old links, flags and callbacks. */
static WorkItem *item_take(void)
{
    mutex_lock(&pool_lock);
    WorkItem *item = item_pool;
    if (item) {
        item_pool = item->pool_next;
        item_pool_count--;
    }
    mutex_unlock(&pool_lock);
    if (!item)
        return mem_alloc_zeroed(sizeof(WorkItem));
    *item = (WorkItem){0};
    return item;
}

/* Under the queue's lock. Waiters are woken and unlinked first: their
 * events are theirs until they wake. */
static void recycle(WorkItem *item)
{
    wake_waiters(item);
    /* Either link may be unset, for example run_link when the item was never scheduled or has
       already run. */
    if (item->item_link.queue)
        queue_entry_remove(&item->item_link);
    if (item->run_link.queue)
        queue_entry_remove(&item->run_link);
    mutex_lock(&pool_lock);
    if (item_pool_count < item_pool_limit) {
        item->flags = ITEM_RELEASE;
        item->pool_next = item_pool;
        item_pool = item;
        item_pool_count++;
        item = NULL;
    }
    mutex_unlock(&pool_lock);
    /* The item is null here if the pool took it, otherwise it is freed. */
    mem_free(item);
}

/* ---- workers ---- */

static WorkItem *item_of_run_link(QueueEntry *e)
{
    return (WorkItem *)(void *)((char *)e - offsetof(WorkItem, run_link));
}

static WorkItem *item_of_item_link(QueueEntry *e)
{
    return (WorkItem *)(void *)((char *)e - offsetof(WorkItem, item_link));
}

/* The first scheduled item not running on another worker: an item
 * scheduled again during its run waits for that run to end. */
static WorkItem *next_runnable(WorkQueue *q)
{
    for (QueueEntry *e = queue_first(&q->run); e; e = queue_entry_next(e)) {
        WorkItem *item = item_of_run_link(e);
        if (!(item->flags & ITEM_RUNNING))
            return item;
    }
    return NULL;
}

static void run_item(WorkQueue *q, WorkItem *item)
{
    /* Off the run queue before the callback starts, so the callback or another thread can schedule
       the item again. */
    queue_entry_remove(&item->run_link);
    if (!item->function && !item->function3) {
        wake_waiters(item);
        return;
    }
    item->flags |= ITEM_RUNNING;
    /* The callback runs unlocked, so it may use the queue itself and other workers can carry on. */
    mutex_unlock(&q->lock);
    if (item->function3)
        item->function3(item, item->arg2, item->arg3);
    else
        item->function(item, item->arg);
    mutex_lock(&q->lock);
    /* Finishing an item pushes the timer back by a full period. */
    q->reference = now_ms();
    item->flags &= ~ITEM_RUNNING;
    /* Released during the run, so this worker is the last user; the item must not be touched after
       recycling. */
    if (item->flags & ITEM_RELEASE) {
        recycle(item);
        return;
    }
    /* An item scheduled again during the run is not done yet, and one cancelled meanwhile stays
       cancelled. */
    if (!(item->flags & ITEM_CANCELLED) && !item->run_link.queue)
        item->flags |= ITEM_DONE;
    wake_waiters(item);
}

/* Entered and left with the queue lock held, but the callback runs without it. The reference moves
   first, so that other workers do not see the same period as still due. */
static void call_timer(WorkQueue *q, int64_t now)
{
    WorkTimerFunc timer = q->timer;
    void *arg = q->timer_arg;
    q->reference = now;
    mutex_unlock(&q->lock);
    timer(q, arg);
    mutex_lock(&q->lock);
}

/* With nothing to run: waits for work, or for the timer's period to pass
 * without item runs or timer calls. */
static void idle_wait(WorkQueue *q)
{
    /* The reset happens under the same lock hold in which the worker found nothing to run and the
       queue still running. A later schedule or stop needs the lock first, so its event_set cannot
       be wiped out here. */
    event_reset(&q->wake);
    if (!q->timer) {
        mutex_unlock(&q->lock);
        int r = event_wait(&q->wake);
        mutex_lock(&q->lock);
        if (r == EVENT_WAIT_ERROR)
            q->flags &= ~WKQ_RUNNING;
        return;
    }
    /* With reference 1000 and period 500 the timer is due at 1500: at 1200 the worker waits 300
       ms, at 1600 it calls the timer at once. */
    int64_t now = now_ms();
    int64_t due = q->reference + q->period;
    if (now >= due) {
        call_timer(q, now);
        return;
    }
    mutex_unlock(&q->lock);
    int r = event_timed_wait(&q->wake, (long)(due - now));
    mutex_lock(&q->lock);
    if (r == EVENT_TIMED_OUT) {
        /* Another worker may have run something or called the timer meanwhile. */
        now = now_ms();
        if (q->timer && now >= q->reference + q->period)
            call_timer(q, now);
    } else if (r == EVENT_WAIT_ERROR) {
        q->flags &= ~WKQ_RUNNING;
    }
}

static void free_queue(WorkQueue *q);

/* Takes every runnable item before looking at the running flag, so a stop still drains the queue.
   An item skipped because it runs elsewhere is picked up by that other worker on its next pass. */
static void *worker(void *arg)
{
    WorkQueue *q = arg;
    mutex_lock(&q->lock);
    q->reference = now_ms();
    for (;;) {
        WorkItem *item;
        while ((item = next_runnable(q)))
            run_item(q, item);
        if (!(q->flags & WKQ_RUNNING))
            break;
        idle_wait(q);
    }
    /* wkq_stop sets this flag only from a worker's own thread, after joining the others, so just
       that one worker frees the queue. */
    bool self_free = q->flags & WKQ_SELF_FREE;
    mutex_unlock(&q->lock);
    if (self_free)
        free_queue(q);
    return NULL;
}

/* ---- queues ---- */

static void free_queue(WorkQueue *q)
{
    mutex_lock(&q->lock);
    QueueEntry *e;
    /* Recycling unlinks each item from the list, which ends the loop. Items their owners never
       released go too, so handles to them become invalid. */
    while ((e = queue_first(&q->items)))
        recycle(item_of_item_link(e));
    mutex_unlock(&q->lock);
    event_destroy(&q->wake);
    event_destroy(&q->stopped);
    mutex_destroy(&q->lock);
    mem_free(q);
}

WorkQueue *wkq_create(int threads)
{
    ensure_module();
    if (threads < 0)
        return NULL;
    size_t slots = threads > 0 ? (size_t)threads : 1;
    WorkQueue *q = mem_alloc_zeroed(sizeof(*q) + slots * sizeof(pthread_t));
    if (!q)
        return NULL;
    if (!mutex_init(&q->lock))
        goto err_record;
    if (!event_init(&q->wake))
        goto err_lock;
    if (!event_init(&q->stopped))
        goto err_wake;
    queue_init(&q->items);
    queue_init(&q->run);
    q->flags = WKQ_RUNNING;
    /* Workers take this lock first, so none touches the queue until the creation loop is over. */
    mutex_lock(&q->lock);
    for (int i = 0; i < threads; i++) {
        if (!thread_create(&q->threads[i], worker, q)) {
            /* wkq_delete takes the lock itself, so it must be free here. */
            mutex_unlock(&q->lock);
            wkq_delete(q);
            return NULL;
        }
        q->thread_count++;
    }
    mutex_unlock(&q->lock);
    return q;

err_wake:
    event_destroy(&q->wake);
err_lock:
    mutex_destroy(&q->lock);
err_record:
    mem_free(q);
    return NULL;
}

WorkQueue *wkq_create_single(void)
{
    return wkq_create(1);
}

/* Without join it only asks the workers to finish, and a later call can still join them. With join
   it returns after the other workers have ended. */
bool wkq_stop(WorkQueue *queue, bool join)
{
    if (!queue)
        return false;
    mutex_lock(&queue->lock);
    queue->flags &= ~WKQ_RUNNING;
    event_set(&queue->wake);
    if (!join) {
        mutex_unlock(&queue->lock);
        return true;
    }
    int count = queue->thread_count;
    if (count == 0) {
        /* Already stopped, or another thread is stopping it. */
        mutex_unlock(&queue->lock);
        event_wait(&queue->stopped);
        return true;
    }
    /* Zeroing the count under the lock claims the joining for this caller; later callers find 0
       and wait for the stopped event. */
    queue->thread_count = 0;
    mutex_unlock(&queue->lock);
    bool self = false;
    for (int i = 0; i < count; i++) {
        /* A worker cannot join itself. It is detached instead and frees the queue when its loop
           ends, as its own callback is still using it. */
        if (thread_is_self(queue->threads[i])) {
            thread_detach(queue->threads[i]);
            self = true;
        } else {
            thread_join(queue->threads[i]);
        }
    }
    mutex_lock(&queue->lock);
    queue->flags |= WKQ_STOPPED | (self ? WKQ_SELF_FREE : 0);
    mutex_unlock(&queue->lock);
    event_set(&queue->stopped);
    return true;
}

/* When called from one of the queue's workers, the freeing is left to that worker. The queue
   pointer is invalid for the caller in either case. */
void wkq_delete(WorkQueue *queue)
{
    if (!queue)
        return;
    wkq_stop(queue, true);
    mutex_lock(&queue->lock);
    bool deferred = queue->flags & WKQ_SELF_FREE;
    mutex_unlock(&queue->lock);
    if (!deferred)
        free_queue(queue);
}

int wkq_wait_stopped(WorkQueue *queue)
{
    return queue ? event_wait(&queue->stopped) : EVENT_WAIT_ERROR;
}

int wkq_wait_stopped_timeout(WorkQueue *queue, long milliseconds)
{
    return queue ? event_timed_wait(&queue->stopped, milliseconds) : EVENT_WAIT_ERROR;
}

/* A null function turns the timer off. Periods below 1 become 1. */
bool wkq_set_timer(WorkQueue *queue, long period, WorkTimerFunc function, void *arg)
{
    if (!queue)
        return false;
    mutex_lock(&queue->lock);
    queue->timer = function;
    queue->timer_arg = function ? arg : NULL;
    queue->period = function ? (period < 1 ? 1 : period) : 0;
    /* Wakes idle workers, which may be sleeping without a time limit or by the old period. A queue
       idle for longer than the new period calls the timer straight away. */
    event_set(&queue->wake);
    mutex_unlock(&queue->lock);
    return true;
}

/* Under the lock: an item off the run queue is cancelled; one its owner
 * released and that is not running has nobody left to recycle it. */
static void cancel_scheduled(WorkItem *item)
{
    queue_entry_remove(&item->run_link);
    item->flags |= ITEM_CANCELLED;
    /* With flags 12 (released and cancelled) the mask leaves 8 and the item is recycled here. With
       13 it leaves 9: the item is still running, and run_item recycles it afterwards. */
    if ((item->flags & (ITEM_RELEASE | ITEM_RUNNING)) == ITEM_RELEASE)
        recycle(item);
    else
        wake_waiters(item);
}

/* Items already inside their callback are not interrupted. */
bool wkq_cancel_all(WorkQueue *queue)
{
    if (!queue)
        return false;
    mutex_lock(&queue->lock);
    QueueEntry *e;
    while ((e = queue_first(&queue->run)))
        cancel_scheduled(item_of_run_link(e));
    mutex_unlock(&queue->lock);
    return true;
}

/* ---- items ---- */

static WorkItem *create_item(WorkQueue *queue, WorkFunc function, WorkFunc3 function3, void *arg,
                             void *a, void *b)
{
    ensure_module();
    if (!queue)
        return NULL;
    WorkItem *item = item_take();
    if (!item)
        return NULL;
    item->queue = queue;
    item->function = function;
    item->function3 = function3;
    item->arg = arg;
    item->arg2 = a;
    item->arg3 = b;
    mutex_lock(&queue->lock);
    /* The item list lets free_queue find every item, scheduled or not. */
    queue_push(&queue->items, &item->item_link);
    mutex_unlock(&queue->lock);
    return item;
}

WorkItem *wkq_item_create(WorkQueue *queue, WorkFunc function, void *arg)
{
    return create_item(queue, function, NULL, arg, NULL, NULL);
}

WorkItem *wkq_item_create3(WorkQueue *queue, WorkFunc3 function, void *a, void *b)
{
    return create_item(queue, NULL, function, NULL, a, b);
}

/* Returns false once the queue has been stopped. Scheduling again clears the done and cancelled
   marks of the earlier run. */
bool wkq_item_schedule(WorkItem *item)
{
    if (!item)
        return false;
    WorkQueue *q = item->queue;
    mutex_lock(&q->lock);
    bool running = q->flags & WKQ_RUNNING;
    if (running) {
        item->flags &= ~(ITEM_DONE | ITEM_CANCELLED);
        /* Unlinked before the push, so an item is on the run queue at most once however often it
           is scheduled. */
        if (item->run_link.queue)
            queue_entry_remove(&item->run_link);
        queue_push(&q->run, &item->run_link);
        event_set(&q->wake);
    }
    mutex_unlock(&q->lock);
    return running;
}

/* True only if the item was waiting on the run queue. A released item may be recycled here, so it
   must not be used afterwards. */
bool wkq_item_cancel(WorkItem *item)
{
    if (!item)
        return false;
    WorkQueue *q = item->queue;
    mutex_lock(&q->lock);
    bool scheduled = item->run_link.queue != NULL;
    if (scheduled)
        cancel_scheduled(item);
    mutex_unlock(&q->lock);
    return scheduled;
}

/* Call with the queue lock held; covers both a scheduled item and one in its callback. */
static bool busy(const WorkItem *item)
{
    return item->run_link.queue || (item->flags & ITEM_RUNNING);
}

/* Returns finished at once for an idle item, including one never scheduled. */
int wkq_item_wait_timeout(WorkItem *item, long milliseconds)
{
    if (!item)
        return WKQ_WAIT_ERROR;
    WorkQueue *q = item->queue;
    mutex_lock(&q->lock);
    if (!busy(item)) {
        mutex_unlock(&q->lock);
        return WKQ_WAIT_FINISHED;
    }
    mutex_unlock(&q->lock);

    Waiter *w = waiter_take();
    if (!w)
        return WKQ_WAIT_ERROR;
    mutex_lock(&q->lock);
    /* Tested again because the item may have finished while the lock was dropped to get a waiter;
       linking then would wait for a wake-up that has already passed. */
    bool linked = busy(item);
    if (linked) {
        mutex_lock(&pool_lock);
        w->item = item;
        w->next = item->waiters;
        item->waiters = w;
        mutex_unlock(&pool_lock);
    }
    mutex_unlock(&q->lock);
    int result = WKQ_WAIT_FINISHED;
    if (linked) {
        int r = event_timed_wait(&w->event, milliseconds);
        mutex_lock(&pool_lock);
        /* A null item means wake_waiters got here first, which counts as finished even if the wait
           itself timed out. From the wait on, neither the queue nor the original item pointer is
           used, since both may be gone. */
        if (w->item) {
            /* Not woken: take the event out of the item's list ourselves. */
            for (Waiter **p = &w->item->waiters; *p; p = &(*p)->next) {
                if (*p == w) {
                    *p = w->next;
                    break;
                }
            }
            w->item = NULL;
            result = r == EVENT_TIMED_OUT ? WKQ_WAIT_TIMED_OUT : WKQ_WAIT_ERROR;
        }
        mutex_unlock(&pool_lock);
    }
    waiter_put(w);
    return result;
}

void wkq_item_wait(WorkItem *item)
{
    wkq_item_wait_timeout(item, -1);
}

/* Ends the owner's use of the item. A busy one is only marked, and is recycled after its run or
   when cancelled. */
void wkq_item_release(WorkItem *item)
{
    if (!item)
        return;
    WorkQueue *q = item->queue;
    mutex_lock(&q->lock);
    item->flags |= ITEM_RELEASE;
    if (!busy(item))
        recycle(item);
    mutex_unlock(&q->lock);
}

static bool item_flag(WorkItem *item, uint32_t flag)
{
    if (!item)
        return false;
    mutex_lock(&item->queue->lock);
    bool set = item->flags & flag;
    mutex_unlock(&item->queue->lock);
    return set;
}

bool wkq_item_is_done(WorkItem *item)
{
    return item_flag(item, ITEM_DONE);
}

bool wkq_item_is_cancelled(WorkItem *item)
{
    return item_flag(item, ITEM_CANCELLED);
}

/* Creates no handle for the caller: the item is released here in every case, also when the stopped
   queue refused it. Without waiting, the release usually only marks the item and the worker
   recycles it. */
static bool run_item_once(WorkItem *item, bool wait)
{
    if (!item)
        return false;
    bool scheduled = wkq_item_schedule(item);
    if (scheduled && wait)
        wkq_item_wait(item);
    wkq_item_release(item);
    return scheduled;
}

bool wkq_run(WorkQueue *queue, WorkFunc function, void *arg)
{
    return run_item_once(wkq_item_create(queue, function, arg), false);
}

bool wkq_run_wait(WorkQueue *queue, WorkFunc function, void *arg)
{
    return run_item_once(wkq_item_create(queue, function, arg), true);
}

bool wkq_run3(WorkQueue *queue, WorkFunc3 function, void *a, void *b)
{
    return run_item_once(wkq_item_create3(queue, function, a, b), false);
}

bool wkq_run3_wait(WorkQueue *queue, WorkFunc3 function, void *a, void *b)
{
    return run_item_once(wkq_item_create3(queue, function, a, b), true);
}
