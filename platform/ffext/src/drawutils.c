/*
 * Rectangle fill, rectangle copy and mask blending on 8-bit planar YUV,
 * grey and packed RGB formats, with the drawing-context records the filter
 * library uses. Colours for YUV follow BT.601, in limited range unless the
 * format is a JPEG one or FF_DRAW_FULL_RANGE is given.
 */
#include <string.h>

#include <libavutil/pixdesc.h>

#include "ffext.h"

static int is_full_range_format(enum AVPixelFormat f)
{
    return f == AV_PIX_FMT_YUVJ420P || f == AV_PIX_FMT_YUVJ422P || f == AV_PIX_FMT_YUVJ444P ||
           f == AV_PIX_FMT_YUVJ440P || f == AV_PIX_FMT_YUVJ411P;
}

/* Checks that each component is a whole byte at a fixed place in its pixel step, then records the
   layout that the drawing functions rely on. The result is built in a local copy, so a failed call
   leaves *draw untouched. */
int ff_draw_init(FFDrawContext *draw, enum AVPixelFormat format, unsigned flags)
{
    const AVPixFmtDescriptor *desc = av_pix_fmt_desc_get(format);
    FFDrawContext d;
    int c;

    if (!draw)
        return AVERROR(EINVAL);
    if (flags & ~(unsigned)(FF_DRAW_PROCESS_ALPHA | FF_DRAW_FULL_RANGE))
        return AVERROR(EINVAL);
    if (!desc || !desc->name || desc->nb_components < 1)
        return AVERROR(EINVAL);
    if (desc->flags & (AV_PIX_FMT_FLAG_BE | AV_PIX_FMT_FLAG_PAL | AV_PIX_FMT_FLAG_BITSTREAM |
                       AV_PIX_FMT_FLAG_HWACCEL | AV_PIX_FMT_FLAG_BAYER | AV_PIX_FMT_FLAG_FLOAT))
        return AVERROR(ENOSYS);
    /* alpha only matters to us when asked for; otherwise the format must still be drawable */
    memset(&d, 0, sizeof(d));
    for (c = 0; c < desc->nb_components; c++) {
        const AVComponentDescriptor *comp = &desc->comp[c];
        if (comp->depth != 8 || comp->shift != 0 || comp->plane >= FFEXT_DRAW_MAX_PLANES)
            return AVERROR(ENOSYS);
        /* 4:2:0 and kin only for the chroma planes of YUV */
        if ((desc->flags & AV_PIX_FMT_FLAG_RGB) && (desc->log2_chroma_w || desc->log2_chroma_h))
            return AVERROR(ENOSYS);
        /* Components sharing a plane must agree on the distance between pixels, as one step per
           plane is stored. NV12, for instance, has step 1 in plane 0 and step 2 in plane 1. */
        if (d.pixelstep[comp->plane] && d.pixelstep[comp->plane] != comp->step)
            return AVERROR(ENOSYS);
        /* The limit of 16 matches the byte arrays in FFDrawColor and in the write mask, which are
           indexed by offset within a step. */
        if (comp->step < 1 || comp->step > 16 || comp->offset + 1 > comp->step)
            return AVERROR(ENOSYS);
        d.pixelstep[comp->plane] = comp->step;
        d.comp_mask[comp->plane] |= (uint8_t)(1 << c);
        if (comp->plane > (int)d.nb_planes - 1)
            d.nb_planes = (unsigned)comp->plane + 1;
    }
    for (c = 0; c < (int)d.nb_planes; c++) {
        /* Planes 1 and 2 are subsampled only in YUV; luma and a separate alpha plane keep full
           resolution. */
        int chroma = !(desc->flags & AV_PIX_FMT_FLAG_RGB) && (c == 1 || c == 2);
        d.hsub[c] = chroma ? desc->log2_chroma_w : 0;
        d.vsub[c] = chroma ? desc->log2_chroma_h : 0;
        if (d.hsub[c] > d.hsub_max)
            d.hsub_max = d.hsub[c];
        if (d.vsub[c] > d.vsub_max)
            d.vsub_max = d.vsub[c];
    }
    d.desc = desc;
    d.format = format;
    d.flags = flags;
    d.full_range = (flags & FF_DRAW_FULL_RANGE) || is_full_range_format(format) ||
                   (desc->flags & AV_PIX_FMT_FLAG_RGB);
    *draw = d;
    return 0;
}

