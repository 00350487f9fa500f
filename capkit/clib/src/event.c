/* Event: a manual-reset event. Waits loop on the state and on a pulse
 * counter, so a spurious wake-up never passes for a signal, and deadlines
 * run on the monotonic clock, so wall-clock steps do not move them.
 * pthread_cond_clockwait names the clock with each wait, which also keeps
 * the waits right under time-faking preloads that rewrite timed waits. */
#define _GNU_SOURCE /* pthread_cond_clockwait in glibc's headers */
#include <errno.h>
#include <string.h>
#include <time.h>

#include "clib/thread.h"

/* Lets threads block until another thread sets or pulses a shared event, with an optional time
   limit. Setters change the state under the mutex and broadcast on the condition; the waiting
   calls funnel into wait_until, which rechecks state and generation under that same mutex.
   Relative timeouts are turned into an absolute deadline once, so repeated wake-ups do not
   lengthen a wait. The state is stored atomically even under the mutex because event_state reads
   it without locking. */
static void store_state(Event *e, int32_t state)
{
    __atomic_store_n(&e->state, state, __ATOMIC_RELAXED);
}

int event_init(Event *event)
{
    if (!event)
        return 0;
    memset(event, 0, sizeof(*event));
    if (pthread_mutex_init(&event->mutex, NULL) != 0)
        return 0;
    /* A failure here undoes the mutex, so a failed init leaves nothing for event_destroy to
       release. */
    if (pthread_cond_init(&event->cond, NULL) != 0) {
        pthread_mutex_destroy(&event->mutex);
        return 0;
    }
    return 1;
}

void event_destroy(Event *event)
{
    if (!event)
        return;
    pthread_cond_destroy(&event->cond);
    pthread_mutex_destroy(&event->mutex);
}

int event_set(Event *event)
{
    if (!event)
        return 0;
    pthread_mutex_lock(&event->mutex);
    if (event->state != 1)
        pthread_cond_broadcast(&event->cond);
    store_state(event, 1);
    pthread_mutex_unlock(&event->mutex);
    return 1;
}

int event_pulse(Event *event)
{
    if (!event)
        return 0;
    pthread_mutex_lock(&event->mutex);
    /* A pulse leaves the state at 0, so the changed generation is what tells waiters that this
       wake-up is real. With the state already 1 the call just resets it. */
    if (event->state != 1) {
        event->generation++;
        pthread_cond_broadcast(&event->cond);
    }
    store_state(event, 0);
    pthread_mutex_unlock(&event->mutex);
    return 1;
}

int event_reset(Event *event)
{
    if (!event)
        return 0;
    pthread_mutex_lock(&event->mutex);
    store_state(event, 0);
    pthread_mutex_unlock(&event->mutex);
    return 1;
}

int event_state(Event *event)
{
    return event ? __atomic_load_n(&event->state, __ATOMIC_RELAXED) : 0;
}

static int wait_until(Event *event, const struct timespec *deadline)
{
    if (!event)
        return EVENT_WAIT_ERROR;
    int result = EVENT_SIGNALLED;
    pthread_mutex_lock(&event->mutex);
    /* Snapshot taken under the mutex: a pulse before this point does not count, a later one does
       even though the state reads 0 again. */
    uint32_t generation = event->generation;
    while (event->state != 1 && event->generation == generation) {
        int r = deadline ? pthread_cond_clockwait(&event->cond, &event->mutex, CLOCK_MONOTONIC, deadline)
                         : pthread_cond_wait(&event->cond, &event->mutex);
        if (r == ETIMEDOUT) {
            /* A signal can arrive just as the deadline expires; this recheck lets it win over the
               timeout. */
            if (event->state != 1 && event->generation == generation)
                result = EVENT_TIMED_OUT;
            break;
        }
        if (r != 0) {
            result = EVENT_WAIT_ERROR;
            break;
        }
    }
    pthread_mutex_unlock(&event->mutex);
    return result;
}

int event_wait(Event *event)
{
    return wait_until(event, NULL);
}

int event_timed_wait_ns(Event *event, int64_t nanoseconds)
{
    /* Negative means no limit; 0 gives a deadline of now, which polls the event. */
    if (nanoseconds < 0)
        return event_wait(event);
    struct timespec deadline;
    if (clock_gettime(CLOCK_MONOTONIC, &deadline) != 0)
        return EVENT_WAIT_ERROR;
    deadline.tv_sec += (time_t)(nanoseconds / 1000000000);
    deadline.tv_nsec += (long)(nanoseconds % 1000000000);
    /* Both parts are below one second, so a single carry is enough: 1.5 s added to 10 s +
       700000000 ns gives 11 s + 1200000000 ns, then 12 s + 200000000 ns. */
    if (deadline.tv_nsec >= 1000000000) {
        deadline.tv_sec++;
        deadline.tv_nsec -= 1000000000;
    }
    return wait_until(event, &deadline);
}

int event_timed_wait(Event *event, long milliseconds)
{
    if (milliseconds < 0)
        return event_wait(event);
    int64_t ms = milliseconds;
    /* Clamped so that the multiplication below cannot overflow; the cap is 9223372036854 ms, about
       292 years. */
    if (ms > INT64_MAX / 1000000)
        ms = INT64_MAX / 1000000;
    return event_timed_wait_ns(event, ms * 1000000);
}
