/* Format word rules and the entry points that dispatch by format:
 * kslcom_convert, kslcom_fill and kslcom_flip_packed. */
#include "kslcom_priv.h"

/* Decides what a format word means and routes whole-image work by it. kslcom_format_bpp feeds
   kslcom_image_bytes, whose size check kslcom_convert runs on both formats before it searches a
   table of source and target pairs for the routine to call. The kind stored with each pair settles
   the call's shape and whether source and target may share a buffer. kslcom_fill switches on the
   format code instead, and kslcom_flip_packed needs no format at all, only a stride and a row
   count. */
enum convert_kind {
    CONVERT_PACKED,          /* (dst, src or dst, source bytes), works in place */
    CONVERT_PACKED_SEPARATE, /* the same, needs its own source buffer */
    CONVERT_IMAGE,           /* (dst, src, width, height), separate source */
    CONVERT_YUY2_420,        /* image form plus chroma_average */
};

/* Only the function pointer that matches kind is set; the other two are null. Calling through a
   pointer without looking at kind first would therefore crash. */
struct convert_pair {
    uint16_t src;
    uint16_t dst;
    enum convert_kind kind;
    void (*packed)(uint8_t *dst, const uint8_t *src, uint32_t size);
    void (*image)(uint8_t *dst, const uint8_t *src, int width, int height);
    void (*yuy2_420)(uint8_t *dst, const uint8_t *src, int width, int height, int chroma_average);
};

/* These macros set kind and its pointer together, which keeps the two in step. Adding an entry by
   hand risks a mismatch. */
#define PACKED(s, d, fn) { .src = s, .dst = d, .kind = CONVERT_PACKED, .packed = fn }
#define PACKED_SEP(s, d, fn) { .src = s, .dst = d, .kind = CONVERT_PACKED_SEPARATE, .packed = fn }
#define IMAGE(s, d, fn) { .src = s, .dst = d, .kind = CONVERT_IMAGE, .image = fn }
#define YUY2_420(d, fn) { .src = KSLCOM_YUY2, .dst = d, .kind = CONVERT_YUY2_420, .yuy2_420 = fn }

/* Swapping red and blue, or luma and chroma bytes, undoes itself, so one routine serves both
   directions between RGB24 and BGR24 and between YUY2 and 2VUY. A pair that is not listed cannot
   be converted, as no route through a third format is tried. */
