/* The fixed-point filter scaler: its context and filters, the horizontal
 * input stages, the scaling pass and the output stages. Integer arithmetic
 * only; reached through kslcom_scale. */
#ifndef KSLCOM_SWS_H
#define KSLCOM_SWS_H

#include "kslcom_priv.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Sample layouts of the filter scaler; source and destination share one. */
enum kslcom_sws_layout {
    /* Zero is a real layout code here, so kslcom_fill_plane_arrays has to signal failure with -1.
       I420 and YV12 share it, which means the code alone does not tell which chroma plane comes
       first. */
    KSLCOM_SWS_I420 = 0, /* also YV12 */
    /* Byte order Y0 U Y1 V: luma at bytes 0 and 2 of each four-byte pair, chroma at 1 and 3. */
    KSLCOM_SWS_YUY2 = 1,
    KSLCOM_SWS_RGB24 = 2,
    KSLCOM_SWS_BGR24 = 3,
    KSLCOM_SWS_Y8 = 8,
    /* Byte order U Y0 V Y1, the YUY2 pair with luma and chroma positions exchanged. */
    KSLCOM_SWS_2VUY = 17,
    KSLCOM_SWS_RGB8 = 19,
    KSLCOM_SWS_RGB4 = 23,
    /* U and V alternate in one plane instead of having one each, hence the separate _nv12_C output
       stages. */
    KSLCOM_SWS_NV12 = 25,
    KSLCOM_SWS_ARGB32 = 27,
    KSLCOM_SWS_BGR16 = 44,
    KSLCOM_SWS_RGB16 = 48,
};

/* Algorithm flags: exactly one per context. */
#define KSLCOM_SWS_FAST_BILINEAR 0x1u
#define KSLCOM_SWS_BILINEAR 0x2u
#define KSLCOM_SWS_BICUBIC 0x4u
#define KSLCOM_SWS_RAISED_COSINE 0x8u
#define KSLCOM_SWS_POINT 0x10u
#define KSLCOM_SWS_AREA 0x20u
#define KSLCOM_SWS_BICUBLIN 0x40u
#define KSLCOM_SWS_SINC 0x100u
#define KSLCOM_SWS_LANCZOS 0x200u
#define KSLCOM_SWS_SPLINE 0x400u

/* Ring line sizes: planar luma and chroma lines hold 4096 samples per
 * plane; V starts at sample 4096 of a chroma line. */
#define KSLCOM_SWS_MAX_WIDTH 4096
/* Counted in int16_t samples, not bytes: V begins 8192 bytes into the line. A U row of more than
   4096 samples would run into it. */
#define KSLCOM_SWS_V_OFFSET 4096
/* 4096 samples x 2 bytes = 8192, plus one byte. */
#define KSLCOM_SWS_LUMA_LINE_BYTES 8193
/* Two planes x 4096 samples x 2 bytes = 16384, plus two bytes. */
#define KSLCOM_SWS_CHROMA_LINE_BYTES 16386

typedef struct kslcom_sws_context kslcom_sws_context;

/* Takes source lines slice_y to slice_y + slice_h - 1. The context is not const because ring state
   carries over from one slice to the next, so slices of two images must not be interleaved on one
   context. */
typedef int (*kslcom_sws_pass_fn)(kslcom_sws_context *c, const uint8_t *const src[4], const int32_t src_stride[4],
                                  int slice_y, int slice_h, uint8_t *const dst[4], const int32_t dst_stride[4]);
typedef void (*kslcom_sws_hscale_fn)(kslcom_sws_context *c, int16_t *dst, int dst_w, const uint8_t *src, int src_w,
                                     int step, const int16_t *filter, const int32_t *filter_pos, int filter_size,
                                     const uint32_t *palette);
typedef void (*kslcom_sws_hfast_fn)(kslcom_sws_context *c, int16_t *dst, int dst_w, const uint8_t *src, int src_w,
                                    int step, const uint32_t *palette);
/* Two source pointers but a single dst: both chroma rows go into one ring line, V from
   KSLCOM_SWS_V_OFFSET on. */
typedef void (*kslcom_sws_cfast_fn)(kslcom_sws_context *c, int16_t *dst, int dst_w, const uint8_t *src1,
                                    const uint8_t *src2, int src_w, int step);
/* Vertical output from a single ring line per plane, so it needs no coefficients. */
typedef void (*kslcom_sws_out1_fn)(kslcom_sws_context *c, const int16_t *lum, const int16_t *chr, uint8_t *dest,
                                   uint8_t *u_dest, uint8_t *v_dest, int dst_w, int chr_dst_w);
/* lum_src and chr_src are arrays of line pointers, one for each coefficient of the matching
   filter; the two filter sizes may differ. */
typedef void (*kslcom_sws_outx_fn)(kslcom_sws_context *c, const int16_t *lum_filter, const int16_t *const *lum_src,
                                   int lum_filter_size, const int16_t *chr_filter, const int16_t *const *chr_src,
                                   int chr_filter_size, uint8_t *dest, uint8_t *u_dest, uint8_t *v_dest, int dst_w,
                                   int chr_dst_w);

