/* x86-64 vector paths of the user-space build: SSE2 (always present),
 * SSSE3, AVX2 and AVX-512 (F, BW, VL) chosen at run time. Integer only,
 * bit-exact with the scalar code. Edge blocks are redone overlapping the
 * previous one: every output byte depends on the source alone, so a rewrite
 * stores the same value and no scalar tail is needed. */
#include "kslcom_simd.h"

#ifdef KSLCOM_SIMD

#include <immintrin.h>

#define FEATURES_KNOWN 0x80000000u
#define AVX512 __attribute__((target("avx512f,avx512bw,avx512vl")))
/* Whole unrolling keeps the register arrays of a block out of memory. */
#define UNROLL _Pragma("GCC unroll 16")

static unsigned cpu_features_cache;
static unsigned cpu_features_mask = ~0u;

unsigned kslcom_cpu_features(void)
{
    unsigned f = __atomic_load_n(&cpu_features_cache, __ATOMIC_RELAXED);
    if (!(f & FEATURES_KNOWN)) {
        __builtin_cpu_init();
        f = FEATURES_KNOWN | KSLCOM_CPU_SSE2;
        if (__builtin_cpu_supports("ssse3"))
            f |= KSLCOM_CPU_SSSE3;
        if (__builtin_cpu_supports("avx2"))
            f |= KSLCOM_CPU_AVX2;
        if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
            __builtin_cpu_supports("avx512vl"))
            f |= KSLCOM_CPU_AVX512;
        if ((f & KSLCOM_CPU_AVX512) && __builtin_cpu_supports("avx512vbmi"))
            f |= KSLCOM_CPU_AVX512VBMI;
        __atomic_store_n(&cpu_features_cache, f, __ATOMIC_RELAXED);
    }
    return f & ~FEATURES_KNOWN & __atomic_load_n(&cpu_features_mask, __ATOMIC_RELAXED);
}

void kslcom_cpu_features_limit(unsigned mask)
{
    __atomic_store_n(&cpu_features_mask, mask, __ATOMIC_RELAXED);
}

/* Start of the block after start, or the last block's start when that would
 * run past n; n >= block. Returns 0 when start was already the last one. */
static inline int next_block(size_t *start, size_t block, size_t n)
{
    if (*start + block >= n)
        return 0;
    *start += block;
    if (*start + block > n)
        *start = n - block;
    return 1;
}

/* Frames larger than the caches: a store to a line that is not cached waits
 * for the line, so each output stream has its lines fetched this many bytes
 * ahead (the hardware prefetchers keep up with the reads, not with several
 * write streams). A prefetch never faults, so the address may run past the
 * buffer; it is formed as an integer for that reason. */
#define OUT_AHEAD 2048

/* Fetches the cache lines of [p + ahead, p + ahead + n). */
static inline __attribute__((always_inline)) void prefetch_out(const uint8_t *p, size_t ahead, size_t n)
{
    UNROLL
    for (size_t i = 0; i < n; i += 64)
        _mm_prefetch((const char *)((uintptr_t)p + ahead + i), _MM_HINT_T0);
}

/* ---- YUY2 to 4:2:0 ---- */

/* Bytewise (a + b) >> 1: the rounded average less the dropped half. */
static inline __m128i avg_trunc_sse2(__m128i a, __m128i b)
{
    return _mm_sub_epi8(_mm_avg_epu8(a, b), _mm_and_si128(_mm_xor_si128(a, b), _mm_set1_epi8(1)));
}

/* 16 pixel pairs of two lines. */
static inline __attribute__((always_inline)) void yuy2_block_sse2(const uint8_t *s0, const uint8_t *s1, uint8_t *l0, uint8_t *l1,
                                   uint8_t *cu, uint8_t *cv, size_t uv_step, int average)
{
    const __m128i lo = _mm_set1_epi16(0x00FF);
    __m128i a[4], b[4];
    UNROLL
    for (int i = 0; i < 4; i++) {
        a[i] = _mm_loadu_si128((const __m128i *)(s0 + 16 * i));
        b[i] = _mm_loadu_si128((const __m128i *)(s1 + 16 * i));
    }
    UNROLL
    for (int i = 0; i < 2; i++) {
        _mm_storeu_si128((__m128i *)(l0 + 16 * i),
                         _mm_packus_epi16(_mm_and_si128(a[2 * i], lo), _mm_and_si128(a[2 * i + 1], lo)));
        _mm_storeu_si128((__m128i *)(l1 + 16 * i),
                         _mm_packus_epi16(_mm_and_si128(b[2 * i], lo), _mm_and_si128(b[2 * i + 1], lo)));
    }
    /* U V pairs in source order. */
    __m128i c[2];
    UNROLL
    for (int i = 0; i < 2; i++) {
        c[i] = _mm_packus_epi16(_mm_srli_epi16(a[2 * i], 8), _mm_srli_epi16(a[2 * i + 1], 8));
        if (average)
            c[i] = avg_trunc_sse2(
                c[i], _mm_packus_epi16(_mm_srli_epi16(b[2 * i], 8), _mm_srli_epi16(b[2 * i + 1], 8)));
    }
    if (uv_step == 2) {
        _mm_storeu_si128((__m128i *)cu, c[0]);
        _mm_storeu_si128((__m128i *)(cu + 16), c[1]);
    } else {
        _mm_storeu_si128((__m128i *)cu, _mm_packus_epi16(_mm_and_si128(c[0], lo), _mm_and_si128(c[1], lo)));
        _mm_storeu_si128((__m128i *)cv, _mm_packus_epi16(_mm_srli_epi16(c[0], 8), _mm_srli_epi16(c[1], 8)));
    }
}

