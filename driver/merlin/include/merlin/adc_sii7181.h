/* The SiI7181 dual-link DVI receiver front end: the link mode chosen by a
 * front-end property (automatic, single, dual) and programmed into the
 * chip and the FPGA's link select; the mode measured from the FPGA's
 * statistics with the shared digital computation. */
#ifndef MERLIN_ADC_SII7181_H
#define MERLIN_ADC_SII7181_H

#include <merlin/adc.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SII7181_ADDR 0x3C
#define SII7181_PROPERTY_LINK_MODE 1
#define SII7181_LINK_AUTO 0
#define SII7181_LINK_SINGLE 1
#define SII7181_LINK_DUAL 2
/* The harrier bridge's GPIO input (BAR 4) carrying the receiver's link syncs. */
#define HARRIER_BRIDGE_BAR 4
#define HARRIER_GPIO_INPUT 0xA10

struct SiI7181_adc {
    struct adc head;
    u32 link_mode; /* SII7181_LINK_* */
};

struct SiI7181_io {
    struct adc_io head;
    u8 link_mode; /* the mode last handed down by setparameters */
    u8 stats_cache[ADC_DVI_STATS_SIZE];
};

/* The family's io tables add a sync-reading slot to the short form. */
struct SiI7181_io_type {
    struct adc_io_type base;
    u32 (*getsyncs)(struct adc_io *io);
};

extern const struct adc_desc adc_SiI7181_desc;
extern const struct SiI7181_io_type adc_SiI7181_io_type;
extern const struct SiI7181_io_type adc_SiI7181_harrier_io_type;

struct adc *adc_SiI7181_create(struct vgrabber *grabber, struct adc_io *io);
void SiI7181_free(struct adc *adc);
struct adc_io *SiI7181_io_create(struct board *board, const struct adc_io_config *config,
                                 const struct SiI7181_io_type *type);
void SiI7181_io_free(struct adc_io *io);
struct adc_io *adc_SiI7181_io_create(struct board *board, const struct adc_io_config *config);

int SiI7181_getparams(struct adc *adc, void *block, u32 size);
u32 SiI7181_property_support(struct adc *adc, u32 property);
int SiI7181_property_get(struct adc *adc, u32 property, u32 *value);
int SiI7181_property_set(struct adc *adc, u32 property, u32 value);

/* Sync state: 0 none, 1 link A, 2 link B, 3 both. */
int SiI7181_io_getSyncs(struct adc_io *io, u32 *out);
u32 harrier_Si7181_getsyncs(struct adc_io *io);
/* 1, or 0 for an unknown mode. */
int SiI7181_setDviLinkMode(struct adc_io *io);

int SiI7181_io_init(struct adc_io *io, struct vga_params *params);
int SiI7181_io_setparameters(struct adc_io *io, struct vga_params *params, void *block, u32 length);
int SiI7181_io_get_timings(struct adc_io *io, void *buffer, u32 size);
int harrier_SiI7181_get_timings(struct adc_io *io, void *buffer, u32 size);

#ifdef __cplusplus
}
#endif

#endif
