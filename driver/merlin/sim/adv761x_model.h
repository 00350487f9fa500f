/* The ADV7611 and ADV7619 HDMI receivers on an I2C bus: the IO map at its
 * strapped address, the HDMI, CP and (ADV7619) DPLL maps at the addresses
 * the driver programs into the IO map, the registers the driver knows with
 * their power-on values, and the measurement registers a signal generator
 * fills (lock, TMDS clock, field height, deep colour, colour space,
 * HDMI or DVI, encryption; plugged or not), and the audio status registers
 * an audio source fills (packets detected, channel status valid, its
 * format and sampling-frequency code), whose changes latch the
 * channel-status and new-sample-rate interrupts as the chip does. A main
 * reset puts every register back and unmaps the programmable maps. An
 * access to a register the model does not know, or against its access, is
 * a driver fault. */
#ifndef ADV761X_MODEL_H
#define ADV761X_MODEL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct ksim_i2c_bus;
struct adv761x_model;

enum { ADV761X_MODEL_7611 = 0, ADV761X_MODEL_7619 = 1 };
enum { ADV761X_MODEL_IO = 0, ADV761X_MODEL_HDMI = 1, ADV761X_MODEL_CP = 2, ADV761X_MODEL_DPLL = 3 };

struct adv761x_signal {
    int plugged;           /* 0: no cable */
    uint32_t tmds_khz;     /* the TMDS clock */
    uint16_t field_height; /* active lines of one field */
    uint8_t deep_color;    /* 0 8-bit, 1 10-bit, 2 12-bit */
    uint8_t colorspace;    /* the code the HDMI map reports (0x53); DVI reports 1 */
    int hdmi;              /* 0: a DVI source */
    int encrypted;
};

/* Set apart from the video signal: the audio tests need no video. */
struct adv761x_audio {
    uint8_t packets;   /* audio packet types detected (bit 0: audio samples) */
    int compressed;    /* channel status says other than linear PCM */
    int cs_valid;      /* channel status valid */
    uint8_t freq_code; /* channel-status sampling-frequency code */
};

struct adv761x_model *adv761x_model_new(struct ksim_i2c_bus *bus, int kind, uint8_t io_address);
void adv761x_model_free(struct adv761x_model *m);
void adv761x_model_set_signal(struct adv761x_model *m, const struct adv761x_signal *signal);
void adv761x_model_set_audio(struct adv761x_model *m, const struct adv761x_audio *audio);
void adv761x_model_get_audio(struct adv761x_model *m, struct adv761x_audio *out);
/* The rate of a channel-status sampling-frequency code, 0 for none. */
uint32_t adv761x_model_audio_rate(uint8_t freq_code);
/* The rate of the last source that sent linear PCM samples with a valid
 * channel status, 0 before any: the receiver's audio clock keeps it when
 * the source goes away. */
uint32_t adv761x_model_audio_kept_rate(struct adv761x_model *m);

/* The model's view. */
uint8_t adv761x_model_reg(struct adv761x_model *m, int map, uint8_t reg);
/* Status registers the chip would set itself (latched interrupts, ...). */
void adv761x_model_set_reg(struct adv761x_model *m, int map, uint8_t reg, uint8_t value);
/* The receiver's audio mute (HDMI map 0x1A bit 4). */
int adv761x_model_audio_muted(struct adv761x_model *m);
uint8_t adv761x_model_map_address(struct adv761x_model *m, int map); /* 0: not mapped */
int adv761x_model_locked(struct adv761x_model *m);
/* The colour-space code (1 RGB full range ... 6 RGB limited) of what the
 * receiver hands on: with its converter bypassed (IO 0xBF bit 0) the
 * input's own; RGB with RGB_OUT; else YCbCr in full range, BT.709 for a
 * BT.709 input, BT.601 for an RGB or BT.601 one, ALT_GAMMA swapping the
 * two. */
int adv761x_model_output_colorspace(struct adv761x_model *m);
int adv761x_model_output_enabled(struct adv761x_model *m);
long adv761x_model_reads(struct adv761x_model *m, int map, uint8_t reg);
long adv761x_model_writes(struct adv761x_model *m, int map, uint8_t reg);
/* The last value written to a register, also a write-only one. */
uint8_t adv761x_model_written(struct adv761x_model *m, int map, uint8_t reg);
long adv761x_model_resets(struct adv761x_model *m);
void adv761x_model_clear_counts(struct adv761x_model *m);

#ifdef __cplusplus
}
#endif

#endif
