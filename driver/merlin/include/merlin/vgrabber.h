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
#include <merlin/dma.h>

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

/* ---- the grab format word */
#define GRAB_FORMAT_CODE_MASK 0xFFFFu
#define GRAB_FORMAT_SCALE_MASK 0xF0000u
#define GRAB_FORMAT_SCALE_FILTER 0x80000u
#define GRAB_FORMAT_SCALE_CARD 0xD0000u
#define GRAB_FORMAT_ROTATE_MASK 0x300000u
#define GRAB_FORMAT_ROTATE_90 0x100000u
#define GRAB_FORMAT_ROTATE_90_SET 0x200000u /* 90 degrees with the direction flag set */
#define GRAB_FORMAT_ROTATE_180 0x300000u
#define GRAB_FORMAT_FORCE_PARAMS 0x40000000u
#define GRAB_FORMAT_FLIP 0x80000000u

/* Bits per pixel of a format word (0 for an unknown format). */
int grab_format_bpp(u32 format);

/* ---- grab requests */
#define GRAB_STATUS_OK 0
#define GRAB_STATUS_FAILED 1
#define GRAB_STATUS_BAD_ARGUMENT 2
#define GRAB_STATUS_TOO_SMALL 3
#define GRAB_STATUS_NO_MEMORY 4
#define GRAB_STATUS_NO_SIGNAL 5
#define GRAB_STATUS_OUT_OF_RANGE 6
#define GRAB_STATUS_NO_FRAME 7

struct grab_crop {
    s32 x;
    s32 y;
    u32 width;
    u32 height;
};

/* The fields and order of the 64-bit KESTREL_IOC_GRABFRAME2 payload. */
struct grab_request {
    u64 buffer;
    u32 buffer_size;
    u32 format;
    struct grab_crop crop;
    u32 mode_width;
    u32 mode_height;
    u32 mode_vfreq;
    u32 image_length;
    u32 status;
};

/* 84 bytes, the layout of the KESTREL_IOC_GRABFRAME3 payload. */
struct grab_request_ext {
    u64 kernel_buffer;
    u32 buffer_size;
    u32 frame_width;
    u32 frame_height;
    u32 format;
    u32 crop[4];
    u32 place[4];
    u32 mode_width;
    u32 mode_height;
    u32 mode_vfreq;
    u64 timestamp;
    u32 image_length;
    u32 status;
} __attribute__((packed));

/* ---- the object, parameters and mode upkeep */
typedef int (*vgrabber_io_fn)(struct vgrabber *grabber, void *arg);
/* fn(grabber, arg) under the board's hardware-access lock. */
int vgrabber_perform_io(vgrabber_io_fn fn, struct vgrabber *grabber, void *arg);
typedef int (*vgrabber_read_fn)(struct vgrabber *grabber, struct vga_params *params, u32 format,
                                struct mem_ptr destination, u32 size);
/* For the card families' image readers: -ENODEV when no frame can be
 * grabbed now, else read() with the grabber selected, under the board lock. */
int vgrabber_read_image_locked(vgrabber_read_fn read, struct vgrabber *grabber, struct vga_params *params,
                               u32 format, struct mem_ptr destination, u32 size);
void vgrabber_deinit(struct vgrabber *grabber);
void vgrabber_select(struct vgrabber *grabber);
int vgrabber_default_init_hw(struct grabber *grabber);
int vgrabber_set_vga_params(struct vgrabber *grabber, struct vga_params *params);
void vgrabber_apply_vga_params(struct vgrabber *grabber);
/* With the board lock held: 1 mode (re)applied, 0 unchanged, or the error. */
int vgrabber_detect_video_mode(struct vgrabber *grabber);
int vgrabber_mode_detection_needed(struct vgrabber *grabber);
/* out: width, height, vfreq (mHz). */
int vgrabber_get_vm(struct vgrabber *grabber, u32 *out);
int vgrabber_detect_vm(struct vgrabber *grabber, u32 *out);
int grab_check_gp(const struct vga_params *params);
int vgrabber_hinterlaces_fn(struct vgrabber *grabber, const struct videomode *mode);
void vgrabber_get_max_frame(struct vgrabber *grabber, u32 *width, u32 *height);
u32 vgrabber_get_max_frame_size(struct vgrabber *grabber);
/* Whether a width x height picture in the format fits the largest frame
 * the grabber delivers (sizes in 64 bits); its byte count into bytes. */
