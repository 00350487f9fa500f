/* The composite front end: several member front ends behind one
 * connector look like one to the core. It keeps one member current,
 * forwards every operation to it and, when it finds no signal, tries the
 * others in turn. */
#ifndef MERLIN_ADC_SWITCH_H
#define MERLIN_ADC_SWITCH_H

#include <merlin/adc.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Routes the board to the member: non-zero when it may be used, 0 refuses. */
typedef int (*adc_switch_select_fn)(struct adc *member, u32 argument, u32 initialised);

/* (grabber, member, select, member, select, ..., NULL): takes the members
 * over, also when it fails. */
struct adc *adc_switch_create(struct vgrabber *grabber, struct adc *first, adc_switch_select_fn select, ...);
void adc_switch_free(struct adc *adc);
int adc_switch_select(struct adc *adc, s32 index);
u32 adc_switch_get_count(struct adc *adc);
s32 adc_switch_get_current_index(struct adc *adc);
struct adc *adc_switch_get_at(struct adc *adc, s32 index);
struct adc_io *adc_switch_io_get_at(struct adc_io *io, s32 index);

int adc_switch_measure_mode(struct adc *adc, struct vga_params *params);
int adc_switch_reset(struct adc *adc, u32 kind);
int adc_switch_reselect(struct adc *adc, u32 argument);
int adc_switch_getparams(struct adc *adc, void *block, u32 size);
u32 adc_switch_property_support(struct adc *adc, u32 property);
int adc_switch_property_get(struct adc *adc, u32 property, u32 *value);
int adc_switch_property_set(struct adc *adc, u32 property, u32 value);

void adc_switch_preinit(struct adc_io *io);
int adc_switch_io_init(struct adc_io *io, struct vga_params *params);
int adc_switch_io_get_timings(struct adc_io *io, void *buffer, u32 size);
int adc_switch_io_setparameters(struct adc_io *io, struct vga_params *params, void *block, u32 length);
void *adc_switch_io_interface(struct adc_io *io, u32 kind);

#ifdef __cplusplus
}
#endif

#endif
