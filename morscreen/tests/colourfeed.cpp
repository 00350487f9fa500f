// A test feeder: writes frames of one colour into a shared-memory channel,
// and a 1 kHz tone of a given amplitude (0 is silence) as its audio, until
// SIGTERM or SIGINT.
//   colourfeed CHANNEL RRGGBB AMPLITUDE
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include <unistd.h>

#include "libshm.h"

namespace {

volatile sig_atomic_t stop = 0;

void onStop(int) { stop = 1; }

// The library's errors and warnings, so that a test can tell why a feed ended.
void logShm(int level, const char* format, va_list args)
{
    if (level <= 2)
        std::vfprintf(stderr, format, args);
}

int64_t nowUs()
{
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// Limits first, then rounds to nearest: -3 gives 0, 81.5 gives 82 and 300 gives 255.
uint8_t clip(double v) { return uint8_t(v < 0 ? 0 : v > 255 ? 255 : std::lround(v)); }

} // namespace

int main(int argc, char** argv)
{
    unsigned rgb = 0;
    char* end = nullptr;
    // The count is tested first, so argv[2] exists when it is read. ff00zz stops at the first z,
    // leaves end on it and is refused.
    if (argc != 4 || (rgb = unsigned(std::strtoul(argv[2], &end, 16)), *end)) {
        std::fprintf(stderr, "usage: %s CHANNEL RRGGBB AMPLITUDE\n", argv[0]);
        return 2;
    }
    const int amplitude = std::atoi(argv[3]);
    std::signal(SIGTERM, onStop);
    std::signal(SIGINT, onStop);
    shm_set_log_callback(logShm);

    // For ff0000, r is 255 and g and b are 0, which makes y 82, u 90 and v 240.
    const double r = (rgb >> 16) & 0xff, g = (rgb >> 8) & 0xff, b = rgb & 0xff;
    // BT.601, limited range.
    const uint8_t y = clip(16 + 0.257 * r + 0.504 * g + 0.098 * b);
    const uint8_t u = clip(128 - 0.148 * r - 0.291 * g + 0.439 * b);
    const uint8_t v = clip(128 + 0.439 * r - 0.368 * g - 0.071 * b);

    // A block is 480 samples per channel, or 10 ms at 48000 Hz, which is the step of audioTs
    // below.
    const int width = 64, height = 36, rate = 48000, block = rate / 100;
    shm_writer_t* writer = shm_writer_create(argv[1], 8, 32, 8);
    if (!writer || shm_writer_open(writer, width, height, SHM_PIXEL_FORMAT_I420, rate) != 0) {
        std::fprintf(stderr, "colourfeed: cannot open %s\n", argv[1]);
        shm_writer_destroy(writer);
        return 1;
    }
    std::vector<int16_t> tone(size_t(block) * 2);
    // Not reset between blocks, so the sine continues without a jump; one period of 1 kHz is 48
    // samples.
    uint64_t position = 0;
    int64_t audioTs = nowUs();
    int64_t nextFrame = audioTs;
    while (!stop) {
        const int64_t now = nowUs();
        if (now >= nextFrame) {
            shm_video_buffer_t frame{};
            frame.width = width;
            frame.height = height;
            if (shm_writer_open_video_buffer(writer, &frame) == 0) {
                for (int row = 0; row < height; ++row)
                    std::memset(frame.data[0] + row * frame.linesize[0], y, size_t(width));
                // I420 keeps the colour planes at half size both ways, 18 rows of 32 bytes here.
                // Rows are stepped by linesize, which may be larger than the width.
                for (int row = 0; row < height / 2; ++row) {
                    std::memset(frame.data[1] + row * frame.linesize[1], u, size_t(width / 2));
                    std::memset(frame.data[2] + row * frame.linesize[2], v, size_t(width / 2));
                }
                frame.timestamp = now;
                shm_writer_close_video_buffer(writer, &frame);
            }
            // Counted from now, so frames missed in a stall are not made up.
            nextFrame = now + 40000;
        }
        // Audio is made up: a block goes out once its 10 ms have passed, so after 35 ms three
        // blocks are written and 5 ms remain.
        while (audioTs + 10000 <= now) {
            for (int i = 0; i < block; ++i, ++position) {
                const auto s = int16_t(amplitude * std::sin(2 * M_PI * 1000.0 * double(position) / rate));
                tone[size_t(i) * 2] = tone[size_t(i) * 2 + 1] = s;
            }
            shm_writer_write_audio_buffer(writer, tone.data(), block, audioTs);
            audioTs += 10000;
        }
        usleep(5000);
    }
    shm_writer_destroy(writer);
    return 0;
}
