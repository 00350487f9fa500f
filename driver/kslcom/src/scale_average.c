/* Box-average scaling of Y8, RGB24 and BGR24: each output sample is the
 * average of the source area it covers, with weights in 1/128 of a pixel.
 * Every byte of a pixel is a channel of its own. Sums are 64-bit: they grow
 * with the product of the two reduction factors. */
#include "kslcom_scale.h"
#include "kslcom_simd.h"

/* Column value S(x) of one, two or n + 2 blended lines, and its weight T. */
struct columns {
    const uint8_t *line;
    size_t len; /* bytes from one source line to the next */
    int lines;  /* 1, 2, or 3 for the multi-line blend */
    /* Weights of the first and last line; only their proportion to the total matters. Lines
       between them weigh 128 each. */
    int64_t w1, w2;
    int n;
    /* Sum of the line weights: the part of the divisor that undoes the vertical blend. */
    int64_t total;
    int px; /* bytes per pixel */
};

/* The value stays undivided, so rounding down happens once, in divide. Bytes 10, 20, 30 with w1 =
   64, n = 1 and w2 = 32 give 640 + 2560 + 960 = 4160; over T = 224 that is 18. */
static inline __attribute__((always_inline)) int64_t column(const struct columns *c, int64_t x, int ch)
{
    const uint8_t *p = c->line + (size_t)x * (size_t)c->px + (size_t)ch;

    if (c->lines == 1)
        return p[0];
    if (c->lines == 2)
        return c->w1 * p[0] + c->w2 * p[c->len];
    int64_t mid = 0;
    for (int m = 1; m <= c->n; m++)
        mid += p[(size_t)m * c->len];
    return c->w1 * p[0] + 128 * mid + c->w2 * p[(size_t)(c->n + 1) * c->len];
}

/* floor(128 x a / d) for a >= 0, without overflow. */
static inline int64_t frac128(int64_t a, int64_t d)
{
    /* Splitting off the whole part keeps 128 x a from overflowing: a = 7, d = 3 gives 256 + 42 =
       298. */
    return 128 * (a / d) + 128 * (a % d) / d;
}

/* floor(128 x i x num / den) for i = 0, 1, 2, ..., one step at a time: no
 * division per pixel. */
struct steps {
    /* q is the current quotient and r its remainder, kept below den; dq and dr are what one step
       adds to them. */
    int64_t q, r, dq, dr, den;
};

static inline void steps_init(struct steps *s, int64_t num, int64_t den)
{
    s->q = 0;
    s->r = 0;
    s->dq = 128 * num / den;
    s->dr = 128 * num % den;
    s->den = den;
}

/* r and dr are both below den, so one carry is enough. The first call returns the value for i = 1:
   with num = 5 and den = 3 the calls give 213, 426, 640. */
static inline int64_t steps_next(struct steps *s)
{
    s->q += s->dq;
    s->r += s->dr;
    if (s->r >= s->den) {
        s->q++;
        s->r -= s->den;
    }
    return s->q;
}

/* Division by a divisor fixed for a line, as a multiply: m = (2^64 - 1) / d
 * gives the quotient or one less, and one step corrects it. Exact for every
 * dividend. */
struct divider {
    uint64_t d, m;
};

static inline struct divider divider_of(int64_t d)
{
    struct divider v = { (uint64_t)d, ~(uint64_t)0 / (uint64_t)d };
    return v;
}

/* High word of a 64 x 64-bit product from 32-bit halves (no wider type in
 * the module). */
static inline uint64_t mul_high(uint64_t a, uint64_t b)
{
    uint64_t a0 = (uint32_t)a, a1 = a >> 32, b0 = (uint32_t)b, b1 = b >> 32;
    uint64_t p00 = a0 * b0, p01 = a0 * b1, p10 = a1 * b0, p11 = a1 * b1;
    uint64_t mid = (p00 >> 32) + (uint32_t)p01 + (uint32_t)p10;
    return p11 + (p01 >> 32) + (p10 >> 32) + (mid >> 32);
}

static inline uint8_t divide(int64_t sum, const struct divider *v)
{
    /* sum is never negative, and it is at most 255 x d because the weights add up to d, so the
       quotient fits a byte. The correction matters for exact multiples: 10 / 5 first gives 1 with
       5 left over, and becomes 2. */
    uint64_t n = (uint64_t)sum, q = mul_high(n, v->m);
    if (n - q * v->d >= v->d)
        q++;
    return (uint8_t)q;
}

