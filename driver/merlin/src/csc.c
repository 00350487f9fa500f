/* The FPGA colour-space converter's matrices, their choice by input colour
 * space and output format and their loading over I2C, and the 4K
 * downscaler that reduces inputs above 1920x1080 before the transfer. */
#include <linux/kernel.h>
#include <merlin/adc.h>
#include <merlin/csc.h>
#include <merlin/fpga.h>
#include <merlin/i2c.h>
#include <merlin/log.h>
#include <merlin/vgrabber.h>

/* Chooses how the FPGA converts colours and shrinks large pictures. A grab format is reduced to an
   RGB or YUV output class; that class and the input colour space pick a constant matrix, which
   fpga_pcsc_matrix_apply sends over I2C. The scaler half is a table of callbacks: one rewrites the
   mode, one sets a flag in the parameters, and one reads such a flag from a packed record and
   programs the registers. None of them keeps state in the scaler object. */
#define OUT_RGB 1
#define OUT_YUV 2

/* 4K scaler registers */
#define REG_SIZES 0x5B /* input width, height; output width, height (u16 each) */
#define REG_HFACTOR 0x63
#define REG_VFACTOR 0x65
#define REG_CONTROL 0x67
#define CONTROL_NARROW 0x01 /* input at most 1919 wide */
#define CONTROL_SHORT 0x02  /* input at most 1079 high */
#define CONTROL_BYPASS 0x0C
#define CONTROL_MODE 0x0F

/* The scaler's record from the picture size on */
#define REC_FLAGS 16
#define REC_WIDTH 17
#define REC_HEIGHT 19
#define FLAG_DOWNSCALE 0x20

#define MATRIX(sym, text, ...) const struct pcsc_matrix sym = { .name = text, .words = { __VA_ARGS__ } }

/* Words are three rows of three coefficients, then three offsets, in fixed point with 32768 as
   1.0; ones on the diagonal and zero offsets leave pixels unchanged. */
MATRIX(pcsc_matrix_identity, "identity", 32768, 0, 0, 0, 32768, 0, 0, 0, 32768, 0, 0, 0);
/* The middle row is luma: 6976 + 23432 + 2360 = 32768, so grey keeps its level. The outer rows are
   chroma, sum to about zero and add 4194304 / 32768 = 128 as the neutral value. */
MATRIX(pcsc_matrix_RGB_to_YPbPr_709_full, "RGB to YPbPr 709", 16744, -15208, -1544, 6976, 23432, 2360, -3832, -12912,
       16744, 4194304, 0, 4194304);
/* Luma 16..235 is stretched to 0..255: the gain is 38154 / 32768 = 1.1644, and the offset -610468
   / 32768 = -18.63 brings 16 to zero. Chroma is stretched around 128, which stays 128. */
MATRIX(pcsc_matrix_YPbPr_709_clamp_to_YPbPr_709_full, "YPbPr709(Clamp)->YPbPr709(Full)", 37470, 0, 0, 0, 38154, 0, 0,
       0, 37470, -601883, -610468, -601883);
MATRIX(pcsc_matrix_YPbPr_601_to_YPbPr_709_full, "YPbPr 601 to YPbPr 709", 33600, 0, 2464, -6816, 32768, -3776, 3760,
       0, 33376, -417792, 1351680, -557056);
MATRIX(pcsc_matrix_YPbPr_601_clamp_to_YPbPr_709_full, "YPbPr601(Clamp)->YPbPr709(Full)", 38413, -9, 2786, -7783,
       38155, -4344, 4273, 9, 38161, -1079247, 941555, -1237681);
MATRIX(pcsc_matrix_RGB_clamp_to_YPbPr709_full, "RGB(Clamp)->YCrCb709(Full)", 19496, -17708, -1798, 8122, 27283, 2747,
       -4462, -15035, 19496, 4194304, -610468, 4194304);
MATRIX(pcsc_matrix_YPbPr_709_full_to_RGB, "YPbPr 709 to RGB", 50464, 32768, 0, -15040, 32768, -6000, 0, 32768, 59504,
       -6459392, 2691072, -7618560);
MATRIX(pcsc_matrix_YPbPr_709_clamp_to_RGB, "YPbPr709(Clamp)->RGB", 57720, 38168, 39, -17181, 38150, -6865, -39, 38153,
       68043, -8004043, 2467364, -9315124);
