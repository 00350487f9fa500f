/* Filter scaler input stages: one source row in its own layout becomes one
 * ring line of 16-bit samples (8-bit values times 128). RGB rows keep three
 * channels per pixel, 4:2:2 rows their own sample order, palette rows are
 * expanded through the context's palette. */
#include "kslcom_sws.h"
#include "kslcom_simd.h"

/* Turns one source row into one ring line, either by weighted sums over a filter table or by
   two-pixel interpolation at a stepped 16.16 position. The three-channel layouts share two loop
   bodies, hscale3 and hfast3, and differ only in the small reader that fetches one channel of one
   pixel. Where a vector routine is tried first, a nonzero result ends the call and the C loop is
   skipped. Sums pass through the cap here; for the output to be the value times 128, the weights
   of one output must total 16384. */
static inline int16_t bound(int32_t acc)
{
    int32_t v = acc >> 7;
    /* No lower bound: negative lobes give negative samples, clipped later. */
    return (int16_t)(v > 32767 ? 32767 : v);
}

static inline int16_t lerp(int a, int b, int frac)
{
    /* With frac from 0 to 127 the result lies between a and b at scale 128: a = 10, b = 20, frac =
       64 gives 1280 + 640 = 1920, which is 15 times 128. */
    return (int16_t)((a << 7) + (b - a) * frac);
}

/* Channel ch of pixel p for the three-channel layouts. */
static inline int rgb24_value(const uint8_t *src, int p, int ch, const uint32_t *palette)
{
    return src[3 * p + ch];
}

static inline int argb32_value(const uint8_t *src, int p, int ch, const uint32_t *palette)
{
    /* Byte 0 of each pixel is skipped, so alpha never reaches the ring; the output stage writes a
       constant instead. */
    return src[4 * p + 1 + ch];
}

static inline int rgb16_value(const uint8_t *src, int p, int ch, const uint32_t *palette)
{
    unsigned w = ksl_get16le(src + 2 * p);
    /* Fields are shifted up without filling the low bits, so full scale is 248, 252 and 248 rather
       than 255. */
    return ch == 0 ? (int)((w >> 11) << 3) : ch == 1 ? (int)(((w >> 5) & 63) << 2) : (int)((w & 31) << 3);
}

static inline int bgr8_value(const uint8_t *src, int p, int ch, const uint32_t *palette)
{
    /* Channel 0 is the lowest byte of the palette entry: 0x00112233 yields 0x33, 0x22, 0x11 for
       channels 0, 1, 2. */
    return (int)((palette[src[p]] >> (8 * ch)) & 0xFF);
}

static inline int rgb4_value(const uint8_t *src, int p, int ch, const uint32_t *palette)
{
    /* The even pixel sits in the high nibble: pixel 4 is the top half of byte 2, pixel 5 its
       bottom half. */
    unsigned n = (p & 1) ? src[p >> 1] & 15u : (unsigned)src[p >> 1] >> 4;
    return (int)((palette[n] >> (8 * ch)) & 0xFF);
}

/* Passed as a constant into always-inlined bodies, which lets the compiler fold the reader into
   each loop instead of calling it per sample. */
typedef int (*value_fn)(const uint8_t *src, int p, int ch, const uint32_t *palette);

/* Positions count pixels, not bytes; the reader does the scaling. Nothing is clamped, so
   filter_pos[i] + filter_size - 1 must still be a pixel of the row for each output. */
static inline __attribute__((always_inline)) void hscale3(int16_t *dst, int dst_w, const uint8_t *src,
                                                          const int16_t *filter, const int32_t *filter_pos,
                                                          int filter_size, const uint32_t *palette, value_fn value)
{
    for (int i = 0; i < dst_w; i++) {
        const int16_t *f = filter + (size_t)i * (size_t)filter_size;
        int p = filter_pos[i];
        int32_t acc[3] = { 0, 0, 0 };
        for (int j = 0; j < filter_size; j++)
            for (int ch = 0; ch < 3; ch++)
                acc[ch] += f[j] * value(src, p + j, ch, palette);
        for (int ch = 0; ch < 3; ch++)
            dst[3 * i + ch] = bound(acc[ch]);
    }
}

