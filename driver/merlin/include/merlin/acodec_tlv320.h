/* The TLV320 stereo audio ADC on the card's I2C bus as a codec io: input
 * routing per input kind, gain (basic map: 0 to 20 dB; full map: -12 to
 * +59.5 dB with the input attenuators), mute, PLL and rate programming
 * per format, the DC-filter coefficients and its switch, and a mixing mode
 * that feeds the line and MIC3 pins together. */
#ifndef MERLIN_ACODEC_TLV320_H
#define MERLIN_ACODEC_TLV320_H

#include <merlin/acodec.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Creation flags of the custom form. */
#define TLV320_FLAG_MIXING 0x1u     /* inputs mixed, microphone bias switchable */
#define TLV320_FLAG_LINE_0DB 0x2u   /* no -12 dB step on the line path */
#define TLV320_FLAG_FULL_MAP 0x6u   /* both bits: the full gain map */

struct acodec_io *acodec_io_create_TLV320(struct board *target, u8 address, const struct ainput_list *inputs);
struct acodec_io *acodec_io_create_TLV320_full(struct board *target, u8 address, const struct ainput_list *inputs);
struct acodec_io *acodec_io_create_TLV320_full_mux(struct board *target, u8 address,
                                                   const struct ainput_list *inputs);
struct acodec_io *acodec_io_create_TLV320_custom(struct board *target, u8 address, const struct ainput_list *inputs,
                                                 u32 gain_offset, u32 flags);

/* Mixing mode, for board controls: -EFAULT for another io, -EINVAL
 * without mixing, -ERANGE for an input above 1. */
int acodec_io_tlv320_enable_input(struct acodec_io *io, int input, int on);
int acodec_io_tlv320_enabled_input(struct acodec_io *io, int input);
int acodec_io_tlv320_enable_bias(struct acodec_io *io, int on);
int acodec_io_tlv320_enabled_bias(struct acodec_io *io);

#ifdef __cplusplus
}
#endif

#endif
