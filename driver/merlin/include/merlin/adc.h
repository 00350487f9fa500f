/* A video input's front end (the card family's object) as the board and
 * grabber layers see it. */
#ifndef MERLIN_ADC_H
#define MERLIN_ADC_H

#include <merlin/types.h>

#ifdef __cplusplus
extern "C" {
#endif

struct adc;
struct adc_io;
struct vgrabber;
struct vga_params;

struct adc_desc {
    const char *name;
    u32 flags;
    u32 max_pixel_rate;
    u8 default_phase;
    s16 ranges[14];
    int (*measure)(struct adc *adc, struct vga_params *params);
    int (*reset)(struct adc *adc, u32 kind);
    int (*select)(struct adc *adc);
    int (*control_query)(struct adc *adc, u32 selector, u32 *value);
    int (*control_set)(struct adc *adc, u32 selector, u32 value);
};

struct adc {
    const struct adc_desc *desc;
    struct adc_io *io;
    struct vgrabber *grabber;
    u32 rgb_calibration;
    u32 calibration_address;
    u32 sync_on_green;
    void (*free)(struct adc *adc);
};

#ifdef __cplusplus
}
#endif

#endif
