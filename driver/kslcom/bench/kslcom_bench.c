/* Times kslcom against the libraries a user would pick instead, FFmpeg's
 * swscale and libyuv, in one run. Every peer does the same work under the
 * same rule, on one thread.
 * Conversions and rotation, 1920x1080: YUY2 to I420 averaging the chroma of
 * each line pair, I420 to RGB24 (bytes R, G, B) sharing one chroma sample per
 * 2x2 block, and the 90-degree rotations of an I420 frame (swscale cannot
 * rotate); studio-range noise.
 * Scaling, 1920x1080 to 1280x720 and 3840x2160 to 1920x1080: I420, ARGB32
 * (bytes A, R, G, B), RGB24 and YUY2 with the bilinear filter and with box
 * averaging (swscale's area filter, libyuv's box filter; libyuv has no YUY2
 * scaler); a picture of smooth gradients, edges and fine detail. The filter
 * families match, the filters themselves do not: the largest difference
 * says how far apart the results lie. A case whose libyuv bilinear output
 * equals libyuv's own box output gets a line saying so: libyuv then
 * averages each pixel's footprint, a box half as wide as the triangle the
 * others take (2 x 2 taps where the triangle takes 4 x 4 when halving).
 * The implementations take turns frame by frame; a figure is the median
 * frame time, and the largest byte difference of each peer's output from
 * kslcom's is printed beside it.
 *   kslcom_bench [frames [case]]   (case: only the rows whose name holds it) */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
#include <libyuv/convert.h>
#include <libyuv/convert_argb.h>
#include <libyuv/rotate.h>
#include <libyuv/scale.h>
#include <libyuv/scale_argb.h>
#include <libyuv/scale_rgb.h>

#include "kslcom.h"

#define W 1920
#define H 1080
#define PLANE_Y (W * H)
#define PLANE_C (W / 2 * (H / 2))

enum peer { KSLCOM, SWSCALE, LIBYUV, PEERS };
static const char *const peer_names[PEERS] = { "kslcom", "swscale", "libyuv" };

struct bench_case {
    const char *name;
    int sw, sh, dw, dh;     /* 0: 1920x1080 in and out */
    uint32_t ksl_format;    /* scaling: format word with the mode */
    enum AVPixelFormat sws_src, sws_dst;
    int sws_flags;          /* 0: point (conversions) */
    enum FilterMode yuv_filter;
    /* Runs one frame from src into dst; NULL when the peer cannot do it. */
    void (*run[PEERS])(const struct bench_case *c, const uint8_t *src, uint8_t *dst);
    struct SwsContext *sws;
    kslcom_scaler *scaler;
};

