#include "core/avfeed_log.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include <logger.h>
#include <libshm.h>

extern "C" {
#include <libavutil/log.h>
}

namespace {

// One row of the level table: a message of any of the three sources maps to
// the first row whose level in that source is not below its own.
struct LevelRow {
    int ffmpeg;
    int shm;
    AvfeedLogLevel avfeed; // passes when not above the verbosity
    logger::Level logger;
};

const LevelRow k_rows[10] = {
    {AV_LOG_PANIC, 1, AVF_LOG_EMERG, logger::Error},        {AV_LOG_FATAL, 1, AVF_LOG_ALERT, logger::Error},
    {AV_LOG_FATAL, 1, AVF_LOG_CRIT, logger::Error},         {AV_LOG_ERROR, 1, AVF_LOG_ERR, logger::Error},
    {AV_LOG_WARNING, 2, AVF_LOG_WARNING, logger::Warning},  {AV_LOG_WARNING, 2, AVF_LOG_NOTICE, logger::Notice},
    {AV_LOG_INFO, 3, AVF_LOG_INFO, logger::Info},           {AV_LOG_VERBOSE, 3, AVF_LOG_DEBUG, logger::Debug},
    {AV_LOG_DEBUG, 4, AVF_LOG_DEBUG, logger::Debug},        {AV_LOG_TRACE, 4, AVF_LOG_TRACE, logger::Trace},
};

std::atomic<AvfeedLogLevel> g_verbosity{AVF_LOG_NOTICE};
std::string g_ident; // must outlive the syslog connection

// The row a message of `level` in `column` maps to, or null when it maps to
// none or is filtered out by the verbosity.
template <typename T>
const LevelRow* passing_row(T LevelRow::*column, int level)
{
    for (const LevelRow& row : k_rows) {
        if (level <= int(row.*column))
            return row.avfeed <= g_verbosity.load() ? &row : nullptr;
    }
    return nullptr;
}

} // namespace

const char* const log_level_names[9] = {"emerg", "alert", "crit", "err", "warning",
                                        "notice", "info", "debug", "trace"};

void log_message(AvfeedLogLevel level, const char* format, ...)
{
    if (level > g_verbosity.load())
        return;
    const LevelRow* row = passing_row(&LevelRow::avfeed, level);
    if (!row)
        return;
    va_list args;
    va_start(args, format);
    logger::vprint(row->logger, format, args);
    va_end(args);
}

void set_log_level(AvfeedLogLevel level)
{
    g_verbosity.store(level);
}

AvfeedLogLevel get_log_level()
{
    return g_verbosity.load();
}

void ffmpeg_log_callback(void* context, int level, const char* format, va_list args)
{
    const LevelRow* row = passing_row(&LevelRow::ffmpeg, level & 0xff);
    if (!row)
        return;
    int print_prefix = 1;
    va_list copy;
    va_copy(copy, args);
    int n = av_log_format_line2(context, level, format, copy, nullptr, 0, &print_prefix);
    va_end(copy);
    if (n <= 0)
        return;
    std::string text(size_t(n) + 1, '\0');
    print_prefix = 1;
    av_log_format_line2(context, level, format, args, &text[0], n + 1, &print_prefix);
    // FFmpeg names the URLs it opens and, at debug level, the HTTP headers it
    // sends: credentials included.
    logger::print(row->logger, "%s", mask_credentials(text.c_str()).c_str());
}

void shm_log_callback(int level, const char* format, va_list args)
{
    const LevelRow* row = passing_row(&LevelRow::shm, level);
    if (row)
        logger::vprint(row->logger, format, args);
}

void setup_logging(const char* ident, const char* instance, int to_stdout, AvfeedLogLevel level)
{
    set_log_level(level);
    g_ident = ident ? ident : "avfeed";
    if (instance)
        g_ident += instance;
    logger::openSyslog(g_ident.c_str(), true);
    if (to_stdout)
        logger::openStdout();
    logger::setLevel(logger::Trace);
    av_log_set_callback(ffmpeg_log_callback);
    shm_set_log_callback(shm_log_callback);
}

std::string masked_url(const char* url)
{
    if (!url)
        return std::string();
    std::string s(url);
    size_t start;
    size_t scheme = s.find("://");
    if (scheme != std::string::npos) {
        start = scheme + 3;
    } else {
        size_t colon = s.find(':');
        if (colon == std::string::npos)
            return s;
        start = colon + 1;
    }
    size_t end = s.find('/', start);
    if (end == std::string::npos)
        end = s.size();
    size_t at = s.rfind('@', end == 0 ? 0 : end - 1);
    if (at == std::string::npos || at < start || at >= end)
        return s;
    s.replace(start, at - start, "***");
    return s;
}

std::string mask_credentials(const char* text)
{
    std::string s(text ? text : "");
    const char header[] = "Authorization:";
    for (size_t from = 0;;) {
        size_t start = s.find(header, from);
        if (start == std::string::npos)
            break;
        start += sizeof header - 1;
        while (start < s.size() && s[start] == ' ')
            ++start;
        const size_t end = s.find_first_of("\r\n", start);
        s.replace(start, (end == std::string::npos ? s.size() : end) - start, "***");
        from = start + 3;
    }
    for (size_t from = 0;;) {
        const size_t scheme = s.find("://", from);
        if (scheme == std::string::npos)
            return s;
        const size_t start = scheme + 3;
        const size_t end = s.find_first_of("/?#'\"<> \t\r\n", start);
        const size_t host_end = end == std::string::npos ? s.size() : end;
        const size_t at = s.rfind('@', host_end == start ? start : host_end - 1);
        if (at != std::string::npos && at >= start && at < host_end) {
            s.replace(start, at - start, "***");
            from = start + 3;
        } else {
            from = start;
        }
    }
}
