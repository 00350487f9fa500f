// Per-frame cost of MediaSource handing out 1080p frames from a feeder
// process, beside a plain libshm reader loop doing the same work (lock the
// newest frame, touch each plane, release it) at the same pace, in one run.
//
//   morqt_mediasource_bench [seconds per case] [fps]
#include <QCoreApplication>
#include <QSharedPointer>
#include <QVideoFrame>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "libshm.h"
#include "mediasource.h"
#include "videotimeline.h"

// POSIX leaves this declaration to the program. It is handed to posix_spawn so that the feeder
// inherits the environment.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Totals for one case. print() divides callUs by the number of calls but cpuUs by the distinct
// frames, so repeated frames raise the CPU cost shown per frame.
struct Figures {
    long frames = 0;     // distinct frames delivered
    double callUs = 0;   // time inside the delivery calls
    double cpuUs = 0;    // process CPU time over the case
    double wallUs = 0;
};

// User plus system time in microseconds, summed over all threads of this process. The feeder is a
// separate process and is not included.
double cpuNow()
{
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e6 + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec);
}

// Volatile, so the compiler has to store the sum and cannot drop the plane reads that produce it.
volatile unsigned g_sink;

// Reads the first byte of the first and last row of each plane, which proves the memory is
// reachable at little cost. The second and third planes have half the rows: for a height of 1080
// their last row is 539.
void touch(const uint8_t* const planes[3], const int strides[3], int height)
{
    unsigned sum = 0;
    for (int p = 0; p < 3; p++) {
        const int rows = p == 0 ? height : height / 2;
        sum += planes[p][0] + planes[p][size_t(rows - 1) * size_t(strides[p])];
    }
    g_sink = sum;
}

// Calls `deliver` on an absolute schedule of `fps` for `seconds`.
Figures paced(int fps, int seconds, const std::function<bool(int64_t*)>& deliver)
{
    Figures f;
    int64_t last = 0;
    const auto period = std::chrono::nanoseconds(1000000000 / fps);
    const auto start = Clock::now();
    const double cpu0 = cpuNow();
    // Counting from 1 makes the first sleep end one period after the start. Wake-up times come
    // from start and n, not from the previous wake-up, so delays do not add up; after an overrun
    // sleep_until returns at once and the loop catches up.
    for (long n = 1; Clock::now() - start < std::chrono::seconds(seconds); n++) {
        const auto t0 = Clock::now();
        int64_t ts = 0;
        const bool got = deliver(&ts);
        f.callUs += std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
        // A pull may meet the same newest frame again. Such a call adds to callUs but is not
        // counted as a frame.
        if (got && ts != last) {
            f.frames++;
            last = ts;
        }
        std::this_thread::sleep_until(start + n * period);
    }
    f.cpuUs = cpuNow() - cpu0;
    f.wallUs = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    return f;
}

void print(const char* what, const Figures& f, long calls)
{
    printf("%-34s %8ld %10.2f %10.2f %8.2f\n", what, f.frames, calls ? f.callUs / double(calls) : 0.0,
           f.frames ? f.cpuUs / double(f.frames) : 0.0, 100.0 * f.cpuUs / f.wallUs);
}

} // namespace

