// shm_bench: frames handed from a writer process to a reader process through
// a channel, beside GStreamer's shared-memory transport doing the same work in
// the same run (appsrc -> shmsink in one process, shmsrc -> appsink in
// another), at 3, 8 and 60 slots (avfeed's default), with memcpy and a pipe
// as references.
//
//   shm_bench [seconds per measurement, default 1]
//
// Both transports copy each frame in once (libshm into its slot; GStreamer's
// shmsink from a wrapped source frame into its area) and the reader reads one
// byte per cache line of every frame in place.
//
// Throughput: the writer goes as fast as it can, the reader takes the newest
// frame as soon as it can; the figure is distinct frames read per second.
// Latency: the writer runs at 60 fps and the reader ticks at the frame rate,
// taking the newest frame at each tick (its ticks drift through every phase of
// the writer's during a run); the figure is the time from the writer handing
// the frame over to the reader having read all of it.
// First second: libshm's frames read in the first second after the writer
// opens the channel and after it reopens it, against the steady rate.

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>

#include "libshm.h"

namespace {

constexpr int kPacedFps = 60;
constexpr int64_t kWarmupUs = 1500000; // the latency runs measure after this
constexpr int kSourceFrames = 4;       // the writer copies from a ring of frames
constexpr size_t kMaxRecords = 1 << 20;

int64_t now_us()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

void sleep_until_us(int64_t t)
{
    timespec ts{time_t(t / 1000000), long(t % 1000000) * 1000};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}

// Reads one byte per cache line, as any consumer looking at the whole frame must.
uint64_t touch(const uint8_t* p, size_t n)
{
    uint64_t sum = 0;
    for (size_t i = 0; i < n; i += 64)
        sum += p[i];
    return sum;
}

// One frame the reader read: when the writer handed it over, when the reader was done.
struct Record {
    int64_t handed;
    int64_t read;
};

// Shared between the bench and its two child processes (anonymous shared mapping).
struct Control {
    std::atomic<int> stop;
    std::atomic<int> failed;
    std::atomic<int64_t> tick0;       // paced runs: time of the writer's first tick
    std::atomic<int64_t> open_done;   // when the writer's open returned
    std::atomic<int64_t> steady_from; // flood runs: window of the steady rate
    std::atomic<int64_t> steady_to;
    std::atomic<int64_t> reopen_done;
    std::atomic<int64_t> open_us, reopen_us;
    std::atomic<uint64_t> checksum;
    std::atomic<size_t> records;
    Record record[kMaxRecords];
};

struct Run {
    int width, height, slots;
    bool paced;
    double seconds;
    std::string name; // channel, or the socket path for GStreamer
    Control* ctl;
    size_t frame() const { return size_t(width) * height * 3 / 2; }
};

// A role that cannot go on: the other one stops too.
void fail(Control* c)
{
    c->failed = 1;
    c->stop = 1;
}

void add_record(Control* c, int64_t handed, int64_t read)
{
    size_t i = c->records.load(std::memory_order_relaxed);
    if (i < kMaxRecords) {
        c->record[i] = {handed, read};
        c->records.store(i + 1, std::memory_order_relaxed);
    }
}

// The reader's tick schedule after the warm-up: the frame rate, drifting by
// one frame interval over the measured part of the run so every phase against
// the writer's ticks is sampled.
struct Ticker {
    int64_t first;
    double interval;
    long n = 0;
    Ticker(int64_t tick0, double seconds)
        : first(tick0 + kWarmupUs), interval(1e6 / kPacedFps * (1.0 + 1.0 / (seconds * kPacedFps)))
    {
    }
    void wait() { sleep_until_us(first + int64_t(interval * double(n++))); }
};

std::vector<std::vector<uint8_t>> source_frames(size_t frame)
{
    std::vector<std::vector<uint8_t>> src;
    for (int i = 0; i < kSourceFrames; i++)
        src.emplace_back(frame, uint8_t(0x40 + i));
    return src;
}

// Hands a frame over at every writer tick through the warm-up and the
// measured seconds; stops early when hand() fails.
template <typename Hand>
void hand_paced(Control* c, int64_t tick0, double seconds, Hand hand)
{
    c->tick0 = tick0;
    const int64_t end = tick0 + kWarmupUs + int64_t(seconds * 1e6);
    for (int64_t k = 0;; k++) {
        int64_t tick = tick0 + k * 1000000 / kPacedFps;
        if (tick >= end)
            break;
        sleep_until_us(tick);
        if (!hand(now_us()))
            break;
    }
}

// Hands frames over as fast as they go until the steady window [from,
// from + seconds) is over.
template <typename Hand>
void hand_flood(Control* c, int64_t from, double seconds, Hand hand)
{
    const int64_t to = from + int64_t(seconds * 1e6);
    c->steady_from = from;
    c->steady_to = to;
    for (int64_t now = now_us(); now < to; now = now_us())
        if (!hand(now))
            break;
}

// ---- libshm ----

void shm_writer_role(const Run& run)
{
    Control* c = run.ctl;
    shm_writer_t* w = shm_writer_create(run.name.c_str(), run.slots, 32, 20);
    int64_t t = now_us();
    if (!w || shm_writer_open(w, run.width, run.height, SHM_PIXEL_FORMAT_I420, 0) != 0) {
        fail(c);
        shm_writer_destroy(w);
        return;
    }
    c->open_done = now_us();
    c->open_us = c->open_done - t;
    auto src = source_frames(run.frame());
    long n = 0;
    auto write_one = [&](int64_t handed) {
        shm_video_buffer_t f{};
        f.width = run.width;
        f.height = run.height;
        if (shm_writer_open_video_buffer(w, &f) != 0)
            return true; // every slot held: this frame is skipped
        std::vector<uint8_t>& s = src[size_t(n % kSourceFrames)];
        s[size_t(n) % s.size()]++;
        memcpy(f.data[0], s.data(), s.size());
        f.timestamp = handed;
        shm_writer_close_video_buffer(w, &f);
        n++;
        return true;
    };
    if (run.paced) {
        hand_paced(c, c->open_done + 100000, run.seconds, write_one);
    } else {
        // First second, steady window, then a reopen and its first second.
        hand_flood(c, c->open_done + 1000000, run.seconds, write_one);
        t = now_us();
        if (shm_writer_open(w, run.width, run.height, SHM_PIXEL_FORMAT_I420, 0) != 0) {
            fail(c);
            shm_writer_destroy(w);
            return;
        }
        c->reopen_done = now_us();
        c->reopen_us = c->reopen_done - t;
        for (int64_t end = c->reopen_done + 1000000, now = now_us(); now < end; now = now_us())
            write_one(now);
    }
    c->stop = 1;
    shm_writer_destroy(w);
}

shm_reader_t* shm_attach(const Run& run)
{
    while (!run.ctl->stop) {
        if (shm_reader_t* r = shm_reader_open(run.name.c_str()))
            return r;
        usleep(200);
    }
    return nullptr;
}

void shm_reader_role(const Run& run)
{
    Control* c = run.ctl;
    shm_reader_t* r = shm_attach(run);
    int64_t last = -1;
    uint64_t sum = 0;
    // Takes the newest frame if it is new: false when the channel went away.
    auto take = [&]() {
        shm_video_buffer_t f{};
        if (shm_reader_lock_video(r, &f, SHM_VIDEO_LOOKUP_NEWEST) != 0)
            return bool(shm_reader_is_ready(r));
        if (f.timestamp != last) {
            last = f.timestamp;
            sum += touch(f.data[0], size_t(f.width) * f.height * 3 / 2);
            add_record(c, f.timestamp, now_us());
        }
        shm_reader_unlock_video(r, &f);
        return true;
    };
    if (run.paced) {
        while (r && !c->tick0 && !c->stop)
            usleep(100);
        Ticker ticker(c->tick0, run.seconds);
        while (r && !c->stop) {
            ticker.wait();
            take();
        }
    } else {
        while (r && !c->stop) {
            if (!take()) {
                shm_reader_close(r);
                r = shm_attach(run);
            }
        }
    }
    shm_reader_close(r);
    c->checksum = sum;
}

// ---- GStreamer ----

GstElement* launch(const std::string& description)
{
    GError* err = nullptr;
    GstElement* p = gst_parse_launch(description.c_str(), &err);
    if (err) {
        fprintf(stderr, "shm_bench: %s\n", err->message);
        g_error_free(err);
        if (p)
            gst_object_unref(p);
        return nullptr;
    }
    return p;
}

struct SourceFrame {
    std::vector<uint8_t> bytes;
    std::atomic<int> in_use{0};
};

void release_source(gpointer data) { static_cast<SourceFrame*>(data)->in_use.store(0); }

void gst_writer_role(const Run& run)
{
    Control* c = run.ctl;
    gst_init(nullptr, nullptr);
    const size_t frame = run.frame();
    char caps[128];
    snprintf(caps, sizeof caps, "video/x-raw,format=I420,width=%d,height=%d,framerate=0/1", run.width, run.height);
    // Room for `slots` frames with a page of slack each for the area's own
    // alignment, as libshm's slots have; the appsrc queue holds one frame.
    const size_t slot = (frame + 4095) / 4096 * 4096 + 4096;
    std::string desc = "appsrc name=src block=true max-bytes=" + std::to_string(frame) + " caps=\"" + caps +
                       "\" ! shmsink name=sink socket-path=" + run.name +
                       " shm-size=" + std::to_string(slot * size_t(run.slots)) + " wait-for-connection=true sync=false";
    GstElement* pipe = launch(desc);
    if (!pipe) {
        fail(c);
        return;
    }
    GstAppSrc* appsrc = GST_APP_SRC(gst_bin_get_by_name(GST_BIN(pipe), "src"));
    gst_element_set_state(pipe, GST_STATE_PLAYING);
    c->open_done = now_us();

    std::vector<SourceFrame> src(kSourceFrames);
    for (int i = 0; i < kSourceFrames; i++)
        src[size_t(i)].bytes.assign(frame, uint8_t(0x40 + i));
    long n = 0;
    auto push_one = [&](int64_t handed) {
        SourceFrame& s = src[size_t(n % kSourceFrames)];
        // shmsink copies from the wrapped frame; it must be done with it first.
        while (s.in_use.load())
            sched_yield();
        s.in_use = 1;
        s.bytes[8 + size_t(n) % (frame - 8)]++;
        memcpy(s.bytes.data(), &handed, sizeof handed);
        GstBuffer* b =
            gst_buffer_new_wrapped_full(GST_MEMORY_FLAG_READONLY, s.bytes.data(), frame, 0, frame, &s, release_source);
        n++;
        return gst_app_src_push_buffer(appsrc, b) == GST_FLOW_OK;
    };
    if (run.paced) {
        hand_paced(c, c->open_done + 300000, run.seconds, push_one);
    } else {
        // The first push waits for the reader to connect; the steady window starts a second later.
        push_one(now_us());
        hand_flood(c, now_us() + 1000000, run.seconds, push_one);
    }
    c->stop = 1;
    gst_app_src_end_of_stream(appsrc);
    gst_element_set_state(pipe, GST_STATE_NULL);
    for (SourceFrame& s : src)
        while (s.in_use.load())
            sched_yield();
    gst_object_unref(appsrc);
    gst_object_unref(pipe);
}

void gst_reader_role(const Run& run)
{
    Control* c = run.ctl;
    gst_init(nullptr, nullptr);
    while (access(run.name.c_str(), F_OK) != 0 && !c->stop)
        usleep(1000);
    // A reader ticking at the frame rate keeps only the newest frame, as a
    // libshm reader taking the newest slot does.
    std::string desc = "shmsrc socket-path=" + run.name + " is-live=true ! appsink name=sink sync=false" +
                       (run.paced ? " max-buffers=1 drop=true" : "");
    GstElement* pipe = launch(desc);
    if (!pipe) {
        fail(c);
        return;
    }
    GstAppSink* sink = GST_APP_SINK(gst_bin_get_by_name(GST_BIN(pipe), "sink"));
    gst_element_set_state(pipe, GST_STATE_PLAYING);
    uint64_t sum = 0;
    auto take = [&](GstClockTime timeout) {
        GstSample* sample = gst_app_sink_try_pull_sample(sink, timeout);
        if (!sample)
            return;
        GstMapInfo map;
        GstBuffer* b = gst_sample_get_buffer(sample);
        if (b && gst_buffer_map(b, &map, GST_MAP_READ)) {
            int64_t handed = 0;
            if (map.size >= sizeof handed) {
                memcpy(&handed, map.data, sizeof handed);
                sum += touch(map.data, map.size);
                add_record(c, handed, now_us());
            }
            gst_buffer_unmap(b, &map);
        }
        gst_sample_unref(sample);
    };
    if (run.paced) {
        while (!c->tick0 && !c->stop)
            usleep(100);
        Ticker ticker(c->tick0, run.seconds);
        while (!c->stop) {
            ticker.wait();
            take(0);
        }
    } else {
        while (!c->stop)
            take(20 * GST_MSECOND);
    }
    gst_element_set_state(pipe, GST_STATE_NULL);
    gst_object_unref(sink);
    gst_object_unref(pipe);
    c->checksum = sum;
}

// ---- measurement ----

struct Figures {
    bool ok = false;
    double steady_fps = 0;
    double first_fps = 0, reopen_fps = 0; // libshm flood runs
    double open_ms = 0, reopen_ms = 0;
    double p50_us = 0, p99_us = 0; // paced runs
};

double rate_in(const Control* c, int64_t from, int64_t to)
{
    long n = 0;
    for (size_t i = 0; i < c->records; i++)
        n += c->record[i].handed >= from && c->record[i].handed < to;
    return to > from ? n * 1e6 / double(to - from) : 0;
}

// Forks the writer and the reader role and gathers what they recorded.
Figures measure(Run run, void (*writer)(const Run&), void (*reader)(const Run&))
{
    Figures fig;
    void* mem = mmap(nullptr, sizeof(Control), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS | MAP_NORESERVE,
                     -1, 0);
    if (mem == MAP_FAILED)
        return fig;
    // Default-initialised: the zero pages of the fresh mapping are the initial state.
    Control* c = new (mem) Control;
    run.ctl = c;
    pid_t pids[2];
    void (*roles[2])(const Run&) = {reader, writer};
    for (int i = 0; i < 2; i++) {
        pids[i] = fork();
        if (pids[i] == 0) {
            roles[i](run);
            _exit(0);
        }
    }
    // A role stuck (say, a writer waiting for a reader that failed) is killed.
    const int64_t deadline = now_us() + int64_t((run.seconds + 30) * 1e6);
    bool clean = true;
    for (pid_t p : pids) {
        int status = 0;
        pid_t got = 0;
        while (p > 0 && (got = waitpid(p, &status, WNOHANG)) == 0 && now_us() < deadline)
            usleep(10000);
        if (got == 0) {
            kill(p, SIGKILL);
            waitpid(p, &status, 0);
        }
        if (p < 0 || got != p || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
            clean = false;
    }
    fig.ok = clean && !c->failed && c->records > 0;
    if (run.paced) {
        std::vector<int64_t> lat;
        // The reader only ticks after the warm-up.
        for (size_t i = 0; i < c->records; i++)
            lat.push_back(c->record[i].read - c->record[i].handed);
        std::sort(lat.begin(), lat.end());
        if (!lat.empty()) {
            fig.p50_us = double(lat[lat.size() / 2]);
            fig.p99_us = double(lat[std::min(lat.size() - 1, lat.size() * 99 / 100)]);
        }
    } else {
        fig.steady_fps = rate_in(c, c->steady_from, c->steady_to);
        if (c->reopen_done) {
            fig.first_fps = rate_in(c, c->open_done, c->open_done + 1000000);
            fig.reopen_fps = rate_in(c, c->reopen_done, c->reopen_done + 1000000);
            fig.open_ms = c->open_us / 1000.0;
            fig.reopen_ms = c->reopen_us / 1000.0;
        }
    }
    munmap(mem, sizeof(Control));
    return fig;
}

double memcpy_fps(size_t frame, double seconds)
{
    constexpr int kRing = 8;
    std::vector<uint8_t> src(frame, 1);
    std::vector<std::vector<uint8_t>> dst(kRing, std::vector<uint8_t>(frame, 2));
    long n = 0;
    const int64_t t0 = now_us(), end = t0 + int64_t(seconds * 1e6);
    while (now_us() < end) {
        memcpy(dst[size_t(n % kRing)].data(), src.data(), frame);
        src[size_t(n) % frame] = uint8_t(n);
        n++;
    }
    return n * 1e6 / double(now_us() - t0);
}

bool transfer(int fd, uint8_t* p, size_t n, bool out)
{
    while (n > 0) {
        ssize_t r = out ? write(fd, p, n) : read(fd, p, n);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        p += r;
        n -= size_t(r);
    }
    return true;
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
        while (transfer(fds[0], buf.data(), frame, false))
            sum += touch(buf.data(), frame);
        _exit(sum == 1 ? 1 : 0);
    }
    close(fds[0]);
    std::vector<uint8_t> src(frame, 7);
    long n = 0;
    const int64_t t0 = now_us(), end = t0 + int64_t(seconds * 1e6);
    while (now_us() < end && transfer(fds[1], src.data(), frame, true))
        n++;
    close(fds[1]);
    waitpid(child, nullptr, 0);
    return n * 1e6 / double(now_us() - t0);
}

double ratio(double a, double b) { return b > 0 ? a / b : 0; }

} // namespace

