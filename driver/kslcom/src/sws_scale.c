/* Filter scaler pass: source rows go once through the horizontal stage into
 * the rings; each destination row is a vertical weighted sum of ring lines,
 * written out in the destination's layout. */
#include "kslcom_sws.h"
#include "kslcom_simd.h"

/* Produces destination rows from a slice of source rows. The entry point validates the slice,
   turns bottom-up input into top-down by moving pointers and negating strides, and calls the
   scaler held in the context. That pass fetches source lines into the luma and chroma rings as
   each output row needs them, then hands a window of ring lines to a planar or packed writer. Ring
   indexes, last loaded lines and the next output row live in the context, so a frame can arrive in
   several slices, in order, beginning at its first. */
static inline uint8_t clip8(int32_t v)
{
    return (uint8_t)(v < 0 ? 0 : v > 255 ? 255 : v);
}

/* Coefficients sum to 4096 and samples are values times 128: the sum is the
 * value times 2^19. */
static inline uint8_t vsum(const int16_t *filter, const int16_t *const *src, int size, int i)
{
    /* Starting at half of 2^19 rounds to nearest. A flat value of 100 sums to 12800 * 4096 = 100
       << 19 and comes back as 100. Even 32767 * 4096 is below 2^27, which leaves room for filters
       with negative lobes. */
    int32_t acc = 1 << 18;
    for (int j = 0; j < size; j++)
        acc += filter[j] * src[j][i];
    return clip8(acc >> 19);
}

/* Stands in for vsum when the only weight is the full 4096. Adding 64 rounds: 12863 gives 100 and
   12864 gives 101. The sum is done in int, so a sample of 32767 becomes 256 and is clipped to 255. */
static inline uint8_t one_tap(int16_t sample)
{
    return clip8((sample + 64) >> 7);
}

/* n samples from offset off of each line into n bytes. */
static void vfilter_row(uint8_t *dest, const int16_t *filter, const int16_t *const *src, int size, int off, int n)
{
#ifdef KSLCOM_SIMD
    if (kslcom_simd_vfilter(dest, filter, src, size, off, n))
        return;
#endif
    for (int i = 0; i < n; i++)
        dest[i] = vsum(filter, src, size, off + i);
}

/* Takes no coefficient, so it is right only for a filter of size 1. */
static void one_tap_row(uint8_t *dest, const int16_t *src, int n)
{
#ifdef KSLCOM_SIMD
    if (kslcom_simd_vfilter1(dest, src, n))
        return;
#endif
    for (int i = 0; i < n; i++)
        dest[i] = one_tap(src[i]);
}

/* Planar writer. A null u_dest means this row carries no chroma; when it is set, v_dest must be
   set too. */
void yuv2yuvX_C(kslcom_sws_context *c, const int16_t *lum_filter, const int16_t *const *lum_src,
                int lum_filter_size, const int16_t *chr_filter, const int16_t *const *chr_src, int chr_filter_size,
                uint8_t *dest, uint8_t *u_dest, uint8_t *v_dest, int dst_w, int chr_dst_w)
{
    vfilter_row(dest, lum_filter, lum_src, lum_filter_size, 0, dst_w);
    if (!u_dest)
        return;
    vfilter_row(u_dest, chr_filter, chr_src, chr_filter_size, 0, chr_dst_w);
    /* V shares the ring lines with U and is reached by the offset at which the horizontal stage
       stored it. */
    vfilter_row(v_dest, chr_filter, chr_src, chr_filter_size, KSLCOM_SWS_V_OFFSET, chr_dst_w);
}

/* Chroma is already interleaved in the ring line, so one run of twice the chroma width writes both
   channels and v_dest is ignored. */
void yuv2yuvX_nv12_C(kslcom_sws_context *c, const int16_t *lum_filter, const int16_t *const *lum_src,
                     int lum_filter_size, const int16_t *chr_filter, const int16_t *const *chr_src,
                     int chr_filter_size, uint8_t *dest, uint8_t *u_dest, uint8_t *v_dest, int dst_w, int chr_dst_w)
{
    vfilter_row(dest, lum_filter, lum_src, lum_filter_size, 0, dst_w);
    if (u_dest)
        vfilter_row(u_dest, chr_filter, chr_src, chr_filter_size, 0, 2 * chr_dst_w);
}

