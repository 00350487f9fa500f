/* A Gen2 card (harrier2, lanner, saker or kite) over the Gen2 FPGA model: its HDMI
 * receivers (ADV7611 A and B, kite's two ADV7619s) on the card's buses, the
 * board EEPROM with the serial number, the SDI receivers (an SDI design of
 * the input block), lanner's ISL98002 digitisers (their samples of the
 * test picture are the analog inputs' picture, isl9800x.h), and per input a
 * signal generator: the timing the FPGA's input block counts, what the receiver
 * reports, plug and unplug, and a picture the FPGA keeps in the input's
 * frame buffers: colour bars with the frame's number drawn in as sixteen
 * black or white cells, seen through the capture window (and the 4K
 * scaler) the driver programs and delivered in the FPGA output format.
 *
 * The input makes a new frame every frame period of the virtual clock once
 * the last one was taken (a transfer from its buffers started), so the
 * numbers of the frames one reader takes go up by one. */
#ifndef GEN2CARD_H
#define GEN2CARD_H

#include <stdint.h>

#include "videoin.h"

#ifdef __cplusplus
extern "C" {
#endif

struct gen2card;
struct gen2fpga;
struct adv761x_model;
struct isl9800x_model;
struct tvp5150_model;
struct ksim_pci_function;
struct ksim_eeprom24;
struct gen2flash;
struct gen2flash_options;
struct gen2audio;

struct gen2card_options {
    uint16_t device; /* 0x3D00 harrier2, 0x3E00 lanner, 0x6000 saker, 0x3F00 kite */
    int irq;
    uint32_t serial;
    uint32_t fpga_version; /* 0: the version the family expects */
    uint64_t unique_id[2]; /* 0: made from the serial */
    int probe;             /* let registered drivers probe the card */
    uint32_t caps;         /* capability bits the FPGA reports (high bits of its ready word) */
    /* The configuration flash (gen2flash.h); NULL: the defaults. Either
     * way a reload of a design written at 0x400000 reports the version the
     * family expects unless the options give another. */
    const struct gen2flash_options *flash;
};

/* harrier2: a video decoder (TVP5150) is fitted */
#define GEN2CARD_CAP_DECODER 0x100000u

/* Timings as the FPGA takes them (four pixels a clock, two on saker). */
extern const struct videoin_signal gen2card_1080p60;
extern const struct videoin_signal gen2card_720p50;
extern const struct videoin_signal gen2card_2160p30;
/* analog (VGA, separate positive syncs): the table's 1280x1024 at 60 Hz */
extern const struct videoin_signal gen2card_1280x1024p60;
/* One of those by its name ("1280x720p50"), NULL for another. */
const struct videoin_signal *gen2card_mode(const char *name);

/* The counter's cells: 16 bits, most significant first, each CELL pixels
 * square from (CELL, CELL) of the source picture. */
#define GEN2CARD_CELL 32
#define GEN2CARD_BITS 16

/* NULL for a device it does not model. */
struct gen2card *gen2card_create(const struct gen2card_options *options);
void gen2card_destroy(struct gen2card *card);
struct gen2fpga *gen2card_fpga(struct gen2card *card);
struct ksim_pci_function *gen2card_function(struct gen2card *card);
/* The id the FPGA shifts out (0 or 1) and the EDID memory. */
uint64_t gen2card_unique_id(struct gen2card *card, int which);
struct ksim_eeprom24 *gen2card_edid(struct gen2card *card);
struct gen2flash *gen2card_flash(struct gen2card *card);
/* The receiver behind an input, NULL for an input the card lacks. */
struct adv761x_model *gen2card_receiver(struct gen2card *card, const char *input);

/* The digitiser behind an analog input (its analog settings), NULL for
 * another input. */
struct isl9800x_model *gen2card_digitiser(struct gen2card *card, const char *input);
/* harrier2's video decoder (its input pins), NULL when not fitted. While
 * it decodes a colour standard the "video" input carries its picture. */
struct tvp5150_model *gen2card_decoder(struct gen2card *card);

/* The card's audio (gen2audio.h). */
struct gen2audio *gen2card_audio(struct gen2card *card);

/* An HDMI source in RGB on the input (on an analog one: VGA with the
 * digitiser's picture), or none (0 or -1 for an input the
 * card lacks). On an input that has a source (or is re-locking), the
 * source changes its mode as a real one does: no signal at once, the new
 * mode GEN2CARD_RELOCK_NS later. */
int gen2card_plug(struct gen2card *card, const char *input, const struct videoin_signal *timing);
int gen2card_unplug(struct gen2card *card, const char *input);
#define GEN2CARD_RELOCK_NS 300000000ll
/* An SDI standard (osprey.h) on an SDI input, after a re-lock as above. A
 * 4K standard locks only on kite's 4K inputs: on an SD/HD/3G one it is a
 * source without a signal. */
int gen2card_plug_sdi(struct gen2card *card, const char *input, const char *standard);
/* Frames the input made so far. */
uint32_t gen2card_frames(struct gen2card *card, const char *input);

/* The source picture's colour at a pixel (what the reader should find):
 * red, green, blue. */
void gen2card_colour(uint32_t frame, uint32_t width, uint32_t height, int32_t x, int32_t y, uint8_t rgb[3]);

#ifdef __cplusplus
}
#endif

#endif
