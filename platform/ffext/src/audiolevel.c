/* RMS and peak levels of interleaved 16-bit audio in dB below full scale. */
#include <math.h>

#include "ffext.h"

/* Half of full scale, 16384, gives 20 * log10(0.5), about -6.02 dB, and 32768 gives 0 dB. Zero is
   caught first because its logarithm is infinite. */
static float to_db(double amplitude)
{
    /* full scale is 32768; silence floors at a fixed level instead of -inf */
    double db;
    if (amplitude <= 0.0)
        return AV_AUDIO_LEVEL_FLOOR_DB;
    db = 20.0 * log10(amplitude / 32768.0);
    /* Very small averages can fall below the floor: an RMS of 0.1 would be about -110 dB. The
       negated comparison would catch a NaN too. */
    if (!(db > AV_AUDIO_LEVEL_FLOOR_DB))
        return AV_AUDIO_LEVEL_FLOOR_DB;
    return (float)db;
}

int av_audio_level_calc(const int16_t *samples, int frames, int channels,
                        int format, float *levels)
{
    double sum[AV_AUDIO_LEVEL_MAX_CHANNELS] = { 0 };
    int peak[AV_AUDIO_LEVEL_MAX_CHANNELS] = { 0 };
    int measured, c, i;

    if (!levels || format != AV_AUDIO_LEVEL_S16 || channels < 1 || frames < 0 ||
        (frames > 0 && !samples))
        return AVERROR(EINVAL);

    measured = channels < AV_AUDIO_LEVEL_MAX_CHANNELS ? channels : AV_AUDIO_LEVEL_MAX_CHANNELS;
    for (i = 0; i < frames; i++) {
        /* The step is the full channel count, not the measured one, so channels beyond the eighth
           are skipped over. */
        const int16_t *frame = samples + (size_t)i * (size_t)channels;
        for (c = 0; c < measured; c++) {
            /* Widened to int because the magnitude of -32768 does not fit in 16 bits. */
            int v = frame[c];
            int a = v < 0 ? -v : v;
            sum[c] += (double)v * v;
            if (a > peak[c])
                peak[c] = a;
        }
    }
    for (c = 0; c < AV_AUDIO_LEVEL_MAX_CHANNELS; c++) {
        /* With no frames there is nothing to divide by, so every level is set to the floor and the
           call still succeeds. */
        if (c < measured && frames > 0) {
            levels[c] = to_db(sqrt(sum[c] / frames));
            levels[AV_AUDIO_LEVEL_MAX_CHANNELS + c] = to_db(peak[c]);
        } else {
            levels[c] = AV_AUDIO_LEVEL_FLOOR_DB;
            levels[AV_AUDIO_LEVEL_MAX_CHANNELS + c] = AV_AUDIO_LEVEL_FLOOR_DB;
        }
    }
    return 0;
}
