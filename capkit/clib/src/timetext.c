/* Wall-clock milliseconds and local-time text. */
#include <pthread.h>
#include <stdio.h>
#include <sys/time.h>
#include <time.h>

#include "clib/str.h"
#include "clib/strbuf.h"
#include "timetext.h"

/* Turns milliseconds since the epoch into local-time text. The formatter fills a caller's buffer
   and struct tm; time_text uses it with a static buffer, and strbuf_append_time adds the zone
   name. The time zone data is loaded once, before the first conversion, because localtime_r need
   not load it and tzname is read afterwards. */
static pthread_once_t tz_once = PTHREAD_ONCE_INIT;

static void tz_init(void)
{
    tzset();
}

int64_t time_millis(void)
{
    struct timeval tv;
    gettimeofday(&tv, NULL);
    return (int64_t)tv.tv_sec * 1000 + tv.tv_usec / 1000;
}

int64_t time_millis_to_seconds(int64_t ms)
{
    /* Drops the fraction: 1999 gives 1. */
    return ms / 1000;
}

bool clib_format_local_time(int64_t ms, char *out, size_t size, struct tm *tm)
{
    static const char days[7][4] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char months[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    pthread_once(&tz_once, tz_init);
    time_t t = (time_t)(ms / 1000);
    /* The range checks protect the two name tables, which are indexed with these fields. */
    if (!localtime_r(&t, tm) || tm->tm_wday < 0 || tm->tm_wday > 6 || tm->tm_mon < 0 || tm->tm_mon > 11)
        return false;
    /* ctime's layout without its newline. */
    int n = snprintf(out, size, "%s %s%3d %.2d:%.2d:%.2d %lld", days[tm->tm_wday], months[tm->tm_mon],
                     tm->tm_mday, tm->tm_hour, tm->tm_min, tm->tm_sec, 1900LL + tm->tm_year);
    /* Text that was cut to fit counts as failure. */
    return n > 0 && (size_t)n < size;
}

const char *time_text(int64_t ms)
{
    /* Shared by all callers, so a result holds only until the next call from whichever thread. */
    static char text[64];
    struct tm tm;
    return clib_format_local_time(ms, text, sizeof(text), &tm) ? text : NULL;
}

bool strbuf_append_time(StrBuf *sb, int64_t ms)
{
    char text[64];
    struct tm tm;
    if (!sb || !clib_format_local_time(ms, text, sizeof(text), &tm))
        return false;
    size_t old = strbuf_length(sb);
    /* A negative tm_isdst means unknown and takes the standard name, as 0 does. */
    const char *zone = tzname[tm.tm_isdst > 0 ? 1 : 0];
    if (!strbuf_append(sb, text) || (zone && *zone && !strbuf_append_printf(sb, " %s", zone))) {
        /* Undoes the time text if the zone could not be added, so a failure leaves the old
           contents. */
        strbuf_truncate(sb, old);
        return false;
    }
    return true;
}