__attribute__((target("avx2"))) static inline __m256i avg_trunc_avx2(__m256i a, __m256i b)
{
    return _mm256_sub_epi8(_mm256_avg_epu8(a, b), _mm256_and_si256(_mm256_xor_si256(a, b), _mm256_set1_epi8(1)));
}

/* packus of a and b with the 64-bit quarters put back in source order. */
__attribute__((target("avx2"))) static inline __m256i pack_ordered(__m256i a, __m256i b)
{
    return _mm256_permute4x64_epi64(_mm256_packus_epi16(a, b), 0xD8);
}

/* 32 pixel pairs of two lines. The chroma is averaged before it is picked
 * out (bytewise, the averaged luma bytes are dropped), and U and V come out
 * of two rounds of packing in an order that one permute sets right. */
__attribute__((target("avx2"), always_inline)) static inline void yuy2_block_avx2(const uint8_t *s0, const uint8_t *s1,
                                                                   uint8_t *l0, uint8_t *l1, uint8_t *cu,
                                                                   uint8_t *cv, size_t uv_step, int average)
{
    const __m256i lo = _mm256_set1_epi16(0x00FF);
    __m256i a[4], b[4], c[4];
    UNROLL
    for (int i = 0; i < 4; i++) {
        a[i] = _mm256_loadu_si256((const __m256i *)(s0 + 32 * i));
        b[i] = _mm256_loadu_si256((const __m256i *)(s1 + 32 * i));
    }
    UNROLL
    for (int i = 0; i < 2; i++) {
        _mm256_storeu_si256((__m256i *)(l0 + 32 * i),
                            pack_ordered(_mm256_and_si256(a[2 * i], lo), _mm256_and_si256(a[2 * i + 1], lo)));
        _mm256_storeu_si256((__m256i *)(l1 + 32 * i),
                            pack_ordered(_mm256_and_si256(b[2 * i], lo), _mm256_and_si256(b[2 * i + 1], lo)));
    }
    /* U V pairs as 16-bit words, U in the low byte. */
    UNROLL
    for (int i = 0; i < 4; i++)
        c[i] = _mm256_srli_epi16(average ? avg_trunc_avx2(a[i], b[i]) : a[i], 8);
    if (uv_step == 2) {
        _mm256_storeu_si256((__m256i *)cu, pack_ordered(c[0], c[1]));
        _mm256_storeu_si256((__m256i *)(cu + 32), pack_ordered(c[2], c[3]));
    } else {
        /* Each 4-byte group of the second packing holds four pairs, group
         * 2j + lane at dword 4 lane + j. */
        const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
        __m256i p0 = _mm256_packus_epi16(c[0], c[1]), p1 = _mm256_packus_epi16(c[2], c[3]);
        __m256i pu = _mm256_packus_epi16(_mm256_and_si256(p0, lo), _mm256_and_si256(p1, lo));
        __m256i pv = _mm256_packus_epi16(_mm256_srli_epi16(p0, 8), _mm256_srli_epi16(p1, 8));
        _mm256_storeu_si256((__m256i *)cu, _mm256_permutevar8x32_epi32(pu, order));
        _mm256_storeu_si256((__m256i *)cv, _mm256_permutevar8x32_epi32(pv, order));
    }
}

/* packus of a and b with the 64-bit quarters of each lane put back in source
 * order. */
AVX512 static inline __m512i pack_ordered512(__m512i a, __m512i b)
{
    return _mm512_permutexvar_epi64(_mm512_setr_epi64(0, 2, 4, 6, 1, 3, 5, 7), _mm512_packus_epi16(a, b));
}

