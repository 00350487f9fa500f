/* The FPGA colour-space converter of the PCIe families (a 3x3 matrix and
 * three offsets chosen by the input colour space and the FPGA output
 * format, loaded over I2C) and the 4K family's downscaler. */
#ifndef MERLIN_CSC_H
#define MERLIN_CSC_H

#include <merlin/types.h>

#ifdef __cplusplus
extern "C" {
#endif

struct board;
struct fpga_scaler;
struct fpga_scaler_mode;
struct vgrabber;
struct vga_params;

#define PCSC_WORDS 12
#define PCSC_BYTES (PCSC_WORDS * 4)
#define PCSC_I2C_DEVICE 0x61

/* Nine Q15 coefficients in the converter's order, then three offsets
 * scaled by 32768; sent as little-endian words. */
struct pcsc_matrix {
    const char *name;
    s32 words[PCSC_WORDS];
};

extern const struct pcsc_matrix pcsc_matrix_identity;
extern const struct pcsc_matrix pcsc_matrix_RGB_to_YPbPr_709_full;
extern const struct pcsc_matrix pcsc_matrix_YPbPr_709_clamp_to_YPbPr_709_full;
extern const struct pcsc_matrix pcsc_matrix_YPbPr_601_to_YPbPr_709_full;
extern const struct pcsc_matrix pcsc_matrix_YPbPr_601_clamp_to_YPbPr_709_full;
extern const struct pcsc_matrix pcsc_matrix_RGB_clamp_to_YPbPr709_full;
extern const struct pcsc_matrix pcsc_matrix_YPbPr_709_full_to_RGB;
extern const struct pcsc_matrix pcsc_matrix_YPbPr_709_clamp_to_RGB;
extern const struct pcsc_matrix pcsc_matrix_YPbPr_601_full_to_RGB;
extern const struct pcsc_matrix pcsc_matrix_YPbPr_601_clamp_to_RGB;
extern const struct pcsc_matrix pcsc_matrix_RGB_clamp_to_RGB;

/* 1 RGB, 2 YUV output, 0 for a format outside both (logged). */
u32 fpga_get_grabformat_colorspace(u32 fpga_format);
const struct pcsc_matrix *fpga_pcsc_matrix_select(u32 colorspace, u32 fpga_format);
const char *fpga_pcsc_matrix_name(const struct pcsc_matrix *matrix);
/* The I2C result; -EINVAL for no matrix. */
int fpga_pcsc_matrix_apply(struct board *board, const struct pcsc_matrix *matrix);

/* ---- the 4K downscaler (FPGA registers 0x5B to 0x67) */
#define FPGA_SCALER_OUT_WIDTH 1920
#define FPGA_SCALER_OUT_HEIGHT 1080
extern const struct fpga_scaler_type fpga_scaler_4k_type;
struct fpga_scaler *fpga_scaler_4k_create(void);
int fpga_scaler_4k_adjust_mode(struct fpga_scaler *scaler, struct vgrabber *grabber, struct fpga_scaler_mode *mode);
void fpga_scaler_4k_update_params(struct fpga_scaler *scaler, struct vgrabber *grabber, u32 flags,
                                  struct vga_params *params);
/* record: the parameters from their picture size on (vga_params byte 14). */
int fpga_scaler_4k_io_setparameters(struct fpga_scaler *scaler, struct board *board, const void *record);

#ifdef __cplusplus
}
#endif

#endif
