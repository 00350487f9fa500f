// Start-up shared by shm_feed and shm_probe.
#pragma once

#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "libshm.h"

namespace tool {

// Set by SIGINT and SIGTERM; the main loop ends on it.
inline volatile sig_atomic_t g_stop = 0;

inline void on_stop(int) { g_stop = 1; }

inline void log_to_stderr(int level, const char* format, va_list args)
{
    fprintf(stderr, "libshm[%d]: ", level);
    vfprintf(stderr, format, args);
}

// Line-buffered reports for the test scripts, library messages on -v.
inline void start(bool verbose)
{
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (verbose)
        shm_set_log_callback(log_to_stderr);
    signal(SIGINT, on_stop);
    signal(SIGTERM, on_stop);
}

// A channel as the writers' outputs name it ("shm://cam1") or bare ("cam1").
inline const char* channel_arg(const char* arg)
{
    return strncmp(arg, "shm://", 6) == 0 ? arg + 6 : arg;
}

// A name the library would refuse is an error at once, not a wait for ever.
inline bool channel_name_ok(const char* tool, const char* name)
{
    if (*name && strlen(name) <= SHM_MAX_NAME_LENGTH && !strchr(name, '/') && !strstr(name, ".."))
        return true;
    fprintf(stderr, "%s: invalid channel name '%s'\n", tool, name);
    return false;
}

} // namespace tool
