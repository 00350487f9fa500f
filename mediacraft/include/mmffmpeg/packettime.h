// Timestamp arithmetic for packets read from outside inputs, whose times
// may be anything: every step refuses what 64 bits cannot hold.
#pragma once

#include <cstdint>

extern "C" {
#include <libavcodec/packet.h>
#include <libavutil/rational.h>
}

namespace mmffmpeg {

// a + b and a - b; false when the result overflows or is AV_NOPTS_VALUE
// (which would read as "no time").
bool addTime(int64_t a, int64_t b, int64_t* result);
bool subtractTime(int64_t a, int64_t b, int64_t* result);
// av_rescale_q (to nearest); false for a missing value or a result out of range.
bool rescaleTime(int64_t value, AVRational from, AVRational to, int64_t* result);

// Brings pts, dts and duration of a packet just read from a stream of time
// base `timeBase` to microseconds on `origin`; when only one of pts and dts
// is present the other takes its value. False when a time cannot be
// represented: the packet is then to be dropped. A duration out of range
// becomes 0 (unknown).
bool packetToMicroseconds(AVPacket& packet, AVRational timeBase, int64_t origin);

} // namespace mmffmpeg
