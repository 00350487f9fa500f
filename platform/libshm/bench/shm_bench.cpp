// shm_bench: frames handed from a writer process to a reader process through
// a channel, beside two references measured in the same run: memcpy of one
// frame (memory bandwidth) and the same frames pushed through a pipe.
//
//   shm_bench [seconds per measurement, default 1]

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "libshm.h"

namespace {

using Clock = std::chrono::steady_clock;

int64_t wall_us()
{
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

struct ReaderResult {
    long frames = 0;
    double seconds = 0;
    double latency_avg_us = 0;
    double latency_p50_us = 0;
    double latency_p99_us = 0;
    uint64_t checksum = 0;
};

// All n bytes through read() or write(), across short transfers and signals.
template <typename Byte, typename Io>
bool transfer_all(Io io, int fd, Byte* b, size_t n)
{
    while (n > 0) {
        ssize_t r = io(fd, b, n);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        b += r;
        n -= size_t(r);
    }
    return true;
}

bool read_all(int fd, void* p, size_t n) { return transfer_all(read, fd, static_cast<uint8_t*>(p), n); }

bool write_all(int fd, const void* p, size_t n) { return transfer_all(write, fd, static_cast<const uint8_t*>(p), n); }

// Reads one byte per cache line, as any consumer looking at the whole frame must.
uint64_t touch(const uint8_t* p, size_t n)
{
    uint64_t sum = 0;
    for (size_t i = 0; i < n; i += 64)
        sum += p[i];
    return sum;
}

// Copies into a ring of 8 frames, like the channel's slots, so the figure is
// memory bandwidth rather than a cache-resident copy.
double memcpy_fps(size_t frame, double seconds)
{
    constexpr int kRing = 8;
    std::vector<uint8_t> src(frame, 1);
    std::vector<std::vector<uint8_t>> dst(kRing, std::vector<uint8_t>(frame, 2));
    long n = 0;
    auto t0 = Clock::now();
    while (seconds_since(t0) < seconds) {
        memcpy(dst[size_t(n % kRing)].data(), src.data(), frame);
        src[size_t(n) % frame] = uint8_t(n);
        n++;
    }
    return n / seconds_since(t0);
}

double pipe_fps(size_t frame, double seconds)
{
    int fds[2];
    if (pipe(fds) != 0)
        return 0;
    fcntl(fds[1], F_SETPIPE_SZ, 1 << 20);
    pid_t child = fork();
    if (child == 0) {
        close(fds[1]);
        std::vector<uint8_t> buf(frame);
        uint64_t sum = 0;
        while (read_all(fds[0], buf.data(), frame))
            sum += touch(buf.data(), frame);
        _exit(sum == 1 ? 1 : 0);
    }
    close(fds[0]);
    std::vector<uint8_t> src(frame, 7);
    long n = 0;
    auto t0 = Clock::now();
    while (seconds_since(t0) < seconds && write_all(fds[1], src.data(), frame))
        n++;
    close(fds[1]);
    waitpid(child, nullptr, 0);
    return n / seconds_since(t0);
}

ReaderResult run_reader(const char* channel, int64_t deadline_us)
{
    ReaderResult res;
    shm_reader_t* r = nullptr;
    while (!r && wall_us() < deadline_us) {
        r = shm_reader_open(channel);
        if (!r)
            usleep(1000);
    }
    if (!r)
        return res;
    std::vector<int64_t> latencies;
    latencies.reserve(1 << 16);
    int64_t last = 0;
    auto t0 = Clock::now();
    for (long i = 0; wall_us() < deadline_us; i++) {
        if ((i & 1023) == 0 && !shm_reader_is_ready(r))
            break;
        shm_video_buffer_t f{};
        if (shm_reader_lock_video(r, &f, SHM_VIDEO_LOOKUP_NEWEST) != 0 || f.width <= 0)
            continue;
        if (f.timestamp != last) {
            latencies.push_back(wall_us() - f.timestamp);
            last = f.timestamp;
            res.checksum += touch(f.data[0], size_t(f.width) * f.height * 3 / 2);
            res.frames++;
        }
        shm_reader_unlock_video(r, &f);
    }
    res.seconds = seconds_since(t0);
    shm_reader_close(r);
    if (!latencies.empty()) {
        double sum = 0;
        for (int64_t l : latencies)
            sum += double(l);
        res.latency_avg_us = sum / latencies.size();
        std::sort(latencies.begin(), latencies.end());
        res.latency_p50_us = double(latencies[latencies.size() / 2]);
        res.latency_p99_us = double(latencies[latencies.size() * 99 / 100]);
    }
    return res;
}

struct ShmResult {
    long written = 0;
    double seconds = 0;
    ReaderResult reader;
};

// Writer in this process, reader in a child. pace_us 0: as fast as possible.
ShmResult shm_run(int width, int height, double seconds, int64_t pace_us)
{
    ShmResult out;
    std::string channel = "bench-" + std::to_string(getpid());
    shm_writer_t* w = shm_writer_create(channel.c_str(), 8, 32, 20);
    if (!w || shm_writer_open(w, width, height, SHM_PIXEL_FORMAT_I420, 0) != 0) {
        fprintf(stderr, "shm_bench: cannot create a %dx%d channel\n", width, height);
        shm_writer_destroy(w);
        return out;
    }
    int fds[2];
    if (pipe(fds) != 0) {
        shm_writer_destroy(w);
        return out;
    }
    const int64_t start = wall_us() + 200000; // the reader attaches meanwhile
    const int64_t end = start + int64_t(seconds * 1e6);
    pid_t child = fork();
    if (child == 0) {
        close(fds[0]);
        ReaderResult res = run_reader(channel.c_str(), end + 100000);
        write_all(fds[1], &res, sizeof res);
        _exit(0);
    }
    close(fds[1]);
    const size_t frame = size_t(width) * height * 3 / 2;
    std::vector<uint8_t> src(frame, 0x55);
    while (wall_us() < start)
        usleep(1000);
    auto t0 = Clock::now();
    int64_t next = wall_us();
    while (wall_us() < end) {
        if (pace_us > 0) {
            while (wall_us() < next)
                ;
            next += pace_us;
        }
        shm_video_buffer_t f{};
        f.width = width;
        f.height = height;
        if (shm_writer_open_video_buffer(w, &f) != 0)
            continue;
        src[size_t(out.written) % frame]++;
        memcpy(f.data[0], src.data(), frame);
        f.timestamp = wall_us();
        if (shm_writer_close_video_buffer(w, &f) == 0)
            out.written++;
    }
    out.seconds = seconds_since(t0);
    read_all(fds[0], &out.reader, sizeof out.reader);
    close(fds[0]);
    waitpid(child, nullptr, 0);
    shm_writer_destroy(w);
    return out;
}

} // namespace

int main(int argc, char** argv)
{
    double seconds = argc > 1 ? atof(argv[1]) : 1.0;
    if (seconds <= 0)
        seconds = 1.0;
    setvbuf(stdout, nullptr, _IOLBF, 0);
    const int sizes[][2] = {{1920, 1080}, {3840, 2160}};
    printf("%-10s %12s %12s %12s %12s %10s %10s | %10s %10s %10s\n", "size", "memcpy fps", "pipe fps",
           "shm write", "shm handed", "/memcpy", "/pipe", "lat avg us", "lat p50", "lat p99");
    for (const auto& s : sizes) {
        const size_t frame = size_t(s[0]) * s[1] * 3 / 2;
        double mem = memcpy_fps(frame, seconds);
        double pip = pipe_fps(frame, seconds);
        ShmResult flood = shm_run(s[0], s[1], seconds, 0);
        ShmResult paced = shm_run(s[0], s[1], seconds, 1000000 / 60);
        double handed = flood.reader.seconds > 0 ? flood.reader.frames / seconds : 0;
        double written = flood.seconds > 0 ? flood.written / flood.seconds : 0;
        char name[32];
        snprintf(name, sizeof name, "%dx%d", s[0], s[1]);
        printf("%-10s %12.1f %12.1f %12.1f %12.1f %10.2f %10.2f | %10.1f %10.1f %10.1f\n", name, mem, pip, written,
               handed, mem > 0 ? handed / mem : 0, pip > 0 ? handed / pip : 0, paced.reader.latency_avg_us,
               paced.reader.latency_p50_us, paced.reader.latency_p99_us);
    }
    printf("shm write: frames committed per second by a writer copying each frame in once;\n"
           "shm handed: distinct frames the reader process locked and read per second;\n"
           "latency: commit to lock in the reader, writer paced at 60 fps.\n");
    return 0;
}
