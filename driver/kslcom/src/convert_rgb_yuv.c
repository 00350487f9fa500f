/* RGB to YUV: the integer formula for every source but BGR16, which goes
 * through its 64 KB tables. */
#include "kslcom_priv.h"

/* yuy2: 1 for Y0 U Y1 V, 0 for U Y0 V Y1. unit: 6 (24-bit) or 8 (ARGB32);
 * green sits between red and blue in every source layout. */
static void pairs_to_422(uint8_t *dst, const uint8_t *src, uint32_t size, int unit, int r, int b, int yuy2)
{
    /* Bytes from one pixel to the next: 3 for 24-bit sources, 4 for ARGB32. */
    int step = unit / 2;

    if (!src)
        src = dst;
    /* Four bytes are written for every 6 or 8 read, so a forward walk in place stays behind the
       unread source. */
    for (uint32_t i = 0, o = 0; i + (uint32_t)unit <= size; i += (uint32_t)unit, o += 4) {
        const uint8_t *p0 = src + i, *p1 = src + i + step;
        /* The midpoint of red and blue is green's position: (0 + 2) / 2 = 1 for 24-bit pixels, (1
           + 3) / 2 = 2 for ARGB32. */
        int r0 = p0[r], g0 = p0[(r + b) / 2], b0 = p0[b];
        int r1 = p1[r], g1 = p1[(r + b) / 2], b1 = p1[b];
        /* Luma and chroma are all computed before the stores below, which in place overwrite the
           first pair's own bytes. */
        uint8_t ya = ksl_y(r0, g0, b0), yb = ksl_y(r1, g1, b1);
        /* Chroma comes from the first pixel alone. A red pixel followed by a blue one keeps red's
           U and V for both, with separate luma. */
        uint8_t u = ksl_u(r0, g0, b0), v = ksl_v(r0, g0, b0);
        if (yuy2) {
            dst[o] = ya;
            dst[o + 1] = u;
            dst[o + 2] = yb;
            dst[o + 3] = v;
        } else {
            dst[o] = u;
            dst[o + 1] = ya;
            dst[o + 2] = v;
            dst[o + 3] = yb;
        }
    }
}

void kslcom_convertRGB24toYUY2(uint8_t *dst, const uint8_t *src, uint32_t size)
{
    pairs_to_422(dst, src, size, 6, 0, 2, 1);
}

void kslcom_convertRGB24to2VUY(uint8_t *dst, const uint8_t *src, uint32_t size)
{
    pairs_to_422(dst, src, size, 6, 0, 2, 0);
}

void kslcom_convertBGR24toYUY2(uint8_t *dst, const uint8_t *src, uint32_t size)
{
    pairs_to_422(dst, src, size, 6, 2, 0, 1);
}

void kslcom_convertBGR24to2VUY(uint8_t *dst, const uint8_t *src, uint32_t size)
{
    pairs_to_422(dst, src, size, 6, 2, 0, 0);
}

/* Red at 1 and blue at 3 step over the alpha byte at offset 0. */
void kslcom_convertARGB32toYUY2(uint8_t *dst, const uint8_t *src, uint32_t size)
{
    pairs_to_422(dst, src, size, 8, 1, 3, 1);
}

void kslcom_convertARGB32to2VUY(uint8_t *dst, const uint8_t *src, uint32_t size)
{
    pairs_to_422(dst, src, size, 8, 1, 3, 0);
}

void kslcom_convertBGR16toYUY2(uint8_t *dst, const uint8_t *src, uint32_t size)
{
    if (!src)
        src = dst;
    for (uint32_t i = 0; i + 4 <= size; i += 4) {
        /* Both pixels are read before the 4 output bytes replace them, which is what makes the
           in-place form work. */
        unsigned p0 = ksl_get16le(src + i), p1 = ksl_get16le(src + i + 2);
        /* The 16-bit pixel value is the table index, so no colour fields need to be extracted. U
           and V again come from the first pixel only. */
        dst[i] = kslcom_BGR16_Y[p0];
        dst[i + 1] = kslcom_BGR16_U[p0];
        dst[i + 2] = kslcom_BGR16_Y[p1];
        dst[i + 3] = kslcom_BGR16_V[p0];
    }
}

void kslcom_convertRGB888toY8(uint8_t *dst, const uint8_t *src, uint32_t size, int red_pos, int blue_pos)
{
    if (!src)
        src = dst;
    /* One byte is written per three read, so the output cannot overtake the source in place. */
    for (uint32_t i = 0, o = 0; i + 3 <= size; i += 3, o++)
        dst[o] = ksl_y(src[i + red_pos], src[i + 1], src[i + blue_pos]);
}

void kslcom_convertRGB24toY8(uint8_t *dst, const uint8_t *src, uint32_t size)
{
    kslcom_convertRGB888toY8(dst, src, size, 0, 2);
}

void kslcom_convertBGR24toY8(uint8_t *dst, const uint8_t *src, uint32_t size)
{
    kslcom_convertRGB888toY8(dst, src, size, 2, 0);
}

/* Chroma of the top-left pixel of each 2x2 block; a last odd column or row
 * has no chroma sample in the (width/2) x (height/2) planes. */
