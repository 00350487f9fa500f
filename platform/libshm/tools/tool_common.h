// Start-up shared by shm_feed and shm_probe.
#pragma once

#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "libshm.h"

namespace tool {

// Set by SIGINT and SIGTERM; the main loop ends on it.
inline volatile sig_atomic_t g_stop = 0;

inline void on_stop(int) { g_stop = 1; }

inline bool g_verbose = false;
// The library's latest message, the reason a tool gives when it fails.
inline char g_last_message[512] = "";

inline std::mutex g_log_mutex; // the writer's fault-in thread logs too

inline void keep_log(int level, const char* format, va_list args)
{
    std::lock_guard<std::mutex> lock(g_log_mutex);
    vsnprintf(g_last_message, sizeof g_last_message, format, args);
    g_last_message[strcspn(g_last_message, "\n")] = 0;
    if (g_verbose)
        fprintf(stderr, "libshm[%d]: %s\n", level, g_last_message);
}

// The latest library message without its "shm: " prefix.
inline std::string last_reason()
{
    std::lock_guard<std::mutex> lock(g_log_mutex);
    return strncmp(g_last_message, "shm: ", 5) == 0 ? g_last_message + 5 : g_last_message;
}

// Line-buffered reports for the test scripts, library messages on -v.
inline void start(bool verbose)
{
    setvbuf(stdout, nullptr, _IOLBF, 0);
    g_verbose = verbose;
    shm_set_log_callback(keep_log);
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
