// Alpha blending of an overlay into a picture and chroma keying, on raw
// planes (Y, U, V, A order for planar formats; plane 0 for packed ones).
// Sizes are in pixels of the luma or packed plane. The overlay is placed with
// its top-left corner at (x, y), which may be negative; nothing is written
// outside the destination.
#pragma once

#include <cstdint>

namespace mmffmpeg {

// A YUVA420P overlay into a YUV420P destination.
void blend_image_yuva420(uint8_t* const dst[4], const int dstLinesize[4], int dstWidth,
                         int dstHeight, const uint8_t* const src[4], const int srcLinesize[4],
                         int srcWidth, int srcHeight, int x, int y);
// Packed RGBA into RGBA, ARGB into ARGB; the destination's alpha bytes stay.
void blend_image_rgba(uint8_t* const dst[4], const int dstLinesize[4], int dstWidth, int dstHeight,
                      const uint8_t* const src[4], const int srcLinesize[4], int srcWidth,
                      int srcHeight, int x, int y);
void blend_image_argb(uint8_t* const dst[4], const int dstLinesize[4], int dstWidth, int dstHeight,
                      const uint8_t* const src[4], const int srcLinesize[4], int srcWidth,
                      int srcHeight, int x, int y);

// Writes the alpha plane of a YUVA420P picture from the distance of each
// chroma sample to the key (key[0] U, key[1] V). Y, U and V stay.
void chromakey_yuva420p(uint8_t* const planes[4], const int linesizes[4], int width, int height,
                        const uint8_t* key, float similarity, float blend);

} // namespace mmffmpeg