/* Unweighted counterpart of yuv2yuvX_C, taking one line per ring instead of a window. */
void yuv2yuv1_C(kslcom_sws_context *c, const int16_t *lum, const int16_t *chr, uint8_t *dest, uint8_t *u_dest,
                uint8_t *v_dest, int dst_w, int chr_dst_w)
{
    one_tap_row(dest, lum, dst_w);
    if (!u_dest)
        return;
    one_tap_row(u_dest, chr, chr_dst_w);
    one_tap_row(v_dest, chr + KSLCOM_SWS_V_OFFSET, chr_dst_w);
}

void yuv2yuv1_nv12_C(kslcom_sws_context *c, const int16_t *lum, const int16_t *chr, uint8_t *dest, uint8_t *u_dest,
                     uint8_t *v_dest, int dst_w, int chr_dst_w)
{
    one_tap_row(dest, lum, dst_w);
    if (u_dest)
        one_tap_row(u_dest, chr, 2 * chr_dst_w);
}

/* Despite its name it converts no colours: ring samples are already in the destination's channel
   order, and each case only filters and packs them. */
void yuv2rgbXinC_full(int dst_layout, const int16_t *lum_filter, const int16_t *const *lum_src, int lum_filter_size,
                      uint8_t *dest, int dst_w)
{
    const int16_t *f = lum_filter;
    const int16_t *const *s = lum_src;
    int n = lum_filter_size;

    switch (dst_layout) {
    case KSLCOM_SWS_RGB24:
    case KSLCOM_SWS_BGR24:
        vfilter_row(dest, f, s, n, 0, 3 * dst_w);
        break;
    case KSLCOM_SWS_YUY2:
    case KSLCOM_SWS_2VUY:
        /* Four samples per whole pair, written in ring order, so the source must have had the same
           4:2:2 byte order as the destination. */
        vfilter_row(dest, f, s, n, 0, 4 * (dst_w / 2));
        break;
    case KSLCOM_SWS_ARGB32:
#ifdef KSLCOM_SIMD
        if (kslcom_simd_vfilter_argb(dest, f, s, n, dst_w))
            break;
#endif
        for (int i = 0; i < dst_w; i++) {
            /* Alpha is always opaque, since the ring line holds only three channels per pixel. */
            dest[4 * i] = 255;
            for (int ch = 0; ch < 3; ch++)
                dest[4 * i + 1 + ch] = vsum(f, s, n, 3 * i + ch);
        }
        break;
    case KSLCOM_SWS_BGR16:
    case KSLCOM_SWS_RGB16:
        for (int i = 0; i < dst_w; i++) {
            unsigned c0 = vsum(f, s, n, 3 * i), c1 = vsum(f, s, n, 3 * i + 1), c2 = vsum(f, s, n, 3 * i + 2);
            /* Low bits are cut, not rounded: 255, 128, 8 pack to 0xF800 | 0x0400 | 0x0001 =
               0xFC01. */
            unsigned w = ((c0 >> 3) << 11) | ((c1 >> 2) << 5) | (c2 >> 3);
            /* Storing byte by byte, low byte first, keeps the result independent of the host's
               byte order and matches how rgb16_value reads. */
            dest[2 * i] = (uint8_t)w;
            dest[2 * i + 1] = (uint8_t)(w >> 8);
        }
        break;
    case KSLCOM_SWS_RGB8:
        for (int i = 0; i < dst_w; i++) {
            unsigned c0 = vsum(f, s, n, 3 * i), c1 = vsum(f, s, n, 3 * i + 1), c2 = vsum(f, s, n, 3 * i + 2);
            /* Two bits of c0, three of c1, three of c2: 255, 128, 64 give 0xC0 | 0x20 | 0x02 =
               0xE2. */
            dest[i] = (uint8_t)((c0 & 0xC0) | ((c1 >> 5) << 3) | (c2 >> 5));
        }
        break;
    case KSLCOM_SWS_RGB4:
        /* Two pixels share a byte, so an odd last pixel is not written. */
        for (int k = 0; k < dst_w / 2; k++) {
            unsigned nib[2];
            for (int m = 0; m < 2; m++) {
                int i = 2 * k + m;
                unsigned c0 = vsum(f, s, n, 3 * i), c1 = vsum(f, s, n, 3 * i + 1), c2 = vsum(f, s, n, 3 * i + 2);
                /* c2 gives the top bit, c1 the middle two and c0 the lowest: 255, 128, 0 give 0 |
                   4 | 1 = 5. The first pixel then takes the high nibble, the order rgb4_value
                   reads. */
                nib[m] = ((c2 >> 7) << 3) | ((c1 >> 6) << 1) | (c0 >> 7);
            }
            dest[k] = (uint8_t)((nib[0] << 4) | nib[1]);
        }
        break;
    default:
        break;
    }
}