/* 64 pixel pairs of two lines, as the AVX2 block does 32. */
AVX512 __attribute__((always_inline)) static inline void yuy2_block_avx512(const uint8_t *s0,
                                                                          const uint8_t *s1, uint8_t *l0,
                                                                          uint8_t *l1, uint8_t *cu, uint8_t *cv,
                                                                          size_t uv_step, int average)
{
    const __m512i lo = _mm512_set1_epi16(0x00FF);
    __m512i a[4], b[4], c[4];
    UNROLL
    for (int i = 0; i < 4; i++) {
        a[i] = _mm512_loadu_si512((const void *)(s0 + 64 * i));
        b[i] = _mm512_loadu_si512((const void *)(s1 + 64 * i));
    }
    UNROLL
    for (int i = 0; i < 2; i++) {
        _mm512_storeu_si512((void *)(l0 + 64 * i),
                            pack_ordered512(_mm512_and_si512(a[2 * i], lo), _mm512_and_si512(a[2 * i + 1], lo)));
        _mm512_storeu_si512((void *)(l1 + 64 * i),
                            pack_ordered512(_mm512_and_si512(b[2 * i], lo), _mm512_and_si512(b[2 * i + 1], lo)));
    }
    /* (a + b) >> 1 of the chroma bytes in 16-bit words. */
    UNROLL
    for (int i = 0; i < 4; i++) {
        c[i] = _mm512_srli_epi16(a[i], 8);
        if (average)
            c[i] = _mm512_srli_epi16(_mm512_add_epi16(c[i], _mm512_srli_epi16(b[i], 8)), 1);
    }
    if (uv_step == 2) {
        _mm512_storeu_si512((void *)cu, pack_ordered512(c[0], c[1]));
        _mm512_storeu_si512((void *)(cu + 64), pack_ordered512(c[2], c[3]));
    } else {
        /* Group 4j + lane of four pairs at dword 4 lane + j. */
        const __m512i order = _mm512_setr_epi32(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
        __m512i p0 = _mm512_packus_epi16(c[0], c[1]), p1 = _mm512_packus_epi16(c[2], c[3]);
        __m512i pu = _mm512_packus_epi16(_mm512_and_si512(p0, lo), _mm512_and_si512(p1, lo));
        __m512i pv = _mm512_packus_epi16(_mm512_srli_epi16(p0, 8), _mm512_srli_epi16(p1, 8));
        _mm512_storeu_si512((void *)cu, _mm512_permutexvar_epi32(order, pu));
        _mm512_storeu_si512((void *)cv, _mm512_permutexvar_epi32(order, pv));
    }
}

/* One row pair after another; avg and step are constants in each copy. */
#define YUY2_LOOP(block, pairs_per_block, avg, step)                                              \
    for (size_t j = 0; j < (size_t)height / 2; j++) {                                             \
        const uint8_t *s0 = src + 2 * j * srow, *s1 = s0 + srow;                                  \
        uint8_t *l0 = luma + 2 * j * w, *l1 = l0 + w;                                             \
        uint8_t *cu = u + j * pairs * (step), *cv = v + j * pairs * (step);                       \
        size_t k = 0;                                                                             \
        do {                                                                                      \
            prefetch_out(l0 + 2 * k, OUT_AHEAD, 2 * (pairs_per_block));                           \
            prefetch_out(l1 + 2 * k, OUT_AHEAD, 2 * (pairs_per_block));                           \
            prefetch_out(cu + k * (step), OUT_AHEAD / 2 * (step), (pairs_per_block) * (step));    \
            if ((step) == 1)                                                                      \
                prefetch_out(cv + k, OUT_AHEAD / 2, pairs_per_block);                             \
            block(s0 + 4 * k, s1 + 4 * k, l0 + 2 * k, l1 + 2 * k, cu + k * (step), cv + k * (step), \
                  step, avg);                                                                     \
        } while (next_block(&k, pairs_per_block, pairs));                                         \
    }

#define YUY2_VARIANTS(block, pairs_per_block)                                                     \
    do {                                                                                          \
        size_t pairs = w / 2, srow = 2 * w;                                                       \
        if (uv_step == 2) {                                                                       \
            if (average)                                                                          \
                YUY2_LOOP(block, pairs_per_block, 1, 2)                                           \
            else                                                                                  \
                YUY2_LOOP(block, pairs_per_block, 0, 2)                                           \
        } else {                                                                                  \
            if (average)                                                                          \
                YUY2_LOOP(block, pairs_per_block, 1, 1)                                           \
            else                                                                                  \
                YUY2_LOOP(block, pairs_per_block, 0, 1)                                           \
        }                                                                                         \
    } while (0)

__attribute__((target("avx2"))) static void yuy2_to_420_avx2(uint8_t *luma, uint8_t *u, uint8_t *v,
                                                             size_t uv_step, const uint8_t *src, size_t w,
                                                             int height, int average)
{
    YUY2_VARIANTS(yuy2_block_avx2, 32);
}

AVX512 static void yuy2_to_420_avx512(uint8_t *luma, uint8_t *u, uint8_t *v, size_t uv_step, const uint8_t *src,
                                      size_t w, int height, int average)
{
    YUY2_VARIANTS(yuy2_block_avx512, 64);
}

static void yuy2_to_420_sse2(uint8_t *luma, uint8_t *u, uint8_t *v, size_t uv_step, const uint8_t *src,
                             size_t w, int height, int average)
{
    YUY2_VARIANTS(yuy2_block_sse2, 16);
}

int kslcom_simd_yuy2_to_420(uint8_t *luma, uint8_t *u, uint8_t *v, size_t uv_step, const uint8_t *src,
                            int width, int height, int average)
{
    unsigned f = kslcom_cpu_features();
    size_t w = (size_t)width, pairs = w / 2;

    /* Interleaved chroma only as NV12 lays it out. */
    if (uv_step != 1 && !(uv_step == 2 && v == u + 1))
        return 0;
    average = average != 0;
    if ((f & KSLCOM_CPU_AVX512) && pairs >= 64)
        yuy2_to_420_avx512(luma, u, v, uv_step, src, w, height, average);
    else if ((f & KSLCOM_CPU_AVX2) && pairs >= 32)
        yuy2_to_420_avx2(luma, u, v, uv_step, src, w, height, average);
    else if ((f & KSLCOM_CPU_SSE2) && pairs >= 16)
        yuy2_to_420_sse2(luma, u, v, uv_step, src, w, height, average);
    else
        return 0;
    return 1;
}

/* ---- 4:2:0 planes to 24-bit RGB ----
 * The tables' integer terms as k + round(f * k) with the fraction in Q15
 * (pmulhrsw rounds half up like the table generator). The multipliers were
 * checked against the tables over each input's whole range, and the tests
 * compare this path with the table path on every byte value. */
#define Q_Y 5374    /* 1.164 - 1 */
#define Q_BU 589    /* 2.018 - 2 */
#define Q_GU -12812 /* -0.391 */
#define Q_RV 19530  /* 1.596 - 1 */
#define Q_GV -26635 /* -0.813 */

#define SHUF_INDEX(t, c) ((t) % 3 == (c) ? (t) / 3 : -128)
#define SHUF_MASK(b, c)                                                                                      \
    _mm_setr_epi8(SHUF_INDEX(b, c), SHUF_INDEX(b + 1, c), SHUF_INDEX(b + 2, c), SHUF_INDEX(b + 3, c),         \
                  SHUF_INDEX(b + 4, c), SHUF_INDEX(b + 5, c), SHUF_INDEX(b + 6, c), SHUF_INDEX(b + 7, c),     \
                  SHUF_INDEX(b + 8, c), SHUF_INDEX(b + 9, c), SHUF_INDEX(b + 10, c), SHUF_INDEX(b + 11, c),   \
                  SHUF_INDEX(b + 12, c), SHUF_INDEX(b + 13, c), SHUF_INDEX(b + 14, c), SHUF_INDEX(b + 15, c))

/* Output bytes [16 * part, 16 * part + 16) of 16 pixels whose first, second
 * and third bytes are p0, p1 and p2. */
__attribute__((target("ssse3"))) static inline __m128i interleave24(__m128i p0, __m128i p1, __m128i p2,
                                                                    __m128i m0, __m128i m1, __m128i m2)
{
    return _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(p0, m0), _mm_shuffle_epi8(p1, m1)),
                        _mm_shuffle_epi8(p2, m2));
}

