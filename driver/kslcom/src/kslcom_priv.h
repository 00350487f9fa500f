/* Internal helpers of the image library. Nothing here may need libc beyond
 * the mem* functions: the kernel build links none. */
#ifndef KSLCOM_PRIV_H
#define KSLCOM_PRIV_H

#include "kslcom.h"

#if defined(__KERNEL__)
#include <linux/string.h>
#elif defined(KSLCOM_FREESTANDING)
void *memcpy(void *dst, const void *src, size_t n);
void *memmove(void *dst, const void *src, size_t n);
void *memset(void *dst, int c, size_t n);
#else
#include <string.h>
#endif

#define KSLCOM_MAX_IMAGE_BYTES 0x7FFFFFFFu

/* Constant tables, generated at build time. */
extern const uint32_t kslcom_YUV_Y[256];
extern const uint32_t kslcom_YUV_U[256];
extern const uint32_t kslcom_YUV_V[256];
extern const uint8_t kslcom_YUV_clip[768];
extern const uint8_t kslcom_BGR16_Y[65536];
extern const uint8_t kslcom_BGR16_U[65536];
extern const uint8_t kslcom_BGR16_V[65536];

int kslcom_format_is_compressed(uint32_t format);
int kslcom_format_is_planar420(uint32_t format);

/* Byte size of a width x height image in the format; 0 (refused) for a
 * negative size or one beyond KSLCOM_MAX_IMAGE_BYTES. */
int kslcom_image_bytes(uint32_t format, int64_t width, int64_t height, uint64_t *bytes);

static inline uint8_t ksl_y(int r, int g, int b)
{
    return (uint8_t)((66 * r + 129 * g + 25 * b + 4224) >> 8);
}

static inline uint8_t ksl_u(int r, int g, int b)
{
    return (uint8_t)((-37 * r - 73 * g + 112 * b + 32896) >> 8);
}

static inline uint8_t ksl_v(int r, int g, int b)
{
    return (uint8_t)((112 * r - 93 * g - 17 * b + 32896) >> 8);
}

/* YUV to RGB with three table additions; see the table generator. */
static inline void ksl_yuv_rgb(unsigned y, uint32_t uu, uint32_t vv, uint8_t *r, uint8_t *g, uint8_t *b)
{
    uint32_t yy = kslcom_YUV_Y[y];
    *b = kslcom_YUV_clip[((yy + uu) >> 16) - 0x3F00];
    *r = kslcom_YUV_clip[((yy + vv) >> 16) - 0x3F00];
    *g = kslcom_YUV_clip[((yy + uu + vv) & 0xFFFF) - 0x3F00];
}

static inline uint16_t ksl_get16le(const uint8_t *p)
{
    return (uint16_t)(p[0] | (p[1] << 8));
}

static inline void ksl_put16ne(uint8_t *p, uint16_t v)
{
    __builtin_memcpy(p, &v, 2);
}

static inline uint16_t ksl_pack_rgb16(int r, int g, int b)
{
    return (uint16_t)(((r >> 3) << 11) + ((g >> 2) << 5) + (b >> 3));
}

static inline uint8_t ksl_pack_rgb8(int r, int g, int b)
{
    return (uint8_t)((r & 0xC0) + ((g >> 2) & 0x38) + (b >> 5));
}

static inline unsigned ksl_pack_rgb4(int r, int g, int b)
{
    return (unsigned)(((b >> 4) & 8) + ((g >> 5) & 6) + (r >> 7));
}

#endif /* KSLCOM_PRIV_H */
