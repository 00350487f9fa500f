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

/* Protocol traces: standard output only, and only at level 7 or more. */
void log_debug(const char *format, ...) __attribute__((format(printf, 1, 2)));

#ifdef __cplusplus
}
#endif

#endif
