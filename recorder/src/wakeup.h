// Lets the recording thread sleep until one of its inputs has something new
// for it (packets, a change of state) instead of polling them.
#pragma once

#include <cstdint>

#include "simplemutex.h"

class Wakeup {
public:
    // Called by whoever has news; cheap when nobody waits.
    void notify();
    // The number of notifications so far: taken before looking at the
    // inputs, handed to waitFor afterwards, so that news arriving in between
    // is not slept through.
    uint64_t count();
    // Until a notification after `seen`, or `microseconds` at most.
    void waitFor(uint64_t seen, int64_t microseconds);

private:
    SimpleMutex lock_;
    SimpleCondition cond_;
    uint64_t count_ = 0;
    int waiting_ = 0;
};
