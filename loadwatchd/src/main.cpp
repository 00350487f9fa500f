// loadwatchd: CPU and network load on the status board, with a high-load flag.
#include "load.h"

#include <logger.h>
#include <sysinfo.h>

#include <boost/program_options.hpp>

#include <cerrno>
#include <csignal>
#include <ctime>
#include <iostream>
#include <string>

namespace po = boost::program_options;
using namespace loadwatch;

namespace {

// Written by onStop() and polled by run(), by sleepInterval() and, through a pointer, by the
// report. volatile sig_atomic_t is what the standard lets a signal handler write.
volatile sig_atomic_t g_stop = 0;

void onStop(int) { g_stop = 1; }

void installHandlers()
{
    struct sigaction sa = {};
    sa.sa_handler = onStop;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0; // no SA_RESTART: the sleep must end early
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

// The monotonic clock does not jump when the wall clock is set, so elapsed times and the spacing
// of repeated reports stay right.
std::chrono::nanoseconds monotonicNow()
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

void sleepInterval(int seconds)
{
    struct timespec left = {seconds, 0};
    // nanosleep() stores the unslept time back in `left`, so an unrelated signal resumes the
    // remainder instead of starting the interval again. Only g_stop ends the sleep early.
    while (nanosleep(&left, &left) != 0 && errno == EINTR && !g_stop) {
    }
}

// Interface names become a sysfs path and a status-board key.
bool validIfaceName(const std::string& name)
{
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

struct Options {
    int interval = 5;
    int threshold = 70;
    std::string iface = "eth0";
};

// 0 to run, else the exit status + 1.
int readOptions(int argc, char** argv, Options& o)
{
    po::options_description desc("Options");
    desc.add_options()
        ("help,h", "Print help messages")
        ("interval", po::value<int>(&o.interval)->default_value(5), "Poll interval in secconds")
        ("cpu-threshold", po::value<int>(&o.threshold)->default_value(70), "cpu threshold")
        ("net-iface", po::value<std::string>(&o.iface)->default_value("eth0"), "network interface");
    po::variables_map vm;
    try {
        // No positional arguments: a stray word is an error, not silently dropped.
        po::positional_options_description none;
        po::store(po::command_line_parser(argc, argv).options(desc).positional(none).run(), vm);
        if (vm.count("help")) {
            std::cout << "Usage: loadwatchd [--interval sec] [--cpu-threshold %] [--net-iface eth0]" << std::endl
                      << desc << std::endl;
            return 1;
        }
        // notify() copies the parsed values into `o`, so the range checks must come after it. Help
        // returns before it, with 1, which main() turns into exit status 0.
        po::notify(vm);
        if (o.interval < 1)
            throw po::error("the interval must be at least 1 second");
        if (!validIfaceName(o.iface))
            throw po::error("invalid network interface name '" + o.iface + "'");
    } catch (const po::error& e) {
        logger::log(logger::Error) << "incorrect arguments: " << e.what();
        logger::log(logger::Info) << desc;
        return 2;
    }
    return 0;
}

// Each cycle takes its own pair of samples around the sleep, so time spent publishing or reporting
// stays outside the measured window.
void run(const Options& o)
{
    const std::string ifaceDir = "/sys/class/net/" + o.iface;
    const std::string keyBase = "network/interfaces/" + o.iface;
    const std::string rxKey = keyBase + "/rx", txKey = keyBase + "/tx", speedKey = keyBase + "/speed";

    HighLoadState state(o.threshold);
    CpuSample cpu[2];
    IfaceSample net[2];
    while (!g_stop) {
        cpu[0] = readCpuSample();
        net[0] = readIfaceSample(ifaceDir);
        auto t0 = monotonicNow();
        sleepInterval(o.interval);
        cpu[1] = readCpuSample();
        net[1] = readIfaceSample(ifaceDir);
        auto t1 = monotonicNow();
        // The rates use the measured time, not o.interval, because a stop signal can cut the sleep
        // short; that last cycle is still finished.
        int64_t elapsedMs = std::chrono::duration_cast<std::chrono::milliseconds>(t1 - t0).count();

        NetRates rates = netRates(net[0], net[1], elapsedMs);
        // Invalid rates leave the previously published values in place.
        if (rates.valid) {
            sysinfo_set_integer(rxKey.c_str(), long(rates.rx));
            sysinfo_set_integer(txKey.c_str(), long(rates.tx));
            sysinfo_set_integer(speedKey.c_str(), rates.speed);
        }

        std::optional<int> load = cpuLoad(cpu[0], cpu[1]);
        // Without a load the state machine is not fed, so the high-load flag and its report timer
        // stay as they were.
        if (!load)
            continue;
        sysinfo_set_integer("system/cpu_usage", *load);
        LoadStep step = state.update(*load, t1);
        // The flag is published before the report, because the report waits for a pidstat run and
        // would delay it.
        if (step.raise)
            sysinfo_set_string("system/cpu_highload", "true");
        if (step.report)
            topProcessReport(*load, o.threshold, o.interval, &g_stop);
        if (step.lower)
            sysinfo_set_string("system/cpu_highload", "false");
    }
}

} // namespace

int main(int argc, char** argv)
{
    logger::openSyslog("loadwatch", false);
    installHandlers();
    Options o;
    int rc = readOptions(argc, argv, o);
    if (rc == 0)
        run(o);
    logger::close();
    // Undoes the offset of readOptions(): 1 (help) exits with 0, 2 (bad arguments) with 1.
    return rc == 0 ? 0 : rc - 1;
}
