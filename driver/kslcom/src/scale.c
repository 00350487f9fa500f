/* kslcom_scale: one entry point over the nearest-pixel and box-average line
 * scalers and the filter scaler, chosen by the mode in the format word. */
#include "kslcom_scale.h"

#define INT32_LIMIT 0x7FFFFFFF

/* Algorithm flag of each filter mode, 3 to 12. */
static const uint32_t mode_flags[] = {
    KSLCOM_SWS_FAST_BILINEAR, KSLCOM_SWS_BILINEAR, KSLCOM_SWS_BICUBIC, KSLCOM_SWS_RAISED_COSINE,
    KSLCOM_SWS_POINT,         KSLCOM_SWS_AREA,     KSLCOM_SWS_BICUBLIN, KSLCOM_SWS_SINC,
    KSLCOM_SWS_LANCZOS,       KSLCOM_SWS_SPLINE,
};

/* Zeroed dimensions match no accepted image, whose sides are at least 1, so the first accepted
   kslcom_scale call records its geometry and starts without a filter context. */
kslcom_scaler *kslcom_scaler_create(void)
{
    kslcom_scaler *s = kslcom_malloc(sizeof(*s));
    if (s)
        memset(s, 0, sizeof(*s));
    return s;
}

void kslcom_scaler_destroy(kslcom_scaler *scaler)
{
    if (!scaler)
        return;
    kslcom_sws_freeContext(scaler->sws);
    kslcom_free(scaler);
}

/* Returns the filter scaler's layout code, or -1 for an unknown format, a negative side or a value
   beyond signed 32 bits; the arrays are written only on success. The arithmetic is 64-bit so that
   oversized dimensions reach the limit check instead of wrapping. */
int kslcom_fill_plane_arrays(int32_t w, int32_t h, uint32_t format, int32_t offset[4], int32_t stride[4])
{
    int64_t W = w, H = h, off[4] = { 0, 0, 0, 0 }, st[4] = { 0, 0, 0, 0 };
    int layout;

    switch (KSLCOM_FORMAT_CODE(format)) {
    case KSLCOM_I420:
    case KSLCOM_YV12:
        layout = KSLCOM_SWS_I420;
        /* Both planar codes use one order: index 2 directly follows luma and index 1 comes after
           it. A 4 x 2 image has luma at 0, index 2 at 8 and index 1 at 10, with strides 4, 2, 2.
           scale_filter uses the same order on both sides, so each chroma plane is scaled into its
           own place. */
        off[1] = W * H + ((H + 1) / 2) * ((W + 1) / 2);
        off[2] = W * H;
        st[0] = W;
        st[1] = st[2] = (W + 1) / 2;
        break;
    case KSLCOM_NV12:
        layout = KSLCOM_SWS_NV12;
        off[1] = W * H;
        st[0] = st[1] = W;
        break;
    case KSLCOM_YUY2:
        layout = KSLCOM_SWS_YUY2;
        st[0] = 2 * W;
        break;
    case KSLCOM_2VUY:
        layout = KSLCOM_SWS_2VUY;
        st[0] = 2 * W;
        break;
    case KSLCOM_RGB24:
        layout = KSLCOM_SWS_RGB24;
        st[0] = 3 * W;
        break;
    case KSLCOM_BGR24:
        layout = KSLCOM_SWS_BGR24;
        st[0] = 3 * W;
        break;
    case KSLCOM_Y8:
        layout = KSLCOM_SWS_Y8;
        st[0] = W;
        break;
    case KSLCOM_RGB8:
        layout = KSLCOM_SWS_RGB8;
        st[0] = W;
        break;
    case KSLCOM_RGB4:
        layout = KSLCOM_SWS_RGB4;
        st[0] = (W + 1) / 2;
        break;
    case KSLCOM_ARGB32:
        layout = KSLCOM_SWS_ARGB32;
        st[0] = 4 * W;
        break;
    case KSLCOM_BGR16:
        layout = KSLCOM_SWS_BGR16;
        st[0] = 2 * W;
        break;
    case KSLCOM_RGB16:
        layout = KSLCOM_SWS_RGB16;
        st[0] = 2 * W;
        break;
    default:
        return -1;
    }
    for (int k = 0; k < 4; k++)
        if (W < 0 || H < 0 || off[k] > INT32_LIMIT || st[k] > INT32_LIMIT)
            return -1;
    for (int k = 0; k < 4; k++) {
        offset[k] = (int32_t)off[k];
        stride[k] = (int32_t)st[k];
    }
    return layout;
}

static int scalable_code(uint32_t code)
{
    /* Codes with any of the low five bits set pass unlisted. When resizing, one that no scaler
       knows is still refused by the default case of nearest_line_of or kslcom_fill_plane_arrays. */
    if (code & 0x1F)
        return 1;
    switch (code) {
    case KSLCOM_YUY2:
    case KSLCOM_YV12:
    case KSLCOM_2VUY:
    case KSLCOM_BGR16:
    case KSLCOM_Y8:
    case KSLCOM_BGR24:
    case KSLCOM_I420:
    case KSLCOM_ARGB32:
    case KSLCOM_NV12:
        return 1;
    default:
        return 0;
    }
}

/* Bytes of an equal-size copy: whole lines, so an RGB4 line of odd width
 * keeps its last pixel. */
static uint64_t copy_bytes(const kslcom_image *img, int bpp)
{
    /* Rounds once for the whole image, where the line count rounds per line: 5 x 2 pixels at 4
       bits pack into 5 bytes but fill 6 as whole lines. */
    uint64_t packed = (uint64_t)img->width * (uint64_t)bpp * (uint64_t)img->height / 8;
    uint64_t lines = (uint64_t)img->height * (uint64_t)kslcom_scale_line_bytes((int64_t)img->width, bpp);
    return lines > packed ? lines : packed;
}

