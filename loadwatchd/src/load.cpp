/*
 * Measures CPU and network load from kernel counters and logs the busiest processes for a high CPU
 * load. Samples hold running totals, so cpuLoad and netRates each take an older and a newer one
 * and work on the difference. HighLoadState turns successive loads into raise, lower and report
 * steps. topProcessReport runs pidstat, parses its averages and logs them, and blocks while
 * pidstat is measuring.
 */
#include "load.h"

#include <logger.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sstream>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

namespace loadwatch {

namespace {

bool readText(const std::string& path, std::string* text)
{
    FILE* f = fopen(path.c_str(), "re");
    if (!f)
        return false;
    char buf[256];
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    bool ok = !ferror(f);
    fclose(f);
    if (!ok)
        return false;
    text->assign(buf, n);
    return true;
}

bool readUnsigned(const std::string& path, uint64_t* value)
{
    std::string text;
    if (!readText(path, &text))
        return false;
    const char* p = text.c_str();
    char* end = nullptr;
    errno = 0;
    unsigned long long v = strtoull(p, &end, 10);
    // strtoull takes "-1" and wraps it to a huge value, so the sign is checked apart. A newline
    // after the digits is accepted.
    if (end == p || errno == ERANGE || *p == '-')
        return false;
    *value = v;
    return true;
}

} // namespace

CpuSample readCpuSample(const std::string& procStat)
{
    CpuSample s;
    FILE* f = fopen(procStat.c_str(), "re");
    if (!f)
        return s;
    char line[512];
    bool got = fgets(line, sizeof line, f) != nullptr;
    fclose(f);
    // The blank matters: "cpu " is the sum over all processors, "cpu0" a single one.
    if (!got || strncmp(line, "cpu ", 4) != 0)
        return s;
    const char* p = line + 4;
    int n = 0;
    for (; n < 10; ++n) {
        char* end = nullptr;
        errno = 0;
        unsigned long long v = strtoull(p, &end, 10);
        if (end == p || errno == ERANGE)
            break;
        s.counters[n] = v;
        p = end;
    }
    // Kernels before 2.6.33 lack the last columns; idle is the least we need.
    s.valid = n >= 4;
    return s;
}

IfaceSample readIfaceSample(const std::string& dir)
{
    IfaceSample s;
    s.valid = readUnsigned(dir + "/statistics/rx_bytes", &s.rx) && readUnsigned(dir + "/statistics/tx_bytes", &s.tx);
    std::string text;
    // The speed is optional: if it cannot be read, s.speed keeps its initial value and s.valid is
    // not affected.
    if (readText(dir + "/speed", &text)) {
        char* end = nullptr;
        long v = strtol(text.c_str(), &end, 10);
        if (end != text.c_str())
            s.speed = int(v);
    }
    return s;
}

std::optional<int> cpuLoad(const CpuSample& older, const CpuSample& newer)
{
    if (!older.valid || !newer.valid)
        return std::nullopt;
    uint64_t d[10];
    for (int i = 0; i < 10; ++i) {
        // The counts are unsigned, so a counter that went back would give a huge difference
        // instead of a negative one.
        if (newer.counters[i] < older.counters[i])
            return std::nullopt;
        d[i] = newer.counters[i] - older.counters[i];
    }
    double busy = double(d[0]) + double(d[1]) + double(d[2]) + double(d[5]) + double(d[6]) + double(d[7]) +
                  double(d[8]) + double(d[9]);
    // Columns 3 and 4, idle and iowait, count only in the total. 30 busy and 70 idle ticks give
    // 30; fractions are cut off, so 2 of 3 gives 66.
    double total = busy + double(d[3]) + double(d[4]);
    if (total <= 0)
        return std::nullopt;
    return int(100.0 * busy / total);
}

NetRates netRates(const IfaceSample& older, const IfaceSample& newer, int64_t elapsedMs)
{
    NetRates r;
    if (!older.valid || !newer.valid || newer.rx < older.rx || newer.tx < older.tx || elapsedMs <= 0)
        return r;
    auto rate = [elapsedMs](uint64_t delta) {
        // Bytes per millisecond times 8000 are bits per second: 125000 bytes in 1000 ms give
        // 1000000. The product can exceed 64 bits, hence the 128-bit type; the result is clamped
        // to INT64_MAX.
        unsigned __int128 v = (unsigned __int128)delta * 8000u / uint64_t(elapsedMs);
        return v > INT64_MAX ? INT64_MAX : int64_t(v);
    };
    r.valid = true;
    r.rx = rate(newer.rx - older.rx);
    r.tx = rate(newer.tx - older.tx);
    r.speed = newer.speed;
    return r;
}

HighLoadState::HighLoadState(int threshold) : threshold_(threshold) {}

// With a threshold of 90 the low mark is 80. Loads of 85, 92, 85, 79 in turn do nothing, raise and
// report, stay high, and lower: the gap keeps a load near 90 from switching back and forth. now
// must come from the same clock on every call.
LoadStep HighLoadState::update(int load, std::chrono::nanoseconds now)
{
    LoadStep step;
    const int low = threshold_ - 10;
    if (!high_) {
        if (load >= threshold_ && previous_ < threshold_) {
            step.raise = true;
            step.report = true;
            lastReport_ = now;
            high_ = true;
        } else {
            previous_ = load;
            return step;
        }
    }
    if (previous_ >= low && load < low) {
        step.lower = true;
        logger::log(logger::Info) << "CPU load: " << load << " is back to normal (" << low << ")";
        high_ = false;
    } else if (now - lastReport_ > std::chrono::nanoseconds(779999999999LL)) {
        // The limit is one nanosecond short of 780 s, so with > a repeat is due from 780 s
        // exactly.
        lastReport_ = now;
        step.report = true;
    }
    previous_ = load;
    return step;
}

std::vector<ProcessEntry> parsePidstat(const std::string& output)
{
    std::vector<ProcessEntry> entries;
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.compare(0, 8, "Average:") != 0)
            continue;
        std::istringstream in(line);
        std::string word, uid, cpuColumn;
        double skipped[4];
        ProcessEntry e;
        in >> word >> uid >> e.pid >> skipped[0] >> skipped[1] >> skipped[2] >> skipped[3] >> e.cpu >> cpuColumn;
        if (!in)
            continue; // the column header line, or a line we do not know
        // The rest of the line keeps its leading blanks, which separate the command from the
        // percent sign in logReport.
        std::getline(in, e.command);
        entries.push_back(std::move(e));
    }
    std::stable_sort(entries.begin(), entries.end(),
                     [](const ProcessEntry& a, const ProcessEntry& b) { return a.cpu > b.cpu; });
    return entries;
}