static const struct convert_pair convert_pairs[] = {
    PACKED(KSLCOM_RGB4, KSLCOM_BGR24, kslcom_convertRGB4toBGR24),
    PACKED(KSLCOM_RGB8, KSLCOM_BGR24, kslcom_convertRGB8toBGR24),
    PACKED(KSLCOM_RGB16, KSLCOM_BGR24, kslcom_convertRGB16toBGR24),

    PACKED(KSLCOM_RGB24, KSLCOM_RGB4, kslcom_convertRGB24toRGB4),
    PACKED(KSLCOM_RGB24, KSLCOM_RGB8, kslcom_convertRGB24toRGB8),
    PACKED(KSLCOM_RGB24, KSLCOM_RGB16, kslcom_convertRGB24toRGB16),
    PACKED(KSLCOM_RGB24, KSLCOM_BGR16, kslcom_convertRGB24toBGR16),
    PACKED(KSLCOM_RGB24, KSLCOM_BGR24, kslcom_convertRGB24toBGR24),
    PACKED(KSLCOM_RGB24, KSLCOM_ARGB32, kslcom_convertRGB24toARGB32),
    PACKED(KSLCOM_RGB24, KSLCOM_Y8, kslcom_convertRGB24toY8),
    PACKED(KSLCOM_RGB24, KSLCOM_YUY2, kslcom_convertRGB24toYUY2),
    PACKED(KSLCOM_RGB24, KSLCOM_2VUY, kslcom_convertRGB24to2VUY),
    IMAGE(KSLCOM_RGB24, KSLCOM_YV12, kslcom_convertRGB24toYV12),
    IMAGE(KSLCOM_RGB24, KSLCOM_I420, kslcom_convertRGB24toI420),
    IMAGE(KSLCOM_RGB24, KSLCOM_NV12, kslcom_convertRGB24toNV12),

    PACKED(KSLCOM_BGR24, KSLCOM_RGB4, kslcom_convertBGR24toRGB4),
    PACKED(KSLCOM_BGR24, KSLCOM_RGB8, kslcom_convertBGR24toRGB8),
    PACKED(KSLCOM_BGR24, KSLCOM_RGB16, kslcom_convertBGR24toRGB16),
    PACKED(KSLCOM_BGR24, KSLCOM_BGR16, kslcom_convertBGR24toBGR16),
    PACKED(KSLCOM_BGR24, KSLCOM_RGB24, kslcom_convertRGB24toBGR24),
    PACKED(KSLCOM_BGR24, KSLCOM_ARGB32, kslcom_convertBGR24toARGB32),
    PACKED(KSLCOM_BGR24, KSLCOM_Y8, kslcom_convertBGR24toY8),
    PACKED(KSLCOM_BGR24, KSLCOM_YUY2, kslcom_convertBGR24toYUY2),
    PACKED(KSLCOM_BGR24, KSLCOM_2VUY, kslcom_convertBGR24to2VUY),
    IMAGE(KSLCOM_BGR24, KSLCOM_YV12, kslcom_convertBGR24toYV12),
    IMAGE(KSLCOM_BGR24, KSLCOM_I420, kslcom_convertBGR24toI420),
    IMAGE(KSLCOM_BGR24, KSLCOM_NV12, kslcom_convertBGR24toNV12),

    PACKED(KSLCOM_ARGB32, KSLCOM_RGB24, kslcom_convertARGB32toRGB24),
    PACKED(KSLCOM_ARGB32, KSLCOM_BGR24, kslcom_convertARGB32toBGR24),
    PACKED(KSLCOM_ARGB32, KSLCOM_YUY2, kslcom_convertARGB32toYUY2),
    PACKED(KSLCOM_ARGB32, KSLCOM_2VUY, kslcom_convertARGB32to2VUY),

    PACKED(KSLCOM_BGR16, KSLCOM_YUY2, kslcom_convertBGR16toYUY2),
    PACKED(KSLCOM_BGR16, KSLCOM_BGR24, kslcom_convertBGR16toBGR24),

    PACKED(KSLCOM_YUY2, KSLCOM_RGB4, kslcom_convertYUY2toRGB4),
    PACKED(KSLCOM_YUY2, KSLCOM_RGB8, kslcom_convertYUY2toRGB8),
    PACKED(KSLCOM_YUY2, KSLCOM_RGB16, kslcom_convertYUY2toRGB16),
    PACKED(KSLCOM_YUY2, KSLCOM_BGR16, kslcom_convertYUY2toBGR16),
    PACKED(KSLCOM_YUY2, KSLCOM_2VUY, kslcom_convertYUY2to2VUY),
    PACKED_SEP(KSLCOM_YUY2, KSLCOM_BGR24, kslcom_convertYUY2toBGR24),
    YUY2_420(KSLCOM_YV12, kslcom_convertYUY2toYV12),
    YUY2_420(KSLCOM_I420, kslcom_convertYUY2toI420),
    YUY2_420(KSLCOM_NV12, kslcom_convertYUY2toNV12),

    PACKED(KSLCOM_2VUY, KSLCOM_RGB4, kslcom_convert2VUYtoRGB4),
    PACKED(KSLCOM_2VUY, KSLCOM_RGB8, kslcom_convert2VUYtoRGB8),
    PACKED(KSLCOM_2VUY, KSLCOM_RGB16, kslcom_convert2VUYtoRGB16),
    PACKED(KSLCOM_2VUY, KSLCOM_BGR16, kslcom_convert2VUYtoBGR16),
    PACKED(KSLCOM_2VUY, KSLCOM_YUY2, kslcom_convertYUY2to2VUY),
    PACKED_SEP(KSLCOM_2VUY, KSLCOM_BGR24, kslcom_convert2VUYtoBGR24),

    PACKED_SEP(KSLCOM_Y8, KSLCOM_RGB24, kslcom_convertY8toRGB24),
    PACKED_SEP(KSLCOM_Y8, KSLCOM_BGR24, kslcom_convertY8toRGB24),

    IMAGE(KSLCOM_YV12, KSLCOM_BGR24, kslcom_convertYV12toBGR24),
    IMAGE(KSLCOM_I420, KSLCOM_RGB24, kslcom_convertI420toRGB24),
    IMAGE(KSLCOM_I420, KSLCOM_BGR24, kslcom_convertI420toBGR24),
    IMAGE(KSLCOM_NV12, KSLCOM_RGB8, kslcom_convertNV12toRGB8),
    IMAGE(KSLCOM_NV12, KSLCOM_RGB16, kslcom_convertNV12toRGB16),
    IMAGE(KSLCOM_NV12, KSLCOM_BGR24, kslcom_convertNV12toBGR24),
};