static uint8_t clip_u8(double v)
{
    if (v <= 0.0)
        return 0;
    if (v >= 255.0)
        return 255;
    /* Adding a half rounds to nearest; the checks above keep the cast within 0 to 255. */
    return (uint8_t)(v + 0.5);
}

/* Component value (in descriptor order) of a colour for this context. */
static void color_components(const FFDrawContext *draw, const uint8_t rgba[4], uint8_t out[4])
{
    const AVPixFmtDescriptor *desc = draw->desc;
    double r = rgba[0], g = rgba[1], b = rgba[2];

    if (desc->flags & AV_PIX_FMT_FLAG_RGB) {
        /* Components 0 to 2 are red, green and blue whatever their order in memory; the component
           offsets deal with BGR layouts. */
        out[0] = rgba[0];
        out[1] = rgba[1];
        out[2] = rgba[2];
    } else if (draw->full_range) {
        out[0] = clip_u8(0.299 * r + 0.587 * g + 0.114 * b);
        out[1] = clip_u8(128.0 - 0.168736 * r - 0.331264 * g + 0.5 * b);
        out[2] = clip_u8(128.0 + 0.5 * r - 0.418688 * g - 0.081312 * b);
    } else {
        /* White shows the limited range: 16 + 219 = 235 for luma, while the chroma terms cancel
           out to 128. The full-range branch gives 255 and 128. */
        out[0] = clip_u8(16.0 + (65.481 * r + 128.553 * g + 24.966 * b) / 255.0);
        out[1] = clip_u8(128.0 + (-37.797 * r - 74.203 * g + 112.0 * b) / 255.0);
        out[2] = clip_u8(128.0 + (112.0 * r - 93.786 * g - 18.214 * b) / 255.0);
    }
    out[3] = rgba[3];
    /* grey formats: luma then alpha */
    if (desc->nb_components == 2 && !(desc->flags & AV_PIX_FMT_FLAG_RGB))
        out[1] = rgba[3];
}

static int is_alpha_component(const FFDrawContext *draw, int c)
{
    const AVPixFmtDescriptor *desc = draw->desc;
    /* FFmpeg descriptors list alpha as the last component. */
    return (desc->flags & AV_PIX_FMT_FLAG_ALPHA) && c == desc->nb_components - 1;
}

/* Stores each value at its plane and byte offset, so the drawing functions can copy bytes without
   knowing the format. In BGR24 red lands in byte 2. The colour therefore fits only contexts with
   the same layout and range. */
void ff_draw_color(FFDrawContext *draw, FFDrawColor *color, const uint8_t rgba[4])
{
    uint8_t value[4];
    int c;

    if (!draw || !draw->desc || !color || !rgba)
        return;
    memset(color, 0, sizeof(*color));
    memcpy(color->rgba, rgba, 4);
    color_components(draw, rgba, value);
    for (c = 0; c < draw->desc->nb_components && c < 4; c++) {
        const AVComponentDescriptor *comp = &draw->desc->comp[c];
        color->comp[comp->plane].u8[comp->offset] = value[c];
    }
}

/* Samples of a plane touched by luma columns [x, x + w). */
static void plane_span(int x, int w, int sub, int *px, int *pw)
{
    /* The start is rounded down and the end up, so a partly touched chroma sample is included.
       Columns 3 and 4 with sub 1 give px = 1 and pw = 2. */
    int end = x + w;
    *px = x >> sub;
    *pw = ((end + (1 << sub) - 1) >> sub) - *px;
}

/* Bytes of one pixel step that belong to components we may write. */
static void writable_mask(const FFDrawContext *draw, int plane, uint8_t mask[16])
{
    const AVPixFmtDescriptor *desc = draw->desc;
    int c;

    /* Bytes not claimed by a component, such as the padding of RGB0, stay 0 and are never written.
       Alpha is left out too unless FF_DRAW_PROCESS_ALPHA is set. */
    memset(mask, 0, 16);
    for (c = 0; c < desc->nb_components; c++) {
        const AVComponentDescriptor *comp = &desc->comp[c];
        if (comp->plane != plane)
            continue;
        if (is_alpha_component(draw, c) && !(draw->flags & FF_DRAW_PROCESS_ALPHA))
            continue;
        mask[comp->offset] = 1;
    }
}