int main(int argc, char** argv)
{
    double seconds = argc > 1 ? atof(argv[1]) : 1.0;
    if (!(seconds > 0) || seconds > 60)
        seconds = 1.0;
    setvbuf(stdout, nullptr, _IOLBF, 0);
    const int sizes[][2] = {{1920, 1080}, {3840, 2160}};
    const int slot_counts[] = {3, 8, 60};
    const std::string tag = std::to_string(getpid());
    bool all_ok = true;
    for (const auto& s : sizes) {
        const size_t frame = size_t(s[0]) * s[1] * 3 / 2;
        const double mem = memcpy_fps(frame, seconds);
        printf("\n%dx%d: memcpy into 8 frames %.0f fps, pipe %.0f fps\n", s[0], s[1], mem, pipe_fps(frame, seconds));
        printf("%5s | %8s %8s %6s %7s | %8s %8s %6s | %8s %8s %6s | %9s %8s %8s %8s\n", "slots", "shm fps", "gst fps",
               "ratio", "/memcpy", "shm p50", "gst p50", "ratio", "shm p99", "gst p99", "ratio", "1st s fps",
               "reopen", "open ms", "reop ms");
        for (int slots : slot_counts) {
            Run run{s[0], s[1], slots, false, seconds, "bench-" + tag, nullptr};
            Figures shm = measure(run, shm_writer_role, shm_reader_role);
            run.paced = true;
            Figures shm_lat = measure(run, shm_writer_role, shm_reader_role);
            run.name = "/tmp/shm_bench-" + tag + "-" + std::to_string(slots) + "-" + std::to_string(s[0]);
            run.paced = false;
            Figures gst = measure(run, gst_writer_role, gst_reader_role);
            run.paced = true;
            Figures gst_lat = measure(run, gst_writer_role, gst_reader_role);
            all_ok = all_ok && shm.ok && shm_lat.ok && gst.ok && gst_lat.ok;
            printf("%5d | %8.0f %8.0f %6.2f %7.2f | %8.0f %8.0f %6.2f | %8.0f %8.0f %6.2f | %9.0f %8.0f %8.1f %8.1f\n",
                   slots, shm.steady_fps, gst.steady_fps, ratio(shm.steady_fps, gst.steady_fps),
                   ratio(shm.steady_fps, mem), shm_lat.p50_us, gst_lat.p50_us, ratio(gst_lat.p50_us, shm_lat.p50_us),
                   shm_lat.p99_us, gst_lat.p99_us, ratio(gst_lat.p99_us, shm_lat.p99_us), shm.first_fps,
                   shm.reopen_fps, shm.open_ms, shm.reopen_ms);
        }
    }
    printf("\nfps: distinct frames the reader process read per second, writer flooding (steady: after the first "
           "second);\n"
           "p50/p99: microseconds from the writer handing a frame over to the reader having read it, writer at "
           "%d fps,\n"
           "  reader ticking at the frame rate and taking the newest frame;\n"
           "ratio: libshm against GStreamer's shmsink/shmsrc, above 1 where libshm is ahead; /memcpy: libshm fps "
           "over memcpy fps;\n"
           "1st s fps, reopen: libshm frames read in the first second after the writer opened / reopened the "
           "channel;\n"
           "open ms, reop ms: how long shm_writer_open took.\n",
           kPacedFps);
    if (!all_ok)
        fprintf(stderr, "shm_bench: some measurements failed (figures of 0)\n");
    return all_ok ? 0 : 1;
}
