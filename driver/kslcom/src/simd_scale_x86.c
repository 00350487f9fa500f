/* x86-64 vector paths of the filter scaler's stages. */
#include "kslcom_simd.h"

#ifdef KSLCOM_SIMD

int kslcom_simd_hscale8(int16_t *dst, int dst_w, const uint8_t *src, const int16_t *filter, const int32_t *pos,
                        int size)
{
    return 0;
}

int kslcom_simd_hscale_nv12(int16_t *dst, int dst_w, const uint8_t *src, const int16_t *filter, const int32_t *pos,
                            int size)
{
    return 0;
}

int kslcom_simd_hscale_rgb(int16_t *dst, int dst_w, const uint8_t *src, int px, const int16_t *filter,
                           const int32_t *pos, int size)
{
    return 0;
}

int kslcom_simd_vfilter(uint8_t *dst, const int16_t *filter, const int16_t *const *src, int size, int off, int n)
{
    return 0;
}

int kslcom_simd_vfilter1(uint8_t *dst, const int16_t *src, int n)
{
    return 0;
}

int kslcom_simd_vfilter_argb(uint8_t *dst, const int16_t *filter, const int16_t *const *src, int size, int dst_w)
{
    return 0;
}

#endif