/* Fast stages: a 16.16 position from 0, held two pixels (x2) from the end
 * so that the right neighbour exists. */
static inline __attribute__((always_inline)) void hfast3(int16_t *dst, int dst_w, const uint8_t *src, int src_w,
                                                         int step, const uint32_t *palette, value_fn value)
{
    /* Needs src_w of at least 2. For src_w = 8 the limit is 6 << 16, a zero fraction, so outputs
       held there repeat pixel 6 while pixel 7 is read with weight 0. */
    uint32_t x = 0, last = (uint32_t)(src_w - 2) << 16;
    for (int i = 0; i < dst_w; i++) {
        /* The top 7 of the 16 fraction bits become the weight: 0x8000, half a pixel, gives 64. */
        int xx = (int)(x >> 16), a = (int)((x & 0xFFFF) >> 9);
        for (int ch = 0; ch < 3; ch++)
            dst[3 * i + ch] = lerp(value(src, xx, ch, palette), value(src, xx + 1, ch, palette), a);
        x = x + (uint32_t)step < last ? x + (uint32_t)step : last;
    }
}

/* Single-channel stage, for luma and for separate chroma planes. A null c is allowed and just
   rules out the vector attempt. The parameters match the call fetch_luma makes through c->hScale,
   hence step and palette, which this loop does not need. */
void hScale_C(kslcom_sws_context *c, int16_t *dst, int dst_w, const uint8_t *src, int src_w, int step,
              const int16_t *filter, const int32_t *filter_pos, int filter_size, const uint32_t *palette)
{
#ifdef KSLCOM_SIMD
    if (c && kslcom_simd_hscale(c, filter, dst, dst_w, src, src_w))
        return;
#endif
    for (int i = 0; i < dst_w; i++) {
        const int16_t *f = filter + (size_t)i * (size_t)filter_size;
        /* The first tap's sample; the table must keep the whole window inside the row, as there is
           no edge handling here. */
        const uint8_t *s = src + filter_pos[i];
        int32_t acc = 0;
        for (int j = 0; j < filter_size; j++)
            acc += f[j] * s[j];
        dst[i] = bound(acc);
    }
}

void hScale_rgb24_C(kslcom_sws_context *c, int16_t *dst, int dst_w, const uint8_t *src, int src_w, int step,
                    const int16_t *filter, const int32_t *filter_pos, int filter_size, const uint32_t *palette)
{
#ifdef KSLCOM_SIMD
    if (c && kslcom_simd_hscale(c, filter, dst, dst_w, src, src_w))
        return;
#endif
    hscale3(dst, dst_w, src, filter, filter_pos, filter_size, palette, rgb24_value);
}

void hScale_argb32_C(kslcom_sws_context *c, int16_t *dst, int dst_w, const uint8_t *src, int src_w, int step,
                     const int16_t *filter, const int32_t *filter_pos, int filter_size, const uint32_t *palette)
{
#ifdef KSLCOM_SIMD
    if (c && kslcom_simd_hscale(c, filter, dst, dst_w, src, src_w))
        return;
#endif
    hscale3(dst, dst_w, src, filter, filter_pos, filter_size, palette, argb32_value);
}

/* Has no vector attempt, so c is not touched. */
void hScale_rgb16_C(kslcom_sws_context *c, int16_t *dst, int dst_w, const uint8_t *src, int src_w, int step,
                    const int16_t *filter, const int32_t *filter_pos, int filter_size, const uint32_t *palette)
{
    hscale3(dst, dst_w, src, filter, filter_pos, filter_size, palette, rgb16_value);
}

