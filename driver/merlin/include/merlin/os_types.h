/* Records of the operating-system services (kernel side only). */
#ifndef MERLIN_OS_TYPES_H
#define MERLIN_OS_TYPES_H

#include <linux/types.h>
#include <linux/list.h>
#include <linux/semaphore.h>
#include <linux/spinlock.h>
#include <linux/wait.h>
#include <linux/atomic.h>
#include <merlin/os.h>

/* A sleeping lock its owner may take again. */
struct os_lock {
    struct semaphore sem;
    struct task_struct *owner;
    int depth;
};

struct os_spinlock {
    unsigned long flags; /* the holder's saved interrupt state */
    spinlock_t lock;
};

struct os_event {
    wait_queue_head_t wq;
    struct list_head waiters;
    spinlock_t lock;
    u32 signalled;
};

struct driver_thread {
    atomic_t refcount;
    struct os_event *stop_event;
    struct os_event *exit_event;
    void (*free)(struct driver_thread *thread);
    struct task_struct *task; /* held until os_driver_thread_stop */
};

struct gpio_desc;

struct os_gpio {
    u32 number;
    u32 active_low;
    struct gpio_desc *desc;
};

struct pci_dev;

struct os_pci_bar {
    struct pci_dev *pdev;
    void __iomem *addr; /* NULL once revoked */
    u32 length;
    u32 index;
    struct os_board *owner;
    struct list_head link;
};

#endif
