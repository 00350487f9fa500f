/* x86-64 vector paths of the filter scaler (AVX2; the horizontal filters
 * also AVX-512 with VBMI), bit-exact with the scalar stages.
 * Horizontal: each ring sample is a sum of up to 16 taps over source bytes.
 * A plan, made once per context, splits the samples into groups of 4, each
 * group one pair of taps per register lane: a group's bytes lie in one
 * 16-byte window of the row, are gathered by one shuffle, widened to 16
 * bits and summed with their coefficients by one multiply-add. The same
 * plan serves planar rows, NV12 chroma, the 4:2:2 orders and the 24- and
 * 32-bit RGB rows, whose taps are bytes apart by the pixel size; two rows
 * may share its shuffles and coefficients. Where a unit's two lanes can
 * read the halves of one 32-byte window, a second form of the plan takes
 * one load for them. ARGB32 rows at 3:2 whose filter repeats every two
 * pixels take a third form, its windows fixed and its shuffles and
 * coefficients held in registers. A filter or row that does not fit runs
 * the scalar code.
 * Vertical: 16 samples at a time, two lines per multiply-add. */
#include "kslcom_simd.h"

#ifdef KSLCOM_SIMD

#include <immintrin.h>

#include "kslcom_sws.h"

#define AVX2 __attribute__((target("avx2")))
/* Whole unrolling keeps the accumulators in registers. */
#define UNROLL _Pragma("GCC unroll 16")
#define SAMPLES_PER_BLOCK 16
#define MAX_PAIRS 8 /* taps up to 16 */

/* A block is 16 samples: 2 units of 8, each unit one register per pair of
 * taps, each register lane 4 samples. The group of a lane, its window and
 * its shuffle and coefficients, are stored in the order the kernel takes
 * them: block, unit, tap pair, lane. */
/* A block's windows count from its origin in the row; its data, which
 * blocks alike share, holds per unit and tap pair the two lanes' window
 * offsets, then the shuffles, then the coefficients. A filter that repeats
 * every few samples needs a few blocks' data, which stay cached where a
 * plan of the whole row would stream from memory. */
struct hblock {
    int32_t origin, start; /* first byte of the windows, first sample */
    const uint8_t *data;
};

struct wplan;

struct hplan {
    int call_dst_w, call_src_w; /* the stage call this plan serves */
    int samples, src_bytes, pairs, blocks;
    int in_range; /* every sum over 128 lies in 0 .. 32767: no clipping */
    struct hblock *block;
    uint8_t *data;
    struct wplan *wide;  /* the AVX-512 form of the same filter, or none */
    struct wplan *span;  /* the 32-byte form of the same filter, or none */
    struct pplan *period; /* the 3:2 ARGB32 form, or none */
};

/* The AVX-512 form: blocks of 32 samples, 2 units of 16, each unit's taps
 * in one 64-byte window of the row, gathered per tap pair by one byte
 * permute into words. A block's data holds the second unit's window offset
 * from the first's, then per unit and tap pair the permute and the
 * coefficients. */
#define WIDE_SAMPLES 32
#define WIDE_BYTES(pairs) (64 + 256 * (pairs))

struct wplan {
    int pairs, blocks;
    int first; /* of the 32-byte form: the first block of the plan it runs */
    struct hblock *block;
    uint8_t *data;
};

/* The 32-byte form, where the rows allow it: unit u lane l holds samples
 * 4 u + 8 l of the block, so that packing the units' sums gives them in
 * order, and each unit's lanes for a tap pair read the two halves of one
 * 32-byte window of the row: one load, where two 16-byte windows take two
 * and a lane insert, what limits the loop above. 8 samples on take about
 * 16 bytes on at the usual downscales of 24- and 32-bit rows. A block's
 * data holds per unit and tap pair the window offset, then the shuffle and
 * the coefficients. */
#define SPAN_HEAD 64 /* offsets of up to 8 pairs in 2 units */
#define SPAN_BYTES(pairs) (SPAN_HEAD + 128 * (pairs))

/* The 3:2 form of ARGB32 rows, where the filter repeats every two output
 * pixels: pixels o0 + 2i and o0 + 2i + 1 start at source pixels p0 + 3i and
 * p0 + 3i + 1 with two coefficient rows A and B of up to 3 taps. A period
 * of 16 output pixels (48 samples, three blocks of the 32-byte form) takes
 * 24 source pixels; its six units read windows at fixed offsets from the
 * period's first byte, and their lanes fall into three patterns, so three
 * shuffles and the coefficients of up to 2 tap pairs stay in registers
 * across the row, with no table loads. Tap pair 1 (tap 2) takes pair 0's
 * shuffle from a window two pixels on. */
#define PERIOD_UNITS 6
#define PERIOD_BYTES 96
#define PERIOD_SAMPLES 48
static const int period_base[PERIOD_UNITS] = { -1, 6, 30, 38, 62, 71 };
static const int period_pattern[PERIOD_UNITS] = { 0, 1, 1, 2, 2, 0 };

struct pplan {
    int32_t first; /* byte of the first period: 4 p0 */
    int start, end; /* samples 3 o0 .. 3 o0 + 48 periods */
    int periods, pairs;
    uint8_t shuf[3][32];
    int16_t coef[2][3][16]; /* tap pair, pattern */
};

/* Bytes of a block's data, and where its parts start. */
#define BLOCK_OFFSETS(pairs) 0
#define BLOCK_SHUFFLES(pairs) (16 * (pairs))
#define BLOCK_COEFFS(pairs) (80 * (pairs))
#define BLOCK_BYTES(pairs) (144 * (pairs))

/* Where sample q's taps come from: its coefficient row, the row's size, the
 * byte of its first tap and the bytes between taps. */
struct tap_source {
    const int16_t *row;
    int size;
    int32_t first;
    int stride;
};

typedef struct tap_source (*describe_fn)(const kslcom_sws_context *c, int q);

static void free_wide(struct wplan *w)
{
    if (!w)
        return;
    kslcom_free(w->block);
    kslcom_free(w->data);
    kslcom_free(w);
}

static void free_plan(struct hplan *p)
{
    if (!p)
        return;
    free_wide(p->wide);
    free_wide(p->span);
    kslcom_free(p->period);
    kslcom_free(p->block);
    kslcom_free(p->data);
    kslcom_free(p);
}

/* One group: 4 samples, taps 2k and 2k + 1, into its window start, shuffle
 * and coefficients; 0 when they do not lie in one 16-byte window of the
 * row. */
static int fill_group(const struct hplan *p, const struct tap_source t[4], int k, int32_t *base, uint8_t *shuf,
                      int16_t *coef)
{
    int32_t lo = 0x7FFFFFFF, hi = -1;
    for (int n = 0; n < 4; n++)
        for (int j = 2 * k; j < 2 * k + 2 && j < t[n].size; j++) {
            int32_t byte = t[n].first + t[n].stride * j;
            lo = byte < lo ? byte : lo;
            hi = byte > hi ? byte : hi;
        }
    if (hi < 0)
        lo = hi = 0; /* no taps here: any window, all zero */
    if (lo < 0 || hi >= p->src_bytes || hi - lo >= 16)
        return 0;
    *base = lo < p->src_bytes - 16 ? lo : p->src_bytes - 16;
    for (int n = 0; n < 4; n++)
        for (int m = 0; m < 2; m++) {
            int j = 2 * k + m, slot = 2 * n + m;
            if (j < t[n].size) {
                shuf[2 * slot] = (uint8_t)(t[n].first + t[n].stride * j - *base);
                coef[slot] = t[n].row[j];
            } else {
                shuf[2 * slot] = 0x80;
                coef[slot] = 0;
            }
            shuf[2 * slot + 1] = 0x80; /* zero high byte: the byte widened */
        }
    return 1;
}

/* One unit of the AVX-512 form: 16 samples from q into a window start,
 * permutes and coefficients; 0 when their taps do not lie in one 64-byte
 * window of the row. */
static int fill_wide_unit(const kslcom_sws_context *c, describe_fn describe, int q, int pairs, int src_bytes,
                          int32_t *base, uint8_t *d)
{
    struct tap_source t[16];
    int32_t lo = 0x7FFFFFFF, hi = -1;
    for (int n = 0; n < 16; n++) {
        t[n] = describe(c, q + n);
        for (int j = 0; j < t[n].size; j++) {
            int32_t byte = t[n].first + t[n].stride * j;
            lo = byte < lo ? byte : lo;
            hi = byte > hi ? byte : hi;
        }
    }
    if (hi < 0)
        lo = hi = 0;
    if (lo < 0 || hi >= src_bytes || hi - lo >= 64)
        return 0;
    *base = lo < src_bytes - 64 ? lo : src_bytes - 64;
    for (int k = 0; k < pairs; k++) {
        uint8_t *perm = d + 128 * k;
        int16_t *coef = (int16_t *)(perm + 64);
        for (int n = 0; n < 16; n++)
            for (int m = 0; m < 2; m++) {
                int j = 2 * k + m, slot = 2 * n + m;
                int in = j < t[n].size;
                perm[2 * slot] = in ? (uint8_t)(t[n].first + t[n].stride * j - *base) : 0;
                perm[2 * slot + 1] = 0; /* masked off: the byte widened */
                coef[slot] = in ? t[n].row[j] : 0;
            }
    }
    return 1;
}

static struct wplan *build_wide(const kslcom_sws_context *c, describe_fn describe, int samples, int src_bytes,
                                int pairs)
{
    if (samples < WIDE_SAMPLES || src_bytes < 64)
        return NULL;
    struct wplan *w = kslcom_malloc(sizeof(*w));
    if (!w)
        return NULL;
    memset(w, 0, sizeof(*w));
    w->pairs = pairs;
    w->blocks = (samples + WIDE_SAMPLES - 1) / WIDE_SAMPLES;
    const size_t bytes = WIDE_BYTES(pairs);
    w->block = kslcom_malloc((size_t)w->blocks * sizeof(*w->block));
    w->data = kslcom_malloc((size_t)w->blocks * bytes);
    if (!w->block || !w->data)
        goto fail;
    int distinct = 0;
    for (int b = 0; b < w->blocks; b++) {
        int start = b * WIDE_SAMPLES;
        if (start > samples - WIDE_SAMPLES)
            start = samples - WIDE_SAMPLES; /* the last block overlaps: same values again */
        uint8_t *d = w->data + (size_t)distinct * bytes;
        int32_t base[2];
        memset(d, 0, 64);
        for (int u = 0; u < 2; u++)
            if (!fill_wide_unit(c, describe, start + 16 * u, pairs, src_bytes, &base[u], d + 64 + 128 * pairs * u))
                goto fail;
        int32_t second = base[1] - base[0];
        memcpy(d, &second, sizeof(second));
        w->block[b].origin = base[0];
        w->block[b].start = start;
        const uint8_t *same = d;
        for (int back = 1; back <= 8 && back <= distinct; back++)
            if (!memcmp(d - (size_t)back * bytes, d, bytes)) {
                same = d - (size_t)back * bytes;
                break;
            }
        if (same == d)
            distinct++;
        w->block[b].data = same;
    }
    return w;

fail:
    free_wide(w);
    return NULL;
}

/* One unit of the 32-byte form: samples q .. q + 3 and q + 8 .. q + 11,
 * per tap pair into a window start, a shuffle and coefficients; 0 when the
 * lanes' taps do not lie in the halves of one 32-byte window of the row. */
static int fill_span_unit(const kslcom_sws_context *c, describe_fn describe, int q, int pairs, int src_bytes,
                          int32_t *base, uint8_t *d)
{
    struct tap_source t[8];
    for (int n = 0; n < 8; n++)
        t[n] = describe(c, q + n % 4 + 8 * (n / 4));
    for (int k = 0; k < pairs; k++) {
        /* Lane 1's bytes as if 16 bytes lower: both in one 16-byte span. */
        int32_t lo = 0x7FFFFFFF, hi = -0x7FFFFFFF;
        for (int n = 0; n < 8; n++)
            for (int j = 2 * k; j < 2 * k + 2 && j < t[n].size; j++) {
                int32_t byte = t[n].first + t[n].stride * j - 16 * (n / 4);
                lo = byte < lo ? byte : lo;
                hi = byte > hi ? byte : hi;
            }
        if (hi < lo)
            lo = hi = 0; /* no taps here: any window, all zero */
        int32_t b = lo < src_bytes - 32 ? lo : src_bytes - 32;
        if (b < 0 || hi - b >= 16)
            return 0;
        base[k] = b;
        uint8_t *shuf = d + 64 * k;
        int16_t *coef = (int16_t *)(d + 64 * k + 32);
        for (int n = 0; n < 8; n++)
            for (int m = 0; m < 2; m++) {
                int j = 2 * k + m, slot = 2 * n + m;
                if (j < t[n].size) {
                    shuf[2 * slot] = (uint8_t)(t[n].first + t[n].stride * j - 16 * (n / 4) - b);
                    coef[slot] = t[n].row[j];
                } else {
                    shuf[2 * slot] = 0x80;
                    coef[slot] = 0;
                }
                shuf[2 * slot + 1] = 0x80; /* zero high byte: the byte widened */
            }
    }
    return 1;
}

