/* Status-board client: one small text file per key under the board's root
 * ($SYSINFO_PROFILE, else /tmp/sysinfo). */
#ifndef SYSINFO_H
#define SYSINFO_H

#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Streams come back locked (exclusive flock); sysinfo_close releases them. */
FILE *sysinfo_open_write(const char *key);
FILE *sysinfo_open_read(const char *key);
int sysinfo_close(FILE *stream);

/* Returns a malloc'ed copy of the value, or of `def` (NULL when def is NULL). */
char *sysinfo_get_string(const char *key, const char *def);
int sysinfo_get_format(const char *key, const char *format, ...)
    __attribute__((format(scanf, 2, 3)));

int sysinfo_set_string(const char *key, const char *text);
int sysinfo_set_integer(const char *key, long value);
int sysinfo_set_format(const char *key, const char *format, ...)
    __attribute__((format(printf, 2, 3)));

/* The empty key names the root itself for these two. */
int sysinfo_remove(const char *key);
int sysinfo_list(const char *key);

#ifdef __cplusplus
}

#include <string>

namespace sysinfo {
std::string get_string(std::string key, std::string def);
}
#endif

#endif