int kslcom_format_bpp(uint32_t format)
{
    uint32_t code = KSLCOM_FORMAT_CODE(format);

    /* The low five bits of a code, when not zero, are the bits per pixel themselves: 0x18 there
       means 24. Only codes with those bits clear reach the switch. */
    if (code & 0x1F)
        return (int)(code & 0x1F);
    switch (code) {
    case KSLCOM_YUY2:
    case KSLCOM_2VUY:
    case KSLCOM_BGR16:
    case KSLCOM_COMPRESSED_YUY2:
    case KSLCOM_COMPRESSED_2VUY:
        return 16;
    case KSLCOM_YV12:
    case KSLCOM_I420:
    case KSLCOM_NV12:
        /* Four pixels share one U and one V byte, so 4 luma bytes plus 2 chroma bytes make 48
           bits, or 12 per pixel. */
        return 12;
    case KSLCOM_Y8:
        return 8;
    case KSLCOM_BGR24:
    case KSLCOM_COMPRESSED_RGB24:
    case KSLCOM_COMPRESSED_BGR24:
        return 24;
    case KSLCOM_ARGB32:
        return 32;
    default:
        /* Zero marks an unknown depth. It makes the image size come out as 0 bytes rather than as
           an error, so callers must cope with that case. */
        return 0;
    }
}

int kslcom_format_is_compressed(uint32_t format)
{
    switch (KSLCOM_FORMAT_CODE(format)) {
    case KSLCOM_COMPRESSED_RGB24:
    case KSLCOM_COMPRESSED_YUY2:
    case KSLCOM_COMPRESSED_BGR24:
    case KSLCOM_COMPRESSED_2VUY:
        return 1;
    default:
        return 0;
    }
}

int kslcom_format_is_planar420(uint32_t format)
{
    uint32_t code = KSLCOM_FORMAT_CODE(format);
    return code == KSLCOM_I420 || code == KSLCOM_YV12 || code == KSLCOM_NV12;
}

/* The size is stored only on success, and *bytes keeps its old value otherwise. A 4x2 image at 12
   bits per pixel gives 4 * 2 * 12 / 8 = 12 bytes. */
int kslcom_image_bytes(uint32_t format, int64_t width, int64_t height, uint64_t *bytes)
{
    /* Callers hand in 32-bit sizes, so the product stays far from 64-bit overflow. */
    if (width < 0 || height < 0 || width > 0x7FFFFFFF || height > 0x7FFFFFFF)
        return 0;
    uint64_t n = (uint64_t)width * (uint64_t)height * (uint64_t)kslcom_format_bpp(format) / 8;
    if (n > KSLCOM_MAX_IMAGE_BYTES)
        return 0;
    *bytes = n;
    return 1;
}

/* Returns 1 once the conversion is done and 0 when it is refused; refusals come before anything is
   written to dst. */
