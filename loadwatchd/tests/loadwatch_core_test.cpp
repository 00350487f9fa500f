// Sampling arithmetic, the high-load transitions and the top-process report.
#include "load.h"

#include <logger.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace loadwatch;
using std::chrono::seconds;

namespace {

// Log lines written while `fn` runs, without their time stamps.
template <typename Fn>
std::vector<std::string> logLines(Fn fn)
{
    // The logger has to write to stdout at debug level before the capture starts, so that the
    // lines land in the captured text and none is dropped for its level. It is closed again
    // afterwards, so each call starts from a fresh setup.
    logger::openStdout();
    logger::setLevel(logger::Debug);
    testing::internal::CaptureStdout();
    fn();
    std::string out = testing::internal::GetCapturedStdout();
    logger::close();
    std::vector<std::string> lines;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        size_t p = line.find("> ");
        // Cuts everything before the first '<', so a stamped line ends up as "<info> CPU load:
        // ...". A line without "> " is kept whole, so unexpected output still shows up in a
        // comparison.
        lines.push_back(p == std::string::npos ? line : line.substr(line.find('<')));
    }
    return lines;
}

// Builds a valid sample from the leading counters; those not listed stay 0. The list may hold at
// most ten values, the size of the array.
CpuSample cpu(std::initializer_list<uint64_t> values)
{
    CpuSample s;
    s.valid = true;
    int i = 0;
    for (uint64_t v : values)
        s.counters[i++] = v;
    return s;
}

