/* kslcom: the capture card's image library (format word, conversion, fill,
 * flip, rotation, cropping, scaling). Integer arithmetic only: the same
 * sources build into the kernel module and into the frame-grabber SDK. */
#ifndef KSLCOM_H
#define KSLCOM_H

#if defined(__KERNEL__)
#include <linux/types.h>
#include <linux/stdarg.h>
#else
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Format codes: bits 0-15 of a format word. */
enum kslcom_format_code {
    KSLCOM_RGB4 = 4,
    KSLCOM_RGB8 = 8,
    KSLCOM_RGB16 = 16,
    KSLCOM_RGB24 = 24,
    KSLCOM_YUY2 = 0x100,
    KSLCOM_YV12 = 0x200,
    KSLCOM_2VUY = 0x300,
    KSLCOM_BGR16 = 0x400,
    KSLCOM_Y8 = 0x500,
    KSLCOM_COMPRESSED_RGB24 = 0x600,
    KSLCOM_COMPRESSED_YUY2 = 0x700,
    KSLCOM_BGR24 = 0x800,
    KSLCOM_COMPRESSED_BGR24 = 0x900,
    KSLCOM_I420 = 0xA00,
    KSLCOM_ARGB32 = 0xB00,
    KSLCOM_NV12 = 0xC00,
    KSLCOM_COMPRESSED_2VUY = 0xD00,
};

/* Format word fields. */
#define KSLCOM_FORMAT_CODE_MASK 0x0000FFFFu
#define KSLCOM_SCALE_SHIFT 16
#define KSLCOM_SCALE_MASK 0x000F0000u
#define KSLCOM_ROTATE_SHIFT 20
#define KSLCOM_ROTATE_MASK 0x00300000u
#define KSLCOM_ROTATE_CCW 1u /* 90 degrees counter-clockwise */
#define KSLCOM_ROTATE_CW 2u  /* 90 degrees clockwise */
#define KSLCOM_ROTATE_180 3u
#define KSLCOM_BOTTOM_UP 0x80000000u
/* What a crop or rotation result keeps of the source's word. */
#define KSLCOM_RESULT_MASK 0xF000FFFFu
#define KSLCOM_PLANAR_CROP_MASK 0xF030FFFFu

#define KSLCOM_FORMAT_CODE(f) ((uint32_t)(f) & KSLCOM_FORMAT_CODE_MASK)
#define KSLCOM_FORMAT_ROTATION(f) (((uint32_t)(f) & KSLCOM_ROTATE_MASK) >> KSLCOM_ROTATE_SHIFT)

typedef struct kslcom_image {
    uint8_t *data;   /* not owned */
    uint32_t size;   /* capacity (destination) or bytes held (source) */
    int32_t width;
    int32_t height;
    uint32_t format; /* format word */
} kslcom_image;

typedef struct kslcom_rect {
    int32_t x;
    int32_t y;
    int32_t width;
    int32_t height;
} kslcom_rect;

/* Bits per pixel of a format word (only its code counts); 0 when unknown. */
int kslcom_format_bpp(uint32_t format);

/* Converts a width x height image; src absent or equal to dst converts in
 * place. Returns 1 done, 0 for an unsupported pair or a refused call. */
int kslcom_convert(uint8_t *dst, uint32_t dst_format, const uint8_t *src, uint32_t src_format,
                   int width, int height, int chroma_average);
/* Fills size bytes with one colour in the format. */
void kslcom_fill(uint8_t *buffer, uint32_t size, uint32_t format, int red, int green, int blue);
/* Turns a packed image upside down in place. */
void kslcom_flip_packed(uint8_t *buffer, uint64_t stride, int rows);

/* Rotation. */
#define KSLCOM_ROTATE90IP_MAX_CYCLES 1024

