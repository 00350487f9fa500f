/* YUV to RGB through the BT.601 tables: three additions per pixel and a
 * clamp table, no multiplication. */
#include "kslcom_priv.h"
#include "kslcom_simd.h"

/* Converts YUV images to RGB in two families. Packed 4:2:2 input runs through packed_to_rgb or
   packed_to_rgb4, one four-byte pair at a time; 4:2:0 input runs through planar_to_rgb or, for
   24-bit targets, planar_to_rgb24, one or two 2x2 blocks at a time. The public functions are thin:
   the planar ones find where the chroma starts, and each picks the byte order, chroma step and
   target. Rows are taken as contiguous, so the width alone fixes every stride. The lookup tables
   are the only shared state and are just read here. */
enum rgb_out { OUT_BGR24, OUT_RGB24, OUT_BGR16, OUT_RGB16, OUT_RGB8 };

/* Writes one pixel; returns the bytes it took. */
static inline size_t put_pixel(uint8_t *d, enum rgb_out out, uint8_t r, uint8_t g, uint8_t b)
{
    switch (out) {
    case OUT_BGR24:
        d[0] = b;
        d[1] = g;
        d[2] = r;
        return 3;
    case OUT_RGB24:
        d[0] = r;
        d[1] = g;
        d[2] = b;
        return 3;
    case OUT_BGR16:
        /* Exchanging red and blue in the call lets one packer serve both 16-bit orders. */
        ksl_put16ne(d, ksl_pack_rgb16(b, g, r));
        return 2;
    case OUT_RGB16:
        ksl_put16ne(d, ksl_pack_rgb16(r, g, b));
        return 2;
    case OUT_RGB8:
        d[0] = ksl_pack_rgb8(r, g, b);
        return 1;
    }
    return 0;
}

/* Packed 4:2:2 pairs; yo: offset of Y0 in a pair (0 YUY2, 1 2VUY). */
static inline void packed_to_rgb(uint8_t *dst, const uint8_t *src, uint32_t size, int yo, enum rgb_out out)
{
    /* Luma and chroma bytes alternate, so U takes whichever of offsets 0 and 1 luma leaves free.
       With yo 0 the pair reads Y0 U Y1 V, with yo 1 it reads U Y0 V Y1. */
    int uo = 1 - yo;

    if (!src)
        src = dst;
    /* Only whole pairs are converted: with size 10 the loop runs for i = 0 and 4, and the last two
       bytes are ignored. */
    for (uint32_t i = 0; i + 4 <= size; i += 4) {
        const uint8_t *s = src + i;
        /* All four source bytes are read before the first write, because a 16-bit target converted
           in place lands on exactly these four bytes. */
        unsigned y0 = s[yo], y1 = s[yo + 2];
        uint32_t uu = kslcom_YUV_U[s[uo]], vv = kslcom_YUV_V[s[uo + 2]];
        uint8_t r0, g0, b0, r1, g1, b1;
        ksl_yuv_rgb(y0, uu, vv, &r0, &g0, &b0);
        ksl_yuv_rgb(y1, uu, vv, &r1, &g1, &b1);
        /* Four source bytes make two pixels, so at i = 8 an RGB8 pair starts at byte 4, a 16-bit
           pair at 8 and a BGR24 pair at 12. Targets of one or two bytes per pixel never overtake
           the reading position; BGR24 does, so it needs a separate source. */
        uint8_t *d = dst + (size_t)i / 4 * 2 * (out == OUT_BGR24 ? 3 : out == OUT_RGB8 ? 1 : 2);
        d += put_pixel(d, out, r0, g0, b0);
        put_pixel(d, out, r1, g1, b1);
    }
}

/* Two pixels share one output byte here, which put_pixel cannot express since it writes whole
   bytes per pixel. */
