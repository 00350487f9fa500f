/* Rotation by 90 degrees into a second buffer and by 180 degrees in place. */
#include "kslcom_priv.h"
#include "kslcom_simd.h"

/* Tile edge in pixels: keeps the column reads of a tile within cache. */
#define TILE 32

/* Clockwise (x, y) -> (h-1-y, x); counter-clockwise (x, y) -> (y, w-1-x). */
static inline void rotate_plane_n(uint8_t *dst, const uint8_t *src, size_t w, size_t h, size_t n, int cw)
{
    for (size_t y0 = 0; y0 < h; y0 += TILE) {
        size_t y1 = y0 + TILE < h ? y0 + TILE : h;
        for (size_t x0 = 0; x0 < w; x0 += TILE) {
            size_t x1 = x0 + TILE < w ? x0 + TILE : w;
            for (size_t x = x0; x < x1; x++) {
                uint8_t *drow = dst + (cw ? x : w - 1 - x) * h * n;
                const uint8_t *s = src + (y0 * w + x) * n;
                if (cw) {
                    uint8_t *d = drow + (h - 1 - y0) * n;
                    for (size_t y = y0; y < y1; y++, s += w * n, d -= n)
                        __builtin_memcpy(d, s, n);
                } else {
                    uint8_t *d = drow + y0 * n;
                    for (size_t y = y0; y < y1; y++, s += w * n, d += n)
                        __builtin_memcpy(d, s, n);
                }
            }
        }
    }
}

static inline uint64_t load64(const uint8_t *p)
{
    uint64_t v;
    __builtin_memcpy(&v, p, 8);
    return v;
}

static inline void store64(uint8_t *p, uint64_t v)
{
    __builtin_memcpy(p, &v, 8);
}

/* Exchanges the s-byte units of a and b selected by m: one stage of an 8x8
 * byte transpose in general registers (no vector unit in the kernel). */
#define TRANSPOSE_STAGE(a, b, s, m)                          \
    do {                                                     \
        uint64_t t_ = (((a) >> (8 * (s))) ^ (b)) & (m);      \
        (b) ^= t_;                                           \
        (a) ^= t_ << (8 * (s));                              \
    } while (0)

/* r[i] becomes column i of the 8x8 block whose rows were r[0..7]. */
static inline void transpose8(uint64_t r[8])
{
    const uint64_t m1 = 0x00FF00FF00FF00FFull, m2 = 0x0000FFFF0000FFFFull, m4 = 0x00000000FFFFFFFFull;
    TRANSPOSE_STAGE(r[0], r[1], 1, m1);
    TRANSPOSE_STAGE(r[2], r[3], 1, m1);
    TRANSPOSE_STAGE(r[4], r[5], 1, m1);
    TRANSPOSE_STAGE(r[6], r[7], 1, m1);
    TRANSPOSE_STAGE(r[0], r[2], 2, m2);
    TRANSPOSE_STAGE(r[1], r[3], 2, m2);
    TRANSPOSE_STAGE(r[4], r[6], 2, m2);
    TRANSPOSE_STAGE(r[5], r[7], 2, m2);
    TRANSPOSE_STAGE(r[0], r[4], 4, m4);
    TRANSPOSE_STAGE(r[1], r[5], 4, m4);
    TRANSPOSE_STAGE(r[2], r[6], 4, m4);
    TRANSPOSE_STAGE(r[3], r[7], 4, m4);
}

/* Byte planes in 8x8 blocks; the strips left over at the right and bottom
 * go through the pixel loop. */
static void rotate_bytes(uint8_t *dst, const uint8_t *src, size_t w, size_t h, int cw)
{
    size_t bw = w & ~(size_t)7, bh = h & ~(size_t)7;

#ifdef KSLCOM_SIMD
    if (kslcom_simd_rotate_bytes(dst, src, w, h, cw))
        return;
#endif
    for (size_t y0 = 0; y0 < bh; y0 += 8) {
        for (size_t x0 = 0; x0 < bw; x0 += 8) {
            uint64_t r[8];
            const uint8_t *s = src + y0 * w + x0;
            /* Clockwise the column runs bottom to top: feed the rows reversed. */
            for (int i = 0; i < 8; i++)
                r[i] = load64(s + (size_t)(cw ? 7 - i : i) * w);
            transpose8(r);
            if (cw) {
                uint8_t *d = dst + x0 * h + (h - 8 - y0);
                for (int i = 0; i < 8; i++)
                    store64(d + (size_t)i * h, r[i]);
            } else {
                uint8_t *d = dst + (w - 1 - x0) * h + y0;
                for (int i = 0; i < 8; i++)
                    store64(d - (size_t)i * h, r[i]);
            }
        }
    }
    /* Right strip: columns bw..w-1 of every row; bottom strip: rows bh..h-1. */
    for (size_t y = 0; y < h; y++) {
        size_t x = y < bh ? bw : 0;
        for (; x < w; x++) {
            size_t to = cw ? x * h + (h - 1 - y) : (w - 1 - x) * h + y;
            dst[to] = src[y * w + x];
        }
    }
}

