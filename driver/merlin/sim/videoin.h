/* The FPGA's video input block, one bank of byte registers per input: the
 * signal statistics measured from the incoming signal (a signal generator
 * the tests set), the capture window the driver programs and the sampling
 * phase with its error bit. With the analog bit of VI_ANALOG set the
 * statistics are the analog front ends' line and frame counts; an SDI
 * design (the OSPREY receiver) adds the decoded format, flags and payload.
 * The chip in front of the block may say which syncs reach it and answer
 * the link read-back. Not locked: the owning card model serialises. */
#ifndef VIDEOIN_H
#define VIDEOIN_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Register offsets of the bank (FPGA register numbers). */
#define VI_STATS 0x00       /* write 2 then 0: restart; 1: freeze; 0: release. Read: statistics byte 0 */
#define VI_STATS_LAST 0x16  /* statistics bytes 0..22, read only */
#define VI_STATS_DONE 0x12  /* and 0x13: non-zero once a set is complete */
#define VI_SDI_CODE 0x14    /* SDI designs: format (low nibble, 15 no signal) and rate */
#define VI_SDI_FLAGS 0x15
#define VI_SDI_LOCKS 0x16   /* counts the receiver's locks */
#define VI_SDI_CONTROL 0x17 /* SDI designs: bit 0 the 4K rate reference (1000/1001 rates), bit 7 clock chip */
#define VI_VSTART 0x80      /* 16-bit registers, little-endian */
#define VI_VEND 0x82
#define VI_HSTART 0x84
#define VI_HEND 0x86
#define VI_DIVIDER 0x88
#define VI_CAPTURE 0x89
#define VI_CAPTURE_IN_ORDER 0x08 /* interlaced: the fields stored as they come, else swapped */
#define VI_CAPTURE_WEAVE 0x20    /* the FPGA weaves them (planar YUV) */
#define VI_FIELD_START 0x8C
#define VI_FIELD_END 0x8E
#define VI_PIXEL_COUNT 0x90 /* 24 bits */
#define VI_COLOUR 0x94      /* bit 0 YCbCr; bit 1 (SDI, read only) RGB payload */
#define VI_PHASE 0xC1       /* bit 0 enable, 1-2 phase, 3 error (read only), 4-7 error pattern (read only) */
#define VI_VSYNC_THRESHOLD 0xC2
#define VI_ANALOG 0xC5      /* bit 1: analog statistics */
#define VI_HSYNC_THRESHOLD 0xC6
#define VI_LINK 0xC7        /* 2 single link, 0 dual link */
#define VI_SAMPLING 0xC8

#define VI_FPGA_CLOCK_HZ 33333333u

/* What carries an analog signal's syncs. */
#define VI_SYNC_SEPARATE 0  /* horizontal and vertical on their own lines */
#define VI_SYNC_COMPOSITE 1 /* composite sync on the horizontal line */
#define VI_SYNC_ON_GREEN 2
#define VI_SYNC_TRILEVEL 3  /* component video: tri-level sync on green (Y) */

/* Which syncs of the signal reach the block (videoin_frontend.syncs). */
#define VI_SYNCS_H 0x1u
#define VI_SYNCS_V 0x2u

/* An SDI design of the block (the OSPREY receiver). */
#define VI_SDI 1

/* What the signal generator sends; a pixel clock of 0 is no signal. The
 * vertical porches are per field. */
struct videoin_signal {
    uint32_t pixel_clock_hz;
    uint16_t width, hfp, hsync, hbp;
    uint16_t height, vfp, vsync, vbp;
    int interlaced;
    uint32_t pixels_per_clock; /* pixels the FPGA takes per clock; 0: 2 */
};

/* What the signal carries beyond its timing (kept until set again). */
struct videoin_format {
    /* analog: what carries the syncs (VI_SYNC_*) and their polarities */
    uint8_t sync_kind;
    uint8_t hsync_positive, vsync_positive;
    uint8_t links; /* DVI: links carrying the picture; 0: one */
    /* SDI: the format code and flags the receiver decodes, an RGB payload */
    uint8_t sdi_code, sdi_flags, sdi_rgb;
};

/* The chip in front of the block. */
struct videoin_frontend {
    /* Which syncs reach the block (VI_SYNCS_*); 0: no picture. NULL: all. */
    unsigned (*syncs)(void *chip);
    /* The receiver's link syncs (bit 0 link A, bit 1 link B), which reads
     * of VI_LINK answer; NULL: VI_LINK reads back what was written. */
    unsigned (*link_syncs)(void *chip);
};

struct videoin {
    const char *name;
    struct videoin_signal signal;
    struct videoin_format format;
    int64_t measured_at; /* virtual ns when the current statistics set is complete */
    int frozen;
    uint8_t latched[VI_STATS_LAST + 1];
    uint8_t regs[256]; /* the programmable registers */
    long writes[256];
    uint8_t bad_phases;    /* fault switch: phases (bit n = phase n) that sample wrongly */
    uint8_t error_pattern; /* bits 4-7 of the phase register while in error */
    /* The FPGA design, kept across resets: an SDI receiver (VI_SDI), the
     * clocks the horizontal count lags the sync by. */
    int sdi;
    uint32_t hstart_bias;
    const struct videoin_frontend *frontend;
    void *frontend_chip;
    uint8_t sdi_locks;
    /* The signal that came in when the driver last set the capture window
     * (window_set), which the block's frame writer lays frames out for. */
    struct videoin_signal window_signal;
    int window_set;
};

void videoin_init(struct videoin *vi, const char *name);
/* Every register at its power-on value, no signal. */
void videoin_reset(struct videoin *vi);
/* The driver's byte accesses; an unknown or read-only register is a fault. */
uint8_t videoin_read(struct videoin *vi, uint32_t reg);
void videoin_write(struct videoin *vi, uint32_t reg, uint8_t value);
/* Whether reg belongs to the bank. */
int videoin_has(uint32_t reg);
/* The chip in front of the block (NULL: none). */
void videoin_attach(struct videoin *vi, const struct videoin_frontend *frontend, void *chip);
/* Pixels the block takes per clock. */
uint32_t videoin_pixels_per_clock(const struct videoin *vi);

/* A new signal; its statistics are complete a frame later. */
void videoin_set_signal(struct videoin *vi, const struct videoin_signal *signal);
void videoin_set_format(struct videoin *vi, const struct videoin_format *format);
/* The statistics the block measures from its signal (23 bytes). */
void videoin_statistics(const struct videoin *vi, uint8_t *out);
/* Whether a frame of the signal comes laid out as the capture was set up:
 * there is a signal, and it has the lines (their length and number, the
 * fields) of the one that came in when the driver last set the capture
 * window. A signal of another mode fills no frame the frame writer can
 * finish. */
int videoin_frames_fit(const struct videoin *vi);
/* The model's view: a register as the driver would read it, or a 16- or
 * 24-bit one; counts of the driver's writes. */
uint8_t videoin_reg(struct videoin *vi, uint32_t reg);
uint32_t videoin_reg16(struct videoin *vi, uint32_t reg);
uint32_t videoin_reg24(struct videoin *vi, uint32_t reg);

#ifdef __cplusplus
}
#endif

#endif