static inline void packed_to_rgb4(uint8_t *dst, const uint8_t *src, uint32_t size, int yo)
{
    int uo = 1 - yo;

    if (!src)
        src = dst;
    for (uint32_t i = 0; i + 4 <= size; i += 4) {
        const uint8_t *s = src + i;
        uint32_t uu = kslcom_YUV_U[s[uo]], vv = kslcom_YUV_V[s[uo + 2]];
        uint8_t r0, g0, b0, r1, g1, b1;
        ksl_yuv_rgb(s[yo], uu, vv, &r0, &g0, &b0);
        ksl_yuv_rgb(s[yo + 2], uu, vv, &r1, &g1, &b1);
        /* The left pixel takes the high nibble. Byte i / 4 is never ahead of the pair just read,
           so this also works in place. */
        dst[i / 4] = (uint8_t)((ksl_pack_rgb4(r0, g0, b0) << 4) | ksl_pack_rgb4(r1, g1, b1));
    }
}

void kslcom_convertYUY2toBGR24(uint8_t *dst, const uint8_t *src, uint32_t size)
{
    packed_to_rgb(dst, src, size, 0, OUT_BGR24);
}

void kslcom_convertYUY2toBGR16(uint8_t *dst, const uint8_t *src, uint32_t size)
{
    packed_to_rgb(dst, src, size, 0, OUT_BGR16);
}

void kslcom_convertYUY2toRGB16(uint8_t *dst, const uint8_t *src, uint32_t size)
{
    packed_to_rgb(dst, src, size, 0, OUT_RGB16);
}

void kslcom_convertYUY2toRGB8(uint8_t *dst, const uint8_t *src, uint32_t size)
{
    packed_to_rgb(dst, src, size, 0, OUT_RGB8);
}

void kslcom_convertYUY2toRGB4(uint8_t *dst, const uint8_t *src, uint32_t size)
{
    packed_to_rgb4(dst, src, size, 0);
}

void kslcom_convert2VUYtoBGR24(uint8_t *dst, const uint8_t *src, uint32_t size)
{
    packed_to_rgb(dst, src, size, 1, OUT_BGR24);
}

void kslcom_convert2VUYtoBGR16(uint8_t *dst, const uint8_t *src, uint32_t size)
{
    packed_to_rgb(dst, src, size, 1, OUT_BGR16);
}

void kslcom_convert2VUYtoRGB16(uint8_t *dst, const uint8_t *src, uint32_t size)
{
    packed_to_rgb(dst, src, size, 1, OUT_RGB16);
}

void kslcom_convert2VUYtoRGB8(uint8_t *dst, const uint8_t *src, uint32_t size)
{
    packed_to_rgb(dst, src, size, 1, OUT_RGB8);
}

void kslcom_convert2VUYtoRGB4(uint8_t *dst, const uint8_t *src, uint32_t size)
{
    packed_to_rgb4(dst, src, size, 1);
}

/* Both rows' pairs are read before either is written, so this works in place. */
static void flip_yuy2_to16(uint8_t *dst, const uint8_t *src, int width, int height, enum rgb_out out)
{
    if (!dst || width <= 0 || height <= 0)
        return;
    if (!src)
        src = dst;

    /* An odd width still counts in the stride but not in the pairs: width 5 gives 10-byte rows
       with 2 pairs, and the last column is left alone. */
    size_t row = 2 * (size_t)width, pairs = (size_t)width / 2;
    for (size_t k = 0; k < (size_t)height / 2; k++) {
        size_t top = k * row, bottom = ((size_t)height - 1 - k) * row;
        for (size_t p = 0; p < pairs; p++) {
            const uint8_t *a = src + top + 4 * p, *b = src + bottom + 4 * p;
            uint8_t ta[4] = { a[0], a[1], a[2], a[3] }, tb[4] = { b[0], b[1], b[2], b[3] };
            /* The crossed writes do the flip. A 16-bit pixel is as large as its share of a YUY2
               pair, so one offset serves source and target; a target of another pixel size would
               break this. */
            packed_to_rgb(dst + top + 4 * p, tb, 4, 0, out);
            packed_to_rgb(dst + bottom + 4 * p, ta, 4, 0, out);
        }
    }
    /* With an odd height the middle row has no partner and is converted where it stands. For
       height 5, rows 0 and 4, then 1 and 3 trade places, and row 2 is done here. */
    if (height & 1) {
        size_t mid = (size_t)(height / 2) * row;
        packed_to_rgb(dst + mid, src + mid, (uint32_t)(pairs * 4), 0, out);
    }
}

