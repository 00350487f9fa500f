// Load sampling, the high-load state and the top-process report of loadwatchd.
#pragma once

#include <chrono>
#include <csignal>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace loadwatch {

struct CpuSample {
    bool valid = false;
    // user, nice, system, idle, iowait, irq, softirq, steal, guest, guest_nice
    uint64_t counters[10] = {};
};

struct IfaceSample {
    bool valid = false; // both byte counters were read
    uint64_t rx = 0;
    uint64_t tx = 0;
    int speed = 0;
};

struct NetRates {
    bool valid = false;
    int64_t rx = 0; // bits per second
    int64_t tx = 0;
    int speed = 0;
};

CpuSample readCpuSample(const std::string& procStat = "/proc/stat");
// `dir` is the interface's folder, e.g. "/sys/class/net/eth0".
IfaceSample readIfaceSample(const std::string& dir);

// Percent of busy time between two samples; empty when a counter went back.
std::optional<int> cpuLoad(const CpuSample& older, const CpuSample& newer);
NetRates netRates(const IfaceSample& older, const IfaceSample& newer, int64_t elapsedMs);

// What one cycle's load asks of the daemon.
struct LoadStep {
    bool raise = false;  // write "true"
    bool report = false; // run the top-process report
    bool lower = false;  // write "false"
};

// High-load flag with a hysteresis of 10 points and a repeated report while high.
class HighLoadState {
public:
    explicit HighLoadState(int threshold);
    LoadStep update(int load, std::chrono::nanoseconds now);
    bool high() const { return high_; }

private:
    int threshold_;
    int previous_ = 0;
    bool high_ = false;
    std::chrono::nanoseconds lastReport_{0};
};

struct ProcessEntry {
    int pid = 0;
    float cpu = 0;
    std::string command;
};

// "Average:" lines of pidstat's output, highest CPU share first (ties in output order).
std::vector<ProcessEntry> parsePidstat(const std::string& output);
void logReport(int load, int threshold, const std::vector<ProcessEntry>& entries);

// Runs "pidstat -I -l <interval> 1" from PATH under LC_ALL=C and collects its output.
// Gives up (and ends the child) when `stop` becomes non-zero or the run overstays.
bool runPidstat(int interval, std::string* output, const volatile sig_atomic_t* stop);

// The whole report: pidstat, parse, log.
void topProcessReport(int load, int threshold, int interval, const volatile sig_atomic_t* stop);

} // namespace loadwatch
