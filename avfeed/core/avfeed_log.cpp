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

struct LevelRow {
    int ffmpeg;
    int shm;
    int avfeed; // threshold against the verbosity
    int logger;
};

const LevelRow k_rows[10] = {
    {0, 1, 0, 1},  {8, 1, 1, 1},  {8, 1, 2, 1},  {16, 1, 3, 1}, {24, 2, 4, 2},
    {24, 2, 5, 3}, {32, 3, 6, 4}, {40, 3, 7, 5}, {48, 4, 7, 5}, {56, 4, 8, 6},
};

std::atomic<int> g_verbosity{5};
std::string g_ident; // must outlive the syslog connection

// Row of a message, or -1 when it is dropped.
int row_passing(int row)
{
    if (row < 0)
        return -1;
    return k_rows[row].avfeed <= g_verbosity.load() ? row : -1;
}

} // namespace

const char* const log_level_names[9] = {"emerg", "alert", "crit", "err", "warning",
                                        "notice", "info", "debug", "trace"};

void log_vmessage(int level, const char* format, va_list args)
{
    if (level > g_verbosity.load())
        return;
    int row;
    if (level <= 0)
        row = 0;
    else if (level <= 7)
        row = level;
    else if (level == 8)
        row = 9;
    else
        return;
    if (row_passing(row) < 0)
        return;
    logger::vprint(k_rows[row].logger, format, args);
}

void log_message(int level, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    log_vmessage(level, format, args);
    va_end(args);
}

void set_log_level(int level)
{
    g_verbosity.store(level);
}

int get_log_level()
{
    return g_verbosity.load();
}

void ffmpeg_log_callback(void* context, int level, const char* format, va_list args)
{
    int l = level & 0xff;
    int row;
    if (l == 0)
        row = 0;
    else if (l <= 8)
        row = 1;
    else if (l <= 16)
        row = 3;
    else if (l <= 24)
        row = 4;
    else if (l <= 32)
        row = 6;
    else if (l <= 40)
        row = 7;
    else if (l <= 48)
        row = 8;
    else if (l <= 56)
        row = 9;
    else
        return;
    if (row_passing(row) < 0)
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
    logger::print(k_rows[row].logger, "%s", text.c_str());
}

void shm_log_callback(int level, const char* format, va_list args)
{
    int row;
    if (level <= 1)
        row = 0;
    else if (level == 2)
        row = 4;
    else if (level == 3)
        row = 6;
    else if (level == 4)
        row = 8;
    else
        return;
    if (row_passing(row) < 0)
        return;
    logger::vprint(k_rows[row].logger, format, args);
}

void setup_logging(const char* ident, const char* instance, int to_stdout, int level)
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