/* Constant pixel sizes let the compiler turn each copy into one move. */
static void rotate_plane(uint8_t *dst, const uint8_t *src, size_t w, size_t h, size_t n, int cw)
{
    switch (n) {
    case 1:
        rotate_bytes(dst, src, w, h, cw);
        break;
    case 2:
        if (cw)
            rotate_plane_n(dst, src, w, h, 2, 1);
        else
            rotate_plane_n(dst, src, w, h, 2, 0);
        break;
    case 3:
        if (cw)
            rotate_plane_n(dst, src, w, h, 3, 1);
        else
            rotate_plane_n(dst, src, w, h, 3, 0);
        break;
    case 4:
        if (cw)
            rotate_plane_n(dst, src, w, h, 4, 1);
        else
            rotate_plane_n(dst, src, w, h, 4, 0);
        break;
    }
}

/* 4:2:2 pairs in 2x2 blocks; the block's chroma is the truncated average of
 * its two lines. yo: offset of Y0 in a pair, co: offset of U (V is co + 2). */
static void rotate_422(uint8_t *dst, const uint8_t *src, size_t w, size_t h, int yo, int co, int cw)
{
    size_t srow = 2 * w, drow = 2 * h;

    for (size_t j = 0; j < h / 2; j++) {
        const uint8_t *up = src + 2 * j * srow, *lo = up + srow;
        for (size_t k = 0; k < w / 2; k++, up += 4, lo += 4) {
            uint8_t u = (uint8_t)((up[co] + lo[co]) >> 1), v = (uint8_t)((up[co + 2] + lo[co + 2]) >> 1);
            /* Destination rows r0, r0 + 1 and pixel pair q of the block. */
            size_t r0 = cw ? 2 * k : w - 2 - 2 * k, q = cw ? h / 2 - 1 - j : j;
            uint8_t *d0 = dst + r0 * drow + 4 * q, *d1 = d0 + drow;
            if (cw) {
                /* (2k,2j)->(h-1-2j,2k): Y1 of row r0; (2k,2j+1)->(h-2-2j,2k): Y0 of row r0. */
                d0[yo] = lo[yo];
                d0[yo + 2] = up[yo];
                d1[yo] = lo[yo + 2];
                d1[yo + 2] = up[yo + 2];
            } else {
                /* (2k,2j)->(2j,w-1-2k): Y0 of row r0 + 1; (2k+1,2j)->(2j,w-2-2k): Y0 of row r0. */
                d0[yo] = up[yo + 2];
                d0[yo + 2] = lo[yo + 2];
                d1[yo] = up[yo];
                d1[yo + 2] = lo[yo];
            }
            d0[co] = d1[co] = u;
            d0[co + 2] = d1[co + 2] = v;
        }
    }
}

/* Shared checks of both rotations: even size that fits the buffers. */
static int rotation_bytes(const kslcom_image *src, uint64_t *bytes)
{
    if (!src || (src->width & 1) || (src->height & 1))
        return 0;
    if (!kslcom_image_bytes(src->format, src->width, src->height, bytes))
        return 0;
    if (*bytes > src->size || (*bytes && !src->data))
        return 0;
    return 1;
}

