/* WorkQueue: WorkItems run first in, first out on a fixed set of worker
 * threads, with an optional timer function called when the workers have been
 * idle for a period. Items can be scheduled again, cancelled before they
 * start, waited for and released. The "WKQ" module pools recycled items and
 * the events waiting threads block on. */
#ifndef CLIB_WKQ_H
#define CLIB_WKQ_H

#include "clib/defs.h"

CLIB_BEGIN_DECLS

typedef struct WorkQueue WorkQueue;
typedef struct WorkItem WorkItem;

typedef void (*WorkFunc)(WorkItem *item, void *arg);
typedef void (*WorkFunc3)(WorkItem *item, void *a, void *b);
typedef void (*WorkTimerFunc)(WorkQueue *queue, void *arg);

/* Results of wkq_item_wait_timeout. */
#define WKQ_WAIT_ERROR 0
#define WKQ_WAIT_FINISHED 1
#define WKQ_WAIT_TIMED_OUT 2

WorkQueue *wkq_create(int threads);
WorkQueue *wkq_create_single(void);
/* Clears running; with join, waits until the workers have run what is
 * scheduled and exited (a worker stopping its own queue is detached). */
bool wkq_stop(WorkQueue *queue, bool join);
/* Stops with join and frees the queue, or, called from one of its own
 * workers, leaves the freeing to that worker. Items not released yet are
 * freed with it. */
void wkq_delete(WorkQueue *queue);
int wkq_wait_stopped(WorkQueue *queue);
int wkq_wait_stopped_timeout(WorkQueue *queue, long milliseconds);
/* function null clears the timer; a period below 1 ms is 1 ms. */
bool wkq_set_timer(WorkQueue *queue, long period, WorkTimerFunc function, void *arg);
bool wkq_cancel_all(WorkQueue *queue);

WorkItem *wkq_item_create(WorkQueue *queue, WorkFunc function, void *arg);
WorkItem *wkq_item_create3(WorkQueue *queue, WorkFunc3 function, void *a, void *b);
/* At the tail of the run queue (moved there when already scheduled). */
bool wkq_item_schedule(WorkItem *item);
/* True when the item was scheduled and had not started. */
bool wkq_item_cancel(WorkItem *item);
void wkq_item_wait(WorkItem *item);
int wkq_item_wait_timeout(WorkItem *item, long milliseconds);
/* The item is recycled now, or after its run when it is scheduled or running. */
void wkq_item_release(WorkItem *item);
bool wkq_item_is_done(WorkItem *item);
bool wkq_item_is_cancelled(WorkItem *item);

bool wkq_run(WorkQueue *queue, WorkFunc function, void *arg);
bool wkq_run_wait(WorkQueue *queue, WorkFunc function, void *arg);
bool wkq_run3(WorkQueue *queue, WorkFunc3 function, void *a, void *b);
bool wkq_run3_wait(WorkQueue *queue, WorkFunc3 function, void *a, void *b);

int wkq_module_init(void);
void wkq_module_deinit(void);

CLIB_END_DECLS

#endif
