/* Fuzz target: convert, fill, flip, crop, rotate and scale with arbitrary
 * geometry. Every buffer is exactly as large as the image the call
 * describes, so the sanitizers catch any access outside it. */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "capkit_frame.h"
#include "kslcom.h"

/* Larger images are skipped, unless they are too large for the library too. */
#define MAX_ALLOC (256u << 10)

/* Turns one fuzzer input into library calls on buffers built to match it. The cursor declared here
   is passed through all the steps: its first byte picks the operation and later bytes are consumed
   in order as formats, sizes and flags, so changing the order of the reads changes what a saved
   input means. Pixels come from the bytes still left, without consuming them. Besides what the
   sanitizers see, a case aborts when the library reports success for a call it had to refuse, or a
   result size that does not fit the request. */
struct input {
    const uint8_t *p;
    size_t n;
};

/* Reads big-endian and pads with zeros once the input runs out: with just 0x12 left, two bytes
   give 0x1200. Inputs of any length therefore decode without an error path. */
static uint32_t take(struct input *in, int bytes)
{
    uint32_t v = 0;
    for (int i = 0; i < bytes; i++) {
        v = (v << 8) | (in->n ? *in->p : 0);
        if (in->n) {
            in->p++;
            in->n--;
        }
    }
    return v;
}

static const uint32_t codes[] = {
    KSLCOM_RGB4, KSLCOM_RGB8, KSLCOM_RGB16, KSLCOM_RGB24, KSLCOM_YUY2, KSLCOM_YV12,
    KSLCOM_2VUY, KSLCOM_BGR16, KSLCOM_Y8, KSLCOM_COMPRESSED_RGB24, KSLCOM_COMPRESSED_YUY2,
    KSLCOM_BGR24, KSLCOM_COMPRESSED_BGR24, KSLCOM_I420, KSLCOM_ARGB32, KSLCOM_NV12,
    KSLCOM_COMPRESSED_2VUY, 0xE00, 0x1234, 0,
};

static uint32_t take_format(struct input *in)
{
    /* The top bit of the selector also adds 16 arbitrary high bits. 0x83 is 131, and 131 % 20 = 11
       picks KSLCOM_BGR24, with two more bytes read for the upper half. */
    uint32_t sel = take(in, 1), f = codes[sel % (sizeof(codes) / sizeof(codes[0]))];
    if (sel & 0x80)
        f |= take(in, 2) << 16;
    return f;
}

/* Mostly small sizes (odd ones included), sometimes sizes past the widest
 * vector blocks, sometimes any 32-bit value. */
static int32_t take_dim(struct input *in)
{
    uint32_t sel = take(in, 1);
    if ((sel & 0xF0) == 0xF0)
        return (int32_t)take(in, 4);
    /* Sixteen sizes from 120 to 255 in steps of 9; 0xE5 gives 120 + 45 = 165. */
    if ((sel & 0xF0) == 0xE0)
        return (int32_t)(120 + 9 * (sel & 0x0F));
    return (int32_t)(sel % 72);
}

/* Image bytes by the format rule, or -1 when negative. */
static int64_t image_bytes(uint32_t format, int32_t w, int32_t h)
{
    if (w < 0 || h < 0)
        return -1;
    return (int64_t)((uint64_t)w * (uint64_t)h * (uint64_t)kslcom_format_bpp(format) / 8);
}

/* A buffer of exactly n bytes (n may be 0) filled from the input. */
static uint8_t *make_buffer(struct input *in, size_t n)
{
    /* malloc(0) may return NULL, which the check below would take for exhausted memory. */
    uint8_t *b = malloc(n ? n : 1);
    if (!b)
        abort();
    /* The remaining input is repeated over the buffer without moving the cursor; the index term
       keeps the content varied when no input is left. */
    for (size_t i = 0; i < n; i++)
        b[i] = (uint8_t)(i * 131 + (in->n ? in->p[i % in->n] : 0));
    return b;
}

/* A negative count is not too big, so callers have to handle -1 themselves. */
static int too_big(int64_t bytes)
{
    return bytes > (int64_t)MAX_ALLOC;
}

static void fuzz_convert(struct input *in)
{
    uint32_t sf = take_format(in), df = take_format(in);
    int32_t w = take_dim(in), h = take_dim(in);
    int flags = (int)take(in, 1);
    int64_t sb = image_bytes(sf, w, h), db = image_bytes(df, w, h);

    if (too_big(sb) || too_big(db)) {
        /* A size past 2^31 - 1 must be refused, so 16 bytes are enough for the call. Sizes between
           MAX_ALLOC and that limit could really be converted and are skipped. */
        if (sb > 0x7FFFFFFF || db > 0x7FFFFFFF) {
            uint8_t small[16] = {0};
            if (kslcom_convert(small, df, small + 8, sf, w, h, flags & 2))
                abort();
        }
        return;
    }
    if (sb < 0 || db < 0) {
        uint8_t small[16] = {0};
        if (kslcom_convert(small, df, small + 8, sf, w, h, flags & 2))
            abort();
        return;
    }
    if (flags & 1) {
        /* With no separate source, the one buffer holds the source first and the result
           afterwards, so it takes the larger size. */
        size_t n = (size_t)(sb > db ? sb : db);
        uint8_t *buf = make_buffer(in, n);
        kslcom_convert(buf, df, NULL, sf, w, h, flags & 2);
        free(buf);
    } else {
        uint8_t *src = make_buffer(in, (size_t)sb), *dst = make_buffer(in, (size_t)db);
        kslcom_convert(dst, df, src, sf, w, h, (flags & 2) ? 1 : -1);
        free(dst);
        free(src);
    }
}

