/* The card models' test picture and its rendering: colour bars with the
 * frame's number drawn in as sixteen black or white cells (gen2card.h),
 * seen through a capture window (and a scaler) and delivered in an FPGA
 * output format, a transfer's bytes at a time. */
#ifndef SIM_PICTURE_H
#define SIM_PICTURE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define PICTURE_ROW_MAX (4096 * 4)

/* FPGA output formats (the driver's numbers) */
enum { FMT_RGB24 = 0, FMT_BGR24 = 2, FMT_2VUY = 6, FMT_YUY2 = 7, FMT_Y8 = 8, FMT_I420 = 9, FMT_YV12 = 10, FMT_ARGB32 = 11,
       FMT_NV12 = 12 };

/* One transfer's picture, fixed when it starts. */
struct picture_transfer {
    int valid;
    uint32_t format, width, height;
    uint32_t src_width, src_height;
    int32_t x0, y0;          /* source pixel of the window's first */
    uint32_t in_w, in_h;     /* scaler: its input and output sizes */
    uint32_t out_w, out_h;
    uint32_t frame;
    /* An interlaced source: its fields are the even and odd rows of the
     * frame. The transfer holds one field only, or both: in each plane the
     * first stored field's lines (the odd rows' with odd_first) and then
     * the other's, or woven when the FPGA weaves them. */
    int interlaced, both_fields, odd_first, woven;
    /* An analog input: what its digitiser sampled through the window (RGB
     * rows of width), every line its own. */
    uint8_t *analog, *analog_buffer;
    size_t analog_size;
    int64_t analog_line[4];
    /* The colour-space code of what the front end hands the FPGA (1 RGB
     * full range ... 6 RGB limited, as the driver numbers them), its lanes
     * (R|Cr, G|Y, B|Cb) through the FPGA's converter when convert is set
     * (Q15 rows, offsets in 1/32768); 0: RGB, whose YUV formats carry BT.709
     * limited range (the inputs with neither a converter nor a receiver
     * that converts). */
    int colorspace, convert;
    int32_t csc[12];
    /* Lines differ only by their kind (outside the picture, the counter's
     * band, the bars): one rendered line per plane and kind. */
    int have[4][3];
    uint8_t rows[4][3][PICTURE_ROW_MAX];
};

struct videoin;
struct videoin_signal;
/* The capture window the driver programmed into the input block (the
 * whole source picture without one); no scaler, progressive. */
void picture_set_window(struct picture_transfer *t, struct videoin *vi, const struct videoin_signal *timing,
                        uint32_t pixels_per_clock, uint32_t hstart_bias);
/* An interlaced source's window as the input block captures it: its
 * lines are per field; both fields with a field count of 2 in the divider
 * register (a divider of 1), stored in the order they come (the odd
 * lines' first when bottom_first) or swapped as the capture register
 * says, woven when the FPGA's weave bit is set and the format planar. */
void picture_set_fields(struct picture_transfer *t, struct videoin *vi, int bottom_first);
/* The bytes of the transfer from offset on; 0 when it has no picture. */
int picture_fill(struct picture_transfer *t, uint64_t offset, uint8_t *out, uint32_t n);
/* A colour as the YUV formats carry it (BT.709, limited range): Y, Cb, Cr. */
void picture_ycbcr(const uint8_t rgb[3], uint8_t ycbcr[3]);
/* An RGB colour as a front end delivers it in a colour-space code (1 to 6):
 * lanes Cr, Y, Cb (R, G, B for the RGB codes). */
void picture_encode(int colorspace, const uint8_t rgb[3], uint8_t lanes[3]);
/* Lanes through a converter matrix (nine Q15 coefficients, a row per output
 * lane, then three offsets scaled by 32768), saturated to 0-255. */
void picture_convert(const int32_t matrix[12], const uint8_t in[3], uint8_t out[3]);
/* The twelve little-endian words of a converter load. */
void picture_matrix(const uint8_t bytes[48], int32_t matrix[12]);

#ifdef __cplusplus
}
#endif

#endif
