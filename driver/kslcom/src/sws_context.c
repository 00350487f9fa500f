/* Filter scaler context: geometry, the four filters, the rings of scaled
 * lines, the stage functions and the palettes. Coefficients are built in
 * 64-bit fixed point (1.0 = 2^54, distances in Q30) and normalised to 16 bits. */
#include "kslcom_sws.h"
#include "kslcom_simd.h"

#define ONE54 ((int64_t)1 << 54)
#define ONE30 ((int64_t)1 << 30)
/* 1.0 in Q25, the scale of the sine table and the spline polynomial. Multiplying such a value by
   2^29 brings it to 2^54. */
#define Q25 ((int64_t)1 << 25)
/* 0.002 of 2^54: end coefficients this small are trimmed off. */
#define TRIM_CUTOFF ((int64_t)2147483 << 24)
#define MAX_TAPS 255

/* The shifts are base-2 logarithms of the chroma subsampling: 1 halves that dimension, 0 leaves it
   at full size. */
struct layout_info {
    int layout;
    int h_shift, v_shift;
};

static const struct layout_info layouts[] = {
    { KSLCOM_SWS_I420, 1, 1 },  { KSLCOM_SWS_NV12, 1, 1 },   { KSLCOM_SWS_Y8, 1, 1 },
    { KSLCOM_SWS_YUY2, 1, 0 },  { KSLCOM_SWS_2VUY, 1, 0 },   { KSLCOM_SWS_RGB24, 0, 0 },
    { KSLCOM_SWS_BGR24, 0, 0 }, { KSLCOM_SWS_RGB8, 0, 0 },   { KSLCOM_SWS_RGB4, 0, 0 },
    { KSLCOM_SWS_ARGB32, 0, 0 }, { KSLCOM_SWS_BGR16, 0, 0 }, { KSLCOM_SWS_RGB16, 0, 0 },
};

static const uint32_t algorithms[] = {
    KSLCOM_SWS_FAST_BILINEAR, KSLCOM_SWS_BILINEAR, KSLCOM_SWS_BICUBIC, KSLCOM_SWS_RAISED_COSINE,
    KSLCOM_SWS_POINT,         KSLCOM_SWS_AREA,     KSLCOM_SWS_BICUBLIN, KSLCOM_SWS_SINC,
    KSLCOM_SWS_LANCZOS,       KSLCOM_SWS_SPLINE,
};

/* Dividing the largest size by elem checks the product without overflowing it. A zero count also
   gives NULL, so callers treat it as a failed allocation. The memory is not cleared. */
static void *alloc_array(uint64_t count, size_t elem)
{
    if (count == 0 || count > (uint64_t)(~(size_t)0) / elem)
        return NULL;
    return kslcom_malloc((size_t)count * elem);
}

static int64_t abs64(int64_t v)
{
    return v < 0 ? -v : v;
}

/* Divides by 2^shift rounding up, so an odd size keeps its last chroma sample: 5 with shift 1
   gives (5 + 1) >> 1 = 3. */
static int64_t ceil_shift(int64_t v, int shift)
{
    return (v + ((int64_t)1 << shift) - 1) >> shift;
}

/* Returns 1 and fills both shifts, or returns 0 and leaves them untouched. getContext also uses
   that 0 to refuse an unknown layout. */
int getSubSampleFactors(int layout, int *h_shift, int *v_shift)
{
    for (size_t i = 0; i < sizeof(layouts) / sizeof(layouts[0]); i++)
        if (layouts[i].layout == layout) {
            *h_shift = layouts[i].h_shift;
            *v_shift = layouts[i].v_shift;
            return 1;
        }
    return 0;
}

static int is_packed_rgb(int layout)
{
    return layout == KSLCOM_SWS_RGB24 || layout == KSLCOM_SWS_BGR24 || layout == KSLCOM_SWS_ARGB32 ||
           layout == KSLCOM_SWS_BGR16 || layout == KSLCOM_SWS_RGB16;
}

