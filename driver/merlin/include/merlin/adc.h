/* A video input's front end: the chip family's descriptor (what the chip
 * can do, how its mode is measured), the chip access object with its
 * operation table (how it is set up, read and programmed), the generic
 * operations shared by the families, the digital-mode measurement from the
 * FPGA's signal statistics and the FPGA capture window. Callers use the
 * dispatchers here, which supply each absent slot's answer. */
#ifndef MERLIN_ADC_H
#define MERLIN_ADC_H

#include <merlin/types.h>

#ifdef __cplusplus
extern "C" {
#endif

struct adc;
struct adc_io;
struct board;
struct vgrabber;
struct vga_params;

/* adc_desc.flags */
#define ADC_FLAG_FIXED_LEVELS 0x001u /* gains and offsets fixed, no search */
#define ADC_FLAG_VGA 0x002u
#define ADC_FLAG_DVI 0x004u
#define ADC_FLAG_DUAL_LINK 0x008u
#define ADC_FLAG_COMPOSITE 0x010u
#define ADC_FLAG_NO_SYNC_STATUS 0x040u /* digital timings used without a sync report */
#define ADC_FLAG_PARAMS_WITHOUT_MODE 0x080u
#define ADC_FLAG_SDI 0x100u
#define ADC_FLAG_VIDEO 0x200u
#define ADC_FLAG_4K 0x400u

/* vga_params.measure_status, the mode kind */
#define ADC_MODE_ANALOG 0x01u
#define ADC_MODE_DIGITAL 0x02u
#define ADC_MODE_DECODER 0x08u
#define ADC_MODE_ENCRYPTED 0x10u

struct adc_desc {
    const char *name;
    u32 flags;
    u32 params_size; /* the chip block getparams fills; 0: none */
    int (*measure_mode)(struct adc *adc, struct vga_params *params);
    int (*reset)(struct adc *adc, u32 kind);
    int (*reselect)(struct adc *adc, u32 argument);
    int (*getparams)(struct adc *adc, void *buffer, u32 size);
    u32 (*property_support)(struct adc *adc, u32 property); /* bit 0 read, 1 write, 2 route first */
    int (*property_get)(struct adc *adc, u32 property, u32 *value);
    int (*property_set)(struct adc *adc, u32 property, u32 value);
    /* offset and gain search bounds, resolutions, fine deltas and steps,
     * the narrow-picture offset limit, the fixed sync width */
    s16 ranges[14];
    /* SDI families only: corrects the decoded mode */
    void (*adjust_mode)(struct adc *adc, const void *raw, void *mode);
    u32 max_pixel_rate; /* Hz; 0: no limit */
    u8 default_phase;   /* 0: 16 */
};

struct adc {
    const struct adc_desc *desc;
    struct adc_io *io; /* owned */
    struct vgrabber *grabber;
    void (*free)(struct adc *adc);
    u8 rgb_calib[4]; /* byte 0 = 1 when valid; red, green, blue gains in 1/128 */
    u32 calib_addr;  /* board-EEPROM address of the word; 0: none */
    u32 state;       /* chip-specific; non-zero: the sync was found on green */
};

/* The input's configuration words (behind the name and label of its
 * grabber descriptor). */
struct adc_io_config {
    u32 pixels_per_clock; /* 2 without a record */
    u32 pixel_count_divisor;
    u32 hstart_bias;     /* clocks, low 16 bits */
    u32 plane_alignment; /* bytes of the card's planar transfers; 0, 1: none */
};

/* The interfaces an io hands out are pointers to a slot holding one of
 * these; the function is called with that pointer. */
typedef u32 (*adc_colorspace_fn)(void *interface, u32 wanted);
typedef u32 (*adc_sync_fn)(void *interface);
#define ADC_INTERFACE_COLORSPACE 0
#define ADC_INTERFACE_SYNC 1

/* Colour-space codes a front end delivers to the FPGA. */
#define ADC_CS_UNKNOWN 0
#define ADC_CS_RGB_FULL 1
#define ADC_CS_YCBCR709_FULL 2
#define ADC_CS_YCBCR709_LIMITED 3
#define ADC_CS_YCBCR601_FULL 4
#define ADC_CS_YCBCR601_LIMITED 5
#define ADC_CS_RGB_LIMITED 6

struct adc_io_type {
    const char *name;
    void (*preinit)(struct adc_io *io);
    int (*init)(struct adc_io *io, struct vga_params *params);
    int (*get_timings)(struct adc_io *io, void *buffer, u32 size);
    int (*setparameters)(struct adc_io *io, struct vga_params *params, void *block, u32 length);
    void *(*interface)(struct adc_io *io, u32 kind);
    void (*periodic)(struct adc_io *io);
    u64 period; /* ms */
};

typedef u32 (*adc_pixel_count_fn)(struct adc_io *io, const struct vga_params *params, u32 width_ratio,
                                  u32 height_ratio);

struct adc_io {
    const struct adc_io_type *type;
    const struct adc_io_config *config;
    struct board *board;
    s32 addr; /* the chip's I2C device id */
    int (*adjust)(struct adc_io *io);
    void (*free)(struct adc_io *io);
    adc_pixel_count_fn pixel_count; /* NULL: the default count */
};

/* The digital receivers' timing record: ten 16-bit words of FPGA signal
 * statistics, the sync state and flags. */
#define ADC_DVI_TIMINGS_SIZE 22
#define ADC_DVI_STATS_SIZE 20
#define ADC_DVI_SYNC 20
#define ADC_DVI_FLAGS 21
#define ADC_DVI_ENCRYPTED 0x1u
#define ADC_DVI_YCBCR 0x2u
#define ADC_DVI_TWO_PIXELS 0x8u

/* ---- creation and release */
struct adc *adc_default_create(struct vgrabber *grabber, const struct adc_desc *desc, struct adc_io *io);
void adc_default_free(struct adc *adc);
/* Releases a front end through its own free; NULL is ignored. */
void adc_free(struct adc *adc);
struct adc_io *adc_io_default_create(struct board *board, const struct adc_io_type *type,
                                     const struct adc_io_config *config, s32 addr);
void adc_io_default_init(struct adc_io *io, struct board *board, const struct adc_io_type *type,
                         const struct adc_io_config *config, s32 addr, void (*free)(struct adc_io *io));
void adc_io_default_free(struct adc_io *io);
void adc_io_free(struct adc_io *io);
struct adc *adc_TFP403_create(struct vgrabber *grabber, struct adc_io *io);
extern const struct adc_desc adc_TFP403_desc;

/* ---- dispatch on a front end (absent slots: -EINVAL, or as noted) */
int adc_measure_mode(struct adc *adc, struct vga_params *params); /* -EFAULT */
int adc_reset(struct adc *adc, u32 kind);
int adc_reselect(struct adc *adc, u32 argument); /* 0 */
u32 adc_property_support(struct adc *adc, u32 property); /* 0 */
int adc_property_get(struct adc *adc, u32 property, u32 *value);
int adc_property_set(struct adc *adc, u32 property, u32 value);
u32 adc_flags(const struct adc *adc);

/* ---- dispatch on a chip io */
void adc_io_preinit(struct adc_io *io);
int adc_io_adjust(struct adc_io *io); /* 0 */
u32 adc_io_pixels_per_clock(const struct adc_io *io);
int adc_io_read(struct adc_io *io, u8 reg, u8 *buffer, u32 length);
int adc_io_setreg(struct adc_io *io, u8 reg, u8 value);
u32 adc_io_set_output_cs(struct adc_io *io, u32 wanted);
u32 adc_io_get_syncs(struct adc_io *io, u32 fallback);

/* ---- parameters and calibration */
int adc_setparameters(struct adc *adc, struct vga_params *params);
int adc_set_ioparams(struct adc *adc, struct vga_params *params);
int adc_init(struct adc *adc, struct vga_params *params);
int adc_write_rgb_calib(struct adc *adc, u32 word);

/* ---- digital-mode measurement */
int adc_get_dvi_timings(struct adc *adc, u8 *record);
void adc_convert_dvi_timings(u8 *record);
/* Whether a timing record's two fields have their vertical syncs apart
 * (0 for a record without a line length). */
int adc_dvi_interlaced(const u8 *record);
int adc_compute_dvi_parameters(struct adc *adc, struct vga_params *params, const u8 *record);
int adc_measure_dvi_mode(struct adc *adc, struct vga_params *params);
/* Appends a raw chip record to the measurement area, cut to the room. */
void adc_append_raw(struct vga_params *params, const void *record, u32 length);

/* ---- the FPGA capture window, signal statistics and sampling phase */
#define ADC_RATIO_ONE 0x10001u /* numerator in the low, denominator in the high 16 bits */
int fpga_reset_statistics(struct board *board);
int fpga_query_statistics(struct board *board, u8 *buffer, u32 length);
int fpga_collect_dvi_statistics(struct board *board, u8 *buffer, u32 length);
int analogchip_dvi_stats_changed(const u8 *old_stats, const u8 *new_stats);
int analogchip_setparameters_fpga_pixcnt(struct adc_io *io, struct vga_params *params, u32 sampling_mode,
                                         adc_pixel_count_fn pixel_count);
int analogchip_setparameters_fpga(struct adc_io *io, struct vga_params *params, u32 sampling_mode);
u32 analogchip_setparameters_fpga_pixcnt_default(struct adc_io *io, const struct vga_params *params,
                                                 u32 width_ratio, u32 height_ratio);
int adc_fpga_io_setparameters(struct adc_io *io, struct vga_params *params, void *block, u32 length);
int adc_fpga_io_adjust_phase(struct adc_io *io);

#ifdef __cplusplus
}
#endif

#endif
