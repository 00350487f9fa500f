/* The audio registers of a card FPGA (8-bit): audio control (bit 0 mute,
 * bit 1 capture enable, bit 2 reset of the audio path, clearing itself),
 * the reset strobe, pause, the capability byte, the sample-size registers
 * and the SDI block's audio status and rate code. A card model maps them
 * into its FPGA register window; an access to any other register through
 * them, or against a register's direction, is a driver fault. */
#ifndef SIM_FPGA_AUDIO_H
#define SIM_FPGA_AUDIO_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define FPGA_AUDIO_SDI_CONTROL 0x00
#define FPGA_AUDIO_SDI_STATUS 0x19 /* read-only: bits 0, 1 audio present */
#define FPGA_AUDIO_SDI_RATE 0x1C   /* SDI rate code; the newer FPGAs' sample size in bits 2..0 */
#define FPGA_AUDIO_CONTROL 0x1D
#define FPGA_AUDIO_PAUSE 0x68      /* bit 6 */
#define FPGA_AUDIO_CAPS 0x71       /* read-only */
#define FPGA_AUDIO_RESET 0x93      /* write-only strobe */
#define FPGA_AUDIO_SAMPLE_SIZE 0xC0

struct fpga_audio_model;

struct fpga_audio_model *fpga_audio_new(uint8_t caps);
void fpga_audio_free(struct fpga_audio_model *m);

/* Whether reg is one of these (for a card model's register window). */
int fpga_audio_has(uint32_t reg);

/* The driver's accesses. */
uint8_t fpga_audio_read(struct fpga_audio_model *m, uint32_t reg);
void fpga_audio_write(struct fpga_audio_model *m, uint32_t reg, uint8_t value);

/* The test's view. */
uint8_t fpga_audio_reg(struct fpga_audio_model *m, uint32_t reg);
void fpga_audio_set_reg(struct fpga_audio_model *m, uint32_t reg, uint8_t value);
long fpga_audio_writes(struct fpga_audio_model *m, uint32_t reg);
long fpga_audio_all_writes(struct fpga_audio_model *m);
unsigned fpga_audio_resets(struct fpga_audio_model *m); /* control bit 2 and strobes, counted apart */
unsigned fpga_audio_strobes(struct fpga_audio_model *m);
int fpga_audio_muted(struct fpga_audio_model *m);
int fpga_audio_capturing(struct fpga_audio_model *m);
/* The SDI block's input: status bits and rate code. */
void fpga_audio_set_sdi(struct fpga_audio_model *m, uint8_t status, uint8_t rate_code);

/* What the audio path gives a digital input now: nothing unless it
 * captures; the rate of its source (hdmi: the receiver's channel status,
 * NULL: the SDI block's status), 48000 Hz whatever the source with the
 * capability bit; silence when muted (the path's or the receiver's), at
 * 48000 Hz without a source; an HDMI input whose source went away gives
 * silence at the rate the receiver kept, muted or not. */
struct adv761x_model;
struct audioring_input;
void fpga_audio_digital_input(struct fpga_audio_model *m, struct adv761x_model *hdmi, int bytes,
                              struct audioring_input *out);

#ifdef __cplusplus
}
#endif

#endif