struct terms128 {
    __m128i blue, green, red;
};

/* Eight chroma samples. */
__attribute__((target("ssse3"))) static inline struct terms128 chroma_sse(__m128i u8, __m128i v8)
{
    const __m128i zero = _mm_setzero_si128(), c112 = _mm_set1_epi16(112), c223 = _mm_set1_epi8((char)223);
    const __m128i c16 = _mm_set1_epi8(16);
    /* clamp(x, 16, 239) - 128 */
    __m128i cu = _mm_sub_epi16(_mm_unpacklo_epi8(_mm_min_epu8(_mm_subs_epu8(u8, c16), c223), zero), c112);
    __m128i cv = _mm_sub_epi16(_mm_unpacklo_epi8(_mm_min_epu8(_mm_subs_epu8(v8, c16), c223), zero), c112);
    struct terms128 t;
    t.blue = _mm_add_epi16(_mm_add_epi16(cu, cu), _mm_mulhrs_epi16(cu, _mm_set1_epi16(Q_BU)));
    t.green = _mm_add_epi16(_mm_mulhrs_epi16(cu, _mm_set1_epi16(Q_GU)), _mm_mulhrs_epi16(cv, _mm_set1_epi16(Q_GV)));
    t.red = _mm_add_epi16(cv, _mm_mulhrs_epi16(cv, _mm_set1_epi16(Q_RV)));
    return t;
}

/* clamp(y, 16, 235) - 16 scaled, as 16-bit lanes. */
__attribute__((target("ssse3"))) static inline __m128i luma_sse(__m128i k)
{
    return _mm_add_epi16(k, _mm_mulhrs_epi16(k, _mm_set1_epi16(Q_Y)));
}

/* 16 pixels of one line sharing the eight chroma samples (each doubled). */
__attribute__((target("ssse3"), always_inline)) static inline void row16_ssse3(uint8_t *d, const uint8_t *l,
                                                                               const __m128i t[6], int rgb)
{
    const __m128i zero = _mm_setzero_si128();
    __m128i y = _mm_min_epu8(_mm_subs_epu8(_mm_loadu_si128((const __m128i *)l), _mm_set1_epi8(16)),
                             _mm_set1_epi8((char)219));
    __m128i yl = luma_sse(_mm_unpacklo_epi8(y, zero)), yh = luma_sse(_mm_unpackhi_epi8(y, zero));
    __m128i b = _mm_packus_epi16(_mm_add_epi16(yl, t[0]), _mm_add_epi16(yh, t[1]));
    __m128i g = _mm_packus_epi16(_mm_add_epi16(yl, t[2]), _mm_add_epi16(yh, t[3]));
    __m128i r = _mm_packus_epi16(_mm_add_epi16(yl, t[4]), _mm_add_epi16(yh, t[5]));
    __m128i p0 = rgb ? r : b, p2 = rgb ? b : r;
    _mm_storeu_si128((__m128i *)d, interleave24(p0, g, p2, SHUF_MASK(0, 0), SHUF_MASK(0, 1), SHUF_MASK(0, 2)));
    _mm_storeu_si128((__m128i *)(d + 16),
                     interleave24(p0, g, p2, SHUF_MASK(16, 0), SHUF_MASK(16, 1), SHUF_MASK(16, 2)));
    _mm_storeu_si128((__m128i *)(d + 32),
                     interleave24(p0, g, p2, SHUF_MASK(32, 0), SHUF_MASK(32, 1), SHUF_MASK(32, 2)));
}

/* Two lines share each row of chroma samples; the terms of each sample are
 * doubled for its two pixels. A block is `samples` chroma samples wide. */