static struct wplan *build_span(const kslcom_sws_context *c, describe_fn describe, int samples, int src_bytes,
                                int pairs)
{
    if (samples < SAMPLES_PER_BLOCK || src_bytes < 32 || pairs > MAX_PAIRS)
        return NULL;
    struct wplan *w = kslcom_malloc(sizeof(*w));
    if (!w)
        return NULL;
    memset(w, 0, sizeof(*w));
    w->pairs = pairs;
    w->blocks = (samples + SAMPLES_PER_BLOCK - 1) / SAMPLES_PER_BLOCK;
    const size_t bytes = SPAN_BYTES(pairs);
    w->block = kslcom_malloc((size_t)w->blocks * sizeof(*w->block));
    w->data = kslcom_malloc((size_t)w->blocks * bytes);
    if (!w->block || !w->data)
        goto fail;
    /* The blocks at the ends of the row may not fit (lane 1 wants bytes
     * before the row's first): the plan's own form runs those. */
    int distinct = 0, all = w->blocks;
    w->first = -1;
    w->blocks = 0;
    for (int b = 0; b < all; b++) {
        int start = b * SAMPLES_PER_BLOCK;
        if (start > samples - SAMPLES_PER_BLOCK)
            start = samples - SAMPLES_PER_BLOCK; /* the last block overlaps: same values again */
        uint8_t *d = w->data + (size_t)distinct * bytes;
        int32_t *offsets = (int32_t *)d, origin = 0x7FFFFFFF;
        int fits = 1;
        memset(d, 0, SPAN_HEAD);
        for (int u = 0; u < 2 && fits; u++)
            fits = fill_span_unit(c, describe, start + 4 * u, pairs, src_bytes, offsets + pairs * u,
                                  d + SPAN_HEAD + 64 * pairs * u);
        if (!fits) {
            if (w->first < 0 && b < 2)
                continue;
            if (w->first >= 0 && b >= all - 2)
                break;
            goto fail;
        }
        if (w->first < 0)
            w->first = b;
        else if (b != w->first + w->blocks)
            goto fail; /* a gap inside the row */
        for (int g = 0; g < 2 * pairs; g++)
            origin = offsets[g] < origin ? offsets[g] : origin;
        for (int g = 0; g < 2 * pairs; g++)
            offsets[g] -= origin;
        struct hblock *blk = &w->block[w->blocks++];
        blk->origin = origin;
        blk->start = start;
        const uint8_t *same = d;
        for (int back = 1; back <= 8 && back <= distinct; back++)
            if (!memcmp(d - (size_t)back * bytes, d, bytes)) {
                same = d - (size_t)back * bytes;
                break;
            }
        if (same == d)
            distinct++;
        blk->data = same;
    }
    if (w->blocks < 4)
        goto fail; /* not worth a second form */
    return w;

fail:
    free_wide(w);
    return NULL;
}

/* Source pixel of output pixel o of a period, from the first's. */
static int period_pixel(int o)
{
    return 3 * (o / 2) + (o & 1);
}

/* Whether output pixel o follows the pattern that starts at o0: its first
 * source pixel and the coefficients of its kind. */
static int follows_period(const struct kslcom_sws_filter *f, int o0, int o)
{
    int r = o - o0;
    size_t size = (size_t)f->size;
    return f->pos[o] == f->pos[o0] + period_pixel(r) &&
           !memcmp(f->coeff + (size_t)o * size, f->coeff + (size_t)(o0 + (r & 1)) * size, size * sizeof(int16_t));
}

static struct pplan *build_period(const kslcom_sws_context *c, const struct hplan *p)
{
    const struct kslcom_sws_filter *f = &c->h_lum;
    const int d = c->dst_w, size = f->size;
    if (size > 3 || !p->in_range)
        return NULL;
    /* The first window starts a byte before the first source pixel. */
    int o0 = -1;
    for (int o = 0; o < 16 && o + 2 < d && o0 < 0; o++)
        if (f->pos[o] >= 1 && f->pos[o + 1] == f->pos[o] + 1 && f->pos[o + 2] == f->pos[o] + 3)
            o0 = o;
    if (o0 < 0)
        return NULL;
    const int32_t first = 4 * f->pos[o0];
    int periods = 0;
    for (;; periods++) {
        int from = o0 + 16 * periods, ok = 1;
        /* The last window, of unit 5's tap pair 1, ends 71 + 8 + 32 bytes on. */
        if (from + 16 > d || first + PERIOD_BYTES * periods + 111 > 4 * c->src_w)
            break;
        for (int o = from; o < from + 16 && ok; o++)
            ok = follows_period(f, o0, o);
        if (!ok)
            break;
    }
    if (periods < 2)
        return NULL;

    struct pplan *q = kslcom_malloc(sizeof(*q));
    if (!q)
        return NULL;
    memset(q, 0, sizeof(*q));
    q->first = first;
    q->start = 3 * o0;
    q->end = 3 * o0 + PERIOD_SAMPLES * periods;
    q->periods = periods;
    q->pairs = size > 2 ? 2 : 1;
    int filled[3] = { 0, 0, 0 };
    for (int m = 0; m < PERIOD_UNITS; m++) {
        uint8_t shuf[32];
        int16_t coef[2][16];
        const int lane0 = 16 * (m / 2) + 4 * (m % 2);
        for (int l = 0; l < 2; l++)
            for (int n = 0; n < 4; n++) {
                int s = lane0 + 8 * l + n, o = s / 3, ch = s % 3;
                const int16_t *row = f->coeff + (size_t)(o0 + (o & 1)) * (size_t)size;
                for (int j = 0; j < 2; j++) {
                    int at = 4 * (period_pixel(o) + j) + 1 + ch - period_base[m] - 16 * l;
                    int slot = 8 * l + 2 * n + j;
                    if (at < 0 || at > 15) {
                        kslcom_free(q);
                        return NULL;
                    }
                    shuf[2 * slot] = (uint8_t)at;
                    shuf[2 * slot + 1] = 0x80; /* zero high byte: the byte widened */
                    coef[0][slot] = j < size ? row[j] : 0;
                    coef[1][slot] = j == 0 && size > 2 ? row[2] : 0;
                }
            }
        int pat = period_pattern[m];
        if (!filled[pat]) {
            memcpy(q->shuf[pat], shuf, sizeof(shuf));
            memcpy(q->coef[0][pat], coef[0], sizeof(coef[0]));
            memcpy(q->coef[1][pat], coef[1], sizeof(coef[1]));
            filled[pat] = 1;
        } else if (memcmp(q->shuf[pat], shuf, sizeof(shuf)) || memcmp(q->coef[0][pat], coef[0], sizeof(coef[0])) ||
                   memcmp(q->coef[1][pat], coef[1], sizeof(coef[1]))) {
            kslcom_free(q);
            return NULL;
        }
    }
    return q;
}

static struct hplan *build_plan(const kslcom_sws_context *c, describe_fn describe, int samples, int src_bytes,
                                int call_dst_w, int call_src_w, int max_size)
{
    if (samples < SAMPLES_PER_BLOCK || src_bytes < 16 || max_size > 2 * MAX_PAIRS)
        return NULL;

    struct hplan *p = kslcom_malloc(sizeof(*p));
    if (!p)
        return NULL;
    memset(p, 0, sizeof(*p));
    p->call_dst_w = call_dst_w;
    p->call_src_w = call_src_w;
    p->samples = samples;
    p->src_bytes = src_bytes;
    p->pairs = (max_size + 1) / 2;
    p->blocks = (samples + SAMPLES_PER_BLOCK - 1) / SAMPLES_PER_BLOCK;

    const int pairs = p->pairs;
    const size_t bytes = BLOCK_BYTES(pairs);
    p->block = kslcom_malloc((size_t)p->blocks * sizeof(*p->block));
    p->data = kslcom_malloc((size_t)p->blocks * bytes);
    if (!p->block || !p->data)
        goto fail;

    int distinct = 0;
    for (int b = 0; b < p->blocks; b++) {
        int start = b * SAMPLES_PER_BLOCK;
        if (start > samples - SAMPLES_PER_BLOCK)
            start = samples - SAMPLES_PER_BLOCK; /* the last block overlaps: same values again */
        uint8_t *d = p->data + (size_t)distinct * bytes;
        int32_t *offsets = (int32_t *)(d + BLOCK_OFFSETS(pairs)), origin = 0x7FFFFFFF;
        for (int u = 0; u < 2; u++)
            for (int lane = 0; lane < 2; lane++) {
                struct tap_source t[4];
                for (int n = 0; n < 4; n++)
                    t[n] = describe(c, start + 8 * u + 4 * lane + n);
                for (int k = 0; k < pairs; k++) {
                    int at = u * pairs + k;
                    int32_t *base = &offsets[2 * at + lane];
                    if (!fill_group(p, t, k, base, d + BLOCK_SHUFFLES(pairs) + 32 * at + 16 * lane,
                                    (int16_t *)(d + BLOCK_COEFFS(pairs)) + 16 * at + 8 * lane))
                        goto fail;
                    origin = *base < origin ? *base : origin;
                }
            }
        for (int g = 0; g < 4 * pairs; g++)
            offsets[g] -= origin;
        p->block[b].origin = origin;
        p->block[b].start = start;
        /* A block like one of the few distinct ones before it shares its data. */
        const uint8_t *same = d;
        for (int back = 1; back <= 8 && back <= distinct; back++)
            if (!memcmp(d - (size_t)back * bytes, d, bytes)) {
                same = d - (size_t)back * bytes;
                break;
            }
        if (same == d)
            distinct++;
        p->block[b].data = same;
    }
    p->in_range = 1;
    for (int q = 0; q < samples && p->in_range; q++) {
        struct tap_source t = describe(c, q);
        int64_t sum = 0;
        for (int j = 0; j < t.size; j++) {
            p->in_range &= t.row[j] >= 0;
            sum += t.row[j];
        }
        p->in_range &= sum <= 16384; /* 255 x 16384 >> 7 = 32640 */
    }
    if (kslcom_cpu_features() & KSLCOM_CPU_AVX512VBMI)
        p->wide = build_wide(c, describe, samples, src_bytes, pairs);
    p->span = build_span(c, describe, samples, src_bytes, pairs);
    return p;

fail:
    free_plan(p);
    return NULL;
}

/* ---- sample descriptions by layout ---- */

static struct tap_source plane_luma(const kslcom_sws_context *c, int q)
{
    const struct kslcom_sws_filter *f = &c->h_lum;
    return (struct tap_source){ f->coeff + (size_t)q * (size_t)f->size, f->size, f->pos[q], 1 };
}

static struct tap_source plane_chroma(const kslcom_sws_context *c, int q)
{
    const struct kslcom_sws_filter *f = &c->h_chr;
    return (struct tap_source){ f->coeff + (size_t)q * (size_t)f->size, f->size, f->pos[q], 1 };
}

static struct tap_source nv12_chroma(const kslcom_sws_context *c, int q)
{
    const struct kslcom_sws_filter *f = &c->h_chr;
    int i = q / 2;
    return (struct tap_source){ f->coeff + (size_t)i * (size_t)f->size, f->size, 2 * f->pos[i] + (q & 1), 2 };
}

/* Ring order Y0 U Y1 V; source byte order Y0 U Y1 V (YUY2) or U Y0 V Y1. */
static struct tap_source yuv422(const kslcom_sws_context *c, int q)
{
    int o = c->src_layout == KSLCOM_SWS_2VUY, k = q / 4, m = q % 4;
    int chroma = o ? !(m & 1) : (m & 1);
    if (chroma) {
        const struct kslcom_sws_filter *f = &c->h_chr;
        int v = o ? m == 2 : m == 3;
        return (struct tap_source){ f->coeff + (size_t)k * (size_t)f->size, f->size,
                                    4 * f->pos[k] + 1 - o + 2 * v, 4 };
    }
    const struct kslcom_sws_filter *f = &c->h_lum;
    int i = 2 * k + (m >= 2);
    return (struct tap_source){ f->coeff + (size_t)i * (size_t)f->size, f->size, 2 * f->pos[i] + o, 2 };
}

static struct tap_source rgb24(const kslcom_sws_context *c, int q)
{
    const struct kslcom_sws_filter *f = &c->h_lum;
    int i = q / 3;
    return (struct tap_source){ f->coeff + (size_t)i * (size_t)f->size, f->size, 3 * f->pos[i] + q % 3, 3 };
}

static struct tap_source argb32(const kslcom_sws_context *c, int q)
{
    const struct kslcom_sws_filter *f = &c->h_lum;
    int i = q / 3;
    return (struct tap_source){ f->coeff + (size_t)i * (size_t)f->size, f->size, 4 * f->pos[i] + 1 + q % 3, 4 };
}

/* ---- frames halved both ways: plans ---- */

/* A filter that halves its samples with one kernel of non-negative weights
 * on samples 2i + first .. 2i + first + taps - 1, an end sample standing in
 * for those past it (which is what the folded border rows hold), as the
 * bilinear and area filters do at exactly 2:1. When the horizontal weights
 * are multiples of 128 the ring samples are exact, and both passes together
 * are one sum Y of the source bytes by the products of the two kernels'
 * weights, w and u below, each divided by a power of two: the output is
 * (Y + 2^(bits - 1)) >> bits with Y below 2^16. */
struct half_axis {
    int taps, first;
    int w[4];
    int shift; /* the power of two taken out of the weights */
};

struct half_plan {
    int px;     /* bytes per pixel: 1 planar, 2 NV12 chroma, 4 ARGB32 */
    int planes; /* 1, or 2 for NV12, 3 for I420 */
    struct half_axis h[2], v[2]; /* luma (or ARGB32), chroma */
    int bits[2];
    int16_t *line; /* the words a plane of the kernel 1 3 3 1 keeps between passes */
};

static int clamp_index(int x, int n)
{
    return x < 0 ? 0 : x >= n ? n - 1 : x;
}

static int64_t filter_weight(const struct kslcom_sws_filter *f, int i, int p)
{
    int j = p - f->pos[i];
    return j >= 0 && j < f->size ? f->coeff[(size_t)i * (size_t)f->size + (size_t)j] : 0;
}

static int64_t kernel_weight(const int *k, int taps, int first, int i, int n, int p)
{
    int64_t sum = 0;
    for (int t = 0; t < taps; t++)
        if (clamp_index(2 * i + first + t, n) == p)
            sum += k[t];
    return sum;
}