/* The weights apply to the looked-up colours, since averaging palette indices would give unrelated
   colours. */
void hScale_bgr8_C(kslcom_sws_context *c, int16_t *dst, int dst_w, const uint8_t *src, int src_w, int step,
                   const int16_t *filter, const int32_t *filter_pos, int filter_size, const uint32_t *palette)
{
    hscale3(dst, dst_w, src, filter, filter_pos, filter_size, palette, bgr8_value);
}

void hScale_rgb4_C(kslcom_sws_context *c, int16_t *dst, int dst_w, const uint8_t *src, int src_w, int step,
                   const int16_t *filter, const int32_t *filter_pos, int filter_size, const uint32_t *palette)
{
    hscale3(dst, dst_w, src, filter, filter_pos, filter_size, palette, rgb4_value);
}

/* YUY2 (Y0 U Y1 V) and 2VUY (U Y0 V Y1): luma by the luma filter over
 * pixels, chroma by the context's chroma filter over pixel pairs. */
void hScale_yuv422_C(kslcom_sws_context *c, int16_t *dst, int dst_w, const uint8_t *src, int src_w, int step,
                     const int16_t *filter, const int32_t *filter_pos, int filter_size, const uint32_t *palette)
{
    /* Byte offset of luma within a pixel: 0 for Y0 U Y1 V, 1 for U Y0 V Y1. The context is read at
       once, so unlike in hScale_C it must not be null. */
    int o = c->src_layout == KSLCOM_SWS_2VUY;
#ifdef KSLCOM_SIMD
    if (kslcom_simd_hscale(c, filter, dst, dst_w, src, src_w))
        return;
#endif
    /* The arguments carry only the luma filter, so the chroma one has to come from the context. */
    const int16_t *cf = c->h_chr.coeff;
    const int32_t *cpos = c->h_chr.pos;
    int csize = c->h_chr.size;

    /* Works in whole output pairs, four samples each; with an odd dst_w the last pixel is not
       written. */
    for (int k = 0; k < dst_w / 2; k++) {
        int32_t y[2] = { 0, 0 }, u = 0, v = 0;
        for (int n = 0; n < 2; n++) {
            const int16_t *f = filter + (size_t)(2 * k + n) * (size_t)filter_size;
            const uint8_t *s = src + 2 * filter_pos[2 * k + n] + o;
            for (int j = 0; j < filter_size; j++)
                y[n] += f[j] * s[2 * j];
        }
        const int16_t *f = cf + (size_t)k * (size_t)csize;
        /* Chroma positions count pairs of four bytes, while the luma positions above count pixels
           of two. */
        const uint8_t *s = src + 4 * cpos[k];
        for (int j = 0; j < csize; j++) {
            /* U is at byte 1 and V at byte 3 for YUY2; with o = 1 these become 0 and 2. */
            u += f[j] * s[4 * j + 1 - o];
            v += f[j] * s[4 * j + 3 - o];
        }
        int16_t *d = dst + 4 * k;
        /* The line keeps the source's byte order because the vertical stage filters packed 4:2:2
           sample by sample without reordering. */
        if (o) {
            d[0] = bound(u);
            d[1] = bound(y[0]);
            d[2] = bound(v);
            d[3] = bound(y[1]);
        } else {
            d[0] = bound(y[0]);
            d[1] = bound(u);
            d[2] = bound(y[1]);
            d[3] = bound(v);
        }
    }
}

/* One-channel form of the stepped interpolation, with no filter table: each output blends src[xx]
   and src[xx + 1]. */
void hyscale_fast_C(kslcom_sws_context *c, int16_t *dst, int dst_w, const uint8_t *src, int src_w, int step,
                    const uint32_t *palette)
{
    uint32_t x = 0, last = (uint32_t)(src_w - 2) << 16;
    for (int i = 0; i < dst_w; i++) {
        int xx = (int)(x >> 16);
        dst[i] = lerp(src[xx], src[xx + 1], (int)((x & 0xFFFF) >> 9));
        x = x + (uint32_t)step < last ? x + (uint32_t)step : last;
    }
}

