/*
 * Routes FFmpeg's log messages into the logger library, translating the level and passing the
 * format and arguments on unexpanded.
 */
#include <mmffmpeg/logging.h>

#include <cstdarg>

#include <logger.h>

extern "C" {
#include <libavutil/log.h>
}

namespace {

struct LevelPair {
    int ffmpeg;
    int liblog;
};

// Exact values only: levels combined with flags fall through to debug.
const LevelPair kLevels[] = {
    {AV_LOG_PANIC, logger::Error},   {AV_LOG_FATAL, logger::Error},   {AV_LOG_ERROR, logger::Error},
    {AV_LOG_WARNING, logger::Warning}, {AV_LOG_INFO, logger::Info},   {AV_LOG_VERBOSE, logger::Debug},
    {AV_LOG_DEBUG, logger::Debug},
};

int liblogLevel(int level)
{
    for (const LevelPair& pair : kLevels)
        if (pair.ffmpeg == level)
            return pair.liblog;
    return logger::Debug;
}

// FFmpeg applies av_log_set_level in its default callback, which this one replaces, so messages of
// every level arrive here.
void bridge(void*, int level, const char* format, va_list args) { logger::vprint(liblogLevel(level), format, args); }

} // namespace

void ffmpeg_enable_logging() { av_log_set_callback(bridge); }
