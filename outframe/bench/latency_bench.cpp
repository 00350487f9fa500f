// outframe_latency_bench [seconds]: the time from a frame's commit to its
// pixels on the screen, and CPU time per shown frame, for outframe showing a
// shared-memory channel beside ffplay showing the same raw frames read from
// a pipe, at 1920x1080 and 60 frames per second, one after the other in one
// run. Each frame carries its number as a row of black and white blocks in
// its top-left corner; the screen is read back with XGetImage.
//
// Run it on a 1920x1080 X screen, e.g.
//   xvfb-run -a -s "-screen 0 1920x1080x24" build/outframe/outframe_latency_bench 10

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "libshm.h"

extern char** environ;

namespace {

const int Width = 1920;
const int Height = 1080;
const int Fps = 60;
// The stamp: 4 marker bits (1010) and 24 bits of the frame number, each a
// block of Block x Block pixels along the top edge.
const int Block = 32;
const int MarkerBits = 4;
const int CounterBits = 24;
const int StampBits = MarkerBits + CounterBits;
const unsigned Marker = 0x5; // bits 0..3 = 1, 0, 1, 0

int64_t monotonicUs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

int64_t wallUs()
{
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

void sleepUntilUs(int64_t t)
{
    timespec ts{time_t(t / 1000000), long(t % 1000000) * 1000};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}

// A grey I420 picture with the stamp of a frame number in its corner.
class Picture {
public:
    Picture() : mBytes(size_t(Width) * Height * 3 / 2, 128)
    {
        // Some texture, so the frame is not one flat colour.
        for (int y = 0; y < Height; y++)
            for (int x = 0; x < Width; x++)
                mBytes[size_t(y) * Width + x] = uint8_t(64 + ((x / 8 + y / 8) & 63));
    }
    void stamp(unsigned number)
    {
        const unsigned bits = Marker | (number << MarkerBits);
        for (int b = 0; b < StampBits; b++) {
            const uint8_t luma = (bits >> b) & 1 ? 235 : 16;
            for (int y = 0; y < Block; y++)
                std::memset(&mBytes[size_t(y) * Width + size_t(b) * Block], luma, Block);
        }
        // Neutral chroma under the stamp.
        for (int plane = 0; plane < 2; plane++) {
            uint8_t* base = &mBytes[size_t(Width) * Height + size_t(plane) * (Width / 2) * (Height / 2)];
            for (int y = 0; y < Block / 2; y++)
                std::memset(base + size_t(y) * (Width / 2), 128, size_t(StampBits) * Block / 2);
        }
    }
    const uint8_t* data() const { return mBytes.data(); }
    size_t size() const { return mBytes.size(); }

private:
    std::vector<uint8_t> mBytes;
};

// Reads the stamp back from the screen's top-left corner.
class StampReader {
public:
    bool open()
    {
        mDisplay = XOpenDisplay(nullptr);
        if (!mDisplay)
            return false;
        mRoot = DefaultRootWindow(mDisplay);
        return true;
    }
    ~StampReader()
    {
        if (mDisplay)
            XCloseDisplay(mDisplay);
    }
    // The frame number on the screen now, or -1 when there is no stamp.
    long read()
    {
        XImage* image = XGetImage(mDisplay, mRoot, 0, 0, StampBits * Block, Block, AllPlanes, ZPixmap);
        if (!image)
            return -1;
        unsigned bits = 0;
        for (int b = 0; b < StampBits; b++) {
            const unsigned long pixel = XGetPixel(image, b * Block + Block / 2, Block / 2);
            const unsigned green = (pixel >> 8) & 0xff;
            if (green > 128)
                bits |= 1u << b;
        }
        XDestroyImage(image);
        if ((bits & ((1u << MarkerBits) - 1)) != Marker)
            return -1;
        return long(bits >> MarkerBits);
    }
    // The X server's process, from its display lock file (0 when unknown).
    pid_t serverPid() const
    {
        const char* name = DisplayString(mDisplay);
        const char* colon = name ? std::strrchr(name, ':') : nullptr;
        if (!colon)
            return 0;
        const std::string lock = "/tmp/.X" + std::to_string(std::atoi(colon + 1)) + "-lock";
        FILE* f = std::fopen(lock.c_str(), "r");
        if (!f)
            return 0;
        int pid = 0;
        if (std::fscanf(f, "%d", &pid) != 1)
            pid = 0;
        std::fclose(f);
        return pid_t(pid);
    }

private:
    Display* mDisplay = nullptr;
    Window mRoot = 0;
};

// User and system CPU time of a process in milliseconds.
double cpuMs(pid_t pid)
{
    if (pid <= 0)
        return 0;
    const std::string path = "/proc/" + std::to_string(pid) + "/stat";
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f)
        return 0;
    char buffer[4096];
    const size_t n = std::fread(buffer, 1, sizeof buffer - 1, f);
    std::fclose(f);
    buffer[n] = '\0';
    const char* p = std::strrchr(buffer, ')'); // after the command name
    if (!p)
        return 0;
    unsigned long utime = 0, stime = 0;
    // Fields 3..13 are skipped; 14 and 15 are utime and stime.
    if (std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) != 2)
        return 0;
    return double(utime + stime) * 1000.0 / double(sysconf(_SC_CLK_TCK));
}