/* Clears plane pointers the layout does not use, so that later null tests can be relied on. RGB8
   keeps plane 1, which holds its palette. */
void reset_ptr(const uint8_t *planes[4], int layout)
{
    if (layout != KSLCOM_SWS_ARGB32)
        planes[3] = NULL;
    if (layout != KSLCOM_SWS_I420 && layout != KSLCOM_SWS_NV12) {
        planes[2] = NULL;
        if (layout != KSLCOM_SWS_RGB8)
            planes[1] = NULL;
    }
}

static int planar_layout(int layout)
{
    return layout == KSLCOM_SWS_I420 || layout == KSLCOM_SWS_Y8 || layout == KSLCOM_SWS_NV12;
}

/* Differs from planar_layout in Y8, which has no chroma lines to fetch. */
static int chroma_pass(int layout)
{
    return layout == KSLCOM_SWS_I420 || layout == KSLCOM_SWS_NV12;
}

/* The 64-bit product matters for tall images, and the stride may be negative when the picture is
   walked upwards. */
static const uint8_t *row_at(const uint8_t *plane, int64_t row, int32_t stride)
{
    return plane + row * (int64_t)stride;
}

/* Scales the next source luma line into the next ring entry; up to last,
 * the vector build may take two lines at once. */
static void fetch_luma(kslcom_sws_context *c, const uint8_t *plane, int32_t stride, int slice_y, int last)
{
    /* Line number and ring index advance together, so that ring[lum_index] always holds line
       last_in_lum. The row lookup in swScale_C depends on this. */
    int n = ++c->last_in_lum;
    if (++c->lum_index >= c->lum_ring_size)
        c->lum_index -= c->lum_ring_size;
    int16_t *line = c->lum_ring[c->lum_index];
    const uint8_t *src = row_at(plane, n - slice_y, stride);
#ifdef KSLCOM_SIMD
    /* The second line is taken only while it is still wanted; reading beyond last could overwrite
       a line the current row needs or leave the slice. */
    if (n < last && !(c->flags & KSLCOM_SWS_FAST_BILINEAR)) {
        int next = c->lum_index + 1 >= c->lum_ring_size ? 0 : c->lum_index + 1;
        if (kslcom_simd_hscale2(c, c->h_lum.coeff, line, c->lum_ring[next], c->dst_w, src,
                                row_at(plane, n + 1 - slice_y, stride), c->src_w)) {
            /* The extra line is counted in both trackers, or the next fetch would load it again. */
            c->last_in_lum++;
            c->lum_index = next;
            return;
        }
    }
#endif
    if (c->flags & KSLCOM_SWS_FAST_BILINEAR)
        c->hyscale_fast(c, line, c->dst_w, src, c->src_w, (int)c->lum_x_inc, c->palette);
    else
        c->hScale(c, line, c->dst_w, src, c->src_w, (int)c->lum_x_inc, c->h_lum.coeff, c->h_lum.pos, c->h_lum.size,
                  c->palette);
}

static void fetch_chroma(kslcom_sws_context *c, const uint8_t *const planes[4], const int32_t strides[4],
                         int chr_slice_y)
{
    int n = ++c->last_in_chr;
    if (++c->chr_index >= c->chr_ring_size)
        c->chr_index -= c->chr_ring_size;
    const uint8_t *u = row_at(planes[1], n - chr_slice_y, strides[1]);
    /* NV12 has no third plane, so the U row is passed twice and no address is computed from a null
       pointer. */
    const uint8_t *v = c->src_layout == KSLCOM_SWS_NV12 ? u : row_at(planes[2], n - chr_slice_y, strides[2]);
    hcscale_C(c, c->chr_ring[c->chr_index], c->chr_dst_w, u, v, c->chr_src_w, (int)c->chr_x_inc, c->flags,
              c->h_chr.coeff, c->h_chr.pos, c->h_chr.size, c->src_layout, c->palette);
}

