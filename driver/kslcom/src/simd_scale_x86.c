/* x86-64 vector paths of the filter scaler (AVX2), bit-exact with the
 * scalar stages.
 * Horizontal: each ring sample is a sum of up to 16 taps over source bytes.
 * A plan, made once per context, splits the samples into groups of 4, each
 * group one pair of taps per register lane: a group's bytes lie in one
 * 16-byte window of the row, are gathered by one shuffle, widened to 16
 * bits and summed with their coefficients by one multiply-add. The same
 * plan serves planar rows, NV12 chroma, the 4:2:2 orders and the 24- and
 * 32-bit RGB rows, whose taps are bytes apart by the pixel size; two rows
 * may share its shuffles and coefficients. A filter or row that does not
 * fit runs the scalar code.
 * Vertical: 16 samples at a time, two lines per multiply-add. */
#include "kslcom_simd.h"

#ifdef KSLCOM_SIMD

#include <immintrin.h>

#include "kslcom_sws.h"

#define AVX2 __attribute__((target("avx2")))
/* Whole unrolling keeps the accumulators in registers. */
#define UNROLL _Pragma("GCC unroll 16")
#define SAMPLES_PER_BLOCK 16
#define MAX_PAIRS 8 /* taps up to 16 */

/* A block is 16 samples: 2 units of 8, each unit one register per pair of
 * taps, each register lane 4 samples. The group of a lane, its window and
 * its shuffle and coefficients, are stored in the order the kernel takes
 * them: block, unit, tap pair, lane. */
struct hplan {
    int call_dst_w, call_src_w; /* the stage call this plan serves */
    int samples, src_bytes, pairs, blocks;
    int32_t *block_start;
    int32_t *base;    /* per group: first byte of its window */
    uint8_t *shuffle; /* per group: 16 bytes */
    int16_t *coeff;   /* per group: 8 coefficients */
};

/* Where sample q's taps come from: its coefficient row, the row's size, the
 * byte of its first tap and the bytes between taps. */
struct tap_source {
    const int16_t *row;
    int size;
    int32_t first;
    int stride;
};

typedef struct tap_source (*describe_fn)(const kslcom_sws_context *c, int q);

static void free_plan(struct hplan *p)
{
    if (!p)
        return;
    kslcom_free(p->block_start);
    kslcom_free(p->base);
    kslcom_free(p->shuffle);
    kslcom_free(p->coeff);
    kslcom_free(p);
}

/* Fills one group: 4 samples, taps 2k and 2k + 1; 0 when they do not lie
 * in one 16-byte window of the row. */
static int fill_group(struct hplan *p, size_t g, const struct tap_source t[4], int k)
{
    int32_t lo = 0x7FFFFFFF, hi = -1;
    for (int n = 0; n < 4; n++)
        for (int j = 2 * k; j < 2 * k + 2 && j < t[n].size; j++) {
            int32_t byte = t[n].first + t[n].stride * j;
            lo = byte < lo ? byte : lo;
            hi = byte > hi ? byte : hi;
        }
    if (hi < 0)
        lo = hi = 0; /* no taps here: any window, all zero */
    if (lo < 0 || hi >= p->src_bytes || hi - lo >= 16)
        return 0;
    int32_t base = lo < p->src_bytes - 16 ? lo : p->src_bytes - 16;
    p->base[g] = base;
    uint8_t *shuf = p->shuffle + 16 * g;
    int16_t *coef = p->coeff + 8 * g;
    for (int n = 0; n < 4; n++)
        for (int m = 0; m < 2; m++) {
            int j = 2 * k + m, slot = 2 * n + m;
            if (j < t[n].size) {
                shuf[2 * slot] = (uint8_t)(t[n].first + t[n].stride * j - base);
                coef[slot] = t[n].row[j];
            } else {
                shuf[2 * slot] = 0x80;
                coef[slot] = 0;
            }
            shuf[2 * slot + 1] = 0x80; /* zero high byte: the byte widened */
        }
    return 1;
}

