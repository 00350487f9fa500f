// A plain mutex and its scoped holder.
#pragma once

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
