/* The video grabber record, its capture parameters and time-stamp
 * configuration, and the part of it the PCI card families share. The
 * grabber's behaviour belongs to the video grabber layer; the board's
 * bring-up fills the fields it owns. */
#ifndef MERLIN_VGRABBER_H
#define MERLIN_VGRABBER_H

#include <merlin/types.h>
#include <merlin/grabber.h>
#include <merlin/grab_buf.h>
#include <merlin/videomode.h>

#ifdef __cplusplus
extern "C" {
#endif

struct grab_protocol;
struct adc;
struct os_grabber;

/* 199 bytes, little-endian, as the parameter ioctls carry it. */
struct vga_params {
    u16 htotal;
    u16 reserved0;
    u8 clamp_placement;
    u8 clamp_duration;
    u8 phase;
    u8 gain[3];
    u8 offset[3];
    u8 analog_flags;
    u16 width;
    u16 height;
    u16 vinterlace;
    u16 field_height;
    u16 hstart;
    u8 vstart;
    u8 vinterlace8;
    u8 hinterlace;
    u8 hsync_threshold;
    u8 vsync_threshold;
    u8 noise_filter;
    u8 output_flags;
    /* The source size a digital front end measured (before a downscaler's
     * reduction); kept when the mode part is cleared. */
    u16 source_width;
    u16 source_height;
    u32 crop[4];
    u32 measure_status;
    u32 vfreq;
    s64 measure_time;
    u16 raw_length;
    u8 raw[34];
    struct videomode mode;
    u32 adapt_flags;
    u32 gp_flags;
    u32 last_format;
    u32 request_rect[4];
    s32 user_hshift;
    s32 user_vshift;
    s32 user_pll;
    u8 user_phase;
    u8 user_gain[3];
    u8 user_offset[3];
    u8 reserved2;
    u32 grab_width;
    u32 grab_height;
    u32 grab_rect[4];
} __attribute__((packed));

struct frame_stamp {
    u32 enable;
    u32 mode;
    u32 start;
    u32 x;
    u32 y;
    u32 cell;
    u32 fill;
    u32 grey_chroma;
    u32 bits;
    u64 value;
};

struct vgrabber {
    struct grabber base;
    struct vga_params params;
    u32 max_width;
    u32 max_height;
    struct grab_protocol *protocol;
    struct adc *adc;
    u8 edid_addr[2];
    u32 edid_chunk;
    u32 edid_write_delay;
    struct videomode *modes;
    u32 mode_count;
    s64 adapt_next;
    u32 adapt_period;
    u32 tune_interval;
    s32 adapt_fitness;
    u32 measure_interval;
    u32 mode_new;
    u32 params_dirty;
    u32 pll_tuned;
    u32 reset_mark;
    void *scaler;
    struct grab_frame_buf capture_buf;
    struct grab_frame_buf transform_buf;
    int (*interlace_hook)(struct vgrabber *grabber, const struct videomode *mode);
    void (*setparams_hook)(struct vgrabber *grabber, struct vga_params *params);
    int (*select_hook)(struct vgrabber *grabber);
    void (*pre_detect_hook)(struct vgrabber *grabber);
    void (*detect_hook)(struct vgrabber *grabber, int result);
    struct os_grabber *os_link;
    struct frame_stamp stamp;
    u32 downscale_mode;
};

/* What every PCI card family keeps behind the video grabber: the FPGA
 * output format last written (-1: write it again), when, and how often it
 * is refreshed. */
struct pci_vgrabber {
    struct vgrabber base;
    s32 fpga_format;
    s64 fpga_format_time;
    u32 fpga_format_refresh;
};

/* The video grabber layer's: takes the protocol and the front end over
 * (and deletes both when it fails). */
int vgrabber_init(struct vgrabber *grabber, struct board *board, const char *name, struct grab_protocol *protocol,
                  struct adc *adc);

#ifdef __cplusplus
}
#endif

#endif