static struct hplan *build_plan(const kslcom_sws_context *c, describe_fn describe, int samples, int src_bytes,
                                int call_dst_w, int call_src_w, int max_size)
{
    if (samples < SAMPLES_PER_BLOCK || src_bytes < 16 || max_size > 2 * MAX_PAIRS)
        return NULL;

    struct hplan *p = kslcom_malloc(sizeof(*p));
    if (!p)
        return NULL;
    memset(p, 0, sizeof(*p));
    p->call_dst_w = call_dst_w;
    p->call_src_w = call_src_w;
    p->samples = samples;
    p->src_bytes = src_bytes;
    p->pairs = (max_size + 1) / 2;
    p->blocks = (samples + SAMPLES_PER_BLOCK - 1) / SAMPLES_PER_BLOCK;

    size_t groups = (size_t)p->blocks * 4 * (size_t)p->pairs;
    p->block_start = kslcom_malloc((size_t)p->blocks * sizeof(*p->block_start));
    p->base = kslcom_malloc(groups * sizeof(*p->base));
    p->shuffle = kslcom_malloc(groups * 16);
    p->coeff = kslcom_malloc(groups * 8 * sizeof(*p->coeff));
    if (!p->block_start || !p->base || !p->shuffle || !p->coeff)
        goto fail;

    for (int b = 0; b < p->blocks; b++) {
        int start = b * SAMPLES_PER_BLOCK;
        if (start > samples - SAMPLES_PER_BLOCK)
            start = samples - SAMPLES_PER_BLOCK; /* the last block overlaps: same values again */
        p->block_start[b] = start;
        for (int u = 0; u < 2; u++)
            for (int lane = 0; lane < 2; lane++) {
                struct tap_source t[4];
                for (int n = 0; n < 4; n++)
                    t[n] = describe(c, start + 8 * u + 4 * lane + n);
                for (int k = 0; k < p->pairs; k++) {
                    size_t g = (((size_t)b * 2 + (size_t)u) * (size_t)p->pairs + (size_t)k) * 2 + (size_t)lane;
                    if (!fill_group(p, g, t, k))
                        goto fail;
                }
            }
    }
    return p;

fail:
    free_plan(p);
    return NULL;
}

/* ---- sample descriptions by layout ---- */

static struct tap_source plane_luma(const kslcom_sws_context *c, int q)
{
    const struct kslcom_sws_filter *f = &c->h_lum;
    return (struct tap_source){ f->coeff + (size_t)q * (size_t)f->size, f->size, f->pos[q], 1 };
}

static struct tap_source plane_chroma(const kslcom_sws_context *c, int q)
{
    const struct kslcom_sws_filter *f = &c->h_chr;
    return (struct tap_source){ f->coeff + (size_t)q * (size_t)f->size, f->size, f->pos[q], 1 };
}

static struct tap_source nv12_chroma(const kslcom_sws_context *c, int q)
{
    const struct kslcom_sws_filter *f = &c->h_chr;
    int i = q / 2;
    return (struct tap_source){ f->coeff + (size_t)i * (size_t)f->size, f->size, 2 * f->pos[i] + (q & 1), 2 };
}

/* Ring order Y0 U Y1 V; source byte order Y0 U Y1 V (YUY2) or U Y0 V Y1. */
static struct tap_source yuv422(const kslcom_sws_context *c, int q)
{
    int o = c->src_layout == KSLCOM_SWS_2VUY, k = q / 4, m = q % 4;
    int chroma = o ? !(m & 1) : (m & 1);
    if (chroma) {
        const struct kslcom_sws_filter *f = &c->h_chr;
        int v = o ? m == 2 : m == 3;
        return (struct tap_source){ f->coeff + (size_t)k * (size_t)f->size, f->size,
                                    4 * f->pos[k] + 1 - o + 2 * v, 4 };
    }
    const struct kslcom_sws_filter *f = &c->h_lum;
    int i = 2 * k + (m >= 2);
    return (struct tap_source){ f->coeff + (size_t)i * (size_t)f->size, f->size, 2 * f->pos[i] + o, 2 };
}

