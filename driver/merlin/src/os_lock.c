/* Locks: the recursive sleeping lock, the board's hardware-access lock and
 * the interrupt-safe spinlock. */
#include <linux/kernel.h>
#include <linux/slab.h>
#include <linux/sched.h>
#include <linux/semaphore.h>
#include <linux/spinlock.h>
#include <merlin/os_types.h>
#include <merlin/os_board.h>
#include <merlin/board.h>

/* Provides a lock that its owner may take again, built from a semaphore, an owner and a depth. The
   board's hardware lock is one of these, and os_perform_io runs a function under it. Taking it can
   sleep, so interrupt code needs the spinlock instead. */
void os_lock_init(struct os_lock *lock)
{
    sema_init(&lock->sem, 1);
    lock->owner = NULL;
    lock->depth = 0;
}

struct os_lock *os_lock_create(void)
{
    struct os_lock *lock = kmalloc(sizeof(*lock), GFP_KERNEL);
    if (lock)
        os_lock_init(lock);
    return lock;
}

void os_lock_delete(struct os_lock *lock)
{
    kfree(lock);
}

void os_lock_lock(struct os_lock *lock)
{
    /* Only the owner itself can make owner equal to current. */
    if (READ_ONCE(lock->owner) == current) {
        lock->depth++;
        return;
    }
    down(&lock->sem);
    WRITE_ONCE(lock->owner, current);
    lock->depth = 1;
}

void os_lock_unlock(struct os_lock *lock)
{
    if (READ_ONCE(lock->owner) != current)
        return;
    /* Each lock call needs its own unlock: after two, the first unlock brings the depth from 2 to
       1 and the lock stays held. */
    if (--lock->depth == 0) {
        /* Cleared before the semaphore is released; afterwards it could wipe out the next holder's
           entry. */
        WRITE_ONCE(lock->owner, NULL);
        up(&lock->sem);
    }
}

/* Reports only the caller's own ownership; a lock held by another task gives NULL, just like a
   free one. */
struct task_struct *os_lock_owner(struct os_lock *lock)
{
    struct task_struct *me = current;
    return READ_ONCE(lock->owner) == me ? me : NULL;
}

int os_lock_is_locked(struct os_lock *lock)
{
    return READ_ONCE(lock->owner) == current;
}

void os_board_lock(struct board *board)
{
    os_lock_lock(&board->os->hw_lock);
}

void os_board_unlock(struct board *board)
{
    os_lock_unlock(&board->os->hw_lock);
}

int os_have_io_lock(struct board *board)
{
    if (!board || !board->os)
        return 0;
    return os_lock_is_locked(&board->os->hw_lock);
}

int os_perform_io(u32 mask, os_io_fn fn, struct board *board, void *a, void *b, void *c)
{
    int rc;
    if (!fn || !board || !board->os)
        return -EINVAL;
    os_board_lock(board);
    /* Tested with the lock held, so a status bit set under the same lock, as linux_board_remove
       does, cannot slip in between the test and the call. */
    rc = (board->status & mask) ? -ENODEV : fn(board, a, b, c);
    os_board_unlock(board);
    return rc;
}

void linux_spinlock_init(struct os_spinlock *lock)
{
    lock->flags = 0;
    spin_lock_init(&lock->lock);
}

struct os_spinlock *os_spinlock_create(void)
{
    struct os_spinlock *lock = kmalloc(sizeof(*lock), GFP_ATOMIC);
    if (lock)
        linux_spinlock_init(lock);
    return lock;
}

void os_spinlock_delete(struct os_spinlock *lock)
{
    kfree(lock);
}

void os_spinlock_lock(struct os_spinlock *lock)
{
    unsigned long flags;
    /* The saved state goes into the shared record only once the lock is
     * held: stored first, a waiter on another CPU would overwrite the
     * holder's. */
    spin_lock_irqsave(&lock->lock, flags);
    lock->flags = flags;
}

void os_spinlock_unlock(struct os_spinlock *lock)
{
    /* Read while the lock is still held, because the next holder overwrites the field. */
    unsigned long flags = lock->flags;
    spin_unlock_irqrestore(&lock->lock, flags);
}