MATRIX(pcsc_matrix_YPbPr_601_full_to_RGB, "YPbPr 601 to RGB", 44928, 32768, 0, -22880, 32768, -11008, 0, 32768, 56752,
       -5750784, 4337664, -7266304);
MATRIX(pcsc_matrix_YPbPr_601_clamp_to_RGB, "YPbPr601(Clamp)->RGB", 51393, 38155, -12, -26178, 38151, -12613, -61,
       38171, 64956, -7187334, 4354539, -8917156);
MATRIX(pcsc_matrix_RGB_clamp_to_RGB, "RGB(Clamp)->RGB", 38154, 0, 0, 0, 38154, 0, 0, 0, 38154, -610468, -610468,
       -610468);

static u32 output_class(u32 fpga_format)
{
    /* Only the low four bits count, so 0x1B is classed as 11, RGB. Values 5 and 13 to 15 have no
       class and give 0. */
    switch (fpga_format & 0x0F) {
    case 0 ... 4:
    case 11:
        return OUT_RGB;
    case 6 ... 10:
    case 12:
        return OUT_YUV;
    }
    return 0;
}

u32 fpga_get_grabformat_colorspace(u32 fpga_format)
{
    u32 c = output_class(fpga_format);

    if (!c)
        kslcom_log(3, "grabformat_colorspace: unexpected grab format 0x%x\n", fpga_format);
    return c;
}

/* An input already in the output's form, or a colour space not listed, gets the identity matrix.
   Only a format without an output class gives NULL, which fpga_pcsc_matrix_apply refuses with
   -EINVAL. */
const struct pcsc_matrix *fpga_pcsc_matrix_select(u32 colorspace, u32 fpga_format)
{
    switch (output_class(fpga_format)) {
    case OUT_YUV:
        switch (colorspace) {
        case ADC_CS_RGB_FULL:
            return &pcsc_matrix_RGB_to_YPbPr_709_full;
        case ADC_CS_YCBCR709_LIMITED:
            return &pcsc_matrix_YPbPr_709_clamp_to_YPbPr_709_full;
        case ADC_CS_YCBCR601_FULL:
            return &pcsc_matrix_YPbPr_601_to_YPbPr_709_full;
        case ADC_CS_YCBCR601_LIMITED:
            return &pcsc_matrix_YPbPr_601_clamp_to_YPbPr_709_full;
        case ADC_CS_RGB_LIMITED:
            return &pcsc_matrix_RGB_clamp_to_YPbPr709_full;
        }
        return &pcsc_matrix_identity;
    case OUT_RGB:
        switch (colorspace) {
        case ADC_CS_YCBCR709_FULL:
            return &pcsc_matrix_YPbPr_709_full_to_RGB;
        case ADC_CS_YCBCR709_LIMITED:
            return &pcsc_matrix_YPbPr_709_clamp_to_RGB;
        case ADC_CS_YCBCR601_FULL:
            return &pcsc_matrix_YPbPr_601_full_to_RGB;
        case ADC_CS_YCBCR601_LIMITED:
            return &pcsc_matrix_YPbPr_601_clamp_to_RGB;
        case ADC_CS_RGB_LIMITED:
            return &pcsc_matrix_RGB_clamp_to_RGB;
        }
        return &pcsc_matrix_identity;
    }
    kslcom_log(3, "CSC: unexpected grab format 0x%x\n", fpga_format);
    return NULL;
}

const char *fpga_pcsc_matrix_name(const struct pcsc_matrix *matrix)
{
    return matrix ? matrix->name : NULL;
}

int fpga_pcsc_matrix_apply(struct board *board, const struct pcsc_matrix *matrix)
{
    u8 bytes[PCSC_BYTES];

    if (!matrix)
        return -EINVAL;
    for (int i = 0; i < PCSC_WORDS; i++) {
        /* The cast keeps the two's complement bits and the shifts put the low byte first whatever
           the CPU's byte order: -15208 is 0xFFFFC498 and goes out as 98 C4 FF FF. */
        u32 w = (u32)matrix->words[i];
        bytes[4 * i] = (u8)w;
        bytes[4 * i + 1] = (u8)(w >> 8);
        bytes[4 * i + 2] = (u8)(w >> 16);
        bytes[4 * i + 3] = (u8)(w >> 24);
    }
    return i2c_write(board, PCSC_I2C_DEVICE, 0, bytes, sizeof bytes);
}

