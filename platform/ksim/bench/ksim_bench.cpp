// Times the simulated cards end to end against memcpy: tools/ksim-run with
// the cards, one avfeed per card capturing its HDMI input into a channel,
// and this program reading the channels. For each case it prints the
// frames a second each card delivers into its channel beside the card's
// own rate, and the CPU ksimd and the avfeeds spend per frame beside a
// memcpy of the frame's bytes (the I420 frame the driver transfers),
// timed in the same run. The cases take turns round by round; a figure is
// the median over the rounds.
//   ksim_bench [-r rounds] [-t seconds] [case...]   cases: hdmi hdmi4k hdmi2 vga ntsc merlin
// The sound cases time the PCM node instead: "arecord" the CPU of ksimd
// and arecord -N recording hdmi's hw:0,2 beside a blocking arecord, "pcmread"
// one READI_FRAMES of the test card's PCM with 5,000 descriptors open and
// through a bind mount beside the same read with a few open.
// Needs root and /dev/fuse (tools/ksim-run), the project built in build/
// (or MORVANE_BUILD).
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sound/asound.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "libshm.h"

namespace {

struct Case {
    const char* name;
    const char* card;
    int cards;
    const char* input;
    int width, height;
    double rate;
    // Seconds to let pass once the frames flow: the analog tuner runs again
    // ten seconds after its first run and holds the grabs while it does.
    int settle;
    // The input's "local:" name, of the card's index.
    const char* location = "local:HRR%06d.%s";
};

const Case kCases[] = {
    {"hdmi", "hdmi", 1, "hdmi-a", 1920, 1080, 60, 0},
    {"hdmi4k", "hdmi4k", 1, "hdmi4k-a", 3840, 2160, 30, 0},
    {"hdmi2", "hdmi", 2, "hdmi-a", 1920, 1080, 60, 0},
    // The analog digitiser's 1280x1024p60 and the decoder's NTSC frames.
    {"vga", "vga", 1, "vga-a", 1280, 1024, 60, 10},
    {"ntsc", "harrier2", 1, "video", 720, 480, 29.97, 10},
    // The merlin card's VGA input: its sequencer moves each frame as the
    // source sends it.
    {"merlin", "merlin", 1, "vga", 1024, 768, 60, 10, "local:MRL%05d.%s"},
};

struct Result {
    double fps_min = 0;   // the slowest card's frames a second
    double ksimd_ms = 0;  // CPU per delivered frame
    double avfeed_ms = 0;
    double memcpy_ms = 0;
};

const Case* find_case(const char* name)
{
    for (const Case& c : kCases)
        if (!strcmp(c.name, name))
            return &c;
    return nullptr;
}

double now_s()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

// utime + stime of a process, all its threads, in seconds.
double cpu_s(pid_t pid)
{
    char path[64], buf[2048];
    snprintf(path, sizeof path, "/proc/%d/stat", int(pid));
    FILE* f = fopen(path, "re");
    if (!f)
        return 0;
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    buf[n] = 0;
    const char* p = strrchr(buf, ')');
    if (!p)
        return 0;
    unsigned long long utime = 0, stime = 0;
    // Fields 14 and 15, counted from field 3 after the command.
    if (sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime, &stime) != 2)
        return 0;
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

std::string build_dir(const char* self)
{
    if (const char* b = getenv("MORVANE_BUILD"))
        return b;
    std::string s = self;
    // The program lives in <build>/platform/ksim/.
    size_t at = s.rfind("/platform/ksim/");
    return at == std::string::npos ? "build" : s.substr(0, at);
}

// The median memcpy of bytes, in ms, between frames of a pool larger than
// the caches, as a captured frame is not in them.
double memcpy_ms(size_t bytes)
{
    size_t count = std::max<size_t>(2, (size_t(64) << 20) / bytes);
    std::vector<std::vector<unsigned char>> from(count, std::vector<unsigned char>(bytes, 1)),
        to(count, std::vector<unsigned char>(bytes, 2));
    std::vector<double> times;
    for (size_t i = 0; i < 4 * count; i++) {
        std::vector<unsigned char>&a = from[i % count], &b = to[i % count];
        a[i % bytes] = (unsigned char)i;
        double t0 = now_s();
        memcpy(b.data(), a.data(), bytes);
        double t1 = now_s();
        if (b[i % bytes] != (unsigned char)i)
            abort();
        times.push_back((t1 - t0) * 1000);
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

// Inside ksim-run: the daemon is this program's parent.
int run_inner(const Case& c, int seconds, const std::string& build, const std::string& source, const char* dir)
{
    pid_t ksimd = getppid();
    std::vector<pid_t> feeds;
    std::vector<std::string> channels;
    std::string avfeed = build + "/avfeed/avfeed", with = source + "/avfeed/tests/with_versions.sh";
    // 37: a platform whose capture maximum takes 4K; /etc stays overlaid
    // in the daemon's namespace for the avfeeds.
    std::string versions = "sh '" + with + "' '" + dir + "/ns' 37 true";
    if (system(versions.c_str()) != 0) {
        fprintf(stderr, "ksim_bench: cannot overlay /etc\n");
        return 1;
    }
    for (int k = 0; k < c.cards; k++) {
        char channel[64], input[64], log[256];
        snprintf(channel, sizeof channel, "ksimbench%d_%d", int(getpid()), k);
        snprintf(input, sizeof input, c.location, 1000 + k, c.input);
        snprintf(log, sizeof log, "%s/avfeed%d.log", dir, k);
        channels.push_back(channel);
        std::string out = std::string("shm://") + channel;
        pid_t pid = fork();
        if (pid == 0) {
            if (!freopen(log, "w", stdout) || !freopen(log, "a", stderr))
                _exit(127);
            execl(avfeed.c_str(), "avfeed", "-i", input, "-in", channel, "-vstd", out.c_str(), (char*)nullptr);
            _exit(127);
        }
        feeds.push_back(pid);
    }

    std::vector<shm_reader_t*> readers(channels.size(), nullptr);
    auto committed = [&](size_t k) -> long long {
        shm_video_status_t st{};
        if (!readers[k] || shm_reader_get_video_status(readers[k], &st) != 0)
            return -1;
        return st.frames_committed;
    };
    // Until every channel has the card's size and its frames flow.
    bool flowing = false;
    for (double until = now_s() + 30; !flowing && now_s() < until;) {
        flowing = true;
        for (size_t k = 0; k < readers.size(); k++) {
            if (readers[k] && !shm_reader_is_ready(readers[k])) {
                shm_reader_close(readers[k]);
                readers[k] = nullptr;
            }
            if (!readers[k]) {
                readers[k] = shm_reader_open(channels[k].c_str());
                if (readers[k])
                    shm_reader_set_fps(readers[k], unsigned(c.rate * 1000 + 0.5), 1000);
            }
            shm_reader_format_t f{};
            if (!readers[k] || shm_reader_get_format(readers[k], &f) != 0 || f.width != c.width ||
                f.height != c.height || committed(k) < 2 * c.rate)
                flowing = false;
        }
        usleep(100000);
    }
    int status = 0;
    if (!flowing) {
        fprintf(stderr, "ksim_bench: %s: no frames in the channels (logs in %s)\n", c.name, dir);
        status = 1;
    } else {
        std::vector<long long> f0(readers.size()), f1(readers.size());
        auto cpu_feeds = [&]() {
            double s = 0;
            for (pid_t p : feeds)
                s += cpu_s(p);
            return s;
        };
        for (double until = now_s() + c.settle; now_s() < until;)
            usleep(20000);
        for (size_t k = 0; k < readers.size(); k++)
            f0[k] = committed(k);
        double d0 = cpu_s(ksimd), a0 = cpu_feeds(), t0 = now_s();
        for (double until = t0 + seconds; now_s() < until;)
            usleep(20000);
        for (size_t k = 0; k < readers.size(); k++)
            f1[k] = committed(k);
        double d1 = cpu_s(ksimd), a1 = cpu_feeds(), t1 = now_s();
        long long frames = 0;
        double fps_min = 1e9;
        for (size_t k = 0; k < readers.size(); k++) {
            frames += f1[k] - f0[k];
            fps_min = std::min(fps_min, double(f1[k] - f0[k]) / (t1 - t0));
        }
        double per = frames > 0 ? 1000 / double(frames) : 0.0;
        printf("result fps %.2f ksimd_ms %.3f avfeed_ms %.3f memcpy_ms %.4f\n", fps_min, (d1 - d0) * per,
               (a1 - a0) * per, memcpy_ms(size_t(c.width) * size_t(c.height) * 3 / 2));
    }
    for (shm_reader_t* r : readers)
        shm_reader_close(r);
    for (pid_t p : feeds)
        kill(p, SIGTERM);
    for (pid_t p : feeds)
        waitpid(p, nullptr, 0);
    return status;
}

bool run_round(const Case& c, int seconds, const char* self, const std::string& source, Result* out)
{
    char dir[] = "/tmp/ksim_bench.XXXXXX";
    if (!mkdtemp(dir)) {
        perror("ksim_bench: mkdtemp");
        return false;
    }
    std::string cmd = source + "/tools/ksim-run";
    for (int k = 0; k < c.cards; k++)
        cmd += std::string(" --card ") + c.card;
    cmd += std::string(" -- '") + self + "' --inner " + c.name + " " + std::to_string(seconds) + " " + dir;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p)
        return false;
    char line[256];
    bool got = false;
    while (fgets(line, sizeof line, p))
        if (sscanf(line, "result fps %lf ksimd_ms %lf avfeed_ms %lf memcpy_ms %lf", &out->fps_min, &out->ksimd_ms,
                   &out->avfeed_ms, &out->memcpy_ms) == 4)
            got = true;
    bool ok = pclose(p) == 0 && got;
    // The namespace and its mounts are gone with the daemon.
    if (ok && system((std::string("rm -rf ") + dir).c_str()) != 0)
        fprintf(stderr, "ksim_bench: cannot remove %s\n", dir);
    if (!ok)
        fprintf(stderr, "ksim_bench: the logs are in %s\n", dir);
    return ok;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// ---- the sound cases

struct SoundCase {
    const char* name;
    const char* card;
};

const SoundCase kSoundCases[] = {
    {"arecord", "hdmi"},
    {"pcmread", "test"},
};

// arecord's and ksimd's share of a core, non-blocking and blocking;
// READI_FRAMES and the control node's PVERSION in µs.
struct SoundResult {
    double nb_ksimd = 0, nb_arecord = 0, b_ksimd = 0, b_arecord = 0;
    double read_few = 0, read_many = 0, read_bound = 0, pversion = 0;
};

const SoundCase* find_sound_case(const char* name)
{
    for (const SoundCase& c : kSoundCases)
        if (!strcmp(c.name, name))
            return &c;
    return nullptr;
}

// arecord of the user's command for seconds: its CPU (from wait4) and the
// daemon's over the same time, each a share of one core.
bool time_arecord(bool nonblock, int seconds, pid_t ksimd, double* daemon, double* self)
{
    std::string d = std::to_string(seconds);
    double d0 = cpu_s(ksimd), t0 = now_s();
    pid_t pid = fork();
    if (pid == 0) {
        const char* argv[] = {"arecord", "-q", "-D", "hw:0,2", "-f", "S16_LE", "-c", "2", "-r", "48000", "-d",
                              d.c_str(), "/dev/null", nonblock ? "-N" : nullptr, nullptr};
        execvp("arecord", (char* const*)argv);
        _exit(127);
    }
    int status = 0;
    rusage ru{};
    if (pid < 0 || wait4(pid, &status, 0, &ru) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        fprintf(stderr, "ksim_bench: arecord%s failed\n", nonblock ? " -N" : "");
        return false;
    }
    double wall = now_s() - t0;
    *daemon = (cpu_s(ksimd) - d0) / wall;
    *self = (ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6) / wall;
    return true;
}

// The test card's PCM opened non-blocking, set up for 16-bit stereo at
// 48 kHz with the shortest period, prepared; -1 on failure.
int open_pcm(const char* path, snd_pcm_uframes_t* period)
{
    int fd = open(path, O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return -1;
    snd_pcm_hw_params p{};
    for (auto& m : p.masks)
        memset(m.bits, 0xff, sizeof m.bits);
    for (auto& i : p.intervals)
        i.max = ~0u;
    p.rmask = ~0u;
    auto mask = [&](int param, unsigned bit) {
        snd_mask& m = p.masks[param - SNDRV_PCM_HW_PARAM_FIRST_MASK];
        memset(m.bits, 0, sizeof m.bits);
        m.bits[bit / 32] = 1u << (bit % 32);
    };
    auto set = [&](int param, unsigned v) {
        snd_interval& i = p.intervals[param - SNDRV_PCM_HW_PARAM_FIRST_INTERVAL];
        i.min = i.max = v;
        i.integer = 1;
    };
    mask(SNDRV_PCM_HW_PARAM_ACCESS, SNDRV_PCM_ACCESS_RW_INTERLEAVED);
    mask(SNDRV_PCM_HW_PARAM_FORMAT, SNDRV_PCM_FORMAT_S16_LE);
    set(SNDRV_PCM_HW_PARAM_RATE, 48000);
    set(SNDRV_PCM_HW_PARAM_CHANNELS, 2);
    if (ioctl(fd, SNDRV_PCM_IOCTL_HW_PARAMS, &p) != 0 || ioctl(fd, SNDRV_PCM_IOCTL_PREPARE) != 0) {
        close(fd);
        return -1;
    }
    *period = p.intervals[SNDRV_PCM_HW_PARAM_PERIOD_SIZE - SNDRV_PCM_HW_PARAM_FIRST_INTERVAL].min;
    return fd;
}

// The median µs of calls READI_FRAMES calls of a period each (most answer
// EAGAIN; an overrun is prepared again untimed).
double time_reads(int fd, snd_pcm_uframes_t period, int calls)
{
    std::vector<char> buf(period * 4);
    std::vector<double> times;
    for (int i = 0; i < calls; i++) {
        snd_xferi x{};
        x.buf = buf.data();
        x.frames = period;
        double t0 = now_s();
        int rc = ioctl(fd, SNDRV_PCM_IOCTL_READI_FRAMES, &x);
        double t1 = now_s();
        if (rc != 0 && errno == EPIPE) {
            ioctl(fd, SNDRV_PCM_IOCTL_PREPARE);
            continue;
        }
        times.push_back((t1 - t0) * 1e6);
    }
    std::sort(times.begin(), times.end());
    return times.empty() ? 0 : times[times.size() / 2];
}

double time_pversion(int calls)
{
    int fd = open("/dev/snd/controlC0", O_RDWR | O_CLOEXEC);
    std::vector<double> times;
    for (int i = 0; fd >= 0 && i < calls; i++) {
        int version = 0;
        double t0 = now_s();
        ioctl(fd, SNDRV_CTL_IOCTL_PVERSION, &version);
        times.push_back((now_s() - t0) * 1e6);
    }
    if (fd >= 0)
        close(fd);
    std::sort(times.begin(), times.end());
    return times.empty() ? 0 : times[times.size() / 2];
}

// Inside ksim-run: prints the case's "sound ..." line.
int run_sound_inner(const SoundCase& c, int seconds, const char* dir)
{
    SoundResult r;
    if (!strcmp(c.name, "arecord")) {
        if (!time_arecord(true, seconds, getppid(), &r.nb_ksimd, &r.nb_arecord) ||
            !time_arecord(false, seconds, getppid(), &r.b_ksimd, &r.b_arecord))
            return 1;
    } else {
        const int calls = 2000, extra = 5000;
        rlimit lim{};
        getrlimit(RLIMIT_NOFILE, &lim);
        lim.rlim_cur = std::max<rlim_t>(lim.rlim_cur, std::min<rlim_t>(lim.rlim_max, extra + 64));
        setrlimit(RLIMIT_NOFILE, &lim);
        // The node bound onto a file of the folder: another path to it.
        std::string bound = std::string(dir) + "/pcm";
        int f = open(bound.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (f >= 0)
            close(f);
        if (mount("/dev/snd/pcmC0D0c", bound.c_str(), nullptr, MS_BIND, nullptr) != 0) {
            fprintf(stderr, "ksim_bench: cannot bind the PCM node: %s\n", strerror(errno));
            return 1;
        }
        snd_pcm_uframes_t period = 0;
        int fd = open_pcm("/dev/snd/pcmC0D0c", &period);
        if (fd < 0) {
            fprintf(stderr, "ksim_bench: cannot set up the test card's PCM: %s\n", strerror(errno));
            return 1;
        }
        r.read_few = time_reads(fd, period, calls);
        r.pversion = time_pversion(calls);
        std::vector<int> fds;
        for (int i = 0; i < extra; i++) {
            int n = open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (n < 0)
                break;
            fds.push_back(n);
        }
        if (int(fds.size()) < extra) {
            fprintf(stderr, "ksim_bench: only %zu descriptors open\n", fds.size());
            return 1;
        }
        r.read_many = time_reads(fd, period, calls);
        close(fd);
        fd = open_pcm(bound.c_str(), &period);
        if (fd < 0) {
            fprintf(stderr, "ksim_bench: cannot set up the PCM through %s: %s\n", bound.c_str(), strerror(errno));
            return 1;
        }
        r.read_bound = time_reads(fd, period, calls);
        close(fd);
        for (int n : fds)
            close(n);
    }
    printf("sound %f %f %f %f %f %f %f %f\n", r.nb_ksimd, r.nb_arecord, r.b_ksimd, r.b_arecord, r.read_few,
           r.read_many, r.read_bound, r.pversion);
    return 0;
}

bool run_sound_round(const SoundCase& c, int seconds, const char* self, const std::string& source,
                     SoundResult* out)
{
    char dir[] = "/tmp/ksim_bench.XXXXXX";
    if (!mkdtemp(dir)) {
        perror("ksim_bench: mkdtemp");
        return false;
    }
    std::string cmd = source + "/tools/ksim-run --card " + c.card + " -- '" + self + "' --inner " + c.name + " " +
                      std::to_string(seconds) + " " + dir;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p)
        return false;
    char line[512];
    bool got = false;
    while (fgets(line, sizeof line, p))
        if (sscanf(line, "sound %lf %lf %lf %lf %lf %lf %lf %lf", &out->nb_ksimd, &out->nb_arecord, &out->b_ksimd,
                   &out->b_arecord, &out->read_few, &out->read_many, &out->read_bound, &out->pversion) == 8)
            got = true;
    bool ok = pclose(p) == 0 && got;
    if (ok && system((std::string("rm -rf ") + dir).c_str()) != 0)
        fprintf(stderr, "ksim_bench: cannot remove %s\n", dir);
    if (!ok)
        fprintf(stderr, "ksim_bench: %s: the folder is %s\n", c.name, dir);
    return ok;
}

// The sound cases' rounds and their table.
int run_sound_cases(const std::vector<const SoundCase*>& cases, int rounds, int seconds, const char* self,
                    const std::string& source)
{
    std::vector<std::vector<SoundResult>> results(cases.size());
    for (int r = 0; r < rounds; r++) {
        for (size_t i = 0; i < cases.size(); i++) {
            SoundResult res;
            if (!run_sound_round(*cases[i], seconds, self, source, &res)) {
                fprintf(stderr, "ksim_bench: %s: round %d failed\n", cases[i]->name, r + 1);
                return 1;
            }
            results[i].push_back(res);
        }
    }
    auto med = [](const std::vector<SoundResult>& v, double SoundResult::*f) {
        std::vector<double> x;
        for (const SoundResult& r : v)
            x.push_back(r.*f);
        return median(x);
    };
    printf("%d rounds, medians\n", rounds);
    for (size_t i = 0; i < cases.size(); i++) {
        const std::vector<SoundResult>& v = results[i];
        if (!strcmp(cases[i]->name, "arecord")) {
            printf("%-8s %d s of hw:0,2 (hdmi), share of a core: arecord -N: ksimd %5.1f %%, arecord %5.1f %%; "
                   "arecord (blocking): ksimd %5.1f %%, arecord %5.1f %%\n",
                   cases[i]->name, seconds, 100 * med(v, &SoundResult::nb_ksimd), 100 * med(v, &SoundResult::nb_arecord),
                   100 * med(v, &SoundResult::b_ksimd), 100 * med(v, &SoundResult::b_arecord));
        } else {
            double few = med(v, &SoundResult::read_few), many = med(v, &SoundResult::read_many),
                   bound = med(v, &SoundResult::read_bound);
            printf("%-8s READI_FRAMES (test card), µs: a few descriptors %.1f; 5,000 open %.1f (%.2fx); "
                   "5,000 open, through a bind mount %.1f (%.2fx); the control node's PVERSION %.1f\n",
                   cases[i]->name, few, many, few > 0 ? many / few : 0, bound, few > 0 ? bound / few : 0,
                   med(v, &SoundResult::pversion));
        }
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) {
        perror("ksim_bench: /proc/self/exe");
        return 1;
    }
    self[n] = 0;
    std::string build = build_dir(self);
    std::string source = MORVANE_SOURCE_DIR;

    if (argc == 5 && !strcmp(argv[1], "--inner")) {
        if (const SoundCase* sc = find_sound_case(argv[2]))
            return run_sound_inner(*sc, atoi(argv[3]), argv[4]);
        const Case* c = find_case(argv[2]);
        return c ? run_inner(*c, atoi(argv[3]), build, source, argv[4]) : 2;
    }

    int rounds = 5, seconds = 5, opt;
    while ((opt = getopt(argc, argv, "r:t:h")) != -1) {
        switch (opt) {
        case 'r': rounds = atoi(optarg); break;
        case 't': seconds = atoi(optarg); break;
        default:
            fprintf(stderr, "usage: ksim_bench [-r rounds] [-t seconds] [hdmi|hdmi4k|hdmi2|vga|ntsc|merlin]...\n");
            fprintf(stderr, "       sound cases: arecord pcmread\n");
            return opt == 'h' ? 0 : 2;
        }
    }
    std::vector<const Case*> cases;
    std::vector<const SoundCase*> sound;
    for (int i = optind; i < argc; i++) {
        if (const SoundCase* sc = find_sound_case(argv[i])) {
            sound.push_back(sc);
            continue;
        }
        const Case* c = find_case(argv[i]);
        if (!c) {
            fprintf(stderr, "ksim_bench: no case %s (hdmi, hdmi4k, hdmi2, vga, ntsc, merlin)\n", argv[i]);
            return 2;
        }
        cases.push_back(c);
    }
    if (cases.empty() && sound.empty()) {
        for (const Case& c : kCases)
            cases.push_back(&c);
        for (const SoundCase& c : kSoundCases)
            sound.push_back(&c);
    }
    if (rounds < 1 || seconds < 1)
        return 2;
    // ksim-run finds this build's daemon.
    std::string ksimd = build + "/platform/ksim/ksimd/ksimd";
    setenv("KSIMD", ksimd.c_str(), 0);

    if (!sound.empty() && run_sound_cases(sound, rounds, seconds, self, source) != 0)
        return 1;
    if (cases.empty())
        return 0;
    std::vector<std::vector<Result>> results(cases.size());
    for (int r = 0; r < rounds; r++) {
        for (size_t i = 0; i < cases.size(); i++) {
            Result res;
            if (!run_round(*cases[i], seconds, self, source, &res)) {
                fprintf(stderr, "ksim_bench: %s: round %d failed\n", cases[i]->name, r + 1);
                return 1;
            }
            fprintf(stderr, "round %d %-7s %6.2f frames/s, CPU a frame: ksimd %.3f ms, avfeed %.3f ms; memcpy %.3f ms\n",
                    r + 1, cases[i]->name, res.fps_min, res.ksimd_ms, res.avfeed_ms, res.memcpy_ms);
            results[i].push_back(res);
        }
    }

    printf("%d rounds of %d s, medians; frames/s of the slowest card, CPU of ksimd and avfeed per frame\n", rounds,
           seconds);
    printf("%-8s %5s %9s %5s %12s %12s %12s %10s %8s\n", "case", "cards", "frames/s", "rate", "ksimd ms/f",
           "avfeed ms/f", "CPU ms/f", "memcpy ms", "CPU/memcpy");
    for (size_t i = 0; i < cases.size(); i++) {
        std::vector<double> fps, kd, af, cpu, mc, ratio;
        for (const Result& r : results[i]) {
            fps.push_back(r.fps_min);
            kd.push_back(r.ksimd_ms);
            af.push_back(r.avfeed_ms);
            cpu.push_back(r.ksimd_ms + r.avfeed_ms);
            mc.push_back(r.memcpy_ms);
            ratio.push_back(r.memcpy_ms > 0 ? (r.ksimd_ms + r.avfeed_ms) / r.memcpy_ms : 0);
        }
        const Case& c = *cases[i];
        printf("%-8s %5d %9.2f %5.2f %12.3f %12.3f %12.3f %10.3f %8.1f\n", c.name, c.cards, median(fps), c.rate,
               median(kd), median(af), median(cpu), median(mc), median(ratio));
    }
    return 0;
}