/* sin(k pi / 512) in Q25 for any k, from the quarter-wave table. */
static int64_t sine_rule(int64_t k)
{
    int64_t sign = 1, m, t;

    if (k < 0) {
        sign = -1;
        k = -k;
    }
    /* The low nine bits fold k into a half wave, whose second quarter mirrors the first; bit 512
       marks the negative half. k = 700 gives m = 188 and so -sin_tab[188]. The peak, m = 256, is
       supplied as Q25 rather than read from the table. */
    m = k & 511;
    t = m == 256 ? Q25 : m > 256 ? sin_tab[512 - m] : sin_tab[m];
    if (k & 512)
        t = -t;
    return sign * t;
}

/* sin(pi x) / (pi x) in Q25 for x in Q30. Shifting by 21 turns x into steps of 1/512, the unit of
   sine_rule. Near zero the limit 1.0 is returned, which also keeps the division away from a zero
   divisor. The final factor is 1/pi in Q25. */
int64_t sinc_fixed(int64_t x)
{
    int64_t k = (x + ((int64_t)1 << 20)) >> 21;
    if (k == 0)
        return Q25;
    /* The added half-divisor rounds the quotient. */
    int64_t r = (sine_rule(k) * Q25 + ((x + 16) >> 6)) / ((x + 16) >> 5);
    return (r * 10680707 + ((int64_t)1 << 24)) >> 25;
}

/* floor(a * b / c) for a >= 0 and 0 < b, c < 2^31, without a 128-bit product. */
static int64_t mul_div(int64_t a, int64_t b, int64_t c)
{
    /* Splitting a into quotient and remainder keeps the second product below 2^62. For 10 * 3 / 4:
       2 * 3 + (2 * 3) / 4 = 7. */
    return (a / c) * b + ((a % c) * b) / c;
}

/* Piecewise cubic in d. The constants are Q24, so their product with a Q30 power lands on 2^54:
   8.4 d^3 - 14.4 d^2 + 6 below one, -3.6 d^3 + 18 d^2 - 28.8 d + 14.4 up to two. Both pieces are
   about zero at d = 1. The peak of six needs no correction because normalise divides by the row's
   sum. */
static int64_t shape_bicubic(int64_t d)
{
    /* Must come before the squaring, since a large d would overflow 64 bits. */
    if (d >= 2 * ONE30)
        return 0;
    int64_t dd = (d * d) >> 30, ddd = (dd * d) >> 30;
    if (d < ONE30)
        return 140928618 * ddd - 241591914 * dd + 6 * ONE54;
    return -60397974 * ddd + 301989870 * dd - 483183792 * d + 241591896 * ONE30;
}

/* Computes 0.5 - step * (d - 0.5) clamped to 0..1: a box one destination sample wide with sloping
   edges. d is Q30 and step Q16, so the product is Q46 and 2^45 is one half. At step 2.0, d = 0.25
   gives 1, 0.5 gives one half and 0.75 gives 0. step must not be zero; initFilter comes here with
   steps above 65536. */
static int64_t shape_area(int64_t d, int64_t step)
{
    const int64_t half = (int64_t)1 << 45;
    int64_t e = d - (ONE30 >> 1), t;

    /* t = step x e, compared with +-2^45 before it is formed. */
    if (e >= 0) {
        if (e > (half - 1) / step)
            return 0;
        t = e * step;
    } else {
        if (-e > half / step)
            return ONE54;
        t = e * step;
    }
    return (half - t) * 256;
}

static int64_t shape_spline(int64_t d)
{
    int64_t x = (d + 16) >> 5, a = Q25, b = 0, c = -73690647, e = 40136215, v;

    /* Each pass moves one unit outwards and derives the next segment's cubic from the current one.
       The constant term becomes 0 because the curve crosses zero at whole distances: the first
       segment's coefficients already sum to exactly 0 at x = Q25. */
    while (x > Q25) {
        int64_t nb = b + 2 * c + 3 * e, nc = c + 3 * e, ne = -b - 3 * c - 6 * e;
        x -= Q25;
        a = 0;
        b = nb;
        c = nc;
        e = ne;
    }
    v = ((e * x + ((int64_t)1 << 24)) >> 25) + c;
    v = ((v * x + ((int64_t)1 << 24)) >> 25) + b;
    v = ((v * x + ((int64_t)1 << 24)) >> 25) + a;
    /* A multiplication rather than a shift, because v can be negative and shifting a negative
       value left is undefined in C. */
    return v * ((int64_t)1 << 29);
}