// A folder of its own for each test that needs files, removed with its contents when the object
// goes out of scope.
struct TempDir {
    std::string path;
    TempDir()
    {
        // mkdtemp() replaces the X characters in place, so the template must be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/loadwatch-test-XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~TempDir() { system(("rm -rf '" + path + "'").c_str()); }
    void write(const std::string& name, const std::string& text, mode_t mode = 0644)
    {
        // The unnamed stream is closed at the end of this statement, so the text is written out
        // before the mode changes and before a test reads or runs the file. chmod() sets the exact
        // mode whatever the umask is.
        std::ofstream(path + "/" + name) << text;
        chmod((path + "/" + name).c_str(), mode);
    }
    std::string read(const std::string& name)
    {
        std::ifstream in(path + "/" + name);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
};

// Holds lines the parser must pass over: the banner, a per-interval row for pid 10 and the
// "Average:" header. Seven average rows remain. Pids 10 and 12 tie at 6.00 to check the order of
// ties, and two commands contain spaces.
const char kPidstatOutput[] =
    "Linux 6.1.0 (box) \t01/02/2024 \t_x86_64_\t(4 CPU)\n"
    "\n"
    "10:00:00 AM   UID       PID    %usr %system  %guest   %wait    %CPU   CPU  Command\n"
    "10:00:01 AM     0        10    5.00    1.00    0.00    0.00    6.00     1  /usr/bin/avfeed -i local:0\n"
    "\n"
    "Average:      UID       PID    %usr %system  %guest   %wait    %CPU   CPU  Command\n"
    "Average:        0        10    5.00    1.00    0.00    0.00    6.00     -  /usr/bin/avfeed -i local:0\n"
    "Average:        0        11   40.00    2.50    0.00    0.00   42.50     -  recorder a\n"
    "Average:       33        12    1.00    0.00    0.00    0.00    6.00     -  lighttpd\n"
    "Average:        0        13    0.10    0.00    0.00    0.00    0.10     -  sshd\n"
    "Average:        0        14   12.00    0.34    0.00    0.00   12.34     -  outframe\n"
    "Average:        0        15    0.00    0.00    0.00    0.00    0.00     -  kworker/0:1\n"
    "Average:        0        16    1.00    1.00    0.00    0.00    2.00     -  morscreen --x\n";

} // namespace

TEST(Cpu, LoadFromCounterDeltas)
{
    // In the first case the deltas are 50, 0, 50 and 100, so 100 of 200 ticks are busy: 50%. In
    // the second, idle 30 plus iowait 20 is 50 of 100 ticks, again 50%. In the third, 1 of 3 ticks
    // gives 33.
    struct Case {
        CpuSample older, newer;
        std::optional<int> load;
    } cases[] = {
        {cpu({100, 0, 100, 800}), cpu({150, 0, 150, 900}), 50},
        // iowait counts as idle; irq, softirq, steal, guest and guest_nice as busy
        {cpu({0, 0, 0, 0, 0}), cpu({10, 10, 10, 30, 20, 5, 5, 5, 3, 2}), 50},
        {cpu({0, 0, 0, 0}), cpu({1, 0, 0, 2}), 33}, // truncated, not rounded
        {cpu({10, 0, 0, 10}), cpu({9, 0, 0, 20}), std::nullopt}, // a counter went back
        {cpu({5, 5, 5, 5}), cpu({5, 5, 5, 5}), std::nullopt},    // no time passed
        {CpuSample{}, cpu({1, 1, 1, 1}), std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(cpuLoad(c.older, c.newer), c.load);
}

TEST(Cpu, ReadsProcStatFirstLine)
{
    TempDir dir;
    // The cpu0 line holds only ones, so a reader that took it instead of the total line would fail
    // the check of counters[9].
    dir.write("stat", "cpu  1 2 3 4 5 6 7 8 9 10\ncpu0 1 1 1 1 1 1 1 1 1 1\n");
    CpuSample s = readCpuSample(dir.path + "/stat");
    ASSERT_TRUE(s.valid);
    EXPECT_EQ(s.counters[0], 1u);
    EXPECT_EQ(s.counters[9], 10u);
    // A file that can be read but does not start with the cpu line must give an invalid sample,
    // just like a file that is absent.
    dir.write("bad", "intr 1 2 3\n");
    EXPECT_FALSE(readCpuSample(dir.path + "/bad").valid);
    EXPECT_FALSE(readCpuSample(dir.path + "/missing").valid);
}

TEST(Net, RatesAre64BitAndSkipResets)
{
    // rx grows by 10^12 bytes in one second, which is 8 * 10^12 bits per second and far beyond 32
    // bits. tx grows by 500 bytes, which is 4000 bits per second.
    IfaceSample a{true, 1000, 2000, 1000}, b{true, 1000 + 1000000000000ULL, 2500, 10000};
    NetRates r = netRates(a, b, 1000);
    ASSERT_TRUE(r.valid);
    EXPECT_EQ(r.rx, 8000000000000LL);
    EXPECT_EQ(r.tx, 4000);
    // The speed comes from the newer sample: 10000, not the older 1000.
    EXPECT_EQ(r.speed, 10000);
    // The same 500 bytes over 2.5 seconds: 4000 bits / 2.5 = 1600 bits per second.
    EXPECT_EQ(netRates(a, b, 2500).tx, 1600);

    // Only rx falls, from 1000 to 10, while tx still grows; one counter going back is enough to
    // discard both rates.
    IfaceSample reset{true, 10, 2500, 0};
    EXPECT_FALSE(netRates(a, reset, 1000).valid);
    // An elapsed time of zero has no rate and must be refused before any division.
    EXPECT_FALSE(netRates(a, b, 0).valid);
    EXPECT_FALSE(netRates(a, IfaceSample{}, 1000).valid);
    EXPECT_FALSE(netRates(IfaceSample{}, b, 1000).valid);
}

TEST(Net, InterfaceWithoutSpeedFile)
{
    TempDir dir;
    mkdir((dir.path + "/statistics").c_str(), 0755);
    dir.write("statistics/rx_bytes", "123\n");
    // The largest 64-bit value, which a signed parse could not hold.
    dir.write("statistics/tx_bytes", "18446744073709551615\n");
    IfaceSample s = readIfaceSample(dir.path);
    EXPECT_TRUE(s.valid);
    EXPECT_EQ(s.rx, 123u);
    EXPECT_EQ(s.tx, 18446744073709551615ULL);
    // `valid` depends on the two byte counters alone, so a missing speed file leaves 0 and the
    // sample stays usable. A speed of -1 is passed on unchanged.
    EXPECT_EQ(s.speed, 0);
    dir.write("speed", "-1\n");
    EXPECT_EQ(readIfaceSample(dir.path).speed, -1);
    EXPECT_FALSE(readIfaceSample(dir.path + "/none").valid);
}

TEST(HighLoad, TransitionsWithHysteresis)
{
    // One update: the load fed in, the three requests expected back, and the flag expected
    // afterwards.
    struct Step {
        int load;
        bool raise, report, lower;
        bool high;
    };
    // With threshold 70 the flag falls only below 60: 65 keeps it high, 59 clears it, 69 does not
    // set it again and 70 does, since the threshold itself counts as high. With threshold 50 the
    // limit is 40, and a load of exactly 40 stays high.
    struct Case {
        int threshold;
        std::vector<Step> steps;
        std::vector<std::string> log;
    } cases[] = {
        {70,
         {{50, 0, 0, 0, 0}, {75, 1, 1, 0, 1}, {72, 0, 0, 0, 1}, {65, 0, 0, 0, 1}, {59, 0, 0, 1, 0}, {69, 0, 0, 0, 0},
          {70, 1, 1, 0, 1}},
         {"<info> CPU load: 59 is back to normal (60)"}},
        // Above the threshold on the first cycle: the previous load starts at 0.
        {70, {{90, 1, 1, 0, 1}, {100, 0, 0, 0, 1}, {0, 0, 0, 1, 0}}, {"<info> CPU load: 0 is back to normal (60)"}},
        // Staying at the threshold after a fall below it does not raise again.
        {50, {{50, 1, 1, 0, 1}, {39, 0, 0, 1, 0}, {60, 1, 1, 0, 1}, {40, 0, 0, 0, 1}},
         {"<info> CPU load: 39 is back to normal (40)"}},
    };
    for (const Case& c : cases) {
        HighLoadState state(c.threshold);
        std::vector<std::string> log = logLines([&] {
            int t = 0;
            for (const Step& s : c.steps) {
                // Steps are 5 seconds apart, so the longest case ends at 35 seconds. That is too
                // short for a repeated report, so a report is expected only together with a raise.
                LoadStep got = state.update(s.load, seconds(t += 5));
                EXPECT_EQ(got.raise, s.raise) << "load " << s.load;
                EXPECT_EQ(got.report, s.report) << "load " << s.load;
                EXPECT_EQ(got.lower, s.lower) << "load " << s.load;
                EXPECT_EQ(state.high(), s.high) << "load " << s.load;
            }
        });
        // Only the fall back to normal is logged by update() itself; the high-load message belongs
        // to the report.
        EXPECT_EQ(log, c.log);
    }
}

TEST(HighLoad, ReportRepeatsAboutEveryThirteenMinutes)
{
    HighLoadState state(70);
    std::vector<int> reports;
    // Polls an hour of constant high load every 5 seconds. The first report comes with the raise
    // at 0 and the others 780 seconds apart; the next would be due at 3900, after the loop ends.
    for (int t = 0; t <= 3600; t += 5)
        if (state.update(80, seconds(t)).report)
            reports.push_back(t);
    EXPECT_EQ(reports, (std::vector<int>{0, 780, 1560, 2340, 3120}));
}

TEST(Report, TopFiveByShareInOutputOrderForTies)
{
    std::vector<ProcessEntry> entries = parsePidstat(kPidstatOutput);
    // The parser keeps every average row, even the one with 0.00; the cut to five entries happens
    // in logReport().
    ASSERT_EQ(entries.size(), 7u);
    std::vector<std::string> log = logLines([&] { logReport(85, 70, entries); });
    // sshd (0.1) and kworker (0) fall off the list. Pid 10 stays ahead of pid 12 at equal share
    // because it came first in the output. Shares lose their trailing zeros: 42.50 is logged as
    // 42.5.
    EXPECT_EQ(log, (std::vector<std::string>{
                       "<warning> CPU load: 85 is over threshold (70)",
                       "<warning>     11 42.5%  recorder a",
                       "<warning>     14 12.34%  outframe",
                       "<warning>     10 6%  /usr/bin/avfeed -i local:0",
                       "<warning>     12 6%  lighttpd",
                       "<warning>     16 2%  morscreen --x",
                   }));
}

TEST(Report, RunsPidstatFromPathUnderCLocale)
{
    TempDir dir;
    std::string script = "#!/bin/sh\n"
                         "echo \"$@\" > '" + dir.path + "/args'\n"
                         "echo \"$LC_ALL\" > '" + dir.path + "/locale'\n"
                         "cat <<'EOF'\n" + std::string(kPidstatOutput) + "EOF\n";
    dir.write("pidstat", script, 0755);
    const char* oldPath = getenv("PATH");
    std::string savedPath = oldPath ? oldPath : "";
    // The script's folder goes first so that it is found before an installed pidstat; the rest of
    // PATH stays because the script needs cat.
    setenv("PATH", (dir.path + ":" + savedPath).c_str(), 1);
    // A foreign locale in the parent shows that the child really gets its own LC_ALL=C; a German
    // locale would print decimal commas.
    setenv("LC_ALL", "de_DE.UTF-8", 1);

    volatile sig_atomic_t stop = 0;
    std::vector<std::string> log = logLines([&] { topProcessReport(99, 80, 3, &stop); });
    EXPECT_EQ(dir.read("args"), "-I -l 3 1\n");
    EXPECT_EQ(dir.read("locale"), "C\n");
    // The headline and five processes.
    ASSERT_EQ(log.size(), 6u);
    EXPECT_EQ(log[0], "<warning> CPU load: 99 is over threshold (80)");
    EXPECT_EQ(log[1], "<warning>     11 42.5%  recorder a");

    // A pidstat that never ends is given up once the daemon is told to stop.
    dir.write("pidstat", "#!/bin/sh\nexec sleep 600\n", 0755);
    // The flag is already set when the run starts, so it must return false long before the
    // 600-second sleep ends. The script uses exec, so the child being ended is the sleep itself.
    stop = 1;
    std::string out;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(runPidstat(1, &out, &stop));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));

    // No pidstat at all: the report still names the load, and returns.
    setenv("PATH", (dir.path + "/none").c_str(), 1);
    // Cleared so that the next failure comes from the missing program and not from the stop flag.
    stop = 0;
    log = logLines([&] { topProcessReport(75, 70, 1, &stop); });
    EXPECT_EQ(log, (std::vector<std::string>{"<error> cannot run pidstat",
                                             "<warning> CPU load: 75 is over threshold (70)"}));
    // The environment belongs to the whole test process, so PATH is put back for the tests that
    // follow.
    setenv("PATH", savedPath.c_str(), 1);
    unsetenv("LC_ALL");
}