int vgrabber_frame_fits(struct vgrabber *grabber, u64 width, u64 height, u32 format, u64 *bytes);
/* A capture-parameter record from user space: its sizes are the grabber's
 * to bound. 0 or -EINVAL. */
int vgrabber_check_user_params(struct vgrabber *grabber, const struct vga_params *params);
/* rect (x, y, width, height) is normalised in place; 1 when the applied
 * crop changed. */
int gp_crop_apply(struct vga_params *params, u32 *rect, u32 format);

/* ---- ioctls, properties and EDID */
int vgrabber_ioctl_fn(struct grabber *grabber, unsigned int cmd, void *payload, u32 size);
int vgrabber_get_property_fn(struct grabber *grabber, struct CapkitProperty *record);
int vgrabber_set_property_fn(struct grabber *grabber, struct CapkitProperty *record);
int vgrabber_get_grabparams(struct vgrabber *grabber, CapkitGrabParams *record, int refresh);
void vgrabber_set_grabparams(struct vgrabber *grabber, const CapkitGrabParams *record);
int vgrabber_get_EDID(struct vgrabber *grabber, u8 *buffer, u32 length);
int vgrabber_write_EDID(struct vgrabber *grabber, const u8 *data);
int vgrabber_get_all_video_formats(struct vgrabber *grabber, u32 *formats);
/* The standard horizontal start of a mode and the sync width it counts
 * from (the front end's fixed one or the mode's). */
s32 vgrabber_standard_hstart(struct vgrabber *grabber, const struct videomode *mode, s32 *sbase, s32 *lead);

/* ---- the grab path */
int ioctl_grabframe_user(struct vgrabber *grabber, struct grab_request *request);
int vgrabber_capture(struct vgrabber *grabber, struct grab_request *request, void __user *user_buffer);
int vgrabber_grab(struct vgrabber *grabber, struct grab_request *request, void __user *user_buffer);
/* One wait of up to 500 ms for the board io's next image, without the
 * board lock: 0 or the waiter's error (-ETIMEDOUT without one). */
int vgrabber_wait_image(struct vgrabber *grabber);
int kslcom_grab_frame_user_ext(struct vgrabber *grabber, struct grab_request_ext *request, void __user *user_buffer);
int insert_timestamp(u64 value, u8 *const *planes, const u32 *pitches, u32 x, u32 y, u32 format, u32 cell, u32 fill,
                     u32 grey_chroma, u32 bits);
int insert_timestamp_user(u64 value, u8 __user *const *planes, const u32 *pitches, u32 x, u32 y, u32 format, u32 cell,
                          u32 fill, u32 grey_chroma, u32 bits);
int extract_timestamp(u64 *value, const u8 *const *planes, const u32 *pitches, u32 x, u32 y, u32 format, u32 cell,
                      u32 fill, u32 bits);

/* ---- analog tuning */
struct adapt_ctx;
void vgrabber_adjust_grab_params(struct vgrabber *grabber, s64 now);
void adapt_video_params_manual(struct vgrabber *grabber, u32 mask);
int adapt_video_params_auto(struct vgrabber *grabber, u32 mask);
int adapt_pll(struct vgrabber *grabber);
int adapt_hskip(struct vgrabber *grabber);
int adapt_picture_fitness(struct vgrabber *grabber, s32 *edges);
int adapt_colordistribution(const u8 *pixels, u32 count, int *clipped);
u32 adapt_sharpness(const u8 *pixels, u32 count);
s64 adapt_stability(const u8 *first, const u8 *second, u32 length, u32 stride);
struct adapt_ctx *adapt_init(struct vgrabber *grabber, u32 format);
void adapt_deinit(struct adapt_ctx *ctx);
int adapt_retrieve_image(struct adapt_ctx *ctx);
u32 adapt_calc_pixbuflen(struct vgrabber *grabber, struct vga_params *params);
void adapt_crop_apply(struct vgrabber *grabber, struct vga_params *params, u32 *rect, u32 format);

#ifdef __cplusplus
}
#endif

#endif
