/*
 * Turns printf-style and stream-style messages into single lines for the system log, standard
 * output or, when neither is open, standard error. The printf-style calls pass the level filter in
 * vprint, are expanded by vemit and end in emit, which adds the time and level name and does the
 * writing. A MessageOstream checks the filter when constructed and calls emit from its destructor.
 * The output flags are guarded by one mutex, while the level is an atomic read without it.
 */
#include "logger.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <sys/time.h>
#include <syslog.h>
#include <unistd.h>

namespace logger {
namespace {

std::mutex g_mutex;          // guards the outputs and serialises writes
bool g_syslog = false;
bool g_stdout = false;
std::atomic<int> g_level{Info};

// Indexed by Level, so the order must follow the enum.
const char* const k_names[] = {"crit", "error", "warning", "notice", "info", "debug", "trace"};

// Keeps a level usable as an index into the seven-entry tables: -3 becomes Critical and 9 becomes
// Trace.
int clampLevel(int level)
{
    if (level < Critical)
        return Critical;
    if (level > Trace)
        return Trace;
    return level;
}

int syslogPriority(int level)
{
    static const int prio[] = {LOG_CRIT, LOG_ERR, LOG_WARNING, LOG_NOTICE, LOG_INFO, LOG_DEBUG, LOG_DEBUG};
    return prio[clampLevel(level)];
}

// Writes all of buf, retrying short writes and EINTR.
void writeAll(int fd, const char* buf, size_t len)
{
    while (len > 0) {
        ssize_t n = ::write(fd, buf, len);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        buf += n;
        len -= size_t(n);
    }
}

void emit(int level, const char* text)
{
    level = clampLevel(level);
    // Trailing newlines and carriage returns are left out of the length, so "text\r\n" counts 4
    // and the line ends in just the one newline added below.
    size_t len = std::strlen(text);
    while (len > 0 && (text[len - 1] == '\n' || text[len - 1] == '\r'))
        --len;

    struct timeval tv;
    gettimeofday(&tv, nullptr);
    struct tm tm;
    localtime_r(&tv.tv_sec, &tm);
    char stamp[64];
    size_t sl = strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
    snprintf(stamp + sl, sizeof stamp - sl, ".%03d", int(tv.tv_usec / 1000));

    std::string line;
    line.reserve(len + 48);
    line += stamp;
    line += " <";
    line += k_names[level];
    line += "> ";
    line.append(text, len);
    line += '\n';

    // The line is built before the lock is taken; holding the mutex across writeAll keeps the
    // pieces of a short write together.
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_syslog)
        ::syslog(syslogPriority(level), "%.*s", int(len), text);
    if (g_stdout)
        writeAll(STDOUT_FILENO, line.data(), line.size());
    if (!g_syslog && !g_stdout)
        writeAll(STDERR_FILENO, line.data(), line.size());
}

void vemit(int level, const char* format, va_list args)
{
    char small[1024];
    va_list copy;
    // vsnprintf uses up its va_list, so the first pass gets a copy and args stays fresh for the
    // second.
    va_copy(copy, args);
    int n = vsnprintf(small, sizeof small, format, copy);
    va_end(copy);
    if (n < 0)
        return;
    // n leaves out the terminating null: 1023 characters still fit, 1024 need the heap string of
    // 1025 bytes.
    if (size_t(n) < sizeof small) {
        emit(level, small);
        return;
    }
    std::string big(size_t(n) + 1, '\0');
    vsnprintf(&big[0], big.size(), format, args);
    emit(level, big.c_str());
}

} // namespace

void openSyslog(const char* ident, bool withPid)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    ::openlog(ident, withPid ? LOG_PID : 0, LOG_USER);
    g_syslog = true;
}

void openStdout()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_stdout = true;
}

void close()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_syslog)
        ::closelog();
    g_syslog = false;
    g_stdout = false;
}

bool setLevel(const char* text)
{
    if (!text)
        return false;
    struct Entry {
        const char* name;
        int level;
    };
    // Syslog names and numbers map onto our levels; emerg to crit all mean Critical.
    static const Entry table[] = {
        {"emerg", Critical}, {"alert", Critical}, {"crit", Critical}, {"err", Error},
        {"error", Error},    {"warning", Warning}, {"notice", Notice}, {"info", Info},
        {"debug", Debug},    {"trace", Trace},     {"0", Critical},    {"1", Critical},
        {"2", Critical},     {"3", Error},         {"4", Warning},     {"5", Notice},
        {"6", Info},         {"7", Debug},
    };
    for (const Entry& e : table) {
        // The match ignores case. Numbers follow syslog, so "4" gives Warning although Info has
        // the value 4, and Trace can be reached just by its name.
        if (strcasecmp(text, e.name) == 0) {
            g_level.store(e.level);
            return true;
        }
    }
    return false;
}

void setLevel(Level level) { g_level.store(clampLevel(level)); }

int level() { return g_level.load(); }

// A larger number is less severe. Negative levels pass, since the stored level is never below
// Critical.
bool enabled(int level) { return level <= g_level.load(); }

void vprint(int level, const char* format, va_list args)
{
    if (!enabled(level) || !format)
        return;
    vemit(level, format, args);
}

void print(int level, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    vprint(level, format, args);
    va_end(args);
}

// A variadic function cannot hand its own arguments on directly, so each generated function goes
// through a va_list and vprint.
#define LOGGER_LEVEL_FN(fn, lvl)                                                                   \
    void fn(const char* format, ...)                                                               \
    {                                                                                              \
        va_list args;                                                                              \
        va_start(args, format);                                                                    \
        vprint(lvl, format, args);                                                                 \
        va_end(args);                                                                              \
    }
LOGGER_LEVEL_FN(error, Error)
LOGGER_LEVEL_FN(warning, Warning)
LOGGER_LEVEL_FN(notice, Notice)
LOGGER_LEVEL_FN(info, Info)
LOGGER_LEVEL_FN(debug, Debug)
LOGGER_LEVEL_FN(trace, Trace)
#undef LOGGER_LEVEL_FN

MessageOstream::MessageOstream(int level)
    : enabled(logger::enabled(level)), stream(nullptr), level_(level)
{
    if (enabled) {
        buffer_.reset(new std::ostringstream);
        stream = buffer_.get();
    }
}

// Ownership of the buffer moves and the source is disabled, so one destructor logs the text, not
// two. The ostringstream stays at its heap address, which keeps the copied stream pointer valid.
MessageOstream::MessageOstream(MessageOstream&& other) noexcept
    : enabled(other.enabled), stream(other.stream), level_(other.level_), buffer_(std::move(other.buffer_))
{
    other.enabled = false;
    other.stream = nullptr;
}

MessageOstream::~MessageOstream()
{
    if (enabled && buffer_)
        emit(level_, buffer_->str().c_str());
}

MessageOstream log(int level) { return MessageOstream(level); }

// The name is formatted into a member because the arguments are gone when the destructor prints
// it; text over 255 characters is cut.
Call::Call(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    vsnprintf(name_, sizeof name_, format, args);
    va_end(args);
    print(Trace, "> %s", name_);
}

Call::~Call() { print(Trace, "< %s", name_); }

} // namespace logger