/* Every row of f weighs every sample as the kernel does. */
static int kernel_matches(const struct kslcom_sws_filter *f, const int *k, int taps, int first, int n, int d)
{
    for (int i = 0; i < d; i++) {
        int lo = f->pos[i], hi = f->pos[i] + f->size - 1;
        int a = clamp_index(2 * i + first, n), b = clamp_index(2 * i + first + taps - 1, n);
        lo = a < lo ? a : lo;
        hi = b > hi ? b : hi;
        for (int p = lo; p <= hi; p++)
            if (kernel_weight(k, taps, first, i, n, p) != filter_weight(f, i, p))
                return 0;
    }
    return 1;
}

/* The kernel of filter f from n to d samples, its weights divided by unit
 * (which must divide them), or 0 when f is no such halving. The weights
 * become the bytes of a multiply-add: at most 127 each. */
static int half_axis_of(const struct kslcom_sws_filter *f, int n, int d, int unit, int one, struct half_axis *a)
{
    static const int forms[2][2] = { { 2, 0 }, { 4, -1 } };
    int i = d / 2; /* a row away from both ends */

    if (d < 3 || 2 * i + 2 >= n)
        return 0;
    for (int m = 0; m < 2; m++) {
        int taps = forms[m][0], first = forms[m][1], k[4] = { 0, 0, 0, 0 }, all = 0;
        for (int t = 0; t < taps; t++)
            k[t] = (int)filter_weight(f, i, 2 * i + first + t);
        if (!kernel_matches(f, k, taps, first, n, d))
            continue;
        int sum = 0;
        for (int t = 0; t < taps; t++) {
            if (k[t] < 0 || k[t] % unit)
                return 0;
            all |= k[t] / unit;
            sum += k[t];
        }
        if (!all || sum != one)
            return 0;
        a->taps = taps;
        a->first = first;
        a->shift = __builtin_ctz((unsigned)all);
        for (int t = 0; t < 4; t++) {
            a->w[t] = t < taps ? (k[t] / unit) >> a->shift : 0;
            if (a->w[t] > 127)
                return 0;
        }
        return 1;
    }
    return 0;
}

/* Ring samples are sums by weights of 128 x 2^hs x w, vertical sums by
 * 2^vs x u: the output is (2^18 + 2^(hs + vs) Y) >> 19. The kernels add
 * rows by the vertical weights of the bilinear and area filters, 1 1 and
 * 1 3 3 1, without multiplying. */
static int half_bits(const struct half_axis *h, const struct half_axis *v)
{
    int bits = 19 - h->shift - v->shift;
    const int *u = v->w;
    if (!(v->taps == 2 && u[0] == 1 && u[1] == 1) && !(v->taps == 4 && u[0] == 1 && u[1] == 3 && u[2] == 3 && u[3] == 1))
        return 0;
    return bits >= 1 && bits <= 8 ? bits : 0;
}

static struct half_plan *build_half(const kslcom_sws_context *c)
{
    struct half_plan p;

    memset(&p, 0, sizeof(p));
    if (c->flags & KSLCOM_SWS_FAST_BILINEAR)
        return NULL;
    switch (c->src_layout) {
    case KSLCOM_SWS_I420:
        p.px = 1;
        p.planes = 3;
        break;
    case KSLCOM_SWS_NV12:
        p.px = 1;
        p.planes = 2;
        break;
    case KSLCOM_SWS_Y8:
        p.px = 1;
        p.planes = 1;
        break;
    case KSLCOM_SWS_ARGB32:
        p.px = 4;
        p.planes = 1;
        break;
    default:
        return NULL;
    }
    if (!half_axis_of(&c->h_lum, c->src_w, c->dst_w, 128, 16384, &p.h[0]) ||
        !half_axis_of(&c->v_lum, c->src_h, c->dst_h, 1, 4096, &p.v[0]) || !(p.bits[0] = half_bits(&p.h[0], &p.v[0])))
        return NULL;
    if (p.planes > 1 && (!half_axis_of(&c->h_chr, c->chr_src_w, c->chr_dst_w, 128, 16384, &p.h[1]) ||
                         !half_axis_of(&c->v_chr, c->chr_src_h, c->chr_dst_h, 1, 4096, &p.v[1]) ||
                         !(p.bits[1] = half_bits(&p.h[1], &p.v[1]))))
        return NULL;

    /* NV12 chroma of an odd width takes 2 x (dst_w + 1) / 2 words. */
    struct half_plan *out = kslcom_malloc(sizeof(*out) + (size_t)(c->dst_w + 1) * (size_t)p.px * sizeof(int16_t));
    if (out) {
        *out = p;
        out->line = (int16_t *)(out + 1);
    }
    return out;
}

void kslcom_simd_sws_prepare(kslcom_sws_context *c)
{
    int w = c->src_w, d = c->dst_w, cw = c->chr_src_w, cd = c->chr_dst_w;
    int ls = c->h_lum.size, cs = c->h_chr.size;

    /* Fast bilinear rows do not run the filters. */
    if (c->flags & KSLCOM_SWS_FAST_BILINEAR)
        return;
    switch (c->src_layout) {
    case KSLCOM_SWS_I420:
        c->simd_h_lum = build_plan(c, plane_luma, d, w, d, w, ls);
        c->simd_h_chr = build_plan(c, plane_chroma, cd, cw, cd, cw, cs);
        break;
    case KSLCOM_SWS_NV12:
        c->simd_h_lum = build_plan(c, plane_luma, d, w, d, w, ls);
        c->simd_h_chr = build_plan(c, nv12_chroma, 2 * cd, 2 * cw, cd, cw, cs);
        break;
    case KSLCOM_SWS_Y8:
        c->simd_h_lum = build_plan(c, plane_luma, d, w, d, w, ls);
        break;
    case KSLCOM_SWS_YUY2:
    case KSLCOM_SWS_2VUY:
        c->simd_h_lum = build_plan(c, yuv422, 4 * (d / 2), 2 * w, d, w, ls > cs ? ls : cs);
        break;
    case KSLCOM_SWS_RGB24:
    case KSLCOM_SWS_BGR24:
        c->simd_h_lum = build_plan(c, rgb24, 3 * d, 3 * w, d, w, ls);
        break;
    case KSLCOM_SWS_ARGB32:
        c->simd_h_lum = build_plan(c, argb32, 3 * d, 4 * w, d, w, ls);
        if (c->simd_h_lum)
            ((struct hplan *)c->simd_h_lum)->period = build_period(c, c->simd_h_lum);
        break;
    default:
        break;
    }
    c->simd_frame = build_half(c);
}

void kslcom_simd_sws_release(kslcom_sws_context *c)
{
    free_plan(c->simd_h_lum);
    free_plan(c->simd_h_chr);
    kslcom_free(c->simd_frame);
    c->simd_h_lum = c->simd_h_chr = c->simd_frame = NULL;
}

/* ---- horizontal kernel ---- */

AVX2 static inline __m256i load_windows(const uint8_t *src, const int32_t *offset)
{
    return _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128((const __m128i *)(src + offset[0]))),
                                   _mm_loadu_si128((const __m128i *)(src + offset[1])), 1);
}

/* min(acc >> 7, 32767) kept to its low 16 bits, as the scalar store does. */
AVX2 static inline __m256i bound(__m256i acc)
{
    acc = _mm256_min_epi32(_mm256_srai_epi32(acc, 7), _mm256_set1_epi32(32767));
    return _mm256_and_si256(acc, _mm256_set1_epi32(0xFFFF));
}

/* Scales blocks blk .. end of rows rows (1 or 2) sharing the plan's
 * shuffles and coefficients; in_range: the plan's sums need no clipping. */
AVX2 static inline __attribute__((always_inline)) void hscale_rows(const struct hblock *blk, const struct hblock *end,
                                                                 int16_t *const dst[2], const uint8_t *const src[2],
                                                                 int rows, int pairs, int in_range)
{
    for (; blk < end; blk++) {
        const uint8_t *d = blk->data;
        const int32_t *offsets = (const int32_t *)(d + BLOCK_OFFSETS(pairs));
        const uint8_t *shuffles = d + BLOCK_SHUFFLES(pairs);
        const int16_t *coeffs = (const int16_t *)(d + BLOCK_COEFFS(pairs));
        __m256i acc[2][2];
        UNROLL
        for (int u = 0; u < 2; u++) {
            UNROLL
            for (int row = 0; row < rows; row++)
                acc[row][u] = _mm256_setzero_si256();
            UNROLL
            for (int k = 0; k < pairs; k++) {
                int at = u * pairs + k;
                __m256i shuf = _mm256_loadu_si256((const __m256i *)(shuffles + 32 * at));
                __m256i coef = _mm256_loadu_si256((const __m256i *)(coeffs + 16 * at));
                if (rows > 1) {
                    /* Loaded once for both rows: the loads are what limits this loop. */
                    __asm__("" : "+x"(shuf), "+x"(coef));
                }
                UNROLL
                for (int row = 0; row < rows; row++) {
                    __m256i x = _mm256_shuffle_epi8(load_windows(src[row] + blk->origin, offsets + 2 * at), shuf);
                    acc[row][u] = _mm256_add_epi32(acc[row][u], _mm256_madd_epi16(x, coef));
                }
            }
        }
        UNROLL
        for (int row = 0; row < rows; row++) {
            __m256i lo, hi;
            if (in_range) {
                lo = _mm256_srai_epi32(acc[row][0], 7);
                hi = _mm256_srai_epi32(acc[row][1], 7);
            } else {
                lo = bound(acc[row][0]);
                hi = bound(acc[row][1]);
            }
            /* lanes: samples 0-3 | 4-7 of each unit */
            __m256i r = _mm256_permute4x64_epi64(_mm256_packus_epi32(lo, hi), 0xD8);
            _mm256_storeu_si256((__m256i *)(dst[row] + blk->start), r);
        }
    }
}

#define HSCALE_PAIRS(n)                                                                                           \
    AVX2 static void hscale_rows_##n(const struct hplan *p, const struct hblock *blk, const struct hblock *end,   \
                                     int16_t *const dst[2], const uint8_t *const src[2], int rows)                \
    {                                                                                                             \
        if (rows == 2 && p->in_range)                                                                             \
            hscale_rows(blk, end, dst, src, 2, n, 1);                                                             \
        else if (rows == 2)                                                                                       \
            hscale_rows(blk, end, dst, src, 2, n, 0);                                                             \
        else if (p->in_range)                                                                                     \
            hscale_rows(blk, end, dst, src, 1, n, 1);                                                             \
        else                                                                                                      \
            hscale_rows(blk, end, dst, src, 1, n, 0);                                                             \
    }
HSCALE_PAIRS(1)
HSCALE_PAIRS(2)
HSCALE_PAIRS(3)
HSCALE_PAIRS(4)

AVX2 static void hscale_rows_any(const struct hplan *p, const struct hblock *blk, const struct hblock *end,
                                 int16_t *const dst[2], const uint8_t *const src[2], int rows)
{
    if (rows == 2)
        hscale_rows(blk, end, dst, src, 2, p->pairs, 0);
    else
        hscale_rows(blk, end, dst, src, 1, p->pairs, 0);
}

/* The 32-byte form. */
AVX2 static inline __attribute__((always_inline)) void span_rows(const struct hplan *p, int16_t *const dst[2],
                                                               const uint8_t *const src[2], int rows, int pairs,
                                                               int in_range)
{
    const struct wplan *w = p->span;
    const struct hblock *blk = w->block, *end = w->block + w->blocks;
    for (; blk < end; blk++) {
        const uint8_t *d = blk->data;
        const int32_t *offsets = (const int32_t *)d;
        __m256i acc[2][2];
        UNROLL
        for (int u = 0; u < 2; u++) {
            UNROLL
            for (int row = 0; row < rows; row++)
                acc[row][u] = _mm256_setzero_si256();
            UNROLL
            for (int k = 0; k < pairs; k++) {
                int at = u * pairs + k;
                __m256i shuf = _mm256_loadu_si256((const __m256i *)(d + SPAN_HEAD + 64 * at));
                __m256i coef = _mm256_loadu_si256((const __m256i *)(d + SPAN_HEAD + 64 * at + 32));
                if (rows > 1)
                    __asm__("" : "+x"(shuf), "+x"(coef));
                UNROLL
                for (int row = 0; row < rows; row++) {
                    __m256i x = _mm256_loadu_si256((const __m256i *)(src[row] + blk->origin + offsets[at]));
                    acc[row][u] = _mm256_add_epi32(acc[row][u], _mm256_madd_epi16(_mm256_shuffle_epi8(x, shuf), coef));
                }
            }
        }
        UNROLL
        for (int row = 0; row < rows; row++) {
            __m256i lo, hi;
            if (in_range) {
                lo = _mm256_srai_epi32(acc[row][0], 7);
                hi = _mm256_srai_epi32(acc[row][1], 7);
            } else {
                lo = bound(acc[row][0]);
                hi = bound(acc[row][1]);
            }
            _mm256_storeu_si256((__m256i *)(dst[row] + blk->start), _mm256_packus_epi32(lo, hi));
        }
    }
}

#define SPAN_PAIRS(n)                                                                                             \
    AVX2 static void span_rows_##n(const struct hplan *p, int16_t *const dst[2], const uint8_t *const src[2],     \
                                   int rows)                                                                      \
    {                                                                                                             \
        if (rows == 2 && p->in_range)                                                                             \
            span_rows(p, dst, src, 2, n, 1);                                                                      \
        else if (rows == 2)                                                                                       \
            span_rows(p, dst, src, 2, n, 0);                                                                      \
        else if (p->in_range)                                                                                     \
            span_rows(p, dst, src, 1, n, 1);                                                                      \
        else                                                                                                      \
            span_rows(p, dst, src, 1, n, 0);                                                                      \
    }
SPAN_PAIRS(1)
SPAN_PAIRS(2)
SPAN_PAIRS(3)
SPAN_PAIRS(4)

