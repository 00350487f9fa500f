/*
 * Counts notifications under one lock: a sleeper whose count is already stale returns at once, so
 * news before its sleep is kept.
 */
#include "wakeup.h"

void Wakeup::notify()
{
    SimpleMutexLock hold(lock_);
    ++count_;
    if (waiting_ > 0)
        cond_.broadcast();
}

uint64_t Wakeup::count()
{
    SimpleMutexLock hold(lock_);
    return count_;
}

void Wakeup::waitFor(uint64_t seen, int64_t microseconds)
{
    SimpleMutexLock hold(lock_);
    if (count_ != seen)
        return;
    ++waiting_;
    cond_.waitFor(lock_, microseconds);
    --waiting_;
}