/* Weight at distance d, scaled to 2^54. d is Q30 and not negative; step matters to the area shape
   alone. The BICUBLIN bit is not tested here: getContext adds BICUBIC or BILINEAR beside it to
   select the curve. */
static int64_t shape(uint32_t flags, int64_t d, int64_t step)
{
    if (flags & KSLCOM_SWS_BICUBIC)
        return shape_bicubic(d);
    if (flags & KSLCOM_SWS_RAISED_COSINE) {
        int64_t k = (d + ((int64_t)1 << 20)) >> 21;
        if (k > 511)
            return 0;
        /* Adding 256 turns the sine into a cosine, giving (1 + cos(pi d)) / 2. At d = 0 that is
           Q25, or 2^54 after the shift; from k = 512, one sample away, the weight is zero. */
        return ((sine_rule(k + 256) + Q25) / 2) << 29;
    }
    if (flags & KSLCOM_SWS_AREA)
        return shape_area(d, step);
    if (flags & KSLCOM_SWS_SINC)
        return sinc_fixed(d) * ((int64_t)1 << 29);
    if (flags & KSLCOM_SWS_LANCZOS) {
        if (d > 3 * ONE30)
            return 0;
        return ((sinc_fixed(d) * sinc_fixed(d / 3) + ((int64_t)1 << 24)) >> 25) * ((int64_t)1 << 29);
    }
    if (flags & KSLCOM_SWS_SPLINE)
        return shape_spline(d);
    /* bilinear */
    return d < ONE30 ? (ONE30 - d) << 24 : 0;
}

/* Width of the tap window in source samples before widening for a reduction. The 0 for an unlisted
   algorithm makes initFilter fail; POINT and FAST_BILINEAR are handled there before this is asked. */
static int size_factor(uint32_t flags)
{
    if (flags & KSLCOM_SWS_BICUBIC)
        return 4;
    if (flags & KSLCOM_SWS_RAISED_COSINE)
        return 8;
    if (flags & KSLCOM_SWS_AREA)
        return 1;
    if (flags & KSLCOM_SWS_LANCZOS)
        return 6;
    if (flags & (KSLCOM_SWS_SINC | KSLCOM_SWS_SPLINE))
        return 20;
    if (flags & KSLCOM_SWS_BILINEAR)
        return 2;
    return 0;
}

/* Drops negligible end coefficients; returns the size every row still needs. */
static int trim(int64_t *coef, int32_t *pos, int size, int dst_w)
{
    int new_size = 1;

    /* Runs from the last row back so that pos[i + 1] is already final when row i is shifted. A row
       may not start later than its successor, which keeps positions from decreasing. The test for
       the last row also avoids reading pos[dst_w], not yet set at this point. */
    for (int i = dst_w - 1; i >= 0; i--) {
        int64_t *row = coef + (size_t)i * (size_t)size, dropped = 0;
        int k = 0;

        while (k < size) {
            int64_t a = abs64(row[k]);
            if (dropped + a > TRIM_CUTOFF || !(i == dst_w - 1 || pos[i] + k < pos[i + 1]))
                break;
            dropped += a;
            k++;
        }
        if (k) {
            /* Closing the gap on the left and advancing pos by the same k leaves each remaining
               coefficient on its source sample. */
            memmove(row, row + k, (size_t)(size - k) * sizeof(*row));
            memset(row + size - k, 0, (size_t)k * sizeof(*row));
            pos[i] += k;
        }

        /* Counts what is needed after negligible tail entries. The loop stops at j = 1, so at
           least one tap survives. The largest need across the rows wins, as they share one size;
           rows in coef keep their old stride. */
        int needed = size;
        int64_t sum = 0;
        for (int j = size - 1; j > 0; j--) {
            sum += abs64(row[j]);
            if (sum > TRIM_CUTOFF)
                break;
            needed--;
        }
        if (needed > new_size)
            new_size = needed;
    }
    return new_size;
}

/* Keeps a row's sums within 64 bits: a long row of the bicubic shape (six
 * times 2^54 at its centre) can pass 2^63, as when many rows shrink to one.
 * Such a row is scaled down by a power of two first; others are untouched. */