void hyscale_fast_rgb24_C(kslcom_sws_context *c, int16_t *dst, int dst_w, const uint8_t *src, int src_w, int step,
                          const uint32_t *palette)
{
    hfast3(dst, dst_w, src, src_w, step, palette, rgb24_value);
}

void hyscale_fast_argb32_C(kslcom_sws_context *c, int16_t *dst, int dst_w, const uint8_t *src, int src_w, int step,
                           const uint32_t *palette)
{
    hfast3(dst, dst_w, src, src_w, step, palette, argb32_value);
}

void hyscale_fast_rgb16_C(kslcom_sws_context *c, int16_t *dst, int dst_w, const uint8_t *src, int src_w, int step,
                          const uint32_t *palette)
{
    hfast3(dst, dst_w, src, src_w, step, palette, rgb16_value);
}

/* Both neighbours go through the palette before they are blended, so the mix is of colours and not
   of indices. */
void hyscale_fast_bgr8_C(kslcom_sws_context *c, int16_t *dst, int dst_w, const uint8_t *src, int src_w, int step,
                         const uint32_t *palette)
{
    hfast3(dst, dst_w, src, src_w, step, palette, bgr8_value);
}

void hyscale_fast_rgb4_C(kslcom_sws_context *c, int16_t *dst, int dst_w, const uint8_t *src, int src_w, int step,
                         const uint32_t *palette)
{
    hfast3(dst, dst_w, src, src_w, step, palette, rgb4_value);
}

/* Chroma weights here sum to 127, as the pair position has 7 bits. The
 * position is held three pixels from the end so that pair q + 1 exists. */
void hyscale_fast_yuv422_C(kslcom_sws_context *c, int16_t *dst, int dst_w, const uint8_t *src, int src_w, int step,
                           const uint32_t *palette)
{
    int o = c->src_layout == KSLCOM_SWS_2VUY;
    uint32_t x = 0, last = (uint32_t)(src_w - 3) << 16;

    for (int k = 0; k < dst_w / 2; k++) {
        /* The position within a pair is the pixel's low bit plus its fraction, cut to 7 bits. For
           x = 0x18000, pixel 1.5, q is 0 and b is 96, three quarters of the way to the next pair. */
        int xx = (int)(x >> 16), q = xx >> 1, b = (int)((x & 0x1FFFE) >> 10);
        int16_t y0 = lerp(src[2 * xx + o], src[2 * xx + 2 + o], (int)((x & 0xFFFF) >> 9));
        /* The largest result is 255 * 127 = 32385, so it fits 16 bits without a cap. */
        int16_t u = (int16_t)(src[4 * q + 5 - o] * b + src[4 * q + 1 - o] * (127 - b));
        int16_t v = (int16_t)(src[4 * q + 7 - o] * b + src[4 * q + 3 - o] * (127 - b));
        /* The second luma sample is one step further on; chroma is taken only at the first
           position of the pair. */
        uint32_t x1 = x + (uint32_t)step < last ? x + (uint32_t)step : last;
        int x1x = (int)(x1 >> 16);
        int16_t y1 = lerp(src[2 * x1x + o], src[2 * x1x + 2 + o], (int)((x1 & 0xFFFF) >> 9));
        int16_t *d = dst + 4 * k;
        if (o) {
            d[0] = u;
            d[1] = y0;
            d[2] = v;
            d[3] = y1;
        } else {
            d[0] = y0;
            d[1] = u;
            d[2] = y1;
            d[3] = v;
        }
        /* Each round thus advances two steps, both held at the same limit. */
        x = x1 + (uint32_t)step < last ? x1 + (uint32_t)step : last;
    }
}

