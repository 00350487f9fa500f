/* The HDMI and DVI receiver front ends over ADV761X chips: "ADV7611" (one
 * receiver), "ADV7611(DL)" (two receivers on the links of a dual-link DVI
 * connector) and "ADV7619" (4K, three output modes chosen by TMDS clock and
 * picture height). Their modes are measured from the FPGA statistics by
 * adc_measure_dvi_mode. The chips belong to the board's family record. */
#ifndef MERLIN_ADC_HDMI_H
#define MERLIN_ADC_HDMI_H

#include <merlin/types.h>
#include <merlin/adc.h>

#ifdef __cplusplus
extern "C" {
#endif

struct ADV761X;
struct board;
struct vgrabber;

/* Byte 0 the sync state of the last collection, bytes 1-20 its statistics. */
#define ADV761X_STATS_CACHE 21

/* ADV7619 output modes */
#define ADV7619_MODE_SD 1      /* field height below 720 lines */
#define ADV7619_MODE_HD 2      /* or above 170 MHz with deep colour */
#define ADV7619_MODE_2PIXEL 3  /* above 170 MHz: two pixels per clock, converter bypassed */

struct ADV761X_adc_io {
    struct adc_io head;
    struct ADV761X *chip; /* the interfaces find it right before them */
    adc_colorspace_fn colorspace_fn;
    adc_sync_fn syncs_fn;
    struct ADV761X *io_chip;
    u32 mode; /* ADV7619: 0 until init */
    u8 stats_cache[ADV761X_STATS_CACHE];
};

struct ADV7611_DL_io {
    struct adc_io head;
    adc_colorspace_fn colorspace_fn;
    adc_sync_fn syncs_fn;
    struct ADV761X *chip_a;
    struct ADV761X *chip_b;
    u8 stats_cache[ADV761X_STATS_CACHE];
};

extern const struct adc_desc adc_ADV7611_desc;
extern const struct adc_desc adc_ADV7611_DL_desc;
extern const struct adc_desc adc_ADV7619_desc;
extern const struct adc_io_type ADV7611_adc_io_type;
extern const struct adc_io_type ADV7611_DL_io_type;
extern const struct adc_io_type ADV7619_adc_io_type;

/* The io is consumed, as by adc_default_create. */
struct adc *adc_ADV7611_create(struct vgrabber *grabber, struct adc_io *io);
struct adc *adc_ADV7611_DL_create(struct vgrabber *grabber, struct adc_io *io);
struct adc *adc_ADV7619_create(struct vgrabber *grabber, struct adc_io *io);

struct adc_io *adc_ADV7611_io_create(struct board *board, const struct adc_io_config *config, struct ADV761X *chip);
struct adc_io *adc_ADV7619_io_create(struct board *board, const struct adc_io_config *config, struct ADV761X *chip);
struct adc_io *adc_ADV7611_DL_io_create(struct board *board, const struct adc_io_config *config,
                                        struct ADV761X *chip_a, struct ADV761X *chip_b);
void ADV761X_io_init(struct ADV761X_adc_io *io, const struct adc_io_type *type, const struct adc_io_config *config,
                     struct board *board, struct ADV761X *chip, void (*free)(struct adc_io *io),
                     adc_colorspace_fn colorspace_fn, adc_sync_fn syncs_fn);

/* ---- interfaces */
void *ADV761X_adc_io_interface(struct adc_io *io, u32 kind);
void *ADV7611_DL_interface(struct adc_io *io, u32 kind);
u32 ADV761X_adc_colorspace_set_output_cs(void *interface, u32 wanted);
u32 ADV7619_io_set_output_colorspace(void *interface, u32 wanted);
u32 ADV7611_DL_set_output_colorspace(void *interface, u32 wanted);
u32 ADV761X_adc_syncs(void *interface);
u32 ADV7611_DL_syncs(void *interface);
/* Locked with a TMDS clock of at most 165 MHz. */
int ADV7611_get_syncs(struct ADV761X *chip);

/* ---- set-up, timings and parameters */
void ADV7611_init_fpga(struct board *board);
void ADV7611_init_i2c(struct ADV761X *chip);
int ADV7611_adc_io_init(struct adc_io *io, struct vga_params *params);
int ADV7611_DL_init(struct adc_io *io, struct vga_params *params);
int ADV7619_adc_io_init(struct adc_io *io, struct vga_params *params);
void ADV7619_init_diff(struct ADV761X *chip, u32 mode);
/* 1 when FPGA register 192 was written, 0 when it held the wanted value. */
int ADV7619_adc_adjust_fpga_format(struct board *board, u32 mode, const u8 *record);
void ADV7611_fpga_get_timings(struct adc_io *io, u8 *cache, u32 sync, u8 *record);
int ADV7611_adc_io_get_timings(struct adc_io *io, void *buffer, u32 size);
int ADV7611_DL_get_timings(struct adc_io *io, void *buffer, u32 size);
int ADV7619_adc_io_get_timings(struct adc_io *io, void *buffer, u32 size);
void ADV7611_DL_set_outputs(struct ADV7611_DL_io *io, u32 sync);
int ADV7611_DL_setparameters(struct adc_io *io, struct vga_params *params, void *block, u32 length);
int ADV7619_adc_io_setparameters(struct adc_io *io, struct vga_params *params, void *block, u32 length);
void ADV7611_adc_io_free(struct adc_io *io);
void ADV7619_adc_io_free(struct adc_io *io);
void ADV7611_DL_free(struct adc_io *io);

#ifdef __cplusplus
}
#endif

#endif
