// The recorder program: records FFmpeg inputs into rotating files until a
// signal, the end of its inputs or the stop time.
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include <execinfo.h>
#include <fcntl.h>
#include <unistd.h>

#include <boost/program_options.hpp>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/log.h>
}

#include <logger.h>

#include "command.h"
#include "options.h"
#include "signalwake.h"
#include "streamrecorder.h"

namespace po = boost::program_options;

namespace {

// Exit statuses besides 0 (normal end) and 1 (bad option, start failure, crash).
const int kExitRecordingError = 2;

// Null until a stop signal comes. It points at a string literal from kSignals, so the handler
// stores one pointer and copies no text. A second stop signal replaces the name, and the last one
// stored is logged.
std::atomic<const char*> stop_signal{nullptr};
// Set in the handler and acted on in the loop of run(), since a reset is far too much work for a
// signal handler.
volatile sig_atomic_t reset_request = 0;
// Whether the last FFmpeg message had a newline in its format. FFmpeg builds one line from several
// log calls, and only the first of them should get a prefix.
std::atomic<int> line_ended{1};
// Notified by the signal handler, so that the supervision loop wakes at once.
std::atomic<SignalWake*> signal_wake{nullptr};

struct SignalName {
    int number;
    const char* name;
};
// Used twice: installSignals() hooks every entry, and onSignal() looks up the name of a stop
// signal here. A signal added to this table stops the recorder unless onSignal() gets a case of
// its own for it.
const SignalName kSignals[] = {
    {SIGINT, "SIGINT"}, {SIGQUIT, "SIGQUIT"}, {SIGTERM, "SIGTERM"}, {SIGUSR1, "SIGUSR1"}, {SIGSEGV, "SIGSEGV"},
};

// liblog level by FFmpeg level 0..32.
unsigned char ffmpegLevels[33];

// Levels between the named ones stay at Debug: 24 is AV_LOG_WARNING and maps to Warning, while 25
// maps to Debug.
void initLevels()
{
    memset(ffmpegLevels, logger::Debug, sizeof(ffmpegLevels));
    ffmpegLevels[AV_LOG_PANIC] = logger::Error;
    ffmpegLevels[AV_LOG_FATAL] = logger::Error;
    ffmpegLevels[AV_LOG_ERROR] = logger::Error;
    ffmpegLevels[AV_LOG_WARNING] = logger::Warning;
    ffmpegLevels[AV_LOG_INFO] = logger::Info;
}

void ffmpegLog(void* object, int level, const char* format, va_list args)
{
    // FFmpeg's verbose and debug levels (40 and 48) lie past the table's end, and its quiet level
    // is negative. The range check sends them to Debug instead of indexing outside the 33 entries.
    const int target = (level >= 0 && level <= 32) ? int(ffmpegLevels[level]) : int(logger::Debug);
    const bool ended = line_ended.load(std::memory_order_relaxed);
    // Updated before the level check, so that a message that is filtered out still counts when the
    // next one decides whether it begins a line.
    line_ended.store(strchr(format, '\n') != nullptr, std::memory_order_relaxed);
    if (!logger::enabled(target))
        return;
    // FFmpeg's logging contexts are structs whose first member is a pointer to their AVClass,
    // hence the double pointer. The object may be null, and then the message goes out without a
    // prefix.
    AVClass* avc = object ? *static_cast<AVClass**>(object) : nullptr;
    if (ended && avc && avc->item_name) {
        char prefixed[1024];
        snprintf(prefixed, sizeof(prefixed), "[%s @ %p] %s", avc->item_name(object), object, format);
        logger::vprint(target, prefixed, args);
    } else {
        logger::vprint(target, format, args);
    }
}

// Async-signal-safe only: backtrace() is loaded before the handler is set.
void writeCrashDump()
{
    void* frames[20];
    int count = backtrace(frames, 20);
    // O_EXCL keeps the dump of an earlier crash: if the file exists, open fails and nothing is
    // written, but the process still ends with status 1.
    int fd = open("crashdump", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) {
        // Writes straight to the descriptor; backtrace_symbols() would call malloc, which may be
        // what crashed.
        backtrace_symbols_fd(frames, count, fd);
        close(fd);
    }
    // Returning from the handler would run the faulting instruction again. _exit also skips exit
    // handlers and stdio flushing, which are not async-signal-safe.
    _exit(1);
}

void onSignal(int number)
{
    switch (number) {
    case SIGSEGV:
        writeCrashDump();
        break;
    case SIGUSR1:
        reset_request = 1;
        break;
    default:
        // SIGINT, SIGQUIT and SIGTERM end up here. The flag is stored before the notify below, so
        // the loop finds it set when it wakes.
        for (const SignalName& s : kSignals) {
            if (s.number == number)
                stop_signal.store(s.name);
        }
        break;
    }
    if (SignalWake* wake = signal_wake.load())
        wake->notify();
}

void installSignals()
{
    // The first backtrace() may load libgcc, which is not safe in a handler.
    void* warm[1];
    backtrace(warm, 1);
    // Never freed: a handler may run until the process is gone.
    signal_wake.store(new SignalWake);
    struct sigaction action;
    // Zeroed flags mean no SA_RESTART, so a system call that one of these signals interrupts may
    // fail with EINTR.
    memset(&action, 0, sizeof(action));
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    for (const SignalName& s : kSignals)
        sigaction(s.number, &action, nullptr);
}

po::options_description makeOptions()
{
    po::options_description desc("Usage");
    // The size and time limits are taken as text because run() parses them and reports errors
    // itself. stop_time, wait and cont-ts are converted by the library, so a bad value throws
    // while the command line is parsed. The composing options gather repeated uses into one
    // vector.
    desc.add_options()
        ("help", "print help")
        ("output_dir", po::value<std::string>()->value_name("path"), "output directory")
        ("file_prefix", po::value<std::string>()->value_name("prefix"), "file names prefix")
        ("output_format", po::value<std::string>()->value_name("format"), "output format")
        ("output_extension", po::value<std::string>()->value_name("extension"), "output extension")
        ("max_output_size", po::value<std::string>()->value_name("megabytes"), "max output size")
        ("max_output_time", po::value<std::string>()->value_name("seconds"), "max output time")
        ("stop_time", po::value<int64_t>()->value_name("seconds"), "absolute stop time")
        ("post_flight_script", po::value<std::string>()->value_name("path"), "post-flight script")
        ("metadata", po::value<std::vector<std::string>>()->composing()->value_name("key=value"), "Metadata")
        ("id", po::value<std::string>()->value_name("id"), "recorder id")
        ("loglevel", po::value<std::string>()->value_name("level"), "log level")
        ("logname", po::value<std::string>()->value_name("tag"), "tag for syslog")
        ("cont-ts", po::value<bool>()->value_name(""),
         "continuous timestamps: 'on|off', 'yes|no', '1|0' and 'true|false'")
        ("wait", po::value<int32_t>()->value_name("    "), "input connection timemout")
        ("cms_data", po::value<std::string>()->value_name("path"), "CMS Metadata file path")
        ("input", po::value<std::vector<std::string>>()->composing()->value_name("name"), "input files");
    return desc;
}

// Leaves the value untouched when the option is absent, so callers set their default first. T must
// be exactly the type declared in makeOptions(), or as() throws.
template <typename T>
bool get(const po::variables_map& vm, const char* name, T* value)
{
    if (!vm.count(name))
        return false;
    *value = vm[name].as<T>();
    return true;
}

int run(int argc, char** argv)
{
    logger::openStdout();
    avformat_network_init();
    // The level table has to be filled before the callback that reads it is set.
    initLevels();
    av_log_set_callback(ffmpegLog);
    installSignals();

    std::unique_ptr<StreamRecorder> recorder(new StreamRecorder);

    po::options_description desc = makeOptions();
    po::positional_options_description positional;
    // Arguments without an option name count as inputs, however many there are (-1). Together with
    // allow_long_disguise below, "-output_dir /x a b" sets the directory and adds the inputs a and
    // b.
    positional.add("input", -1);
    po::variables_map vm;
    try {
        po::store(po::command_line_parser(argc, argv)
                      .options(desc)
                      .positional(positional)
                      .style(po::command_line_style::default_style | po::command_line_style::allow_long_disguise)
                      .run(),
                  vm);
        po::notify(vm);
    } catch (const po::error&) {
        std::cout << desc << std::endl;
        return 0;
    }
    if (vm.count("help")) {
        std::cout << desc << std::endl;
        return 0;
    }

    // Shared by the text options below. It keeps the previous option's value when one is absent,
    // so it may be read only after get() returned true.
    std::string text;
    static std::string syslog_ident; // liblog keeps the pointer
    if (get(vm, "loglevel", &text))
        logger::setLevel(text.c_str());
    if (get(vm, "logname", &syslog_ident))
        logger::openSyslog(syslog_ident.c_str(), true);
    if (get(vm, "id", &text))
        recorder->setId(text);

    uint64_t max_size = 0;
    if (get(vm, "max_output_size", &text) && !parseSizeLimit(text, &max_size)) {
        logger::error("Can't parse size limit '%s'", text.c_str());
        return 1;
    }
    int32_t max_time = 0;
    if (get(vm, "max_output_time", &text) && !parseTimeLimit(text, &max_time)) {
        logger::error("Can't parse time limit '%s'", text.c_str());
        return 1;
    }
    int64_t stop_time = 0;
    get(vm, "stop_time", &stop_time);
    std::vector<std::string> items;
    if (get(vm, "metadata", &items))
        recorder->setMetadata(parseMetadata(items));
    recorder->setMaxOutputSize(max_size);
    recorder->setMaxOutputTime(max_time);
    recorder->setStopTime(stop_time);

    bool continuous = false;
    get(vm, "cont-ts", &continuous);
    recorder->setContinuousTimestamps(continuous);
    if (get(vm, "output_dir", &text))
        recorder->setOutputDir(text);
    if (get(vm, "post_flight_script", &text))
        recorder->setPostFlightScript(text);
    if (get(vm, "file_prefix", &text)) {
        if (!isSafeNamePart(text)) {
            logger::error("Invalid file prefix '%s'", text.c_str());
            return 1;
        }
        recorder->setFilePrefix(text);
    }
    std::string format, extension;
    const bool has_format = get(vm, "output_format", &format);
    const bool has_extension = get(vm, "output_extension", &extension);
    // A format given alone doubles as the extension: "mp4" yields format and extension "mp4". It
    // then has to pass the same name check. An extension given alone leaves the format empty.
    if (has_format && !has_extension)
        extension = format;
    if ((has_format || has_extension) && !isSafeNamePart(extension)) {
        logger::error("Invalid output extension '%s'", extension.c_str());
        return 1;
    }
    if (has_format || has_extension)
        recorder->setFormat(format, extension);
    int32_t wait = 0;
    if (get(vm, "wait", &wait))
        recorder->setWait(wait);
    if (get(vm, "cms_data", &text))
        recorder->setCmsData(text);
    if (get(vm, "input", &items)) {
        for (const std::string& url : items)
            recorder->addInput(url);
    }

    try {
        recorder->start();
    } catch (const char* e) {
        logger::error("%s", e);
        recorder->stop();
        return 1;
    }
    // A stop is tested before a reset, so when both are pending the recorder stops without
    // resetting. The end of the inputs and the stop time raise no signal; they are noticed when
    // the wait returns.
    for (;;) {
        signal_wake.load()->wait(500);
        if (stop_signal.load() || !recorder->isRunning() || recorder->stopTimeReached())
            break;
        if (reset_request) {
            recorder->reset();
            reset_request = 0;
        }
    }
    recorder->stop();
    // Read after stop(), so that an error while stopping can still count, and before the recorder
    // is destroyed on the next line.
    const bool failed = recorder->failed();
    recorder.reset();
    if (const char* name = stop_signal.load())
        logger::info("recording stopped by %s signal", name);
    else
        logger::info("recording stopped");
    // The supervisor must tell an error from a normal end.
    return failed ? kExitRecordingError : 0;
}

} // namespace

int main(int argc, char** argv)
{
    // The recorder is a local of run() and is gone on every return path, so the wait below comes
    // after its destructor.
    int status = run(argc, argv);
    // Post-flight commands still running finish before the process ends.
    waitForSystemCommands();
    avformat_network_deinit();
    return status;
}