void kslcom_flipYUY2toRGB16(uint8_t *dst, const uint8_t *src, int width, int height)
{
    flip_yuy2_to16(dst, src, width, height, OUT_RGB16);
}

void kslcom_flipYUY2toBGR16(uint8_t *dst, const uint8_t *src, int width, int height)
{
    flip_yuy2_to16(dst, src, width, height, OUT_BGR16);
}

/* 2x2 blocks sharing one chroma sample; uv_step 2 reads interleaved U,V.
 * A last odd column or row stays unwritten. */
static inline void planar_to_rgb(uint8_t *dst, const uint8_t *luma, const uint8_t *u, const uint8_t *v,
                                 int width, int height, size_t uv_step, enum rgb_out out)
{
    size_t w = (size_t)width, cw = w / 2, bpp = out == OUT_BGR24 || out == OUT_RGB24 ? 3
                                              : out == OUT_RGB8                     ? 1
                                                                                    : 2;
    /* The stride uses the full width, so an odd width leaves a one-pixel gap at the end of each
       output row instead of shifting the next one. */
    size_t dstride = w * bpp;

    for (size_t j = 0; j < (size_t)height / 2; j++) {
        const uint8_t *l0 = luma + 2 * j * w, *l1 = l0 + w;
        /* A chroma row is cw samples long in a plane of its own and cw U,V couples long when
           interleaved: for width 8 that is 4 or 8 bytes. */
        const uint8_t *cu = u + j * cw * uv_step, *cv = v + j * cw * uv_step;
        uint8_t *d0 = dst + 2 * j * dstride, *d1 = d0 + dstride;
        for (size_t k = 0; k < cw; k++) {
            uint32_t uu = kslcom_YUV_U[cu[k * uv_step]], vv = kslcom_YUV_V[cv[k * uv_step]];
            uint8_t r, g, b;
            ksl_yuv_rgb(l0[2 * k], uu, vv, &r, &g, &b);
            /* The returned byte count moves the cursor, which keeps the loop body independent of
               the target's pixel size. */
            d0 += put_pixel(d0, out, r, g, b);
            ksl_yuv_rgb(l0[2 * k + 1], uu, vv, &r, &g, &b);
            d0 += put_pixel(d0, out, r, g, b);
            ksl_yuv_rgb(l1[2 * k], uu, vv, &r, &g, &b);
            d1 += put_pixel(d1, out, r, g, b);
            ksl_yuv_rgb(l1[2 * k + 1], uu, vv, &r, &g, &b);
            d1 += put_pixel(d1, out, r, g, b);
        }
    }
}

/* Table offsets of one chroma sample: with c = low half of YUV_Y[y], the
 * clamp-table entries c + blue, c + green and c + red are the pixel's colours
 * (the same sums as ksl_yuv_rgb, split so the pixel loop adds once per colour). */
struct chroma_terms {
    int blue, green, red;
};

static inline struct chroma_terms chroma_terms(unsigned u, unsigned v)
{
    uint32_t uu = kslcom_YUV_U[u], vv = kslcom_YUV_V[v];
    /* The offsets are signed because the subtraction may go below zero. Folding it in here means
       it is paid once per chroma sample, not once per pixel. */
    struct chroma_terms t = {
        .blue = (int)(uu >> 16) - 0x3F00,
        .green = (int)(uu & 0xFFFF) + (int)(vv & 0xFFFF) - 0x3F00,
        .red = (int)(vv >> 16) - 0x3F00,
    };
    return t;
}

/* One pixel as 24 bits, first byte lowest: B G R, or R G B when rgb. */
static inline uint32_t pixel24(unsigned y, struct chroma_terms t, int rgb)
{
    const uint8_t *clip = kslcom_YUV_clip;
    /* The cast keeps only the low 16 bits of the table entry; the upper half would throw the index
       far off. */
    int c = (uint16_t)kslcom_YUV_Y[y];
    uint32_t bl = clip[c + t.blue], gr = clip[c + t.green], re = clip[c + t.red];
    /* For blue 1, green 2, red 3 the result is 0x030201 in BGR order and 0x010203 in RGB order;
       the top byte stays zero, so neighbours can be merged with a plain OR. */
    return rgb ? re | gr << 8 | bl << 16 : bl | gr << 8 | re << 16;
}

