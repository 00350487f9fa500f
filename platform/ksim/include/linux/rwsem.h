/* Reader-writer semaphores, granted in arrival order. */
#ifndef _LINUX_RWSEM_H
#define _LINUX_RWSEM_H

#include <linux/list.h>
#include <linux/spinlock.h>

struct rw_semaphore {
    spinlock_t wait_lock;
    long count; /* readers inside, or -1 for a writer */
    struct list_head wait_list;
    const char *name;
};

/* The list head must point at itself to be empty, so semname has to be the very variable being
   initialised. */
#define __RWSEM_INITIALIZER(semname) { \
    .wait_lock = __SPIN_LOCK_UNLOCKED(semname.wait_lock), \
    .count = 0, \
    .wait_list = LIST_HEAD_INIT((semname).wait_list), \
    .name = #semname }
#define DECLARE_RWSEM(name) struct rw_semaphore name = __RWSEM_INITIALIZER(name)

void __init_rwsem(struct rw_semaphore *sem, const char *name);
/* Keeps the argument's source text as the name: init_rwsem(&dev->sem) is named "&dev->sem". */
#define init_rwsem(sem) __init_rwsem((sem), #sem)
void down_read(struct rw_semaphore *sem);
int down_read_trylock(struct rw_semaphore *sem);
void down_write(struct rw_semaphore *sem);
int down_write_trylock(struct rw_semaphore *sem);
void up_read(struct rw_semaphore *sem);
void up_write(struct rw_semaphore *sem);
/* Turns a held write lock into a read lock with no gap in which another writer could enter;
   release it afterwards with up_read(). */
void downgrade_write(struct rw_semaphore *sem);
int rwsem_is_locked(struct rw_semaphore *sem);

#endif