static void keep_in_range(int64_t *row, int size)
{
    /* The total in two words: the module computes in 64 bits at most. */
    uint64_t lo = 0, hi = 0;
    int shift = 0;

    for (int j = 0; j < size; j++) {
        uint64_t a = (uint64_t)abs64(row[j]);
        lo += a;
        /* An unsigned sum smaller than its addend has wrapped, which is the carry into the high
           word. */
        hi += lo < a;
    }
    /* Smallest shift with total >> shift below 2^62. */
    for (;;) {
        /* Tests whether total >> bit is non-zero. From bit 64 on, just the high word can
           contribute, and shifting lo by 64 would be undefined. A total of exactly 2^62 fails at
           shift 0 and passes at shift 1. */
        int bit = 62 + shift;
        int over = bit >= 64 ? (hi >> (bit - 64)) != 0 : hi != 0 || (lo >> bit) != 0;
        if (!over)
            break;
        shift++;
    }
    /* Scaling the whole row evenly keeps its proportions, which is what normalise works from. */
    if (shift)
        for (int j = 0; j < size; j++)
            row[j] /= (int64_t)1 << shift;
}

/* Folds the taps outside the source onto its first or last sample. */
static void fold_borders(int64_t *row, int32_t *pos, int size, int src_w)
{
    if (*pos < 0) {
        /* Going upwards, each target slot lies below j and has already been handled. With pos =
           -2, the row a b c d becomes a+b+c, d, 0, 0 at position 0. */
        for (int j = 1; j < size; j++) {
            int t = j + *pos < 0 ? 0 : j + *pos;
            row[t] += row[j];
            row[j] = 0;
        }
        *pos = 0;
    }
    if (*pos + size > src_w) {
        int shift = *pos + size - src_w;
        /* The mirror case runs downwards with the last slot staying put. For src_w = 10, pos = 8
           and four taps a b c d, shift is 2 and the row becomes 0, 0, a, b+c+d at position 6. */
        for (int j = size - 2; j >= 0; j--) {
            int t = j + shift > size - 1 ? size - 1 : j + shift;
            row[t] += row[j];
            row[j] = 0;
        }
        *pos = src_w - size;
    }
}

/* Normalises a row to the sum one with error carry; 0 when the row is empty. */
static int normalise(const int64_t *row, int16_t *out, int size, int one)
{
    int64_t sum = 0, carry = 0;

    for (int j = 0; j < size; j++)
        sum += row[j];
    /* s is the amount of coefficient worth one output unit. Zero or less cannot be divided by, so
       the row is reported as empty. */
    int64_t s = (sum + one / 2) / one;
    if (s <= 0)
        return 0;
    for (int j = 0; j < size; j++) {
        /* The rounding error of each tap goes into the next, holding the total at one. Three equal
           taps with one = 16384 are 5461.33 each and come out as 5461, 5462, 5461, which sum to
           16384. */
        int64_t v = row[j] + carry;
        int64_t q = v > 0 ? (v + (s >> 1)) / s : (v - (s >> 1)) / s;
        out[j] = (int16_t)q;
        carry = v - q * s;
    }
    return 1;
}

/* Builds, for each destination sample, a first source position and a row of taps summing to one.
   step is source samples per destination sample in 16.16. Returns 0 and hands both arrays to the
   caller, or -1 with the outputs NULL and the work arrays released. Vertical filters use it too,
   with heights in place of widths. */