/* The image must hold height x ((width x bpp) / 8) bytes, and every byte
 * the chosen path touches: the whole image of a copy, or whole lines.
 * 64-bit: no product can wrap. */
static int holds_image(const kslcom_image *img, int bpp, int copy)
{
    uint64_t w = (uint64_t)img->width, h = (uint64_t)img->height, row = w * (uint64_t)bpp / 8, touched;

    /* Limits the packed size to 32 bits; the row test also keeps a zero row out of the division. */
    if (row && h > 0xFFFFFFFFull / row)
        return 0;
    if (h * row > img->size)
        return 0;
    /* Both stay below 2^36 here. */
    touched = copy ? copy_bytes(img, bpp) : h * kslcom_scale_line_bytes((int64_t)w, bpp);
    return touched <= img->size;
}

static int scale_filter(kslcom_scaler *s, const kslcom_image *src, kslcom_image *dst, int mode)
{
    const uint8_t *sp[4] = { NULL, NULL, NULL, NULL };
    uint8_t *dp[4] = { NULL, NULL, NULL, NULL };

    /* The context outlives the call and is reused until kslcom_scale sees another geometry or
       format word and resets it to NULL. If setup fails it stays NULL, so the next call tries
       again. */
    if (!s->sws) {
        s->src_layout = kslcom_fill_plane_arrays(src->width, src->height, s->format, s->src_offset, s->src_stride);
        s->dst_layout = kslcom_fill_plane_arrays(dst->width, dst->height, s->format, s->dst_offset, s->dst_stride);
        if (s->src_layout < 0 || s->dst_layout < 0)
            return 0;
        s->sws = kslcom_sws_getContext(src->width, src->height, s->src_layout, dst->width, dst->height,
                                       s->dst_layout, mode_flags[mode - KSLCOM_SCALE_FAST_BILINEAR]);
        if (!s->sws)
            return 0;
    }
    for (int k = 0; k < 3; k++) {
        sp[k] = src->data + s->src_offset[k];
        dp[k] = dst->data + s->dst_offset[k];
    }
    return kslcom_sws_scale(s->sws, sp, s->src_stride, 0, src->height, dp, s->dst_stride) == dst->height;
}

int kslcom_scale(kslcom_scaler *scaler, const kslcom_image *src, kslcom_image *dst)
{
    if (!scaler || !src || !dst)
        return 0;

    uint32_t word = src->format, code = KSLCOM_FORMAT_CODE(word);
    int bpp = kslcom_format_bpp(word);
    if (!scalable_code(code))
        return 0;
    if (!src->data || !dst->data || src->width < 1 || src->height < 1 || dst->width < 1 || dst->height < 1)
        return 0;
    /* Two neighbouring pixels share their chroma in these formats, so odd widths are refused;
       4:2:0 also shares it between two lines, hence the height test next. */
    if ((code == KSLCOM_YUY2 || code == KSLCOM_2VUY || kslcom_format_is_planar420(word)) &&
        ((src->width | dst->width) & 1))
        return 0;
    if (kslcom_format_is_planar420(word) && ((src->height | dst->height) & 1))
        return 0;

    uint32_t mode = KSLCOM_FORMAT_SCALE(word);
    /* Neither the nearest-pixel nor the box-average line scalers take these formats, so those two
       modes are turned into their filter counterparts. Only the local word changes; src->format
       keeps the caller's mode. */
    if (kslcom_format_is_planar420(word) || code == KSLCOM_ARGB32) {
        uint32_t to = mode == KSLCOM_SCALE_NEAREST_OR_POINT ? KSLCOM_SCALE_POINT
                      : mode == KSLCOM_SCALE_BOX            ? KSLCOM_SCALE_AREA
                                                            : mode;
        word = (word & ~KSLCOM_SCALE_MASK) | (to << KSLCOM_SCALE_SHIFT);
        mode = to;
    }
    /* The word includes the mode, so a change of filter alone also drops the context. */
    if (src->width != scaler->src_width || src->height != scaler->src_height || dst->width != scaler->dst_width ||
        dst->height != scaler->dst_height || word != scaler->format) {
        kslcom_sws_freeContext(scaler->sws);
        scaler->sws = NULL;
        scaler->src_width = src->width;
        scaler->src_height = src->height;
        scaler->dst_width = dst->width;
        scaler->dst_height = dst->height;
        scaler->format = word;
    }

    int same = src->width == dst->width && src->height == dst->height;
    if (!holds_image(src, bpp, same) || !holds_image(dst, bpp, same))
        return 0;
    /* The destination's format is an output: whatever the caller had there is replaced, and only
       after both buffers proved large enough. */
    dst->format = src->format & KSLCOM_SCALE_RESULT_MASK;

    if (same) {
        /* Equal sizes are copied whatever the mode; memmove allows the two buffers to overlap. */
        memmove(dst->data, src->data, (size_t)copy_bytes(src, bpp));
        return 1;
    }
    /* Box mode on other packed formats falls through to the nearest-pixel scaler. */
    if (mode == KSLCOM_SCALE_BOX && (code == KSLCOM_Y8 || code == KSLCOM_RGB24 || code == KSLCOM_BGR24))
        return kslcom_scale_average(src, dst);
    if (mode >= KSLCOM_SCALE_FAST_BILINEAR && mode <= KSLCOM_SCALE_SPLINE)
        return scale_filter(scaler, src, dst, (int)mode);
    return kslcom_scale_nearest(src, dst);
}