typedef struct kslcom_rotate90ip_scratch {
    int32_t width;        /* geometry of the cached cycles, -1 when none */
    int32_t height;
    uint32_t direction;   /* 0 counter-clockwise, else clockwise */
    int32_t cycle_count;  /* 0: this geometry cannot be rotated in place */
    int32_t cycle_start[KSLCOM_ROTATE90IP_MAX_CYCLES];
} kslcom_rotate90ip_scratch;

int kslcom_rotate90(kslcom_image *dst, const kslcom_image *src, int clockwise);
int kslcom_rotate180(kslcom_image *image);
int kslcom_rotate90ip(kslcom_rotate90ip_scratch *scratch, kslcom_image *image, int clockwise);
kslcom_rotate90ip_scratch *kslcom_rotate90ip_new(void);
void kslcom_rotate90ip_free(kslcom_rotate90ip_scratch *scratch);

/* Frame-record forms on the SDK's grabbed-frame header. */
struct CapkitFrame;
int kslcom_rotate90_ext(struct CapkitFrame *dst, const struct CapkitFrame *src, int clockwise);
int kslcom_rotate180_ext(struct CapkitFrame *frame);
int kslcom_rotate90ip_ext(kslcom_rotate90ip_scratch *scratch, struct CapkitFrame *frame, int clockwise);

/* Cropping. */
int kslcom_crop_normalize_rect(kslcom_rect *rect, int width, int height, uint32_t format);
uint32_t kslcom_rect_union(kslcom_rect *out, const kslcom_rect *a, const kslcom_rect *b);
uint32_t kslcom_rect_intersect(kslcom_rect *out, const kslcom_rect *a, const kslcom_rect *b);
int kslcom_crop(const kslcom_image *src, kslcom_image *dst, kslcom_rect *rect);

/* Scaling. The mode sits in bits 16-19 of the source's format word. */
enum kslcom_scale_mode {
    KSLCOM_SCALE_NEAREST = 0,
    KSLCOM_SCALE_NEAREST_OR_POINT = 1, /* point filter for I420, YV12, NV12, ARGB32 */
    KSLCOM_SCALE_BOX = 2,              /* area filter for I420, YV12, NV12, ARGB32 */
    KSLCOM_SCALE_FAST_BILINEAR = 3,
    KSLCOM_SCALE_BILINEAR = 4,
    KSLCOM_SCALE_BICUBIC = 5,
    KSLCOM_SCALE_RAISED_COSINE = 6,
    KSLCOM_SCALE_POINT = 7,
    KSLCOM_SCALE_AREA = 8,
    KSLCOM_SCALE_BICUBLIN = 9, /* bicubic luma, bilinear chroma */
    KSLCOM_SCALE_SINC = 10,
    KSLCOM_SCALE_LANCZOS = 11,
    KSLCOM_SCALE_SPLINE = 12,
};
#define KSLCOM_FORMAT_SCALE(f) (((uint32_t)(f) & KSLCOM_SCALE_MASK) >> KSLCOM_SCALE_SHIFT)
#define KSLCOM_SCALE_RESULT_MASK 0x8030FFFFu

/* Keeps the filter scaler's context between frames of one geometry. */
typedef struct kslcom_scaler kslcom_scaler;

kslcom_scaler *kslcom_scaler_create(void);
void kslcom_scaler_destroy(kslcom_scaler *scaler);
/* Scales src into dst's width and height in src's format; dst's format is
 * overwritten. Returns 1 done, 0 refused. One call at a time per scaler. */
int kslcom_scale(kslcom_scaler *scaler, const kslcom_image *src, kslcom_image *dst);

/* Hooks supplied by each build (kernel module or SDK). */
int kslcom_log_enabled(int level);
int kslcom_log(int level, const char *format, ...) __attribute__((format(printf, 2, 3)));
int kslcom_log_va(int level, const char *format, va_list args) __attribute__((format(printf, 2, 0)));
void kslcom_dump(int level, const void *data, int length);
void *kslcom_malloc(size_t size);
void kslcom_free(void *ptr);

#ifdef __cplusplus
}
#endif

#include "kslcom_convert.h"

#endif /* KSLCOM_H */
