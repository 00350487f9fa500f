/* Packed RGB formats among themselves. Converters whose output is larger
 * than their input walk backwards so that they work in place; the others
 * read a whole source unit before writing. */
#include "kslcom_priv.h"

/* Re-encodes packed pixels between 4, 8, 16, 24 and 32 bits, and swaps bytes between the two
   packed 4:2:2 orders. Most public functions only choose byte positions for red and blue, or which
   colour takes the high field, and pass them to a static worker holding the loop. Those loops are
   driven by size in source bytes and skip an incomplete unit at the end. Room in the destination
   is the caller's duty, because no capacity is passed. The row-padding copy differs: it works from
   width and height and needs a separate source. */
static inline void put_pal_bgr24(uint8_t *d, uint32_t bbggrr)
{
    d[0] = (uint8_t)(bbggrr >> 16);
    d[1] = (uint8_t)(bbggrr >> 8);
    d[2] = (uint8_t)bbggrr;
}

void kslcom_convertRGB4toBGR24(uint8_t *dst, const uint8_t *src, uint32_t size)
{
    if (!src)
        src = dst;
    /* The test runs before the decrement, so the unsigned index still visits 0 and then stops; a
       size of 0 does nothing. */
    for (uint32_t i = size; i-- > 0;) {
        /* Copied first because in place the writes for i = 0 cover this very byte. The high nibble
           is the left pixel: 0x2F at i = 1 puts entry 15 at bytes 9-11 and entry 2 at bytes 6-8. */
        uint8_t s = src[i];
        put_pal_bgr24(dst + 6 * (size_t)i + 3, kslpal_4bpp[s & 15]);
        put_pal_bgr24(dst + 6 * (size_t)i, kslpal_4bpp[s >> 4]);
    }
}

void kslcom_convertRGB8toBGR24(uint8_t *dst, const uint8_t *src, uint32_t size)
{
    if (!src)
        src = dst;
    /* The palette entry is fetched before the call stores anything, so overwriting src[0] in the
       last step does no harm. */
    for (uint32_t i = size; i-- > 0;)
        put_pal_bgr24(dst + 3 * (size_t)i, kslpal_8bpp[src[i]]);
}

static void expand16_to_bgr24(uint8_t *dst, const uint8_t *src, uint32_t size, int red_high)
{
    if (!src)
        src = dst;
    for (uint32_t i = size / 2; i-- > 0;) {
        unsigned p = ksl_get16le(src + 2 * (size_t)i);
        /* All three fields are widened before any store, because in place the first two pixels
           overlap their own output. For 0xF800 the indexes are 31, 0 and 0, so only the high
           colour is set. */
        uint8_t hi = kslcom_EXPAND5[p >> 11], g = kslcom_EXPAND6[(p >> 5) & 63], lo = kslcom_EXPAND5[p & 31];
        uint8_t *d = dst + 3 * (size_t)i;
        /* The output is always blue, green, red; red_high tells which end of the word holds red. */
        d[0] = red_high ? lo : hi;
        d[1] = g;
        d[2] = red_high ? hi : lo;
    }
}

void kslcom_convertRGB16toBGR24(uint8_t *dst, const uint8_t *src, uint32_t size)
{
    expand16_to_bgr24(dst, src, size, 1);
}

void kslcom_convertBGR16toBGR24(uint8_t *dst, const uint8_t *src, uint32_t size)
{
    expand16_to_bgr24(dst, src, size, 0);
}

void kslcom_convertRGB24toBGR24(uint8_t *dst, const uint8_t *src, uint32_t size)
{
    if (!src)
        src = dst;
    for (uint32_t i = 0; i + 3 <= size; i += 3) {
        /* Holding the pixel in locals keeps the swap correct when dst and src are the same buffer. */
        uint8_t a = src[i], b = src[i + 1], c = src[i + 2];
        dst[i] = c;
        dst[i + 1] = b;
        dst[i + 2] = a;
    }
}

/* r, b: byte positions of red and blue in the source pixel. */
static void pack24_to_16(uint8_t *dst, const uint8_t *src, uint32_t size, int r, int b, int red_high, int le)
{
    if (!src)
        src = dst;
    /* Output advances 2 bytes per 3 read, so walking forwards never overwrites unread source. */
    for (uint32_t i = 0, o = 0; i + 3 <= size; i += 3, o += 2) {
        const uint8_t *s = src + i;
        /* Exchanging the red and blue arguments yields the BGR16 field order from the same packer. */
        uint16_t p = red_high ? ksl_pack_rgb16(s[r], s[1], s[b]) : ksl_pack_rgb16(s[b], s[1], s[r]);
        if (le) {
            dst[o] = (uint8_t)p;
            dst[o + 1] = (uint8_t)(p >> 8);
        } else {
            ksl_put16ne(dst + o, p);
        }
    }
}

void kslcom_convertRGB24toRGB16(uint8_t *dst, const uint8_t *src, uint32_t size)
{
    pack24_to_16(dst, src, size, 0, 2, 1, 0);
}

void kslcom_convertBGR24toRGB16(uint8_t *dst, const uint8_t *src, uint32_t size)
{
    pack24_to_16(dst, src, size, 2, 0, 1, 0);
}

void kslcom_convertRGB24toBGR16(uint8_t *dst, const uint8_t *src, uint32_t size)
{
    pack24_to_16(dst, src, size, 0, 2, 0, 0);
}

void kslcom_convertBGR24toBGR16(uint8_t *dst, const uint8_t *src, uint32_t size)
{
    pack24_to_16(dst, src, size, 2, 0, 0, 0);
}

