// avfeed's logging: one call for the whole program, filtered by the
// verbosity, plus the FFmpeg and libshm callbacks routed into it.
#pragma once

#include <cstdarg>
#include <string>

// Verbosity / message levels 0..8.
enum AvfeedLogLevel {
    AVF_LOG_EMERG = 0,
    AVF_LOG_ALERT = 1,
    AVF_LOG_CRIT = 2,
    AVF_LOG_ERR = 3,
    AVF_LOG_WARNING = 4,
    AVF_LOG_NOTICE = 5,
    AVF_LOG_INFO = 6,
    AVF_LOG_DEBUG = 7,
    AVF_LOG_TRACE = 8,
};

// "emerg" .. "trace", indexed by level.
extern const char* const log_level_names[9];

// Dropped when the level is above the verbosity.
void log_message(AvfeedLogLevel level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// The verbosity: messages up to this level pass.
void set_log_level(AvfeedLogLevel level);
AvfeedLogLevel get_log_level();

// ident "avfeed" + instance (no separator) for syslog; stdout too when asked.
void setup_logging(const char* ident, const char* instance, int to_stdout, AvfeedLogLevel level);

void ffmpeg_log_callback(void* context, int level, const char* format, va_list args);
void shm_log_callback(int level, const char* format, va_list args);

// The URL with any "user:password@" part replaced by "***@", for printing.
std::string masked_url(const char* url);
// Free text with the credentials of every "scheme://user:password@host" in
// it replaced the same way, and the value of every "Authorization:" header
// line replaced by "***".
std::string mask_credentials(const char* text);
