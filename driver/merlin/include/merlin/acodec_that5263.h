/* The THAT5263 microphone preamplifier as a codec io over the io of the
 * ADC behind it: it owns the coarse gain (3 dB steps, sent as a 32-bit
 * control word on an SPI bus, with one output line per channel) and hands
 * the rest of the gain and every other call to that io. */
#ifndef MERLIN_ACODEC_THAT5263_H
#define MERLIN_ACODEC_THAT5263_H

#include <merlin/acodec.h>

#ifdef __cplusplus
extern "C" {
#endif

struct spi_controller;

/* Owns parent once made. out_desc, when given, receives the descriptor to
 * use (the parent's with the preamplifier's volume range), which lives as
 * long as the io and which the caller may adjust. */
struct acodec_io *acodec_io_create_THAT5263(struct acodec_io *parent, struct spi_controller *spi, u32 cs,
                                            const struct acodec_desc *parent_desc, struct acodec_desc **out_desc);
/* Level 0 or 1 sets the channel's output line, a negative one keeps it;
 * the word is sent either way. */
int acodec_io_that5263_drive_gpio(struct acodec_io *io, int channel, int level);

#ifdef __cplusplus
}
#endif

#endif