static struct tap_source rgb24(const kslcom_sws_context *c, int q)
{
    const struct kslcom_sws_filter *f = &c->h_lum;
    int i = q / 3;
    return (struct tap_source){ f->coeff + (size_t)i * (size_t)f->size, f->size, 3 * f->pos[i] + q % 3, 3 };
}

static struct tap_source argb32(const kslcom_sws_context *c, int q)
{
    const struct kslcom_sws_filter *f = &c->h_lum;
    int i = q / 3;
    return (struct tap_source){ f->coeff + (size_t)i * (size_t)f->size, f->size, 4 * f->pos[i] + 1 + q % 3, 4 };
}

void kslcom_simd_sws_prepare(kslcom_sws_context *c)
{
    int w = c->src_w, d = c->dst_w, cw = c->chr_src_w, cd = c->chr_dst_w;
    int ls = c->h_lum.size, cs = c->h_chr.size;

    /* Fast bilinear rows do not run the filters. */
    if (c->flags & KSLCOM_SWS_FAST_BILINEAR)
        return;
    switch (c->src_layout) {
    case KSLCOM_SWS_I420:
        c->simd_h_lum = build_plan(c, plane_luma, d, w, d, w, ls);
        c->simd_h_chr = build_plan(c, plane_chroma, cd, cw, cd, cw, cs);
        break;
    case KSLCOM_SWS_NV12:
        c->simd_h_lum = build_plan(c, plane_luma, d, w, d, w, ls);
        c->simd_h_chr = build_plan(c, nv12_chroma, 2 * cd, 2 * cw, cd, cw, cs);
        break;
    case KSLCOM_SWS_Y8:
        c->simd_h_lum = build_plan(c, plane_luma, d, w, d, w, ls);
        break;
    case KSLCOM_SWS_YUY2:
    case KSLCOM_SWS_2VUY:
        c->simd_h_lum = build_plan(c, yuv422, 4 * (d / 2), 2 * w, d, w, ls > cs ? ls : cs);
        break;
    case KSLCOM_SWS_RGB24:
    case KSLCOM_SWS_BGR24:
        c->simd_h_lum = build_plan(c, rgb24, 3 * d, 3 * w, d, w, ls);
        break;
    case KSLCOM_SWS_ARGB32:
        c->simd_h_lum = build_plan(c, argb32, 3 * d, 4 * w, d, w, ls);
        break;
    default:
        break;
    }
}

void kslcom_simd_sws_release(kslcom_sws_context *c)
{
    free_plan(c->simd_h_lum);
    free_plan(c->simd_h_chr);
    c->simd_h_lum = c->simd_h_chr = NULL;
}

/* ---- horizontal kernel ---- */

/* The plan's arrays, read once per row. */
struct plan_view {
    const int32_t *base;
    const uint8_t *shuffle;
    const int16_t *coeff;
};

AVX2 static inline __m256i load_windows(const uint8_t *src, const int32_t *base)
{
    return _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128((const __m128i *)(src + base[0]))),
                                   _mm_loadu_si128((const __m128i *)(src + base[1])), 1);
}

/* min(acc >> 7, 32767) kept to its low 16 bits, as the scalar store does. */
AVX2 static inline __m256i bound(__m256i acc)
{
    acc = _mm256_min_epi32(_mm256_srai_epi32(acc, 7), _mm256_set1_epi32(32767));
    return _mm256_and_si256(acc, _mm256_set1_epi32(0xFFFF));
}