/* Overwrites the samples without blending, even for a translucent colour. Nothing is clipped here,
   so the caller must keep the rectangle inside the planes. */
void ff_fill_rectangle(FFDrawContext *draw, FFDrawColor *color,
                       uint8_t *dst[], int dst_linesize[],
                       int dst_x, int dst_y, int w, int h)
{
    unsigned p;

    if (!draw || !draw->desc || !color || w <= 0 || h <= 0)
        return;
    for (p = 0; p < draw->nb_planes; p++) {
        int step = draw->pixelstep[p], px, pw, py, ph, x, y, b;
        uint8_t mask[16];
        int all = 1;

        if (!dst[p] || !step)
            continue;
        plane_span(dst_x, w, draw->hsub[p], &px, &pw);
        plane_span(dst_y, h, draw->vsub[p], &py, &ph);
        writable_mask(draw, (int)p, mask);
        /* Stays 1 only if every byte of the step may be written. A separate alpha plane has step 1
           but an empty mask when alpha is not processed, so it must not take the memset path. */
        for (b = 0; b < step; b++)
            all &= mask[b];
        for (y = 0; y < ph; y++) {
            /* The signed ptrdiff_t arithmetic keeps negative line sizes working for images stored
               bottom up. */
            uint8_t *row = dst[p] + (ptrdiff_t)(py + y) * dst_linesize[p] + (ptrdiff_t)px * step;
            if (step == 1 && all) {
                memset(row, color->comp[p].u8[0], (size_t)pw);
                continue;
            }
            for (x = 0; x < pw; x++)
                for (b = 0; b < step; b++)
                    if (mask[b])
                        row[x * step + b] = color->comp[p].u8[b];
        }
    }
}

/* Both contents must have the layout of the one context. Whole pixel steps are copied, so alpha
   and padding go along whatever the flags say; as with the fill, the caller keeps both rectangles
   inside their planes. */
void ff_copy_rectangle2(FFDrawContext *draw,
                        uint8_t *dst[], int dst_linesize[],
                        uint8_t *src[], int src_linesize[],
                        int dst_x, int dst_y, int src_x, int src_y, int w, int h)
{
    unsigned p;

    if (!draw || !draw->desc || w <= 0 || h <= 0)
        return;
    for (p = 0; p < draw->nb_planes; p++) {
        int step = draw->pixelstep[p], dx, sx, dy, sy, pw, ph, y, spw, sph;

        if (!dst[p] || !src[p] || !step)
            continue;
        plane_span(dst_x, w, draw->hsub[p], &dx, &pw);
        plane_span(dst_y, h, draw->vsub[p], &dy, &ph);
        plane_span(src_x, w, draw->hsub[p], &sx, &spw);
        plane_span(src_y, h, draw->vsub[p], &sy, &sph);
        /* corners of different parity touch different sample counts: stay inside both */
        pw = FFMIN(pw, spw);
        ph = FFMIN(ph, sph);
        for (y = 0; y < ph; y++)
            memmove(dst[p] + (ptrdiff_t)(dy + y) * dst_linesize[p] + (ptrdiff_t)dx * step,
                    src[p] + (ptrdiff_t)(sy + y) * src_linesize[p] + (ptrdiff_t)sx * step,
                    (size_t)pw * (size_t)step);
    }
}

/* Mask value of luma pixel (x, y) scaled to 0..255. */
static inline int mask_alpha(const uint8_t *mask, int linesize, int x, int y, int l2depth, unsigned endianness)
{
    /* With l2depth 1 a byte holds four pixels. Pixel 5 is slot 1 of byte 1, and with endianness 0
       it is shifted down by 4. A raw value of 2 out of 3 becomes 2 * 255 / 3 = 170. */
    int bits = 1 << l2depth;
    int per_byte = 8 / bits;
    const uint8_t *row = mask + (ptrdiff_t)y * linesize;
    int byte = row[x / per_byte];
    int slot = x % per_byte;
    int shift = endianness ? slot * bits : (per_byte - 1 - slot) * bits;
    int v = (byte >> shift) & ((1 << bits) - 1);
    return v * 255 / ((1 << bits) - 1);
}

