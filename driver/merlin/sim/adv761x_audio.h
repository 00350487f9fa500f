/* The audio side of an ADV761X HDMI receiver on a simulated I2C bus: the
 * registers of its IO and HDMI maps that carry the audio status (packets
 * detected, channel status valid and its format and sampling-frequency
 * code, latched interrupts with their clear and mask registers), the
 * audio mute, the audio output's tristate and the delay-line settings.
 * The source is set by the test; a change latches the channel-status and
 * new-sample-rate interrupts as the chip does. An access to another
 * register, or against a register's direction, is a driver fault. */
#ifndef SIM_ADV761X_AUDIO_H
#define SIM_ADV761X_AUDIO_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct ksim_i2c_bus;
struct adv761x_audio_model;

struct adv761x_audio_source {
    uint8_t packets;    /* audio packet types detected (bit 0: audio samples) */
    int compressed;     /* channel status says other than linear PCM */
    int cs_valid;       /* channel status valid */
    uint8_t freq_code;  /* channel-status sampling-frequency code */
};

struct adv761x_audio_model *adv761x_audio_new(struct ksim_i2c_bus *bus, uint8_t io_addr, uint8_t hdmi_addr);
void adv761x_audio_free(struct adv761x_audio_model *m);

void adv761x_audio_set_source(struct adv761x_audio_model *m, const struct adv761x_audio_source *source);
void adv761x_audio_get_source(struct adv761x_audio_model *m, struct adv761x_audio_source *out);
/* The rate of a channel-status sampling-frequency code, 0 for none. */
uint32_t adv761x_audio_code_rate(uint8_t freq_code);

/* map 0 IO, 1 HDMI. */
uint8_t adv761x_audio_reg(struct adv761x_audio_model *m, int map, uint8_t reg);
long adv761x_audio_writes(struct adv761x_audio_model *m, int map, uint8_t reg);
int adv761x_audio_muted(struct adv761x_audio_model *m);

#ifdef __cplusplus
}
#endif

#endif
