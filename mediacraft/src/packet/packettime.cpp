/*
 * Moves packet times from a stream's time base to microseconds with overflow checks. The helpers
 * return false on failure and leave the result untouched then, and they treat AV_NOPTS_VALUE as a
 * failure since it marks a missing time. packetToMicroseconds works on local copies, so a packet
 * it rejects keeps its times.
 */
#include <mmffmpeg/packettime.h>

extern "C" {
#include <libavutil/avutil.h>
#include <libavutil/mathematics.h>
}

namespace mmffmpeg {

namespace {

const AVRational kMicroseconds{1, 1000000};

bool shiftToMicroseconds(int64_t* value, AVRational timeBase, int64_t origin)
{
    // A missing time passes through unchanged, without the origin added.
    if (*value == AV_NOPTS_VALUE)
        return true;
    int64_t us;
    return rescaleTime(*value, timeBase, kMicroseconds, &us) && addTime(us, origin, value);
}

} // namespace

bool addTime(int64_t a, int64_t b, int64_t* result)
{
    int64_t sum;
    if (__builtin_add_overflow(a, b, &sum) || sum == AV_NOPTS_VALUE)
        return false;
    *result = sum;
    return true;
}

bool subtractTime(int64_t a, int64_t b, int64_t* result)
{
    int64_t difference;
    if (__builtin_sub_overflow(a, b, &difference) || difference == AV_NOPTS_VALUE)
        return false;
    *result = difference;
    return true;
}

bool rescaleTime(int64_t value, AVRational from, AVRational to, int64_t* result)
{
    if (value == AV_NOPTS_VALUE)
        return false;
    // av_rescale_q answers INT64_MIN (AV_NOPTS_VALUE) when the result does not fit.
    const int64_t rescaled = av_rescale_q(value, from, to);
    if (rescaled == AV_NOPTS_VALUE)
        return false;
    *result = rescaled;
    return true;
}

bool packetToMicroseconds(AVPacket& packet, AVRational timeBase, int64_t origin)
{
    int64_t pts = packet.pts, dts = packet.dts;
    if (!shiftToMicroseconds(&pts, timeBase, origin) || !shiftToMicroseconds(&dts, timeBase, origin))
        return false;
    // A single missing time is filled from the other; with both missing, both stay unset.
    if (pts == AV_NOPTS_VALUE)
        pts = dts;
    else if (dts == AV_NOPTS_VALUE)
        dts = pts;
    packet.pts = pts;
    packet.dts = dts;
    // A duration has no origin to add: 3600 at 1/90000 becomes 40000.
    if (packet.duration != 0 && !rescaleTime(packet.duration, timeBase, kMicroseconds, &packet.duration))
        packet.duration = 0;
    return true;
}

} // namespace mmffmpeg