/* Column values of a blend, computed once each for a run of columns. */
#define BLEND_COLUMNS 96 /* 1152 bytes of stack for RGB24 */

/* Needs room for n x px values in out and a blend of at least two lines. average_line has checked
   that 255 x T fits 32 bits, so no sum here can wrap. */
static inline __attribute__((always_inline)) void blend_columns(const struct columns *c, uint32_t *out, int64_t x0,
                                                                int64_t n)
{
    size_t bytes = (size_t)n * (size_t)c->px;
    const uint8_t *p = c->line + (size_t)x0 * (size_t)c->px;
    uint32_t w1 = (uint32_t)c->w1, w2 = (uint32_t)c->w2;

    if (c->lines == 2) {
        const uint8_t *p1 = p + c->len;
#ifdef KSLCOM_SIMD
        if (kslcom_simd_blend2(out, p, p1, bytes, w1, w2))
            return;
#endif
        for (size_t i = 0; i < bytes; i++)
            out[i] = w1 * p[i] + w2 * p1[i];
        return;
    }
    for (size_t i = 0; i < bytes; i++)
        out[i] = w1 * p[i];
    for (int m = 1; m <= c->n; m++) {
        const uint8_t *pm = p + (size_t)m * c->len;
        for (size_t i = 0; i < bytes; i++)
            out[i] += 128u * pm[i];
    }
    const uint8_t *pl = p + (size_t)(c->n + 1) * c->len;
    for (size_t i = 0; i < bytes; i++)
        out[i] += w2 * pl[i];
}

/* The shrinking rule of average_line over blended lines, whose column
 * values fit 32 bits: they are blended a run at a time. A pixel wider than
 * a run takes its columns one by one. */
static inline __attribute__((always_inline)) void average_shrink_blend(const struct columns *c, uint8_t *dst,
                                                                       int64_t W, int64_t D)
{
    const int px = c->px;
    const int64_t T = c->total;
#ifdef KSLCOM_SIMD
    if (px == 3 && c->lines == 2 &&
        kslcom_simd_box_shrink3(dst, c->line, c->line + c->len, W, D, (uint32_t)c->w1, (uint32_t)c->w2))
        return;
#endif
    uint32_t cols[BLEND_COLUMNS * 3];
    struct steps st;
    steps_init(&st, W, D);
    /* An output pixel spans tw_low or tw_low + 1 units of 1/128 pixel. W = 5, D = 3 gives borders
       213, 426, 640, so spans of 213, 213 and 214, and a divider for each width is prepared. */
    int64_t q = 0, tw_low = 128 * W / D, x0 = 0, x1 = 0;
    struct divider tw_div[2] = { divider_of(tw_low * T), divider_of((tw_low + 1) * T) };

    for (int64_t j = 0; j < D; j++) {
        int64_t next = steps_next(&st), f = q >> 7, e = next >> 7;
        /* Pixel f is covered from q to its right edge, pixel e up to next. With W = 5, D = 3 the
           second output has f = 1, e = 3, wf = 43, wl = 42, and pixel 2 counts 128: 213 in all. At
           the line's end e equals W, so wl is 0 and that column is not read. */
        int64_t wf = 128 * (f + 1) - q, wl = e < W ? next - 128 * e : 0, last = e < W ? e : W - 1;
        const struct divider *div = &tw_div[next - q - tw_low];
        q = next;
        if (last - f + 1 > BLEND_COLUMNS) {
            for (int ch = 0; ch < px; ch++) {
                int64_t sum = wf * column(c, f, ch);
                for (int64_t x = f + 1; x < e; x++)
                    sum += 128 * column(c, x, ch);
                if (e < W)
                    sum += wl * column(c, e, ch);
                dst[(size_t)j * (size_t)px + (size_t)ch] = divide(sum, div);
            }
            continue;
        }
        /* f never moves backwards, so a new run starts at f. It always reaches last, as only spans
           of at most 96 columns get here; x0 = x1 = 0 forces the first fill. */
        if (f < x0 || last >= x1) {
            x0 = f;
            x1 = W - x0 < BLEND_COLUMNS ? W : x0 + BLEND_COLUMNS;
            blend_columns(c, cols, x0, x1 - x0);
        }
        const uint32_t *s0 = cols + (size_t)(f - x0) * (size_t)px;
        for (int ch = 0; ch < px; ch++) {
            const uint32_t *sc = s0 + ch;
            int64_t sum = wf * (int64_t)sc[0];
            for (int64_t x = 1; x < e - f; x++)
                sum += 128 * (int64_t)sc[(size_t)x * (size_t)px];
            if (e < W)
                sum += wl * (int64_t)sc[(size_t)(e - f) * (size_t)px];
            dst[(size_t)j * (size_t)px + (size_t)ch] = divide(sum, div);
        }
    }
}

