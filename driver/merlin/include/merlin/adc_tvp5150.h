/* The composite and S-Video decoder front end (TVP5150): a firmware patch
 * sent over I2C before use, lock and colour standard from the decoder's
 * status, and a fixed picture from one of two built-in mode entries. */
#ifndef MERLIN_ADC_TVP5150_H
#define MERLIN_ADC_TVP5150_H

#include <merlin/adc.h>

#ifdef __cplusplus
extern "C" {
#endif

struct videomode;

#define TVP5150_DEFAULT_ADDR 0x5D
#define TVP5150_TIMINGS_SIZE 2
#define TVP5150_FIRMWARE_SIZE 6051

/* The decoder patch, opaque data generated at build time. */
extern const u8 TVP5150_firmware[TVP5150_FIRMWARE_SIZE];

extern const struct adc_desc adc_TVP5150_desc;
extern const struct adc_io_type adc_TVP5150_io_type;
/* The 525-line and 625-line entries. */
extern const struct videomode TVP5150_mode_525;
extern const struct videomode TVP5150_mode_625;

struct adc_io *adc_TVP5150_io_create(struct board *board, const struct adc_io_config *config, s32 addr);
struct adc *adc_TVP5150_create(struct vgrabber *grabber, struct adc_io *io);
/* The core's creator of the default decoder input (grabber, configuration). */
struct adc *adc_TVP5150_create_default(struct vgrabber *grabber, const void *config);

void TVP5150_io_preinit(struct adc_io *io);
int TVP5150_io_init(struct adc_io *io, struct vga_params *params);
int TVP5150_io_get_timings(struct adc_io *io, void *buffer, u32 size);
int TVP5150_io_setparameters(struct adc_io *io, struct vga_params *params, void *block, u32 length);
int TVP5150_measure_mode(struct adc *adc, struct vga_params *params);

u32 TVP5150_property_support(struct adc *adc, u32 property);
int TVP5150_property_get(struct adc *adc, u32 property, u32 *value);
int TVP5150_property_set(struct adc *adc, u32 property, u32 value);

#ifdef __cplusplus
}
#endif

#endif