int initFilter(int16_t **out_filter, int32_t **out_pos, int *out_size, int64_t step, int src_w, int dst_w,
               int one, uint32_t flags)
{
    int64_t *coef = NULL;
    int32_t *pos = NULL;
    int16_t *filter = NULL;
    int64_t size;

    *out_filter = NULL;
    *out_pos = NULL;
    *out_size = 0;
    if (src_w < 1 || dst_w < 1 || step < 0)
        return -1;
    pos = alloc_array((uint64_t)dst_w + 1, sizeof(*pos));
    if (!pos)
        return -1;

    /* Within 9/65536 of 1:1 any algorithm becomes a plain copy. Sizes may still differ slightly:
       9999 to 10000 gives step 65529, and fold_borders pulls the last position back to 9998. */
    if (abs64(step - 65536) < 10) {
        size = 1;
        if (!(coef = alloc_array((uint64_t)dst_w, sizeof(*coef))))
            goto fail;
        for (int i = 0; i < dst_w; i++) {
            pos[i] = i;
            coef[i] = ONE54;
        }
    } else if (flags & KSLCOM_SWS_POINT) {
        /* x is the centre of the destination sample measured from the source's left edge, so its
           whole part is the sample it falls in. A step of 2.0 picks samples 1, 3, 5. */
        int64_t x = step / 2;
        size = 1;
        if (!(coef = alloc_array((uint64_t)dst_w, sizeof(*coef))))
            goto fail;
        for (int i = 0; i < dst_w; i++, x += step) {
            pos[i] = (int32_t)(x >> 16);
            coef[i] = ONE54;
        }
    } else if ((step <= 65536 && (flags & KSLCOM_SWS_AREA)) || (flags & KSLCOM_SWS_FAST_BILINEAR)) {
        /* Here x is measured from the centre of source sample 0, and each weight falls linearly
           with distance. At step 0.5 the first x is -0.25: pos is -1 with weights 0.25 and 0.75,
           and fold_borders later moves the first onto sample 0. */
        int64_t x = step / 2 - 32768;
        size = 2;
        if (!(coef = alloc_array((uint64_t)dst_w * 2, sizeof(*coef))))
            goto fail;
        for (int i = 0; i < dst_w; i++, x += step) {
            pos[i] = (int32_t)(x >> 16);
            for (int j = 0; j < 2; j++) {
                int64_t c = ONE54 - abs64((int64_t)(pos[i] + j) * 65536 - x) * ((int64_t)1 << 38);
                coef[2 * i + j] = c < 0 ? 0 : c;
            }
        }
    } else {
        int factor = size_factor(flags);
        /* The window is capped at src_w - 2 below, so a source of two samples or fewer would leave
           no taps. */
        if (!factor || src_w <= 2)
            goto fail;
        /* Enlarging uses a fixed window; reducing widens it by the ratio, rounded up. Bicubic from
           1920 to 960 gives 1 + 8 = 9 taps, against 5 when enlarging. */
        size = step <= 65536 ? 1 + factor : 1 + ((int64_t)factor * src_w + dst_w - 1) / dst_w;
        if (size > src_w - 2)
            size = src_w - 2;
        if (!(coef = alloc_array((uint64_t)dst_w * (uint64_t)size, sizeof(*coef))))
            goto fail;
        /* x is twice the centre of the destination sample, in 1/65536 source samples. */
        int64_t x = step - 65536;
        for (int i = 0; i < dst_w; i++, x += 2 * step) {
            /* Places the window around the centre, one source sample being 131072 in x's units.
               With step 2.0 and 9 taps, x starts at 65536 (sample 0.5) and pos[0] is -3. Positions
               outside the source are allowed until fold_borders runs. */
            pos[i] = (int32_t)((x - (size - 2) * 65536) / 131072);
            for (int64_t j = 0; j < size; j++) {
                int64_t d = abs64((pos[i] + j) * 131072 - x) << 13;
                /* When reducing, distances are converted to destination samples, which stretches
                   the shape over src_w / dst_w source samples and averages detail the output
                   cannot hold. */
                if (step > 65536)
                    d = mul_div(d, dst_w, src_w);
                coef[(size_t)i * (size_t)size + (size_t)j] = shape(flags, d, step);
            }
        }
    }

    int n = (int)size;
    int new_size = trim(coef, pos, n, dst_w);
    if (new_size > MAX_TAPS)
        goto fail;
    if (!(filter = alloc_array(((uint64_t)dst_w + 1) * (uint64_t)new_size, sizeof(*filter))))
        goto fail;
    /* coef rows are still n apart while filter rows are packed at new_size. Range reduction comes
       before folding because folding adds coefficients together, and normalising comes last so
       that folded weights count towards the sum. */
    for (int i = 0; i < dst_w; i++) {
        int64_t *row = coef + (size_t)i * (size_t)n;
        keep_in_range(row, new_size);
        fold_borders(row, &pos[i], new_size, src_w);
        if (!normalise(row, filter + (size_t)i * (size_t)new_size, new_size, one))
            goto fail;
    }
    /* The extra entry repeats the last one, so index dst_w reads a valid position and row. */
    pos[dst_w] = pos[dst_w - 1];
    memcpy(filter + (size_t)dst_w * (size_t)new_size, filter + (size_t)(dst_w - 1) * (size_t)new_size,
           (size_t)new_size * sizeof(*filter));

    kslcom_free(coef);
    *out_filter = filter;
    *out_pos = pos;
    *out_size = new_size;
    return 0;

fail:
    kslcom_free(filter);
    kslcom_free(coef);
    kslcom_free(pos);
    return -1;
}