static double now(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

static size_t frame_bytes(enum AVPixelFormat f, int w, int h)
{
    switch (f) {
    case AV_PIX_FMT_YUYV422:
        return (size_t)2 * w * h;
    case AV_PIX_FMT_RGB24:
        return (size_t)3 * w * h;
    case AV_PIX_FMT_ARGB:
        return (size_t)4 * w * h;
    default: /* YUV420P */
        return (size_t)w * h * 3 / 2;
    }
}

/* Plane pointers and strides of a tight w x h picture. */
static void planes(enum AVPixelFormat f, const uint8_t *base, int w, int h, const uint8_t *p[4], int s[4])
{
    memset(p, 0, 4 * sizeof(*p));
    memset(s, 0, 4 * sizeof(*s));
    p[0] = base;
    switch (f) {
    case AV_PIX_FMT_YUYV422:
        s[0] = 2 * w;
        break;
    case AV_PIX_FMT_RGB24:
        s[0] = 3 * w;
        break;
    case AV_PIX_FMT_ARGB:
        s[0] = 4 * w;
        break;
    default: /* YUV420P */
        p[1] = base + w * h;
        p[2] = base + w * h + (w / 2) * (h / 2);
        s[0] = w;
        s[1] = s[2] = w / 2;
        break;
    }
}

static void ksl_yuy2_i420(const struct bench_case *c, const uint8_t *src, uint8_t *dst)
{
    kslcom_convert(dst, KSLCOM_I420, src, KSLCOM_YUY2, W, H, 1);
}

static void ksl_i420_rgb24(const struct bench_case *c, const uint8_t *src, uint8_t *dst)
{
    kslcom_convert(dst, KSLCOM_RGB24, src, KSLCOM_I420, W, H, 0);
}

static void ksl_rotate(const uint8_t *src, uint8_t *dst, int clockwise)
{
    kslcom_image in = { (uint8_t *)src, PLANE_Y + 2 * PLANE_C, W, H, KSLCOM_I420 };
    kslcom_image out = { dst, PLANE_Y + 2 * PLANE_C, 0, 0, KSLCOM_I420 };
    if (!kslcom_rotate90(&out, &in, clockwise))
        abort();
}

static void ksl_rotate_cw(const struct bench_case *c, const uint8_t *src, uint8_t *dst)
{
    ksl_rotate(src, dst, 1);
}

static void ksl_rotate_ccw(const struct bench_case *c, const uint8_t *src, uint8_t *dst)
{
    ksl_rotate(src, dst, 0);
}

static void ksl_scale(const struct bench_case *c, const uint8_t *src, uint8_t *dst)
{
    kslcom_image in = { (uint8_t *)src, (uint32_t)frame_bytes(c->sws_src, c->sw, c->sh), c->sw, c->sh,
                        c->ksl_format };
    kslcom_image out = { dst, (uint32_t)frame_bytes(c->sws_dst, c->dw, c->dh), c->dw, c->dh, 0 };
    if (!kslcom_scale(c->scaler, &in, &out))
        abort();
}

static void sws_run(const struct bench_case *c, const uint8_t *src, uint8_t *dst)
{
    const uint8_t *sp[4], *dp[4];
    int ss[4], ds[4];
    planes(c->sws_src, src, c->sw, c->sh, sp, ss);
    planes(c->sws_dst, dst, c->dw, c->dh, dp, ds);
    sws_scale(c->sws, sp, ss, 0, c->sh, (uint8_t *const *)dp, ds);
}

static void yuv_yuy2_i420(const struct bench_case *c, const uint8_t *src, uint8_t *dst)
{
    YUY2ToI420(src, 2 * W, dst, W, dst + PLANE_Y, W / 2, dst + PLANE_Y + PLANE_C, W / 2, W, H);
}

/* libyuv names formats by the order of a little-endian word: its RAW is the
 * bytes R, G, B. */
static void yuv_i420_rgb24(const struct bench_case *c, const uint8_t *src, uint8_t *dst)
{
    I420ToRAW(src, W, src + PLANE_Y, W / 2, src + PLANE_Y + PLANE_C, W / 2, dst, 3 * W, W, H);
}

static void yuv_rotate(const uint8_t *src, uint8_t *dst, enum RotationMode mode)
{
    I420Rotate(src, W, src + PLANE_Y, W / 2, src + PLANE_Y + PLANE_C, W / 2, dst, H, dst + PLANE_Y, H / 2,
               dst + PLANE_Y + PLANE_C, H / 2, W, H, mode);
}

static void yuv_rotate_cw(const struct bench_case *c, const uint8_t *src, uint8_t *dst)
{
    yuv_rotate(src, dst, kRotate90);
}

static void yuv_rotate_ccw(const struct bench_case *c, const uint8_t *src, uint8_t *dst)
{
    yuv_rotate(src, dst, kRotate270);
}

static void yuv_scale_i420(const struct bench_case *c, const uint8_t *src, uint8_t *dst)
{
    int sy = c->sw * c->sh, sc = (c->sw / 2) * (c->sh / 2), dy = c->dw * c->dh, dc = (c->dw / 2) * (c->dh / 2);
    I420Scale(src, c->sw, src + sy, c->sw / 2, src + sy + sc, c->sw / 2, c->sw, c->sh, dst, c->dw, dst + dy,
              c->dw / 2, dst + dy + dc, c->dw / 2, c->dw, c->dh, c->yuv_filter);
}

/* Scaling treats the four bytes alike, so libyuv's ARGB (bytes B, G, R, A)
 * scales bytes A, R, G, B just as well. */
static void yuv_scale_argb(const struct bench_case *c, const uint8_t *src, uint8_t *dst)
{
    ARGBScale(src, 4 * c->sw, c->sw, c->sh, dst, 4 * c->dw, c->dw, c->dh, c->yuv_filter);
}

static void yuv_scale_rgb24(const struct bench_case *c, const uint8_t *src, uint8_t *dst)
{
    RGBScale(src, 3 * c->sw, c->sw, c->sh, dst, 3 * c->dw, c->dw, c->dh, c->yuv_filter);
}

static int cmp_double(const void *a, const void *b)
{
    double x = *(const double *)a, y = *(const double *)b;
    return (x > y) - (x < y);
}

/* Largest byte difference and the share of bytes that differ. */
static int largest_difference(const uint8_t *a, const uint8_t *b, size_t n, double *share)
{
    int largest = 0;
    size_t differ = 0;
    for (size_t i = 0; i < n; i++) {
        int d = abs(a[i] - b[i]);
        differ += d != 0;
        if (d > largest)
            largest = d;
    }
    *share = 100.0 * (double)differ / (double)n;
    return largest;
}

static void measure(struct bench_case *c, const uint8_t *src, uint8_t *out[PEERS], double *t[PEERS], int frames)
{
    for (int p = 0; p < PEERS; p++)
        if (c->run[p])
            for (int i = 0; i < 3; i++) /* warm up, fault the output in */
                c->run[p](c, src, out[p]);
    /* Frame by frame in turn, so that a change in the machine's load hits
     * every peer alike. */
    for (int i = 0; i < frames; i++)
        for (int p = 0; p < PEERS; p++) {
            if (!c->run[p])
                continue;
            double t0 = now();
            c->run[p](c, src, out[p]);
            t[p][i] = (now() - t0) * 1000.0;
        }

    double ms[PEERS];
    for (int p = 0; p < PEERS; p++)
        if (c->run[p]) {
            qsort(t[p], (size_t)frames, sizeof(double), cmp_double);
            ms[p] = t[p][frames / 2];
        }
    printf("%-30s %8.3f", c->name, ms[KSLCOM]);
    for (int p = SWSCALE; p < PEERS; p++) {
        if (!c->run[p]) {
            printf("   %8s %6s %9s", "-", "-", "-");
            continue;
        }
        double share;
        int d = largest_difference(out[KSLCOM], out[p], frame_bytes(c->sws_dst, c->dw, c->dh), &share);
        printf("   %8.3f %5.2fx %3d %4.1f%%", ms[p], ms[p] / ms[KSLCOM], d, share);
    }
    printf("\n");
}

/* Whether libyuv's bilinear filter gives its box filter's bytes on this
 * case: then it does less work than the triangle of the others. */
static int libyuv_bilinear_is_box(struct bench_case *c, const uint8_t *src, const uint8_t *bilinear, uint8_t *tmp)
{
    struct bench_case box = *c;
    if (c->yuv_filter != kFilterBilinear || !c->run[LIBYUV])
        return 0;
    box.yuv_filter = kFilterBox;
    box.run[LIBYUV](&box, src, tmp);
    return !memcmp(tmp, bilinear, frame_bytes(c->sws_dst, c->dw, c->dh));
}

static uint32_t rng_state = 1;

static uint8_t in_range(int lo, int hi)
{
    rng_state = rng_state * 1664525u + 1013904223u;
    return (uint8_t)(lo + (int)((rng_state >> 8) % (uint32_t)(hi - lo + 1)));
}

/* Smooth gradients, a grid of hard edges and a patch of fine noise; the
 * alpha byte of ARGB32 is opaque. */
static void make_picture(uint8_t *buf, enum AVPixelFormat f, int w, int h)
{
    size_t n = frame_bytes(f, w, h), line = f == AV_PIX_FMT_YUV420P ? (size_t)w : n / (size_t)h;
    for (size_t i = 0; i < n; i++) {
        size_t x = i % line, y = i / line;
        int v = (int)((x * 255) / line + (y * 3) % 64) / 2 + 40;
        if ((x / 97 + y / 61) % 5 == 0)
            v = ((x / 7 + y / 5) & 1) ? 235 : 16;
        if (x % 800 < 120 && y % 500 < 90)
            v = in_range(16, 235);
        buf[i] = (uint8_t)v;
        if (f == AV_PIX_FMT_ARGB && i % 4 == 0)
            buf[i] = 255;
    }
}

#define SCALE_CASE(label, fmt, mode, sf, flags, yf, yuv_fn, w0, h0, w1, h1)                                       \
    { .name = label, .sw = w0, .sh = h0, .dw = w1, .dh = h1,                                                      \
      .ksl_format = (fmt) | (uint32_t)(mode) << KSLCOM_SCALE_SHIFT, .sws_src = sf, .sws_dst = sf,                 \
      .sws_flags = flags, .yuv_filter = yf, .run = { ksl_scale, sws_run, yuv_fn } }

#define SCALE_CASES(res, w0, h0, w1, h1)                                                                          \
    SCALE_CASE("I420 bilinear " res, KSLCOM_I420, KSLCOM_SCALE_BILINEAR, AV_PIX_FMT_YUV420P, SWS_BILINEAR,       \
               kFilterBilinear, yuv_scale_i420, w0, h0, w1, h1),                                                  \
    SCALE_CASE("I420 box " res, KSLCOM_I420, KSLCOM_SCALE_BOX, AV_PIX_FMT_YUV420P, SWS_AREA, kFilterBox,         \
               yuv_scale_i420, w0, h0, w1, h1),                                                                   \
    SCALE_CASE("ARGB32 bilinear " res, KSLCOM_ARGB32, KSLCOM_SCALE_BILINEAR, AV_PIX_FMT_ARGB, SWS_BILINEAR,      \
               kFilterBilinear, yuv_scale_argb, w0, h0, w1, h1),                                                  \
    SCALE_CASE("ARGB32 box " res, KSLCOM_ARGB32, KSLCOM_SCALE_BOX, AV_PIX_FMT_ARGB, SWS_AREA, kFilterBox,        \
               yuv_scale_argb, w0, h0, w1, h1),                                                                   \
    SCALE_CASE("RGB24 bilinear " res, KSLCOM_RGB24, KSLCOM_SCALE_BILINEAR, AV_PIX_FMT_RGB24, SWS_BILINEAR,       \
               kFilterBilinear, yuv_scale_rgb24, w0, h0, w1, h1),                                                 \
    SCALE_CASE("RGB24 box " res, KSLCOM_RGB24, KSLCOM_SCALE_BOX, AV_PIX_FMT_RGB24, SWS_AREA, kFilterBox,         \
               yuv_scale_rgb24, w0, h0, w1, h1),                                                                  \
    SCALE_CASE("YUY2 bilinear " res, KSLCOM_YUY2, KSLCOM_SCALE_BILINEAR, AV_PIX_FMT_YUYV422, SWS_BILINEAR,       \
               kFilterBilinear, NULL, w0, h0, w1, h1)

int main(int argc, char **argv)
{
    int frames = argc > 1 ? atoi(argv[1]) : 200;
    if (frames <= 0 || frames > 100000) {
        fprintf(stderr, "usage: %s [frames, at most 100000] [part of a case's name]\n", argv[0]);
        return 2;
    }
#if defined(__SANITIZE_ADDRESS__)
    printf("note: built with sanitizers; kslcom figures are not representative\n");
#endif

    struct bench_case cases[] = {
        { .name = "YUY2 -> I420", .sws_src = AV_PIX_FMT_YUYV422, .sws_dst = AV_PIX_FMT_YUV420P,
          .run = { ksl_yuy2_i420, sws_run, yuv_yuy2_i420 } },
        { .name = "I420 -> RGB24", .sws_src = AV_PIX_FMT_YUV420P, .sws_dst = AV_PIX_FMT_RGB24,
          .run = { ksl_i420_rgb24, sws_run, yuv_i420_rgb24 } },
        { .name = "I420 rotate 90", .sws_src = AV_PIX_FMT_YUV420P, .sws_dst = AV_PIX_FMT_YUV420P,
          .run = { ksl_rotate_cw, NULL, yuv_rotate_cw } },
        { .name = "I420 rotate 270", .sws_src = AV_PIX_FMT_YUV420P, .sws_dst = AV_PIX_FMT_YUV420P,
          .run = { ksl_rotate_ccw, NULL, yuv_rotate_ccw } },
        SCALE_CASES("1080p->720p", 1920, 1080, 1280, 720),
        SCALE_CASES("2160p->1080p", 3840, 2160, 1920, 1080),
    };
    const size_t ncases = sizeof(cases) / sizeof(cases[0]);

    /* Buffers large enough for any case. */
    size_t largest = 4 * (size_t)3840 * 2160;
    uint8_t *in = malloc(largest), *out[PEERS];
    double *times[PEERS];
    if (!in)
        return 1;
    for (int p = 0; p < PEERS; p++)
        if (!(out[p] = malloc(largest)) || !(times[p] = malloc((size_t)frames * sizeof(double))))
            return 1;

    printf("%d frames each, median ms per frame; each peer: ms, its time / kslcom's,\n"
           "largest byte difference from kslcom's output and the share of bytes that differ\n",
           frames);
    printf("%-30s %8s", "", peer_names[KSLCOM]);
    for (int p = SWSCALE; p < PEERS; p++)
        printf("   %8s %6s %9s", peer_names[p], "ratio", "diff");
    printf("\n");
    for (size_t i = 0; i < ncases; i++) {
        struct bench_case *c = &cases[i];
        if (argc > 2 && !strstr(c->name, argv[2]))
            continue;
        if (!c->sw) {
            c->sw = c->dw = W;
            c->sh = c->dh = H;
        }
        if (c->ksl_format) {
            rng_state = 1; /* the same picture whichever cases run before */
            make_picture(in, c->sws_src, c->sw, c->sh);
            if (!(c->scaler = kslcom_scaler_create()))
                return 1;
        } else {
            /* Studio range: luma 16-235, chroma 16-240. */
            rng_state = 1;
            if (c->sws_src == AV_PIX_FMT_YUYV422)
                for (size_t k = 0; k < 2 * (size_t)PLANE_Y; k++)
                    in[k] = k % 2 ? in_range(16, 240) : in_range(16, 235);
            else
                for (size_t k = 0; k < PLANE_Y + 2 * (size_t)PLANE_C; k++)
                    in[k] = k < PLANE_Y ? in_range(16, 235) : in_range(16, 240);
        }
        if (c->run[SWSCALE]) {
            c->sws = sws_getContext(c->sw, c->sh, c->sws_src, c->dw, c->dh, c->sws_dst,
                                    c->sws_flags ? c->sws_flags : SWS_POINT, NULL, NULL, NULL);
            if (!c->sws) {
                fprintf(stderr, "%s: no swscale context\n", c->name);
                return 1;
            }
        }
        measure(c, in, out, times, frames);
        if (libyuv_bilinear_is_box(c, in, out[LIBYUV], out[SWSCALE]))
            printf("%-30s libyuv's bilinear gives its box bytes here: a box half as wide as the triangle\n",
                   "");
        sws_freeContext(c->sws);
        kslcom_scaler_destroy(c->scaler);
    }

    for (int p = 0; p < PEERS; p++) {
        free(times[p]);
        free(out[p]);
    }
    free(in);
    return 0;
}