/* Blends vertically through column and horizontally in the same pass, dividing once by the product
   of both weights. Whole ratios have their own branches because no pixel is split there; the
   others weigh border pixels in 1/128. */
static inline __attribute__((always_inline)) void average_line(const struct columns *c, uint8_t *dst, int src_w,
                                                               int dst_w)
{
    const int64_t W = src_w, D = dst_w, T = c->total;
    const int px = c->px;

#define OUT(j, ch) dst[(size_t)(j) * (size_t)px + (size_t)(ch)]
    if (D == W) {
        struct divider t = divider_of(T);
        for (int64_t x = 0; x < W; x++)
            for (int ch = 0; ch < px; ch++)
                OUT(x, ch) = divide(column(c, x, ch), &t);
    } else if (D < W && W % D == 0) {
        /* Every source pixel counts whole, so the factor 128 cancels and the divisor is just k x
           T. */
        int64_t k = W / D;
        struct divider kt = divider_of(k * T);
        for (int64_t j = 0; j < D; j++)
            for (int ch = 0; ch < px; ch++) {
                int64_t sum = 0;
                for (int64_t x = j * k; x < j * k + k; x++)
                    sum += column(c, x, ch);
                OUT(j, ch) = divide(sum, &kt);
            }
    } else if (D < W && c->lines > 1 && 255 * T <= 0xFFFFFFFFll) {
        /* 255 x T is the largest column value, and the run buffer holds 32-bit entries. A single
           line needs no blending, so it takes the general branch below. */
        average_shrink_blend(c, dst, W, D);
    } else if (D < W) {
        /* a = j x W; q = floor(128 a / D), next = floor(128 (a + W) / D).
         * The weights of a pixel add up to next - q, which is one of two
         * values: one divider for each. */
        struct steps st;
        steps_init(&st, W, D);
        int64_t q = 0, tw_low = 128 * W / D;
        struct divider tw_div[2] = { divider_of(tw_low * T), divider_of((tw_low + 1) * T) };
        for (int64_t j = 0; j < D; j++) {
            int64_t next = steps_next(&st), f = q >> 7, e = next >> 7;
            int64_t wf = 128 * (f + 1) - q, wl = e < W ? next - 128 * e : 0;
            const struct divider *div = &tw_div[next - q - tw_low];
            for (int ch = 0; ch < px; ch++) {
                int64_t sum = wf * column(c, f, ch);
                for (int64_t x = f + 1; x < e; x++)
                    sum += 128 * column(c, x, ch);
                if (e < W)
                    sum += wl * column(c, e, ch);
                OUT(j, ch) = divide(sum, div);
            }
            q = next;
        }
    } else if (D % W == 0) {
        int64_t k = D / W;
        struct divider t = divider_of(T);
        for (int64_t i = 0; i < W; i++)
            for (int ch = 0; ch < px; ch++) {
                uint8_t v = divide(column(c, i, ch), &t);
                for (int64_t p = i * k; p < i * k + k; p++)
                    OUT(p, ch) = v;
            }
    } else {
        /* R = floor(128 i D / W): pixel p = R >> 7 takes r = R & 127 of the
         * previous source pixel. */
        int64_t k = D / W;
        /* t serves outputs inside one source pixel, t128 those on a border. W = 2, D = 3 has its
           border at 192: output 0 is the first pixel, output 1 mixes both with weights 64 and 64,
           output 2 is the second pixel. */
        struct divider t = divider_of(T), t128 = divider_of(128 * T);
        struct steps st;
        steps_init(&st, D, W);
        for (int ch = 0; ch < px; ch++) {
            uint8_t v = divide(column(c, 0, ch), &t);
            for (int64_t p = 0; p < k; p++)
                OUT(p, ch) = v;
        }
        int64_t R = steps_next(&st);
        for (int64_t i = 1; i < W; i++) {
            int64_t next = steps_next(&st), p = R >> 7, r = R & 127, end = next >> 7;
            for (int ch = 0; ch < px; ch++) {
                int64_t prev = column(c, i - 1, ch), s = column(c, i, ch);
                OUT(p, ch) = divide(r * prev + (128 - r) * s, &t128);
                uint8_t v = divide(s, &t);
                for (int64_t n = p + 1; n < end; n++)
                    OUT(n, ch) = v;
            }
            R = next;
        }
    }
#undef OUT
}