static uint8_t blend(int d, int s, int a)
{
    /* The 127 rounds the division to nearest. Alpha 0 returns d and 255 returns s exactly; d =
       100, s = 200 and a = 128 give 150. */
    return (uint8_t)((d * (255 - a) + s * a + 127) / 255);
}

void ff_blend_mask(FFDrawContext *draw, FFDrawColor *color,
                   uint8_t *dst[], int dst_linesize[], int dst_w, int dst_h,
                   const uint8_t *mask, int mask_linesize, int mask_w, int mask_h,
                   int l2depth, unsigned endianness, int x0, int y0)
{
    int x_start, x_end, y_start, y_end, c;
    unsigned p;

    if (!draw || !draw->desc || !color || !mask || l2depth < 0 || l2depth > 3 ||
        mask_w <= 0 || mask_h <= 0)
        return;
    /* luma area covered by both the mask and the destination */
    x_start = FFMAX(x0, 0);
    y_start = FFMAX(y0, 0);
    x_end = FFMIN(x0 + mask_w, dst_w);
    y_end = FFMIN(y0 + mask_h, dst_h);
    if (x_start >= x_end || y_start >= y_end)
        return;

    for (p = 0; p < draw->nb_planes; p++) {
        int hs = draw->hsub[p], vs = draw->vsub[p], step = draw->pixelstep[p];
        /* Rounded outward, so chroma samples on the edge of the area are visited even if only some
           of their luma pixels are covered. */
        int sx0 = x_start >> hs, sx1 = (x_end + (1 << hs) - 1) >> hs;
        int sy0 = y_start >> vs, sy1 = (y_end + (1 << vs) - 1) >> vs;
        int sx, sy, n = 0, k;
        int offset[4], alpha[4];

        if (!dst[p] || !step)
            continue;
        /* the components this plane holds, found once */
        for (c = 0; c < draw->desc->nb_components; c++) {
            const AVComponentDescriptor *comp = &draw->desc->comp[c];
            if (comp->plane != (int)p)
                continue;
            /* For a skipped alpha plane n stays 0, and the blending loop below then writes
               nothing. */
            if (is_alpha_component(draw, c) && !(draw->flags & FF_DRAW_PROCESS_ALPHA))
                continue;
            offset[n] = comp->offset;
            alpha[n++] = is_alpha_component(draw, c);
        }
        for (sy = sy0; sy < sy1; sy++) {
            uint8_t *row = dst[p] + (ptrdiff_t)sy * dst_linesize[p];
            /* the luma rows of this sample inside both mask and destination */
            int ly0 = FFMAX(sy << vs, y_start), ly1 = FFMIN((sy + 1) << vs, y_end);
            for (sx = sx0; sx < sx1; sx++) {
                int lx0 = FFMAX(sx << hs, x_start), lx1 = FFMIN((sx + 1) << hs, x_end);
                int sum = 0, lx, ly, a;
                /* coverage of the sample: partly covered chroma gets a weaker alpha */
                for (ly = ly0; ly < ly1; ly++) {
                    const uint8_t *bytes = mask + (ptrdiff_t)(ly - y0) * mask_linesize - x0;
                    for (lx = lx0; lx < lx1; lx++)
                        sum += l2depth == 3 ? bytes[lx]
                                            : mask_alpha(mask, mask_linesize, lx - x0, ly - y0, l2depth, endianness);
                }
                /* Divides by the full number of luma pixels per sample, counting uncovered ones as
                   zero. In 4:2:0, two of four pixels at 255 give 510 >> 2 = 127. */
                a = sum >> (hs + vs);
                /* The colour's own alpha scales the coverage: 127 with an alpha of 128 becomes 63. */
                if (color->rgba[3] != 255)
                    a = a * color->rgba[3] / 255;
                if (!a)
                    continue;
                for (k = 0; k < n; k++) {
                    uint8_t *v = row + (ptrdiff_t)sx * step + offset[k];
                    /* alpha composites "over" */
                    *v = blend(*v, alpha[k] ? 255 : color->comp[p].u8[offset[k]], a);
                }
            }
        }
    }
}
