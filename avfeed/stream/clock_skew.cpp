#include "stream/clock_skew.h"

#include <cmath>
#include <limits>

extern "C" {
#include <libavutil/mathematics.h>
}

namespace {

int clamp_to_int(double v)
{
    // A timestamp jump can make the drift huge; keep the cast defined.
    if (!(v > std::numeric_limits<int>::min()))
        return std::numeric_limits<int>::min();
    if (v >= std::numeric_limits<int>::max())
        return std::numeric_limits<int>::max();
    return int(v);
}

} // namespace

void clock_skew_init(ClockSkewState* state)
{
    state->start = 0;
    state->samples = 0;
    state->last_adjustment = 0;
    state->delta = clock_skew_initial_delta;
}

ClockSkewAdjustment clock_skew_initial(int rate)
{
    return {clamp_to_int(rate * clock_skew_initial_delta), rate * clock_skew_span_seconds};
}

bool clock_skew_step(ClockSkewState* state, int64_t ts, int frames, int rate, ClockSkewAdjustment* out)
{
    bool changed = false;
    if (state->start == 0) {
        state->start = ts;
        state->last_adjustment = ts;
    } else if (rate > 0) {
        int64_t distance = ts - state->last_adjustment;
        int64_t expected = state->start + av_rescale(state->samples, 1000000, rate);
        // Positive: the timestamps ran past the audio written, so samples
        // must be added; negative: the audio runs ahead and samples are dropped.
        double drift = double(ts - expected) / 1000000.0;
        if (std::fabs(drift) > std::fabs(state->delta))
            state->delta = drift;
        if (distance > clock_skew_interval_us) {
            if (out) {
                out->sample_delta = clamp_to_int(rate * state->delta);
                out->distance = rate * clock_skew_span_seconds;
            }
            state->last_adjustment = ts;
            changed = true;
        }
    }
    state->samples += frames;
    return changed;
}