#define RGB24_LOOP(terms, V, load, chroma, unpacklo16, unpackhi16, row, samples)                     \
    do {                                                                                            \
        size_t cw = w / 2;                                                                          \
        for (size_t j = 0; j < (size_t)height / 2; j++) {                                           \
            const uint8_t *l0 = luma + 2 * j * w, *l1 = l0 + w, *cu = u + j * cw, *cv = v + j * cw; \
            uint8_t *d0 = dst + 2 * j * w * 3, *d1 = d0 + w * 3;                                    \
            size_t k = 0;                                                                           \
            do {                                                                                    \
                prefetch_out(d0 + 6 * k, OUT_AHEAD, 6 * (samples));                                 \
                prefetch_out(d1 + 6 * k, OUT_AHEAD, 6 * (samples));                                 \
                struct terms c = chroma(load(cu + k), load(cv + k));                                \
                V t[6] = {                                                                          \
                    unpacklo16(c.blue, c.blue),   unpackhi16(c.blue, c.blue),                       \
                    unpacklo16(c.green, c.green), unpackhi16(c.green, c.green),                     \
                    unpacklo16(c.red, c.red),     unpackhi16(c.red, c.red),                         \
                };                                                                                  \
                row(d0 + 6 * k, l0 + 2 * k, t, rgb);                                                \
                row(d1 + 6 * k, l1 + 2 * k, t, rgb);                                                \
            } while (next_block(&k, samples, cw));                                                  \
        }                                                                                           \
    } while (0)

#define LOAD64(p) _mm_loadl_epi64((const __m128i *)(p))
#define LOAD128(p) _mm_loadu_si128((const __m128i *)(p))
#define LOAD256(p) _mm256_loadu_si256((const __m256i *)(p))

__attribute__((target("ssse3"))) static void planar_to_rgb24_ssse3(uint8_t *dst, const uint8_t *luma,
                                                                   const uint8_t *u, const uint8_t *v,
                                                                   size_t w, int height, int rgb)
{
    RGB24_LOOP(terms128, __m128i, LOAD64, chroma_sse, _mm_unpacklo_epi16, _mm_unpackhi_epi16, row16_ssse3, 8);
}

struct terms256 {
    __m256i blue, green, red;
};

/* Sixteen chroma samples. */
__attribute__((target("avx2"))) static inline struct terms256 chroma_avx2(__m128i u8, __m128i v8)
{
    const __m128i c16 = _mm_set1_epi8(16), c223 = _mm_set1_epi8((char)223);
    const __m256i c112 = _mm256_set1_epi16(112);
    __m256i cu = _mm256_sub_epi16(_mm256_cvtepu8_epi16(_mm_min_epu8(_mm_subs_epu8(u8, c16), c223)), c112);
    __m256i cv = _mm256_sub_epi16(_mm256_cvtepu8_epi16(_mm_min_epu8(_mm_subs_epu8(v8, c16), c223)), c112);
    struct terms256 t;
    t.blue = _mm256_add_epi16(_mm256_add_epi16(cu, cu), _mm256_mulhrs_epi16(cu, _mm256_set1_epi16(Q_BU)));
    t.green = _mm256_add_epi16(_mm256_mulhrs_epi16(cu, _mm256_set1_epi16(Q_GU)),
                               _mm256_mulhrs_epi16(cv, _mm256_set1_epi16(Q_GV)));
    t.red = _mm256_add_epi16(cv, _mm256_mulhrs_epi16(cv, _mm256_set1_epi16(Q_RV)));
    return t;
}

__attribute__((target("avx2"))) static inline __m256i luma_avx2(__m256i k)
{
    return _mm256_add_epi16(k, _mm256_mulhrs_epi16(k, _mm256_set1_epi16(Q_Y)));
}

__attribute__((target("avx2"))) static inline __m256i interleave24_avx2(__m256i p0, __m256i p1, __m256i p2,
                                                                        __m128i m0, __m128i m1, __m128i m2)
{
    return _mm256_or_si256(_mm256_or_si256(_mm256_shuffle_epi8(p0, _mm256_broadcastsi128_si256(m0)),
                                           _mm256_shuffle_epi8(p1, _mm256_broadcastsi128_si256(m1))),
                           _mm256_shuffle_epi8(p2, _mm256_broadcastsi128_si256(m2)));
}

/* 32 pixels of one line. The 16-bit unpacks work per 128-bit lane, and so do
 * the chroma doublings, so lanes line up: lane 0 holds pixels 0-15. */
__attribute__((target("avx2"), always_inline)) static inline void row32_avx2(uint8_t *d, const uint8_t *l, const __m256i t[6],
                                                              int rgb)
{
    const __m256i zero = _mm256_setzero_si256();
    __m256i y = _mm256_min_epu8(_mm256_subs_epu8(_mm256_loadu_si256((const __m256i *)l), _mm256_set1_epi8(16)),
                                _mm256_set1_epi8((char)219));
    __m256i yl = luma_avx2(_mm256_unpacklo_epi8(y, zero)), yh = luma_avx2(_mm256_unpackhi_epi8(y, zero));
    __m256i b = _mm256_packus_epi16(_mm256_add_epi16(yl, t[0]), _mm256_add_epi16(yh, t[1]));
    __m256i g = _mm256_packus_epi16(_mm256_add_epi16(yl, t[2]), _mm256_add_epi16(yh, t[3]));
    __m256i r = _mm256_packus_epi16(_mm256_add_epi16(yl, t[4]), _mm256_add_epi16(yh, t[5]));
    __m256i p0 = rgb ? r : b, p2 = rgb ? b : r;
    /* o0, o1, o2: bytes 0-15, 16-31, 32-47 of each lane's 48. */
    __m256i o0 = interleave24_avx2(p0, g, p2, SHUF_MASK(0, 0), SHUF_MASK(0, 1), SHUF_MASK(0, 2));
    __m256i o1 = interleave24_avx2(p0, g, p2, SHUF_MASK(16, 0), SHUF_MASK(16, 1), SHUF_MASK(16, 2));
    __m256i o2 = interleave24_avx2(p0, g, p2, SHUF_MASK(32, 0), SHUF_MASK(32, 1), SHUF_MASK(32, 2));
    _mm256_storeu_si256((__m256i *)d, _mm256_permute2x128_si256(o0, o1, 0x20));
    _mm256_storeu_si256((__m256i *)(d + 32), _mm256_permute2x128_si256(o2, o0, 0x30));
    _mm256_storeu_si256((__m256i *)(d + 64), _mm256_permute2x128_si256(o1, o2, 0x31));
}

