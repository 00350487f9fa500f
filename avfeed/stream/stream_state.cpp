/*
 * Lets a thread sleep on the input's condition variable, so that stop can wake it early.
 */
#include "stream/stream_state.h"

#include <chrono>

void stream_pause(StreamInput* s, int64_t us)
{
    std::unique_lock<std::mutex> lock(s->mutex);
    s->cond.wait_for(lock, std::chrono::microseconds(us),
                     [s] { return s->stopping.load() || !s->running.load(); });
}
