// shm_probe: attaches to a channel, asks for a frame rate and prints once a
// second the format, the frame rate it receives and the audio it sees.
// With -c it checks every frame against the feeder's test picture; with
// -H n it keeps the newest n frames locked (also across a reopen of the
// channel, where it re-checks them before letting go). With -o it saves the
// channel's newest frame as a PNG or PPM picture when it ends; with -T it
// prints the timestamps of the frames the channel holds then.

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include <getopt.h>
#include <unistd.h>

#include "frame_image.h"
#include "libshm.h"
#include "test_picture.h"
#include "tool_common.h"

namespace {

using tool::g_stop;

void usage()
{
    fprintf(stderr,
            "usage: shm_probe [-r fps] [-t seconds] [-c] [-H frames] [-o file.png|file.ppm] [-T] [-v] "
            "channel|shm://channel\n"
            "  -r  frame rate to ask the writer for (default: ask for none)\n"
            "  -t  run time in seconds (default 0 = until SIGINT/SIGTERM, or with -o until a frame is there)\n"
            "  -c  check every frame's pixels and timestamp against the test picture\n"
            "  -H  keep the newest n frames locked\n"
            "  -o  save the newest frame as a picture at the end (PNG or PPM by the name's ending)\n"
            "  -T  print the timestamps of the frames the channel holds at the end\n"
            "  -v  show the library's messages on standard error\n");
}

// A locked frame together with the handle that locked it. The handle is stored because the frame
// may be unlocked after the probe has moved on to a new one.
struct Held {
    shm_reader_t* reader;
    shm_video_buffer_t frame;
};

// Peak level relative to 32768: a peak of 8192 gives 20 * log10(0.25), about -12.0 dB. Silence
// returns -100, since the logarithm of zero has no finite value. Samples are widened to int before
// abs because -32768 has no positive 16-bit counterpart.
double level_db(const std::vector<int16_t>& samples)
{
    int peak = 0;
    for (int16_t s : samples)
        peak = std::max(peak, std::abs(int(s)));
    return peak > 0 ? 20 * std::log10(peak / 32768.0) : -100.0;
}

} // namespace