AVX2 static void span_rows_any(const struct hplan *p, int16_t *const dst[2], const uint8_t *const src[2], int rows)
{
    if (rows == 2)
        span_rows(p, dst, src, 2, p->pairs, 0);
    else
        span_rows(p, dst, src, 1, p->pairs, 0);
}

static void run_span(const struct hplan *p, int16_t *const dst[2], const uint8_t *const src[2], int rows)
{
    switch (p->pairs) {
    case 1:
        span_rows_1(p, dst, src, rows);
        break;
    case 2:
        span_rows_2(p, dst, src, rows);
        break;
    case 3:
        span_rows_3(p, dst, src, rows);
        break;
    case 4:
        span_rows_4(p, dst, src, rows);
        break;
    default:
        span_rows_any(p, dst, src, rows);
        break;
    }
}

/* The 3:2 ARGB32 form; its sums lie in range. */
AVX2 static inline __attribute__((always_inline)) void period_rows(const struct pplan *q, int16_t *const dst[2],
                                                                 const uint8_t *const src[2], int rows, int pairs)
{
    __m256i shuf[3], coef[2][3];
    UNROLL
    for (int k = 0; k < 3; k++) {
        shuf[k] = _mm256_loadu_si256((const __m256i *)q->shuf[k]);
        UNROLL
        for (int t = 0; t < pairs; t++)
            coef[t][k] = _mm256_loadu_si256((const __m256i *)q->coef[t][k]);
    }
    const uint8_t *s[2] = { src[0] + q->first, src[1] + q->first };
    int16_t *out[2] = { dst[0] + q->start, dst[1] + q->start };
    /* Taken two at a time, each pair's second row starts a stream the
     * hardware prefetcher meets cold: rows 3 to 5 after the first are fetched
     * ahead as the pair goes (row 2 goes on from the second's stream). Only
     * prefetched, never read, rows past the frame do no harm. */
    const uintptr_t step = (uintptr_t)src[1] - (uintptr_t)src[0];
    for (int t = 0; t < q->periods; t++) {
        if (rows > 1) {
            UNROLL
            for (int r = 2; r < 5; r++) {
                _mm_prefetch((const char *)((uintptr_t)s[1] + r * step), _MM_HINT_T0);
                _mm_prefetch((const char *)((uintptr_t)s[1] + r * step + 64), _MM_HINT_T0);
            }
        }
        UNROLL
        for (int b = 0; b < 3; b++) {
            __m256i acc[2][2];
            UNROLL
            for (int u = 0; u < 2; u++) {
                const int m = 2 * b + u, pat = period_pattern[m];
                UNROLL
                for (int row = 0; row < rows; row++) {
                    const uint8_t *at = s[row] + period_base[m];
                    __m256i x = _mm256_shuffle_epi8(_mm256_loadu_si256((const __m256i *)at), shuf[pat]);
                    __m256i a = _mm256_madd_epi16(x, coef[0][pat]);
                    if (pairs > 1) {
                        x = _mm256_shuffle_epi8(_mm256_loadu_si256((const __m256i *)(at + 8)), shuf[pat]);
                        a = _mm256_add_epi32(a, _mm256_madd_epi16(x, coef[1][pat]));
                    }
                    acc[row][u] = _mm256_srai_epi32(a, 7);
                }
            }
            UNROLL
            for (int row = 0; row < rows; row++)
                _mm256_storeu_si256((__m256i *)(out[row] + 16 * b), _mm256_packus_epi32(acc[row][0], acc[row][1]));
        }
        UNROLL
        for (int row = 0; row < rows; row++) {
            s[row] += PERIOD_BYTES;
            out[row] += PERIOD_SAMPLES;
        }
    }
}

AVX2 static void period_rows_1(const struct pplan *q, int16_t *const dst[2], const uint8_t *const src[2], int rows)
{
    if (rows == 2)
        period_rows(q, dst, src, 2, 1);
    else
        period_rows(q, dst, src, 1, 1);
}

AVX2 static void period_rows_2(const struct pplan *q, int16_t *const dst[2], const uint8_t *const src[2], int rows)
{
    if (rows == 2)
        period_rows(q, dst, src, 2, 2);
    else
        period_rows(q, dst, src, 1, 2);
}

/* ---- horizontal kernel, AVX-512 ---- */

#define AVX512VBMI __attribute__((target("avx512f,avx512bw,avx512vl,avx512vbmi")))

AVX512VBMI static inline __m512i bound512(__m512i acc)
{
    acc = _mm512_min_epi32(_mm512_srai_epi32(acc, 7), _mm512_set1_epi32(32767));
    return _mm512_and_si512(acc, _mm512_set1_epi32(0xFFFF));
}

AVX512VBMI static inline __attribute__((always_inline)) void wide_rows(const struct wplan *w, int16_t *const dst[2],
                                                                       const uint8_t *const src[2], int rows,
                                                                       int pairs)
{
    const __mmask64 low_bytes = 0x5555555555555555ull;
    /* the packed units' quarters back in sample order */
    const __m512i order = _mm512_setr_epi64(0, 2, 4, 6, 1, 3, 5, 7);
    const struct hblock *blk = w->block, *end = w->block + w->blocks;
    for (; blk < end; blk++) {
        const uint8_t *d = blk->data;
        int32_t second;
        memcpy(&second, d, sizeof(second));
        __m512i acc[2][2], x[2][2];
        UNROLL
        for (int row = 0; row < rows; row++) {
            x[row][0] = _mm512_loadu_si512((const void *)(src[row] + blk->origin));
            x[row][1] = _mm512_loadu_si512((const void *)(src[row] + blk->origin + second));
        }
        UNROLL
        for (int u = 0; u < 2; u++) {
            UNROLL
            for (int row = 0; row < rows; row++)
                acc[row][u] = _mm512_setzero_si512();
            UNROLL
            for (int k = 0; k < pairs; k++) {
                const uint8_t *unit = d + 64 + 128 * (pairs * u + k);
                __m512i perm = _mm512_loadu_si512((const void *)unit);
                __m512i coef = _mm512_loadu_si512((const void *)(unit + 64));
                UNROLL
                for (int row = 0; row < rows; row++) {
                    __m512i v = _mm512_maskz_permutexvar_epi8(low_bytes, perm, x[row][u]);
                    acc[row][u] = _mm512_add_epi32(acc[row][u], _mm512_madd_epi16(v, coef));
                }
            }
        }
        UNROLL
        for (int row = 0; row < rows; row++) {
            __m512i r = _mm512_packus_epi32(bound512(acc[row][0]), bound512(acc[row][1]));
            _mm512_storeu_si512((void *)(dst[row] + blk->start), _mm512_permutexvar_epi64(order, r));
        }
    }
}

#define WIDE_PAIRS(n)                                                                                             \
    AVX512VBMI static void wide_rows_##n(const struct wplan *w, int16_t *const dst[2],                           \
                                         const uint8_t *const src[2], int rows)                                   \
    {                                                                                                             \
        if (rows == 2)                                                                                            \
            wide_rows(w, dst, src, 2, n);                                                                         \
        else                                                                                                      \
            wide_rows(w, dst, src, 1, n);                                                                         \
    }
WIDE_PAIRS(1)
WIDE_PAIRS(2)
WIDE_PAIRS(3)
WIDE_PAIRS(4)

AVX512VBMI static void wide_rows_any(const struct wplan *w, int16_t *const dst[2], const uint8_t *const src[2],
                                     int rows)
{
    if (rows == 2)
        wide_rows(w, dst, src, 2, w->pairs);
    else
        wide_rows(w, dst, src, 1, w->pairs);
}

/* 1 when the AVX-512 form ran. */
static int run_wide(const struct hplan *p, int16_t *const dst[2], const uint8_t *const src[2], int rows)
{
    const struct wplan *w = p->wide;
    if (!w || !(kslcom_cpu_features() & KSLCOM_CPU_AVX512VBMI))
        return 0;
    switch (w->pairs) {
    case 1:
        wide_rows_1(w, dst, src, rows);
        break;
    case 2:
        wide_rows_2(w, dst, src, rows);
        break;
    case 3:
        wide_rows_3(w, dst, src, rows);
        break;
    case 4:
        wide_rows_4(w, dst, src, rows);
        break;
    default:
        wide_rows_any(w, dst, src, rows);
        break;
    }
    return 1;
}

static const struct hplan *plan_of(const kslcom_sws_context *c, const int16_t *filter, int dst_w, int src_w)
{
    const struct hplan *p = filter == c->h_lum.coeff ? c->simd_h_lum
                            : filter == c->h_chr.coeff ? c->simd_h_chr
                                                       : NULL;
    if (!p || p->call_dst_w != dst_w || p->call_src_w != src_w || !(kslcom_cpu_features() & KSLCOM_CPU_AVX2))
        return NULL;
    return p;
}

/* Blocks from .. to of the plan in its own form. */
static void run_blocks(const struct hplan *p, int from, int to, int16_t *const dst[2], const uint8_t *const src[2],
                       int rows)
{
    const struct hblock *blk = p->block + from, *end = p->block + to;
    if (from >= to)
        return;
    switch (p->pairs) {
    case 1:
        hscale_rows_1(p, blk, end, dst, src, rows);
        break;
    case 2:
        hscale_rows_2(p, blk, end, dst, src, rows);
        break;
    case 3:
        hscale_rows_3(p, blk, end, dst, src, rows);
        break;
    case 4:
        hscale_rows_4(p, blk, end, dst, src, rows);
        break;
    default:
        hscale_rows_any(p, blk, end, dst, src, rows);
        break;
    }
}

static void run_plan(const struct hplan *p, int16_t *const dst[2], const uint8_t *const src[2], int rows)
{
    if (run_wide(p, dst, src, rows))
        return;
    if (p->period) {
        /* The ends by the plan's own blocks, overlapping the period's samples with the same values. */
        const struct pplan *q = p->period;
        run_blocks(p, 0, (q->start + SAMPLES_PER_BLOCK - 1) / SAMPLES_PER_BLOCK, dst, src, rows);
        if (q->pairs > 1)
            period_rows_2(q, dst, src, rows);
        else
            period_rows_1(q, dst, src, rows);
        run_blocks(p, q->end / SAMPLES_PER_BLOCK, p->blocks, dst, src, rows);
        return;
    }
    if (!p->span) {
        run_blocks(p, 0, p->blocks, dst, src, rows);
        return;
    }
    run_blocks(p, 0, p->span->first, dst, src, rows);
    run_span(p, dst, src, rows);
    run_blocks(p, p->span->first + p->span->blocks, p->blocks, dst, src, rows);
}

int kslcom_simd_hscale(const kslcom_sws_context *c, const int16_t *filter, int16_t *dst, int dst_w,
                       const uint8_t *src, int src_w)
{
    const struct hplan *p = plan_of(c, filter, dst_w, src_w);
    if (!p)
        return 0;
    int16_t *d[2] = { dst, dst };
    const uint8_t *s[2] = { src, src };
    run_plan(p, d, s, 1);
    return 1;
}

int kslcom_simd_hscale_wide(const kslcom_sws_context *c, const int16_t *filter)
{
    const struct hplan *p = filter == c->h_lum.coeff ? c->simd_h_lum
                            : filter == c->h_chr.coeff ? c->simd_h_chr
                                                       : NULL;
    return p && p->wide;
}

int kslcom_simd_hscale_span(const kslcom_sws_context *c, const int16_t *filter)
{
    const struct hplan *p = filter == c->h_lum.coeff ? c->simd_h_lum
                            : filter == c->h_chr.coeff ? c->simd_h_chr
                                                       : NULL;
    return p && p->span ? p->span->blocks : 0;
}

int kslcom_simd_hscale_period(const kslcom_sws_context *c, const int16_t *filter)
{
    const struct hplan *p = filter == c->h_lum.coeff ? c->simd_h_lum
                            : filter == c->h_chr.coeff ? c->simd_h_chr
                                                       : NULL;
    return p && p->period ? p->period->periods : 0;
}

int kslcom_simd_hscale2(const kslcom_sws_context *c, const int16_t *filter, int16_t *dst0, int16_t *dst1,
                        int dst_w, const uint8_t *src0, const uint8_t *src1, int src_w)
{
    const struct hplan *p = plan_of(c, filter, dst_w, src_w);
    if (!p)
        return 0;
    int16_t *d[2] = { dst0, dst1 };
    const uint8_t *s[2] = { src0, src1 };
    run_plan(p, d, s, 2);
    return 1;
}

/* ---- frames halved both ways: kernels ---- */

/* Pairs of neighbouring pixels' bytes side by side, as the multiply-add
 * takes them: A0 A1 R0 R1 ... of ARGB32, U0 U1 V0 V1 ... of NV12 chroma. */
AVX2 static inline __m256i pair_shuffle(int px)
{
    return px == 4 ? _mm256_setr_epi8(0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15, 0, 4, 1, 5, 2, 6, 3, 7,
                                      8, 12, 9, 13, 10, 14, 11, 15)
                   : _mm256_setr_epi8(0, 2, 1, 3, 4, 6, 5, 7, 8, 10, 9, 11, 12, 14, 13, 15, 0, 2, 1, 3, 4, 6, 5, 7,
                                      8, 10, 9, 11, 12, 14, 13, 15);
}

/* 16 horizontal sums of one row (16 / px output pixels of px bytes) from p,
 * the first tap of the first of them. Pair sums stay below 2^15: weights
 * add up to 128 at most. */
AVX2 static inline __attribute__((always_inline)) __m256i half_row(const uint8_t *p, int taps, int px, __m256i k01,
                                                                   __m256i k23, __m256i shuf)
{
    __m256i a = _mm256_loadu_si256((const __m256i *)p);
    if (px > 1)
        a = _mm256_shuffle_epi8(a, shuf);
    __m256i x = _mm256_maddubs_epi16(a, k01);
    if (taps == 4) {
        __m256i b = _mm256_loadu_si256((const __m256i *)(p + 2 * px));
        if (px > 1)
            b = _mm256_shuffle_epi8(b, shuf);
        x = _mm256_add_epi16(x, _mm256_maddubs_epi16(b, k23));
    }
    return x;
}