/* Writes as many rows as the lines seen so far allow and returns their number, which may be 0.
   Later slices must follow on directly, because unfinished rows rely on lines already in the
   rings. */
int swScale_C(kslcom_sws_context *c, const uint8_t *const src_in[4], const int32_t stride_in[4], int slice_y,
              int slice_h, uint8_t *const dst[4], const int32_t dst_stride[4])
{
    const uint8_t *src[4] = { src_in[0], src_in[1], src_in[2], src_in[3] };
    int32_t stride[4] = { stride_in[0], stride_in[1], stride_in[2], stride_in[3] };
    int v_shift = c->src_v_shift, dst_v_shift = c->dst_v_shift;
    int chroma = chroma_pass(c->src_layout);

    if (!planar_layout(c->src_layout))
        for (int k = 1; k < 4; k++) {
            /* Packed rows carry every channel in plane 0. */
            src[k] = src[0];
            stride[k] = stride[0];
        }
    /* A slice at row 0 starts a new frame; -1 means that no line has been loaded yet. */
    if (slice_y == 0) {
        c->dst_y = 0;
        c->lum_index = c->chr_index = 0;
        c->last_in_lum = c->last_in_chr = -1;
#ifdef KSLCOM_SIMD
        if (slice_h == c->src_h && kslcom_simd_sws_frame(c, src, stride, dst, dst_stride)) {
            c->dst_y = c->dst_h;
            return c->dst_h;
        }
#endif
    }

    int slice_end = slice_y + slice_h;
    int chr_slice_y = slice_y >> v_shift;
    /* Rounds up so that an odd last luma line still has its chroma line: slice_end = 5 with a
       shift of 1 gives 3. */
    int chr_slice_end = (int)(((int64_t)slice_end + (1 << v_shift) - 1) >> v_shift);
    int start = c->dst_y, y;

    for (y = c->dst_y; y < c->dst_h; y++) {
        int cy = y >> dst_v_shift;
        int lum_first = c->v_lum.pos[y], lum_last = lum_first + c->v_lum.size - 1;
        int chr_first = c->v_chr.pos[cy], chr_last = chr_first + c->v_chr.size - 1;

        if (lum_first > c->last_in_lum)
            c->last_in_lum = lum_first - 1;
        if (chr_first > c->last_in_chr)
            c->last_in_chr = chr_first - 1;

        if (lum_last >= slice_end || chr_last >= chr_slice_end) {
            /* Not enough lines for this row: keep the rest of the slice. */
            while (c->last_in_lum < slice_end - 1)
                fetch_luma(c, src[0], stride[0], slice_y, slice_end - 1);
            /* Draining the slice into the rings means its memory is not needed after the call.
               Without a chroma pass the counter still moves, so the bookkeeping stays in step. */
            if (chroma)
                while (c->last_in_chr < chr_slice_end - 1)
                    fetch_chroma(c, src, stride, chr_slice_y);
            else
                c->last_in_chr = chr_slice_end - 1;
            break;
        }
        while (c->last_in_lum < lum_last)
            fetch_luma(c, src[0], stride[0], slice_y, lum_last);
        if (chroma)
            while (c->last_in_chr < chr_last)
                fetch_chroma(c, src, stride, chr_slice_y);
        else
            c->last_in_chr = chr_last;

        /* Points at the entry of line lum_first. With ring size 4, index 1, first 7 and last 10
           the start is 1 + 7 - 10 + 4 = 2, and the window covers entries 2 to 5. It can run past
           the ring size, so the pointer table must repeat its entries a second time. */
        const int16_t *const *lum_lines =
            (const int16_t *const *)c->lum_ring + (c->lum_index + lum_first - c->last_in_lum + c->lum_ring_size);
        const int16_t *const *chr_lines =
            (const int16_t *const *)c->chr_ring + (c->chr_index + chr_first - c->last_in_chr + c->chr_ring_size);
        uint8_t *dest = dst[0] + (int64_t)y * dst_stride[0];

        if (planar_layout(c->dst_layout)) {
            uint8_t *u_dest = NULL, *v_dest = NULL;
            /* Chroma is written only on the first luma row of each group; with a shift of 1 that
               is every even y. */
            if (c->dst_layout != KSLCOM_SWS_Y8 && !(y & ((1 << dst_v_shift) - 1)) && dst[1]) {
                u_dest = dst[1] + (int64_t)cy * dst_stride[1];
                v_dest = dst[2] ? dst[2] + (int64_t)cy * dst_stride[2] : NULL;
            }
            /* The shortcut needs both filters to be single-tap, as one call writes luma and chroma
               together. */
            if (c->v_lum.size == 1 && c->v_chr.size == 1)
                c->yuv2yuv1(c, lum_lines[0], chr_lines[0], dest, u_dest, v_dest, c->dst_w, c->chr_dst_w);
            else
                c->yuv2yuvX(c, c->v_lum.coeff + (size_t)y * (size_t)c->v_lum.size, lum_lines, c->v_lum.size,
                            c->v_chr.coeff + (size_t)cy * (size_t)c->v_chr.size, chr_lines, c->v_chr.size, dest,
                            u_dest, v_dest, c->dst_w, c->chr_dst_w);
        } else {
            /* Packed output draws on the luma filter and ring alone, since those lines hold all
               the channels. */
            yuv2rgbXinC_full(c->dst_layout, c->v_lum.coeff + (size_t)y * (size_t)c->v_lum.size, lum_lines,
                             c->v_lum.size, dest, c->dst_w);
        }
    }
    /* The next call resumes at this row. */
    c->dst_y = y;
    return y - start;
}

