/* Logging functions shared by every part of mediaserver. */
#include "UtilsLog.h"

#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <syslog.h>

int log_level_set = LOG_LEVEL_DEFAULT;
static int log_to_stdout;
/* Lines from the watcher thread and the loop must not interleave. */
static pthread_mutex_t stdout_lock = PTHREAD_MUTEX_INITIALIZER;

void log_open(const char *ident, int level, int to_stdout)
{
    openlog(ident, 0, LOG_USER);
    log_level_set = level;
    log_to_stdout = to_stdout;
}

void log_close(void)
{
    closelog();
}

int log_get_level(void)
{
    return log_level_set;
}

/* One whole line per call; a line end is added when the text has none. */
static void write_stdout(const char *format, va_list args)
{
    char line[4096];
    int n = vsnprintf(line, sizeof(line), format, args);
    if (n < 0)
        return;
    size_t len = (size_t)n < sizeof(line) ? (size_t)n : sizeof(line) - 1;
    pthread_mutex_lock(&stdout_lock);
    fwrite(line, 1, len, stdout);
    if (len == 0 || line[len - 1] != '\n')
        fputc('\n', stdout);
    fflush(stdout);
    pthread_mutex_unlock(&stdout_lock);
}

void log_printf(int level, const char *format, ...)
{
    if (level > log_level_set)
        return;
    va_list args;
    va_start(args, format);
    if (log_to_stdout)
        write_stdout(format, args);
    else
        vsyslog(level, format, args);
    va_end(args);
}

void log_debug_line(const char *format, ...)
{
    if (log_level_set < 7)
        return;
    va_list args;
    va_start(args, format);
    write_stdout(format, args);
    va_end(args);
}
