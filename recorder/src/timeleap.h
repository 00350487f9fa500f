// Tells a jump forward in a stream's times from the steps of a stream that
// runs on: a restarted source whose demuxer moved it ahead, a source that
// skipped ahead. Only a step of more than the slack beyond the wall time that
// passed is one, so a clock that ran on through a pause in the network, a
// file read faster than real time and times equal to the last are not.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>

class TimeLeaps {
public:
    // A step no stream makes between two packets, but for a pause in its source.
    static const int64_t kSlackUs = 5000000;
    // The wall time passed is taken over this many reads of a stream: a
    // demuxer hands out a frame only once the next ones have come, so the
    // last frame before a pause is read with those after it.
    static const size_t kWindow = 8;

    struct Leap {
        int64_t from_dts; // as the demuxer gave them
        int64_t to_dts;
        int64_t step_us;
        int64_t passed_us;
    };

    // A packet of `stream` read at `wallUs` (a monotonic clock) with dts
    // `dts` from its demuxer, `dtsUs` in microseconds. False when it leaps.
    bool accept(unsigned stream, int64_t dts, int64_t dtsUs, int64_t wallUs, Leap* leap);
    // A new demuxer: its times start afresh.
    void reset() { streams_.clear(); }

private:
    struct Seen {
        int64_t dts = 0;
        int64_t dts_us = 0;
        std::array<int64_t, kWindow> walls{}; // of the last reads, oldest at `next` once full
        size_t count = 0;
        size_t next = 0;
    };
    std::map<unsigned, Seen> streams_;
};