__attribute__((target("avx2"))) static void planar_to_rgb24_avx2(uint8_t *dst, const uint8_t *luma,
                                                                 const uint8_t *u, const uint8_t *v, size_t w,
                                                                 int height, int rgb)
{
    RGB24_LOOP(terms256, __m256i, LOAD128, chroma_avx2, _mm256_unpacklo_epi16, _mm256_unpackhi_epi16, row32_avx2,
               16);
}

struct terms512 {
    __m512i blue, green, red;
};

/* 32 chroma samples. */
AVX512 static inline struct terms512 chroma_avx512(__m256i u8, __m256i v8)
{
    const __m256i c16 = _mm256_set1_epi8(16), c223 = _mm256_set1_epi8((char)223);
    const __m512i c112 = _mm512_set1_epi16(112);
    __m512i cu = _mm512_sub_epi16(_mm512_cvtepu8_epi16(_mm256_min_epu8(_mm256_subs_epu8(u8, c16), c223)), c112);
    __m512i cv = _mm512_sub_epi16(_mm512_cvtepu8_epi16(_mm256_min_epu8(_mm256_subs_epu8(v8, c16), c223)), c112);
    struct terms512 t;
    t.blue = _mm512_add_epi16(_mm512_add_epi16(cu, cu), _mm512_mulhrs_epi16(cu, _mm512_set1_epi16(Q_BU)));
    t.green = _mm512_add_epi16(_mm512_mulhrs_epi16(cu, _mm512_set1_epi16(Q_GU)),
                               _mm512_mulhrs_epi16(cv, _mm512_set1_epi16(Q_GV)));
    t.red = _mm512_add_epi16(cv, _mm512_mulhrs_epi16(cv, _mm512_set1_epi16(Q_RV)));
    return t;
}

AVX512 static inline __m512i luma_avx512(__m512i k)
{
    return _mm512_add_epi16(k, _mm512_mulhrs_epi16(k, _mm512_set1_epi16(Q_Y)));
}

AVX512 static inline __m512i interleave24_avx512(__m512i p0, __m512i p1, __m512i p2, __m128i m0, __m128i m1,
                                                  __m128i m2)
{
    return _mm512_ternarylogic_epi32(_mm512_shuffle_epi8(p0, _mm512_broadcast_i32x4(m0)),
                                     _mm512_shuffle_epi8(p1, _mm512_broadcast_i32x4(m1)),
                                     _mm512_shuffle_epi8(p2, _mm512_broadcast_i32x4(m2)), 0xFE /* a | b | c */);
}

/* 64 pixels of one line, laid out per 128-bit lane as in the AVX2 form. Each
 * lane's 48 output bytes are stored where they belong: moving them into
 * whole vectors would cost more shuffles than the extra stores. */
AVX512 __attribute__((always_inline)) static inline void row64_avx512(uint8_t *d, const uint8_t *l,
                                                                    const __m512i t[6], int rgb)
{
    const __m512i zero = _mm512_setzero_si512();
    __m512i y = _mm512_min_epu8(_mm512_subs_epu8(_mm512_loadu_si512((const void *)l), _mm512_set1_epi8(16)),
                                _mm512_set1_epi8((char)219));
    __m512i yl = luma_avx512(_mm512_unpacklo_epi8(y, zero)), yh = luma_avx512(_mm512_unpackhi_epi8(y, zero));
    __m512i b = _mm512_packus_epi16(_mm512_add_epi16(yl, t[0]), _mm512_add_epi16(yh, t[1]));
    __m512i g = _mm512_packus_epi16(_mm512_add_epi16(yl, t[2]), _mm512_add_epi16(yh, t[3]));
    __m512i r = _mm512_packus_epi16(_mm512_add_epi16(yl, t[4]), _mm512_add_epi16(yh, t[5]));
    __m512i p0 = rgb ? r : b, p2 = rgb ? b : r;
    __m512i o0 = interleave24_avx512(p0, g, p2, SHUF_MASK(0, 0), SHUF_MASK(0, 1), SHUF_MASK(0, 2));
    __m512i o1 = interleave24_avx512(p0, g, p2, SHUF_MASK(16, 0), SHUF_MASK(16, 1), SHUF_MASK(16, 2));
    __m512i o2 = interleave24_avx512(p0, g, p2, SHUF_MASK(32, 0), SHUF_MASK(32, 1), SHUF_MASK(32, 2));
#define STORE_LANE(i)                                                                          \
    do {                                                                                       \
        _mm_storeu_si128((__m128i *)(d + 48 * (i)), _mm512_extracti32x4_epi32(o0, i));         \
        _mm_storeu_si128((__m128i *)(d + 48 * (i) + 16), _mm512_extracti32x4_epi32(o1, i));    \
        _mm_storeu_si128((__m128i *)(d + 48 * (i) + 32), _mm512_extracti32x4_epi32(o2, i));    \
    } while (0)
    STORE_LANE(0);
    STORE_LANE(1);
    STORE_LANE(2);
    STORE_LANE(3);
#undef STORE_LANE
}

