/* One image row into RGB24 for display, from any uncompressed grab format.
 * The YUV converters work on pixel pairs (so an odd width leaves its last
 * pixel unwritten) and each has a twin writing blue, green, red. */
#include <string.h>

#include "capkit/capkit.h"
#include "kslcom.h"

/* Needed because luma plus a chroma term can leave the byte range on either side; a plain cast
   would wrap 295 to 39. */
static uint8_t clamp_byte(int32_t v)
{
    return (uint8_t)(v < 0 ? 0 : v > 255 ? 255 : v);
}

/* Luma as it stands; the chroma terms are 16.16 fixed point. */
static void yuv_pixel(uint8_t *dst, int32_t y, int32_t u, int32_t v, bool bgr)
{
    /* The constant is 100928 * 128, so v = 128 adds nothing to red. With v = 255 the term is
       12817856 >> 16 = 195, and y = 100 gives 295, clamped to 255. With v = 0 it is -198, and the
       sum -98 becomes 0. Negative terms rely on an arithmetic right shift. */
    uint8_t r = clamp_byte(y + ((100928 * v - 12918784) >> 16));
    uint8_t g = clamp_byte(y + ((-12000 * u - 30080 * v + 5382144) >> 16));
    uint8_t b = clamp_byte(y + ((119008 * u - 15237120) >> 16));
    dst[0] = bgr ? b : r;
    dst[1] = g;
    dst[2] = bgr ? r : b;
}

/* Packed 4:2:2 with the byte offsets of Y0, U, Y1 and V in each pair. */
static void packed422_row(uint8_t *dst, const uint8_t *src, int32_t width, const int at[4], bool bgr)
{
    /* Each step reads 4 bytes and writes 6, both pixels sharing one U and V. The test on i + 1
       stops before a lone last pixel: width 5 writes 4 pixels, 12 bytes. */
    for (int32_t i = 0; i + 1 < width; i += 2, src += 4, dst += 6) {
        yuv_pixel(dst, src[at[0]], src[at[1]], src[at[3]], bgr);
        yuv_pixel(dst + 3, src[at[2]], src[at[1]], src[at[3]], bgr);
    }
}

static const int yuy2_at[4] = {0, 1, 2, 3};
/* Chroma comes first here: the bytes of a pair are U, Y0, V, Y1. */
static const int vuy2_at[4] = {1, 0, 3, 2};

void capkit_convert_yuy2_row_to_rgb24(uint8_t *dst, const uint8_t *src, int32_t width)
{
    packed422_row(dst, src, width, yuy2_at, false);
}

void capkit_convert_yuy2_row_to_bgr24(uint8_t *dst, const uint8_t *src, int32_t width)
{
    packed422_row(dst, src, width, yuy2_at, true);
}

void capkit_convert_2vuy_row_to_rgb24(uint8_t *dst, const uint8_t *src, int32_t width)
{
    packed422_row(dst, src, width, vuy2_at, false);
}

void capkit_convert_2vuy_row_to_bgr24(uint8_t *dst, const uint8_t *src, int32_t width)
{
    packed422_row(dst, src, width, vuy2_at, true);
}

/* Chroma samples at u[i * step] and v[i * step] for pair i. */
static void chroma_row(uint8_t *dst, const uint8_t *y, const uint8_t *u, const uint8_t *v, size_t step,
                       int32_t width, bool bgr)
{
    /* A step of 1 walks separate U and V planes; a step of 2 walks one interleaved plane, with v
       starting one byte after u. Luma moves on two bytes per pair in both cases. */
    for (int32_t i = 0; i + 1 < width; i += 2, y += 2, u += step, v += step, dst += 6) {
        yuv_pixel(dst, y[0], *u, *v, bgr);
        yuv_pixel(dst + 3, y[1], *u, *v, bgr);
    }
}

void capkit_convert_yuv420_row_to_rgb24(uint8_t *dst, const uint8_t *y, const uint8_t *u, const uint8_t *v,
                                        int32_t width)
{
    chroma_row(dst, y, u, v, 1, width, false);
}

void capkit_convert_yuv420_row_to_bgr24(uint8_t *dst, const uint8_t *y, const uint8_t *u, const uint8_t *v,
                                        int32_t width)
{
    chroma_row(dst, y, u, v, 1, width, true);
}

void capkit_convert_nv12_row_to_rgb24(uint8_t *dst, const uint8_t *y, const uint8_t *uv, int32_t width)
{
    chroma_row(dst, y, uv, uv + 1, 2, width, false);
}

void capkit_convert_nv12_row_to_bgr24(uint8_t *dst, const uint8_t *y, const uint8_t *uv, int32_t width)
{
    chroma_row(dst, y, uv, uv + 1, 2, width, true);
}

/* A palette entry is 0x00BBGGRR. */
static void palette_pixel(uint8_t *dst, uint32_t entry)
{
    dst[0] = (uint8_t)entry;
    dst[1] = (uint8_t)(entry >> 8);
    dst[2] = (uint8_t)(entry >> 16);
}

/* A little-endian 5-6-5 word with the 5-bit channel of the high bits first
 * or last in the output. */
