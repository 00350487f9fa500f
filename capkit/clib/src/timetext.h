#ifndef CLIB_SRC_TIMETEXT_H
#define CLIB_SRC_TIMETEXT_H

#include <stdbool.h>
#include <stdint.h>
#include <time.h>

/* ctime's text of ms / 1000 seconds, local time, into out. */
bool clib_format_local_time(int64_t ms, char *out, size_t size, struct tm *tm);

#endif
