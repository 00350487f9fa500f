#include "timeleap.h"

#include <mmffmpeg/packettime.h>

const int64_t TimeLeaps::kSlackUs;
const size_t TimeLeaps::kWindow;

bool TimeLeaps::accept(unsigned stream, int64_t dts, int64_t dtsUs, int64_t wallUs, Leap* leap)
{
    auto found = streams_.find(stream);
    bool leaps = false;
    if (found != streams_.end()) {
        Seen& seen = found->second;
        const int64_t oldest = seen.walls[seen.count < kWindow ? 0 : seen.next];
        const int64_t passed = wallUs - oldest;
        int64_t step = 0;
        // A step 64 bits cannot hold comes from a packet the file drops (its
        // time cannot be represented there): it is no reference either.
        if (!mmffmpeg::subtractTime(dtsUs, seen.dts_us, &step))
            return true;
        if (step > passed + kSlackUs) {
            leaps = true;
            if (leap)
                *leap = Leap{seen.dts, dts, step, passed};
        }
    }
    if (leaps || found == streams_.end()) {
        // The stream's history starts again at this packet.
        Seen fresh;
        found = streams_.insert_or_assign(stream, fresh).first;
    }
    Seen& seen = found->second;
    seen.dts = dts;
    seen.dts_us = dtsUs;
    seen.walls[seen.next] = wallUs;
    seen.next = (seen.next + 1) % kWindow;
    if (seen.count < kWindow)
        ++seen.count;
    return !leaps;
}
