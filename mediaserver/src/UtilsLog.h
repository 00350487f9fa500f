/* Process-wide logging of mediaserver: syslog under an ident, or standard
 * output; levels are the syslog priorities 0 (emerg) to 7 (debug). */
#ifndef UTILS_LOG_H
#define UTILS_LOG_H

#ifdef __cplusplus
extern "C" {
#endif

#define LOG_LEVEL_DEFAULT 5

/* Opens syslog with the ident (no options, facility user) and records the
 * level and whether lines go to standard output instead. The ident is kept
 * by pointer, as openlog(3) does. */
void log_open(const char *ident, int level, int to_stdout);
void log_close(void);
int log_get_level(void);

/* Nothing when level is above the configured level; else standard output or
 * syslog with level as the priority. */
void log_printf(int level, const char *format, ...) __attribute__((format(printf, 2, 3)));

/* The configured level; read through log_debug_enabled. */
extern int log_level_set;

static inline int log_debug_enabled(void)
{
    return log_level_set >= 7;
}

/* Protocol traces: standard output only, and only at level 7 or more. The
 * arguments are not evaluated at a lower level: traces on busy paths cost
 * nothing while they are off. */
#define log_debug(...)                 \
    do {                               \
        if (log_debug_enabled())       \
            log_debug_line(__VA_ARGS__); \
    } while (0)
void log_debug_line(const char *format, ...) __attribute__((format(printf, 1, 2)));

#ifdef __cplusplus
}
#endif

#endif
