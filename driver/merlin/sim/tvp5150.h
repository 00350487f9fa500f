/* A TVP5150 composite and S-Video decoder on a simulated I2C bus. Its two
 * input pins carry what the test connects: a composite signal of a colour
 * standard, or the luma and chroma halves of S-Video. Register 0x00 picks
 * the decoding: 0 composite from pin A, 1 composite from pin B, 2 S-Video
 * (luma from A, chroma from B). The decoder locks (status 0x88 bits 1 and
 * 2) on a luma or composite signal once its firmware patch runs, and
 * reports the standard (0x8C, low nibble) when it also has the chroma of
 * it; without chroma the standard reads 0.
 *
 * The patch is downloaded between two patch-control settings (0x21, 0x22
 * going to 0x51, 0x50 and back to 0, 0), one byte at a time to 0x7E; it
 * runs once its size and its CRC-32 trailer check. Then the version
 * registers 0x82, 0x83 read 0x04, 0x8C (0x03, 0x21 before). An access to a
 * register the model does not know is a driver fault. */
#ifndef SIM_TVP5150_H
#define SIM_TVP5150_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct ksim_i2c_bus;
struct tvp5150_model;

#define TVP5150_MODEL_PATCH_SIZE 6051

/* What a pin carries. */
#define TVP5150_PIN_NONE 0
#define TVP5150_PIN_COMPOSITE 1
#define TVP5150_PIN_LUMA 2
#define TVP5150_PIN_CHROMA 3

struct tvp5150_model *tvp5150_model_new(struct ksim_i2c_bus *bus, uint8_t addr);
void tvp5150_model_free(struct tvp5150_model *m);

/* pin 0 (A) or 1 (B); standard: the code the decoder reports for it. */
void tvp5150_model_connect(struct tvp5150_model *m, int pin, int kind, uint8_t standard);

uint8_t tvp5150_model_reg(struct tvp5150_model *m, uint8_t reg);
long tvp5150_model_writes(struct tvp5150_model *m, uint8_t reg);
/* The bytes of the last download, whether the patch runs, and how often
 * the decoder's processor was restarted. */
uint32_t tvp5150_model_patch_bytes(struct tvp5150_model *m);
int tvp5150_model_patch_running(struct tvp5150_model *m);
long tvp5150_model_restarts(struct tvp5150_model *m);

/* The colour standard the decoder decodes and hands on as a picture
 * while it is locked; 0 when it is not, or without the standard. */
uint8_t tvp5150_model_decoding(const struct tvp5150_model *m);

/* The patch already runs (a warm start). */
void tvp5150_model_set_patched(struct tvp5150_model *m, int on);
/* Fault switch: lock bits of status 0x88 that stay clear. */
void tvp5150_model_drop_lock(struct tvp5150_model *m, uint8_t bits);

#ifdef __cplusplus
}
#endif

#endif
