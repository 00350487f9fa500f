/* Counted start-up and shutdown of the library's modules. */
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>

#include "clib/hash.h"
#include "clib/random.h"
#include "clib/util.h"
#include "clib/wkq.h"
#include "module.h"

/* Balances nested starts and stops by counting them under one mutex, which is itself built on
   first use through pthread_once. The platform hooks run when the base count leaves or returns to
   zero, and the core count holds one base reference for as long as it is above zero. util_init and
   util_deinit walk one table of steps forwards and backwards, so a step is stopped before the ones
   it was started after. */
static pthread_once_t module_lock_once = PTHREAD_ONCE_INIT;
static pthread_mutex_t module_mutex;

static int base_count;
static int core_count;

static void module_lock_create(void)
{
    /* util_init holds the lock while its steps take it again, and util_core_acquire does the same
       around base_module_init; a non-recursive mutex would block its own holder. */
    pthread_mutexattr_t attr;
    if (pthread_mutexattr_init(&attr) != 0 ||
        pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE) != 0 ||
        pthread_mutex_init(&module_mutex, &attr) != 0)
        abort(); /* nothing of the library can work without it */
    pthread_mutexattr_destroy(&attr);
}

void module_lock(void)
{
    pthread_once(&module_lock_once, module_lock_create);
    pthread_mutex_lock(&module_mutex);
}

void module_unlock(void)
{
    pthread_mutex_unlock(&module_mutex);
}

void platform_start(void) {}
void platform_shutdown(void) {}
void platform_shutdown_late(void) {}

int base_module_init(void)
{
    module_lock();
    int previous = base_count;
    if (previous == 0)
        platform_start();
    /* Writers are serialised by the lock, but base_module_active reads the count without it, so
       the store has to be atomic. */
    __atomic_store_n(&base_count, previous + 1, __ATOMIC_RELAXED);
    module_unlock();
    return previous;
}

void base_module_deinit(void)
{
    module_lock();
    /* At a count of zero neither branch runs, so a surplus call changes nothing. */
    if (base_count == 1) {
        platform_shutdown();
        platform_shutdown_late();
        __atomic_store_n(&base_count, 0, __ATOMIC_RELAXED);
    } else if (base_count > 1) {
        __atomic_store_n(&base_count, base_count - 1, __ATOMIC_RELAXED);
    }
    module_unlock();
}

bool base_module_active(void)
{
    return __atomic_load_n(&base_count, __ATOMIC_RELAXED) > 0;
}

int util_core_acquire(void)
{
    module_lock();
    if (core_count == 0)
        base_module_init();
    int count = ++core_count;
    module_unlock();
    return count;
}

int util_core_acquire_once(void)
{
    module_lock();
    /* Takes a reference only when there is none: the first call returns 1, while a call at a count
       of 3 returns 3 and adds nothing. */
    int count = core_count == 0 ? util_core_acquire() : core_count;
    module_unlock();
    return count;
}

void util_core_release(void)
{
    module_lock();
    if (core_count > 0 && --core_count == 0)
        base_module_deinit();
    module_unlock();
}

/* util_init runs these in order and util_deinit in reverse. */
static const struct module_step {
    int (*init)(void);
    void (*deinit)(void);
} module_steps[] = {
    {base_module_init, base_module_deinit},
    {wkq_module_init, wkq_module_deinit},
    {util_core_acquire, util_core_release},
    {hash_module_init, hash_module_deinit},
    {random_module_init, random_module_deinit},
};

#define STEP_COUNT (sizeof(module_steps) / sizeof(module_steps[0]))

void util_init(void)
{
    module_lock();
    platform_start();
    for (size_t i = 0; i < STEP_COUNT; i++)
        module_steps[i].init();
    module_unlock();
}

void util_deinit(void)
{
    module_lock();
    /* Compares before decrementing, so the body sees 4 down to 0 for five steps and the unsigned
       index never wraps inside it. */
    for (size_t i = STEP_COUNT; i-- > 0;)
        module_steps[i].deinit();
    module_unlock();
}

void util_module_fail(const char *name)
{
    trace_error("Cannot initialize %s module, exiting...\n", name);
    abort();
}

const char *object_kind_name(const void *object)
{
    if (!object)
        return "???";
    /* The object's first word must point to a table whose first word points to the name; other
       layouts cannot be passed. */
    const char *const *table = *(const char *const *const *)object;
    if (!table || !*table)
        return "???";
    return *table;
}