/* Output rows a pass of the kernel 1 3 3 1 takes at once: more spill. */
#define HALF_MAX_GROUP 4

struct half_consts {
    __m256i k01, k23, shuf, round;
    __m128i count;
};

/* ARGB32 alpha words (the first of each pixel's four) weigh 0 and round
 * to 255 << bits: the output's alpha is 255 without a further step. */
AVX2 static inline __attribute__((always_inline)) struct half_consts
half_consts_of(const struct half_axis *h, int bits, int px, int alpha)
{
    const uint64_t rgb = alpha ? 0xFFFFFFFFFFFF0000u : ~(uint64_t)0;
    const uint64_t w01 = (uint64_t)(uint16_t)(h->w[0] | h->w[1] << 8) * 0x0001000100010001u;
    const uint64_t w23 = (uint64_t)(uint16_t)(h->w[2] | h->w[3] << 8) * 0x0001000100010001u;
    const uint64_t r = (uint64_t)(1u << (bits - 1)) * 0x0001000100010001u;
    const struct half_consts k = {
        _mm256_set1_epi64x((long long)(w01 & rgb)),
        _mm256_set1_epi64x((long long)(w23 & rgb)),
        pair_shuffle(px),
        _mm256_set1_epi64x((long long)((r & rgb) | (alpha ? 255u << bits : 0))),
        _mm_cvtsi32_si128(bits),
    };
    return k;
}

/* Output pixels lo .. hi of d have every tap inside a row of n. */
static inline void half_span(const struct half_axis *h, int n, int htaps, int d, int *lo, int *hi)
{
    *lo = h->first < 0 ? 1 : 0;
    *hi = (n - htaps - h->first) / 2;
    if (*hi > d - 1)
        *hi = d - 1;
}

AVX2 static inline __attribute__((always_inline)) void half_store(uint8_t *out, __m256i y,
                                                                  const struct half_consts *k)
{
    __m256i b = _mm256_srl_epi16(_mm256_add_epi16(y, k->round), k->count);
    b = _mm256_permute4x64_epi64(_mm256_packus_epi16(b, b), 0x08);
    _mm_storeu_si128((__m128i *)out, _mm256_castsi256_si128(b));
}

/* One block of 32 bytes in each of g output rows, row[m] + at being the
 * block's first tap in the pass's source row m. The vertical kernel 1 1
 * adds two rows; for 1 3 3 1, with S(m) = X(m) + X(m + 1) and T(m) = S(m) +
 * S(m + 1), output row o is T(2o) + T(2o + 1): each source row is filtered
 * once for the two output rows that take it. */
AVX2 static inline __attribute__((always_inline)) void half_block(uint8_t *const *out, size_t out_at,
                                                                  const uint8_t *const *row, size_t at,
                                                                  const struct half_consts *k, int px, int htaps,
                                                                  int vtaps, int g)
{
    UNROLL
    for (int half = 0; half < 2; half++) {
        size_t from = at + (size_t)(half * 32), to = out_at + (size_t)(half * 16);
        if (vtaps == 2) {
            UNROLL
            for (int o = 0; o < g; o++) {
                __m256i x0 = half_row(row[2 * o] + from, htaps, px, k->k01, k->k23, k->shuf);
                __m256i x1 = half_row(row[2 * o + 1] + from, htaps, px, k->k01, k->k23, k->shuf);
                half_store(out[o] + to, _mm256_add_epi16(x0, x1), k);
            }
            continue;
        }
        __m256i x = half_row(row[0] + from, htaps, px, k->k01, k->k23, k->shuf), sp = x, tp = x;
        UNROLL
        for (int m = 1; m < 2 * g + 2; m++) {
            __m256i xm = half_row(row[m] + from, htaps, px, k->k01, k->k23, k->shuf);
            __m256i sm = _mm256_add_epi16(x, xm); /* S(m - 1) */
            x = xm;
            if (m >= 2) {
                __m256i tm = _mm256_add_epi16(sp, sm); /* T(m - 2) */
                if (m & 1)
                    half_store(out[(m - 3) / 2] + to, _mm256_add_epi16(tp, tm), k);
                tp = tm;
            }
            sp = sm;
        }
    }
}

/* The blocks of pixels lo .. hi, whose taps lie inside the row, the last
 * one overlapping the one before. The next pass's new rows, ahead[], are
 * fetched meanwhile: the hardware prefetchers do not keep up with the
 * several row streams. Into every cache level: a row fetched past the
 * second level is a pass ahead, and falls out of the first before it is
 * read (then read twice from memory, measured twice as slow). */
AVX2 static inline __attribute__((always_inline)) void half_pass(uint8_t *const *out, const uint8_t *const *row,
                                                                 const uint8_t *const *ahead, int lo, int hi,
                                                                 int first, const struct half_consts *k, int px,
                                                                 int htaps, int vtaps, int g)
{
    const int block = 32 / px;
    for (int i = lo;; i += block) {
        if (i > hi + 1 - block)
            i = hi + 1 - block;
        size_t at = (size_t)(2 * i + first) * (size_t)px; /* 64 source bytes a row */
        UNROLL
        for (int m = 0; m < 2 * g; m++)
            _mm_prefetch((const char *)(ahead[m] + at), _MM_HINT_T0);
        half_block(out, (size_t)i * (size_t)px, row, at, k, px, htaps, vtaps, g);
        if (i == hi + 1 - block)
            break;
    }
}

/* Pixel i of the g output rows the long way: the ends of the rows, and
 * narrow rows. */
static inline __attribute__((always_inline)) void half_column(uint8_t *const *out, const uint8_t *const *row,
                                                              const struct half_axis *h, int bits, int i, int px,
                                                              int n, int htaps, int vtaps, int g, int alpha)
{
    const int rows = vtaps == 4 ? 2 * g + 2 : 2 * g;
    size_t at[4], to = (size_t)i * (size_t)px;
    UNROLL
    for (int t = 0; t < htaps; t++)
        at[t] = (size_t)clamp_index(2 * i + h->first + t, n) * (size_t)px;
    for (int ch = alpha; ch < px; ch++) {
        int32_t x[2 * HALF_MAX_GROUP + 2];
        UNROLL
        for (int m = 0; m < rows; m++) {
            x[m] = 0;
            UNROLL
            for (int t = 0; t < htaps; t++)
                x[m] += h->w[t] * row[m][at[t] + (size_t)ch];
        }
        UNROLL
        for (int o = 0; o < g; o++) {
            int32_t y = vtaps == 4 ? x[2 * o] + 3 * (x[2 * o + 1] + x[2 * o + 2]) + x[2 * o + 3]
                                   : x[2 * o] + x[2 * o + 1];
            out[o][to + (size_t)ch] = (uint8_t)((y + (1 << (bits - 1))) >> bits);
        }
    }
    if (alpha)
        for (int o = 0; o < g; o++)
            out[o][to] = 255;
}

/* Output rows a pass: ARGB32 rows of the kernel 1 3 3 1 (here only rows
 * narrower than a block) four; ARGB32 rows of 1 1 two, four row streams
 * from memory (measured faster than two); shorter rows one, which keeps
 * fewer streams from memory (measured faster). */
static inline int half_group(int px, int vtaps)
{
    return px != 4 ? 1 : vtaps == 4 ? HALF_MAX_GROUP : 2;
}

/* One plane of n x rows source pixels into d x e, in blocks of 32 output
 * bytes; the ends of the rows, and narrow rows, pixel by pixel. */
AVX2 static inline __attribute__((always_inline)) void
half_plane(uint8_t *dst, int64_t dst_stride, int d, int e, const uint8_t *src, int64_t stride, int n, int rows,
           const struct half_axis *h, const struct half_axis *v, int bits, int px, int htaps, int vtaps, int alpha)
{
    const int block = 32 / px, group = half_group(px, vtaps);
    const struct half_consts k = half_consts_of(h, bits, px, alpha);
    int lo, hi;
    half_span(h, n, htaps, d, &lo, &hi);
    int middle = hi - lo + 1 >= block;

    for (int y0 = 0; y0 < e;) {
        int g = e - y0 >= group ? group : 1;
        int nrows = vtaps == 4 ? 2 * g + 2 : 2 * g;
        const uint8_t *row[2 * HALF_MAX_GROUP + 2], *ahead[2 * HALF_MAX_GROUP];
        uint8_t *out[HALF_MAX_GROUP];
        for (int m = 0; m < nrows; m++)
            row[m] = src + (int64_t)clamp_index(2 * y0 + v->first + m, rows) * stride;
        /* The rows the next pass takes first. */
        for (int m = 0; m < 2 * g; m++)
            ahead[m] = src + (int64_t)clamp_index(2 * (y0 + g) + v->first + vtaps - 2 + m, rows) * stride;
        for (int o = 0; o < g; o++)
            out[o] = dst + (int64_t)(y0 + o) * dst_stride;
        if (middle && g == 4)
            half_pass(out, row, ahead, lo, hi, h->first, &k, px, htaps, vtaps, 4);
        else if (middle && g == 2)
            half_pass(out, row, ahead, lo, hi, h->first, &k, px, htaps, vtaps, 2);
        else if (middle)
            half_pass(out, row, ahead, lo, hi, h->first, &k, px, htaps, vtaps, 1);
        for (int i = 0; i < d; i++) {
            if (middle && i == lo)
                i = hi + 1;
            if (i >= d)
                break;
            if (g == 4)
                half_column(out, row, h, bits, i, px, n, htaps, vtaps, 4, alpha);
            else if (g == 2)
                half_column(out, row, h, bits, i, px, n, htaps, vtaps, 2, alpha);
            else
                half_column(out, row, h, bits, i, px, n, htaps, vtaps, 1, alpha);
        }
        y0 += g;
    }
}

/* The kernel 1 3 3 1 down the rows with each source row filtered once. Of
 * the pair of rows 2k + first and 2k + first + 1, U(k) = X(2k + first) +
 * 3 X(2k + first + 1) and D(k) = 3 X(2k + first) + X(2k + first + 1):
 * output row o is U(o) + D(o + 1). A pass of g output rows reads g pairs
 * and leaves the last pair's U in a line of words for the next. */

/* One 32-byte half of a block for the pair a, b: the sum of the output row
 * that ends with it, and the pair's U in *u for the row after. */
AVX2 static inline __attribute__((always_inline)) __m256i carry_half(const uint8_t *a, const uint8_t *b, __m256i *u,
                                                                     const struct half_consts *k, int px, int htaps)
{
    __m256i xa = half_row(a, htaps, px, k->k01, k->k23, k->shuf);
    __m256i xb = half_row(b, htaps, px, k->k01, k->k23, k->shuf);
    __m256i s = _mm256_add_epi16(xa, xb);
    __m256i y = _mm256_add_epi16(*u, _mm256_add_epi16(_mm256_add_epi16(s, xa), xa));
    *u = _mm256_add_epi16(_mm256_add_epi16(s, xb), xb);
    return y;
}

AVX2 static inline __attribute__((always_inline)) void carry_block(uint8_t *const *out, size_t to, int16_t *keep,
                                                                   const int16_t *last, const uint8_t *const *r,
                                                                   size_t at, const struct half_consts *k, int px,
                                                                   int htaps, int g)
{
    const int pairs = g ? g : 1;
    /* Pair by pair, both halves: fewer sums live at once. */
    __m256i u0 = g ? _mm256_loadu_si256((const __m256i *)last) : _mm256_setzero_si256();
    __m256i u1 = g ? _mm256_loadu_si256((const __m256i *)(last + 16)) : _mm256_setzero_si256();
    UNROLL
    for (int p = 0; p < pairs; p++) {
        __m256i y0 = carry_half(r[2 * p] + at, r[2 * p + 1] + at, &u0, k, px, htaps);
        __m256i y1 = carry_half(r[2 * p] + at + 32, r[2 * p + 1] + at + 32, &u1, k, px, htaps);
        if (g) {
            __m256i b0 = _mm256_srl_epi16(_mm256_add_epi16(y0, k->round), k->count);
            __m256i b1 = _mm256_srl_epi16(_mm256_add_epi16(y1, k->round), k->count);
            __m256i b = _mm256_permute4x64_epi64(_mm256_packus_epi16(b0, b1), 0xD8);
            _mm256_storeu_si256((__m256i *)(out[p] + to), b);
        }
    }
    _mm256_storeu_si256((__m256i *)keep, u0);
    _mm256_storeu_si256((__m256i *)(keep + 16), u1);
}

/* Block i: the next pass's rows fetched, then its sums. */
AVX2 static inline __attribute__((always_inline)) void carry_step(uint8_t *const *out, int16_t *line,
                                                                  const int16_t *last, const uint8_t *const *r,
                                                                  const uint8_t *const *ahead, int i, int first,
                                                                  const struct half_consts *k, int px, int htaps,
                                                                  int g)
{
    const int pairs = g ? g : 1;
    size_t at = (size_t)(2 * i + first) * (size_t)px, o = (size_t)i * (size_t)px;
    UNROLL
    for (int m = 0; m < 2 * pairs; m++)
        _mm_prefetch((const char *)(ahead[m] + at), _MM_HINT_T0);
    carry_block(out, o, line + o, last ? last : line + o, r, at, k, px, htaps, g);
}

/* The blocks of pixels lo .. hi of one pass of g output rows (0: only
 * the first U), the last block overlapping the one before: it takes the U
 * it overlaps from a copy made before the blocks before it replaced them. */
