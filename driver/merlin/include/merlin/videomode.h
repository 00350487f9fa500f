/* Video modes: the 24-byte mode entry, the constant table of known modes,
 * matching a measured signal against a grabber's copy of it, CVT timing
 * generation and the capture parameters derived from a mode. */
#ifndef MERLIN_VIDEOMODE_H
#define MERLIN_VIDEOMODE_H

#include <merlin/types.h>

#ifdef __cplusplus
extern "C" {
#endif

struct vgrabber;
struct vga_params;

/* Little-endian, 24 bytes: also the layout of vga_params.mode and of the
 * mode-table properties. Packed, so a pointer into vga_params is fine. */
struct videomode {
    u32 refresh; /* millihertz; the field rate of an interlaced mode */
    u16 width;
    u16 hfp;
    u16 hsync;
    u16 hbp;
    u16 height; /* active lines per frame */
    u16 vfp;
    u16 vsync;
    u16 vbp;
    u32 flags;
} __attribute__((packed));

#define VIDEOMODE_KIND_MASK 0x3u
#define VIDEOMODE_KIND_ANALOG 0x3u  /* usable for matching */
#define VIDEOMODE_KIND_DIGITAL 0x1u /* reported by a digital receiver */
#define VIDEOMODE_CAPTURABLE 0x4u
#define VIDEOMODE_STATE 0x8u /* ignored when modes are compared */
#define VIDEOMODE_DIGITAL 0x10u
#define VIDEOMODE_INTERLACED 0x20u
#define VIDEOMODE_HSYNC_POSITIVE 0x40u
#define VIDEOMODE_VSYNC_POSITIVE 0x80u
#define VIDEOMODE_FIELD_ORDER 0x100u

#define VIDEOMODE_COUNT 137

/* A mode the timing generator is asked for; refresh in millihertz (the
 * frame rate of an interlaced one). */
struct cvt_candidate {
    s32 width;
    s32 height;
    s32 refresh;
};

/* Grab flags of vga_params.gp_flags this layer reads. */
#define GP_FLAG_YCRCB_SEEN 0x2000u
#define GP_FLAG_PREFER_WIDE 0x20000u
#define GP_FLAG_YCRCB 0x40000u
#define GP_FLAG_INVERT_FIELDS 0x80000u

/* The constant table (generated at build time) and its row count. */
extern const struct videomode videomodes[VIDEOMODE_COUNT];
const struct videomode *VESA_get_vesamodes_table(u32 *count);

/* CVT 1.1 timings, standard or reduced (version 1) blanking; always 1. */
int kslcom_cvt(const struct cvt_candidate *candidate, int interlaced, int reduced_blanking, struct videomode *mode);

s64 VESA_videomode_metrics(const struct videomode *mode, int lines, int vfreq, int vsync_width, int prefer_wide);
s64 VESA_autodetect_step(const struct cvt_candidate *candidate, int lines, int vfreq, int vsync_width,
                         int prefer_wide, const struct videomode *mode);
/* The best usable row of the grabber's table, or NULL. */
const struct videomode *VESA_find_match(struct vgrabber *grabber, int lines, int vfreq, int interlace, int hpol,
                                        int vpol, int vsync_width, int prefer_wide);

/* 1 new mode in params, 0 the same mode as before, negative: no mode. */
int VESA_compute_VGA_parameters(struct vgrabber *grabber, struct vga_params *params, const struct videomode *mode);
int VESA_find_and_compute_VGA_parameters(struct vgrabber *grabber, struct vga_params *params, int lines, int vfreq,
                                         int interlace, int hpol, int vpol, int vsync_width);
int VESA_fill_DVI_parameters(struct vga_params *params, int width, int height, int vfreq, int hstart, int vstart,
                             int interlace);

void VESA_clear_gp(struct vga_params *params);
/* The 52-byte measurement block from measure_status on; measure_time
 * becomes never. */
void VESA_clear_vmeasurments(struct vga_params *params);
void gp_update_ycrgb_flags(struct vga_params *params);

/* Replaces row index of the grabber's own table. */
int vgrabber_set_vgamode(struct vgrabber *grabber, u32 index, const struct videomode *entry);

/* Piecewise-linear setting over rows {upper bound in kHz, numerator,
 * denominator, base}; row 0 gives the first lower bound. hz below row 0's
 * bound or above the last row's is taken at that bound. */
u32 clock_gen_lookup(const u32 (*rows)[4], u32 count, u32 hz);

#ifdef __cplusplus
}
#endif

#endif