/* Scales rows rows (1 or 2) sharing the plan's shuffles and coefficients. */
AVX2 static inline __attribute__((always_inline)) void hscale_rows(const struct hplan *p, int16_t *const dst[2],
                                                                 const uint8_t *const src[2], int rows, int pairs)
{
    struct plan_view v = { p->base, p->shuffle, p->coeff };
    const int32_t *start = p->block_start;
    int blocks = p->blocks;
    for (int b = 0; b < blocks; b++) {
        __m256i acc[2][2];
        UNROLL
        for (int u = 0; u < 2; u++) {
            size_t r0 = ((size_t)b * 2 + (size_t)u) * (size_t)pairs;
            UNROLL
            for (int row = 0; row < rows; row++)
                acc[row][u] = _mm256_setzero_si256();
            UNROLL
            for (int k = 0; k < pairs; k++) {
                size_t r = r0 + (size_t)k;
                __m256i shuf = _mm256_loadu_si256((const __m256i *)(v.shuffle + 32 * r));
                __m256i coef = _mm256_loadu_si256((const __m256i *)(v.coeff + 16 * r));
                UNROLL
                for (int row = 0; row < rows; row++) {
                    __m256i x = _mm256_shuffle_epi8(load_windows(src[row], v.base + 2 * r), shuf);
                    acc[row][u] = _mm256_add_epi32(acc[row][u], _mm256_madd_epi16(x, coef));
                }
            }
        }
        UNROLL
        for (int row = 0; row < rows; row++) {
            __m256i lo = bound(acc[row][0]), hi = bound(acc[row][1]);
            /* lanes: samples 0-3 | 4-7 of each unit */
            __m256i r = _mm256_permute4x64_epi64(_mm256_packus_epi32(lo, hi), 0xD8);
            _mm256_storeu_si256((__m256i *)(dst[row] + start[b]), r);
        }
    }
}

#define HSCALE_PAIRS(n)                                                                                           \
    AVX2 static void hscale_rows_##n(const struct hplan *p, int16_t *const dst[2], const uint8_t *const src[2],   \
                                     int rows)                                                                    \
    {                                                                                                             \
        if (rows == 2)                                                                                            \
            hscale_rows(p, dst, src, 2, n);                                                                       \
        else                                                                                                      \
            hscale_rows(p, dst, src, 1, n);                                                                       \
    }
HSCALE_PAIRS(1)
HSCALE_PAIRS(2)
HSCALE_PAIRS(3)
HSCALE_PAIRS(4)

AVX2 static void hscale_rows_any(const struct hplan *p, int16_t *const dst[2], const uint8_t *const src[2], int rows)
{
    if (rows == 2)
        hscale_rows(p, dst, src, 2, p->pairs);
    else
        hscale_rows(p, dst, src, 1, p->pairs);
}

static const struct hplan *plan_of(const kslcom_sws_context *c, const int16_t *filter, int dst_w, int src_w)
{
    const struct hplan *p = filter == c->h_lum.coeff ? c->simd_h_lum
                            : filter == c->h_chr.coeff ? c->simd_h_chr
                                                       : NULL;
    if (!p || p->call_dst_w != dst_w || p->call_src_w != src_w || !(kslcom_cpu_features() & KSLCOM_CPU_AVX2))
        return NULL;
    return p;
}

static void run_plan(const struct hplan *p, int16_t *const dst[2], const uint8_t *const src[2], int rows)
{
    switch (p->pairs) {
    case 1:
        hscale_rows_1(p, dst, src, rows);
        break;
    case 2:
        hscale_rows_2(p, dst, src, rows);
        break;
    case 3:
        hscale_rows_3(p, dst, src, rows);
        break;
    case 4:
        hscale_rows_4(p, dst, src, rows);
        break;
    default:
        hscale_rows_any(p, dst, src, rows);
        break;
    }
}

