/* POSIX semaphores used as locks: a wait interrupted by a signal waits again. */
#ifndef UTILS_SEM_H
#define UTILS_SEM_H

#include <errno.h>
#include <semaphore.h>

static inline void sem_lock(sem_t *sem)
{
    while (sem_wait(sem) < 0 && errno == EINTR) {
    }
}

static inline void sem_unlock(sem_t *sem)
{
    sem_post(sem);
}

#endif
