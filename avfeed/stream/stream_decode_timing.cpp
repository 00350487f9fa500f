/*
 * Judges timestamps in microseconds: whether one lies outside the allowed window, whether a stream
 * has just moved far from the wall clock, and whether a video packet is worth decoding without
 * consumers. The flag and the demand state belong to the caller, who passes the same ones for each
 * call.
 */
#include "stream/stream_decode_timing.h"

#include "core/timestamps.h"

extern "C" {
#include <libavutil/avutil.h>
}

namespace {

// |a - b|, held at INT64_MAX.
int64_t distance(int64_t a, int64_t b)
{
    const int64_t d = timestamp_distance(a, b);
    return d < 0 ? -d : d;
}

} // namespace

bool realtime_offset_exceeded(int64_t ts, int64_t now, int64_t origin, int64_t min, int64_t max,
                              int64_t* offset)
{
    if (ts == AV_NOPTS_VALUE || (min == 0 && max == 0) || timestamp_distance(now, origin) <= realtime_window_grace_us)
        return false;
    const int64_t off = timestamp_distance(ts, now);
    if (offset)
        *offset = off;
    return off < min || off > max;
}

WallclockChange wallclock_distance_update(bool* far, int64_t d)
{
    // Only a change is reported: with d at 2500000 the first call returns wallclock_became_far and
    // the next one wallclock_same.
    bool now_far = d >= wallclock_far_us || d <= -wallclock_far_us;
    if (now_far && !*far) {
        *far = true;
        return wallclock_became_far;
    }
    if (!now_far && *far) {
        *far = false;
        return wallclock_back_to_normal;
    }
    return wallclock_same;
}

bool demand_should_decode(DemandState* state, const DemandPacket& p)
{
    int64_t t = 0;
    if (p.has_pts) {
        if (state->first_ts == AV_NOPTS_VALUE)
            state->first_ts = p.ts;
        else
            t = distance(p.ts, state->first_ts);
        if (!state->armed)
            state->armed = t > 1000000;
    }
    if (p.lct_ms == 0 || !state->armed)
        return true;
    if (distance(p.now, p.last_access) <= int64_t(p.lct_ms) * 1000)
        return true;
    if (!p.decoded_any)
        return true;
    if (p.v4l2) {
        // Without consumers a raw or MJPEG camera gives about one picture a second.
        if (p.h264 || t > 999999) {
            // The next timed packet becomes the new base, so t starts from 0 again for the
            // following picture.
            state->first_ts = AV_NOPTS_VALUE;
            return true;
        }
        return false;
    }
    return p.key;
}
