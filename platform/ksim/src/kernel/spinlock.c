/* Spinlocks with two checks: a lock taken in hard-interrupt context must
 * never be taken elsewhere with interrupts on (the interrupt could arrive on
 * the holder's CPU and spin forever), and a task must not take a lock it
 * already holds. */
#include <linux/spinlock.h>
#include "internal.h"

/* Takes a spinlock by an atomic exchange of lock->locked from 0 to 1, and keeps an owner and usage
   flags beside it for the checks. The blocking variants go through acquire() and release();
   spin_trylock() does the same bookkeeping without waiting. Variants that mask interrupts or soft
   interrupts do so before acquire() and undo it after release(), so the mask covers the whole time
   the lock is held. A taking adds PREEMPT_OFFSET to the task's count and the unlock removes it, so
   the two must balance on the same task. */
#define SPIN_LOCKUP_NS (30LL * 1000000000LL)

void ksim_spin_lock_init(spinlock_t *lock, const char *name)
{
    lock->locked = 0;
    lock->used_in_hardirq = 0;
    lock->used_irqs_on = 0;
    lock->reported = 0;
    lock->owner = NULL;
    lock->name = name;
}
EXPORT_SYMBOL(ksim_spin_lock_init);

/* The usage flags stay set for the life of the lock, so the two uses need not collide in time: a
   taking with interrupts on and a much later one in a hard handler still give a report. A taking
   outside a hard handler with interrupts off sets neither flag. Only a call that sets a flag for
   the first time can report, and lock->reported limits it to one message per lock. */
static void check_usage(spinlock_t *lock, struct task_struct *t)
{
    int report = 0;
    if (t->ksim_preempt & HARDIRQ_MASK) {
        if (!lock->used_in_hardirq) {
            lock->used_in_hardirq = 1;
            report = lock->used_irqs_on;
        }
    } else if (!t->ksim_irqs_off) {
        if (!lock->used_irqs_on) {
            lock->used_irqs_on = 1;
            report = lock->used_in_hardirq;
        }
    }
    if (report && !lock->reported) {
        lock->reported = 1;
        ksim_report("inconsistent lock state: %s is taken in hard-interrupt context and with interrupts on (%s)",
                    lock->name ? lock->name : "spinlock", t->comm);
    }
}

static void acquire(spinlock_t *lock)
{
    struct task_struct *t = ksim_current();
    int expected;

    if (lock->owner == t) {
        ksim_report("recursive spinlock %s in %s", lock->name ? lock->name : "?", t->comm);
        host_abort();
    }
    check_usage(lock, t);
    /* Raised before the first attempt, so the task already counts as holding off preemption while
       it spins. */
    t->ksim_preempt += PREEMPT_OFFSET;
    long long started = 0;
    for (unsigned spins = 0;; spins++) {
        expected = 0;
        if (__atomic_compare_exchange_n(&lock->locked, &expected, 1, 0, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
            break;
        if (spins < 64)
            continue;
        host_yield();
        /* The clock is read once in 4096 tries to keep the loop cheap. The read at try 4096 sets
           started, and the one at 8192 is the first that can find the limit passed. */
        if ((spins & 4095) == 0) {
            long long now = host_real_ns();
            if (!started)
                started = now;
            else if (now - started > SPIN_LOCKUP_NS) {
                ksim_report("spinlock lockup on %s in %s", lock->name ? lock->name : "?", t->comm);
                host_abort();
            }
        }
    }
    lock->owner = t;
}

static void release(spinlock_t *lock)
{
    struct task_struct *t = ksim_current();
    if (lock->owner != t)
        ksim_report("spinlock %s released by %s, which does not hold it", lock->name ? lock->name : "?", t->comm);
    /* Cleared while the lock is still held: after the store below another CPU may have taken it
       and set itself as owner. */
    lock->owner = NULL;
    __atomic_store_n(&lock->locked, 0, __ATOMIC_RELEASE);
    t->ksim_preempt -= PREEMPT_OFFSET;
}

void spin_lock(spinlock_t *lock)
{
    acquire(lock);
}
EXPORT_SYMBOL(spin_lock);

void spin_unlock(spinlock_t *lock)
{
    release(lock);
}
EXPORT_SYMBOL(spin_unlock);

int spin_trylock(spinlock_t *lock)
{
    struct task_struct *t = ksim_current();
    int expected = 0;
    if (!__atomic_compare_exchange_n(&lock->locked, &expected, 1, 0, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
        return 0;
    /* Checked after the exchange, so a failed try leaves no mark on the usage flags. */
    check_usage(lock, t);
    t->ksim_preempt += PREEMPT_OFFSET;
    lock->owner = t;
    return 1;
}
EXPORT_SYMBOL(spin_trylock);

void spin_lock_irq(spinlock_t *lock)
{
    arch_local_irq_disable();
    acquire(lock);
}
EXPORT_SYMBOL(spin_lock_irq);

/* Turns interrupts on whatever their state was before the lock, so a caller that may already have
   them off needs the irqsave pair. */
void spin_unlock_irq(spinlock_t *lock)
{
    release(lock);
    arch_local_irq_enable();
}
EXPORT_SYMBOL(spin_unlock_irq);

unsigned long _spin_lock_irqsave(spinlock_t *lock)
{
    unsigned long flags = arch_local_irq_save();
    acquire(lock);
    return flags;
}
EXPORT_SYMBOL(_spin_lock_irqsave);

void spin_unlock_irqrestore(spinlock_t *lock, unsigned long flags)
{
    release(lock);
    arch_local_irq_restore(flags);
}
EXPORT_SYMBOL(spin_unlock_irqrestore);

void spin_lock_bh(spinlock_t *lock)
{
    ksim_current()->ksim_preempt += SOFTIRQ_OFFSET;
    acquire(lock);
}
EXPORT_SYMBOL(spin_lock_bh);

void spin_unlock_bh(spinlock_t *lock)
{
    release(lock);
    ksim_current()->ksim_preempt -= SOFTIRQ_OFFSET;
}
EXPORT_SYMBOL(spin_unlock_bh);

int spin_is_locked(spinlock_t *lock)
{
    return __atomic_load_n(&lock->locked, __ATOMIC_RELAXED);
}
EXPORT_SYMBOL(spin_is_locked);

void ksim_assert_spin_locked(spinlock_t *lock, const char *file, int line)
{
    if (!spin_is_locked(lock))
        ksim_report("assert_spin_locked failed at %s:%d", file, line);
}
EXPORT_SYMBOL(ksim_assert_spin_locked);
