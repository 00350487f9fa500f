/* Times kslcom against the libraries a user would pick instead, FFmpeg's
 * swscale and libyuv, on 1920x1080 frames in one run. Every peer does the
 * same work under the same chroma rule: YUY2 to I420 averaging the chroma of
 * each line pair, I420 to RGB24 (bytes R, G, B) sharing one chroma sample per
 * 2x2 block, and the 90-degree rotations of an I420 frame (swscale cannot
 * rotate). The input is studio range. The implementations take turns frame
 * by frame; a figure is the median frame time, and the largest byte
 * difference of each peer's output from kslcom's is printed beside it.
 *   kslcom_bench [frames]   */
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

#include "kslcom.h"

#define W 1920
#define H 1080
#define PLANE_Y (W * H)
#define PLANE_C (W / 2 * (H / 2))

enum peer { KSLCOM, SWSCALE, LIBYUV, PEERS };
static const char *const peer_names[PEERS] = { "kslcom", "swscale", "libyuv" };

struct bench_case {
    const char *name;
    size_t out_size;
    /* Runs one frame from src into dst; NULL when the peer cannot do it. */
    void (*run[PEERS])(const struct bench_case *c, const uint8_t *src, uint8_t *dst);
    enum AVPixelFormat sws_src, sws_dst;
    struct SwsContext *sws;
};

static double now(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

/* Plane pointers and strides of a tight 1920x1080 picture. */
static void planes(enum AVPixelFormat f, const uint8_t *base, const uint8_t *p[4], int s[4])
{
    memset(p, 0, 4 * sizeof(*p));
    memset(s, 0, 4 * sizeof(*s));
    p[0] = base;
    switch (f) {
    case AV_PIX_FMT_YUYV422:
        s[0] = 2 * W;
        break;
    case AV_PIX_FMT_RGB24:
        s[0] = 3 * W;
        break;
    default: /* YUV420P */
        p[1] = base + PLANE_Y;
        p[2] = base + PLANE_Y + PLANE_C;
        s[0] = W;
        s[1] = s[2] = W / 2;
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

static void sws_run(const struct bench_case *c, const uint8_t *src, uint8_t *dst)
{
    const uint8_t *sp[4], *dp[4];
    int ss[4], ds[4];
    planes(c->sws_src, src, sp, ss);
    planes(c->sws_dst, dst, dp, ds);
    sws_scale(c->sws, sp, ss, 0, H, (uint8_t *const *)dp, ds);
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
    printf("%-18s %8.3f", c->name, ms[KSLCOM]);
    for (int p = SWSCALE; p < PEERS; p++) {
        if (!c->run[p]) {
            printf("   %8s %6s %9s", "-", "-", "-");
            continue;
        }
        double share;
        int d = largest_difference(out[KSLCOM], out[p], c->out_size, &share);
        printf("   %8.3f %5.2fx %3d %4.1f%%", ms[p], ms[p] / ms[KSLCOM], d, share);
    }
    printf("\n");
}

static uint32_t rng_state = 1;

static uint8_t in_range(int lo, int hi)
{
    rng_state = rng_state * 1664525u + 1013904223u;
    return (uint8_t)(lo + (int)((rng_state >> 8) % (uint32_t)(hi - lo + 1)));
}

int main(int argc, char **argv)
{
    int frames = argc > 1 ? atoi(argv[1]) : 200;
    if (frames <= 0 || frames > 100000) {
        fprintf(stderr, "usage: %s [frames, at most 100000]\n", argv[0]);
        return 2;
    }
#if defined(__SANITIZE_ADDRESS__)
    printf("note: built with sanitizers; kslcom figures are not representative\n");
#endif

    /* Studio range: luma 16-235, chroma 16-240. */
    uint8_t *yuy2 = malloc(2 * PLANE_Y), *i420 = malloc(PLANE_Y + 2 * PLANE_C), *out[PEERS];
    if (!yuy2 || !i420)
        return 1;
    for (size_t i = 0; i < 2 * (size_t)PLANE_Y; i++)
        yuy2[i] = i % 2 ? in_range(16, 240) : in_range(16, 235);
    for (size_t i = 0; i < PLANE_Y + 2 * (size_t)PLANE_C; i++)
        i420[i] = i < PLANE_Y ? in_range(16, 235) : in_range(16, 240);
    double *times[PEERS];
    for (int p = 0; p < PEERS; p++)
        if (!(out[p] = malloc(3 * PLANE_Y)) || !(times[p] = malloc((size_t)frames * sizeof(double))))
            return 1;

    struct bench_case cases[] = {
        { .name = "YUY2 -> I420", .out_size = PLANE_Y + 2 * PLANE_C,
          .run = { ksl_yuy2_i420, sws_run, yuv_yuy2_i420 },
          .sws_src = AV_PIX_FMT_YUYV422, .sws_dst = AV_PIX_FMT_YUV420P },
        { .name = "I420 -> RGB24", .out_size = 3 * PLANE_Y, .run = { ksl_i420_rgb24, sws_run, yuv_i420_rgb24 },
          .sws_src = AV_PIX_FMT_YUV420P, .sws_dst = AV_PIX_FMT_RGB24 },
        { .name = "I420 rotate 90", .out_size = PLANE_Y + 2 * PLANE_C, .run = { ksl_rotate_cw, NULL, yuv_rotate_cw } },
        { .name = "I420 rotate 270", .out_size = PLANE_Y + 2 * PLANE_C,
          .run = { ksl_rotate_ccw, NULL, yuv_rotate_ccw } },
    };
    const uint8_t *inputs[] = { yuy2, i420, i420, i420 };

    printf("%dx%d, %d frames each, median ms per frame; each peer: ms, its time / kslcom's,\n"
           "largest byte difference from kslcom's output and the share of bytes that differ\n",
           W, H, frames);
    printf("%-18s %8s", "", peer_names[KSLCOM]);
    for (int p = SWSCALE; p < PEERS; p++)
        printf("   %8s %6s %9s", peer_names[p], "ratio", "diff");
    printf("\n");
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
        struct bench_case *c = &cases[i];
        if (c->run[SWSCALE]) {
            c->sws = sws_getContext(W, H, c->sws_src, W, H, c->sws_dst, SWS_POINT, NULL, NULL, NULL);
            if (!c->sws) {
                fprintf(stderr, "%s: no swscale context\n", c->name);
                return 1;
            }
        }
        measure(c, inputs[i], out, times, frames);
        sws_freeContext(c->sws);
    }

    for (int p = 0; p < PEERS; p++) {
        free(times[p]);
        free(out[p]);
    }
    free(i420);
    free(yuy2);
    return 0;
}
