/* The tone generator. */
#include "tone.h"

#include <math.h>

void tone_init(struct tone *t)
{
    tone_set(t, TONE_DEFAULT_HZ, TONE_DEFAULT_DBFS);
}

void tone_set(struct tone *t, double freq_hz, double level_dbfs)
{
    t->freq_hz = freq_hz;
    t->peak = tone_db_to_linear(level_dbfs);
}

double tone_sample(const struct tone *t, uint64_t n, uint32_t rate)
{
    if (!rate)
        return 0;
    /* The phase from n modulo whole periods keeps long runs exact. */
    double cycles = fmod((double)n * t->freq_hz / rate, 1.0);
    return t->peak * sin(2 * M_PI * cycles);
}

double tone_db_to_linear(double db)
{
    return pow(10.0, db / 20.0);
}