static void rgb565_row(uint8_t *dst, const uint8_t *src, int32_t width, bool high_is_red)
{
    for (int32_t i = 0; i < width; i++, src += 2, dst += 3) {
        /* Put together byte by byte, so the result doesn't depend on the host's byte order or on
           the alignment of the row. */
        uint32_t p = (uint32_t)src[0] | (uint32_t)src[1] << 8;
        /* The top five bits and the bottom five index the same 32-entry range. For p = 0xF800 the
           high index is 31 while the green and low indexes are 0. */
        uint8_t high = kslcom_EXPAND5[p >> 11], low = kslcom_EXPAND5[p & 31];
        dst[0] = high_is_red ? high : low;
        dst[1] = kslcom_EXPAND6[(p >> 5) & 63];
        dst[2] = high_is_red ? low : high;
    }
}

/* Finds the row in a tightly packed image, with no padding between rows, and writes up to width *
   3 bytes. The caller must supply an image of the full size for its format, as only the pointers
   and the geometry are checked. False means that nothing was written. */
bool capkit_convert_row_to_rgb24(uint8_t *dst, const uint8_t *image, uint32_t format, int32_t row, int32_t width,
                                 int32_t height)
{
    if (!dst || !image || width <= 0 || height <= 0 || row < 0 || row >= height)
        return false;
    /* Widened to size_t before multiplying, so that a large image doesn't overflow 32-bit
       arithmetic where size_t is wider. */
    size_t w = (size_t)width, r = (size_t)row, plane = w * (size_t)height;
    size_t chroma_width = w / 2, chroma_plane = chroma_width * (size_t)(height / 2);
    const uint8_t *src;
    switch (KSLCOM_FORMAT_CODE(format)) {
    case KSLCOM_YUY2:
        capkit_convert_yuy2_row_to_rgb24(dst, image + r * w * 2, width);
        return true;
    case KSLCOM_2VUY:
        capkit_convert_2vuy_row_to_rgb24(dst, image + r * w * 2, width);
        return true;
    case KSLCOM_YV12:
    case KSLCOM_I420: {
        /* The last row of an odd height has no chroma row of its own. */
        if (row / 2 >= height / 2)
            return false;
        /* Two luma rows share a chroma row. At 640x480 the luma plane is 307200 bytes and a chroma
           plane 76800, so row 5 uses chroma row 2: first is at 307200 + 2 * 320 = 307840 and
           second at 384640. */
        const uint8_t *first = image + plane + (r / 2) * chroma_width;
        const uint8_t *second = first + chroma_plane;
        bool yv12 = KSLCOM_FORMAT_CODE(format) == KSLCOM_YV12;
        /* The two formats differ only in plane order: YV12 stores V first, I420 stores U first. */
        capkit_convert_yuv420_row_to_rgb24(dst, image + r * w, yv12 ? second : first, yv12 ? first : second,
                                           width);
        return true;
    }
    case KSLCOM_NV12:
        /* With height 5, row 4 would need chroma row 2, but only rows 0 and 1 exist, so it is
           refused. */
        if (row / 2 >= height / 2)
            return false;
        capkit_convert_nv12_row_to_rgb24(dst, image + r * w, image + plane + (r / 2) * chroma_width * 2, width);
        return true;
    case KSLCOM_RGB4:
        src = image + r * w / 2;
        /* Two pixels share a byte: even ones come from the high four bits, odd ones from the low
           four. */
        for (size_t i = 0; i < w; i++)
            palette_pixel(dst + 3 * i, kslpal_4bpp[i % 2 ? src[i / 2] & 15 : src[i / 2] >> 4]);
        return true;
    case KSLCOM_RGB8:
        src = image + r * w;
        for (size_t i = 0; i < w; i++)
            palette_pixel(dst + 3 * i, kslpal_8bpp[src[i]]);
        return true;
    case KSLCOM_Y8:
        src = image + r * w;
        /* Grey is the one luma byte repeated in all three channels. */
        for (size_t i = 0; i < w; i++)
            memset(dst + 3 * i, src[i], 3);
        return true;
    case KSLCOM_RGB16:
        rgb565_row(dst, image + r * w * 2, width, true);
        return true;
    case KSLCOM_BGR16:
        rgb565_row(dst, image + r * w * 2, width, false);
        return true;
    case KSLCOM_RGB24:
        memcpy(dst, image + r * w * 3, w * 3);
        return true;
    case KSLCOM_BGR24:
        src = image + r * w * 3;
        for (size_t i = 0; i < w; i++, src += 3) {
            dst[3 * i] = src[2];
            dst[3 * i + 1] = src[1];
            dst[3 * i + 2] = src[0];
        }
        return true;
    case KSLCOM_ARGB32:
        src = image + r * w * 4;
        /* The first byte of each four is skipped and the next three are copied in order, so the
           pixel must lie in memory as A, R, G, B. */
        for (size_t i = 0; i < w; i++, src += 4)
            memcpy(dst + 3 * i, src + 1, 3);
        return true;
    default:
        return false;
    }
}
