// Compensation of an audio clock that drifts from the stream's timestamps.
#ifndef AVFEED_CLOCK_SKEW_H
#define AVFEED_CLOCK_SKEW_H

#include <cstdint>

struct ClockSkewState {
    int64_t start;           // timestamp of the first audio block, 0 until then
    int64_t samples;         // resampled frames written since the start
    int64_t last_adjustment; // timestamp of the last compensation change
    double delta;            // drift of largest size seen, seconds; signed
};

// Stream time between two changes of the compensation, and the span of
// samples (in seconds of audio) each change is spread over.
constexpr int64_t clock_skew_interval_us = 1200 * int64_t(1000000);
constexpr int clock_skew_span_seconds = 1200;
constexpr double clock_skew_initial_delta = 0.001;

struct ClockSkewAdjustment {
    int sample_delta; // for swr_set_compensation: > 0 adds samples, < 0 drops them
    int distance;     // samples the change is spread over
};

void clock_skew_init(ClockSkewState* state);

// The compensation set when the resampler opens.
ClockSkewAdjustment clock_skew_initial(int rate);

// One audio block of `frames` resampled frames stamped `ts` at `rate`.
// True when the compensation must change to *out.
bool clock_skew_step(ClockSkewState* state, int64_t ts, int frames, int rate, ClockSkewAdjustment* out);

#endif