int kslcom_convert(uint8_t *dst, uint32_t dst_format, const uint8_t *src, uint32_t src_format,
                   int width, int height, int chroma_average)
{
    uint32_t scode = KSLCOM_FORMAT_CODE(src_format), dcode = KSLCOM_FORMAT_CODE(dst_format);
    uint64_t src_bytes, dst_bytes;
    /* A null src means the same as passing dst twice: convert the buffer onto itself. */
    int in_place = !src || src == dst;

    if (!dst)
        return 0;
    /* The target's size is computed just for the check, so a conversion whose result would be too
       large is refused even if the source fits. */
    if (!kslcom_image_bytes(src_format, width, height, &src_bytes) ||
        !kslcom_image_bytes(dst_format, width, height, &dst_bytes))
        return 0;

    /* Only the codes are compared, so words that differ outside the code count as the same format
       and the bytes are copied unchanged. */
    if (scode == dcode) {
        if (!in_place && src_bytes)
            memmove(dst, src, (size_t)src_bytes);
        return 1;
    }

    for (size_t i = 0; i < sizeof(convert_pairs) / sizeof(convert_pairs[0]); i++) {
        const struct convert_pair *p = &convert_pairs[i];
        if (p->src != scode || p->dst != dcode)
            continue;
        /* Every kind except CONVERT_PACKED needs a second buffer. This test also guarantees that
           the image forms below never get a null src. */
        if (p->kind != CONVERT_PACKED && in_place)
            return 0;
        switch (p->kind) {
        case CONVERT_PACKED:
        case CONVERT_PACKED_SEPARATE:
            p->packed(dst, in_place ? dst : src, (uint32_t)src_bytes);
            break;
        case CONVERT_IMAGE:
            p->image(dst, src, width, height);
            break;
        case CONVERT_YUY2_420:
            p->yuy2_420(dst, src, width, height, chroma_average);
            break;
        }
        return 1;
    }
    return 0;
}

/* Two-byte pixel repeated; a trailing odd byte or three stay untouched. */
static void fill16(uint8_t *buffer, uint32_t size, uint16_t pixel)
{
    /* Splitting the pixel into bytes fixes its order in memory as low byte first, whatever the
       host's byte order. */
    uint8_t lo = (uint8_t)pixel, hi = (uint8_t)(pixel >> 8);

    if (lo == hi) {
        memset(buffer, lo, size);
        return;
    }
    /* Counts whole pixels: size 10 gives 4 + 1 = 5, while size 7 gives 2 and leaves three bytes. */
    uint32_t pixels = size / 4 * 2 + ((size % 4) == 2);
    for (uint32_t i = 0; i < pixels; i++) {
        buffer[2 * i] = lo;
        buffer[2 * i + 1] = hi;
    }
}

static void fill24(uint8_t *buffer, uint32_t size, uint8_t b0, uint8_t b1, uint8_t b2)
{
    /* Grey colours have three equal bytes and need no pattern. */
    if (b0 == b1 && b1 == b2) {
        memset(buffer, b0, size);
        return;
    }
    /* Twelve bytes hold exactly four pixels, so each copy of the group starts on a pixel boundary
       and the pattern continues unbroken. */
    uint8_t group[12] = { b0, b1, b2, b0, b1, b2, b0, b1, b2, b0, b1, b2 };
    uint32_t i = 0;
    for (; i + 12 <= size; i += 12)
        memcpy(buffer + i, group, 12);
    /* The tail may end inside a pixel: for size 20 the last 8 bytes are two pixels and the first
       two bytes of a third. */
    memcpy(buffer + i, group, size - i);
}

/* Writes whole groups of four, so up to three bytes at the end keep their old content. */
static void fill_quads(uint8_t *buffer, uint32_t size, uint8_t a, uint8_t b, uint8_t c, uint8_t d)
{
    for (uint32_t i = 0; i + 4 <= size; i += 4) {
        buffer[i] = a;
        buffer[i + 1] = b;
        buffer[i + 2] = c;
        buffer[i + 3] = d;
    }
}

