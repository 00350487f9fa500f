// A plain mutex, its scoped holder and a condition to wait on under it.
#pragma once

#include <cstdint>

#include <pthread.h>

class SimpleMutex {
public:
    SimpleMutex() { init(); }
    ~SimpleMutex() { destroy(); }
    SimpleMutex(const SimpleMutex&) = delete;
    SimpleMutex& operator=(const SimpleMutex&) = delete;

    void init();
    void destroy();
    void lock();
    void unlock();

private:
    friend class SimpleCondition;
    pthread_mutex_t mutex_;
};

class SimpleMutexLock {
public:
    explicit SimpleMutexLock(SimpleMutex* mutex) : mutex_(mutex) { mutex_->lock(); }
    explicit SimpleMutexLock(SimpleMutex& mutex) : SimpleMutexLock(&mutex) {}
    ~SimpleMutexLock() { mutex_->unlock(); }
    SimpleMutexLock(const SimpleMutexLock&) = delete;
    SimpleMutexLock& operator=(const SimpleMutexLock&) = delete;

private:
    SimpleMutex* mutex_;
};

// Waits are measured on the monotonic clock, so a wall-clock step neither
// ends them early nor stretches them.
class SimpleCondition {
public:
    SimpleCondition();
    ~SimpleCondition();
    SimpleCondition(const SimpleCondition&) = delete;
    SimpleCondition& operator=(const SimpleCondition&) = delete;

    // The caller holds `mutex`; it is released while waiting. Either may
    // return early (a spurious wake): callers check their condition again.
    void wait(SimpleMutex& mutex);
    void waitFor(SimpleMutex& mutex, int64_t microseconds);
    void signal();
    void broadcast();

private:
    pthread_cond_t cond_;
};