struct Result {
    const char* name;
    long written = 0;
    long shown = 0;
    std::vector<double> latencies; // ms
    double programCpuMs = 0;
    double serverCpuMs = 0;
};

double percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const size_t i = std::min(values.size() - 1, size_t(p * double(values.size() - 1) + 0.5));
    return values[i];
}

pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv, int stdinFd)
{
    std::vector<std::string> env;
    for (char** e = environ; *e; e++)
        env.push_back(*e);
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    std::vector<char*> args, envp;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const std::string& e : env)
        envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (stdinFd >= 0)
        posix_spawn_file_actions_adddup2(&actions, stdinFd, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

void stopProcess(pid_t pid)
{
    if (pid <= 0)
        return;
    kill(pid, SIGTERM);
    for (int i = 0; i < 100; i++) {
        if (waitpid(pid, nullptr, WNOHANG) == pid)
            return;
        usleep(50000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

// Writes numbered frames at the frame rate through `commit` (which returns
// false to stop) and samples the screen; numbers below `firstMeasured` warm up.
template <typename Commit>
void measure(Result& result, StampReader& reader, pid_t program, int seconds, Commit commit)
{
    const long warmup = 2 * Fps;
    const long total = warmup + long(seconds) * Fps;
    std::vector<int64_t> committed(size_t(total), 0);
    std::atomic<long> written{0};
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        Picture picture;
        int64_t next = monotonicUs();
        for (long n = 0; n < total && !stop; n++) {
            sleepUntilUs(next);
            next += 1000000 / Fps;
            picture.stamp(unsigned(n));
            if (!commit(picture))
                break;
            committed[size_t(n)] = monotonicUs();
            written = n + 1;
        }
        stop = true;
    });

    // Numbers seen twice in a row, so a half-updated stamp never counts.
    long last = -1, candidate = -1;
    int64_t candidateSeen = 0;
    double cpuStart = 0, serverStart = 0;
    bool measuring = false;
    const pid_t server = reader.serverPid();
    int64_t writerDone = 0;
    for (;;) {
        const long number = reader.read();
        const int64_t now = monotonicUs();
        if (number >= 0 && number != candidate) {
            candidate = number;
            candidateSeen = now;
        } else if (number >= 0 && number == candidate && number != last && number < written.load()) {
            last = number;
            if (number >= warmup) {
                if (!measuring) {
                    measuring = true;
                    cpuStart = cpuMs(program);
                    serverStart = cpuMs(server);
                }
                result.latencies.push_back(double(candidateSeen - committed[size_t(number)]) / 1000.0);
                result.shown++;
            }
        }
        if (last >= total - 1)
            break;
        usleep(500); // a sample every half millisecond or so leaves the X server to the programs
        // The last frames may never be shown: wait half a second for them.
        if (stop && !writerDone)
            writerDone = now;
        if (writerDone && now - writerDone > 500000)
            break;
    }
    result.programCpuMs = cpuMs(program) - cpuStart;
    result.serverCpuMs = cpuMs(server) - serverStart;
    stop = true;
    writer.join();
    result.written = std::max(0L, written.load() - warmup);
}

bool writeAll(int fd, const uint8_t* data, size_t size)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= size_t(n);
    }
    return true;
}

std::string writeFile(const std::string& path, const std::string& text)
{
    FILE* f = std::fopen(path.c_str(), "w");
    if (f) {
        std::fputs(text.c_str(), f);
        std::fclose(f);
    }
    return path;
}

} // namespace