/* Four 24-bit pixels of one row (two chroma samples) in two stores. */
static inline void put4_24(uint8_t *d, const uint8_t *y, struct chroma_terms a, struct chroma_terms b, int rgb)
{
    /* The pixels are widened to 64 bits first, as the shifts by 24 and 48 would not fit a 32-bit
       type. */
    uint64_t p0 = pixel24(y[0], a, rgb), p1 = pixel24(y[1], a, rgb);
    uint64_t p2 = pixel24(y[2], b, rgb), p3 = pixel24(y[3], b, rgb);
    if (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__) {
        /* The third pixel straddles the two stores: its low two bytes end lo as bytes 6 and 7, its
           last byte opens hi as byte 8, and the fourth pixel fills bytes 9 to 11. Exactly 12 bytes
           are written, so nothing spills past the group. */
        uint64_t lo = p0 | p1 << 24 | p2 << 48;
        uint32_t hi = (uint32_t)(p2 >> 16 | p3 << 8);
        /* Going through memcpy avoids any alignment demand on d, which moves in steps of 12 from
           an arbitrary start. */
        __builtin_memcpy(d, &lo, 8);
        __builtin_memcpy(d + 8, &hi, 4);
    } else {
        uint64_t px[4] = { p0, p1, p2, p3 };
        for (int i = 0; i < 4; i++) {
            d[3 * i] = (uint8_t)px[i];
            d[3 * i + 1] = (uint8_t)(px[i] >> 8);
            d[3 * i + 2] = (uint8_t)(px[i] >> 16);
        }
    }
}

/* 24-bit targets, four columns at a time; the general loop does the rest. */
static void planar_to_rgb24(uint8_t *dst, const uint8_t *luma, const uint8_t *u, const uint8_t *v,
                            int width, int height, size_t uv_step, int rgb)
{
    size_t w = (size_t)width, cw = w / 2, quads = cw / 2;

#ifdef KSLCOM_SIMD
    /* A nonzero result means the whole image is done; on zero the scalar loops below convert it
       from the start. */
    if (kslcom_simd_planar_to_rgb24(dst, luma, u, v, width, height, uv_step, rgb))
        return;
#endif
    for (size_t j = 0; j < (size_t)height / 2; j++) {
        const uint8_t *l0 = luma + 2 * j * w, *l1 = l0 + w;
        const uint8_t *cu = u + j * cw * uv_step, *cv = v + j * cw * uv_step;
        uint8_t *d0 = dst + 2 * j * w * 3, *d1 = d0 + w * 3;
        for (size_t q = 0; q < quads; q++) {
            /* Each chroma sample's offsets are worked out once and then used for two pixels in
               both rows. */
            struct chroma_terms a = chroma_terms(cu[2 * q * uv_step], cv[2 * q * uv_step]);
            struct chroma_terms b = chroma_terms(cu[(2 * q + 1) * uv_step], cv[(2 * q + 1) * uv_step]);
            put4_24(d0 + 12 * q, l0 + 4 * q, a, b, rgb);
            put4_24(d1 + 12 * q, l1 + 4 * q, a, b, rgb);
        }
    }
    /* Quads cover two chroma columns each, so an odd cw leaves one over. For width 10, cw is 5:
       two quads fill columns 0 to 7 and this strip fills 8 and 9. A full quad here would run past
       the row. */
    if (cw & 1) {
        /* The last chroma column: its 2-pixel strip as a planar image of its own. */
        size_t k = cw - 1;
        for (size_t j = 0; j < (size_t)height / 2; j++)
            for (size_t r = 0; r < 2; r++) {
                const uint8_t *l = luma + (2 * j + r) * w + 2 * k;
                uint8_t *d = dst + ((2 * j + r) * w + 2 * k) * 3;
                struct chroma_terms t = chroma_terms(u[(j * cw + k) * uv_step], v[(j * cw + k) * uv_step]);
                for (size_t i = 0; i < 2; i++) {
                    int c = (uint16_t)kslcom_YUV_Y[l[i]];
                    uint8_t bl = kslcom_YUV_clip[c + t.blue], re = kslcom_YUV_clip[c + t.red];
                    d[3 * i] = rgb ? re : bl;
                    d[3 * i + 1] = kslcom_YUV_clip[c + t.green];
                    d[3 * i + 2] = rgb ? bl : re;
                }
            }
    }
}

