/*
 * Gives spinlock users plain, interrupt-disabling and soft-interrupt-disabling locking, where each
 * way of taking a lock must be paired with its own unlock call. Initialisation and the held-lock
 * assertion are macros, so that the lock's source text or the caller's file and line reach ksim's
 * checks. The raw names map to the same functions on the same type, so both kinds of lock behave
 * alike here.
 */
#ifndef _LINUX_SPINLOCK_H
#define _LINUX_SPINLOCK_H

#include <linux/kernel.h>
#include <linux/spinlock_types.h>
#include <linux/irqflags.h>
#include <linux/preempt.h>
#include <linux/atomic.h>

void ksim_spin_lock_init(spinlock_t *lock, const char *name);
void spin_lock(spinlock_t *lock);
void spin_unlock(spinlock_t *lock);
int spin_trylock(spinlock_t *lock);
void spin_lock_irq(spinlock_t *lock);
void spin_unlock_irq(spinlock_t *lock);
/* Returns the previous interrupt state, which must go back unchanged to spin_unlock_irqrestore(). */
unsigned long _spin_lock_irqsave(spinlock_t *lock);
void spin_unlock_irqrestore(spinlock_t *lock, unsigned long flags);
void spin_lock_bh(spinlock_t *lock);
void spin_unlock_bh(spinlock_t *lock);
int spin_is_locked(spinlock_t *lock);
void ksim_assert_spin_locked(spinlock_t *lock, const char *file, int line);

#define spin_lock_init(lock) ksim_spin_lock_init((lock), #lock)
/* As in the kernel, flags are assigned once the lock is held. */
#define spin_lock_irqsave(lock, flags) \
    do { typecheck(unsigned long, flags); flags = _spin_lock_irqsave(lock); } while (0)
#define assert_spin_locked(lock) ksim_assert_spin_locked((lock), __FILE__, __LINE__)

#define raw_spin_lock_init spin_lock_init
#define raw_spin_lock spin_lock
#define raw_spin_unlock spin_unlock
#define raw_spin_lock_irqsave spin_lock_irqsave
#define raw_spin_unlock_irqrestore spin_unlock_irqrestore

#endif
