// avfeed's spine: start-up, the device open loop, the channel loop with its
// 10 ms supervision cycles, signals and shutdown.
#include "supervisor/avfeed.h"

#include <atomic>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <execinfo.h>
#include <fcntl.h>
#include <unistd.h>

#include <libshm.h>

#include "core/avfeed_log.h"
#include "core/input_stats.h"
#include "core/options.h"
#include "core/timestamps.h"
#include "devices/capture_device.h"
#include "devices/frame_path.h"
#include "supervisor/supervision_stats.h"

extern "C" {
#include <libavdevice/avdevice.h>
#include <libavutil/log.h>
#include <libavutil/time.h>
}

namespace {

// Cleared by stop signals and by the supervision loop; read by every loop.
std::atomic<int> g_running{1};
// Set by stop signals; read by the FFmpeg interrupt callback.
std::atomic<int> g_signal_seen{0};
// "SIGTERM" etc. once a stop signal came, else null.
std::atomic<const char*> g_stop_signal_name{nullptr};
// The channel writer; lives from start-up to clean-up.
shm_writer_t* g_writer = nullptr;
// Written in each supervision cycle and read through get_last_consumer_access(); 0 until the first
// channel check succeeded.
std::atomic<int64_t> g_last_consumer_access{0};
std::atomic<int> g_user_signal{0};
// Clock readings of the previous wall_clock_jumped() call; 0 means there is none yet.
int64_t g_last_monotonic = 0;
int64_t g_last_wall = 0;

// Only stores to atomics, since little else is allowed in a signal handler. The loops notice the
// change and the normal clean-up in avfeed_main() follows. SIGPIPE is among the stop signals, so
// writing to a closed pipe ends the program in an orderly way too.
void on_stop_signal(int signal)
{
    const char* name = nullptr;
    switch (signal) {
    case SIGINT: name = "SIGINT"; break;
    case SIGQUIT: name = "SIGQUIT"; break;
    case SIGPIPE: name = "SIGPIPE"; break;
    case SIGTERM: name = "SIGTERM"; break;
    default: break;
    }
    if (name)
        g_stop_signal_name.store(name);
    g_signal_seen.store(1);
    g_running.store(0);
}

// Writes up to 20 stack frames to "crashdump" in the working directory and ends the process with
// status 1. If the file cannot be created, it just exits.
void on_crash_signal(int)
{
    void* frames[20];
    int n = backtrace(frames, 20);
    // An earlier dump is kept as it is.
    int fd = open("crashdump", O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (fd >= 0) {
        // Writes straight to the descriptor; backtrace_symbols() would call malloc, which may hang
        // or fail after a crash.
        backtrace_symbols_fd(frames, n, fd);
        close(fd);
    }
    // Skips exit handlers and static destructors, which could touch the state that caused the
    // crash.
    _exit(1);
}

void on_user_signal(int)
{
    g_user_signal.store(1);
}

void install_signals()
{
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    // Without SA_RESTART, a blocking system call returns early with EINTR, so a stop signal is
    // noticed sooner.
    sa.sa_flags = 0;
    for (int s : {SIGINT, SIGQUIT, SIGTERM, SIGPIPE})
        sigaction(s, &sa, nullptr);
    // backtrace() loads its unwinder on first use: do that now, not in the handler.
    void* warm[1];
    backtrace(warm, 1);
    signal(SIGSEGV, on_crash_signal);
    signal(SIGBUS, on_crash_signal);
    signal(SIGILL, on_crash_signal);
    signal(SIGUSR1, on_user_signal);
}

// Sleeps about a second, ending early once the program is told to stop.
void retry_pause()
{
    for (int i = 0; i < 10 && !g_stop_signal_name.load(); i++)
        av_usleep(100000);
}

// True when the wall clock moved against the monotonic clock.
bool wall_clock_jumped()
{
    if (g_last_monotonic && g_last_wall) {
        const int64_t mono = av_gettime_relative();
        const int64_t wall = av_gettime();
        const int64_t d = (wall - g_last_wall) - (mono - g_last_monotonic);
        g_last_monotonic = mono;
        g_last_wall = wall;
        if (d < -1000000 || d > 5000000) {
            av_log(nullptr, 24, "Time was adjusted for %0.1f sec", d / 1000000.0);
            log_message(AVF_LOG_WARNING, "Shutdown avfeed due to time adjustment\n");
            return true;
        }
        return false;
    }
    g_last_monotonic = av_gettime_relative();
    g_last_wall = av_gettime();
    return false;
}

// Runs while the channel is open and returns when it must be closed. A lost device or a changed
// format leaves g_running set, so the callers can reopen; a failed channel check or a clock jump
// clears it and ends the program. Both pointers refer to values of run_channel_loop() that outlive
// a reopening.
void supervise(int* common_fps, int* last_check)
{
    int c = 0, j = 0;
    while (g_running.load()) {
        if (capture_device_disconnected())
            break;
        // With a 10 ms sleep per cycle, j wraps after 100 cycles, about a second, and c below
        // after 1000, about ten. Both start at 0, so the first cycle publishes everything at once.
        if (j == 0 || j > 99) {
            j = 0;
            update_bitrates();
            publish_frame_rates();
        }
        if (c % 1000 == 0) {
            c = 0;
            publish_rtp_statistics();
        }
        // True at j = 0, 20, 40, 60 and 80, so a format change is noticed within about 200 ms.
        if (j % 20 == 0) {
            const bool video = !video_format_current();
            const bool audio = !audio_format_current();
            if (video)
                log_message(AVF_LOG_INFO, "Video mode changed, reopening shared memory\n");
            if (audio)
                log_message(AVF_LOG_INFO, "Audio rate changed, reopening shared memory\n");
            if (video || audio)
                break;
        }
        int fps = 0, consumers = 0, check = 0;
        int64_t last_access = 0;
        if (shm_writer_check(g_writer, &fps, &consumers, &last_access, &check) < 0) {
            log_message(AVF_LOG_ERR, "Shm check failed, stop working\n");
            g_running.store(0);
            break;
        }
        g_last_consumer_access.store(last_access);
        if (check != *last_check) {
            notify_check_value(check);
            *last_check = check;
        }
        int wanted = fps;
        // The option is in milliseconds and the timestamps in microseconds; 0 switches this rule
        // off. When the last reader left less than this time ago, the rate is held at 30, whatever
        // the channel check asked for.
        const int64_t lct = int64_t(options().last_consumer_timeout) * 1000;
        if (consumers == 0 && lct != 0 && std::llabs(timestamp_distance(av_gettime(), last_access)) < lct)
            wanted = 30;
        if (wanted != *common_fps) {
            set_capture_fps(wanted, 1);
            log_message(AVF_LOG_INFO, "Set new common maximal fps: %d\n", wanted);
            *common_fps = wanted;
        }
        if (wall_clock_jumped()) {
            g_running.store(0);
            break;
        }
        av_usleep(10000);
        c++;
        j++;
    }
}

// Each pass opens the channel in the current format, runs the device and closes both again. The
// formats are read before the channel is opened and applied only afterwards, so a change arriving
// in between stays pending and the supervision loop reopens for it. After a failed open the next
// pass reads the formats anew.
void run_channel_loop()
{
    // Kept across passes, so a reopened channel resumes at the last agreed rate instead of falling
    // back to 1.
    int common_fps = 1;
    int last_check = 0;
    while (g_running.load() && !capture_device_disconnected()) {
        int width = 0, height = 0, refresh = 0, rate = 0;
        unsigned frame_size = 0;
        get_video_format(&width, &height, &frame_size, &refresh);
        get_audio_rate(&rate);
        publish_frame_rates();
        if (shm_writer_open(g_writer, width, height, SHM_PIXEL_FORMAT_I420, rate) != 0) {
            // Retried, but not in a tight spin.
            av_usleep(10000);
            continue;
        }
        set_channel_video_size(width, height);
        apply_video_format();
        apply_audio_format();
        start_capture_device();
        set_capture_fps(common_fps, 1);
        supervise(&common_fps, &last_check);
        stop_capture_device();
        set_channel_video_size(0, 0);
        shm_writer_close(g_writer);
    }
}

// One pass per device opening; false when the program must stop.
bool run_device_once()
{
    const char* url = options().input_url ? options().input_url : "";
    const AvfeedLogLevel saved = get_log_level();
    int attempts = 0;
    // Restores the log level first, as the message would otherwise be judged by the raised level
    // used while retrying.
    auto give_up = [&](bool tell) {
        set_log_level(saved);
        if (tell)
            log_message(AVF_LOG_ERR, "Cannon open capture device %s for %d times, stop trying\n", masked_url(url).c_str(),
                        attempts);
        return false;
    };
    for (;;) {
        if (g_stop_signal_name.load() || capture_device_no_retry())
            return give_up(!g_stop_signal_name.load());
        if (open_capture_device(url) == 0)
            break;
        if (attempts == 0)
            log_message(AVF_LOG_WARNING, "Cannot open capture device, will keep trying silently\n");
        close_capture_device();
        // Set after the first warning was logged; from here on, less severe messages of the
        // repeated attempts are held back.
        set_log_level(AVF_LOG_CRIT);
        retry_pause();
        attempts++;
        if (attempts >= 3600)
            return give_up(true);
    }
    set_log_level(saved);
    log_message(AVF_LOG_NOTICE, "Capture device %s successfully opened\n", masked_url(url).c_str());
    run_channel_loop();
    close_capture_device();
    return true;
}

} // namespace

// A separate flag from g_running, which a clock jump or a failed channel check also clears; this
// one reports signals only.
bool stop_signal_seen()
{
    return g_signal_seen.load() != 0;
}

void get_last_consumer_access(int64_t* out)
{
    if (out)
        *out = g_last_consumer_access.load();
}

// Returns 1 for bad options, a missing channel name or a writer that cannot be created. Being
// stopped by a signal or giving up on the device still counts as 0.
int avfeed_main(int argc, char** argv)
{
    parse_options(argc, argv, avfeed_options, set_output_channel);
    if (options().option_error)
        return 1;
    if (!options().channel_name) {
        fprintf(stderr, "An output shared memory name must be specified (f.e. shm://name)\n");
        return 1;
    }
    if (options().show_parameters || options().verbose_level > AVF_LOG_NOTICE) {
        print_parameters();
        if (options().show_parameters)
            return 0;
    }

    setup_logging("avfeed", options().instance_name, options().log_stdout, options().verbose_level);
    log_message(AVF_LOG_NOTICE, "Started\n");
    avdevice_register_all();
    install_signals();

    if (options().instance_name)
        set_input_stats(InputStats::create(options().instance_name));

    int status = 0;
    g_writer = shm_writer_create(options().channel_name, int(options().video_out_size), 32, 20);
    if (!g_writer) {
        // Without a writer every channel open would fail at once, for ever.
        log_message(AVF_LOG_ERR, "Cannot create shared memory writer for '%s'\n", options().channel_name);
        status = 1;
    } else {
        shm_writer_set_audio_threshold(g_writer, -int(options().audio_threshold));
        set_channel_writer(g_writer);
        set_video_delay(options().video_delay);
        set_audio_delay(options().audio_delay);
        open_rate_counters();
        while (g_running.load() && run_device_once()) {
        }
    }

    // Clean-up runs in either case, with a null g_writer if its creation failed. The writer is
    // taken away from the frame path before it is destroyed.
    close_rate_counters();
    set_channel_writer(nullptr);
    shm_writer_destroy(g_writer);
    g_writer = nullptr;
    // The pointer is taken before set_input_stats(nullptr) detaches the object, as it is still
    // needed for destroy().
    InputStats* stats = &input_stats();
    if (stats->prefix()) {
        set_input_stats(nullptr);
        stats->destroy();
    }
    set_capability_model(nullptr);
    const char* name = g_stop_signal_name.load();
    if (name)
        log_message(AVF_LOG_NOTICE, "Stopped (%s)\n", name);
    else
        log_message(AVF_LOG_NOTICE, "Stopped\n");
    return status;
}
