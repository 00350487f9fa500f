// For tests of grabs from the card models: the frame counter and the colour
// bars of the Gen2 card's pattern read back from a frame's luma plane, and
// the whole picture a card model generated (its bars, or the analog
// digitiser's stripes) as YUV 4:2:0 planes to compare frames with.
#ifndef MERLIN_CARD_FRAMES_H
#define MERLIN_CARD_FRAMES_H

#include "gen2card.h"
#include "isl9800x.h"
#include "picture.h"
#include "videoin.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

// The counter the card drew into a luma plane of width w.
inline uint32_t frameCounter(const uint8_t* y, uint32_t w)
{
    uint32_t v = 0;
    const uint32_t cell = GEN2CARD_CELL, row = cell + cell / 2;
    for (uint32_t bit = 0; bit < GEN2CARD_BITS; bit++)
        v = v << 1 | (y[size_t(row) * w + cell * (bit + 1) + cell / 2] > 128 ? 1u : 0u);
    return v;
}

// The levels an input's YUV frames carry: the models' fixed BT.709 limited
// range (the analog digitisers, the GN4124 cards' DVI input); BT.601 limited
// range (an SD video decoder's: harrier2's and harrier's composite); the RGB source
// through "RGB to YPbPr 709" (the receivers that convert, the 4K HDMI
// input's converter); an SDI's BT.709 limited range through
// "YPbPr709(Clamp)->YPbPr709(Full)", or an SDI's RGB payload, limited
// range, through "RGB(Clamp)->YCrCb709(Full)".
enum class FrameLevels { Limited709, Limited601, FullFromRgb, FullFromSdi, FullFromSdiRgb };

// A converter matrix: nine Q15 coefficients, a row per output lane (Cr, Y,
// Cb; or R, G, B), then three offsets scaled by 32768.
using FrameMatrix = double[12];
const FrameMatrix kRgbTo709Full = { 16744, -15208, -1544, 6976, 23432, 2360, -3832, -12912, 16744, 4194304, 0, 4194304 };
const FrameMatrix k709ClampTo709Full = { 37470, 0, 0, 0, 38154, 0, 0, 0, 37470, -601883, -610468, -601883 };
const FrameMatrix k709ClampToRgb = { 57720, 38168, 39, -17181, 38150, -6865, -39, 38153, 68043, -8004043, 2467364, -9315124 };
const FrameMatrix kRgbClampToRgb = { 38154, 0, 0, 0, 38154, 0, 0, 0, 38154, -610468, -610468, -610468 };
const FrameMatrix kRgbClampTo709Full = { 19496, -17708, -1798, 8122, 27283, 2747, -4462, -15035, 19496, 4194304, -610468, 4194304 };

inline uint8_t frameSaturate(double v)
{
    return uint8_t(std::min(255.0, std::max(0.0, std::floor(v + 0.5))));
}

// Lanes (Cr, Y, Cb) through a matrix.
inline void frameConvert(const FrameMatrix& m, const double in[3], uint8_t out[3])
{
    for (int r = 0; r < 3; r++)
        out[r] = frameSaturate((m[3 * r] * in[0] + m[3 * r + 1] * in[1] + m[3 * r + 2] * in[2] + m[9 + r]) / 32768);
}

// An SDI signal's lanes (Cr, Y, Cb; or R, G, B) of an RGB colour: BT.709
// YCbCr, or with an RGB payload RGB, in limited range, whole samples.
inline void frameSdiLanes(bool rgb_payload, const uint8_t rgb[3], double lanes[3])
{
    if (rgb_payload) {
        for (int i = 0; i < 3; i++)
            lanes[i] = frameSaturate(16 + rgb[i] * 219.0 / 255);
        return;
    }
    double y = 0.2126 * rgb[0] + 0.7152 * rgb[1] + 0.0722 * rgb[2];
    lanes[0] = frameSaturate(128 + (rgb[0] - y) / 1.5748 * 224 / 255);
    lanes[1] = frameSaturate(16 + y * 219 / 255);
    lanes[2] = frameSaturate(128 + (rgb[2] - y) / 1.8556 * 224 / 255);
}

// An RGB colour as an input of those levels delivers it: Y, Cb, Cr.
inline void frameYuv(FrameLevels levels, const uint8_t rgb[3], uint8_t yuv[3])
{
    double in[3], lanes[3];
    uint8_t out[3];
    if (levels == FrameLevels::Limited709) {
        picture_ycbcr(rgb, yuv);
        return;
    }
    if (levels == FrameLevels::Limited601) {
        // Kr 0.299, Kb 0.114; luma over 219 steps from 16, chroma 224 about 128
        const double y = 0.299 * rgb[0] + 0.587 * rgb[1] + 0.114 * rgb[2];
        yuv[0] = frameSaturate(16 + y * 219 / 255);
        yuv[1] = frameSaturate(128 + (rgb[2] - y) / 1.772 * 224 / 255);
        yuv[2] = frameSaturate(128 + (rgb[0] - y) / 1.402 * 224 / 255);
        return;
    }
    if (levels == FrameLevels::FullFromRgb) {
        for (int i = 0; i < 3; i++)
            in[i] = rgb[i];
        frameConvert(kRgbTo709Full, in, out);
    } else {
        const bool rgb_payload = levels == FrameLevels::FullFromSdiRgb;
        frameSdiLanes(rgb_payload, rgb, lanes);
        frameConvert(rgb_payload ? kRgbClampTo709Full : k709ClampTo709Full, lanes, out);
    }
    yuv[0] = out[1];
    yuv[1] = out[2];
    yuv[2] = out[0];
}