/* ---- the 4K downscaler */

int fpga_scaler_4k_adjust_mode(struct fpga_scaler *scaler, struct vgrabber *grabber, struct fpga_scaler_mode *mode)
{
    if (!grabber || !grabber->downscale_mode)
        return 0;
    /* Both sides must exceed the output size; a mode larger in only one direction stays as it is. */
    if (mode->width <= FPGA_SCALER_OUT_WIDTH || mode->height <= FPGA_SCALER_OUT_HEIGHT)
        return 0;
    mode->width = FPGA_SCALER_OUT_WIDTH;
    mode->height = FPGA_SCALER_OUT_HEIGHT;
    return 1;
}

void fpga_scaler_4k_update_params(struct fpga_scaler *scaler, struct vgrabber *grabber, u32 flags,
                                  struct vga_params *params)
{
    if (flags & 1)
        params->output_flags |= FLAG_DOWNSCALE;
    else
        params->output_flags &= ~FLAG_DOWNSCALE;
}

static int write_sizes(struct board *board, const u32 *sizes)
{
    int rc = 0;

    for (int i = 0; i < 4; i++) {
        fpga_writeb(board, REG_SIZES + 2 * i, (u8)sizes[i]);
        rc = fpga_writeb(board, REG_SIZES + 2 * i + 1, (u8)(sizes[i] >> 8));
    }
    return rc;
}

int fpga_scaler_4k_io_setparameters(struct fpga_scaler *scaler, struct board *board, const void *record)
{
    const u8 *rec = record;
    s32 w = rec[REC_WIDTH] | rec[REC_WIDTH + 1] << 8;
    s32 h = rec[REC_HEIGHT] | rec[REC_HEIGHT + 1] << 8;
    int r = fpga_readb(board, REG_CONTROL); /* an error is taken as the value */

    if (rec[REC_FLAGS] & FLAG_DOWNSCALE) {
        /* Both factors are input steps per output step with 8192 as 1.0. For 3840x2160, hf = 3839
           * 8192 / 1920 = 16379 and vf = 2157 * 8192 / 1079 = 16376, just under 2.0. */
        s32 vf = (h - 3) * 8192 / 1079;
        s32 hf = w <= 1919 ? (w - 1) * 8192 / 1919 : (w - 1) * 8192 / 1920;
        /* Clearing CONTROL_MODE also drops the bypass bits, which lie inside it, and keeps the
           upper bits. A 3840x2160 input sets neither size bit, so 0x1C becomes 0x10. */
        int control = (r & ~CONTROL_MODE) | (w <= 1919 ? CONTROL_NARROW : 0) | (h <= 1079 ? CONTROL_SHORT : 0);
        u32 sizes[4] = { (u32)w, (u32)h, FPGA_SCALER_OUT_WIDTH, FPGA_SCALER_OUT_HEIGHT };

        if ((control & 0xFF) != (r & 0xFF))
            fpga_writeb(board, REG_CONTROL, (u8)control);
        fpga_writeb(board, REG_HFACTOR, (u8)hf);
        fpga_writeb(board, REG_HFACTOR + 1, (u8)(hf >> 8));
        fpga_writeb(board, REG_VFACTOR, (u8)vf);
        fpga_writeb(board, REG_VFACTOR + 1, (u8)(vf >> 8));
        return write_sizes(board, sizes);
    } else {
        u32 sizes[4] = { (u32)w, (u32)h, (u32)w, (u32)h };

        /* Skips the register write when both bypass bits are already set; the other bits are kept. */
        if ((r | CONTROL_BYPASS) != r)
            fpga_writeb(board, REG_CONTROL, (u8)(r | CONTROL_BYPASS));
        return write_sizes(board, sizes);
    }
}

const struct fpga_scaler_type fpga_scaler_4k_type = {
    .adjust_mode = fpga_scaler_4k_adjust_mode,
    .update_params = fpga_scaler_4k_update_params,
    .io_setparameters = fpga_scaler_4k_io_setparameters,
};

struct fpga_scaler *fpga_scaler_4k_create(void)
{
    return fpga_scaler_simple_create(&fpga_scaler_4k_type);
}
