/* Manual-reset events: once set, an event stays set until reset; setting
 * wakes every waiter. Set, reset and the flag are safe in interrupt context. */
#include <linux/kernel.h>
#include <linux/slab.h>
#include <linux/wait.h>
#include <linux/jiffies.h>
#include <merlin/os_types.h>

/* Lets threads sleep until an event is signalled. Each waiter queues a record from its own stack,
   and os_event_set marks and unlinks every queued record under the lock before waking the queue.
   Since waiters test their own mark and not the shared flag, a reset right after a set does not
   put them back to sleep. */
struct event_waiter {
    struct list_head link;
    int woken;
};

struct os_event *os_event_create(void *context)
{
    struct os_event *event = kmalloc(sizeof(*event), GFP_ATOMIC);
    if (!event)
        return NULL;
    init_waitqueue_head(&event->wq);
    INIT_LIST_HEAD(&event->waiters);
    spin_lock_init(&event->lock);
    event->signalled = 0;
    return event;
}

void os_event_set(struct os_event *event)
{
    struct event_waiter *w, *n;
    unsigned long flags;

    if (READ_ONCE(event->signalled))
        return;
    spin_lock_irqsave(&event->lock, flags);
    /* Tested again under the lock, as another CPU may have set the event since the quick check. */
    if (event->signalled) {
        spin_unlock_irqrestore(&event->lock, flags);
        return;
    }
    event->signalled = 1;
    list_for_each_entry_safe(w, n, &event->waiters, link) {
        WRITE_ONCE(w->woken, 1);
        list_del_init(&w->link);
    }
    spin_unlock_irqrestore(&event->lock, flags);
    wake_up_all(&event->wq);
}

void os_event_reset(struct os_event *event)
{
    unsigned long flags;
    if (!READ_ONCE(event->signalled))
        return;
    spin_lock_irqsave(&event->lock, flags);
    event->signalled = 0;
    spin_unlock_irqrestore(&event->lock, flags);
}

int os_event_is_set(struct os_event *event)
{
    return READ_ONCE(event->signalled);
}

/* A negative timeout waits without limit, 0 only tests, and a positive one is in milliseconds.
   Returns 0 or -ETIMEDOUT. */
int os_event_wait(struct os_event *event, int timeout_ms)
{
    struct event_waiter waiter = { .woken = 0 };
    unsigned long flags;
    int rc;

    spin_lock_irqsave(&event->lock, flags);
    if (event->signalled) {
        spin_unlock_irqrestore(&event->lock, flags);
        return 0;
    }
    list_add_tail(&waiter.link, &event->waiters);
    spin_unlock_irqrestore(&event->lock, flags);

    if (timeout_ms < 0)
        wait_event(event->wq, READ_ONCE(waiter.woken));
    else if (timeout_ms > 0)
        wait_event_timeout(event->wq, READ_ONCE(waiter.woken), msecs_to_jiffies((unsigned)timeout_ms));

    if (READ_ONCE(waiter.woken))
        return 0;
    spin_lock_irqsave(&event->lock, flags);
    /* A record that was not woken is still linked and must leave the list before this stack frame
       ends. */
    if (!waiter.woken)
        list_del(&waiter.link);
    rc = event->signalled ? 0 : -ETIMEDOUT;
    spin_unlock_irqrestore(&event->lock, flags);
    return rc;
}

void os_event_delete(struct os_event *event)
{
    if (!event)
        return;
    /* Releases every waiter first. */
    os_event_set(event);
    kfree(event);
}
