/* Audio embedded in digital video (HDMI, SDI): the FPGA-side audio io both
 * share (format lists, sample-size programming, capture enable, muting, a
 * silence generator for a mismatched rate) and its two variants, the HDMI
 * receiver's "ADV761X(audio)" and the FPGA SDI block's "OSPREY(audio)". */
#ifndef MERLIN_ACODEC_FPGA_H
#define MERLIN_ACODEC_FPGA_H

#include <merlin/acodec.h>

#ifdef __cplusplus
extern "C" {
#endif

struct ADV761X;

/* FPGA audio registers (8-bit). */
#define ACODEC_FPGA_SDI_CONTROL 0x00
#define ACODEC_FPGA_SDI_STATUS 0x19  /* bits 0, 1: audio present */
#define ACODEC_FPGA_SDI_RATE 0x1C    /* 0 48000, 1 44100, 2 32000 */
#define ACODEC_FPGA_AUDIO_CONTROL 0x1D
#define ACODEC_FPGA_PAUSE 0x68
#define ACODEC_FPGA_AUDIO_CAPS 0x71
#define ACODEC_FPGA_AUDIO_RESET 0x93

#define ACODEC_FPGA_MUTE 0x01    /* the FPGA outputs silence */
#define ACODEC_FPGA_CAPTURE 0x02
#define ACODEC_FPGA_RESET 0x04
#define ACODEC_FPGA_PAUSED 0x40

/* Capability byte. */
#define ACODEC_FPGA_CAP_VALID 0x01    /* the FPGA audio block is present */
#define ACODEC_FPGA_CAP_48K 0x02      /* 48000 Hz whatever the input rate */
#define ACODEC_FPGA_CAP_SILENCE 0x04  /* mute by register alone, silence formats offered */

struct acodec_fpga_sample_size {
    u8 bits;
    u8 value;
};

/* Where the FPGA takes the sample size (mask 0: nowhere). */
struct acodec_fpga_api {
    const struct acodec_fpga_sample_size *sizes;
    u32 count;
    u8 reg;
    u8 mask;
};

extern const struct acodec_fpga_api acodec_fpga_api_v2;
extern const struct acodec_fpga_api acodec_fpga_api_v1a;
extern const struct acodec_fpga_api acodec_fpga_api_v1b;
extern const struct acodec_fpga_api acodec_fpga_api_unused;

/* A board's FPGA audio, supplied by its family. */
struct acodec_fpga_config {
    const struct acodec_fpga_api *api;
    u8 default_caps; /* when the FPGA reports none */
    u32 silence_rate; /* 0: 48000 */
};

struct acodec_fpga_io {
    struct acodec_io head;
    struct aformat detected; /* all 0 without a signal */
    struct aformat format;   /* rate 0 while stopped */
    const struct acodec_fpga_config *config;
    u8 caps;
    u32 mute_mask; /* bit n: channel n muted by the user */
};

struct acodec_io *acodec_io_create_ADV761x(struct ADV761X *receiver, u8 address,
                                           const struct acodec_fpga_config *config);
struct acodec_io *acodec_io_create_OSPREY(struct board *target, const struct acodec_fpga_config *config);

struct acodec_io *acodec_fpga_io_create(struct board *target, u8 address, const struct acodec_fpga_config *config,
                                        const struct acodec_io_type *type);
void acodec_fpga_io_init(struct acodec_fpga_io *io, struct board *target, u8 address,
                         const struct acodec_fpga_config *config, const struct acodec_io_type *type,
                         void (*free)(struct acodec_io *io));

/* The shared operations the variants' tables use. */
int acodec_fpga_io_generate_formats(struct acodec_io *io, const u32 *rates, struct aformat **list);
int acodec_fpga_io_default_init(struct acodec_io *io);
int acodec_fpga_io_default_get_formats(struct acodec_io *io, struct aformat **list);
int acodec_fpga_io_default_silence_formats(struct acodec_io *io, struct aformat **list);
int acodec_fpga_io_default_set_format(struct acodec_io *io, const struct aformat *format);
int acodec_fpga_io_default_set_mute(struct acodec_io *io, int channel, int on);
int acodec_fpga_io_detect_mode(struct acodec_io *io, int input, struct amode *mode);
void acodec_fpga_io_mute_check(struct acodec_io *io);
int acodec_fpga_io_mute_on(struct acodec_io *io, const struct aformat *format);
int acodec_fpga_io_mute_off(struct acodec_io *io);

/* The board's FPGA audio path. */
int acodec_fpga_set_mute(struct board *target, int on);
void acodec_fpga_reset(struct board *target);
int acodec_fpga_pause(struct board *target);  /* 1 paused now, 0 already */
int acodec_fpga_resume(struct board *target);

#ifdef __cplusplus
}
#endif

#endif
