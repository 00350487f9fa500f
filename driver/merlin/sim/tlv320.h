/* A TLV320 stereo audio ADC on a simulated I2C bus: register pages 0 and
 * 1 (page select at register 0 of both, auto-incrementing pointer), the
 * software reset, and what the registers make of the chip: the ADC rate
 * from the 16 MHz master clock through the PLL and the dividers, the word
 * length, which ADC channels are powered. An access to a register the
 * model does not know is a driver fault. */
#ifndef SIM_TLV320_H
#define SIM_TLV320_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct ksim_i2c_bus;
struct tlv320_model;

struct tlv320_model *tlv320_model_new(struct ksim_i2c_bus *bus, uint8_t addr);
void tlv320_model_free(struct tlv320_model *m);

uint8_t tlv320_model_reg(struct tlv320_model *m, int page, uint8_t reg);
void tlv320_model_set_reg(struct tlv320_model *m, int page, uint8_t reg, uint8_t value);
long tlv320_model_writes(struct tlv320_model *m, int page, uint8_t reg);
void tlv320_model_clear_writes(struct tlv320_model *m);
int tlv320_model_page(struct tlv320_model *m);
unsigned tlv320_model_resets(struct tlv320_model *m);

/* The ADC sample rate the clock set-up gives, 0 when it gives none
 * exactly (PLL off or out of range, divider out of range, fsref flag
 * against the clock). */
uint32_t tlv320_model_adc_rate(struct tlv320_model *m);
int tlv320_model_word_bits(struct tlv320_model *m);
int tlv320_model_adc_powered(struct tlv320_model *m, int channel);

/* What a channel's ADC makes of the card's source, which drives every
 * input pin alike: the sum of the pins routed to the ADC at their levels
 * (0 to -12 dB in 1.5 dB steps) times the PGA's gain (0.5 dB steps), as a
 * linear factor; 0 while the ADC is down, its PGA muted or no pin routed. */
double tlv320_model_channel_gain(struct tlv320_model *m, int channel);

/* Fault switch: the page select takes no writes. */
void tlv320_model_stick_page(struct tlv320_model *m, int on);

#ifdef __cplusplus
}
#endif

#endif