void logReport(int load, int threshold, const std::vector<ProcessEntry>& entries)
{
    logger::log(logger::Warning) << "CPU load: " << load << " is over threshold (" << threshold << ")";
    for (size_t i = 0; i < entries.size() && i < 5; ++i)
        logger::log(logger::Warning) << "    " << entries[i].pid << " " << entries[i].cpu << "%" << entries[i].command;
}

namespace {

// The environment with LC_ALL=C, so that pidstat's numbers and labels are the ones we parse.
std::vector<std::string> pidstatEnvironment()
{
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e)
        if (strncmp(*e, "LC_ALL=", 7) != 0)
            env.emplace_back(*e);
    env.emplace_back("LC_ALL=C");
    return env;
}

} // namespace

// True means that pidstat's output was read to its end. On false after a timeout, a stop or a read
// error, output keeps what had arrived.
bool runPidstat(int interval, std::string* output, const volatile sig_atomic_t* stop)
{
    output->clear();
    std::string seconds = std::to_string(interval);
    const char* argv[] = {"pidstat", "-I", "-l", seconds.c_str(), "1", nullptr};
    std::vector<std::string> envText = pidstatEnvironment();
    std::vector<char*> envp;
    // envp points into envText, and both are built before fork, so the child has nothing to
    // allocate.
    for (std::string& e : envText)
        envp.push_back(&e[0]);
    envp.push_back(nullptr);

    int fds[2];
    // Close-on-exec drops both pipe ends in pidstat; the copy that dup2 makes as its standard
    // output does not carry the flag.
    if (pipe2(fds, O_CLOEXEC) != 0) {
        logger::log(logger::Error) << "cannot create a pipe for pidstat: " << strerror(errno);
        return false;
    }
    pid_t child = fork();
    if (child < 0) {
        logger::log(logger::Error) << "cannot start pidstat: " << strerror(errno);
        close(fds[0]);
        close(fds[1]);
        return false;
    }
    if (child == 0) {
        if (dup2(fds[1], STDOUT_FILENO) < 0)
            _exit(127);
        execvpe("pidstat", const_cast<char* const*>(argv), envp.data());
        _exit(127);
    }
    // While the parent held a write end, read would never report the end of the output.
    close(fds[1]);

    // pidstat measures for one interval; a run far past that is stuck.
    struct timespec t0;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    const int64_t limitMs = int64_t(interval) * 1000 + 30000;
    bool complete = false;
    for (;;) {
        if (stop && *stop)
            break;
        struct timespec t;
        clock_gettime(CLOCK_MONOTONIC, &t);
        int64_t spent = (t.tv_sec - t0.tv_sec) * 1000 + (t.tv_nsec - t0.tv_nsec) / 1000000;
        if (spent >= limitMs) {
            logger::log(logger::Warning) << "pidstat did not finish in " << limitMs / 1000 << " s";
            break;
        }
        struct pollfd pfd = {fds[0], POLLIN, 0};
        // At most a second, so a stop request is noticed even while pidstat is silent.
        int64_t wait = std::min<int64_t>(limitMs - spent, 1000);
        int rc = poll(&pfd, 1, int(wait));
        if (rc < 0 && errno != EINTR) {
            logger::log(logger::Error) << "cannot read the output of pidstat: " << strerror(errno);
            break;
        }
        if (rc <= 0)
            continue;
        char buf[4096];
        ssize_t n = read(fds[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            logger::log(logger::Error) << "cannot read the output of pidstat: " << strerror(errno);
            break;
        }
        if (n == 0) {
            complete = true;
            break;
        }
        output->append(buf, size_t(n));
    }
    close(fds[0]);
    // Without the kill, waitpid could wait for a stuck pidstat for ever.
    if (!complete)
        kill(child, SIGKILL);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // 127 is the status the child exits with when exec fails.
    if (complete && WIFEXITED(status) && WEXITSTATUS(status) == 127 && output->empty()) {
        logger::log(logger::Error) << "cannot run pidstat";
        return false;
    }
    return complete;
}

void topProcessReport(int load, int threshold, int interval, const volatile sig_atomic_t* stop)
{
    std::string output;
    runPidstat(interval, &output, stop);
    logReport(load, threshold, parsePidstat(output));
}

} // namespace loadwatch
