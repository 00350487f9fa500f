// shm_feed: writes a test picture and a 1 kHz tone into a channel, at a given
// size and rate, and reports once a second what the readers ask for.
// SIGUSR1 reopens the channel with the next size of the -s list.

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <getopt.h>
#include <unistd.h>

#include "libshm.h"
#include "test_picture.h"
#include "tool_common.h"

namespace {

using tool::g_stop;

// Raised by the SIGUSR1 handler, polled by the inner loop of main and cleared once that loop has
// ended. It is a flag, not a count, so several signals arriving before it is cleared move the size
// list on by one step.
volatile sig_atomic_t g_switch = 0;

void on_switch(int) { g_switch = 1; }

void usage()
{
    fprintf(stderr,
            "usage: shm_feed [-s WxH[,WxH...]] [-r fps] [-a rate] [-q slots] [-t seconds] [-v] channel|shm://channel\n"
            "  -s  frame sizes (default 1280x720; 0x0 = no video); SIGUSR1 moves to the next one\n"
            "  -r  frames per second (default 30)\n"
            "  -a  audio sample rate (default 48000; 0 = no audio)\n"
            "  -q  frame slots of the channel (default 8)\n"
            "  -t  run time in seconds (default 0 = until SIGINT/SIGTERM)\n"
            "  -v  show the library's messages on standard error\n");
}

// Appends to out, so repeated -s options build one list. It stops at the first malformed item and
// returns false, leaving the items before it in out.
bool parse_sizes(const char* text, std::vector<std::pair<int, int>>* out)
{
    std::string s(text);
    size_t start = 0;
    // The <= lets a trailing comma produce one last empty item, which sscanf then refuses, so
    // "640x480," is rejected as a whole.
    while (start <= s.size()) {
        size_t comma = s.find(',', start);
        std::string item = s.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        int w = 0, h = 0;
        char extra = 0;
        // The extra %c catches trailing text: "640x480p" converts three fields instead of two and
        // fails. Zero is let through because 0x0 means no video.
        if (sscanf(item.c_str(), "%dx%d%c", &w, &h, &extra) != 2 || w < 0 || h < 0)
            return false;
        out->push_back({w, h});
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
    return !out->empty();
}

// Writes out only on success, so a rejected option leaves the default in place. The limits lo and
// hi are both allowed values.
bool parse_int(const char* text, int lo, int hi, int* out)
{
    char* end = nullptr;
    errno = 0;
    long v = strtol(text, &end, 10);
    if (errno || !end || *end || v < lo || v > hi)
        return false;
    *out = int(v);
    return true;
}

// Sleeps at most 100 ms, even if t is further away, and returns at once if t has passed. Callers
// must therefore look at the clock again afterwards and not assume that t was reached.
void sleep_until(int64_t t)
{
    int64_t d = t - testpicture::wall_us();
    if (d > 0)
        usleep(useconds_t(std::min<int64_t>(d, 100000)));
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<std::pair<int, int>> sizes;
    int fps = 30, rate = 48000, slots = 8, seconds = 0;
    bool verbose = false;
    int opt;
    while ((opt = getopt(argc, argv, "s:r:a:q:t:vh")) != -1) {
        bool ok = true;
        switch (opt) {
        case 's': ok = parse_sizes(optarg, &sizes); break;
        case 'r': ok = parse_int(optarg, 1, 240, &fps); break;
        case 'a': ok = parse_int(optarg, 0, 384000, &rate); break;
        case 'q': ok = parse_int(optarg, 2, 256, &slots); break;
        case 't': ok = parse_int(optarg, 0, 86400, &seconds); break;
        case 'v': verbose = true; break;
        case 'h': usage(); return 0;
        default: usage(); return 2;
        }
        if (!ok) {
            fprintf(stderr, "shm_feed: bad value for -%c: %s\n", opt, optarg);
            return 2;
        }
    }
    if (optind != argc - 1) {
        usage();
        return 2;
    }
    if (sizes.empty())
        sizes.push_back({1280, 720});
    const char* channel = tool::channel_arg(argv[optind]);
    tool::start(verbose);
    signal(SIGUSR1, on_switch);

    shm_writer_t* writer = shm_writer_create(channel, slots, 32, 20);
    if (!writer) {
        fprintf(stderr, "shm_feed: invalid channel name '%s'\n", channel);
        return 1;
    }

    // Taken once, outside the reopen loop, so the -t limit covers the whole run and does not
    // restart with each size.
    const int64_t started = testpicture::wall_us();
    const int64_t frame_us = 1000000 / fps;
    const int audio_block = rate / 100; // 10 ms
    // Two interleaved 16-bit samples per audio frame: at 48000 Hz a block is 480 frames, or 960
    // values.
    std::vector<int16_t> tone(size_t(audio_block) * 2);
    // Kept across blocks and reopens so the sine goes on without a jump in phase.
    uint64_t tone_pos = 0;
    size_t which = 0;
    int status = 0;

    while (!g_stop) {
        int width = sizes[which].first, height = sizes[which].second;
        // The same writer is opened again on each pass. A failure comes back as a negative errno
        // value, hence strerror(-rc).
        int rc = shm_writer_open(writer, width, height, SHM_PIXEL_FORMAT_I420, rate);
        if (rc != 0) {
            fprintf(stderr, "shm_feed: cannot open channel %s: %s\n", channel, strerror(-rc));
            status = 1;
            break;
        }
        printf("open %dx%d audio %d\n", width, height, rate);
        testpicture::Ramp ramp(width);
        // Video, audio and report schedules all restart from this one moment after each open.
        int64_t next_frame = testpicture::wall_us();
        int64_t audio_ts = next_frame;
        int64_t next_report = next_frame + 1000000;
        int frames = 0, skipped = 0;

        while (!g_stop && !g_switch) {
            if (seconds > 0 && testpicture::wall_us() - started >= int64_t(seconds) * 1000000) {
                g_stop = 1;
                break;
            }
            int64_t now = testpicture::wall_us();
            if (width > 0 && now >= next_frame) {
                shm_video_buffer_t frame{};
                frame.width = width;
                frame.height = height;
                if (shm_writer_open_video_buffer(writer, &frame) == 0) {
                    // The same timestamp goes into the picture and the frame header, so a reader
                    // can check one against the other.
                    frame.timestamp = testpicture::wall_us();
                    testpicture::fill(frame, width, height, frame.timestamp, ramp);
                    if (shm_writer_close_video_buffer(writer, &frame) == 0)
                        frames++;
                } else {
                    skipped++;
                }
                // Advancing from the previous deadline, not from now, keeps small wake-up delays
                // from adding up. The deadline moves on for a skipped frame too, so it is not
                // retried at once.
                next_frame += frame_us;
                if (next_frame < now - frame_us)
                    next_frame = now + frame_us; // fell behind: do not burst
            }
            // A block is written only when its 10 ms have passed. After a delay the loop writes
            // every block that is due, so audio catches up where video drops frames.
            while (rate > 0 && audio_ts + 10000 <= now) {
                for (int i = 0; i < audio_block; i++, tone_pos++) {
                    // A peak of 8192 is a quarter of full scale, about -12 dB.
                    auto v = int16_t(8192 * std::sin(2 * M_PI * 1000.0 * double(tone_pos) / rate));
                    tone[size_t(i) * 2] = tone[size_t(i) * 2 + 1] = v;
                }
                shm_writer_write_audio_buffer(writer, tone.data(), audio_block, audio_ts);
                // Advances by the block's real length: 480 frames at 48000 Hz give 10000 us, but
                // 110 frames at 11025 Hz give 9977 us.
                audio_ts += int64_t(audio_block) * 1000000 / rate;
            }
            if (now >= next_report) {
                int wanted = 0, readers = 0, check = 0;
                int64_t access = 0;
                if (shm_writer_check(writer, &wanted, &readers, &access, &check) < 0) {
                    fprintf(stderr, "shm_feed: channel check failed\n");
                    g_stop = 1;
                    status = 1;
                    break;
                }
                printf("fps %d readers %d wanted %d check %d skipped %d\n", frames, readers, wanted, check, skipped);
                frames = skipped = 0;
                next_report += 1000000;
            }
            // With audio off, the report time stands in, so the minimum below picks the earliest
            // deadline that applies.
            int64_t next = rate > 0 ? audio_ts + 10000 : next_report;
            if (width > 0)
                next = std::min(next, next_frame);
            sleep_until(std::min(next, next_report));
        }
        // Cleared only here, after the inner loop has ended on it. The index wraps round, so a
        // list with one size reopens the channel at that same size.
        if (g_switch) {
            g_switch = 0;
            which = (which + 1) % sizes.size();
        }
    }
    shm_writer_destroy(writer);
    printf("stopped\n");
    return status;
}