AVX512 static void planar_to_rgb24_avx512(uint8_t *dst, const uint8_t *luma, const uint8_t *u, const uint8_t *v,
                                          size_t w, int height, int rgb)
{
    RGB24_LOOP(terms512, __m512i, LOAD256, chroma_avx512, _mm512_unpacklo_epi16, _mm512_unpackhi_epi16,
               row64_avx512, 32);
}

int kslcom_simd_planar_to_rgb24(uint8_t *dst, const uint8_t *luma, const uint8_t *u, const uint8_t *v,
                                int width, int height, size_t uv_step, int rgb)
{
    unsigned f = kslcom_cpu_features();
    size_t w = (size_t)width, cw = w / 2;

    if (uv_step != 1)
        return 0;
    rgb = rgb != 0;
    if ((f & KSLCOM_CPU_AVX512) && cw >= 32) {
        if (rgb)
            planar_to_rgb24_avx512(dst, luma, u, v, w, height, 1);
        else
            planar_to_rgb24_avx512(dst, luma, u, v, w, height, 0);
    } else if ((f & KSLCOM_CPU_AVX2) && cw >= 16) {
        if (rgb)
            planar_to_rgb24_avx2(dst, luma, u, v, w, height, 1);
        else
            planar_to_rgb24_avx2(dst, luma, u, v, w, height, 0);
    } else if ((f & KSLCOM_CPU_SSSE3) && cw >= 8) {
        if (rgb)
            planar_to_rgb24_ssse3(dst, luma, u, v, w, height, 1);
        else
            planar_to_rgb24_ssse3(dst, luma, u, v, w, height, 0);
    } else {
        return 0;
    }
    return 1;
}

/* ---- 90-degree rotation of byte planes ----
 * A 16 x 16 transpose in four unpack stages (8, 16, 32, 64 bits). The first
 * three run on each 8-row half alone, which keeps the registers from
 * spilling. The unpacks work per 128-bit lane, so the AVX2 form does two
 * blocks side by side. There is no AVX-512 form: rotation is bound by memory,
 * and one measured slower than the AVX2 form on frames larger than the
 * caches. */

/* Eight rows to out[i] = columns 2i and 2i + 1, eight bytes each. */
#define TRANSPOSE_HALF(V, r, out)                                                                  \
    do {                                                                                         \
        V s_[8], q_[8];                                                                          \
        _Pragma("GCC unroll 16")                                                                 \
        for (int p = 0; p < 4; p++) {                                                            \
            s_[2 * p] = UNPACKLO(8, r[2 * p], r[2 * p + 1]);                                     \
            s_[2 * p + 1] = UNPACKHI(8, r[2 * p], r[2 * p + 1]);                                 \
        }                                                                                        \
        _Pragma("GCC unroll 16")                                                                 \
        for (int g = 0; g < 2; g++)                                                              \
            _Pragma("GCC unroll 16")                                                             \
            for (int c = 0; c < 2; c++) {                                                        \
                q_[4 * g + 2 * c] = UNPACKLO(16, s_[4 * g + c], s_[4 * g + 2 + c]);              \
                q_[4 * g + 2 * c + 1] = UNPACKHI(16, s_[4 * g + c], s_[4 * g + 2 + c]);          \
            }                                                                                    \
        _Pragma("GCC unroll 16")                                                                 \
        for (int i = 0; i < 4; i++) {                                                            \
            out[2 * i] = UNPACKLO(32, q_[i], q_[4 + i]);                                         \
            out[2 * i + 1] = UNPACKHI(32, q_[i], q_[4 + i]);                                     \
        }                                                                                        \
    } while (0)

/* r: the block's rows; col[i] becomes its column i. */
#define TRANSPOSE16(V, r, col)                                                                     \
    do {                                                                                         \
        V a_[8], b_[8];                                                                          \
        TRANSPOSE_HALF(V, r, a_);                                                                \
        TRANSPOSE_HALF(V, (r + 8), b_);                                                          \
        _Pragma("GCC unroll 16")                                                                 \
        for (int i = 0; i < 8; i++) {                                                            \
            col[2 * i] = UNPACKLO(64, a_[i], b_[i]);                                             \
            col[2 * i + 1] = UNPACKHI(64, a_[i], b_[i]);                                         \
        }                                                                                        \
    } while (0)

#define UNPACKLO(bits, a, b) _mm_unpacklo_epi##bits(a, b)
#define UNPACKHI(bits, a, b) _mm_unpackhi_epi##bits(a, b)
static inline __attribute__((always_inline)) void transpose16_sse2(const __m128i r[16], __m128i col[16])
{
    TRANSPOSE16(__m128i, r, col);
}
#undef UNPACKLO
#undef UNPACKHI

#define UNPACKLO(bits, a, b) _mm256_unpacklo_epi##bits(a, b)
#define UNPACKHI(bits, a, b) _mm256_unpackhi_epi##bits(a, b)
__attribute__((target("avx2"), always_inline)) static inline void transpose16_avx2(const __m256i r[16],
                                                                                  __m256i col[16])
{
    TRANSPOSE16(__m256i, r, col);
}
#undef UNPACKLO
#undef UNPACKHI

