/* Frame-rate counter over a ring of the latest tick timestamps. */
#include <libavutil/mem.h>
#include <libavutil/time.h>

#include "ffext.h"

struct AVRateCounter {
    int capacity;
    int count;           /* ticks held, at most capacity */
    int next;            /* slot of the next tick */
    int64_t last_added;  /* monotonic time of the latest tick */
    int64_t *ticks;
};

AVRateCounter *av_rate_counter_alloc(int capacity)
{
    AVRateCounter *c;

    if (capacity < 2 || capacity > (1 << 20))
        return NULL;
    c = av_mallocz(sizeof(*c));
    if (!c)
        return NULL;
    c->ticks = av_malloc_array((size_t)capacity, sizeof(*c->ticks));
    if (!c->ticks) {
        av_free(c);
        return NULL;
    }
    c->capacity = capacity;
    return c;
}

void av_rate_counter_add_tick(AVRateCounter *c, int64_t timestamp)
{
    if (!c)
        return;
    c->ticks[c->next] = timestamp;
    c->next = (c->next + 1) % c->capacity;
    if (c->count < c->capacity)
        c->count++;
    c->last_added = av_gettime_relative();
}

double av_rate_counter_get_interval(AVRateCounter *c, int64_t interval)
{
    int64_t newest, oldest;
    int i, n;

    if (!c || c->count < 2 || interval <= 0)
        return 0.0;
    /* no tick for a whole interval: the source stalled */
    if (av_gettime_relative() - c->last_added > interval)
        return 0.0;
    newest = c->ticks[(c->next - 1 + c->capacity) % c->capacity];
    oldest = newest;
    n = 1;
    for (i = 2; i <= c->count; i++) {
        int64_t t = c->ticks[(c->next - i + 2 * c->capacity) % c->capacity];
        /* stop at ticks older than the interval or out of order (a restarted clock) */
        if (t > oldest || newest - t > interval)
            break;
        oldest = t;
        n++;
    }
    if (n < 2 || newest <= oldest)
        return 0.0;
    return (double)(n - 1) * 1000000.0 / (double)(newest - oldest);
}

void av_rate_counter_destroy(AVRateCounter *c)
{
    if (!c)
        return;
    av_free(c->ticks);
    av_free(c);
}