/* One filter: size coefficients per destination sample (plus a spare row)
 * and the first source sample of each. */
struct kslcom_sws_filter {
    /* Row i starts at coeff[i * size]; with size 4, destination sample 10 uses coeff[40] to
       coeff[43]. The spare row makes the array (samples + 1) * size long. */
    int16_t *coeff;
    /* Sample i reads source samples pos[i] to pos[i] + size - 1. */
    int32_t *pos;
    int size;
};

/* Holds both the fixed set-up (sizes, filters, chosen stages) and the running state of the image
   being scaled, so one context cannot serve two scaling passes at the same time. */
struct kslcom_sws_context {
    kslcom_sws_pass_fn swScale;
    /* With 256 entries, any byte is a valid index. */
    uint32_t palette[256];

    int32_t src_w, src_h, dst_w, dst_h;
    int32_t chr_src_w, chr_src_h, chr_dst_w, chr_dst_h;
    /* 16.16 steps; a vertical one may pass 32 bits for very tall images. */
    int64_t lum_x_inc, lum_y_inc, chr_x_inc, chr_y_inc;
    /* Shift counts, not divisors: 4:2:0 chroma, half the size each way, corresponds to 1 and 1. */
    int src_h_shift, src_v_shift, dst_h_shift, dst_v_shift;
    int dst_layout, src_layout;
    int slice_dir;

    /* 2 x ring size entries; k and k + ring size name one line buffer. */
    int16_t **lum_ring, **chr_ring;
    /* Doubling the entries lets a vertical filter take a run of consecutive pointers without
       wrapping: with ring size 4, a window starting at 3 reads entries 3, 4, 5, 6, which are
       buffers 3, 0, 1, 2. Release only the first ring-size entries, or each buffer is freed twice. */
    int lum_ring_size, chr_ring_size;
    /* The horizontal filters have a row per destination sample, the vertical ones a row per
       destination line. Each ring must hold at least as many lines as its vertical filter has
       coefficients. */
    struct kslcom_sws_filter h_lum, h_chr, v_lum, v_chr;

    /* Ring state, kept between slices. */
    int last_in_lum, last_in_chr, lum_index, chr_index, dst_y;

    uint32_t flags;

    /* Vector plans of the horizontal filters and of whole frames
     * (user-space build), or none. */
    void *simd_h_lum, *simd_h_chr, *simd_frame;

    /* The stages below are reached through pointers, so a replacement must match the argument list
       exactly, including arguments it does not use. */
    kslcom_sws_out1_fn yuv2yuv1;
    kslcom_sws_outx_fn yuv2yuvX;
    /* The fast forms are given no coefficient or position tables, unlike hScale. */
    kslcom_sws_hfast_fn hyscale_fast;
    kslcom_sws_cfast_fn hcscale_fast;
    kslcom_sws_hscale_fn hScale;
};

/* Generated tables. */
extern const int32_t sin_tab[256];
extern const uint32_t kslcom_sws_palette_rgb8[256];
/* Only 16 entries: RGB4 packs two pixels in a byte, so each four-bit half must be separated before
   the lookup. */
extern const uint32_t kslcom_sws_palette_rgb4[16];

/* Context and filters. */
kslcom_sws_context *kslcom_sws_getContext(int src_w, int src_h, int src_layout, int dst_w, int dst_h,
                                          int dst_layout, uint32_t flags);
void kslcom_sws_freeContext(kslcom_sws_context *c);
/* The three outputs have the types of the coeff, pos and size fields of kslcom_sws_filter. step is
   64-bit like the context's 16.16 increments, in which a 2:1 reduction is 131072. */
int initFilter(int16_t **out_filter, int32_t **out_pos, int *out_size, int64_t step, int src_w, int dst_w,
               int one, uint32_t flags);
int64_t sinc_fixed(int64_t x);
int getSubSampleFactors(int layout, int *h_shift, int *v_shift);

/* Scaling pass. */
int kslcom_sws_scale(kslcom_sws_context *c, const uint8_t *const src[4], const int32_t src_stride[4], int slice_y,
                     int slice_h, uint8_t *const dst[4], const int32_t dst_stride[4]);
int swScale_C(kslcom_sws_context *c, const uint8_t *const src[4], const int32_t src_stride[4], int slice_y,
              int slice_h, uint8_t *const dst[4], const int32_t dst_stride[4]);
/* The pointer array is writable although the pixels are const, so callers that still need the
   original plane pointers should keep a copy. */
void reset_ptr(const uint8_t *planes[4], int layout);

/* Output stages. */
void yuv2yuvX_C(kslcom_sws_context *c, const int16_t *lum_filter, const int16_t *const *lum_src,
                int lum_filter_size, const int16_t *chr_filter, const int16_t *const *chr_src, int chr_filter_size,
                uint8_t *dest, uint8_t *u_dest, uint8_t *v_dest, int dst_w, int chr_dst_w);