static void rgb888_to_420(uint8_t *dst, const uint8_t *src, int width, int height, int red_pos,
                          int blue_pos, int bottom_up, uint8_t *u_plane, uint8_t *v_plane, int uv_step)
{
    /* Halves round down: a 5 x 3 image has chroma planes of 2 x 1. */
    size_t w = (size_t)width, cw = (size_t)(width / 2), ch = (size_t)(height / 2);

    for (size_t y = 0; y < (size_t)height; y++) {
        /* Only the source row is mirrored; the output is filled from the top. With height 4 and
           bottom_up set, y = 0 reads row 3. Source rows are taken as 3 * width bytes without
           padding. */
        const uint8_t *s = src + (bottom_up ? (size_t)height - 1 - y : y) * 3 * w;
        uint8_t *luma = dst + y * w;
        /* Even rows carry chroma, except the last row of an odd height: with height 3, y = 2 gives
           2 / 2 = 1, which is not below ch = 1. Without the second test that row would write past
           its plane. */
        int chroma_row = !(y & 1) && y / 2 < ch;
        /* A chroma row spans cw samples of uv_step bytes, so the same arithmetic serves separate
           planes and interleaved pairs. */
        uint8_t *u = u_plane + (y / 2) * cw * (size_t)uv_step, *v = v_plane + (y / 2) * cw * (size_t)uv_step;
        for (size_t x = 0; x < w; x++, s += 3) {
            int r = s[red_pos], g = s[1], b = s[blue_pos];
            luma[x] = ksl_y(r, g, b);
            /* The same limit for columns: with width 5, x = 4 maps to sample 2 while only samples
               0 and 1 exist. */
            if (chroma_row && !(x & 1) && x / 2 < cw) {
                u[(x / 2) * (size_t)uv_step] = ksl_u(r, g, b);
                v[(x / 2) * (size_t)uv_step] = ksl_v(r, g, b);
            }
        }
    }
}

void kslcom_convertRGB888toI420(uint8_t *dst, const uint8_t *src, int width, int height,
                                int red_pos, int blue_pos, int bottom_up)
{
    if (!dst || !src || width <= 0 || height <= 0)
        return;
    size_t luma = (size_t)width * (size_t)height, chroma = (size_t)(width / 2) * (size_t)(height / 2);
    /* For 4 x 2 pixels the luma takes 8 bytes and each chroma plane 2, so U starts at 8 and V at
       10. */
    rgb888_to_420(dst, src, width, height, red_pos, blue_pos, bottom_up, dst + luma, dst + luma + chroma, 1);
}

void kslcom_convertRGB888toYV12(uint8_t *dst, const uint8_t *src, int width, int height,
                                int red_pos, int blue_pos, int bottom_up)
{
    if (!dst || !src || width <= 0 || height <= 0)
        return;
    size_t luma = (size_t)width * (size_t)height, chroma = (size_t)(width / 2) * (size_t)(height / 2);
    /* The plane pointers are exchanged against I420: for 4 x 2 pixels V starts at 8 and U at 10. */
    rgb888_to_420(dst, src, width, height, red_pos, blue_pos, bottom_up, dst + luma + chroma, dst + luma, 1);
}

void kslcom_convertRGB888toNV12(uint8_t *dst, const uint8_t *src, int width, int height,
                                int red_pos, int blue_pos, int bottom_up)
{
    if (!dst || !src || width <= 0 || height <= 0)
        return;
    size_t luma = (size_t)width * (size_t)height;
    /* V starts one byte after U and both advance by 2, giving U V U V in a single plane. */
    rgb888_to_420(dst, src, width, height, red_pos, blue_pos, bottom_up, dst + luma, dst + luma + 1, 2);
}

void kslcom_convertRGB24toI420(uint8_t *dst, const uint8_t *src, int width, int height)
{
    kslcom_convertRGB888toI420(dst, src, width, height, 0, 2, 0);
}

void kslcom_convertRGB24toYV12(uint8_t *dst, const uint8_t *src, int width, int height)
{
    kslcom_convertRGB888toYV12(dst, src, width, height, 0, 2, 0);
}

void kslcom_convertRGB24toNV12(uint8_t *dst, const uint8_t *src, int width, int height)
{
    kslcom_convertRGB888toNV12(dst, src, width, height, 0, 2, 0);
}

void kslcom_convertBGR24toI420(uint8_t *dst, const uint8_t *src, int width, int height)
{
    kslcom_convertRGB888toI420(dst, src, width, height, 2, 0, 0);
}

void kslcom_convertBGR24toYV12(uint8_t *dst, const uint8_t *src, int width, int height)
{
    kslcom_convertRGB888toYV12(dst, src, width, height, 2, 0, 0);
}

void kslcom_convertBGR24toNV12(uint8_t *dst, const uint8_t *src, int width, int height)
{
    kslcom_convertRGB888toNV12(dst, src, width, height, 2, 0, 0);
}

/* The final 1 selects bottom-up reading. Chroma then follows output rows, so the first chroma row
   is sampled from the last stored source row. */
void kslcom_flipRGB24toI420(uint8_t *dst, const uint8_t *src, int width, int height)
{
    kslcom_convertRGB888toI420(dst, src, width, height, 0, 2, 1);
}

void kslcom_flipRGB24toYV12(uint8_t *dst, const uint8_t *src, int width, int height)
{
    kslcom_convertRGB888toYV12(dst, src, width, height, 0, 2, 1);
}

void kslcom_flipRGB24toNV12(uint8_t *dst, const uint8_t *src, int width, int height)
{
    kslcom_convertRGB888toNV12(dst, src, width, height, 0, 2, 1);
}

void kslcom_flipBGR24toI420(uint8_t *dst, const uint8_t *src, int width, int height)
{
    kslcom_convertRGB888toI420(dst, src, width, height, 2, 0, 1);
}

void kslcom_flipBGR24toYV12(uint8_t *dst, const uint8_t *src, int width, int height)
{
    kslcom_convertRGB888toYV12(dst, src, width, height, 2, 0, 1);
}

/* Red at 2, blue at 0 and the bottom-up flag are the only differences from the plain RGB24 form. */
void kslcom_flipBGR24toNV12(uint8_t *dst, const uint8_t *src, int width, int height)
{
    kslcom_convertRGB888toNV12(dst, src, width, height, 2, 0, 1);
}
