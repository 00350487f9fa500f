/* Vector fast paths of the user-space build on x86-64. The kernel build has
 * none: KSLCOM_SIMD stays undefined there and the scalar code runs alone.
 * Each fast path returns 1 when it has written exactly the bytes the scalar
 * code would, 0 to leave the call to the scalar code. */
#ifndef KSLCOM_SIMD_H
#define KSLCOM_SIMD_H

#include "kslcom.h"

#if defined(__x86_64__) && defined(__GNUC__) && !defined(KSLCOM_FREESTANDING) && !defined(__KERNEL__)
#define KSLCOM_SIMD 1

#ifdef __cplusplus
extern "C" {
#endif

enum kslcom_cpu_feature {
    KSLCOM_CPU_SSE2 = 1u,
    KSLCOM_CPU_SSSE3 = 2u,
    KSLCOM_CPU_AVX2 = 4u,
    KSLCOM_CPU_AVX512 = 8u, /* AVX-512 F, BW and VL */
    KSLCOM_CPU_AVX512VBMI = 16u, /* and VBMI's byte permutes */
};

/* Features of this CPU that the fast paths may use. */
unsigned kslcom_cpu_features(void);
/* Keeps only the features in mask (0: scalar code everywhere), so that tests
 * can compare each path with the scalar one. Not for production use. */
void kslcom_cpu_features_limit(unsigned mask);

int kslcom_simd_yuy2_to_420(uint8_t *luma, uint8_t *u, uint8_t *v, size_t uv_step, const uint8_t *src,
                            int width, int height, int average);
int kslcom_simd_planar_to_rgb24(uint8_t *dst, const uint8_t *luma, const uint8_t *u, const uint8_t *v,
                                int width, int height, size_t uv_step, int rgb);
int kslcom_simd_rotate_bytes(uint8_t *dst, const uint8_t *src, size_t w, size_t h, int cw);

/* Filter scaler stages (simd_scale_x86.c). A context gets its horizontal
 * plans (shuffles and coefficients per group of samples) when it is built;
 * kslcom_simd_hscale runs the plan of the filter given. Vertical: n ring
 * samples from offset off of each line into bytes, the one-tap form, and
 * the ARGB32 output. */
struct kslcom_sws_context;
void kslcom_simd_sws_prepare(struct kslcom_sws_context *c);
void kslcom_simd_sws_release(struct kslcom_sws_context *c);
int kslcom_simd_hscale(const struct kslcom_sws_context *c, const int16_t *filter, int16_t *dst, int dst_w,
                       const uint8_t *src, int src_w);
/* Whether the plan of filter has its AVX-512 form, and how many of its
 * blocks the AVX2 32-byte form runs (for tests). */
int kslcom_simd_hscale_wide(const struct kslcom_sws_context *c, const int16_t *filter);
int kslcom_simd_hscale_span(const struct kslcom_sws_context *c, const int16_t *filter);
/* How many periods of 16 ARGB32 pixels the 3:2 form runs (for tests). */
int kslcom_simd_hscale_period(const struct kslcom_sws_context *c, const int16_t *filter);
/* Two rows by one filter: two source lines, or U and V. */
int kslcom_simd_hscale2(const struct kslcom_sws_context *c, const int16_t *filter, int16_t *dst0, int16_t *dst1,
                        int dst_w, const uint8_t *src0, const uint8_t *src1, int src_w);
/* A whole frame at once, when the context's filters allow it. */
int kslcom_simd_sws_frame(const struct kslcom_sws_context *c, const uint8_t *const src[4], const int32_t stride[4],
                          uint8_t *const dst[4], const int32_t dst_stride[4]);
int kslcom_simd_vfilter(uint8_t *dst, const int16_t *filter, const int16_t *const *src, int size, int off, int n);
int kslcom_simd_vfilter1(uint8_t *dst, const int16_t *src, int n);
int kslcom_simd_vfilter_argb(uint8_t *dst, const int16_t *filter, const int16_t *const *src, int size, int dst_w);
/* Box average: out[i] = w1 x a[i] + w2 x b[i] for n bytes, weights up to 128. */
int kslcom_simd_blend2(uint32_t *out, const uint8_t *a, const uint8_t *b, size_t n, uint32_t w1, uint32_t w2);
/* Box average of two-line blends of lines of px bytes a pixel (1 or 3)
 * shrinking from W to D pixels, D < W <= 2 D: a plan of one period of the
 * geometry, made once for an image (0 when the period is too long), and the
 * line by it. */
#define KSLCOM_BOX_PERIOD_PAIRS 32
struct kslcom_box_pair {
    int32_t base[2]; /* window starts of the two groups, from the period's start */
    uint8_t sa[32], sb[32];
    int16_t wa[16], wb[16];
    int32_t wide[8];
};
struct kslcom_box_plan {
    int64_t W, D, advance, tw_low;
    int px, pairs;
    int third; /* some byte takes a third column */
    struct kslcom_box_pair p[KSLCOM_BOX_PERIOD_PAIRS];
};
int kslcom_simd_box_plan(struct kslcom_box_plan *plan, int64_t W, int64_t D, int px);
int kslcom_simd_box_shrink(const struct kslcom_box_plan *plan, uint8_t *dst, const uint8_t *l0, const uint8_t *l1,
                           uint32_t w1, uint32_t w2);
/* Box average of a two-line blend of RGB24/BGR24 lines shrinking from W to D
 * pixels, D < W < 2 D. */
int kslcom_simd_box_shrink3(uint8_t *dst, const uint8_t *l0, const uint8_t *l1, int64_t W, int64_t D, uint32_t w1,
                            uint32_t w2);

#ifdef __cplusplus
}
#endif

#endif
#endif /* KSLCOM_SIMD_H */
