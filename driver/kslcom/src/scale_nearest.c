/* Nearest-pixel scaling of the packed formats: no arithmetic on pixel
 * values. Shrinking picks source pixel (j x W) / D; growing repeats source
 * pixel i over destination pixels (i x D) / W to ((i + 1) x D) / W - 1. */
#include "kslcom_scale.h"

typedef void (*nearest_line_fn)(const uint8_t *src, uint8_t *dst, int src_w, int dst_w);

/* First destination pixel of source pixel i's run, or the source pixel of
 * destination pixel j; 64-bit, as W x D may pass 32 bits. */
static inline int64_t scaled(int64_t i, int64_t num, int64_t den)
{
    return i * num / den;
}

static inline __attribute__((always_inline)) void nearest_bytes(const uint8_t *src, uint8_t *dst, int src_w,
                                                                int dst_w, size_t px)
{
    int64_t W = src_w, D = dst_w;

    if (D == W) {
        memcpy(dst, src, (size_t)W * px);
    } else if (D < W) {
        for (int64_t j = 0; j < D; j++)
            __builtin_memcpy(dst + (size_t)j * px, src + (size_t)scaled(j, W, D) * px, px);
    } else {
        for (int64_t i = 0; i < W; i++) {
            int64_t end = scaled(i + 1, D, W);
            for (int64_t p = scaled(i, D, W); p < end; p++)
                __builtin_memcpy(dst + (size_t)p * px, src + (size_t)i * px, px);
        }
    }
}

void kslcom_scale_nearest_line_8bpp(const uint8_t *src, uint8_t *dst, int src_w, int dst_w)
{
    nearest_bytes(src, dst, src_w, dst_w, 1);
}

void kslcom_scale_nearest_line_16bpp(const uint8_t *src, uint8_t *dst, int src_w, int dst_w)
{
    nearest_bytes(src, dst, src_w, dst_w, 2);
}

void kslcom_scale_nearest_line_24bpp(const uint8_t *src, uint8_t *dst, int src_w, int dst_w)
{
    nearest_bytes(src, dst, src_w, dst_w, 3);
}

static inline unsigned nibble(const uint8_t *src, int64_t p)
{
    return (p & 1) ? src[p >> 1] & 15u : (unsigned)src[p >> 1] >> 4;
}

/* First pixel in the high nibble; an odd width's spare low nibble is zero
 * when shrinking and repeats the last pixel when growing. */
void kslcom_scale_nearest_line_4bpp(const uint8_t *src, uint8_t *dst, int src_w, int dst_w)
{
    int64_t W = src_w, D = dst_w;

    if (D == W) {
        memcpy(dst, src, (size_t)(W + 1) / 2);
    } else if (D < W) {
        for (int64_t k = 0; 2 * k < D; k++) {
            unsigned hi = nibble(src, scaled(2 * k, W, D));
            unsigned lo = 2 * k + 1 < D ? nibble(src, scaled(2 * k + 1, W, D)) : 0;
            dst[k] = (uint8_t)((hi << 4) | lo);
        }
    } else {
        for (int64_t i = 0; i < W; i++) {
            unsigned n = nibble(src, i);
            int64_t end = scaled(i + 1, D, W);
            for (int64_t p = scaled(i, D, W); p < end; p++) {
                if (p & 1)
                    dst[p >> 1] = (uint8_t)((dst[p >> 1] & 0xF0) | n);
                else
                    dst[p >> 1] = (uint8_t)(n * 17); /* the next pixel replaces the low half */
            }
        }
    }
}

/* 4:2:2 pairs, with o the offset of luma in the pair: YUY2 Y0 U Y1 V (o 0),
 * 2VUY U Y0 V Y1 (o 1). */
static inline __attribute__((always_inline)) void nearest_422(const uint8_t *src, uint8_t *dst, int src_w,
                                                              int dst_w, int o)
{
    int64_t W = src_w, D = dst_w;

    if (D == W) {
        memcpy(dst, src, 2 * (size_t)W);
    } else if (D < W) {
        /* Pixel j's chroma byte is U when j is even, V when odd, of its source's pair. */
        for (int64_t j = 0; j < D; j++) {
            int64_t s = scaled(j, W, D), pair = 4 * (s >> 1);
            dst[2 * j + o] = src[2 * s + o];
            dst[2 * j + 1 - o] = src[pair + ((j & 1) ? 3 : 1) - o];
        }
    } else {
        /* The pair's chroma comes with its even pixel. */
        for (int64_t i = 0; i < W; i++) {
            int64_t end = scaled(i + 1, D, W), pair = 4 * (i >> 1);
            uint8_t y = src[2 * i + o], u = src[pair + 1 - o], v = src[pair + 3 - o];
            for (int64_t p = scaled(i, D, W); p < end; p++) {
                dst[2 * p + o] = y;
                if (!(p & 1)) {
                    dst[2 * p + 1 - o] = u;
                    if (p + 1 < D)
                        dst[2 * p + 3 - o] = v;
                }
            }
        }
    }
}

void kslcom_scale_nearest_line_yuy2(const uint8_t *src, uint8_t *dst, int src_w, int dst_w)
{
    nearest_422(src, dst, src_w, dst_w, 0);
}

void kslcom_scale_nearest_line_2vuy(const uint8_t *src, uint8_t *dst, int src_w, int dst_w)
{
    nearest_422(src, dst, src_w, dst_w, 1);
}

static nearest_line_fn nearest_line_of(uint32_t code)
{
    switch (code) {
    case KSLCOM_RGB8:
    case KSLCOM_Y8:
        return kslcom_scale_nearest_line_8bpp;
    case KSLCOM_RGB16:
    case KSLCOM_BGR16:
        return kslcom_scale_nearest_line_16bpp;
    case KSLCOM_RGB24:
    case KSLCOM_BGR24:
        return kslcom_scale_nearest_line_24bpp;
    case KSLCOM_RGB4:
        return kslcom_scale_nearest_line_4bpp;
    case KSLCOM_YUY2:
        return kslcom_scale_nearest_line_yuy2;
    case KSLCOM_2VUY:
        return kslcom_scale_nearest_line_2vuy;
    default:
        return NULL;
    }
}

int kslcom_scale_nearest(const kslcom_image *src, kslcom_image *dst)
{
    nearest_line_fn line = nearest_line_of(KSLCOM_FORMAT_CODE(src->format));
    if (!line)
        return 0;

    int bpp = kslcom_format_bpp(src->format);
    int64_t H = src->height, E = dst->height;
    size_t sl = (size_t)kslcom_scale_line_bytes(src->width, bpp), dl = (size_t)kslcom_scale_line_bytes(dst->width, bpp);

    if (E <= H) {
        for (int64_t j = 0; j < E; j++)
            line(src->data + (size_t)scaled(j, H, E) * sl, dst->data + (size_t)j * dl, src->width, dst->width);
    } else {
        /* Each source line is scaled once and its copies made with memcpy. */
        for (int64_t i = 0; i < H; i++) {
            int64_t first = scaled(i, E, H), end = scaled(i + 1, E, H);
            uint8_t *d = dst->data + (size_t)first * dl;
            line(src->data + (size_t)i * sl, d, src->width, dst->width);
            for (int64_t p = first + 1; p < end; p++)
                memcpy(dst->data + (size_t)p * dl, d, dl);
        }
    }
    return 1;
}
