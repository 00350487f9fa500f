// Appliance logging library (stand-in for liblog).
// Thread-safe; every call writes one whole line. Before any open call,
// lines go to standard error.
#pragma once

#include <cstdarg>
#include <memory>
#include <sstream>

namespace logger {

// Severity, most severe first. Callers pass these numbers directly.
enum Level {
    Critical = 0,
    Error = 1,
    Warning = 2,
    Notice = 3,
    Info = 4,
    Debug = 5,
    Trace = 6,
};

// Send later lines to the system log under `ident` (kept by pointer, as
// openlog(3) does; it must stay valid while the log is open).
void openSyslog(const char* ident, bool withPid);
// Send later lines to standard output.
void openStdout();
// End every output; later lines go to standard error again.
void close();

// Level from text: syslog names "emerg" … "debug", their numbers "0" … "7",
// and "trace". Returns false (level unchanged) for anything else.
bool setLevel(const char* text);
// Level as a logger::Level; the text form above takes syslog numbering, so a
// bare number is not accepted here.
void setLevel(Level level);
int level();
bool enabled(int level);

void print(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
void vprint(int level, const char* format, va_list args) __attribute__((format(printf, 2, 0)));

void error(const char* format, ...) __attribute__((format(printf, 1, 2)));
void warning(const char* format, ...) __attribute__((format(printf, 1, 2)));
void notice(const char* format, ...) __attribute__((format(printf, 1, 2)));
void info(const char* format, ...) __attribute__((format(printf, 1, 2)));
void debug(const char* format, ...) __attribute__((format(printf, 1, 2)));
void trace(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Collects text written to `stream` and logs it as one line when destroyed.
// `stream` is null when the level is filtered out.
class MessageOstream {
public:
    explicit MessageOstream(int level);
    MessageOstream(MessageOstream&&) noexcept;
    MessageOstream(const MessageOstream&) = delete;
    MessageOstream& operator=(const MessageOstream&) = delete;
    ~MessageOstream();

    bool enabled;
    std::ostream* stream;

    template <typename T>
    MessageOstream& operator<<(const T& value)
    {
        if (enabled && stream)
            *stream << value;
        return *this;
    }

private:
    int level_;
    std::unique_ptr<std::ostringstream> buffer_;
};

MessageOstream log(int level);

// Marks entry and exit of a scope at trace level.
class Call {
public:
    explicit Call(const char* format, ...) __attribute__((format(printf, 2, 3)));
    ~Call();
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;

private:
    char name_[256];
};

} // namespace logger
