/* Mutex, CritSect and the Lock table through which either is used. */
#include <errno.h>
#include <string.h>

#include "clib/mem.h"
#include "clib/thread.h"

/* The owner field is read without the lock by other threads (only the owner
 * can find itself there), so it is accessed atomically. */
static pthread_t owner_of(Mutex *m)
{
    return __atomic_load_n(&m->owner, __ATOMIC_RELAXED);
}

static void set_owner(Mutex *m, pthread_t owner)
{
    __atomic_store_n(&m->owner, owner, __ATOMIC_RELAXED);
}

/* These wrappers give the typed functions the void * signature that LockOps expects, so calls
   through the table use matching function types. */
static int mutex_lock_op(void *lock) { return mutex_lock(lock); }
static int mutex_trylock_op(void *lock) { return mutex_trylock(lock); }
static int mutex_is_owner_op(void *lock) { return mutex_is_owner(lock); }
static int mutex_unlock_op(void *lock) { return mutex_unlock(lock); }
static void mutex_delete_op(void *lock) { mutex_delete(lock); }

static const LockOps mutex_ops = {
    .name = "Mutex",
    .lock = mutex_lock_op,
    .trylock = mutex_trylock_op,
    .is_owned = mutex_is_owner_op,
    .unlock = mutex_unlock_op,
    .delete_lock = mutex_delete_op,
};

static int critsect_lock_op(void *lock) { return critsect_lock(lock); }
static int critsect_trylock_op(void *lock) { return critsect_trylock(lock); }
/* Ownership is reported as the nesting depth, so lock_is_owned can return more than 1 for a
   CritSect. */
static int critsect_count_op(void *lock) { return critsect_count(lock); }
static int critsect_unlock_op(void *lock) { return critsect_unlock(lock); }
static void critsect_delete_op(void *lock) { critsect_delete(lock); }

static const LockOps critsect_ops = {
    .name = "CritSect",
    .lock = critsect_lock_op,
    .trylock = critsect_trylock_op,
    .is_owned = critsect_count_op,
    .unlock = critsect_unlock_op,
    .delete_lock = critsect_delete_op,
};

/* Reads ops through the Lock type, so Mutex and CritSect must both keep that field where Lock has
   it. A NULL lock or NULL ops makes the lock_ calls do nothing, and those with a result return 0. */
static const LockOps *ops_of(void *lock)
{
    return lock ? ((Lock *)lock)->ops : NULL;
}

int lock_lock(void *lock)
{
    const LockOps *ops = ops_of(lock);
    return ops ? ops->lock(lock) : 0;
}

int lock_trylock(void *lock)
{
    const LockOps *ops = ops_of(lock);
    return ops ? ops->trylock(lock) : 0;
}

int lock_is_owned(void *lock)
{
    const LockOps *ops = ops_of(lock);
    return ops ? ops->is_owned(lock) : 0;
}

int lock_unlock(void *lock)
{
    const LockOps *ops = ops_of(lock);
    return ops ? ops->unlock(lock) : 0;
}

void lock_delete(void *lock)
{
    const LockOps *ops = ops_of(lock);
    if (ops)
        ops->delete_lock(lock);
}

bool mutex_init(Mutex *mutex)
{
    if (!mutex)
        return false;
    memset(mutex, 0, sizeof(*mutex));
    if (pthread_mutex_init(&mutex->mutex, NULL) != 0)
        return false;
    /* Set only on success; after a failure the zeroed ops make the lock_ calls refuse this mutex. */
    mutex->ops = &mutex_ops;
    return true;
}

void mutex_destroy(Mutex *mutex)
{
    if (mutex)
        pthread_mutex_destroy(&mutex->mutex);
}

Mutex *mutex_create(void)
{
    Mutex *m = mem_alloc(sizeof(*m));
    if (m && !mutex_init(m)) {
        mem_free(m);
        m = NULL;
    }
    return m;
}