int kslcom_simd_hscale(const kslcom_sws_context *c, const int16_t *filter, int16_t *dst, int dst_w,
                       const uint8_t *src, int src_w)
{
    const struct hplan *p = plan_of(c, filter, dst_w, src_w);
    if (!p)
        return 0;
    int16_t *d[2] = { dst, dst };
    const uint8_t *s[2] = { src, src };
    run_plan(p, d, s, 1);
    return 1;
}

int kslcom_simd_hscale2(const kslcom_sws_context *c, const int16_t *filter, int16_t *dst0, int16_t *dst1,
                        int dst_w, const uint8_t *src0, const uint8_t *src1, int src_w)
{
    const struct hplan *p = plan_of(c, filter, dst_w, src_w);
    if (!p)
        return 0;
    int16_t *d[2] = { dst0, dst1 };
    const uint8_t *s[2] = { src0, src1 };
    run_plan(p, d, s, 2);
    return 1;
}

/* ---- vertical kernels ---- */

/* Coefficients in pairs, as the multiply-add takes them; an odd last one
 * pairs with 0. */
static int coefficient_pairs(uint32_t *pairs, const int16_t *filter, int size)
{
    int n = 0;
    for (int j = 0; j < size; j += 2, n++)
        pairs[n] = (uint32_t)(uint16_t)filter[j] | (j + 1 < size ? (uint32_t)(uint16_t)filter[j + 1] << 16 : 0);
    return n;
}

/* 16 sums of size taps from offset i of each line, rounded and clipped. */
AVX2 static inline __m128i vsum16(const uint32_t *pairs, const int16_t *const *src, int size, size_t i)
{
    __m256i lo = _mm256_set1_epi32(1 << 18), hi = lo;
    int j = 0;
    for (; j + 1 < size; j += 2) {
        __m256i a = _mm256_loadu_si256((const __m256i *)(src[j] + i));
        __m256i b = _mm256_loadu_si256((const __m256i *)(src[j + 1] + i));
        __m256i k = _mm256_set1_epi32((int)pairs[j / 2]);
        lo = _mm256_add_epi32(lo, _mm256_madd_epi16(_mm256_unpacklo_epi16(a, b), k));
        hi = _mm256_add_epi32(hi, _mm256_madd_epi16(_mm256_unpackhi_epi16(a, b), k));
    }
    if (j < size) {
        __m256i a = _mm256_loadu_si256((const __m256i *)(src[j] + i)), z = _mm256_setzero_si256();
        __m256i k = _mm256_set1_epi32((int)pairs[j / 2]);
        lo = _mm256_add_epi32(lo, _mm256_madd_epi16(_mm256_unpacklo_epi16(a, z), k));
        hi = _mm256_add_epi32(hi, _mm256_madd_epi16(_mm256_unpackhi_epi16(a, z), k));
    }
    /* Unpacking within lanes leaves the samples in order after the pack. */
    __m256i s = _mm256_packs_epi32(_mm256_srai_epi32(lo, 19), _mm256_srai_epi32(hi, 19));
    __m256i b = _mm256_permute4x64_epi64(_mm256_packus_epi16(s, s), 0xD8);
    return _mm256_castsi256_si128(b);
}

AVX2 static void vfilter_avx2(uint8_t *dst, const int16_t *filter, const int16_t *const *src, int size, int off,
                              int n)
{
    const int16_t *lines[256];
    uint32_t pairs[128];
    coefficient_pairs(pairs, filter, size);
    for (int j = 0; j < size; j++)
        lines[j] = src[j] + off;
    for (int i = 0;; i += 16) {
        if (i > n - 16)
            i = n - 16; /* the last block overlaps: same values again */
        _mm_storeu_si128((__m128i *)(dst + i), vsum16(pairs, lines, size, (size_t)i));
        if (i == n - 16)
            break;
    }
}

int kslcom_simd_vfilter(uint8_t *dst, const int16_t *filter, const int16_t *const *src, int size, int off, int n)
{
    if (n < 16 || size > 256 || !(kslcom_cpu_features() & KSLCOM_CPU_AVX2))
        return 0;
    vfilter_avx2(dst, filter, src, size, off, n);
    return 1;
}