AVX2 static inline __attribute__((always_inline)) void carry_pass(uint8_t *const *out, int16_t *line,
                                                                  const uint8_t *const *r,
                                                                  const uint8_t *const *ahead, int lo, int hi,
                                                                  int first, const struct half_consts *k, int px,
                                                                  int htaps, int g)
{
    const int block = 32 / px;
    const int tail = hi + 1 - block;
    int16_t saved[32];
    if (g)
        memcpy(saved, line + (size_t)tail * (size_t)px, sizeof(saved));
    for (int i = lo; i < tail; i += block)
        carry_step(out, line, NULL, r, ahead, i, first, k, px, htaps, g);
    carry_step(out, line, saved, r, ahead, tail, first, k, px, htaps, g);
}

/* half_plane for the kernel 1 3 3 1, line holding d x px words; 0 for
 * rows narrower than a block. */
AVX2 static inline __attribute__((always_inline)) int
carry_plane(uint8_t *dst, int64_t dst_stride, int d, int e, const uint8_t *src, int64_t stride, int n, int rows,
            const struct half_axis *h, const struct half_axis *v, int bits, int16_t *line, int px, int htaps,
            int alpha)
{
    /* ARGB32 two output rows a pass: four row streams from memory. */
    const int block = 32 / px, group = px == 4 ? 2 : 1;
    int lo, hi;
    half_span(h, n, htaps, d, &lo, &hi);
    if (hi - lo + 1 < block)
        return 0;
    const struct half_consts k = half_consts_of(h, bits, px, alpha);
    const uint8_t *r[6];
    for (int m = 0; m < 6; m++)
        r[m] = src + (int64_t)clamp_index(v->first + m, rows) * stride;
    carry_pass(NULL, line, r, r + 2, lo, hi, h->first, &k, px, htaps, 0);
    for (int o = 0; o < e;) {
        const int g = e - o >= group ? group : 1, m0 = 2 * o + v->first;
        const uint8_t *row[10]; /* the pass's rows from the U of the last, then the next pass's */
        uint8_t *out[2];
        for (int m = 0; m < 4 * g + 2; m++)
            row[m] = src + (int64_t)clamp_index(m0 + m, rows) * stride;
        for (int p = 0; p < g; p++)
            out[p] = dst + (int64_t)(o + p) * dst_stride;
        if (g == 2)
            carry_pass(out, line, row + 2, row + 6, lo, hi, h->first, &k, px, htaps, 2);
        else
            carry_pass(out, line, row + 2, row + 4, lo, hi, h->first, &k, px, htaps, 1);
        for (int p = 0; p < g; p++) {
            for (int i = 0; i < lo; i++)
                half_column(out + p, row + 2 * p, h, bits, i, px, n, htaps, 4, 1, alpha);
            for (int i = hi + 1; i < d; i++)
                half_column(out + p, row + 2 * p, h, bits, i, px, n, htaps, 4, 1, alpha);
        }
        o += g;
    }
    return 1;
}

#define HALF_PLANE(name, px, htaps, vtaps, alpha)                                                                \
    AVX2 static void name(uint8_t *dst, int64_t dst_stride, int d, int e, const uint8_t *src, int64_t stride,    \
                          int n, int rows, const struct half_axis *h, const struct half_axis *v, int bits,        \
                          int16_t *line)                                                                          \
    {                                                                                                             \
        if (vtaps == 4 && carry_plane(dst, dst_stride, d, e, src, stride, n, rows, h, v, bits, line, px, htaps,   \
                                      alpha))                                                                     \
            return;                                                                                               \
        half_plane(dst, dst_stride, d, e, src, stride, n, rows, h, v, bits, px, htaps, vtaps, alpha);              \
    }
HALF_PLANE(half_1_22, 1, 2, 2, 0)
HALF_PLANE(half_1_24, 1, 2, 4, 0)
HALF_PLANE(half_1_42, 1, 4, 2, 0)
HALF_PLANE(half_1_44, 1, 4, 4, 0)
HALF_PLANE(half_2_22, 2, 2, 2, 0)
HALF_PLANE(half_2_24, 2, 2, 4, 0)
HALF_PLANE(half_2_42, 2, 4, 2, 0)
HALF_PLANE(half_2_44, 2, 4, 4, 0)
HALF_PLANE(half_4_22, 4, 2, 2, 1)
HALF_PLANE(half_4_24, 4, 2, 4, 1)
HALF_PLANE(half_4_42, 4, 4, 2, 1)
HALF_PLANE(half_4_44, 4, 4, 4, 1)

typedef void (*half_plane_fn)(uint8_t *dst, int64_t dst_stride, int d, int e, const uint8_t *src, int64_t stride,
                              int n, int rows, const struct half_axis *h, const struct half_axis *v, int bits,
                              int16_t *line);

static void run_half(uint8_t *dst, int64_t dst_stride, int d, int e, const uint8_t *src, int64_t stride, int n,
                     int rows, const struct half_axis *h, const struct half_axis *v, int bits, int16_t *line, int px)
{
    static const half_plane_fn fns[3][2][2] = {
        { { half_1_22, half_1_24 }, { half_1_42, half_1_44 } },
        { { half_2_22, half_2_24 }, { half_2_42, half_2_44 } },
        { { half_4_22, half_4_24 }, { half_4_42, half_4_44 } },
    };
    fns[px == 4 ? 2 : px - 1][h->taps == 4][v->taps == 4](dst, dst_stride, d, e, src, stride, n, rows, h, v, bits,
                                                         line);
}

int kslcom_simd_sws_frame(const kslcom_sws_context *c, const uint8_t *const src[4], const int32_t stride[4],
                          uint8_t *const dst[4], const int32_t dst_stride[4])
{
    const struct half_plan *p = c->simd_frame;
    if (!p || !(kslcom_cpu_features() & KSLCOM_CPU_AVX2))
        return 0;
    for (int k = 1; k < p->planes; k++)
        if (!src[k] || !dst[k])
            return 0;
    run_half(dst[0], dst_stride[0], c->dst_w, c->dst_h, src[0], stride[0], c->src_w, c->src_h, &p->h[0], &p->v[0],
             p->bits[0], p->line, p->px);
    /* NV12 chroma: pixels of two bytes. */
    for (int k = 1; k < p->planes; k++)
        run_half(dst[k], dst_stride[k], c->chr_dst_w, c->chr_dst_h, src[k], stride[k], c->chr_src_w, c->chr_src_h,
                 &p->h[1], &p->v[1], p->bits[1], p->line, p->planes == 2 ? 2 : 1);
    return 1;
}

/* ---- vertical kernels ---- */

/* Coefficients in pairs, as the multiply-add takes them; an odd last one
 * pairs with 2^14, which the kernels multiply by 16: the rounding term. */
static int coefficient_pairs(uint32_t *pairs, const int16_t *filter, int size)
{
    int n = 0;
    for (int j = 0; j < size; j += 2, n++)
        pairs[n] = (uint32_t)(uint16_t)filter[j] | (j + 1 < size ? (uint32_t)(uint16_t)filter[j + 1] << 16 : 1u << 30);
    return n;
}

/* The 32-bit sums of size taps of 16 samples from offset i of each line:
 * lo holds samples 0-3 and 8-11, hi 4-7 and 12-15. */
AVX2 static inline __attribute__((always_inline)) void vsum_acc(__m256i *lo, __m256i *hi, const uint32_t *pairs,
                                                                const int16_t *const *src, int size, size_t i)
{
    __m256i l = _mm256_set1_epi32(1 << 18), h = l;
    if (size & 1) {
        /* The last tap beside 16 x 2^14 = 2^18 starts the sums rounded. */
        __m256i a = _mm256_loadu_si256((const __m256i *)(src[size - 1] + i)), r = _mm256_set1_epi16(16);
        __m256i k = _mm256_set1_epi32((int)pairs[size / 2]);
        l = _mm256_madd_epi16(_mm256_unpacklo_epi16(a, r), k);
        h = _mm256_madd_epi16(_mm256_unpackhi_epi16(a, r), k);
    }
    for (int j = 0; j + 1 < size; j += 2) {
        __m256i a = _mm256_loadu_si256((const __m256i *)(src[j] + i));
        __m256i b = _mm256_loadu_si256((const __m256i *)(src[j + 1] + i));
        __m256i k = _mm256_set1_epi32((int)pairs[j / 2]);
        l = _mm256_add_epi32(l, _mm256_madd_epi16(_mm256_unpacklo_epi16(a, b), k));
        h = _mm256_add_epi32(h, _mm256_madd_epi16(_mm256_unpackhi_epi16(a, b), k));
    }
    *lo = l;
    *hi = h;
}

/* 16 sums rounded and clipped, in order. */
AVX2 static inline __attribute__((always_inline)) __m128i vsum16(const uint32_t *pairs, const int16_t *const *src,
                                                                 int size, size_t i)
{
    __m256i lo, hi;
    vsum_acc(&lo, &hi, pairs, src, size, i);
    __m256i s = _mm256_packs_epi32(_mm256_srai_epi32(lo, 19), _mm256_srai_epi32(hi, 19));
    return _mm256_castsi256_si128(_mm256_permute4x64_epi64(_mm256_packus_epi16(s, s), 0xD8));
}

/* 32 sums rounded and clipped, in order: one pack for both halves. */
AVX2 static inline __attribute__((always_inline)) __m256i vsum32(const uint32_t *pairs, const int16_t *const *src,
                                                                 int size, size_t i)
{
    __m256i lo0, hi0, lo1, hi1;
    vsum_acc(&lo0, &hi0, pairs, src, size, i);
    vsum_acc(&lo1, &hi1, pairs, src, size, i + 16);
    __m256i s0 = _mm256_packs_epi32(_mm256_srai_epi32(lo0, 19), _mm256_srai_epi32(hi0, 19));
    __m256i s1 = _mm256_packs_epi32(_mm256_srai_epi32(lo1, 19), _mm256_srai_epi32(hi1, 19));
    return _mm256_permute4x64_epi64(_mm256_packus_epi16(s0, s1), 0xD8);
}

/* Filters of 2 to 4 taps get their own loops, their coefficients held in
 * registers. */
#define VFILTER_BY_SIZE(call, size)                                                                               \
    switch (size) {                                                                                               \
    case 2:                                                                                                       \
        call(2);                                                                                                  \
        break;                                                                                                    \
    case 3:                                                                                                       \
        call(3);                                                                                                  \
        break;                                                                                                    \
    case 4:                                                                                                       \
        call(4);                                                                                                  \
        break;                                                                                                    \
    default:                                                                                                      \
        call(size);                                                                                               \
        break;                                                                                                    \
    }

AVX2 static inline __attribute__((always_inline)) void vfilter_rows(uint8_t *dst, const uint32_t *pairs,
                                                                    const int16_t *const *lines, int size, int n)
{
    int i = 0;
    if (n >= 32)
        for (;; i += 32) {
            if (i > n - 32)
                i = n - 32; /* the last block overlaps: same values again */
            _mm256_storeu_si256((__m256i *)(dst + i), vsum32(pairs, lines, size, (size_t)i));
            if (i == n - 32)
                return;
        }
    _mm_storeu_si128((__m128i *)dst, vsum16(pairs, lines, size, 0));
    _mm_storeu_si128((__m128i *)(dst + n - 16), vsum16(pairs, lines, size, (size_t)(n - 16)));
}

AVX2 static void vfilter_avx2(uint8_t *dst, const int16_t *filter, const int16_t *const *src, int size, int off,
                              int n)
{
    const int16_t *lines[256];
    uint32_t pairs[128];
    coefficient_pairs(pairs, filter, size);
    for (int j = 0; j < size; j++)
        lines[j] = src[j] + off;
#define VFILTER_ROWS(taps) vfilter_rows(dst, pairs, lines, taps, n)
    VFILTER_BY_SIZE(VFILTER_ROWS, size)
#undef VFILTER_ROWS
}

int kslcom_simd_vfilter(uint8_t *dst, const int16_t *filter, const int16_t *const *src, int size, int off, int n)
{
    if (n < 16 || size > 256 || !(kslcom_cpu_features() & KSLCOM_CPU_AVX2))
        return 0;
    vfilter_avx2(dst, filter, src, size, off, n);
    return 1;
}

AVX2 static void vfilter1_avx2(uint8_t *dst, const int16_t *src, int n)
{
    const __m256i round = _mm256_set1_epi16(64);
    for (int i = 0;; i += 32) {
        if (i > n - 32)
            i = n - 32;
        __m256i a = _mm256_loadu_si256((const __m256i *)(src + i));
        __m256i b = _mm256_loadu_si256((const __m256i *)(src + i + 16));
        /* A saturated sum still rounds to 255 or more, as the exact one does. */
        a = _mm256_srai_epi16(_mm256_adds_epi16(a, round), 7);
        b = _mm256_srai_epi16(_mm256_adds_epi16(b, round), 7);
        _mm256_storeu_si256((__m256i *)(dst + i), _mm256_permute4x64_epi64(_mm256_packus_epi16(a, b), 0xD8));
        if (i == n - 32)
            break;
    }
}

int kslcom_simd_vfilter1(uint8_t *dst, const int16_t *src, int n)
{
    if (n < 32 || !(kslcom_cpu_features() & KSLCOM_CPU_AVX2))
        return 0;
    vfilter1_avx2(dst, src, n);
    return 1;
}

/* 16 sums as words, in order: unpacking and packing by lanes cancel. */
AVX2 static inline __attribute__((always_inline)) __m256i vsum_words(const uint32_t *pairs,
                                                                     const int16_t *const *src, int size, size_t i)
{
    __m256i lo, hi;
    vsum_acc(&lo, &hi, pairs, src, size, i);
    return _mm256_packs_epi32(_mm256_srai_epi32(lo, 19), _mm256_srai_epi32(hi, 19));
}

/* 16 pixels of three channels into A R G B with A = 255: 48 sums in three
 * words registers, packed to bytes by twos (whose 4-byte runs lie by lanes),
 * each of 8 pixels' 24 bytes gathered by one dword permute into 12 a lane
 * and spread by one shuffle. */