void kslcom_convertRGB24toRGB16LE(uint8_t *dst, const uint8_t *src, uint32_t size)
{
    pack24_to_16(dst, src, size, 0, 2, 1, 1);
}

void kslcom_convertRGB24toBGR16LE(uint8_t *dst, const uint8_t *src, uint32_t size)
{
    pack24_to_16(dst, src, size, 0, 2, 0, 1);
}

static void expand24_to_argb32(uint8_t *dst, const uint8_t *src, uint32_t size, int r, int b)
{
    if (!src)
        src = dst;
    for (uint32_t i = size / 3; i-- > 0;) {
        const uint8_t *s = src + 3 * (size_t)i;
        /* Read before writing: in place, the outputs of the first three pixels overlap their own
           sources, as with pixel 1, read from bytes 3-5 and written to 4-7. */
        uint8_t red = s[r], green = s[1], blue = s[b];
        uint8_t *d = dst + 4 * (size_t)i;
        d[0] = 255;
        d[1] = red;
        d[2] = green;
        d[3] = blue;
    }
}

void kslcom_convertRGB24toARGB32(uint8_t *dst, const uint8_t *src, uint32_t size)
{
    expand24_to_argb32(dst, src, size, 0, 2);
}

void kslcom_convertBGR24toARGB32(uint8_t *dst, const uint8_t *src, uint32_t size)
{
    expand24_to_argb32(dst, src, size, 2, 0);
}

static void argb32_to_24(uint8_t *dst, const uint8_t *src, uint32_t size, int r, int b)
{
    if (!src)
        src = dst;
    for (uint32_t i = 0, o = 0; i + 4 <= size; i += 4, o += 3) {
        /* Byte 0 of the pixel, alpha, is skipped. The colours are read first since in place the
           first pixel's output overlaps them. */
        uint8_t red = src[i + 1], green = src[i + 2], blue = src[i + 3];
        dst[o + r] = red;
        dst[o + 1] = green;
        dst[o + b] = blue;
    }
}

void kslcom_convertARGB32toRGB24(uint8_t *dst, const uint8_t *src, uint32_t size)
{
    argb32_to_24(dst, src, size, 0, 2);
}

void kslcom_convertARGB32toBGR24(uint8_t *dst, const uint8_t *src, uint32_t size)
{
    argb32_to_24(dst, src, size, 2, 0);
}

static void pack24_to_8(uint8_t *dst, const uint8_t *src, uint32_t size, int r, int b)
{
    if (!src)
        src = dst;
    for (uint32_t i = 0, o = 0; i + 3 <= size; i += 3, o++) {
        const uint8_t *s = src + i;
        dst[o] = ksl_pack_rgb8(s[r], s[1], s[b]);
    }
}

void kslcom_convertRGB24toRGB8(uint8_t *dst, const uint8_t *src, uint32_t size)
{
    pack24_to_8(dst, src, size, 0, 2);
}

void kslcom_convertBGR24toRGB8(uint8_t *dst, const uint8_t *src, uint32_t size)
{
    pack24_to_8(dst, src, size, 2, 0);
}

static void pack24_to_4(uint8_t *dst, const uint8_t *src, uint32_t size, int r, int b)
{
    if (!src)
        src = dst;
    for (uint32_t i = 0, o = 0; i + 6 <= size; i += 6, o++) {
        const uint8_t *s = src + i;
        unsigned first = ksl_pack_rgb4(s[r], s[1], s[b]);
        unsigned second = ksl_pack_rgb4(s[3 + r], s[4], s[3 + b]);
        /* The first pixel takes the high nibble, the order kslcom_convertRGB4toBGR24 reads back:
           values 9 and 4 give 0x94. */
        dst[o] = (uint8_t)((first << 4) | second);
    }
}

void kslcom_convertRGB24toRGB4(uint8_t *dst, const uint8_t *src, uint32_t size)
{
    pack24_to_4(dst, src, size, 0, 2);
}

void kslcom_convertBGR24toRGB4(uint8_t *dst, const uint8_t *src, uint32_t size)
{
    pack24_to_4(dst, src, size, 2, 0);
}

void kslcom_convertBGR24toBGR24(uint8_t *dst, const uint8_t *src, int width, int height)
{
    if (!dst || !src || width <= 0 || height <= 0)
        return;
    /* Adding 3 and clearing the low two bits rounds up to a multiple of 4: width 5 gives row 15
       and stride 16, width 4 gives 12 for both. */
    size_t row = 3 * (size_t)width, stride = (row + 3) & ~(size_t)3;
    /* Without padding the rows are contiguous in both buffers, so one move copies the image. */
    if (row == stride) {
        memmove(dst, src, row * (size_t)height);
        return;
    }
    /* Only pixel bytes are copied; the padding bytes at each row's end keep what they held before. */
    for (int y = 0; y < height; y++)
        memmove(dst + (size_t)y * stride, src + (size_t)y * row, row);
}

void kslcom_convertYUY2to2VUY(uint8_t *dst, const uint8_t *src, uint32_t size)
{
    if (!src)
        src = dst;
    /* Bytes 10 20 30 40 become 20 10 40 30. All four are read first so that the swap works in
       place. */
    for (uint32_t i = 0; i + 4 <= size; i += 4) {
        uint8_t a = src[i], b = src[i + 1], c = src[i + 2], d = src[i + 3];
        dst[i] = b;
        dst[i + 1] = a;
        dst[i + 2] = d;
        dst[i + 3] = c;
    }
}