AVX2 static void vfilter1_avx2(uint8_t *dst, const int16_t *src, int n)
{
    const __m256i round = _mm256_set1_epi16(64);
    for (int i = 0;; i += 32) {
        if (i > n - 32)
            i = n - 32;
        __m256i a = _mm256_loadu_si256((const __m256i *)(src + i));
        __m256i b = _mm256_loadu_si256((const __m256i *)(src + i + 16));
        /* A saturated sum still rounds to 255 or more, as the exact one does. */
        a = _mm256_srai_epi16(_mm256_adds_epi16(a, round), 7);
        b = _mm256_srai_epi16(_mm256_adds_epi16(b, round), 7);
        _mm256_storeu_si256((__m256i *)(dst + i), _mm256_permute4x64_epi64(_mm256_packus_epi16(a, b), 0xD8));
        if (i == n - 32)
            break;
    }
}

int kslcom_simd_vfilter1(uint8_t *dst, const int16_t *src, int n)
{
    if (n < 32 || !(kslcom_cpu_features() & KSLCOM_CPU_AVX2))
        return 0;
    vfilter1_avx2(dst, src, n);
    return 1;
}

/* 16 pixels of three channels into A R G B with A = 255: 48 sums, four
 * pixels to a shuffle. */
AVX2 static inline void argb16(uint8_t *dst, const uint32_t *pairs, const int16_t *const *lines, int size, size_t i)
{
    const __m128i shuf = _mm_setr_epi8(-1, 0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11);
    const __m128i alpha = _mm_set1_epi32(0xFF);
    __m128i r0 = vsum16(pairs, lines, size, 3 * i), r1 = vsum16(pairs, lines, size, 3 * i + 16);
    __m128i r2 = vsum16(pairs, lines, size, 3 * i + 32);
    _mm_storeu_si128((__m128i *)(dst + 4 * i), _mm_or_si128(_mm_shuffle_epi8(r0, shuf), alpha));
    _mm_storeu_si128((__m128i *)(dst + 4 * i + 16), _mm_or_si128(_mm_shuffle_epi8(_mm_alignr_epi8(r1, r0, 12), shuf), alpha));
    _mm_storeu_si128((__m128i *)(dst + 4 * i + 32), _mm_or_si128(_mm_shuffle_epi8(_mm_alignr_epi8(r2, r1, 8), shuf), alpha));
    _mm_storeu_si128((__m128i *)(dst + 4 * i + 48), _mm_or_si128(_mm_shuffle_epi8(_mm_srli_si128(r2, 4), shuf), alpha));
}

AVX2 static void vfilter_argb_avx2(uint8_t *dst, const int16_t *filter, const int16_t *const *src, int size,
                                   int dst_w)
{
    uint32_t pairs[128];
    coefficient_pairs(pairs, filter, size);
    for (int i = 0;; i += 16) {
        if (i > dst_w - 16)
            i = dst_w - 16;
        argb16(dst, pairs, src, size, (size_t)i);
        if (i == dst_w - 16)
            break;
    }
}

int kslcom_simd_vfilter_argb(uint8_t *dst, const int16_t *filter, const int16_t *const *src, int size, int dst_w)
{
    if (dst_w < 16 || size > 256 || !(kslcom_cpu_features() & KSLCOM_CPU_AVX2))
        return 0;
    vfilter_argb_avx2(dst, filter, src, size, dst_w);
    return 1;
}

/* ---- box average ---- */

