/* Thread start and join, thread-local keys. */
#include <sched.h>
#include <string.h>
#include <sys/select.h>

#include "clib/mem.h"
#include "clib/thread.h"
#include "clib/util.h"

/* Wraps POSIX threads and thread-specific keys in calls that return false or NULL on failure. A
   start hands function and argument to the new thread in a heap record, which the thread copies
   and frees before it runs the function. A thread id of 0 stands for no thread throughout, so the
   value left by a failed start is refused by join and detach. */
struct start_record {
    ThreadFunc function;
    void *arg;
};

struct TlsKey {
    pthread_key_t key;
};

static uint64_t stack_size;

void thread_set_stack_size(uint64_t bytes)
{
    /* Zero keeps the system's default size. A new value affects only threads created later, and
       one the system refuses makes thread_create fail. */
    __atomic_store_n(&stack_size, bytes, __ATOMIC_RELAXED);
}

static void *thread_start(void *record)
{
    /* Copied to the stack first, so the record is released even if the function leaves through
       thread_exit. */
    struct start_record start = *(struct start_record *)record;
    mem_free(record);
    start.function(start.arg);
    return NULL;
}

bool thread_create(pthread_t *thread, ThreadFunc function, void *arg)
{
    if (thread)
        *thread = 0;
    if (!function)
        return false;
    struct start_record *record = mem_alloc(sizeof(*record));
    if (!record)
        return false;
    record->function = function;
    record->arg = arg;

    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0)
        goto err_record;
    uint64_t size = __atomic_load_n(&stack_size, __ATOMIC_RELAXED);
    pthread_t id;
    if (pthread_attr_setscope(&attr, PTHREAD_SCOPE_SYSTEM) != 0 ||
        pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_JOINABLE) != 0 ||
        (size != 0 && pthread_attr_setstacksize(&attr, (size_t)size) != 0) ||
        pthread_create(&id, &attr, thread_start, record) != 0)
        goto err_attr;
    pthread_attr_destroy(&attr);
    /* The new thread may already be running before this store, so it should ask thread_self for
       its id instead of reading *thread. */
    if (thread)
        *thread = id;
    else
        pthread_detach(id);
    return true;

err_attr:
    pthread_attr_destroy(&attr);
err_record:
    /* The record passes to the thread only when pthread_create succeeds; on each failure path it
       is still owned here. */
    mem_free(record);
    return false;
}

bool thread_join(pthread_t thread)
{
    /* A thread waiting for itself would never return. */
    if (thread == 0 || pthread_equal(thread, pthread_self()))
        return false;
    return pthread_join(thread, NULL) == 0;
}

pthread_t thread_self(void)
{
    return pthread_self();
}

bool thread_is_self(pthread_t thread)
{
    return thread != 0 && pthread_equal(thread, pthread_self());
}

bool thread_detach(pthread_t thread)
{
    return thread != 0 && pthread_detach(thread) == 0;
}

void thread_exit(void)
{
    pthread_exit(NULL);
}

void thread_yield(void)
{
    sched_yield();
}

void thread_sleep(long milliseconds)
{
    if (milliseconds < 0)
        milliseconds = 0;
    /* tv_usec must stay below one second: 1500 ms becomes 1 s and 500000 us. A signal can end the
       wait early, as select is not repeated. */
    struct timeval timeout = {
        .tv_sec = milliseconds / 1000,
        .tv_usec = (milliseconds % 1000) * 1000,
    };
    select(0, NULL, NULL, NULL, &timeout);
}

TlsKey *tls_key_create(TlsDestructor destructor)
{
    if (!base_module_active())
        return NULL;
    TlsKey *key = mem_alloc(sizeof(*key));
    if (!key)
        return NULL;
    if (pthread_key_create(&key->key, destructor) != 0) {
        mem_free(key);
        return NULL;
    }
    return key;
}

void tls_key_delete(TlsKey *key)
{
    if (!key || !base_module_active())
        return;
    /* Runs no destructors: values that threads still hold under the key are left for the caller to
       release. */
    pthread_key_delete(key->key);
    mem_free(key);
}

bool tls_key_valid(const TlsKey *key)
{
    /* Tells only whether creation succeeded; the pointer of a deleted key still passes. */
    return key != NULL;
}

bool tls_set(TlsKey *key, void *value)
{
    return key && pthread_setspecific(key->key, value) == 0;
}

void *tls_get(TlsKey *key)
{
    return key ? pthread_getspecific(key->key) : NULL;
}
