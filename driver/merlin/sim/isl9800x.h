/* An ISL98001 or ISL98002 analog digitiser on a simulated I2C bus, in
 * front of one FPGA video input block (videoin.h) whose signal it
 * digitises: the sync status it reports, the sync it routes to the FPGA,
 * and the picture it samples with its PLL, phase, gains and offsets.
 *
 * The signal generator's picture (isl9800x_model_level): a white border
 * four pixels wide at the sides and two lines at the top and bottom,
 * one-pixel stripes (white on odd columns) in the left half and a grey
 * scale of 32 steps in the right half. Each channel's white is white_mv
 * above black; between pixels the level ramps over rise/32 of a pixel,
 * centred on the pixel boundary.
 *
 * Sampling: the chip makes PLL-total samples per line, sample 0 centred
 * where the chip's sync output starts (HSOUT width pixels, register 0x19,
 * before the active picture's back porch begins; a tri-level sync's
 * further hsync pixels before). The phase register moves the sample by
 * 1/32 of a sample period; at best_phase a sample lands on its pixel's
 * centre. Each sample jitters by up to jitter/32 of a pixel (a function of
 * frame, line and sample), so a sample near an edge changes from frame to
 * frame. The voltage v (mV) of a channel becomes the code
 * v * 255 / (870 - 2 * gain register) + 32 - offset register / 4, held to
 * 0..255: a higher gain register narrows the input range, gain register
 * 0x55 (gain 170, the middle of the driver's gain range) takes 700 mV to
 * 255, offset register 128 (offset 31) takes black to 0. Lines count from
 * the FPGA's vertical origin: the rising edge of the vertical sync (its end
 * when negative, its start when positive). */
#ifndef SIM_ISL9800X_H
#define SIM_ISL9800X_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct ksim_i2c_bus;
struct videoin;
struct isl9800x_model;

#define ISL9800X_MODEL_98001 1
#define ISL9800X_MODEL_98002 2
/* The ISL98002's highest conversion rate (its 170 MSPS grade). */
#define ISL98002_MAX_CLOCK_HZ 170000000u

/* How the analog signal arrives (defaults: 700 mV white on every channel,
 * best phase 13, rise 20/32 and jitter 4/32 of a pixel). */
struct isl9800x_analog {
    uint16_t white_mv[3]; /* red, green, blue */
    uint8_t best_phase;   /* 0..31 */
    uint8_t rise;         /* 32nds of a pixel */
    uint8_t jitter;       /* 32nds of a pixel */
};

struct isl9800x_model *isl9800x_model_new(struct ksim_i2c_bus *bus, uint8_t addr, int variant, struct videoin *vi);
void isl9800x_model_free(struct isl9800x_model *m);

void isl9800x_model_set_analog(struct isl9800x_model *m, const struct isl9800x_analog *analog);
void isl9800x_model_get_analog(struct isl9800x_model *m, struct isl9800x_analog *analog);

uint8_t isl9800x_model_reg(struct isl9800x_model *m, uint8_t reg);
long isl9800x_model_writes(struct isl9800x_model *m, uint8_t reg);
void isl9800x_model_clear_writes(struct isl9800x_model *m);
/* The sync status registers as the chip would report them now. */
uint8_t isl9800x_model_status1(struct isl9800x_model *m);
uint8_t isl9800x_model_status2(struct isl9800x_model *m);

/* Fault switch: the chip stays in reset (register 0 reads 0). */
void isl9800x_model_hold_reset(struct isl9800x_model *m, int on);

/* The source picture's level (0..255) at an active pixel. */
uint8_t isl9800x_model_level(const struct videoin *vi, uint32_t x, uint32_t y);
/* The code a voltage of the channel gives with the chip's gain and offset. */
uint8_t isl9800x_model_code(struct isl9800x_model *m, int channel, int32_t mv);

/* The picture the FPGA's capture window takes of frame n: the window's
 * samples of its lines, three bytes each (red, green, blue), rows of
 * width * 3 bytes. 0 with the window's size, or -1 when it does not fit
 * in size bytes or no window is programmed. */
int isl9800x_model_capture(struct isl9800x_model *m, uint32_t frame, uint8_t *rgb, size_t size, uint32_t *width,
                           uint32_t *lines);

#ifdef __cplusplus
}
#endif

#endif
