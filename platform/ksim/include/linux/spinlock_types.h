#ifndef _LINUX_SPINLOCK_TYPES_H
#define _LINUX_SPINLOCK_TYPES_H

#include <linux/types.h>

struct task_struct;

/* A spinlock with the state ksim's lock checks keep: whether it was ever
 * taken in hard-interrupt context and with interrupts on. */
typedef struct spinlock {
    int locked;
    unsigned char used_in_hardirq;
    unsigned char used_irqs_on;
    unsigned char reported;
    struct task_struct *owner;
    const char *name;
} spinlock_t;

#define __SPIN_LOCK_UNLOCKED(lockname) { .name = #lockname }
#define DEFINE_SPINLOCK(x) spinlock_t x = __SPIN_LOCK_UNLOCKED(x)

typedef spinlock_t raw_spinlock_t;
#define __RAW_SPIN_LOCK_UNLOCKED(lockname) __SPIN_LOCK_UNLOCKED(lockname)
#define DEFINE_RAW_SPINLOCK(x) DEFINE_SPINLOCK(x)

#endif