/* Scales both chroma planes in one walk. U starts at the front of the ring line and V at
   KSLCOM_SWS_V_OFFSET, where the vertical stage looks for it. The weights total 127, as in the
   fast 4:2:2 stage. */
void hcscale_fast_C(kslcom_sws_context *c, int16_t *dst, int dst_w, const uint8_t *src1, const uint8_t *src2,
                    int src_w, int step)
{
    uint32_t x = 0, last = (uint32_t)(src_w - 2) << 16;
    for (int i = 0; i < dst_w; i++) {
        int xx = (int)(x >> 16), a = (int)((x & 0xFFFF) >> 9);
        dst[i] = (int16_t)(src1[xx + 1] * a + src1[xx] * (127 - a));
        dst[KSLCOM_SWS_V_OFFSET + i] = (int16_t)(src2[xx + 1] * a + src2[xx] * (127 - a));
        x = x + (uint32_t)step < last ? x + (uint32_t)step : last;
    }
}

/* Picks the chroma path by source layout, then by the fast flag. I420 fills two separate halves of
   the line, NV12 one interleaved run, and other layouts leave the line untouched. */
void hcscale_C(kslcom_sws_context *c, int16_t *dst, int dst_w, const uint8_t *src1, const uint8_t *src2, int src_w,
               int step, uint32_t flags, const int16_t *filter, const int32_t *filter_pos, int filter_size,
               int src_layout, const uint32_t *palette)
{
    if (src_layout == KSLCOM_SWS_I420) {
        if (flags & KSLCOM_SWS_FAST_BILINEAR) {
            c->hcscale_fast(c, dst, dst_w, src1, src2, src_w, step);
        } else {
#ifdef KSLCOM_SIMD
            if (kslcom_simd_hscale2(c, filter, dst, dst + KSLCOM_SWS_V_OFFSET, dst_w, src1, src2, src_w))
                return;
#endif
            /* When the two-plane vector call declines, each plane goes through hScale_C, which may
               still use the one-plane vector form. */
            hScale_C(c, dst, dst_w, src1, src_w, step, filter, filter_pos, filter_size, palette);
            hScale_C(c, dst + KSLCOM_SWS_V_OFFSET, dst_w, src2, src_w, step, filter, filter_pos, filter_size,
                     palette);
        }
        return;
    }
    if (src_layout != KSLCOM_SWS_NV12)
        return;
    /* NV12: U and V interleaved in the row and in the ring line. */
    if (flags & KSLCOM_SWS_FAST_BILINEAR) {
        /* Here src_w and the position count U/V pairs, so byte indexes are doubled and the right
           neighbour is two bytes on. */
        uint32_t x = 0, last = (uint32_t)(src_w - 2) << 16;
        for (int i = 0; i < dst_w; i++) {
            int xx = (int)(x >> 16), a = (int)((x & 0xFFFF) >> 9);
            dst[2 * i] = lerp(src1[2 * xx], src1[2 * xx + 2], a);
            dst[2 * i + 1] = lerp(src1[2 * xx + 1], src1[2 * xx + 3], a);
            x = x + (uint32_t)step < last ? x + (uint32_t)step : last;
        }
        return;
    }
#ifdef KSLCOM_SIMD
    if (c && kslcom_simd_hscale(c, filter, dst, dst_w, src1, src_w))
        return;
#endif
    for (int i = 0; i < dst_w; i++) {
        const int16_t *f = filter + (size_t)i * (size_t)filter_size;
        /* src2 is not used for this layout; V is the odd byte of the same row. */
        const uint8_t *s = src1 + 2 * filter_pos[i];
        int32_t u = 0, v = 0;
        for (int j = 0; j < filter_size; j++) {
            u += f[j] * s[2 * j];
            v += f[j] * s[2 * j + 1];
        }
        /* The line ends up with 2 * dst_w samples, the count the NV12 output functions read back. */
        dst[2 * i] = bound(u);
        dst[2 * i + 1] = bound(v);
    }
}