// Each bar's luma at mid height against the card's colours; "" when all match.
inline std::string frameBars(const uint8_t* y, uint32_t w, uint32_t h, FrameLevels levels = FrameLevels::Limited709)
{
    std::string out;
    for (int bar = 0; bar < 8; bar++) {
        uint32_t x = w * uint32_t(bar) / 8 + w / 16;
        uint8_t rgb[3];
        gen2card_colour(0, w, h, int32_t(x), int32_t(h / 2), rgb);
        uint8_t yuv[3];
        frameYuv(levels, rgb, yuv);
        int want = yuv[0];
        int got = y[size_t(h / 2) * w + x];
        if (got < want - 2 || got > want + 2)
            out += "bar " + std::to_string(bar) + ": " + std::to_string(got) + " not " + std::to_string(want) + "; ";
    }
    return out;
}

// A picture as tight I420 planes: Y, U, V.
struct FramePicture {
    int width = 0, height = 0;
    std::vector<uint8_t> planes[3];
};

// colour(x, y, rgb) at those levels, the chroma of each 2x2 block from its
// first pixel.
template <typename Colour>
FramePicture frameRender(int w, int h, Colour colour, FrameLevels levels = FrameLevels::Limited709)
{
    FramePicture p;
    p.width = w;
    p.height = h;
    p.planes[0].resize(size_t(w) * size_t(h));
    p.planes[1].resize(size_t(w / 2) * size_t(h / 2));
    p.planes[2].resize(size_t(w / 2) * size_t(h / 2));
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            uint8_t rgb[3], yuv[3];
            colour(x, y, rgb);
            frameYuv(levels, rgb, yuv);
            p.planes[0][size_t(y) * size_t(w) + size_t(x)] = yuv[0];
            if (!(x & 1) && !(y & 1) && x / 2 < w / 2 && y / 2 < h / 2) {
                size_t at = size_t(y / 2) * size_t(w / 2) + size_t(x / 2);
                p.planes[1][at] = yuv[1];
                p.planes[2][at] = yuv[2];
            }
        }
    return p;
}

// The card pattern with frame number n, w x h, of a source picture of
// src_w x src_h (scaled to the frame when they differ).
inline FramePicture frameBarsPicture(uint32_t n, int w, int h, int src_w, int src_h,
                                     FrameLevels levels = FrameLevels::Limited709)
{
    return frameRender(
        w, h,
        [&](int x, int y, uint8_t* rgb) {
            gen2card_colour(n, uint32_t(src_w), uint32_t(src_h), int32_t(int64_t(x) * src_w / w),
                            int32_t(int64_t(y) * src_h / h), rgb);
        },
        levels);
}

// The analog digitiser's test picture of a w x h signal, grey.
inline FramePicture frameStripesPicture(int w, int h)
{
    videoin vi{};
    vi.signal.width = uint16_t(w);
    vi.signal.height = uint16_t(h);
    return frameRender(w, h, [&](int x, int y, uint8_t* rgb) {
        rgb[0] = rgb[1] = rgb[2] = isl9800x_model_level(&vi, uint32_t(x), uint32_t(y));
    });
}

// The factor a digitiser's gain scales the picture's luma by (least
// squares over the samples it did not clip), for a picture of luma Y.
inline double frameLumaGain(const uint8_t* y, size_t pitch, const FramePicture& want)
{
    double num = 0, den = 0;
    for (int r = 0; r < want.height; r++)
        for (int x = 0; x < want.width; x++) {
            int got = y[size_t(r) * pitch + size_t(x)] - 16;
            int ref = want.planes[0][size_t(r) * size_t(want.width) + size_t(x)] - 16;
            if (got < 219) {
                num += double(got) * ref;
                den += double(ref) * ref;
            }
        }
    return den > 0 ? num / den : 1;
}

// Every sample of the three planes against the picture (its luma scaled by
// gain and clipped at white); "" when all are within the tolerance, else
// per plane how many differ, the first and the largest difference.
inline std::string frameDiff(const uint8_t* const planes[3], const size_t pitches[3], const FramePicture& want,
                             int tolerance, double gain = 1)
{
    static const char* names[3] = { "Y", "U", "V" };
    std::string out;
    for (int p = 0; p < 3; p++) {
        const int w = p ? want.width / 2 : want.width, h = p ? want.height / 2 : want.height;
        long bad = 0;
        int fx = 0, fy = 0, got = 0, expect = 0, most = 0;
        for (int y = 0; y < h; y++) {
            const uint8_t* row = planes[p] + size_t(y) * pitches[p];
            const uint8_t* ref = want.planes[p].data() + size_t(y) * size_t(w);
            for (int x = 0; x < w; x++) {
                int e = ref[x];
                if (p == 0 && gain != 1)
                    e = std::min(235, 16 + int((e - 16) * gain + 0.5));
                int d = std::abs(int(row[x]) - e);
                if (d <= tolerance)
                    continue;
                most = std::max(most, d);
                if (!bad++) {
                    fx = x;
                    fy = y;
                    got = row[x];
                    expect = e;
                }
            }
        }
        if (bad)
            out += std::string(out.empty() ? "" : "; ") + names[p] + ": " + std::to_string(bad) +
                   " samples differ, the first at " + std::to_string(fx) + "," + std::to_string(fy) + ": " +
                   std::to_string(got) + " not " + std::to_string(expect) + ", by up to " + std::to_string(most);
    }
    return out;
}

// The same for a tight I420 frame of the picture's size.
inline std::string frameDiffI420(const uint8_t* frame, const FramePicture& want, int tolerance)
{
    const size_t w = size_t(want.width), h = size_t(want.height);
    const uint8_t* planes[3] = { frame, frame + w * h, frame + w * h + (w / 2) * (h / 2) };
    const size_t pitches[3] = { w, w / 2, w / 2 };
    return frameDiff(planes, pitches, want, tolerance);
}

#endif
