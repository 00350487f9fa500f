/*
 * Computes test pictures purely from format, size and frame number, so a sender and a checker can
 * produce identical bytes without exchanging them. The fill walks the pixels and takes each byte
 * from a per-channel formula, which adds the moving box and the flipped row to a gradient. It does
 * not check its buffer, so the caller must first size it with the size function.
 */
#include "frame_pattern.h"

#include "kslcom.h"

static int in_box(int x, int y, int width, int height, uint32_t frame)
{
    /* At 64x24, frame 10 puts the corner at 70 % 64 = 6 and 30 % 24 = 6. Near an edge the 16x12
       box is cut off, not wrapped. */
    int bx = width > 0 ? (int)((frame * 7u) % (uint32_t)width) : 0;
    int by = height > 0 ? (int)((frame * 3u) % (uint32_t)height) : 0;
    return x >= bx && x < bx + 16 && y >= by && y < by + 12;
}

static uint8_t channel(int which, int x, int y, int width, int height, uint32_t frame)
{
    static const int mx[3] = {3, 7, 1}, my[3] = {5, 1, 9}, base[3] = {16, 90, 200};
    int v = base[which] + x * mx[which] + y * my[which];
    if (in_box(x, y, width, height, frame))
        v += 60 + (int)(frame % 100) + 20 * which;
    if (height > 0 && y == (int)(frame % (uint32_t)height))
        v ^= 0x55 << which;
    /* Values wrap modulo 256: channel 2 at x = 63, y = 0 gives 263, stored as 7. */
    return (uint8_t)v;
}

size_t frame_pattern_size(uint32_t natural_format, int width, int height)
{
    if (width <= 0 || height <= 0)
        return 0;
    switch (natural_format & KSLCOM_FORMAT_CODE_MASK) {
    case KSLCOM_YUY2:
    case KSLCOM_2VUY:
        return (size_t)width * (size_t)height * 2;
    case KSLCOM_RGB24:
    case KSLCOM_BGR24:
        return (size_t)width * (size_t)height * 3;
    default:
        return 0;
    }
}

void frame_pattern_fill(uint8_t *image, uint32_t natural_format, int width, int height, uint32_t frame)
{
    uint32_t code = natural_format & KSLCOM_FORMAT_CODE_MASK;
    for (int y = 0; y < height; y++) {
        for (int x = 0; x < width; x++) {
            size_t p = (size_t)y * (size_t)width + (size_t)x;
            /* Luma from channel 0; chroma of a pixel pair from channels 1 and 2 at its first pixel. */
            uint8_t luma = channel(0, x, y, width, height, frame);
            /* Clearing the low bit makes pixels 4 and 5 share the chroma computed at 4. */
            uint8_t u = channel(1, x & ~1, y, width, height, frame);
            uint8_t v = channel(2, x & ~1, y, width, height, frame);
            switch (code) {
            case KSLCOM_YUY2:
                image[2 * p] = luma;
                image[2 * p + 1] = x % 2 ? v : u;
                break;
            case KSLCOM_2VUY:
                image[2 * p + 1] = luma;
                image[2 * p] = x % 2 ? v : u;
                break;
            case KSLCOM_RGB24:
            case KSLCOM_BGR24:
                for (int c = 0; c < 3; c++)
                    image[3 * p + (size_t)c] = channel(c, x, y, width, height, frame);
                break;
            default:
                return;
            }
        }
    }
}
