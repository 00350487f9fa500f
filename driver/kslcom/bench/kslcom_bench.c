/* Times kslcom against FFmpeg's swscale on 1920x1080 frames, in one run:
 * YUY2 to I420, I420 to RGB24, and the 90-degree rotation of an I420 frame
 * (swscale cannot rotate; its same-size I420 pass is the reference there,
 * the cost of moving the frame once).
 *   kslcom_bench [frames]   */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>

#include "kslcom.h"

#define W 1920
#define H 1080

static double now(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

struct job {
    const uint8_t *src;
    uint8_t *dst;
    struct SwsContext *sws;
    const uint8_t *sp[4];
    int ss[4];
    uint8_t *dp[4];
    int ds[4];
};

typedef void (*run_fn)(struct job *j);

static void ksl_yuy2_i420(struct job *j)
{
    kslcom_convert(j->dst, KSLCOM_I420, j->src, KSLCOM_YUY2, W, H, 0);
}

static void ksl_i420_rgb24(struct job *j)
{
    kslcom_convert(j->dst, KSLCOM_RGB24, j->src, KSLCOM_I420, W, H, 0);
}

static void ksl_rotate90(struct job *j)
{
    kslcom_image in = { (uint8_t *)j->src, W * H * 3 / 2, W, H, KSLCOM_I420 };
    kslcom_image out = { j->dst, W * H * 3 / 2, 0, 0, KSLCOM_I420 };
    if (!kslcom_rotate90(&out, &in, 1))
        abort();
}

static void sws_run(struct job *j)
{
    sws_scale(j->sws, j->sp, j->ss, 0, H, j->dp, j->ds);
}

static double per_frame_ms(run_fn fn, struct job *j, int frames)
{
    for (int i = 0; i < 3; i++)
        fn(j);
    double t0 = now();
    for (int i = 0; i < frames; i++)
        fn(j);
    return (now() - t0) * 1000.0 / frames;
}

static void planes(enum AVPixelFormat f, const uint8_t *base, const uint8_t **p, int *s)
{
    memset(p, 0, 4 * sizeof(*p));
    memset(s, 0, 4 * sizeof(*s));
    switch (f) {
    case AV_PIX_FMT_YUYV422:
        p[0] = base;
        s[0] = 2 * W;
        break;
    case AV_PIX_FMT_RGB24:
        p[0] = base;
        s[0] = 3 * W;
        break;
    default: /* YUV420P */
        p[0] = base;
        p[1] = base + W * H;
        p[2] = base + W * H + W * H / 4;
        s[0] = W;
        s[1] = s[2] = W / 2;
        break;
    }
}

static void compare(const char *name, run_fn ours, enum AVPixelFormat sf, enum AVPixelFormat df,
                    const uint8_t *src, uint8_t *dst, int frames)
{
    struct job j = { .src = src, .dst = dst };
    j.sws = sws_getContext(W, H, sf, W, H, df, SWS_POINT, NULL, NULL, NULL);
    if (!j.sws) {
        fprintf(stderr, "%s: no swscale context\n", name);
        exit(1);
    }
    planes(sf, src, j.sp, j.ss);
    planes(df, dst, (const uint8_t **)j.dp, j.ds);

    double mine = per_frame_ms(ours, &j, frames);
    double ref = per_frame_ms(sws_run, &j, frames);
    printf("%-22s kslcom %7.3f ms   swscale %7.3f ms   swscale/kslcom %5.2f\n", name, mine, ref, ref / mine);
    sws_freeContext(j.sws);
}

int main(int argc, char **argv)
{
    int frames = argc > 1 ? atoi(argv[1]) : 50;
    if (frames <= 0) {
        fprintf(stderr, "usage: %s [frames]\n", argv[0]);
        return 2;
    }
#if defined(__SANITIZE_ADDRESS__)
    printf("note: built with sanitizers; kslcom figures are not representative\n");
#endif

    uint8_t *src = malloc(W * H * 3), *dst = malloc(W * H * 3);
    if (!src || !dst)
        return 1;
    srand(1);
    for (size_t i = 0; i < (size_t)W * H * 3; i++)
        src[i] = (uint8_t)rand();

    printf("%dx%d, %d frames each\n", W, H, frames);
    compare("YUY2 -> I420", ksl_yuy2_i420, AV_PIX_FMT_YUYV422, AV_PIX_FMT_YUV420P, src, dst, frames);
    compare("I420 -> RGB24", ksl_i420_rgb24, AV_PIX_FMT_YUV420P, AV_PIX_FMT_RGB24, src, dst, frames);
    compare("I420 rotate 90 (copy)", ksl_rotate90, AV_PIX_FMT_YUV420P, AV_PIX_FMT_YUV420P, src, dst, frames);

    free(dst);
    free(src);
    return 0;
}