static void fuzz_fill_flip(struct input *in)
{
    uint32_t f = take_format(in), size = take(in, 2);
    uint8_t rgb[3] = { (uint8_t)take(in, 1), (uint8_t)take(in, 1), (uint8_t)take(in, 1) };
    uint8_t *buf = make_buffer(in, size);
    kslcom_fill(buf, size, f, rgb[0], rgb[1], rgb[2]);
    free(buf);

    uint32_t stride = take(in, 2) % 300;
    /* As a signed byte, 1 to 127 lead to a real flip, while 0 and below lead to the refusal case. */
    int rows = (int)(int8_t)take(in, 1);
    if (rows > 0) {
        buf = make_buffer(in, (size_t)stride * (size_t)rows);
        kslcom_flip_packed(buf, stride, rows);
        free(buf);
    } else {
        /* A stride no buffer can have: the flip must not start. */
        uint8_t small[4] = { 0 };
        /* The forced top bit makes the stride at least 2^63. The call asks for two rows or more,
           since a single row has nothing to swap. */
        uint64_t huge = 0x8000000000000000ull | ((uint64_t)take(in, 4) << 16);
        kslcom_flip_packed(small, huge, 2 + (-rows % 100));
    }
}

/* A source image whose buffer may be a little short of what it claims. */
static int make_image(struct input *in, kslcom_image *img, uint32_t format, int32_t w, int32_t h)
{
    int64_t bytes = image_bytes(format, w, h);
    uint32_t shortfall = take(in, 1);
    size_t n;

    if (too_big(bytes))
        return 0;
    n = bytes < 0 ? 16 : (size_t)bytes;
    /* One selector value in four cuts 1 to n bytes off the end. With n = 48 and 0xC5 = 197, 197 %
       48 = 5, so 6 bytes go and 42 remain. The size field gives the cut length, so the library can
       tell that the claimed image does not fit. */
    if ((shortfall & 0xC0) == 0xC0 && n)
        n -= 1 + shortfall % n;
    img->data = make_buffer(in, n);
    img->size = (uint32_t)n;
    img->width = w;
    img->height = h;
    img->format = format;
    return 1;
}

static void fuzz_crop(struct input *in)
{
    kslcom_image src, dst;
    kslcom_rect rc;
    uint32_t f = take_format(in);
    int32_t w = take_dim(in), h = take_dim(in);
    int mode = (int)take(in, 1);

    rc.x = (mode & 1) ? (int32_t)take(in, 4) : (int32_t)(take(in, 1) % 80) - 8;
    rc.y = (mode & 2) ? (int32_t)take(in, 4) : (int32_t)(take(in, 1) % 80) - 8;
    rc.width = (mode & 4) ? (int32_t)take(in, 4) : (int32_t)(take(in, 1) % 80) - 8;
    rc.height = (mode & 8) ? (int32_t)take(in, 4) : (int32_t)(take(in, 1) % 80) - 8;
    if (!make_image(in, &src, f, w, h))
        return;
    if (mode & 0x10) {
        dst = src; /* crop within the source's own buffer */
    } else {
        uint32_t cap = take(in, 2) % (src.size + 64);
        dst.data = make_buffer(in, cap);
        dst.size = cap;
    }
    if (kslcom_crop(&src, &dst, &rc)) {
        if (rc.x < 0 || rc.y < 0 || rc.width <= 0 || rc.height <= 0 || rc.x + rc.width > w ||
            rc.y + rc.height > h || dst.width != rc.width || dst.height != rc.height)
            abort();
    }
    /* A crop within the source's buffer shares one allocation, which must be freed once. */
    if (dst.data != src.data)
        free(dst.data);
    free(src.data);
}

