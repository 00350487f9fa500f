/* Locks, events, threads and thread-local keys over POSIX threads. */
#ifndef CLIB_THREAD_H
#define CLIB_THREAD_H

#include <pthread.h>

#include "clib/defs.h"

CLIB_BEGIN_DECLS

/* The operation table shared by Mutex and CritSect; a lock record begins
 * with a pointer to it. */
typedef struct LockOps {
    const char *name;
    int (*lock)(void *lock);
    int (*trylock)(void *lock);
    int (*is_owned)(void *lock);
    int (*unlock)(void *lock);
    void (*delete_lock)(void *lock);
} LockOps;

typedef struct Lock {
    const LockOps *ops;
} Lock;

/* On a Mutex or CritSect (or null, which gives 0). */
int lock_lock(void *lock);
int lock_trylock(void *lock);
int lock_is_owned(void *lock);
int lock_unlock(void *lock);
void lock_delete(void *lock);

/* A non-recursive lock that knows its owner. */
typedef struct Mutex {
    const LockOps *ops;
    pthread_mutex_t mutex;
    pthread_t owner; /* 0 when not held */
} Mutex;

bool mutex_init(Mutex *mutex);
void mutex_destroy(Mutex *mutex);
Mutex *mutex_create(void);
void mutex_delete(Mutex *mutex);
bool mutex_lock(Mutex *mutex);
bool mutex_trylock(Mutex *mutex);
bool mutex_is_owner(Mutex *mutex);
/* 0 when unlocked; EPERM (nothing changes) when the caller is not the owner. */
int mutex_unlock(Mutex *mutex);

/* A recursive lock: the owner may lock again and unlocks as often. */
typedef struct CritSect {
    const LockOps *ops;
    Mutex mutex;
    int32_t count;
} CritSect;

bool critsect_init(CritSect *critsect);
void critsect_destroy(CritSect *critsect);
CritSect *critsect_create(void);
void critsect_delete(CritSect *critsect);
bool critsect_lock(CritSect *critsect);
bool critsect_trylock(CritSect *critsect);
/* The recursion count for the owner, 0 for every other thread. */
int critsect_count(CritSect *critsect);
/* 1 when unlocked once, 0 (nothing changes) when the caller is not the owner. */
int critsect_unlock(CritSect *critsect);

/* A manual-reset event. */
typedef struct Event {
    pthread_mutex_t mutex;
    pthread_cond_t cond;
    int32_t state;       /* 1 signalled, 0 not */
    uint32_t generation; /* bumped by every pulse */
} Event;

#define EVENT_WAIT_ERROR 0
#define EVENT_SIGNALLED 1
#define EVENT_TIMED_OUT 2

int event_init(Event *event);
void event_destroy(Event *event);
int event_set(Event *event);
/* Wakes the current waiters and leaves the event not signalled. */
int event_pulse(Event *event);
int event_reset(Event *event);
int event_state(Event *event);
int event_wait(Event *event);
/* 1 signalled or pulsed, 2 timed out, 0 error; a negative time waits without limit. */
int event_timed_wait(Event *event, long milliseconds);
int event_timed_wait_ns(Event *event, int64_t nanoseconds);

typedef void *(*ThreadFunc)(void *arg);

/* Without an out identifier the thread is detached at once. */
bool thread_create(pthread_t *thread, ThreadFunc function, void *arg);
bool thread_join(pthread_t thread);
pthread_t thread_self(void);
bool thread_is_self(pthread_t thread);
bool thread_detach(pthread_t thread);
CLIB_NORETURN void thread_exit(void);
void thread_yield(void);
void thread_sleep(long milliseconds);
/* Stack size of threads created from now on; 0 is the system default. */
void thread_set_stack_size(uint64_t bytes);

typedef struct TlsKey TlsKey;
typedef void (*TlsDestructor)(void *value);

/* Null while the base module is not initialised. */
TlsKey *tls_key_create(TlsDestructor destructor);
void tls_key_delete(TlsKey *key);
bool tls_key_valid(const TlsKey *key);
bool tls_set(TlsKey *key, void *value);
void *tls_get(TlsKey *key);

CLIB_END_DECLS

#endif
