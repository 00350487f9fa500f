/* Counting semaphores; down() sleeps uninterruptibly. */
#ifndef _LINUX_SEMAPHORE_H
#define _LINUX_SEMAPHORE_H

#include <linux/list.h>
#include <linux/spinlock.h>

struct semaphore {
    spinlock_t lock;
    /* Being unsigned, the count cannot go below zero; tasks that find it at zero queue on
       wait_list. */
    unsigned int count;
    struct list_head wait_list;
};

#define __SEMAPHORE_INITIALIZER(name, n) { \
    .lock = __SPIN_LOCK_UNLOCKED((name).lock), \
    .count = n, \
    .wait_list = LIST_HEAD_INIT((name).wait_list) }
/* Starts at 1, so it serves as a mutex: the first down() takes the count to 0 and the next waits
   for up(). */
#define DEFINE_SEMAPHORE(name) struct semaphore name = __SEMAPHORE_INITIALIZER(name, 1)

void sema_init(struct semaphore *sem, int val);
void down(struct semaphore *sem);
int down_interruptible(struct semaphore *sem);
int down_killable(struct semaphore *sem);
/* Returns 0 when the semaphore was taken and 1 when not, the reverse of spin_trylock(). */
int down_trylock(struct semaphore *sem);
int down_timeout(struct semaphore *sem, long jiffies_timeout);
void up(struct semaphore *sem);

#endif