/* Two weights of at most 128 on bytes stay within 16 bits. */
AVX2 static void blend2_avx2(uint32_t *out, const uint8_t *a, const uint8_t *b, size_t n, uint32_t w1, uint32_t w2)
{
    const __m256i k1 = _mm256_set1_epi16((short)w1), k2 = _mm256_set1_epi16((short)w2);
    for (size_t i = 0;; i += 16) {
        if (i > n - 16)
            i = n - 16;
        __m256i x = _mm256_cvtepu8_epi16(_mm_loadu_si128((const __m128i *)(a + i)));
        __m256i y = _mm256_cvtepu8_epi16(_mm_loadu_si128((const __m128i *)(b + i)));
        __m256i s = _mm256_add_epi16(_mm256_mullo_epi16(x, k1), _mm256_mullo_epi16(y, k2));
        _mm256_storeu_si256((__m256i *)(out + i), _mm256_cvtepu16_epi32(_mm256_castsi256_si128(s)));
        _mm256_storeu_si256((__m256i *)(out + i + 8), _mm256_cvtepu16_epi32(_mm256_extracti128_si256(s, 1)));
        if (i == n - 16)
            break;
    }
}

int kslcom_simd_blend2(uint32_t *out, const uint8_t *a, const uint8_t *b, size_t n, uint32_t w1, uint32_t w2)
{
    if (n < 16 || w1 > 128 || w2 > 128 || !(kslcom_cpu_features() & KSLCOM_CPU_AVX2))
        return 0;
    blend2_avx2(out, a, b, n, w1, w2);
    return 1;
}

/* One line of three-channel box averages, shrinking by less than 2 from a
 * blend of two lines: each pixel takes wf of column f, then either wl of
 * f + 1 or 128 of f + 1 and wl of f + 2, over the divisor (next - q) x T.
 * Sums stay below 2^24, so a float holds them exactly; the quotient is
 * their product with the divisor's inverse rounded down and corrected by
 * one step: exact. Two pixels to a register, one per lane. */
#define BOX_RUN 32

struct box_pixel {
    int64_t f;
    int32_t a, b, c; /* weights of columns f, f + 1, f + 2 */
    int k;           /* divisor 0 or 1 */
};

static inline struct box_pixel box_step(int64_t *q, int64_t *r, int64_t dq, int64_t dr, int64_t W, int64_t D,
                                        int64_t tw_low)
{
    int64_t next = *q + dq, nr = *r + dr;
    if (nr >= D) {
        next++;
        nr -= D;
    }
    int64_t f = *q >> 7, e = next >> 7;
    int32_t wf = (int32_t)(128 * (f + 1) - *q), wl = e < W ? (int32_t)(next - 128 * e) : 0;
    struct box_pixel p = { f, wf, e - f == 2 ? 128 : wl, e - f == 2 ? wl : 0, (int)(next - *q - tw_low) };
    *q = next;
    *r = nr;
    return p;
}

AVX2 static inline __m256i lanes(const uint32_t *lo, const uint32_t *hi)
{
    return _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128((const __m128i *)lo)),
                                   _mm_loadu_si128((const __m128i *)hi), 1);
}

AVX2 static inline __m256i lane_weights(int32_t lo, int32_t hi)
{
    return _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_set1_epi32(lo)), _mm_set1_epi32(hi), 1);
}

