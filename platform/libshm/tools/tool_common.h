// Start-up shared by shm_feed and shm_probe.
#pragma once

#include <csignal>
#include <cstdarg>
#include <cstdio>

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

} // namespace tool
