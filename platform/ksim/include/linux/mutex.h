/* Sleeping mutexes with an owner; unlocking from another task and taking
 * a mutex twice are reported. */
#ifndef _LINUX_MUTEX_H
#define _LINUX_MUTEX_H

#include <linux/list.h>
#include <linux/spinlock.h>

struct mutex {
    spinlock_t wait_lock;
    int locked;
    struct task_struct *owner;
    struct list_head wait_list;
    const char *name;
};

/* Members not named here start as zero, which means unlocked and without owner. The list head must
   point at itself, which is why the macro needs the variable's name. */
#define __MUTEX_INITIALIZER(lockname) { \
    .wait_lock = __SPIN_LOCK_UNLOCKED(lockname.wait_lock), \
    .wait_list = LIST_HEAD_INIT(lockname.wait_list), \
    .name = #lockname }
#define DEFINE_MUTEX(mutexname) struct mutex mutexname = __MUTEX_INITIALIZER(mutexname)

void __mutex_init(struct mutex *lock, const char *name);
/* Records the argument's text as the name, for example "&dev->lock". */
#define mutex_init(mutex) __mutex_init((mutex), #mutex)
void mutex_destroy(struct mutex *lock);
void mutex_lock(struct mutex *lock);
/* Returns 0 once the lock is held and a negative error if a signal ended the wait, in which case
   the caller must not unlock. mutex_trylock is the other way round: nonzero means taken. */
int mutex_lock_interruptible(struct mutex *lock);
int mutex_lock_killable(struct mutex *lock);
int mutex_trylock(struct mutex *lock);
void mutex_unlock(struct mutex *lock);
int mutex_is_locked(struct mutex *lock);

#endif
