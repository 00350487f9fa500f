/* Bitrate of a packet stream, measured between two readings. */
#include "ffext.h"

void av_fix_bitrate(AVBitrateState *state, int size, int64_t now)
{
    if (!state)
        return;
    if (size <= 0) {
        /* the stream (re)starts: forget what came before */
        state->window_start = now;
        state->bytes = 0;
        state->bitrate = 0;
        return;
    }
    /* The first packet opens the window. A clock that has gone backwards moves the start to now,
       which keeps the elapsed time from being negative. */
    if (!state->window_start || now < state->window_start)
        state->window_start = now;
    state->bytes += size;
}

int av_calculate_bitrate(AVBitrateState *state, int64_t now)
{
    int64_t elapsed, bits;

    if (!state || !state->window_start)
        return 0;
    elapsed = now - state->window_start;
    /* No time has passed, so the last figure is repeated and the window stays open. */
    if (elapsed <= 0)
        return state->bitrate;
    /* For example, 125000 bytes over 1000000 microseconds give 1000000 bits per second. */
    bits = state->bytes * 8 * 1000000 / elapsed;
    state->bitrate = bits > INT32_MAX ? INT32_MAX : (int)bits;
    state->window_start = now;
    state->bytes = 0;
    return state->bitrate;
}