/* Inlined with constant lines and px, so each public line function can get loops fitted to its own
   case; the same holds for line2 and line3. T is 1, as one line needs no weights. */
static inline __attribute__((always_inline)) void line1(const uint8_t *src, uint8_t *dst, int src_w, int dst_w,
                                                        int px)
{
    struct columns c = { .line = src, .lines = 1, .total = 1, .px = px };
    average_line(&c, dst, src_w, dst_w);
}

static inline __attribute__((always_inline)) void line2(const uint8_t *src, uint8_t *dst, int src_w, int dst_w,
                                                        int w1, int w2, size_t len, int px)
{
    struct columns c = { .line = src, .len = len, .lines = 2, .w1 = w1, .w2 = w2, .total = w1 + w2, .px = px };
    average_line(&c, dst, src_w, dst_w);
}

static inline __attribute__((always_inline)) void line3(const uint8_t *src, uint8_t *dst, int src_w, int dst_w,
                                                        int w1, int w2, int n, size_t len, int px)
{
    struct columns c = { .line = src, .len = len, .lines = 3, .w1 = w1, .w2 = w2, .n = n,
                         .total = (int64_t)w1 + w2 + 128 * (int64_t)n, .px = px };
    average_line(&c, dst, src_w, dst_w);
}

void kslcom_scale_average_line_y8_1(const uint8_t *src, uint8_t *dst, int src_w, int dst_w)
{
    line1(src, dst, src_w, dst_w, 1);
}

void kslcom_scale_average_line_y8_2(const uint8_t *src, uint8_t *dst, int src_w, int dst_w, int w1, int w2,
                                    size_t line_len)
{
    line2(src, dst, src_w, dst_w, w1, w2, line_len, 1);
}

void kslcom_scale_average_line_y8_3(const uint8_t *src, uint8_t *dst, int src_w, int dst_w, int w1, int w2, int n,
                                    size_t line_len)
{
    line3(src, dst, src_w, dst_w, w1, w2, n, line_len, 1);
}

void kslcom_scale_average_line_rgb24_1(const uint8_t *src, uint8_t *dst, int src_w, int dst_w)
{
    line1(src, dst, src_w, dst_w, 3);
}

void kslcom_scale_average_line_rgb24_2(const uint8_t *src, uint8_t *dst, int src_w, int dst_w, int w1, int w2,
                                       size_t line_len)
{
    line2(src, dst, src_w, dst_w, w1, w2, line_len, 3);
}

void kslcom_scale_average_line_rgb24_3(const uint8_t *src, uint8_t *dst, int src_w, int dst_w, int w1, int w2,
                                       int n, size_t line_len)
{
    line3(src, dst, src_w, dst_w, w1, w2, n, line_len, 3);
}

/* The three differ in how many source lines feed an output line. The RGB24 set also serves BGR24,
   since channels never mix. */
struct average_lines {
    void (*one)(const uint8_t *src, uint8_t *dst, int src_w, int dst_w);
    void (*two)(const uint8_t *src, uint8_t *dst, int src_w, int dst_w, int w1, int w2, size_t line_len);
    void (*many)(const uint8_t *src, uint8_t *dst, int src_w, int dst_w, int w1, int w2, int n, size_t line_len);
};

static const struct average_lines y8_lines = {
    .one = kslcom_scale_average_line_y8_1,
    .two = kslcom_scale_average_line_y8_2,
    .many = kslcom_scale_average_line_y8_3,
};

static const struct average_lines rgb24_lines = {
    .one = kslcom_scale_average_line_rgb24_1,
    .two = kslcom_scale_average_line_rgb24_2,
    .many = kslcom_scale_average_line_rgb24_3,
};

/* A two-line blend: by the vector plan of the line geometry when there is
 * one. */
static void two_lines(const struct average_lines *fn, const void *plan, const uint8_t *src, uint8_t *dst, int W,
                      int D, int w1, int w2, size_t len)
{
#ifdef KSLCOM_SIMD
    if (plan && kslcom_simd_box_shrink(plan, dst, src, src + len, (uint32_t)w1, (uint32_t)w2))
        return;
#endif
    fn->two(src, dst, W, D, w1, w2, len);
}

