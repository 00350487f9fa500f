// Timing decisions of the stream decoder, kept free of FFmpeg state.
#ifndef AVFEED_STREAM_DECODE_TIMING_H
#define AVFEED_STREAM_DECODE_TIMING_H

#include <cstdint>

// Streams are not held to the realtime window while they settle after opening.
constexpr int64_t realtime_window_grace_us = 20000000;
// Distance from the wall clock at which timestamps count as too far.
constexpr int64_t wallclock_far_us = 2000000;

// True when `ts` lies outside [min, max] around `now` and the window applies
// (a known timestamp, a window set, the input open for more than the grace
// time). *offset gets ts - now.
bool realtime_offset_exceeded(int64_t ts, int64_t now, int64_t origin, int64_t min, int64_t max,
                              int64_t* offset);

enum WallclockChange { wallclock_same = 0, wallclock_became_far = 1, wallclock_back_to_normal = -1 };

// Follows the far-from-wall-clock flag for a distance d = now - ts.
WallclockChange wallclock_distance_update(bool* far, int64_t d);

// Decode-on-demand state of a video stream.
struct DemandState {
    int64_t first_ts; // AV_NOPTS_VALUE when unset
    bool armed;
};

struct DemandPacket {
    bool has_pts;
    int64_t ts;         // packet time in microseconds (with has_pts)
    bool key;
    bool h264;
    bool v4l2;
    bool decoded_any;   // a picture was decoded before
    int lct_ms;         // option -lct, 0 = off
    int64_t last_access; // last consumer access, wall-clock microseconds
    int64_t now;
};

// Whether the packet is decoded; updates the first timestamp and armed flag.
bool demand_should_decode(DemandState* state, const DemandPacket& packet);

#endif