static void fuzz_rotate(struct input *in, int kind)
{
    kslcom_image src, dst;
    uint32_t f = take_format(in);
    int32_t w = take_dim(in), h = take_dim(in);
    int cw = (int)(take(in, 1) & 1);

    if (!make_image(in, &src, f, w, h))
        return;
    if (kind == 0) {
        uint32_t cap = take(in, 1) & 1 ? src.size : take(in, 2) % (src.size + 64);
        dst.data = make_buffer(in, cap);
        dst.size = cap;
        dst.format = f;
        if (kslcom_rotate90(&dst, &src, cw) && (dst.width != h || dst.height != w))
            abort();
        free(dst.data);
    } else if (kind == 1) {
        kslcom_rotate180(&src);
    } else if (kind == 2) {
        /* Half of the selector values pass no scratch object, so both the call and the free below
           meet NULL. */
        kslcom_rotate90ip_scratch *s = (take(in, 1) & 1) ? kslcom_rotate90ip_new() : NULL;
        if (kslcom_rotate90ip(s, &src, cw) && (src.width != h || src.height != w))
            abort();
        kslcom_rotate90ip_free(s);
    } else {
        struct CapkitFrame a, b;
        memset(&a, 0, sizeof(a));
        a.data = src.data;
        a.size = src.size;
        a.format = f;
        a.mode.width = w;
        a.mode.height = h;
        /* A crop drawn apart from the buffer may claim more pixels than it holds, which the
           library has to notice from the size field. */
        if (take(in, 1) & 1) {
            a.crop.width = take_dim(in);
            a.crop.height = take_dim(in);
        }
        b = a;
        /* The copied record still points at the source pixels, so the destination needs a buffer
           of its own. */
        b.data = make_buffer(in, src.size);
        kslcom_rotate90_ext(&b, &a, cw);
        kslcom_rotate180_ext(&a);
        free(b.data);
    }
    free(src.data);
}

/* Bytes of whole lines, as the scaler lays images out (RGB4 rounds up). */
static int64_t line_image_bytes(uint32_t format, int32_t w, int32_t h)
{
    int bpp = kslcom_format_bpp(format);
    if (w < 0 || h < 0)
        return -1;
    /* One pixel is added before the division so that an odd RGB4 line rounds up: 5 pixels give 6 x
       4 / 8 = 3 bytes, and 4 pixels give 20 / 8 = 2. */
    return (int64_t)((uint64_t)h * (((uint64_t)w + (bpp < 8)) * (uint64_t)bpp / 8));
}

static void fuzz_scale(struct input *in)
{
    kslcom_image src, dst;
    uint32_t f = take_format(in);
    int32_t w = take_dim(in), h = take_dim(in), dw = take_dim(in), dh = take_dim(in);
    uint32_t how = take(in, 1);
    int64_t sb = line_image_bytes(f, w, h), db = line_image_bytes(f, dw, dh);

    /* Mostly the filter modes, which the format selector rarely sets. */
    if (how & 1)
        f = (f & ~KSLCOM_SCALE_MASK) | (uint32_t)(3 + take(in, 1) % 10) << KSLCOM_SCALE_SHIFT;
    if (too_big(sb) || too_big(db) || sb < 0 || db < 0) {
        /* Each image gets 8 bytes of one small array, so success with a longer image on either
           side cannot be right. */
        uint8_t small[16] = { 0 };
        kslcom_scaler *s = kslcom_scaler_create();
        src = (kslcom_image){ small, 8, w, h, f };
        dst = (kslcom_image){ small + 8, 8, dw, dh, 0 };
        if (kslcom_scale(s, &src, &dst) && (sb > 8 || db > 8))
            abort();
        kslcom_scaler_destroy(s);
        return;
    }
    size_t sn = (size_t)sb, dn = (size_t)db;
    if ((how & 6) == 6 && sn)
        sn -= 1 + take(in, 1) % sn; /* a short source is refused */
    src.data = make_buffer(in, sn);
    src.size = (uint32_t)sn;
    src.width = w;
    src.height = h;
    src.format = f;
    dst.data = make_buffer(in, dn);
    dst.size = (uint32_t)dn;
    dst.width = dw;
    dst.height = dh;
    dst.format = 0;

    /* Equal sizes copy (w x bpp x h) / 8 bytes; the paths need whole lines. */
    uint64_t needed = w == dw && h == dh ? (uint64_t)w * (uint64_t)kslcom_format_bpp(f) * (uint64_t)h / 8
                                         : (uint64_t)sb;
    kslcom_scaler *s = kslcom_scaler_create();
    int done = kslcom_scale(s, &src, &dst);
    /* A 3 x 3 RGB4 image copied at equal size needs 3 x 4 x 3 / 8 = 4 bytes, but scaling it needs
       three lines of 2. A 5-byte source may therefore pass the first and must fail the second. */
    if (done && (sn < needed || dst.width != dw || dst.height != dh))
        abort();
    if (how & 8) /* again: the kept context */
        kslcom_scale(s, &src, &dst);
    kslcom_scaler_destroy(s);
    free(dst.data);
    free(src.data);
}

int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    struct input in = { data, size };

    switch (take(&in, 1) % 8) {
    case 7:
        fuzz_scale(&in);
        break;
    case 0:
        fuzz_convert(&in);
        break;
    case 1:
        fuzz_fill_flip(&in);
        break;
    case 2:
        fuzz_crop(&in);
        break;
    default:
        /* Remainders 3 to 6 land here, half of the first byte's values, and a second byte chooses
           among the four rotation cases. */
        fuzz_rotate(&in, (int)(take(&in, 1) % 4));
        break;
    }
    return 0;
}