int main(int argc, char** argv)
{
    // atoi gives 0 for text that is not a number; the floor of 1 keeps the period computation from
    // dividing by zero.
    const int seconds = argc > 1 ? std::max(1, atoi(argv[1])) : 5;
    const int fps = argc > 2 ? std::max(1, atoi(argv[2])) : 60;
    QCoreApplication app(argc, argv);

    // The process id keeps simultaneous runs on separate channels.
    const std::string channel = "morqt-bench-" + std::to_string(getpid());
    const std::string feedPath = SHM_FEED;
    const std::string rate = std::to_string(fps);
    // Holds bare pointers into the strings above, which must stay alive until the spawn. The
    // feeder is given the same rate at which the cases pull.
    const char* feedArgv[] = {feedPath.c_str(), "-s", "1920x1080", "-r", rate.c_str(), "-a", "0", "-q", "8",
                              channel.c_str(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Keeps the feeder's standard output out of the results table; its error output stays visible.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t feeder = 0;
    if (posix_spawn(&feeder, feedArgv[0], &actions, nullptr, const_cast<char**>(feedArgv), environ) != 0) {
        fprintf(stderr, "cannot start %s\n", feedArgv[0]);
        return 1;
    }
    posix_spawn_file_actions_destroy(&actions);

    auto source = QSharedPointer<MediaSource>::create(QString::fromStdString(channel));
    shm_reader_t* reader = nullptr;
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    // The reader is tried only once the source has opened, so a null reader after the loop covers
    // both failures. Attempts repeat every 50 ms for up to 10 seconds while the feeder starts.
    while ((!source->open() || !(reader = shm_reader_open(channel.c_str()))) && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!reader) {
        fprintf(stderr, "channel %s did not come up\n", channel.c_str());
        kill(feeder, SIGTERM);
        waitpid(feeder, nullptr, 0);
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    printf("1920x1080 frames from shm_feed at %d fps, %d s per case (CPU: this process only)\n", fps, seconds);
    printf("%-34s %8s %10s %10s %8s\n", "", "frames", "us/call", "cpu us/fr", "CPU %");

    long calls = 0;
    const Figures plain = paced(fps, seconds, [&](int64_t* ts) {
        calls++;
        shm_video_buffer_t f{};
        // Starting from a zeroed buffer, a lock that delivers nothing shows up as zero width or a
        // null plane.
        shm_reader_lock_video(reader, &f, SHM_VIDEO_LOOKUP_NEWEST);
        if (f.width <= 0 || !f.data[0])
            return false;
        const uint8_t* planes[3] = {f.data[0], f.data[1], f.data[2]};
        touch(planes, f.linesize, f.height);
        *ts = f.timestamp;
        // The plane pointers belong to the locked frame, so everything needed from it is read
        // before this release.
        shm_reader_unlock_video(reader, &f);
        return true;
    });
    print("plain libshm lock/unlock", plain, calls);

    calls = 0;
    const Figures direct = paced(fps, seconds, [&](int64_t* ts) {
        calls++;
        QVideoFrame frame = source->grabVideo(0);
        // bits() and bytesPerLine() are usable only while the frame is mapped. A frame that is
        // invalid or cannot be mapped still counts as a call.
        if (!frame.isValid() || !frame.map(QAbstractVideoBuffer::ReadOnly))
            return false;
        const uint8_t* planes[3] = {frame.bits(0), frame.bits(1), frame.bits(2)};
        const int strides[3] = {frame.bytesPerLine(0), frame.bytesPerLine(1), frame.bytesPerLine(2)};
        touch(planes, strides, frame.height());
        *ts = frame.startTime();
        frame.unmap();
        return true;
    });
    print("MediaSource::grabVideo", direct, calls);

    // The real pull clock: the timeline's tick thread drives requestVideo.
    std::atomic<long> ticks{0}, frames{0};
    std::atomic<int64_t> lastTs{0};
    Figures timed;
    {
        VideoTimeline timeline(source, fps, 1);
        // The main thread never runs an event loop, so a queued call to the source would not be
        // delivered. The direct connection runs requestVideo in the thread that emits the tick,
        // and the handler below is likewise called by whichever thread emits videoReady, hence the
        // atomic counters.
        QObject::connect(&timeline, &VideoTimeline::tick, source.data(), &MediaSource::requestVideo,
                         Qt::DirectConnection);
        QObject::connect(source.data(), &MediaSource::videoReady, source.data(), [&](const QVideoFrame& f) {
            // map() is not const, so the handler needs its own QVideoFrame; the copy shares the
            // picture data.
            QVideoFrame frame = f;
            ticks++;
            if (!frame.isValid() || !frame.map(QAbstractVideoBuffer::ReadOnly))
                return;
            const uint8_t* planes[3] = {frame.bits(0), frame.bits(1), frame.bits(2)};
            const int strides[3] = {frame.bytesPerLine(0), frame.bytesPerLine(1), frame.bytesPerLine(2)};
            touch(planes, strides, frame.height());
            // exchange stores the new start time and returns the previous one in a single step, so
            // a frame counts only when its time has changed.
            if (frame.startTime() != lastTs.exchange(frame.startTime()))
                frames++;
            frame.unmap();
        }, Qt::DirectConnection);
        const double cpu0 = cpuNow();
        const auto start = Clock::now();
        timeline.start();
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        timeline.stop();
        timed.cpuUs = cpuNow() - cpu0;
        timed.wallUs = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
        timed.frames = frames;
    }
    printf("%-34s %8ld %10s %10.2f %8.2f\n", "MediaSource via VideoTimeline", timed.frames, "-",
           timed.frames ? timed.cpuUs / double(timed.frames) : 0.0, 100.0 * timed.cpuUs / timed.wallUs);
    // Divides the total call times. This stands for a per-call ratio because both cases ran on the
    // same schedule for the same number of seconds.
    printf("ratio MediaSource / plain libshm per call: %.2f\n",
           plain.callUs > 0 ? (direct.callUs / plain.callUs) : 0.0);

    // The same calls back to back on the newest frame: the bare overhead
    // without the cold caches of a paced pull.
    const int rounds = 100000;
    // Both sides go through the same std::function call, so that small overhead is in both
    // averages.
    auto hot = [&](const std::function<void()>& fn) {
        const auto t0 = Clock::now();
        for (int i = 0; i < rounds; i++)
            fn();
        return std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / rounds;
    };
    const double hotPlain = hot([&] {
        shm_video_buffer_t f{};
        shm_reader_lock_video(reader, &f, SHM_VIDEO_LOOKUP_NEWEST);
        if (f.data[0]) {
            const uint8_t* planes[3] = {f.data[0], f.data[1], f.data[2]};
            touch(planes, f.linesize, f.height);
            shm_reader_unlock_video(reader, &f);
        }
    });
    const double hotSource = hot([&] {
        QVideoFrame frame = source->grabVideo(0);
        if (frame.map(QAbstractVideoBuffer::ReadOnly)) {
            const uint8_t* planes[3] = {frame.bits(0), frame.bits(1), frame.bits(2)};
            const int strides[3] = {frame.bytesPerLine(0), frame.bytesPerLine(1), frame.bytesPerLine(2)};
            touch(planes, strides, frame.height());
            frame.unmap();
        }
    });
    printf("back to back, %d calls: plain libshm %.2f us, MediaSource %.2f us per frame (ratio %.2f)\n", rounds,
           hotPlain, hotSource, hotPlain > 0 ? hotSource / hotPlain : 0.0);

    // Both readers let go of the channel before the feeder is stopped. waitpid then reaps the
    // child, and the unlink removes the shared memory name if it is still there; if it is not, the
    // call merely fails.
    shm_reader_close(reader);
    source.reset();
    kill(feeder, SIGTERM);
    waitpid(feeder, nullptr, 0);
    shm_unlink(("/morvane-shm-" + channel).c_str());
    return 0;
}