int kslcom_rotate90(kslcom_image *dst, const kslcom_image *src, int clockwise)
{
    uint64_t bytes;
    int cw = clockwise != 0;

    if (!dst || !rotation_bytes(src, &bytes))
        return 0;
    if (bytes > dst->size || (bytes && (!dst->data || dst->data == src->data)))
        return 0;

    size_t w = (size_t)src->width, h = (size_t)src->height;
    /* An empty image has no pixels, however long its other side. */
    if (w == 0 || h == 0)
        w = h = 0;
    switch (KSLCOM_FORMAT_CODE(src->format)) {
    case KSLCOM_RGB8:
    case KSLCOM_Y8:
        rotate_plane(dst->data, src->data, w, h, 1, cw);
        break;
    case KSLCOM_RGB16:
    case KSLCOM_BGR16:
        rotate_plane(dst->data, src->data, w, h, 2, cw);
        break;
    case KSLCOM_RGB24:
    case KSLCOM_BGR24:
        rotate_plane(dst->data, src->data, w, h, 3, cw);
        break;
    case KSLCOM_ARGB32:
        rotate_plane(dst->data, src->data, w, h, 4, cw);
        break;
    case KSLCOM_YUY2:
        rotate_422(dst->data, src->data, w, h, 0, 1, cw);
        break;
    case KSLCOM_2VUY:
        rotate_422(dst->data, src->data, w, h, 1, 0, cw);
        break;
    case KSLCOM_YV12:
    case KSLCOM_I420: {
        size_t luma = w * h, chroma = (w / 2) * (h / 2);
        rotate_plane(dst->data, src->data, w, h, 1, cw);
        rotate_plane(dst->data + luma, src->data + luma, w / 2, h / 2, 1, cw);
        rotate_plane(dst->data + luma + chroma, src->data + luma + chroma, w / 2, h / 2, 1, cw);
        break;
    }
    default:
        return 0;
    }
    dst->width = src->height;
    dst->height = src->width;
    dst->format &= KSLCOM_RESULT_MASK;
    return 1;
}

static void reverse_pixels(uint8_t *data, size_t count, size_t n)
{
    uint8_t *a = data, *b = data + (count - 1) * n;
    for (size_t i = 0; i < count / 2; i++, a += n, b -= n) {
        uint8_t t[4];
        __builtin_memcpy(t, a, n);
        __builtin_memcpy(a, b, n);
        __builtin_memcpy(b, t, n);
    }
}

static void reverse_bytes(uint8_t *data, size_t count)
{
    for (size_t i = 0; i < count / 2; i++) {
        uint8_t t = data[i];
        data[i] = data[count - 1 - i];
        data[count - 1 - i] = t;
    }
}

int kslcom_rotate180(kslcom_image *image)
{
    uint64_t bytes;

    if (!rotation_bytes(image, &bytes))
        return 0;

    size_t w = (size_t)image->width, h = (size_t)image->height, pixels = w * h;
    if (pixels == 0)
        w = h = 0;
    uint8_t *d = image->data;
    switch (KSLCOM_FORMAT_CODE(image->format)) {
    case KSLCOM_RGB8:
    case KSLCOM_Y8:
        if (pixels)
            reverse_bytes(d, pixels);
        break;
    case KSLCOM_RGB16:
    case KSLCOM_BGR16:
        if (pixels)
            reverse_pixels(d, pixels, 2);
        break;
    case KSLCOM_RGB24:
    case KSLCOM_BGR24:
        if (pixels)
            reverse_pixels(d, pixels, 3);
        break;
    case KSLCOM_ARGB32:
        if (pixels)
            reverse_pixels(d, pixels, 4);
        break;
    case KSLCOM_RGB4: {
        /* The two pixels of a byte trade places too. */
        size_t n = pixels / 2;
        for (size_t k = 0; k < n / 2; k++) {
            uint8_t a = d[k], b = d[n - 1 - k];
            d[k] = (uint8_t)((b << 4) | (b >> 4));
            d[n - 1 - k] = (uint8_t)((a << 4) | (a >> 4));
        }
        break;
    }
    case KSLCOM_YUY2:
    case KSLCOM_2VUY: {
        int yo = KSLCOM_FORMAT_CODE(image->format) == KSLCOM_YUY2 ? 0 : 1;
        size_t pairs = pixels / 2;
        for (size_t k = 0; k < pairs / 2; k++) {
            uint8_t *a = d + 4 * k, *b = d + 4 * (pairs - 1 - k);
            uint8_t t[4];
            __builtin_memcpy(t, a, 4);
            __builtin_memcpy(a, b, 4);
            __builtin_memcpy(b, t, 4);
            uint8_t s = a[yo];
            a[yo] = a[yo + 2];
            a[yo + 2] = s;
            s = b[yo];
            b[yo] = b[yo + 2];
            b[yo + 2] = s;
        }
        break;
    }
    case KSLCOM_YV12:
    case KSLCOM_I420: {
        size_t chroma = (w / 2) * (h / 2);
        if (pixels) {
            reverse_bytes(d, pixels);
            reverse_bytes(d + pixels, chroma);
            reverse_bytes(d + pixels + chroma, chroma);
        }
        break;
    }
    default:
        return 0;
    }
    image->format &= KSLCOM_RESULT_MASK;
    return 1;
}
