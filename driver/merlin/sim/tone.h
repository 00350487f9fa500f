/* The test card's audio source: a sine tone whose frequency and level a
 * test sets, sampled at whatever rate an input runs. Tests measure the
 * frequency and level of what they capture and compare. */
#ifndef SIM_TONE_H
#define SIM_TONE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct tone {
    double freq_hz;
    double peak; /* fraction of full scale */
};

#define TONE_DEFAULT_HZ 1000.0
#define TONE_DEFAULT_DBFS (-20.0)

/* 1 kHz at -20 dBFS. */
void tone_init(struct tone *t);
void tone_set(struct tone *t, double freq_hz, double level_dbfs);
/* Sample n of the tone at rate, in [-peak, peak]. */
double tone_sample(const struct tone *t, uint64_t n, uint32_t rate);
/* A level in dB as a linear factor. */
double tone_db_to_linear(double db);

#ifdef __cplusplus
}
#endif

#endif