int main(int argc, char** argv)
{
    const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
    signal(SIGPIPE, SIG_IGN);
    StampReader reader;
    if (!reader.open()) {
        std::fprintf(stderr, "outframe_latency_bench: no X display (run it under xvfb-run)\n");
        return 2;
    }

    char dirTemplate[] = "/tmp/outframe-bench-XXXXXX";
    const char* dir = mkdtemp(dirTemplate);
    if (!dir) {
        std::perror("mkdtemp");
        return 2;
    }
    const std::string base(dir);
    const std::string board = writeFile(
        base + "/outputs.json", "{\"outputs\": {\"HDMI1\": {\"name\": \"HDMI\", \"qtconnectors\": [\"HDMI1\"]}}}");
    const std::string drm = writeFile(base + "/drm.json",
                                      "{\"connectors\": [{\"id\": 40, \"type\": 11, \"type_id\": 1, "
                                      "\"connection\": \"connected\", \"modes\": [\"1920x1080@60\"]}], "
                                      "\"screens\": {\"screen\": \"HDMI1\"}}");
    mkdir((base + "/run").c_str(), 0700);
    const std::string channel = "outframebench" + std::to_string(getpid());

    std::vector<Result> results;

    // outframe on a shared-memory channel.
    {
        Result result;
        result.name = "outframe (shared memory)";
        shm_writer_t* writer = shm_writer_create(channel.c_str(), 8, 32, 20);
        if (!writer || shm_writer_open(writer, Width, Height, SHM_PIXEL_FORMAT_I420, 0) != 0) {
            std::fprintf(stderr, "outframe_latency_bench: cannot open the channel\n");
            return 1;
        }
        const pid_t program = spawn({OUTFRAME, "-o", "HDMI1", "-v", channel, "-f", std::to_string(Fps)},
                                    {"OUTFRAME_QPA_PLATFORM=xcb", "LD_PRELOAD=" DRM_STANDIN, "DRM_STANDIN_STATE=" + drm,
                                     "EXTDISPLAY_OUTPUTS_CONFIG=" + board, "XDG_RUNTIME_DIR=" + base + "/run",
                                     "SYSINFO_PROFILE=" + base + "/board"},
                                    -1);
        measure(result, reader, program, seconds, [&](const Picture& picture) {
            shm_video_buffer_t frame{};
            frame.width = Width;
            frame.height = Height;
            if (shm_writer_open_video_buffer(writer, &frame) != 0)
                return true; // every slot held: this frame is lost
            // Tight I420: the planes follow each other.
            std::memcpy(frame.data[0], picture.data(), size_t(Width) * Height);
            std::memcpy(frame.data[1], picture.data() + size_t(Width) * Height, size_t(Width) * Height / 4);
            std::memcpy(frame.data[2], picture.data() + size_t(Width) * Height * 5 / 4, size_t(Width) * Height / 4);
            frame.timestamp = wallUs();
            return shm_writer_close_video_buffer(writer, &frame) == 0;
        });
        stopProcess(program);
        shm_writer_destroy(writer);
        results.push_back(result);
    }

    // ffplay reading the same frames from a pipe.
    {
        Result result;
        result.name = "ffplay (pipe)";
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) {
            std::perror("pipe");
            return 1;
        }
        const pid_t program =
            spawn({FFPLAY, "-loglevel", "error", "-nostats", "-an", "-noborder", "-left", "0", "-top", "0",
                   "-fflags", "nobuffer", "-flags", "low_delay", "-framedrop", "-sync", "ext", "-probesize", "32",
                   "-analyzeduration", "0", "-f", "rawvideo", "-pixel_format", "yuv420p", "-video_size",
                   std::to_string(Width) + "x" + std::to_string(Height), "-framerate", std::to_string(Fps), "-i",
                   "pipe:0"},
                  {"SDL_VIDEODRIVER=x11", "SDL_AUDIODRIVER=dummy"}, fds[0]);
        close(fds[0]);
        measure(result, reader, program, seconds,
                [&](const Picture& picture) { return writeAll(fds[1], picture.data(), picture.size()); });
        close(fds[1]);
        stopProcess(program);
        results.push_back(result);
    }

    std::printf("Commit to pixels on the screen, %dx%d at %d fps, %d s each (frame number read back with "
                "XGetImage)\n\n",
                Width, Height, Fps, seconds);
    std::printf("%-26s %8s %8s %9s %9s %12s %12s\n", "", "written", "shown", "p50 ms", "p99 ms", "CPU ms/frame",
                "X CPU ms/fr");
    for (const Result& r : results) {
        const double frames = double(std::max(1L, r.shown));
        std::printf("%-26s %8ld %8ld %9.1f %9.1f %12.2f %12.2f\n", r.name, r.written, r.shown,
                    percentile(r.latencies, 0.5), percentile(r.latencies, 0.99), r.programCpuMs / frames,
                    r.serverCpuMs / frames);
    }
    std::printf("\nCPU per frame shown: the program's user and system time; \"X CPU\" is the X server's.\n");
    unlink(board.c_str());
    unlink(drm.c_str());
    rmdir((base + "/run").c_str());
    std::string rm = base + "/board";
    rmdir(rm.c_str());
    rmdir(base.c_str());
    return 0;
}