void yuv2yuvX_nv12_C(kslcom_sws_context *c, const int16_t *lum_filter, const int16_t *const *lum_src,
                     int lum_filter_size, const int16_t *chr_filter, const int16_t *const *chr_src,
                     int chr_filter_size, uint8_t *dest, uint8_t *u_dest, uint8_t *v_dest, int dst_w, int chr_dst_w);
void yuv2yuv1_C(kslcom_sws_context *c, const int16_t *lum, const int16_t *chr, uint8_t *dest, uint8_t *u_dest,
                uint8_t *v_dest, int dst_w, int chr_dst_w);
void yuv2yuv1_nv12_C(kslcom_sws_context *c, const int16_t *lum, const int16_t *chr, uint8_t *dest, uint8_t *u_dest,
                     uint8_t *v_dest, int dst_w, int chr_dst_w);
/* Does not fit kslcom_sws_outx_fn: it takes the layout instead of a context and has no chroma
   inputs, so all colour has to come from the lum_src lines. */
void yuv2rgbXinC_full(int dst_layout, const int16_t *lum_filter, const int16_t *const *lum_src, int lum_filter_size,
                      uint8_t *dest, int dst_w);

/* Horizontal input stages. */
void hScale_C(kslcom_sws_context *c, int16_t *dst, int dst_w, const uint8_t *src, int src_w, int step,
              const int16_t *filter, const int32_t *filter_pos, int filter_size, const uint32_t *palette);
void hScale_rgb24_C(kslcom_sws_context *c, int16_t *dst, int dst_w, const uint8_t *src, int src_w, int step,
                    const int16_t *filter, const int32_t *filter_pos, int filter_size, const uint32_t *palette);
void hScale_argb32_C(kslcom_sws_context *c, int16_t *dst, int dst_w, const uint8_t *src, int src_w, int step,
                     const int16_t *filter, const int32_t *filter_pos, int filter_size, const uint32_t *palette);
void hScale_rgb16_C(kslcom_sws_context *c, int16_t *dst, int dst_w, const uint8_t *src, int src_w, int step,
                    const int16_t *filter, const int32_t *filter_pos, int filter_size, const uint32_t *palette);
void hScale_bgr8_C(kslcom_sws_context *c, int16_t *dst, int dst_w, const uint8_t *src, int src_w, int step,
                   const int16_t *filter, const int32_t *filter_pos, int filter_size, const uint32_t *palette);
void hScale_rgb4_C(kslcom_sws_context *c, int16_t *dst, int dst_w, const uint8_t *src, int src_w, int step,
                   const int16_t *filter, const int32_t *filter_pos, int filter_size, const uint32_t *palette);
/* In both packed 4:2:2 layouts luma samples are two bytes apart, and samples of the same chroma
   component four. */
void hScale_yuv422_C(kslcom_sws_context *c, int16_t *dst, int dst_w, const uint8_t *src, int src_w, int step,
                     const int16_t *filter, const int32_t *filter_pos, int filter_size, const uint32_t *palette);
void hyscale_fast_C(kslcom_sws_context *c, int16_t *dst, int dst_w, const uint8_t *src, int src_w, int step,
                    const uint32_t *palette);
void hyscale_fast_rgb24_C(kslcom_sws_context *c, int16_t *dst, int dst_w, const uint8_t *src, int src_w, int step,
                          const uint32_t *palette);
void hyscale_fast_argb32_C(kslcom_sws_context *c, int16_t *dst, int dst_w, const uint8_t *src, int src_w, int step,
                           const uint32_t *palette);
void hyscale_fast_rgb16_C(kslcom_sws_context *c, int16_t *dst, int dst_w, const uint8_t *src, int src_w, int step,
                          const uint32_t *palette);
void hyscale_fast_bgr8_C(kslcom_sws_context *c, int16_t *dst, int dst_w, const uint8_t *src, int src_w, int step,
                         const uint32_t *palette);
void hyscale_fast_rgb4_C(kslcom_sws_context *c, int16_t *dst, int dst_w, const uint8_t *src, int src_w, int step,
                         const uint32_t *palette);
void hyscale_fast_yuv422_C(kslcom_sws_context *c, int16_t *dst, int dst_w, const uint8_t *src, int src_w, int step,
                           const uint32_t *palette);
/* Carries flags and src_layout besides the filter, so it matches none of the stage pointer types
   and cannot be stored in hScale or hcscale_fast. */
void hcscale_C(kslcom_sws_context *c, int16_t *dst, int dst_w, const uint8_t *src1, const uint8_t *src2, int src_w,
               int step, uint32_t flags, const int16_t *filter, const int32_t *filter_pos, int filter_size,
               int src_layout, const uint32_t *palette);
void hcscale_fast_C(kslcom_sws_context *c, int16_t *dst, int dst_w, const uint8_t *src1, const uint8_t *src2,
                    int src_w, int step);

#ifdef __cplusplus
}
#endif

#endif /* KSLCOM_SWS_H */
