/* A merlin card: the GN4124 bridge model with the merlin FPGA and the
 * bridge's DMA sequencer behind it (merlinfpga.h), the ISL98001 digitiser
 * in front of the FPGA's one input block on the bridge's two-wire bus, the
 * two EDID memories (0x53, 0x54) there too, and a VGA signal generator.
 *
 * The picture is the card models' test picture (picture.h: colour bars and
 * the frame's number in sixteen cells), sampled as the digitiser does:
 * with its line length (PLL) and its sync output's width, through the
 * capture window the driver programs, in the FPGA's grab format. Its gains
 * and offsets do not change it (the chip's own model samples them, see
 * isl9800x.h). The source sends its frames at its rate from when it is
 * plugged, numbered from there (the first is 1); a transfer takes the one
 * that starts next, so back-to-back transfers take numbers going up by one
 * at the source's rate, and one that starts later than a frame period
 * after the last misses the frames sent meanwhile. */
#ifndef MERLINCARD_H
#define MERLINCARD_H

#include <stdint.h>

#include "videoin.h"

#ifdef __cplusplus
extern "C" {
#endif

struct merlincard;
struct merlinfpga;
struct isl9800x_model;
struct gn4124card;
struct ksim_pci_function;

struct merlincard_options {
    uint16_t device; /* 0x3A00 or 0x4000 */
    int irq;
    uint32_t serial;
    int probe; /* let registered drivers probe the card */
};

/* 1024x768 at 60 Hz, separate negative syncs, two pixels a clock. */
extern const struct videoin_signal merlincard_xga;
extern const struct videoin_format merlincard_xga_format;

struct merlincard *merlincard_create(const struct merlincard_options *options);
void merlincard_destroy(struct merlincard *card);
struct ksim_pci_function *merlincard_function(struct merlincard *card);
struct merlinfpga *merlincard_fpga(struct merlincard *card);
struct isl9800x_model *merlincard_digitiser(struct merlincard *card);
struct gn4124card *merlincard_bridge(struct merlincard *card);

/* A VGA source on the input, or none. */
void merlincard_plug(struct merlincard *card, const struct videoin_signal *timing,
                     const struct videoin_format *format);
void merlincard_unplug(struct merlincard *card);
/* The number of the frame the last transfer took. */
uint32_t merlincard_frames(struct merlincard *card);
/* When frame n starts on the virtual clock (frame 0 at the plug); -1
 * without a source. */
int64_t merlincard_frame_ns(struct merlincard *card, uint32_t n);

#ifdef __cplusplus
}
#endif

#endif