/* For mutexes from mutex_create; one embedded in another object, as in CritSect, needs
   mutex_destroy, which does not free the memory. */
void mutex_delete(Mutex *mutex)
{
    if (!mutex)
        return;
    mutex_destroy(mutex);
    mem_free(mutex);
}

bool mutex_lock(Mutex *mutex)
{
    if (!mutex || pthread_mutex_lock(&mutex->mutex) != 0)
        return false;
    /* Recorded once the lock is held, so there is one writer at a time. The mutex does not count
       nested locks; CritSect adds that. */
    set_owner(mutex, pthread_self());
    return true;
}

bool mutex_trylock(Mutex *mutex)
{
    if (!mutex || pthread_mutex_trylock(&mutex->mutex) != 0)
        return false;
    set_owner(mutex, pthread_self());
    return true;
}

bool mutex_is_owner(Mutex *mutex)
{
    if (!mutex)
        return false;
    pthread_t owner = owner_of(mutex);
    /* An owner of 0 stands for unlocked. Another thread may change the field meanwhile, but it
       cannot make it equal to the caller's own id, so the answer holds for the caller. */
    return owner != 0 && pthread_equal(owner, pthread_self());
}

int mutex_unlock(Mutex *mutex)
{
    if (!mutex)
        return EINVAL;
    /* Unlocking a default mutex from another thread is undefined: refuse. */
    if (!mutex_is_owner(mutex))
        return EPERM;
    /* Cleared while the lock is still held; done after the unlock, it could wipe out the id just
       stored by the next owner. */
    set_owner(mutex, 0);
    return pthread_mutex_unlock(&mutex->mutex);
}

bool critsect_init(CritSect *critsect)
{
    if (!critsect)
        return false;
    memset(critsect, 0, sizeof(*critsect));
    /* The inner mutex gets its own ops table here, while the outer ops makes lock_ calls use the
       counting versions. */
    if (!mutex_init(&critsect->mutex))
        return false;
    critsect->ops = &critsect_ops;
    return true;
}

void critsect_destroy(CritSect *critsect)
{
    if (critsect)
        mutex_destroy(&critsect->mutex);
}

CritSect *critsect_create(void)
{
    CritSect *c = mem_alloc(sizeof(*c));
    if (c && !critsect_init(c)) {
        mem_free(c);
        c = NULL;
    }
    return c;
}

void critsect_delete(CritSect *critsect)
{
    if (!critsect)
        return;
    critsect_destroy(critsect);
    mem_free(critsect);
}

bool critsect_lock(CritSect *critsect)
{
    if (!critsect)
        return false;
    /* Only the first lock by a thread takes the mutex; nested ones just raise the count. Two locks
       give a count of 2 and need two unlocks. */
    if (!mutex_is_owner(&critsect->mutex) && !mutex_lock(&critsect->mutex))
        return false;
    /* Needs no atomic access, because the calling thread holds the mutex by now. */
    critsect->count++;
    return true;
}

/* Fails only when the mutex cannot be taken at once; a thread that already owns it succeeds and
   goes one level deeper. */
bool critsect_trylock(CritSect *critsect)
{
    if (!critsect)
        return false;
    if (!mutex_is_owner(&critsect->mutex) && !mutex_trylock(&critsect->mutex))
        return false;
    critsect->count++;
    return true;
}

int critsect_count(CritSect *critsect)
{
    /* Ownership is checked first, so other threads get 0 and do not read a count that the owner
       may be changing. */
    return critsect && mutex_is_owner(&critsect->mutex) ? critsect->count : 0;
}

int critsect_unlock(CritSect *critsect)
{
    if (!critsect || !mutex_is_owner(&critsect->mutex))
        return 0;
    /* The mutex is released when the outermost level ends. mutex_unlock returns 0 for success,
       whereas this function returns 1. */
    if (--critsect->count == 0 && mutex_unlock(&critsect->mutex) != 0)
        return 0;
    return 1;
}