static void free_filter(struct kslcom_sws_filter *f)
{
    kslcom_free(f->coeff);
    kslcom_free(f->pos);
    f->coeff = NULL;
    f->pos = NULL;
}

/* size counts distinct lines, not array entries. The second half repeats the same pointers, so
   freeing it as well would free each line twice. */
static void free_ring(int16_t **ring, int size)
{
    if (!ring)
        return;
    for (int i = 0; i < size; i++)
        kslcom_free(ring[i]);
    kslcom_free(ring);
}

/* Also releases a partly built context: getContext clears it first, so unset rings are NULL with
   size 0. The SIMD release comes first, while the filters and rings still exist, and on that
   failure path it runs without a preceding prepare. */
void kslcom_sws_freeContext(kslcom_sws_context *c)
{
    if (!c)
        return;
#ifdef KSLCOM_SIMD
    kslcom_simd_sws_release(c);
#endif
    free_ring(c->lum_ring, c->lum_ring_size);
    free_ring(c->chr_ring, c->chr_ring_size);
    free_filter(&c->h_lum);
    free_filter(&c->h_chr);
    free_filter(&c->v_lum);
    free_filter(&c->v_chr);
    kslcom_free(c);
}

/* Both halves of the array name the same size lines, allocated once. */
static int16_t **alloc_ring(int size, size_t line_bytes, int fill)
{
    int16_t **ring = alloc_array(2 * (uint64_t)size, sizeof(*ring));
    if (!ring)
        return NULL;
    memset(ring, 0, 2 * (size_t)size * sizeof(*ring));
    for (int i = 0; i < size; i++) {
        if (!(ring[i] = kslcom_malloc(line_bytes))) {
            free_ring(ring, i);
            return NULL;
        }
        memset(ring[i], fill, line_bytes);
        ring[i + size] = ring[i];
    }
    return ring;
}

static int samples_per_pixel(int layout)
{
    switch (layout) {
    case KSLCOM_SWS_I420:
    case KSLCOM_SWS_Y8:
    case KSLCOM_SWS_NV12:
        return 1;
    case KSLCOM_SWS_YUY2:
    case KSLCOM_SWS_2VUY:
        return 2;
    default:
        return 3;
    }
}

/* Chooses by source layout alone, since getContext has required the destination layout to match.
   NV12 replaces just the vertical output stages and shares its horizontal ones with I420 and Y8. */
static void pick_stages(kslcom_sws_context *c)
{
    c->swScale = swScale_C;
    c->hcscale_fast = hcscale_fast_C;
    c->yuv2yuv1 = yuv2yuv1_C;
    c->yuv2yuvX = yuv2yuvX_C;
    switch (c->src_layout) {
    case KSLCOM_SWS_NV12:
        c->yuv2yuv1 = yuv2yuv1_nv12_C;
        c->yuv2yuvX = yuv2yuvX_nv12_C;
        c->hScale = hScale_C;
        c->hyscale_fast = hyscale_fast_C;
        break;
    case KSLCOM_SWS_YUY2:
    case KSLCOM_SWS_2VUY:
        c->hScale = hScale_yuv422_C;
        c->hyscale_fast = hyscale_fast_yuv422_C;
        break;
    case KSLCOM_SWS_RGB24:
    case KSLCOM_SWS_BGR24:
        c->hScale = hScale_rgb24_C;
        c->hyscale_fast = hyscale_fast_rgb24_C;
        break;
    case KSLCOM_SWS_RGB8:
        c->hScale = hScale_bgr8_C;
        c->hyscale_fast = hyscale_fast_bgr8_C;
        break;
    case KSLCOM_SWS_RGB4:
        c->hScale = hScale_rgb4_C;
        c->hyscale_fast = hyscale_fast_rgb4_C;
        break;
    case KSLCOM_SWS_ARGB32:
        c->hScale = hScale_argb32_C;
        c->hyscale_fast = hyscale_fast_argb32_C;
        break;
    case KSLCOM_SWS_BGR16:
    case KSLCOM_SWS_RGB16:
        c->hScale = hScale_rgb16_C;
        c->hyscale_fast = hyscale_fast_rgb16_C;
        break;
    default: /* I420, Y8 */
        c->hScale = hScale_C;
        c->hyscale_fast = hyscale_fast_C;
        break;
    }
}