void kslcom_fill(uint8_t *buffer, uint32_t size, uint32_t format, int red, int green, int blue)
{
    /* Only the low eight bits of each colour count: 256 acts as 0 and -1 as 255. */
    int r = red & 0xFF, g = green & 0xFF, b = blue & 0xFF;
    uint8_t y = ksl_y(r, g, b), u = ksl_u(r, g, b), v = ksl_v(r, g, b);
    /* In 4:2:0, luma takes four sixths of the buffer and each chroma component one sixth. A size
       of 24 gives n = 4: 16 bytes of luma, then 4 and 4. Bytes beyond 6 * n are not written. */
    uint32_t n = size / 6;

    if (!buffer)
        return;
    switch (KSLCOM_FORMAT_CODE(format)) {
    case KSLCOM_RGB4:
        /* One bit of blue, two of green and one of red form a nibble, and multiplying by 17 copies
           it into both halves of the byte. White gives 8 + 6 + 1 = 15, times 17 is 255; pure red
           gives 0x11. */
        memset(buffer, (int)(((b >= 128) * 8 + (g >> 6) * 2 + (r >= 128)) * 17), size);
        break;
    case KSLCOM_RGB8:
        memset(buffer, ksl_pack_rgb8(r, g, b), size);
        break;
    case KSLCOM_RGB16:
        fill16(buffer, size, ksl_pack_rgb16(r, g, b));
        break;
    case KSLCOM_BGR16:
        fill16(buffer, size, ksl_pack_rgb16(b, g, r));
        break;
    case KSLCOM_RGB24:
        fill24(buffer, size, (uint8_t)r, (uint8_t)g, (uint8_t)b);
        break;
    case KSLCOM_BGR24:
        fill24(buffer, size, (uint8_t)b, (uint8_t)g, (uint8_t)r);
        break;
    case KSLCOM_ARGB32:
        /* The leading byte is alpha, set to fully opaque. */
        fill_quads(buffer, size, 255, (uint8_t)r, (uint8_t)g, (uint8_t)b);
        break;
    case KSLCOM_YUY2:
        /* A quad is two pixels sharing one chroma sample, hence the luma value appears twice. */
        fill_quads(buffer, size, y, u, y, v);
        break;
    case KSLCOM_2VUY:
        fill_quads(buffer, size, u, y, v, y);
        break;
    case KSLCOM_YV12:
        memset(buffer, y, 4 * (size_t)n);
        memset(buffer + 4 * (size_t)n, v, n);
        memset(buffer + 5 * (size_t)n, u, n);
        break;
    case KSLCOM_I420:
        memset(buffer, y, 4 * (size_t)n);
        memset(buffer + 4 * (size_t)n, u, n);
        memset(buffer + 5 * (size_t)n, v, n);
        break;
    case KSLCOM_NV12:
        memset(buffer, y, 4 * (size_t)n);
        fill_quads(buffer + 4 * (size_t)n, 2 * n, u, v, u, v);
        /* The chroma area is 2 * n bytes, and fill_quads stops at whole quads, so an odd n leaves
           one U,V couple. For size 18, n is 3: the quad covers bytes 12 to 15 and these lines set
           16 and 17. */
        if (n & 1) {
            buffer[6 * (size_t)n - 2] = u;
            buffer[6 * (size_t)n - 1] = v;
        }
        break;
    case KSLCOM_Y8:
        memset(buffer, y, size);
        break;
    default:
        if (kslcom_log_enabled(3))
            kslcom_log(3, "kslcom_fill: unsupported format 0x%08x\n", format);
        /* An unknown format still leaves the buffer in a defined state, all zero. */
        memset(buffer, 0, size);
        break;
    }
}

/* Turns the image upside down in place by swapping rows from the outside in. With fewer than two
   rows there is nothing to swap. */
void kslcom_flip_packed(uint8_t *buffer, uint64_t stride, int rows)
{
    if (!buffer || rows < 2 || stride == 0)
        return;
    /* A stride whose image would not fit the address space describes no real buffer. */
    if (stride > (uint64_t)(size_t)-1 / (uint64_t)rows)
        return;

    size_t words = (size_t)(stride / 4), rest = (size_t)(stride % 4);
    /* With an odd row count the middle row is never touched: for 5 rows, 0 trades with 4 and 1
       with 3. */
    for (int i = 0; i < rows / 2; i++) {
        uint8_t *top = buffer + (size_t)i * (size_t)stride;
        uint8_t *bottom = buffer + (size_t)(rows - 1 - i) * (size_t)stride;
        for (size_t w = 0; w < words; w++, top += 4, bottom += 4) {
            uint32_t a, b;
            /* Copying through locals allows rows that are not aligned to four bytes. */
            __builtin_memcpy(&a, top, 4);
            __builtin_memcpy(&b, bottom, 4);
            __builtin_memcpy(top, &b, 4);
            __builtin_memcpy(bottom, &a, 4);
        }
        /* Both pointers have already moved past the full words, so k counts from the leftover
           bytes. A stride of 10 swaps two words and then these two bytes. */
        for (size_t k = 0; k < rest; k++) {
            uint8_t t = top[k];
            top[k] = bottom[k];
            bottom[k] = t;
        }
    }
}
