/* Image scaling: the scaler object, the plane set-up for the filter scaler
 * and the nearest-pixel and box-average line scalers. Internal. */
#ifndef KSLCOM_SCALE_H
#define KSLCOM_SCALE_H

#include "kslcom_sws.h"

#ifdef __cplusplus
extern "C" {
#endif

struct kslcom_scaler {
    int32_t src_width, src_height;
    int32_t dst_width, dst_height;
    uint32_t format; /* request word of the last call */
    kslcom_sws_context *sws;
    int32_t src_stride[4], dst_stride[4];
    int32_t src_offset[4], dst_offset[4];
    int32_t src_layout, dst_layout;
};

/* Plane offsets and strides of a w x h image for the filter scaler; returns
 * its layout code, -1 for a format it does not know or planes whose offsets
 * do not fit in 31 bits. */
int kslcom_fill_plane_arrays(int32_t w, int32_t h, uint32_t format, int32_t offset[4], int32_t stride[4]);

void kslcom_scale_nearest_line_8bpp(const uint8_t *src, uint8_t *dst, int src_w, int dst_w);
void kslcom_scale_nearest_line_16bpp(const uint8_t *src, uint8_t *dst, int src_w, int dst_w);
void kslcom_scale_nearest_line_24bpp(const uint8_t *src, uint8_t *dst, int src_w, int dst_w);
void kslcom_scale_nearest_line_4bpp(const uint8_t *src, uint8_t *dst, int src_w, int dst_w);
void kslcom_scale_nearest_line_yuy2(const uint8_t *src, uint8_t *dst, int src_w, int dst_w);
void kslcom_scale_nearest_line_2vuy(const uint8_t *src, uint8_t *dst, int src_w, int dst_w);

/* Box average of one line (_1), a blend of two lines (_2) or of w1 x line 0,
 * n whole lines and w2 x line n + 1 (_3); lines are line_len bytes apart. */
void kslcom_scale_average_line_y8_1(const uint8_t *src, uint8_t *dst, int src_w, int dst_w);
void kslcom_scale_average_line_y8_2(const uint8_t *src, uint8_t *dst, int src_w, int dst_w, int w1, int w2,
                                    size_t line_len);
void kslcom_scale_average_line_y8_3(const uint8_t *src, uint8_t *dst, int src_w, int dst_w, int w1, int w2, int n,
                                    size_t line_len);
void kslcom_scale_average_line_rgb24_1(const uint8_t *src, uint8_t *dst, int src_w, int dst_w);
void kslcom_scale_average_line_rgb24_2(const uint8_t *src, uint8_t *dst, int src_w, int dst_w, int w1, int w2,
                                       size_t line_len);
void kslcom_scale_average_line_rgb24_3(const uint8_t *src, uint8_t *dst, int src_w, int dst_w, int w1, int w2,
                                       int n, size_t line_len);

/* The two line-scaler paths of kslcom_scale: line lengths from the format,
 * sizes already checked. Return 1 done, 0 for a format they do not handle. */
int kslcom_scale_nearest(const kslcom_image *src, kslcom_image *dst);
int kslcom_scale_average(const kslcom_image *src, kslcom_image *dst);

/* Bytes of one line: RGB4's odd widths round up to a whole byte. */
static inline uint64_t kslcom_scale_line_bytes(int64_t width, int bpp)
{
    return (uint64_t)(width + (bpp < 8)) * (uint64_t)bpp / 8;
}

#ifdef __cplusplus
}
#endif

#endif /* KSLCOM_SCALE_H */