/* Requires exactly one algorithm bit and ignores other flags. It has to run on the caller's flags,
   before BICUBLIN gains a second bit. */
static int one_algorithm(uint32_t flags)
{
    int n = 0;
    for (size_t i = 0; i < sizeof(algorithms) / sizeof(algorithms[0]); i++)
        n += (flags & algorithms[i]) != 0;
    return n == 1;
}

/* Source samples per destination sample in 16.16, rounded to nearest: 1920 to 1280 gives 98304, or
   1.5. dst must not be zero. */
static int64_t step_of(int64_t src, int64_t dst)
{
    return ((src << 16) + dst / 2) / dst;
}

/* Builds a context that the caller releases with kslcom_sws_freeContext, or returns NULL. Passing
   the size checks does not ensure success: a bicubic enlargement from a height of 2, for one, is
   still refused by initFilter. */
kslcom_sws_context *kslcom_sws_getContext(int src_w, int src_h, int src_layout, int dst_w, int dst_h,
                                          int dst_layout, uint32_t flags)
{
    kslcom_sws_context *c;
    int hs, vs;
    uint32_t lum_flags = flags, chr_flags = flags;

    /* Each output stage reads the ring in its own layout, so the two must agree. */
    if (!getSubSampleFactors(src_layout, &hs, &vs) || dst_layout != src_layout || !one_algorithm(flags))
        return NULL;
    if (src_w < 4 || src_w > KSLCOM_SWS_MAX_WIDTH || dst_w < 8 || dst_w > KSLCOM_SWS_MAX_WIDTH || src_h < 1 ||
        dst_h < 1)
        return NULL;

    if (!(c = kslcom_malloc(sizeof(*c))))
        return NULL;
    memset(c, 0, sizeof(*c));
    c->src_w = src_w;
    c->src_h = src_h;
    c->dst_w = dst_w;
    c->dst_h = dst_h;
    c->src_layout = src_layout;
    c->dst_layout = dst_layout;
    /* The stored copy loses bit 24 and bits 28 to 31; the decisions below use the argument as
       passed. */
    c->flags = flags & 0x0EFFFFFFu;

    c->lum_x_inc = step_of(src_w, dst_w);
    c->lum_y_inc = step_of(src_h, dst_h);

    getSubSampleFactors(src_layout, &c->src_h_shift, &c->src_v_shift);
    getSubSampleFactors(dst_layout, &c->dst_h_shift, &c->dst_v_shift);
    /* Packed RGB can take chroma from half the columns when the output has no more than half the
       source width: 1920 to 960 does, 1920 to 1280 does not. The shift must be settled before
       chr_src_w and the chroma step are derived from it. */
    if (is_packed_rgb(src_layout) &&
        ((dst_w >> c->dst_h_shift) <= src_w / 2 || (flags & (KSLCOM_SWS_FAST_BILINEAR | KSLCOM_SWS_POINT))))
        c->src_h_shift = 1;
    c->chr_src_w = (int32_t)ceil_shift(src_w, c->src_h_shift);
    c->chr_src_h = (int32_t)ceil_shift(src_h, c->src_v_shift);
    c->chr_dst_w = (int32_t)ceil_shift(dst_w, c->dst_h_shift);
    c->chr_dst_h = (int32_t)ceil_shift(dst_h, c->dst_v_shift);
    c->chr_x_inc = step_of(c->chr_src_w, c->chr_dst_w);
    c->chr_y_inc = step_of(c->chr_src_h, c->chr_dst_h);

    if (flags & KSLCOM_SWS_BICUBLIN) {
        lum_flags |= KSLCOM_SWS_BICUBIC;
        chr_flags |= KSLCOM_SWS_BILINEAR;
    }
    /* Horizontal taps sum to 16384 and vertical ones to 4096. The first failure skips the rest,
       and the cleared context lets freeContext release what was built. */
    if (initFilter(&c->h_lum.coeff, &c->h_lum.pos, &c->h_lum.size, c->lum_x_inc, src_w, dst_w, 16384, lum_flags) ||
        initFilter(&c->h_chr.coeff, &c->h_chr.pos, &c->h_chr.size, c->chr_x_inc, c->chr_src_w, c->chr_dst_w, 16384,
                   chr_flags) ||
        initFilter(&c->v_lum.coeff, &c->v_lum.pos, &c->v_lum.size, c->lum_y_inc, src_h, dst_h, 4096, lum_flags) ||
        initFilter(&c->v_chr.coeff, &c->v_chr.pos, &c->v_chr.size, c->chr_y_inc, c->chr_src_h, c->chr_dst_h, 4096,
                   chr_flags))
        goto fail;

    /* Rings large enough for the lines of one destination row, luma and
     * chroma fetched together. */
    int lum_size = c->v_lum.size, chr_size = c->v_chr.size, v = c->src_v_shift;
    c->lum_ring_size = lum_size;
    c->chr_ring_size = chr_size;
    for (int i = 0; i < dst_h; i++) {
        /* Maps a luma row to its chroma row, in 64 bits so the product cannot overflow: with 1080
           rows and 540 chroma rows, row 7 uses chroma row 3. */
        int ci = (int)((int64_t)i * c->chr_dst_h / dst_h);
        int64_t lum_first = c->v_lum.pos[i], chr_first = c->v_chr.pos[ci];
        int64_t next = lum_first + lum_size - 1, chr_next = (chr_first + chr_size - 1) << v;
        if (chr_next > next)
            next = chr_next;
        next &= ~(((int64_t)1 << v) - 1);
        if (lum_first + c->lum_ring_size < next)
            c->lum_ring_size = (int)(next - lum_first);
        if (chr_first + c->chr_ring_size < (next >> v))
            c->chr_ring_size = (int)((next >> v) - chr_first);
    }

    int spp = samples_per_pixel(src_layout);
    /* Layouts with one sample per pixel use a fixed line size; the others scale with the output
       width plus one spare pixel. RGB24 at 1280 wide takes 3 * 1281 * 2 = 7686 bytes. */
    size_t lum_line = spp == 1 ? KSLCOM_SWS_LUMA_LINE_BYTES : (size_t)spp * ((size_t)dst_w + 1) * sizeof(int16_t);
    int ring_sizes[2] = { c->lum_ring_size, c->chr_ring_size };
    c->lum_ring_size = c->chr_ring_size = 0; /* nothing to free until allocated */
    if (!(c->lum_ring = alloc_ring(ring_sizes[0], lum_line, 0)))
        goto fail;
    c->lum_ring_size = ring_sizes[0];
    /* The byte fill makes each 16-bit chroma entry start as 0x4040, while the luma lines start at
       zero. */
    if (!(c->chr_ring = alloc_ring(ring_sizes[1], KSLCOM_SWS_CHROMA_LINE_BYTES, 0x40)))
        goto fail;
    c->chr_ring_size = ring_sizes[1];

    pick_stages(c);
    if (src_layout == KSLCOM_SWS_RGB8)
        memcpy(c->palette, kslcom_sws_palette_rgb8, sizeof(kslcom_sws_palette_rgb8));
    else if (src_layout == KSLCOM_SWS_RGB4)
        memcpy(c->palette, kslcom_sws_palette_rgb4, sizeof(kslcom_sws_palette_rgb4));
#ifdef KSLCOM_SIMD
    /* Comes last, when the filters, rings, palette and C stage pointers are all in place. */
    kslcom_simd_sws_prepare(c);
#endif
    return c;

fail:
    kslcom_sws_freeContext(c);
    return NULL;
}
