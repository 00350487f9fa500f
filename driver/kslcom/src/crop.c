/* Crop rectangles: normalising, union, intersection, and copying a
 * rectangle out of an image. */
#include "kslcom_priv.h"

/* Does rectangle arithmetic and cuts rectangles out of images. kslcom_crop checks the source, lets
   kslcom_crop_normalize_rect align and clip the request, checks the target's size and only then
   copies, through crop_planar for 4:2:0 and by plain rows otherwise. Union and intersection stand
   apart from that path and share just the small 64-bit helpers. Edges are computed in 64 bits,
   since x plus width may exceed 32. */
static int64_t min64(int64_t a, int64_t b)
{
    return a < b ? a : b;
}

static int64_t max64(int64_t a, int64_t b)
{
    return a > b ? a : b;
}

/* Saturates rather than wraps, so a huge area never comes back as a small one. */
static uint32_t area32(int64_t w, int64_t h)
{
    uint64_t a = (uint64_t)w * (uint64_t)h;
    return a > 0xFFFFFFFFu ? 0xFFFFFFFFu : (uint32_t)a;
}

/* Needed for unions: two rectangles at opposite ends of the 32-bit range span more than an int32_t
   can hold. */
static int32_t clamp32(int64_t v)
{
    return v > 0x7FFFFFFF ? 0x7FFFFFFF : v < -0x7FFFFFFF - 1 ? -0x7FFFFFFF - 1 : (int32_t)v;
}

int kslcom_crop_normalize_rect(kslcom_rect *rect, int width, int height, uint32_t format)
{
    if (!rect)
        return 0;

    /* 64-bit edges: x + width must not wrap. */
    int64_t W = width, H = height;
    int64_t l = rect->x, t = rect->y, r = l + rect->width, b = t + rect->height;

    l = l < 0 ? 0 : min64(l, W);
    /* The left edge rounds up and the right edge down to a multiple of 4, so the result never
       reaches outside the request. With x 5 and width 10, the edges 5 and 15 become 8 and 12. */
    int64_t left = (l + 3) & ~(int64_t)3;
    t = t < 0 ? 0 : min64(t, H);
    /* Raising r to at least l turns a negative width into an empty span. */
    r = r > W ? W : max64(r, l);
    b = b > H ? H : max64(b, t);
    /* Chroma rows cover two luma rows, so top and bottom must be even: y 3 with height 4 becomes y
       4 with height 2. */
    if (kslcom_format_is_planar420(format)) {
        t = (t + 1) & ~(int64_t)1;
        b &= ~(int64_t)1;
    }
    r &= ~(int64_t)3;

    /* An axis with nothing left after clipping and rounding falls back to the full image extent.
       With x 5 and width 6, both edges land on 8 and the whole width is used. */
    if (r <= left) {
        rect->x = 0;
        rect->width = width;
    } else {
        rect->x = (int32_t)left;
        rect->width = (int32_t)(r - left);
    }
    if (t >= b) {
        rect->y = 0;
        rect->height = height;
    } else {
        rect->y = (int32_t)t;
        rect->height = (int32_t)(b - t);
    }
    return rect->width > 0 && rect->height > 0;
}

uint32_t kslcom_rect_union(kslcom_rect *out, const kslcom_rect *a, const kslcom_rect *b)
{
    kslcom_rect res = { 0, 0, 0, 0 };
    /* A null rectangle or one without positive width and height counts as empty and does not
       stretch the union. */
    int64_t aw = a && a->width > 0 ? a->width : 0, ah = a && a->height > 0 ? a->height : 0;
    int64_t bw = b && b->width > 0 ? b->width : 0, bh = b && b->height > 0 ? b->height : 0;
    int use_a = aw && ah, use_b = bw && bh;

    /* The result is the bounding box, gaps included: 10x10 boxes at (0,0) and (20,5) give 30x15,
       area 450. */
    if (use_a && use_b) {
        int64_t x = min64(a->x, b->x), y = min64(a->y, b->y);
        res.x = (int32_t)x;
        res.y = (int32_t)y;
        res.width = clamp32(max64(a->x + aw, b->x + bw) - x);
        res.height = clamp32(max64(a->y + ah, b->y + bh) - y);
    } else if (use_a || use_b) {
        const kslcom_rect *one = use_a ? a : b;
        res = *one;
    }
    if (out)
        *out = res;
    return area32(res.width, res.height);
}

