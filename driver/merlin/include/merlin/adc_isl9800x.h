/* The analog RGB front ends: ISL98001 and ISL98002 digitisers behind one
 * descriptor. The FPGA counts line and frame timing, the chip reports the
 * syncs it sees, and the mode table finds the standard mode that fits. */
#ifndef MERLIN_ADC_ISL9800X_H
#define MERLIN_ADC_ISL9800X_H

#include <merlin/adc.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The analog timing record get_timings fills. */
#define ISL9800X_TIMINGS_SIZE 12
#define ISL9800X_DEFAULT_ADDR 0x4C
#define ISL9800X_CALIB_ADDR 24

struct ISL9800x_io {
    struct adc_io head;
    u8 sync_type; /* the type last programmed into the chip; 4 at creation */
    adc_colorspace_fn colorspace_fn; /* ISL98002 only */
};

extern const struct adc_desc adc_ISL9800x_desc;
extern const struct adc_io_type adc_ISL98001_io_type;
extern const struct adc_io_type adc_ISL98002_io_type;

struct adc *adc_ISL9800x_create(struct vgrabber *grabber, struct adc_io *io, u32 eeprom_addr);
struct adc *adc_ISL9800x_create_default(struct vgrabber *grabber, struct adc_io *io);
/* The core's creator of the default analog input (grabber, configuration). */
struct adc *adc_ISL98001_create_default(struct vgrabber *grabber, const void *config);

struct adc_io *ISL9800x_io_create(struct board *board, const struct adc_io_type *type,
                                  const struct adc_io_config *config, s32 addr, adc_colorspace_fn colorspace);
void ISL9800x_io_free(struct adc_io *io);
struct adc_io *adc_ISL98001_io_create(struct board *board, const struct adc_io_config *config, s32 addr);
struct adc_io *adc_ISL98002_io_create(struct board *board, const struct adc_io_config *config, s32 addr);

u32 ISL98002_adc_colorspace_set_output_cs(void *interface, u32 wanted);
/* 0 separate syncs, 1 composite sync, 2 or 3 sync on green, 4 none. */
u8 ISL98002_detect_sync_type(u8 status1, u8 status2);
int ISL9800x_reset(struct adc *adc, u32 kind);
/* The record's frame rate in millihertz; 0 without an FPGA or a count. */
u32 ISL9800x_vfreq(struct adc *adc, const u8 *record);
int ISL9800x_measure_mode(struct adc *adc, struct vga_params *params);

int ISL98001_io_init(struct adc_io *io, struct vga_params *params);
int ISL98002_io_init(struct adc_io *io, struct vga_params *params);
int ISL9800x_io_get_timings(struct adc_io *io, void *buffer, u32 size);
int ISL9800x_io_setparameters(struct adc_io *io, struct vga_params *params, void *block, u32 length);
void *ISL9800x_io_interface(struct adc_io *io, u32 kind);

#ifdef __cplusplus
}
#endif

#endif