AVX2 static inline __attribute__((always_inline)) void argb16(uint8_t *dst, const uint32_t *pairs,
                                                              const int16_t *const *lines, int size, size_t i)
{
    const __m256i shuf = _mm256_setr_epi8(-1, 0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11,
                                          -1, 0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11);
    const __m256i alpha = _mm256_set1_epi32(0xFF);
    /* packus (w0, w1) holds samples 0-7, 16-23 | 8-15, 24-31; (w1, w2) 16-23, 32-39 | 24-31, 40-47 */
    const __m256i first = _mm256_setr_epi32(0, 1, 4, 0, 5, 2, 3, 0);
    const __m256i second = _mm256_setr_epi32(4, 5, 2, 0, 3, 6, 7, 0);
    __m256i w0 = vsum_words(pairs, lines, size, 3 * i);
    __m256i w1 = vsum_words(pairs, lines, size, 3 * i + 16);
    __m256i w2 = vsum_words(pairs, lines, size, 3 * i + 32);
    __m256i a = _mm256_permutevar8x32_epi32(_mm256_packus_epi16(w0, w1), first);
    __m256i b = _mm256_permutevar8x32_epi32(_mm256_packus_epi16(w1, w2), second);
    _mm256_storeu_si256((__m256i *)(dst + 4 * i), _mm256_or_si256(_mm256_shuffle_epi8(a, shuf), alpha));
    _mm256_storeu_si256((__m256i *)(dst + 4 * i + 32), _mm256_or_si256(_mm256_shuffle_epi8(b, shuf), alpha));
}

AVX2 static inline __attribute__((always_inline)) void argb_rows(uint8_t *dst, const uint32_t *pairs,
                                                                 const int16_t *const *src, int size, int dst_w)
{
    for (int i = 0;; i += 16) {
        if (i > dst_w - 16)
            i = dst_w - 16;
        argb16(dst, pairs, src, size, (size_t)i);
        if (i == dst_w - 16)
            break;
    }
}

AVX2 static void vfilter_argb_avx2(uint8_t *dst, const int16_t *filter, const int16_t *const *src, int size,
                                   int dst_w)
{
    uint32_t pairs[128];
    coefficient_pairs(pairs, filter, size);
#define ARGB_ROWS(taps) argb_rows(dst, pairs, src, taps, dst_w)
    VFILTER_BY_SIZE(ARGB_ROWS, size)
#undef ARGB_ROWS
}

/* The same sums 32 at a time, AVX-512. */
AVX512VBMI static inline __attribute__((always_inline)) __m512i vsum_words512(const uint32_t *pairs,
                                                                             const int16_t *const *src, int size,
                                                                             size_t i)
{
    __m512i l = _mm512_set1_epi32(1 << 18), h = l;
    if (size & 1) {
        __m512i a = _mm512_loadu_si512((const void *)(src[size - 1] + i)), r = _mm512_set1_epi16(16);
        __m512i k = _mm512_set1_epi32((int)pairs[size / 2]);
        l = _mm512_madd_epi16(_mm512_unpacklo_epi16(a, r), k);
        h = _mm512_madd_epi16(_mm512_unpackhi_epi16(a, r), k);
    }
    for (int j = 0; j + 1 < size; j += 2) {
        __m512i a = _mm512_loadu_si512((const void *)(src[j] + i));
        __m512i b = _mm512_loadu_si512((const void *)(src[j + 1] + i));
        __m512i k = _mm512_set1_epi32((int)pairs[j / 2]);
        l = _mm512_add_epi32(l, _mm512_madd_epi16(_mm512_unpacklo_epi16(a, b), k));
        h = _mm512_add_epi32(h, _mm512_madd_epi16(_mm512_unpackhi_epi16(a, b), k));
    }
    /* unpacking and packing by lanes cancel: the words come out in order */
    return _mm512_packs_epi32(_mm512_srai_epi32(l, 19), _mm512_srai_epi32(h, 19));
}

/* 32 pixels: 96 sums into A R G B with A = 255. The byte packs leave
 * 8-byte runs of two sources interleaved; the permutes' indices take
 * them from there. */
AVX512VBMI static inline __attribute__((always_inline)) void argb32_512(uint8_t *dst, const uint32_t *pairs,
                                                                        const int16_t *const *lines, int size,
                                                                        size_t i, __m512i first, __m512i second,
                                                                        __m512i alpha)
{
    const __mmask64 colour = 0xEEEEEEEEEEEEEEEEull;
    __m512i s0 = vsum_words512(pairs, lines, size, 3 * i);
    __m512i s1 = vsum_words512(pairs, lines, size, 3 * i + 32);
    __m512i s2 = vsum_words512(pairs, lines, size, 3 * i + 64);
    __m512i b01 = _mm512_packus_epi16(s0, s1), b2 = _mm512_packus_epi16(s2, s2);
    __m512i p0 = _mm512_maskz_permutexvar_epi8(colour, first, b01);
    __m512i p1 = _mm512_maskz_permutex2var_epi8(colour, b01, second, b2);
    _mm512_storeu_si512((void *)(dst + 4 * i), _mm512_or_si512(p0, alpha));
    _mm512_storeu_si512((void *)(dst + 4 * i + 64), _mm512_or_si512(p1, alpha));
}

/* Byte b of 32 output pixels (pixel b / 4, channel b % 4) from sample
 * q = 3 (b / 4) + b % 4 - 1 of the packed sums, alpha bytes masked off:
 * samples 0-63 lie at 16 (q % 32 / 8) + 8 (q / 32) + q % 8 of the first
 * pack, 64-95 at 64 + 16 (q % 32 / 8) + q % 8 of the second. */
static const uint8_t argb32_order[128] = {
    0, 0,  1,  2,  0, 3,  4,  5,  0, 6,  7,  16, 0, 17,  18,  19,  0, 20,  21,  22,  0, 23,  32,  33,
    0, 34, 35, 36, 0, 37, 38, 39, 0, 48, 49, 50, 0, 51,  52,  53,  0, 54,  55,  8,   0, 9,   10,  11,
    0, 12, 13, 14, 0, 15, 24, 25, 0, 26, 27, 28, 0, 29,  30,  31,  0, 40,  41,  42,  0, 43,  44,  45,
    0, 46, 47, 56, 0, 57, 58, 59, 0, 60, 61, 62, 0, 63,  64,  65,  0, 66,  67,  68,  0, 69,  70,  71,
    0, 80, 81, 82, 0, 83, 84, 85, 0, 86, 87, 96, 0, 97,  98,  99,  0, 100, 101, 102, 0, 103, 112, 113,
    0, 114, 115, 116, 0, 117, 118, 119,
};

AVX512VBMI static inline __attribute__((always_inline)) void argb_rows512(uint8_t *dst, const uint32_t *pairs,
                                                                          const int16_t *const *src, int size,
                                                                          int dst_w)
{
    const __m512i first = _mm512_loadu_si512((const void *)argb32_order);
    const __m512i second = _mm512_loadu_si512((const void *)(argb32_order + 64));
    const __m512i alpha = _mm512_set1_epi32(0xFF);
    for (int i = 0;; i += 32) {
        if (i > dst_w - 32)
            i = dst_w - 32;
        argb32_512(dst, pairs, src, size, (size_t)i, first, second, alpha);
        if (i == dst_w - 32)
            break;
    }
}

AVX512VBMI static void vfilter_argb_avx512(uint8_t *dst, const int16_t *filter, const int16_t *const *src,
                                           int size, int dst_w)
{
    uint32_t pairs[128];
    coefficient_pairs(pairs, filter, size);
#define ARGB_ROWS512(taps) argb_rows512(dst, pairs, src, taps, dst_w)
    VFILTER_BY_SIZE(ARGB_ROWS512, size)
#undef ARGB_ROWS512
}

int kslcom_simd_vfilter_argb(uint8_t *dst, const int16_t *filter, const int16_t *const *src, int size, int dst_w)
{
    unsigned f = kslcom_cpu_features();
    if (dst_w < 16 || size > 256 || !(f & KSLCOM_CPU_AVX2))
        return 0;
    if (dst_w >= 32 && (f & KSLCOM_CPU_AVX512VBMI))
        vfilter_argb_avx512(dst, filter, src, size, dst_w);
    else
        vfilter_argb_avx2(dst, filter, src, size, dst_w);
    return 1;
}

/* ---- box average ---- */

/* Two weights of at most 128 on bytes stay within 16 bits. */
AVX2 static void blend2_avx2(uint32_t *out, const uint8_t *a, const uint8_t *b, size_t n, uint32_t w1, uint32_t w2)
{
    const __m256i k1 = _mm256_set1_epi16((short)w1), k2 = _mm256_set1_epi16((short)w2);
    for (size_t i = 0;; i += 16) {
        if (i > n - 16)
            i = n - 16;
        __m256i x = _mm256_cvtepu8_epi16(_mm_loadu_si128((const __m128i *)(a + i)));
        __m256i y = _mm256_cvtepu8_epi16(_mm_loadu_si128((const __m128i *)(b + i)));
        __m256i s = _mm256_add_epi16(_mm256_mullo_epi16(x, k1), _mm256_mullo_epi16(y, k2));
        _mm256_storeu_si256((__m256i *)(out + i), _mm256_cvtepu16_epi32(_mm256_castsi256_si128(s)));
        _mm256_storeu_si256((__m256i *)(out + i + 8), _mm256_cvtepu16_epi32(_mm256_extracti128_si256(s, 1)));
        if (i == n - 16)
            break;
    }
}

int kslcom_simd_blend2(uint32_t *out, const uint8_t *a, const uint8_t *b, size_t n, uint32_t w1, uint32_t w2)
{
    if (n < 16 || w1 > 128 || w2 > 128 || !(kslcom_cpu_features() & KSLCOM_CPU_AVX2))
        return 0;
    blend2_avx2(out, a, b, n, w1, w2);
    return 1;
}

/* One line of three-channel box averages, shrinking by less than 2 from a
 * blend of two lines: each pixel takes wf of column f, then either wl of
 * f + 1 or 128 of f + 1 and wl of f + 2, over the divisor (next - q) x T.
 * Sums stay below 2^24, so a float holds them exactly; the quotient is
 * their product with the divisor's inverse rounded down and corrected by
 * one step: exact. Two pixels to a register, one per lane. */
#define BOX_RUN 32

struct box_pixel {
    int64_t f;
    int32_t a, b, c; /* weights of columns f, f + 1, f + 2 */
    int k;           /* divisor 0 or 1 */
};

static inline struct box_pixel box_step(int64_t *q, int64_t *r, int64_t dq, int64_t dr, int64_t W, int64_t D,
                                        int64_t tw_low)
{
    int64_t next = *q + dq, nr = *r + dr;
    if (nr >= D) {
        next++;
        nr -= D;
    }
    int64_t f = *q >> 7, e = next >> 7;
    int32_t wf = (int32_t)(128 * (f + 1) - *q), wl = e < W ? (int32_t)(next - 128 * e) : 0;
    struct box_pixel p = { f, wf, e - f == 2 ? 128 : wl, e - f == 2 ? wl : 0, (int)(next - *q - tw_low) };
    *q = next;
    *r = nr;
    return p;
}

AVX2 static inline __m256i lanes(const uint32_t *lo, const uint32_t *hi)
{
    return _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128((const __m128i *)lo)),
                                   _mm_loadu_si128((const __m128i *)hi), 1);
}

AVX2 static inline __m256i lane_weights(int32_t lo, int32_t hi)
{
    return _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_set1_epi32(lo)), _mm_set1_epi32(hi), 1);
}

AVX2 static void box_shrink3_avx2(uint8_t *dst, const uint8_t *l0, const uint8_t *l1, int64_t W, int64_t D,
                                  uint32_t w1, uint32_t w2)
{
    /* Columns of a run of BOX_RUN pixels, and the three a last pixel may read. */
    uint32_t cols[(2 * BOX_RUN + 4) * 3 + 4];
    const int64_t T = w1 + w2, tw_low = 128 * W / D;
    const int64_t dq = 128 * W / D, dr = 128 * W % D;
    const int32_t divs[2] = { (int32_t)(tw_low * T), (int32_t)((tw_low + 1) * T) };
    const float invs[2] = { 1.0f / (float)divs[0], 1.0f / (float)divs[1] };
    int64_t q = 0, r = 0;

    for (int64_t j0 = 0; j0 < D; j0 += BOX_RUN) {
        int64_t j1 = j0 + BOX_RUN < D ? j0 + BOX_RUN : D, x0 = q >> 7;
        /* The run's last column is below x0 + 2 x BOX_RUN + 2. */
        int64_t n = W - x0 < 2 * BOX_RUN + 3 ? W - x0 : 2 * BOX_RUN + 3;
        size_t bytes = (size_t)n * 3;
        if (bytes >= 16) {
            blend2_avx2(cols, l0 + 3 * x0, l1 + 3 * x0, bytes, w1, w2);
        } else {
            for (size_t i = 0; i < bytes; i++)
                cols[i] = w1 * l0[3 * x0 + (int64_t)i] + w2 * l1[3 * x0 + (int64_t)i];
        }
        memset(cols + bytes, 0, sizeof(cols) - bytes * sizeof(*cols));
        for (int64_t j = j0; j < j1; j += 2) {
            struct box_pixel p0 = box_step(&q, &r, dq, dr, W, D, tw_low), p1 = p0;
            int two = j + 1 < j1;
            if (two)
                p1 = box_step(&q, &r, dq, dr, W, D, tw_low);
            const uint32_t *s0 = cols + 3 * (p0.f - x0), *s1 = cols + 3 * (p1.f - x0);
            __m256i sum = _mm256_mullo_epi32(lanes(s0, s1), lane_weights(p0.a, p1.a));
            sum = _mm256_add_epi32(sum, _mm256_mullo_epi32(lanes(s0 + 3, s1 + 3), lane_weights(p0.b, p1.b)));
            sum = _mm256_add_epi32(sum, _mm256_mullo_epi32(lanes(s0 + 6, s1 + 6), lane_weights(p0.c, p1.c)));
            __m256i d = lane_weights(divs[p0.k], divs[p1.k]);
            __m256 inv = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_set1_ps(invs[p0.k])), _mm_set1_ps(invs[p1.k]), 1);
            __m256i qt = _mm256_cvttps_epi32(_mm256_mul_ps(_mm256_cvtepi32_ps(sum), inv));
            __m256i rem = _mm256_sub_epi32(sum, _mm256_mullo_epi32(qt, d));
            qt = _mm256_sub_epi32(qt, _mm256_cmpgt_epi32(rem, _mm256_sub_epi32(d, _mm256_set1_epi32(1))));
            qt = _mm256_add_epi32(qt, _mm256_cmpgt_epi32(_mm256_setzero_si256(), rem));
            __m256i b16 = _mm256_packus_epi32(qt, qt);
            __m256i b8 = _mm256_packus_epi16(b16, b16);
            uint32_t v0 = (uint32_t)_mm256_cvtsi256_si32(b8);
            uint32_t v1 = (uint32_t)_mm_cvtsi128_si32(_mm256_extracti128_si256(b8, 1));
            uint32_t last = two ? v1 : v0;
            int64_t jl = two ? j + 1 : j;
            if (two)
                memcpy(dst + 3 * j, &v0, 4); /* the fourth byte is the next pixel's, written next */
            if (jl < D - 1) {
                memcpy(dst + 3 * jl, &last, 4);
            } else {
                dst[3 * jl] = (uint8_t)last;
                dst[3 * jl + 1] = (uint8_t)(last >> 8);
                dst[3 * jl + 2] = (uint8_t)(last >> 16);
            }
        }
    }
}

