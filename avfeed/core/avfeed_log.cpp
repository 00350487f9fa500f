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

void log_vmessage(AvfeedLogLevel level, const char* format, va_list args)
{
    if (level > g_verbosity.load())
        return;
    const LevelRow* row = passing_row(&LevelRow::avfeed, level);
    if (row)
        logger::vprint(row->logger, format, args);
}

void log_message(AvfeedLogLevel level, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    log_vmessage(level, format, args);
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
    logger::print(row->logger, "%s", text.c_str());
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