/* Expects kslcom_scale's checks: sides of at least 1 and buffers that hold both images. When
   enlarging, the buffers must not overlap, because output lines are written before later source
   lines are read. The heights pick the source lines and their weights; the line functions handle
   the width. */
int kslcom_scale_average(const kslcom_image *src, kslcom_image *dst)
{
    uint32_t code = KSLCOM_FORMAT_CODE(src->format);
    if (code != KSLCOM_Y8 && code != KSLCOM_RGB24 && code != KSLCOM_BGR24)
        return 0;

    const struct average_lines *fn = code == KSLCOM_Y8 ? &y8_lines : &rgb24_lines;
    int px = code == KSLCOM_Y8 ? 1 : 3, W = src->width, D = dst->width;
    int64_t H = src->height, E = dst->height;
    size_t sl = (size_t)W * (size_t)px, dl = (size_t)D * (size_t)px;
    const uint8_t *s = src->data;
    uint8_t *d = dst->data;
    const void *plan = NULL;
#ifdef KSLCOM_SIMD
    struct kslcom_box_plan box_plan;
    /* The plan depends on the widths and pixel size only, so one serves all lines; NULL keeps
       two_lines on the scalar path. */
    if (kslcom_simd_box_plan(&box_plan, W, D, px))
        plan = &box_plan;
#endif
#define SRC(i) (s + (size_t)(i) * sl)
#define DST(j) (d + (size_t)(j) * dl)
/* Copies a finished output line to lines first to end - 1; nothing happens when the range is
   empty. */
#define REPEAT(from, first, end)                                                                                   \
    for (int64_t r = (first); r < (end); r++)                                                                     \
    memcpy(DST(r), DST(from), dl)

    if (E == H) {
        for (int64_t j = 0; j < E; j++)
            fn->one(SRC(j), DST(j), W, D);
    } else if (E > H && E % H == 0) {
        int64_t k = E / H;
        for (int64_t i = 0; i < H; i++) {
            fn->one(SRC(i), DST(i * k), W, D);
            REPEAT(i * k, i * k + 1, i * k + k);
        }
    } else if (E > H) {
        for (int64_t i = 0; i < H; i++) {
            int64_t a = i * E, p = a / H, c = 128 * (p + 1) - frac128(a, H), q = (a + E) / H;
            if (c < 128) {
                /* The line that straddles the border blends both source lines;
                 * a p + 1 past q - 1 is overwritten by the next source line. */
                two_lines(fn, plan, SRC(i - 1), DST(p), W, D, (int)(128 - c), (int)c, sl);
                fn->one(SRC(i), DST(p + 1), W, D);
                REPEAT(p + 1, p + 2, q);
            } else {
                fn->one(SRC(i), DST(p), W, D);
                REPEAT(p, p + 1, q);
            }
        }
    } else if (H % E == 0) {
        int64_t k = H / E;
        for (int64_t j = 0; j < E; j++) {
            /* Two lines weigh the same, so 1 and 1 do the work of 128 and 128; larger ratios have
               k - 2 full lines between the first and last. */
            if (k == 2)
                two_lines(fn, plan, SRC(2 * j), DST(j), W, D, 1, 1, sl);
            else
                fn->many(SRC(j * k), DST(j), W, D, 128, 128, (int)(k - 2), sl);
        }
    } else {
        for (int64_t j = 0; j < E; j++) {
            int64_t f, last, wf, wl;
            if (j < E - 1) {
                int64_t a = j * H, e = (a + H) / E;
                f = a / E;
                wf = 128 * (f + 1) - frac128(a, E);
                wl = frac128(a + H, E) - 128 * e;
                last = e;
                if (wf == 0) {
                    wf = 128;
                    f++;
                } else if (wl == 0) {
                    wl = 128;
                    last = e - 1;
                }
            } else {
                /* The last output line ends at the image's bottom edge, so the last source line
                   counts in full and no line H is read. */
                f = (E - 1) * H / E;
                last = H - 1;
                wf = 128 * (f + 1) - frac128((E - 1) * H, E);
                wl = 128;
            }
            if (last - f < 2)
                two_lines(fn, plan, SRC(f), DST(j), W, D, (int)wf, (int)wl, sl);
            else
                fn->many(SRC(f), DST(j), W, D, (int)wf, (int)wl, (int)(last - f - 1), sl);
        }
    }
#undef SRC
#undef DST
#undef REPEAT
    return 1;
}