/* Callers run this before computing plane addresses, so the offsets below are formed only from a
   real pointer and positive dimensions. */
static int planar_args_ok(const uint8_t *dst, const uint8_t *src, int width, int height)
{
    return dst && src && width > 0 && height > 0;
}

/* Widening before multiplying keeps the product out of int range limits. */
static size_t luma_bytes(int width, int height)
{
    return (size_t)width * (size_t)height;
}

/* Each dimension is halved and rounded down on its own: a 5x5 image has 25 luma bytes and 4 bytes
   per chroma plane. */
static size_t chroma_bytes(int width, int height)
{
    return (size_t)(width / 2) * (size_t)(height / 2);
}

void kslcom_convert_planar_to_bgr24(uint8_t *dst, const uint8_t *luma, const uint8_t *u,
                                    const uint8_t *v, int width, int height)
{
    if (!dst || !luma || !u || !v || width <= 0 || height <= 0)
        return;
    planar_to_rgb24(dst, luma, u, v, width, height, 1, 0);
}

void kslcom_convertI420toBGR24(uint8_t *dst, const uint8_t *src, int width, int height)
{
    if (!planar_args_ok(dst, src, width, height))
        return;
    const uint8_t *u = src + luma_bytes(width, height);
    kslcom_convert_planar_to_bgr24(dst, src, u, u + chroma_bytes(width, height), width, height);
}

void kslcom_convertYV12toBGR24(uint8_t *dst, const uint8_t *src, int width, int height)
{
    if (!planar_args_ok(dst, src, width, height))
        return;
    const uint8_t *v = src + luma_bytes(width, height);
    /* YV12 stores V ahead of U, so the first chroma plane is passed as v and the one after it as
       u. */
    kslcom_convert_planar_to_bgr24(dst, src, v + chroma_bytes(width, height), v, width, height);
}

void kslcom_convertI420toRGB24(uint8_t *dst, const uint8_t *src, int width, int height)
{
    if (!planar_args_ok(dst, src, width, height))
        return;
    const uint8_t *u = src + luma_bytes(width, height);
    planar_to_rgb24(dst, src, u, u + chroma_bytes(width, height), width, height, 1, 1);
}

void kslcom_convertNV12toBGR24(uint8_t *dst, const uint8_t *src, int width, int height)
{
    if (!planar_args_ok(dst, src, width, height))
        return;
    const uint8_t *uv = src + luma_bytes(width, height);
    /* Interleaved chroma is treated as two planes starting one byte apart and read with step 2. */
    planar_to_rgb24(dst, src, uv, uv + 1, width, height, 2, 0);
}

void kslcom_convertNV12toRGB16(uint8_t *dst, const uint8_t *src, int width, int height)
{
    if (!planar_args_ok(dst, src, width, height))
        return;
    const uint8_t *uv = src + luma_bytes(width, height);
    planar_to_rgb(dst, src, uv, uv + 1, width, height, 2, OUT_RGB16);
}

void kslcom_convertNV12toRGB8(uint8_t *dst, const uint8_t *src, int width, int height)
{
    if (!planar_args_ok(dst, src, width, height))
        return;
    const uint8_t *uv = src + luma_bytes(width, height);
    planar_to_rgb(dst, src, uv, uv + 1, width, height, 2, OUT_RGB8);
}

/* Grey has three equal channels, so the result is valid as RGB24 and as BGR24 alike. */
void kslcom_convertY8toRGB24(uint8_t *dst, const uint8_t *src, uint32_t size)
{
    /* In place is refused because the output is three times larger: writing pixel 0 would already
       overwrite source bytes 1 and 2. */
    if (!src || src == dst)
        return;
    for (uint32_t i = 0; i < size; i++) {
        uint8_t *d = dst + 3 * (size_t)i;
        d[0] = d[1] = d[2] = src[i];
    }
}
