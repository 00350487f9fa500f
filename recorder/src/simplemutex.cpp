/*
 * Wraps the pthread mutex and condition calls one to one, except that timed waits turn a duration
 * into a deadline on the monotonic clock.
 */
#include "simplemutex.h"

#include <ctime>

void SimpleMutex::init() { pthread_mutex_init(&mutex_, nullptr); }
void SimpleMutex::destroy() { pthread_mutex_destroy(&mutex_); }
void SimpleMutex::lock() { pthread_mutex_lock(&mutex_); }
void SimpleMutex::unlock() { pthread_mutex_unlock(&mutex_); }

SimpleCondition::SimpleCondition()
{
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    // Must be the clock waitFor() reads, or its deadlines mean nothing.
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&cond_, &attr);
    pthread_condattr_destroy(&attr);
}

SimpleCondition::~SimpleCondition() { pthread_cond_destroy(&cond_); }

void SimpleCondition::wait(SimpleMutex& mutex) { pthread_cond_wait(&cond_, &mutex.mutex_); }

void SimpleCondition::waitFor(SimpleMutex& mutex, int64_t microseconds)
{
    struct timespec until;
    clock_gettime(CLOCK_MONOTONIC, &until);
    // The nanoseconds must stay below one second, so the excess is carried: 1500000 us from .7 s
    // gives 1200000000 ns, hence 2 s more and .2 s.
    const int64_t ns = int64_t(until.tv_nsec) + (microseconds % 1000000) * 1000;
    until.tv_sec += time_t(microseconds / 1000000 + ns / 1000000000);
    until.tv_nsec = long(ns % 1000000000);
    pthread_cond_timedwait(&cond_, &mutex.mutex_, &until);
}

void SimpleCondition::signal() { pthread_cond_signal(&cond_); }
void SimpleCondition::broadcast() { pthread_cond_broadcast(&cond_); }
