// The feeder's test picture: a diagonal luma ramp and chroma ramps that move
// with the frame's timestamp, so a reader can check every byte it receives.
#pragma once

#include <cstdint>
#include <cstring>
#include <ctime>
#include <vector>

#include "libshm.h"

namespace testpicture {

inline int64_t wall_us()
{
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// Phase of the pattern for a timestamp (one step per millisecond).
inline unsigned phase(int64_t timestamp) { return unsigned(timestamp / 1000) & 255; }

class Ramp {
public:
    explicit Ramp(int width) : bytes_(size_t(width) + 512)
    {
        for (size_t i = 0; i < bytes_.size(); i++)
            bytes_[i] = uint8_t(i);
    }
    const uint8_t* at(unsigned offset) const { return bytes_.data() + (offset & 255); }

private:
    std::vector<uint8_t> bytes_;
};

inline void fill(const shm_video_buffer_t& f, int width, int height, int64_t timestamp, const Ramp& ramp)
{
    unsigned k = phase(timestamp);
    for (int y = 0; y < height; y++)
        memcpy(f.data[0] + size_t(y) * f.linesize[0], ramp.at(2 * unsigned(y) + k), size_t(width));
    for (int y = 0; y < height / 2; y++) {
        memcpy(f.data[1] + size_t(y) * f.linesize[1], ramp.at(k), size_t(width / 2));
        memset(f.data[2] + size_t(y) * f.linesize[2], int((unsigned(y) + k) & 255), size_t(width / 2));
    }
}

// True when the frame holds exactly the picture for its timestamp.
inline bool check(const shm_video_buffer_t& f, const Ramp& ramp)
{
    const int width = f.width, height = f.height;
    if (f.linesize[0] != width || f.linesize[1] != width / 2 || f.linesize[2] != width / 2)
        return false;
    unsigned k = phase(f.timestamp);
    std::vector<uint8_t> flat(size_t(width / 2));
    for (int y = 0; y < height; y++)
        if (memcmp(f.data[0] + size_t(y) * f.linesize[0], ramp.at(2 * unsigned(y) + k), size_t(width)) != 0)
            return false;
    for (int y = 0; y < height / 2; y++) {
        if (memcmp(f.data[1] + size_t(y) * f.linesize[1], ramp.at(k), flat.size()) != 0)
            return false;
        memset(flat.data(), int((unsigned(y) + k) & 255), flat.size());
        if (memcmp(f.data[2] + size_t(y) * f.linesize[2], flat.data(), flat.size()) != 0)
            return false;
    }
    return true;
}

} // namespace testpicture