int kslcom_simd_box_shrink3(uint8_t *dst, const uint8_t *l0, const uint8_t *l1, int64_t W, int64_t D, uint32_t w1,
                            uint32_t w2)
{
    /* Sums below 2^24: 255 x 256 x 2 x 128 at most here. */
    if (!(W > D && W < 2 * D) || w1 > 128 || w2 > 128 || w1 + w2 == 0 ||
        !(kslcom_cpu_features() & KSLCOM_CPU_AVX2))
        return 0;
    box_shrink3_avx2(dst, l0, l1, W, D, w1, w2);
    return 1;
}


/* ---- box average: lines shrinking by at most 2, by a period's plan ---- */

/* Each output byte weighs at most three columns of its channel, f, f + 1
 * and f + 2, by a, b and c (as average_line's rule gives them) over the
 * divisor (next - q) x T. The columns of four output bytes, a group, lie in
 * one 16-byte window of a line; shuffles put the bytes of f and f + 1, and
 * of f + 2, side by side as words, and multiply-adds by the weights times
 * the line's blend weight give exact sums below 2^24, divided through the
 * float inverse with one correcting step, as above.
 * The geometry repeats every D / gcd(W, D) pixels, so the groups of one
 * period, made once for an image, serve its whole lines. Two groups go to a
 * register, one per lane. */

static int64_t gcd64(int64_t a, int64_t b)
{
    while (b) {
        int64_t t = a % b;
        a = b;
        b = t;
    }
    return a;
}

/* floor(128 j W / D) without overflow for j <= D. */
static inline int64_t box_q(int64_t j, int64_t W, int64_t D)
{
    int64_t a = j * W;
    return 128 * (a / D) + 128 * (a % D) / D;
}

int kslcom_simd_box_plan(struct kslcom_box_plan *plan, int64_t W, int64_t D, int px)
{
    if (!(D < W && W <= 2 * D) || (px != 1 && px != 3) || W > ((int64_t)1 << 30) / px)
        return 0;
    int64_t period = D / gcd64(W, D) * px, groups = period; /* output bytes of a period */
    while (groups % 8)
        groups += period; /* whole pairs of groups of 4 bytes */
    groups /= 4;
    if (groups > 2 * KSLCOM_BOX_PERIOD_PAIRS)
        return 0;
    plan->W = W;
    plan->D = D;
    plan->px = px;
    plan->pairs = (int)(groups / 2);
    plan->advance = 4 * groups * W / D; /* source bytes from one repeat to the next */
    plan->tw_low = 128 * W / D;
    plan->third = 0;
    for (int64_t g = 0; g < groups; g++) {
        struct kslcom_box_pair *pp = &plan->p[g / 2];
        int lane = (int)(g % 2);
        int64_t byte[4][3];
        int32_t weight[4][3], lo = 0x7FFFFFFF, hi = -1;
        for (int k = 0; k < 4; k++) {
            int64_t ob = 4 * g + k, j = ob / px, ch = ob % px;
            int64_t q = box_q(j, W, D), next = box_q(j + 1, W, D), f = q >> 7, e = next >> 7;
            int32_t wf = (int32_t)(128 * (f + 1) - q), wl = (int32_t)(next - 128 * e);
            if (e - f < 1 || e - f > 2)
                return 0;
            weight[k][0] = wf;
            weight[k][1] = e - f == 2 ? 128 : wl;
            weight[k][2] = e - f == 2 ? wl : 0;
            plan->third |= weight[k][2] != 0;
            for (int t = 0; t < 3; t++) {
                byte[k][t] = (f + t) * px + ch;
                if (weight[k][t]) {
                    lo = byte[k][t] < lo ? (int32_t)byte[k][t] : lo;
                    hi = byte[k][t] > hi ? (int32_t)byte[k][t] : hi;
                }
            }
            pp->wide[4 * lane + k] = next - q > plan->tw_low ? -1 : 0;
        }
        if (hi - lo >= 16)
            return 0;
        pp->base[lane] = lo;
        for (int k = 0; k < 4; k++) {
            uint8_t *sa = pp->sa + 16 * lane + 4 * k, *sb = pp->sb + 16 * lane + 4 * k;
            int16_t *wa = pp->wa + 8 * lane + 2 * k, *wb = pp->wb + 8 * lane + 2 * k;
            for (int t = 0; t < 2; t++)
                sa[2 * t] = weight[k][t] ? (uint8_t)(byte[k][t] - lo) : 0x80;
            sb[0] = weight[k][2] ? (uint8_t)(byte[k][2] - lo) : 0x80;
            sa[1] = sa[3] = sb[1] = sb[2] = sb[3] = 0x80; /* high bytes of the words: zero */
            wa[0] = (int16_t)weight[k][0];
            wa[1] = (int16_t)weight[k][1];
            wb[0] = (int16_t)weight[k][2];
            wb[1] = 0;
        }
    }
    return 1;
}

/* Output pixels from j on, by the rule itself. */
static void box_tail(uint8_t *dst, const uint8_t *l0, const uint8_t *l1, int64_t W, int64_t D, int px, int64_t j,
                     uint32_t w1, uint32_t w2)
{
    const int64_t T = w1 + w2;
    for (; j < D; j++) {
        int64_t q = box_q(j, W, D), next = box_q(j + 1, W, D), f = q >> 7, e = next >> 7;
        int64_t wf = 128 * (f + 1) - q, wl = e < W ? next - 128 * e : 0;
        for (int ch = 0; ch < px; ch++) {
#define S(x) ((int64_t)w1 * l0[(x) * px + ch] + (int64_t)w2 * l1[(x) * px + ch])
            int64_t sum = wf * S(f);
            for (int64_t x = f + 1; x < e; x++)
                sum += 128 * S(x);
            if (e < W)
                sum += wl * S(e);
#undef S
            dst[j * px + ch] = (uint8_t)(sum / ((next - q) * T));
        }
    }
}

AVX2 static inline __m256i two_windows(const uint8_t *line, int64_t b0, int64_t b1)
{
    return _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128((const __m128i *)(line + b0))),
                                   _mm_loadu_si128((const __m128i *)(line + b1)), 1);
}

/* A pair's constants for one line: weights times the blend weights (at most
 * 128 x 128), divisors and their float inverses. */
struct box_line_pair {
    __m256i wa0, wb0, wa1, wb1, d, d_less, inv;
};

/* third: some byte takes a column f + 2; by_shift: every divisor is
 * 2^shift. */
AVX2 static inline __attribute__((always_inline)) void box_run(const struct kslcom_box_plan *plan,
                                                               const struct box_line_pair *lp, uint8_t *dst,
                                                               const uint8_t *l0, const uint8_t *l1, uint32_t w1,
                                                               uint32_t w2, int third, int by_shift, int shift)
{
    const int64_t line = plan->W * plan->px, out = plan->D * plan->px;
    const __m256i order = _mm256_setr_epi32(0, 4, 1, 1, 1, 1, 1, 1);
    const __m128i count = _mm_cvtsi32_si128(shift);
    const struct kslcom_box_pair *p = plan->p, *end = plan->p + plan->pairs;
    int64_t ob = 0, off = 0;
    while (ob + 8 <= out) {
        int64_t b0 = off + p->base[0], b1 = off + p->base[1];
        if (b1 + 16 > line)
            break;
        __m256i sa = _mm256_loadu_si256((const __m256i *)p->sa);
        __m256i x0 = two_windows(l0, b0, b1), x1 = two_windows(l1, b0, b1);
        __m256i sum = _mm256_add_epi32(_mm256_madd_epi16(_mm256_shuffle_epi8(x0, sa), lp->wa0),
                                       _mm256_madd_epi16(_mm256_shuffle_epi8(x1, sa), lp->wa1));
        if (third) {
            __m256i sb = _mm256_loadu_si256((const __m256i *)p->sb);
            sum = _mm256_add_epi32(sum, _mm256_madd_epi16(_mm256_shuffle_epi8(x0, sb), lp->wb0));
            sum = _mm256_add_epi32(sum, _mm256_madd_epi16(_mm256_shuffle_epi8(x1, sb), lp->wb1));
        }
        __m256i qt;
        if (by_shift) {
            qt = _mm256_srl_epi32(sum, count);
        } else {
            /* The quotient by the float inverse is exact or one off: one
             * step on the remainder corrects it. */
            qt = _mm256_cvttps_epi32(_mm256_mul_ps(_mm256_cvtepi32_ps(sum), _mm256_castsi256_ps(lp->inv)));
            __m256i rem = _mm256_sub_epi32(sum, _mm256_mullo_epi32(qt, lp->d));
            qt = _mm256_sub_epi32(qt, _mm256_cmpgt_epi32(rem, lp->d_less));
            qt = _mm256_add_epi32(qt, _mm256_cmpgt_epi32(_mm256_setzero_si256(), rem));
        }
        __m256i b = _mm256_packus_epi16(_mm256_packus_epi32(qt, qt), _mm256_setzero_si256());
        _mm_storel_epi64((__m128i *)(dst + ob), _mm256_castsi256_si128(_mm256_permutevar8x32_epi32(b, order)));
        ob += 8;
        lp++;
        if (++p == end) {
            p = plan->p;
            lp -= plan->pairs;
            off += plan->advance;
        }
    }
    box_tail(dst, l0, l1, plan->W, plan->D, plan->px, ob / plan->px, w1, w2);
}

AVX2 static void box_shrink_avx2(const struct kslcom_box_plan *plan, uint8_t *dst, const uint8_t *l0,
                                 const uint8_t *l1, uint32_t w1, uint32_t w2)
{
    const int64_t T = w1 + w2;
    const int32_t d0 = (int32_t)(plan->tw_low * T), d1 = (int32_t)((plan->tw_low + 1) * T);
    const __m256i k1 = _mm256_set1_epi16((short)w1), k2 = _mm256_set1_epi16((short)w2);
    struct box_line_pair lp[KSLCOM_BOX_PERIOD_PAIRS];
    int any_wide = 0;
    for (int t = 0; t < plan->pairs; t++) {
        const struct kslcom_box_pair *p = &plan->p[t];
        __m256i wa = _mm256_loadu_si256((const __m256i *)p->wa), wb = _mm256_loadu_si256((const __m256i *)p->wb);
        __m256i wide = _mm256_loadu_si256((const __m256i *)p->wide);
        __m256i d = _mm256_blendv_epi8(_mm256_set1_epi32(d0), _mm256_set1_epi32(d1), wide);
        lp[t].wa0 = _mm256_mullo_epi16(wa, k1);
        lp[t].wb0 = _mm256_mullo_epi16(wb, k1);
        lp[t].wa1 = _mm256_mullo_epi16(wa, k2);
        lp[t].wb1 = _mm256_mullo_epi16(wb, k2);
        lp[t].d = d;
        lp[t].d_less = _mm256_sub_epi32(d, _mm256_set1_epi32(1));
        lp[t].inv = _mm256_castps_si256(_mm256_div_ps(_mm256_set1_ps(1.0f), _mm256_cvtepi32_ps(d)));
        any_wide |= !_mm256_testz_si256(wide, wide);
    }
    if (plan->third)
        box_run(plan, lp, dst, l0, l1, w1, w2, 1, 0, 0);
    else if (!any_wide && !(d0 & (d0 - 1)))
        box_run(plan, lp, dst, l0, l1, w1, w2, 0, 1, __builtin_ctz((unsigned)d0));
    else
        box_run(plan, lp, dst, l0, l1, w1, w2, 0, 0, 0);
}

int kslcom_simd_box_shrink(const struct kslcom_box_plan *plan, uint8_t *dst, const uint8_t *l0, const uint8_t *l1,
                           uint32_t w1, uint32_t w2)
{
    if (w1 > 128 || w2 > 128 || w1 + w2 == 0 || !(kslcom_cpu_features() & KSLCOM_CPU_AVX2))
        return 0;
    box_shrink_avx2(plan, dst, l0, l1, w1, w2);
    return 1;
}

#endif