/* One block: rows from s on (sstep apart), its columns to d on (dstep apart). */
static inline __attribute__((always_inline)) void rotate_block_sse2(uint8_t *d, ptrdiff_t dstep,
                                                                    const uint8_t *s, ptrdiff_t sstep)
{
    __m128i r[16], c[16];
    _Pragma("GCC unroll 16")
    for (int i = 0; i < 16; i++, s += sstep)
        r[i] = _mm_loadu_si128((const __m128i *)s);
    transpose16_sse2(r, c);
    _Pragma("GCC unroll 16")
    for (int i = 0; i < 16; i++, d += dstep)
        _mm_storeu_si128((__m128i *)d, c[i]);
}

/* Two blocks side by side; the second one's columns go 16 rows on. */
__attribute__((target("avx2"), always_inline)) static inline void rotate_block_avx2(uint8_t *d, ptrdiff_t dstep,
                                                                                   const uint8_t *s,
                                                                                   ptrdiff_t sstep)
{
    __m256i r[16], c[16];
    uint8_t *d2 = d + 16 * dstep;
    _Pragma("GCC unroll 16")
    for (int i = 0; i < 16; i++, s += sstep)
        r[i] = _mm256_loadu_si256((const __m256i *)s);
    transpose16_avx2(r, c);
    _Pragma("GCC unroll 16")
    for (int i = 0; i < 16; i++, d += dstep, d2 += dstep) {
        _mm_storeu_si128((__m128i *)d, _mm256_castsi256_si128(c[i]));
        _mm_storeu_si128((__m128i *)d2, _mm256_extracti128_si256(c[i], 1));
    }
}

/* Clockwise (x, y) -> (h-1-y, x): source rows taken bottom up; counter-
 * clockwise (x, y) -> (y, w-1-x): destination rows written bottom up.
 * Column strips outermost, so each destination row is written front to back.
 * Neither the strided source rows nor the many destination rows are streams
 * the hardware prefetchers follow, so each block fetches the source lines of
 * the block two on and, for 16 of its destination rows in turn, the line
 * after the one it writes (a destination line takes four blocks to fill). */
#define ROTATE_LOOP(block, strip)                                                                   \
    do {                                                                                            \
        ptrdiff_t sstep = cw ? -(ptrdiff_t)w : (ptrdiff_t)w, dstep = cw ? (ptrdiff_t)h : -(ptrdiff_t)h; \
        ptrdiff_t dnext = cw ? -64 : 64;                                                            \
        size_t x0 = 0;                                                                              \
        do {                                                                                        \
            size_t y0 = 0;                                                                          \
            unsigned quarter = 0;                                                                   \
            do {                                                                                    \
                const uint8_t *s = src + (cw ? y0 + 15 : y0) * w + x0;                              \
                uint8_t *d = cw ? dst + x0 * h + (h - 16 - y0) : dst + (w - 1 - x0) * h + y0;       \
                uintptr_t ahead = (uintptr_t)(src + x0) + (y0 + 32) * w;                            \
                UNROLL                                                                              \
                for (size_t i = 0; i < 16; i++) {                                                   \
                    _mm_prefetch((const char *)(ahead + i * w), _MM_HINT_T0);                       \
                    _mm_prefetch((const char *)(ahead + i * w + (strip) - 1), _MM_HINT_T0);         \
                }                                                                                   \
                UNROLL                                                                              \
                for (size_t i = 16 * quarter % (strip); i < 16 * quarter % (strip) + 16; i++)       \
                    _mm_prefetch((const char *)((uintptr_t)d + i * dstep + dnext), _MM_HINT_T0);    \
                quarter = (quarter + 1) & 3;                                                        \
                block(d, dstep, s, sstep);                                                          \
            } while (next_block(&y0, 16, h));                                                       \
        } while (next_block(&x0, strip, w));                                                        \
    } while (0)

static void rotate_sse2(uint8_t *dst, const uint8_t *src, size_t w, size_t h, int cw)
{
    ROTATE_LOOP(rotate_block_sse2, 16);
}

/* Four blocks: whole cache lines of each source row. */
__attribute__((target("avx2"), always_inline)) static inline void rotate_block64_avx2(uint8_t *d, ptrdiff_t dstep,
                                                                                     const uint8_t *s,
                                                                                     ptrdiff_t sstep)
{
    rotate_block_avx2(d, dstep, s, sstep);
    rotate_block_avx2(d + 32 * dstep, dstep, s + 32, sstep);
}

__attribute__((target("avx2"))) static void rotate_avx2(uint8_t *dst, const uint8_t *src, size_t w, size_t h,
                                                        int cw)
{
    if (w >= 64)
        ROTATE_LOOP(rotate_block64_avx2, 64);
    else
        ROTATE_LOOP(rotate_block_avx2, 32);
}

int kslcom_simd_rotate_bytes(uint8_t *dst, const uint8_t *src, size_t w, size_t h, int cw)
{
    unsigned f = kslcom_cpu_features();

    if (h < 16)
        return 0;
    if ((f & KSLCOM_CPU_AVX2) && w >= 32) {
        if (cw)
            rotate_avx2(dst, src, w, h, 1);
        else
            rotate_avx2(dst, src, w, h, 0);
    } else if ((f & KSLCOM_CPU_SSE2) && w >= 16) {
        if (cw)
            rotate_sse2(dst, src, w, h, 1);
        else
            rotate_sse2(dst, src, w, h, 0);
    } else {
        return 0;
    }
    return 1;
}

#endif /* KSLCOM_SIMD */
