/* Driver threads: a kernel thread running fn(thread, arg) with a stop event
 * its owner sets and an exit event the thread sets when fn has returned.
 *
 * The owner ends a thread with os_driver_thread_stop, which waits through
 * kthread_stop until the kernel thread has returned: the module may go once
 * it returns, as no module code still runs on the thread. */
#include <linux/kernel.h>
#include <linux/slab.h>
#include <linux/kthread.h>
#include <linux/sched.h>
#include <linux/err.h>
#include <linux/bug.h>
#include <merlin/os_types.h>

struct thread_start {
    struct driver_thread *thread;
    driver_thread_fn fn;
    void *arg;
};

static void driver_thread_kfree(struct driver_thread *thread)
{
    kfree(thread);
}

int driver_thread_init(struct driver_thread *thread, void *context)
{
    thread->stop_event = os_event_create(context);
    thread->exit_event = os_event_create(context);
    if (!thread->stop_event || !thread->exit_event) {
        driver_thread_deinit(thread);
        return 0;
    }
    return 1;
}

void driver_thread_deinit(struct driver_thread *thread)
{
    os_event_delete(thread->stop_event);
    os_event_delete(thread->exit_event);
    thread->stop_event = NULL;
    thread->exit_event = NULL;
}

struct driver_thread *driver_thread_retain(struct driver_thread *thread)
{
    atomic_inc(&thread->refcount);
    return thread;
}

void driver_thread_release(struct driver_thread *thread)
{
    if (!thread || !atomic_dec_and_test(&thread->refcount))
        return;
    /* A thread still running here was never stopped by its owner. */
    WARN_ON_ONCE(thread->task);
    driver_thread_deinit(thread);
    if (thread->free)
        thread->free(thread);
}

struct os_event *driver_thread_stop_event(struct driver_thread *thread)
{
    return thread->stop_event;
}

struct os_event *driver_thread_exit_event(struct driver_thread *thread)
{
    return thread->exit_event;
}

static int linux_thread(void *data)
{
    struct thread_start *start = data;
    struct driver_thread *thread = start->thread;

    start->fn(thread, start->arg);
    kfree(start);
    os_event_set(thread->exit_event);
    driver_thread_release(thread);
    /* Ended by kthread_stop. */
    for (;;) {
        set_current_state(TASK_INTERRUPTIBLE);
        if (kthread_should_stop())
            break;
        schedule();
    }
    __set_current_state(TASK_RUNNING);
    return 0;
}

struct driver_thread *os_driver_thread_start(void *context, const char *name, driver_thread_fn fn, void *arg)
{
    struct driver_thread *thread;
    struct thread_start *start;
    struct task_struct *task;

    thread = kzalloc(sizeof(*thread), GFP_KERNEL);
    if (!thread)
        return NULL;
    atomic_set(&thread->refcount, 1);
    thread->free = driver_thread_kfree;
    if (!driver_thread_init(thread, context)) {
        kfree(thread);
        return NULL;
    }
    os_event_reset(thread->stop_event);
    os_event_reset(thread->exit_event);

    start = kmalloc(sizeof(*start), GFP_KERNEL);
    if (!start)
        goto err;
    start->thread = driver_thread_retain(thread);
    start->fn = fn;
    start->arg = arg;
    task = kthread_create_on_node(linux_thread, start, NUMA_NO_NODE, "%s", name);
    if (IS_ERR(task)) {
        kfree(start);
        driver_thread_release(thread);
        goto err;
    }
    get_task_struct(task);
    thread->task = task;
    wake_up_process(task);
    return thread;

err:
    /* Frees both events with the object. */
    driver_thread_release(thread);
    return NULL;
}

void os_driver_thread_stop(struct driver_thread *thread)
{
    struct task_struct *task;
    if (!thread || !thread->task)
        return;
    os_event_set(thread->stop_event);
    /* fn has run and returned once the exit event is set. */
    os_event_wait(thread->exit_event, -1);
    task = thread->task;
    kthread_stop(task);
    put_task_struct(task);
    thread->task = NULL;
}
