/* The SDI receiver front ends over the FPGA's OSPREY block: the SDI
 * record (statistics plus the decoded format, flags and payload), format
 * and rate decoding, the SI5324 clock chip re-programmed by rate class,
 * and the LMH1219 cable equaliser that tells the 4K inputs whether a
 * signal is present. */
#ifndef MERLIN_ADC_SDI_H
#define MERLIN_ADC_SDI_H

#include <merlin/adc.h>

#ifdef __cplusplus
extern "C" {
#endif

struct fpga_scaler_mode;

#define OSPREY_TIMINGS_SIZE 24
#define OSPREY_STATS_SIZE 23
#define OSPREY_CODE 20
#define OSPREY_FLAGS 21
#define OSPREY_STABLE 22
#define OSPREY_PAYLOAD 23
#define OSPREY_PAYLOAD_YCBCR 0x02
#define OSPREY_PERIOD_MS 2000
#define SI5324_LIST_PAIRS 43
#define SI5324_RATE_LIST_PAIRS 14

struct si5324_pair {
    u8 reg;
    u8 value;
};

struct OSPREY_io {
    struct adc_io head;
    u8 stats_cache[OSPREY_TIMINGS_SIZE]; /* the last SDI record */
    adc_colorspace_fn colorspace_fn;
    u8 clock_id;   /* the SI5324's device id; 0: none */
    u8 clock_rate; /* the rate class last programmed into it */
    const struct si5324_pair *clock_table;
    u32 clock_table_len;
    struct adc_io *equaliser_io; /* owned; NULL: none */
};

struct LMH1219_io {
    struct adc_io head;
    adc_sync_fn syncs_fn;
};

extern const struct adc_desc adc_OSPREY_desc;
extern const struct adc_desc adc_OSPREY_4K_desc;
extern const struct adc_io_type adc_OSPREY_video_io_type;
extern const struct adc_io_type adc_OSPREY_gen_io_type;
extern const struct adc_io_type adc_OSPREY_4K_video_io_type;
extern const struct adc_io_type adc_OSPREY_4K_gen_io_type;
extern const struct adc_io_type adc_LMH1219_helper_io_type;
extern const struct si5324_pair SI5324_video_list[SI5324_LIST_PAIRS];
extern const struct si5324_pair SI5324_gen_list[SI5324_LIST_PAIRS];
extern const struct si5324_pair SI5324_sd_list[SI5324_RATE_LIST_PAIRS];
extern const struct si5324_pair SI5324_hd_list[SI5324_RATE_LIST_PAIRS];
extern const struct si5324_pair SI5324_3g_list[SI5324_RATE_LIST_PAIRS];

struct adc *adc_OSPREY_create(struct vgrabber *grabber, struct adc_io *io);
struct adc *adc_OSPREY_4K_create(struct vgrabber *grabber, struct adc_io *io);

/* The creators take ownership of the equaliser io, also when they fail. */
struct adc_io *adc_OSPREY_io_new_full(struct board *board, const struct adc_io_type *type,
                                      const struct adc_io_config *config, s32 addr, s32 clock_id,
                                      int (*adjust)(struct adc_io *io), const struct si5324_pair *clock_table,
                                      u32 clock_table_len, struct adc_io *equaliser_io);
struct adc_io *adc_OSPREY_io_new(struct board *board, const struct adc_io_type *type,
                                 const struct adc_io_config *config, s32 addr, s32 clock_id,
                                 struct adc_io *equaliser_io);
struct adc_io *adc_OSPREY_io_create(struct board *board, const struct adc_io_config *config, s32 addr, s32 clock_id);
struct adc_io *adc_OSPREY_gen_io_create(struct board *board, const struct adc_io_config *config, s32 addr,
                                        s32 clock_id);
struct adc_io *adc_OSPREY_4K_io_create(struct board *board, const struct adc_io_config *config, s32 addr,
                                       s32 clock_id, struct adc_io *equaliser_io);
struct adc_io *adc_OSPREY_4K_gen_io_create(struct board *board, const struct adc_io_config *config, s32 addr,
                                           s32 clock_id);
void OSPREY_io_free(struct adc_io *io);
struct adc_io *adc_LMH1219_io_create_helper(struct board *board, s32 addr);
void lmh1219_io_free(struct adc_io *io);

/* Width, height and rate in tenths of a hertz (fields when interlaced) of
 * a format code and its flags: 1, or 0 when not supported. */
int OSPREY_decode_format(u8 code, u8 flags, struct fpga_scaler_mode *mode);
void adc_OSPREY_adjust_mode(struct adc *adc, const void *record, void *mode);
void adc_OSPREY_4K_adjust_mode(struct adc *adc, const void *record, void *mode);
int OSPREY_measure_mode(struct adc *adc, struct vga_params *params);

void *OSPREY_adc_io_interface(struct adc_io *io, u32 kind);
u32 OSPREY_io_set_output_colorspace(void *interface, u32 wanted);
void OSPREY_clear_timings(struct adc_io *io, u8 *record);
int OSPREY_adc_io_get_timings(struct adc_io *io, void *buffer, u32 size);
int OSPREY_4K_adc_io_get_timings(struct adc_io *io, void *buffer, u32 size);
int OSPREY_adc_io_init(struct adc_io *io, struct vga_params *params);
int OSPREY_adc_io_setparameters(struct adc_io *io, struct vga_params *params, void *block, u32 length);
int OSPREY_4K_adc_io_setparameters(struct adc_io *io, struct vga_params *params, void *block, u32 length);
void OSPREY_adc_io_periodic(struct adc_io *io);
int SI5324_set_registers_n(struct adc_io *io, const struct si5324_pair *table, u32 pairs);

int lmh1219_get_bits(struct adc_io *io, u8 mask, u8 shift);
int lmh1219_put_bits(struct adc_io *io, u8 reg, u8 value, u8 mask);
u32 lmh1219_get_syncs_iface(void *interface);
void *lmh1219_io_interface(struct adc_io *io, u32 kind);

#ifdef __cplusplus
}
#endif

#endif
