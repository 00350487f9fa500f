/* Kernel threads: created asleep, started by wake_up_process, ended by
 * kthread_stop, which waits until the thread function has returned. */
#ifndef _LINUX_KTHREAD_H
#define _LINUX_KTHREAD_H

#include <linux/err.h>
#include <linux/sched.h>

struct task_struct *kthread_create_on_node(int (*threadfn)(void *data), void *data, int node,
                                           const char namefmt[], ...) __printf(4, 5);

#define kthread_create(threadfn, data, namefmt, ...) \
    kthread_create_on_node(threadfn, data, NUMA_NO_NODE, namefmt, ##__VA_ARGS__)

#define kthread_run(threadfn, data, namefmt, ...) ({ \
    struct task_struct *__k = kthread_create(threadfn, data, namefmt, ##__VA_ARGS__); \
    if (!IS_ERR(__k)) \
        wake_up_process(__k); \
    __k; })

int kthread_stop(struct task_struct *k);
bool kthread_should_stop(void);

#endif
