/* A THAT5263 preamplifier's control port on three ksim GPIO lines (clock,
 * data in, chip select): SPI mode 0, a 32-bit control word latched at
 * deselection, its bytes least significant first, each most significant
 * bit first. Per channel (0 in bits 15..0, 1 in bits 31..16) a gain code
 * in bits 4..0 (0 to 17, 3 dB each) and an output line in bit 8. A frame
 * of another length, a set bit outside those fields or a gain code above
 * 17 is a driver fault. */
#ifndef SIM_THAT5263_H
#define SIM_THAT5263_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct that5263_model;

/* The lines must exist (ksim_gpio_add_lines). */
struct that5263_model *that5263_model_new(unsigned clock, unsigned data, unsigned cs, int cs_active);
void that5263_model_free(struct that5263_model *m);

uint32_t that5263_model_word(struct that5263_model *m);
int that5263_model_gain(struct that5263_model *m, int channel); /* code */
int that5263_model_output(struct that5263_model *m, int channel);
unsigned that5263_model_words(struct that5263_model *m);
/* The i-th word latched (0 = the first), of the last 64. */
uint32_t that5263_model_word_at(struct that5263_model *m, unsigned index);
int64_t that5263_model_word_time(struct that5263_model *m, unsigned index); /* virtual ns */

#ifdef __cplusplus
}
#endif

#endif