AVX2 static void box_shrink3_avx2(uint8_t *dst, const uint8_t *l0, const uint8_t *l1, int64_t W, int64_t D,
                                  uint32_t w1, uint32_t w2)
{
    /* Columns of a run of BOX_RUN pixels, and the three a last pixel may read. */
    uint32_t cols[(2 * BOX_RUN + 4) * 3 + 4];
    const int64_t T = w1 + w2, tw_low = 128 * W / D;
    const int64_t dq = 128 * W / D, dr = 128 * W % D;
    const int32_t divs[2] = { (int32_t)(tw_low * T), (int32_t)((tw_low + 1) * T) };
    const float invs[2] = { 1.0f / (float)divs[0], 1.0f / (float)divs[1] };
    int64_t q = 0, r = 0;

    for (int64_t j0 = 0; j0 < D; j0 += BOX_RUN) {
        int64_t j1 = j0 + BOX_RUN < D ? j0 + BOX_RUN : D, x0 = q >> 7;
        /* The run's last column is below x0 + 2 x BOX_RUN + 2. */
        int64_t n = W - x0 < 2 * BOX_RUN + 3 ? W - x0 : 2 * BOX_RUN + 3;
        size_t bytes = (size_t)n * 3;
        if (bytes >= 16) {
            blend2_avx2(cols, l0 + 3 * x0, l1 + 3 * x0, bytes, w1, w2);
        } else {
            for (size_t i = 0; i < bytes; i++)
                cols[i] = w1 * l0[3 * x0 + (int64_t)i] + w2 * l1[3 * x0 + (int64_t)i];
        }
        memset(cols + bytes, 0, sizeof(cols) - bytes * sizeof(*cols));
        for (int64_t j = j0; j < j1; j += 2) {
            struct box_pixel p0 = box_step(&q, &r, dq, dr, W, D, tw_low), p1 = p0;
            int two = j + 1 < j1;
            if (two)
                p1 = box_step(&q, &r, dq, dr, W, D, tw_low);
            const uint32_t *s0 = cols + 3 * (p0.f - x0), *s1 = cols + 3 * (p1.f - x0);
            __m256i sum = _mm256_mullo_epi32(lanes(s0, s1), lane_weights(p0.a, p1.a));
            sum = _mm256_add_epi32(sum, _mm256_mullo_epi32(lanes(s0 + 3, s1 + 3), lane_weights(p0.b, p1.b)));
            sum = _mm256_add_epi32(sum, _mm256_mullo_epi32(lanes(s0 + 6, s1 + 6), lane_weights(p0.c, p1.c)));
            __m256i d = lane_weights(divs[p0.k], divs[p1.k]);
            __m256 inv = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_set1_ps(invs[p0.k])), _mm_set1_ps(invs[p1.k]), 1);
            __m256i qt = _mm256_cvttps_epi32(_mm256_mul_ps(_mm256_cvtepi32_ps(sum), inv));
            __m256i rem = _mm256_sub_epi32(sum, _mm256_mullo_epi32(qt, d));
            qt = _mm256_sub_epi32(qt, _mm256_cmpgt_epi32(rem, _mm256_sub_epi32(d, _mm256_set1_epi32(1))));
            qt = _mm256_add_epi32(qt, _mm256_cmpgt_epi32(_mm256_setzero_si256(), rem));
            __m256i b16 = _mm256_packus_epi32(qt, qt);
            __m256i b8 = _mm256_packus_epi16(b16, b16);
            uint32_t v0 = (uint32_t)_mm256_cvtsi256_si32(b8);
            uint32_t v1 = (uint32_t)_mm_cvtsi128_si32(_mm256_extracti128_si256(b8, 1));
            uint32_t last = two ? v1 : v0;
            int64_t jl = two ? j + 1 : j;
            if (two)
                memcpy(dst + 3 * j, &v0, 4); /* the fourth byte is the next pixel's, written next */
            if (jl < D - 1) {
                memcpy(dst + 3 * jl, &last, 4);
            } else {
                dst[3 * jl] = (uint8_t)last;
                dst[3 * jl + 1] = (uint8_t)(last >> 8);
                dst[3 * jl + 2] = (uint8_t)(last >> 16);
            }
        }
    }
}

int kslcom_simd_box_shrink3(uint8_t *dst, const uint8_t *l0, const uint8_t *l1, int64_t W, int64_t D, uint32_t w1,
                            uint32_t w2)
{
    /* Sums below 2^24: 255 x 256 x 2 x 128 at most here. */
    if (!(W > D && W < 2 * D) || w1 > 128 || w2 > 128 || w1 + w2 == 0 ||
        !(kslcom_cpu_features() & KSLCOM_CPU_AVX2))
        return 0;
    box_shrink3_avx2(dst, l0, l1, W, D, w1, w2);
    return 1;
}

#endif
