/* YUY2 to the planar 4:2:0 formats. Lines are taken in pairs; a last odd
 * line or column is left out. */
#include "kslcom_priv.h"
#include "kslcom_simd.h"

/* Separates packed YUY2 into full-size luma and chroma halved in both directions, as I420, YV12 or
   NV12. The public functions check their arguments, work out where each plane starts and end in
   one shared routine, whose uv_step covers both separate and interleaved chroma. That routine
   first offers the image to the SIMD code when it is built in, then uses 64-bit words on
   little-endian hosts and single bytes for what remains. Source and destination must be separate
   buffers. */
static inline uint64_t load64(const uint8_t *p)
{
    uint64_t v;
    /* A byte copy allows any alignment, which a direct 64-bit access through p would not. */
    __builtin_memcpy(&v, p, 8);
    return v;
}

/* Bytes 0, 2, 4 and 6 of x packed into the low 32 bits. */
static inline uint32_t even_bytes(uint64_t x)
{
    x &= 0x00FF00FF00FF00FFull;
    /* Closes the gaps in two steps: 0x0044003300220011 becomes 0x0000443300002211 here and
       0x44332211 in the return. */
    x = (x | (x >> 8)) & 0x0000FFFF0000FFFFull;
    return (uint32_t)(x | (x >> 16));
}

/* Bytewise (a + b) >> 1 without carries between the bytes. */
static inline uint32_t average_bytes(uint32_t a, uint32_t b)
{
    /* Shared bits count fully and differing bits by half. The mask drops each byte's lowest bit,
       which the shift would push into its neighbour. Bytes 5 and 8 give 0 + (12 >> 1) = 6, rounded
       down. */
    return (a & b) + (((a ^ b) & 0xFEFEFEFEu) >> 1);
}

static inline void store32(uint8_t *p, uint32_t v)
{
    __builtin_memcpy(p, &v, 4);
}

/* average: chroma of both lines averaged, else the first line's. Two pixel
 * pairs at a time in 64-bit words (little-endian byte order). */
static inline void yuy2_to_420(uint8_t *luma, uint8_t *u, uint8_t *v, size_t uv_step, const uint8_t *src,
                               int width, int height, int average)
{
    /* srow covers the full width, so an odd last column is stepped over although pairs leaves it
       out. */
    size_t w = (size_t)width, pairs = w / 2, srow = 2 * w;
    /* even_bytes needs the first byte in memory to be the lowest of the word, so other hosts use
       the byte loop alone. */
    int words = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;

#ifdef KSLCOM_SIMD
    /* A nonzero result ends the call here; zero falls through to the loops below. */
    if (kslcom_simd_yuy2_to_420(luma, u, v, uv_step, src, width, height, average))
        return;
#endif
    for (size_t j = 0; j < (size_t)height / 2; j++) {
        const uint8_t *s0 = src + 2 * j * srow, *s1 = s0 + srow;
        uint8_t *l0 = luma + 2 * j * w, *l1 = l0 + w;
        uint8_t *cu = u + j * pairs * uv_step, *cv = v + j * pairs * uv_step;
        size_t k = 0;
        /* Needing two whole pairs keeps each 8-byte load inside its row. */
        for (; words && k + 2 <= pairs; k += 2) {
            uint64_t a = load64(s0 + 4 * k), b = load64(s1 + 4 * k);
            store32(l0 + 2 * k, even_bytes(a));
            store32(l1 + 2 * k, even_bytes(b));
            /* U0 V0 U1 V1 */
            uint32_t c = even_bytes(a >> 8);
            if (average)
                c = average_bytes(c, even_bytes(b >> 8));
            /* Chroma is stored bytewise because with uv_step 2 the U and V samples alternate in
               memory. */
            cu[k * uv_step] = (uint8_t)c;
            cv[k * uv_step] = (uint8_t)(c >> 8);
            cu[(k + 1) * uv_step] = (uint8_t)(c >> 16);
            cv[(k + 1) * uv_step] = (uint8_t)(c >> 24);
        }
        /* Finishes an odd last pair after the word loop, or does the whole row when words is 0. */
        for (; k < pairs; k++) {
            const uint8_t *a = s0 + 4 * k, *b = s1 + 4 * k;
            l0[2 * k] = a[0];
            l0[2 * k + 1] = a[2];
            l1[2 * k] = b[0];
            l1[2 * k + 1] = b[2];
            if (average) {
                cu[k * uv_step] = (uint8_t)((a[1] + b[1]) >> 1);
                cv[k * uv_step] = (uint8_t)((a[3] + b[3]) >> 1);
            } else {
                cu[k * uv_step] = a[1];
                cv[k * uv_step] = a[3];
            }
        }
    }
}

void kslcom_convertYUY2toPlanar_0(uint8_t *luma, uint8_t *u, uint8_t *v, const uint8_t *src,
                                  int width, int height)
{
    if (!luma || !u || !v || !src || width <= 0 || height <= 0)
        return;
    yuy2_to_420(luma, u, v, 1, src, width, height, 0);
}

void kslcom_convertYUY2toPlanar_1(uint8_t *luma, uint8_t *u, uint8_t *v, const uint8_t *src,
                                  int width, int height)
{
    if (!luma || !u || !v || !src || width <= 0 || height <= 0)
        return;
    yuy2_to_420(luma, u, v, 1, src, width, height, 1);
}

static void yuy2_to_3plane(uint8_t *dst, const uint8_t *src, int width, int height, int chroma_average,
                           int u_first)
{
    if (!dst || !src || width <= 0 || height <= 0)
        return;
    size_t luma = (size_t)width * (size_t)height, chroma = (size_t)(width / 2) * (size_t)(height / 2);
    uint8_t *first = dst + luma, *second = first + chroma;
    /* With 6 x 4 pixels the chroma planes start at 24 and 30; u_first gives U the first one for
       I420, and YV12 gives it to V. */
    uint8_t *u = u_first ? first : second, *v = u_first ? second : first;
    if (chroma_average > 0)
        kslcom_convertYUY2toPlanar_1(dst, u, v, src, width, height);
    else
        kslcom_convertYUY2toPlanar_0(dst, u, v, src, width, height);
}

void kslcom_convertYUY2toI420(uint8_t *dst, const uint8_t *src, int width, int height, int chroma_average)
{
    yuy2_to_3plane(dst, src, width, height, chroma_average, 1);
}

void kslcom_convertYUY2toYV12(uint8_t *dst, const uint8_t *src, int width, int height, int chroma_average)
{
    yuy2_to_3plane(dst, src, width, height, chroma_average, 0);
}

void kslcom_convertYUY2toNV12(uint8_t *dst, const uint8_t *src, int width, int height, int chroma_average)
{
    if (!dst || !src || width <= 0 || height <= 0)
        return;
    uint8_t *uv = dst + (size_t)width * (size_t)height;
    /* Calls the shared routine directly, since the Planar functions fix the chroma step at 1 and
       NV12 needs 2. */
    if (chroma_average > 0)
        yuy2_to_420(dst, uv, uv + 1, 2, src, width, height, 1);
    else
        yuy2_to_420(dst, uv, uv + 1, 2, src, width, height, 0);
}