int main(int argc, char** argv)
{
    double fps = 0;
    int seconds = 0, hold = 0;
    bool check = false, verbose = false, stamps = false;
    std::string save_path;
    int opt;
    while ((opt = getopt(argc, argv, "r:t:cH:o:Tvh")) != -1) {
        switch (opt) {
        case 'r': fps = atof(optarg); break;
        case 't': seconds = atoi(optarg); break;
        case 'c': check = true; break;
        case 'H': hold = std::max(0, atoi(optarg)); break;
        case 'o': save_path = optarg; break;
        case 'T': stamps = true; break;
        case 'v': verbose = true; break;
        case 'h': usage(); return 0;
        default: usage(); return 2;
        }
    }
    if (optind != argc - 1 || fps < 0 || seconds < 0) {
        usage();
        return 2;
    }
    // Checked before attaching, so a wrong name fails at once and not after the whole run. The
    // save step itself would write PPM data under any name that is not .png.
    if (!save_path.empty() && frameimage::kind_of(save_path) == frameimage::Kind::None) {
        fprintf(stderr, "shm_probe: the picture's name must end in .png or .ppm: %s\n", save_path.c_str());
        return 2;
    }
    const char* channel = tool::channel_arg(argv[optind]);
    if (!tool::channel_name_ok("shm_probe", channel))
        return 2;
    tool::start(verbose);

    const int64_t started = testpicture::wall_us();
    shm_reader_t* reader = nullptr;
    shm_reader_format_t format{};
    // Oldest frame at the front, newest at the back. Each entry owns one lock on the current
    // reader.
    std::deque<Held> held;            // frames of the current handle
    std::vector<Held> retired;        // frames kept from a previous handle
    std::vector<shm_reader_t*> old_handles;
    testpicture::Ramp* ramp = nullptr;
    long total_frames = 0, errors = 0;
    bool attached = false;
    int frames = 0;
    int64_t last_ts = 0, latency_sum = 0;
    int64_t next_report = started + 1000000;

    // Frames are unlocked before their handles are closed, because each unlock goes through the
    // handle that took the lock. Both lists end up empty, so calling this again at exit does
    // nothing more.
    auto release_retired = [&]() {
        for (Held& h : retired)
            shm_reader_unlock_video(h.reader, &h.frame);
        retired.clear();
        for (shm_reader_t* r : old_handles)
            shm_reader_close(r);
        old_handles.clear();
    };

    while (!g_stop) {
        int64_t now = testpicture::wall_us();
        if (seconds > 0 && now - started >= int64_t(seconds) * 1000000)
            break;
        // With -o and no -t, the first frame received ends the run.
        if (seconds == 0 && !save_path.empty() && total_frames > 0)
            break;
        // The old handle is parked, not closed, because the frames moved to retired still hold
        // locks through it.
        if (reader && !shm_reader_is_ready(reader)) {
            // Keep what we hold on the old handle, as a player showing a frame would.
            for (Held& h : held)
                retired.push_back(h);
            held.clear();
            old_handles.push_back(reader);
            reader = nullptr;
            printf("channel gone\n");
        }
        if (!reader) {
            // Reset so that a value left by an earlier call is not mistaken for a refusal by this
            // open.
            errno = 0;
            reader = shm_reader_open(channel);
            if (!reader) {
                // Waiting helps a channel that is still to come, not one we may not open.
                if (errno == EACCES || errno == EPERM) {
                    fprintf(stderr, "shm_probe: %s\n", tool::last_reason().c_str());
                    return 1;
                }
                usleep(50000);
                continue;
            }
            attached = true;
            shm_reader_get_format(reader, &format);
            // The rate is passed as a fraction over 1000, so 12.5 becomes 12500/1000.
            if (fps > 0)
                shm_reader_set_fps(reader, unsigned(fps * 1000), 1000);
            // The ramp depends on the width, which may differ after a reopen. The minimum of 1
            // covers a channel without video.
            delete ramp;
            ramp = new testpicture::Ramp(std::max(format.width, 1));
            // Timestamps are compared only within one opening, so the first frame after a reopen
            // counts as new.
            last_ts = 0;
            printf("format %dx%d slots %d audio %d/%d\n", format.width, format.height, format.timestamp_count,
                   format.sample_rate, format.channels);
            // The frames held from before must have survived the writer's reopen.
            if (!retired.empty()) {
                // Retired frames are released at every successful open, so those present here come
                // from a single handle and the first one's width serves for all.
                testpicture::Ramp old_ramp(std::max(retired.front().frame.width, 1));
                bool intact = true;
                // After the first damaged frame the remaining ones are not checked, and the whole
                // set adds one to errors.
                for (Held& h : retired)
                    intact = intact && testpicture::check(h.frame, old_ramp);
                printf("held %zu %s\n", retired.size(), intact ? "intact" : "damaged");
                if (!intact)
                    errors++;
                release_retired();
            }
        }

        if (format.has_video) {
            shm_video_buffer_t frame{};
            if (shm_reader_lock_video(reader, &frame, SHM_VIDEO_LOOKUP_NEWEST) == 0 && frame.width > 0) {
                // The loop polls about every 2 ms and meets the same newest frame many times. Only
                // a changed timestamp counts it, so fps and latency cover distinct frames.
                if (frame.timestamp != last_ts) {
                    frames++;
                    total_frames++;
                    latency_sum += testpicture::wall_us() - frame.timestamp;
                    if (check) {
                        // A frame passes if its pixels match, its timestamp is later than the
                        // previous one and it lies within 10 seconds of this pass's clock. last_ts
                        // must be updated after this test, or the order check would compare the
                        // frame with itself.
                        bool ok = testpicture::check(frame, *ramp) && frame.timestamp > last_ts &&
                                  std::llabs(frame.timestamp - now) < 10000000;
                        if (!ok) {
                            errors++;
                            printf("bad frame at %lld\n", (long long)frame.timestamp);
                        }
                    }
                    last_ts = frame.timestamp;
                }
                // Storing the frame hands its lock over to held, so it is not unlocked here. A
                // frame already at the back takes the else branch, which drops the extra lock
                // taken by this pass.
                if (hold > 0 && (held.empty() || held.back().frame.timestamp != frame.timestamp)) {
                    held.push_back({reader, frame});
                    // Trims from the oldest end: with -H 3, the fourth frame releases the first.
                    while (int(held.size()) > hold) {
                        shm_reader_unlock_video(reader, &held.front().frame);
                        held.pop_front();
                    }
                } else {
                    shm_reader_unlock_video(reader, &frame);
                }
            }
        }

        if (now >= next_report) {
            shm_audio_status_t audio{};
            double db = -100.0;
            if (format.has_audio && shm_reader_get_audio_status(reader, 0, &audio) == 0 && audio.frames > 0) {
                unsigned long n = unsigned(format.sample_rate) / 10;
                std::vector<int16_t> samples(n * 2);
                // Starts a tenth of a second before the newest audio, so the range asked for has
                // already been written. At 48000 Hz, n is 4800 and the offset is 100000 us. If the
                // query fails, db stays at -100 and prints like silence.
                int64_t at = audio.newest_timestamp - int64_t(n) * 1000000 / format.sample_rate;
                if (shm_reader_query_audio(reader, 0, samples.data(), 1, n, at) == 1)
                    db = level_db(samples);
            }
            printf("video %d fps %dx%d latency %.1f ms errors %ld audio %u frames %.1f dB\n", frames, format.width,
                   format.height, frames ? latency_sum / 1000.0 / frames : 0.0, errors, audio.frames, db);
            frames = 0;
            latency_sum = 0;
            next_report += 1000000;
        }
        usleep(2000);
    }

    if (!attached) {
        const std::string reason = tool::last_reason();
        fprintf(stderr, "shm_probe: %s\n",
                reason.empty() ? ("channel " + std::string(channel) + " never opened").c_str() : reason.c_str());
        return 1;
    }
    // Without -o this starts out true, so the exit status then depends on errors alone.
    bool saved = save_path.empty();
    if (!saved) {
        shm_video_buffer_t frame{};
        // Reported when there is no ready reader or no frame to lock; a failing save replaces it
        // with its own reason.
        std::string error = "no frame to save";
        if (reader && shm_reader_is_ready(reader) &&
            shm_reader_lock_video(reader, &frame, SHM_VIDEO_LOOKUP_NEWEST) == 0) {
            saved = frameimage::save(frame, save_path, &error);
            if (saved)
                printf("saved %dx%d frame of %lld to %s\n", frame.width, frame.height, (long long)frame.timestamp,
                       save_path.c_str());
            // Unlocked only after the save, which reads the pixels through the frame's own
            // pointers.
            shm_reader_unlock_video(reader, &frame);
        }
        if (!saved)
            fprintf(stderr, "shm_probe: cannot save %s: %s\n", save_path.c_str(), error.c_str());
    }

    if (stamps && reader && shm_reader_is_ready(reader)) {
        // Room for one timestamp per slot, and at least one element.
        std::vector<int64_t> ts(size_t(std::max(format.timestamp_count, 1)));
        const int n = shm_reader_get_video_timestamps(reader, ts.data(), int(ts.size()));
        printf("timestamps");
        for (int i = 0; i < n; i++)
            printf(" %lld", (long long)ts[size_t(i)]);
        printf("\n");
    }

    // Locks on the current reader go first, then the retired frames and their handles, and only
    // then is the reader closed.
    for (Held& h : held)
        shm_reader_unlock_video(h.reader, &h.frame);
    release_retired();
    shm_reader_close(reader);
    delete ramp;
    printf("frames %ld errors %ld\n", total_frames, errors);
    // Success needs both no errors and, if -o was given, a saved picture.
    return errors == 0 && saved ? 0 : 1;
}