int kslcom_sws_scale(kslcom_sws_context *c, const uint8_t *const src[4], const int32_t src_stride[4], int slice_y,
                     int slice_h, uint8_t *const dst[4], const int32_t dst_stride[4])
{
    const uint8_t *s[4] = { src[0], src[1], src[2], src[3] };
    const uint8_t *d[4] = { dst[0], dst[1], dst[2], dst[3] };
    int32_t ss[4], ds[4];

    /* Comparing with src_h - slice_h avoids the overflow that slice_y + slice_h could cause. */
    if (!c || slice_h < 1 || slice_y < 0 || slice_y > c->src_h - slice_h)
        return 0;
    /* The first slice fixes the direction: touching the top means downwards, touching only the
       bottom means upwards, and one in the middle is refused with 0. A full-height slice counts as
       downwards. */
    if (!c->slice_dir) {
        if (slice_y == 0)
            c->slice_dir = 1;
        else if (slice_y + slice_h == c->src_h)
            c->slice_dir = -1;
        else
            return 0;
    }
    for (int k = 0; k < 4; k++) {
        ss[k] = src_stride[k];
        ds[k] = dst_stride[k];
    }
    if (c->slice_dir == -1) {
        /* Upside down: the last row first, strides negated. */
        int src_rows[4] = { slice_h - 1, (slice_h >> c->src_v_shift) - 1, (slice_h >> c->src_v_shift) - 1,
                            slice_h - 1 };
        int dst_rows[4] = { c->dst_h - 1, (c->dst_h >> c->dst_v_shift) - 1, (c->dst_h >> c->dst_v_shift) - 1,
                            c->dst_h - 1 };
        /* For these sources plane 1 is a colour table and not rows, so its pointer must stay at
           the start. */
        int palette_plane = c->src_layout == KSLCOM_SWS_RGB8 || c->src_layout == KSLCOM_SWS_RGB4;
        for (int k = 0; k < 4; k++) {
            if (s[k] && !(k == 1 && palette_plane))
                s[k] += (int64_t)src_rows[k] * ss[k];
            if (d[k])
                d[k] += (int64_t)dst_rows[k] * ds[k];
            ss[k] = -ss[k];
            ds[k] = -ds[k];
        }
        /* Mirrors the slice position: with src_h = 100, a slice of 20 rows at 80 becomes 0, which
           swScale_C takes as the start of a frame. */
        slice_y = c->src_h - slice_y - slice_h;
    }
    reset_ptr(s, c->src_layout);
    reset_ptr(d, c->dst_layout);
    return c->swScale(c, s, ss, slice_y, slice_h, (uint8_t *const *)d, ds);
}