uint32_t kslcom_rect_intersect(kslcom_rect *out, const kslcom_rect *a, const kslcom_rect *b)
{
    if (a && b) {
        int64_t x = max64(a->x, b->x), y = max64(a->y, b->y);
        int64_t r = min64((int64_t)a->x + a->width, (int64_t)b->x + b->width);
        int64_t bo = min64((int64_t)a->y + a->height, (int64_t)b->y + b->height);
        /* Strict comparison makes rectangles that merely touch count as disjoint. Boxes of 10x10
           at (0,0) and (6,4) overlap in 4x6, area 24. */
        if (x < r && y < bo) {
            if (out) {
                out->x = (int32_t)x;
                out->y = (int32_t)y;
                out->width = (int32_t)(r - x);
                out->height = (int32_t)(bo - y);
            }
            return area32(r - x, bo - y);
        }
    }
    if (out) {
        out->x = out->y = 0;
        out->width = out->height = 0;
    }
    return 0;
}

/* Copies rows rows of len bytes; moves, as dst may lie inside src. */
static void copy_rows(uint8_t *dst, size_t dstride, const uint8_t *src, size_t sstride, size_t len, size_t rows)
{
    /* Going upwards suits a crop into its own buffer: the packed target rows never get ahead of
       the source rows still to be read. */
    for (size_t i = 0; i < rows; i++)
        memmove(dst + i * dstride, src + i * sstride, len);
}

static void crop_planar(const kslcom_image *src, kslcom_image *dst, const kslcom_rect *rc, size_t fy)
{
    size_t W = (size_t)src->width, H = (size_t)src->height;
    size_t x = (size_t)rc->x, w = (size_t)rc->width, h = (size_t)rc->height;
    const uint8_t *s = src->data;
    uint8_t *d = dst->data;
    int nv12 = KSLCOM_FORMAT_CODE(src->format) == KSLCOM_NV12;
    size_t cw = w / 2, ch = h / 2, scw = W / 2, splane = (W / 2) * (H / 2), dplane = cw * ch;

    if (w == W && h == H) {
        memmove(d, s, W * H * 3 / 2);
        return;
    }
    copy_rows(d, w, s + fy * W + x, W, w, h);
    if (nv12) {
        /* An interleaved chroma row is as wide as a luma row, so x is not halved; being a multiple
           of 4, it starts on a U byte. */
        copy_rows(d + w * h, w, s + W * H + (fy / 2) * W + x, W, w, ch);
    } else {
        /* I420 and YV12 share this branch, as the two planes are copied in the order they are
           stored. */
        const uint8_t *c = s + W * H + (fy / 2) * scw + x / 2;
        copy_rows(d + w * h, cw, c, scw, cw, ch);
        copy_rows(d + w * h + dplane, cw, c + splane, scw, cw, ch);
    }
}

int kslcom_crop(const kslcom_image *src, kslcom_image *dst, kslcom_rect *rect)
{
    uint64_t src_bytes, needed;

    if (!src || !dst || !rect || kslcom_format_is_compressed(src->format) || src->width <= 0 ||
        src->height <= 0)
        goto refuse;
    /* The source must hold the image it claims to be. */
    if (!kslcom_image_bytes(src->format, src->width, src->height, &src_bytes) || src_bytes > src->size ||
        (src_bytes && !src->data))
        goto refuse;
    if (!kslcom_crop_normalize_rect(rect, src->width, src->height, src->format))
        goto refuse;

    int bpp = kslcom_format_bpp(src->format);
    needed = (uint64_t)bpp * (uint64_t)rect->width * (uint64_t)rect->height / 8;
    size_t fy = (size_t)rect->y;
    /* Bottom-up images store the last row first, so the offset counts from the other end: height
       100, y 10 and 20 rows start at stored row 70. */
    if (src->format & KSLCOM_BOTTOM_UP)
        fy = (size_t)src->height - (size_t)rect->y - (size_t)rect->height;
    /* Checked before any pixel is written, so a refused crop leaves the target's data untouched. */
    if (dst->size < needed || (needed && !dst->data))
        goto refuse;

    if (kslcom_format_is_planar420(src->format)) {
        crop_planar(src, dst, rect, fy);
        dst->format = src->format & KSLCOM_PLANAR_CROP_MASK;
    } else {
        /* A code without bits per pixel has nothing to copy. */
        if (bpp) {
            size_t srow = (size_t)src->width * (size_t)bpp / 8, crow = (size_t)rect->width * (size_t)bpp / 8;
            const uint8_t *first = src->data + fy * srow + (size_t)bpp * (size_t)rect->x / 8;
            if (rect->width == src->width)
                memmove(dst->data, first, srow * (size_t)rect->height);
            else
                copy_rows(dst->data, crow, first, srow, crow, (size_t)rect->height);
        }
        dst->format = src->format & KSLCOM_RESULT_MASK;
    }
    dst->width = rect->width;
    dst->height = rect->height;
    return 1;

/* Failure clears both the target's dimensions and the caller's rectangle, so neither can be
   mistaken for a result. */
refuse:
    if (dst) {
        dst->width = 0;
        dst->height = 0;
    }
    if (rect) {
        rect->x = rect->y = 0;
        rect->width = rect->height = 0;
    }
    return 0;
}
