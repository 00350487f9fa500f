// Rows of every grab format into RGB24: the YUV rule against a floating
// point form of it, chroma planes in each format's order, palettes, the
// RGB formats against the image library's own converters, and what is refused.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "capkit/capkit.h"
#include "kslcom.h"

namespace {

// The channels are ints so that they hold computed results and bytes alike, and at() and yuv_rule
// can be compared directly.
struct Rgb {
    int r, g, b;
    bool operator==(const Rgb &o) const { return r == o.r && g == o.g && b == o.b; }
};

// Lets a failed EXPECT_EQ print the three channels as numbers.
std::ostream &operator<<(std::ostream &os, const Rgb &p)
{
    return os << "(" << p.r << "," << p.g << "," << p.b << ")";
}

// The int conversion drops a fraction, but yuv_rule passes whole numbers, so here it just limits
// the range to 0 to 255.
int clamp(double v)
{
    return v < 0 ? 0 : v > 255 ? 255 : int(v);
}

// The rule with a real division rounded down, in place of the shift.
Rgb yuv_rule(int y, int u, int v)
{
    // floor matters for negative terms: -0.0625 must become -1, as a right shift by 16 does, where
    // truncation would give 0. The sum is clamped last: V 255 adds 195 to red, so Y 100 makes 295
    // and ends as 255.
    return {clamp(y + std::floor((100928.0 * v - 12918784.0) / 65536.0)),
            clamp(y + std::floor((-12000.0 * u - 30080.0 * v + 5382144.0) / 65536.0)),
            clamp(y + std::floor((119008.0 * u - 15237120.0) / 65536.0))};
}

// Pixel i of a packed row, first byte as r. On a BGR row the r field therefore holds blue.
Rgb at(const std::vector<uint8_t> &row, int i)
{
    return {row[3 * size_t(i)], row[3 * size_t(i) + 1], row[3 * size_t(i) + 2]};
}

TEST(RowConvert, YuvRuleAndItsTwins)
{
    // Mid grey: both chroma terms are -4096 / 65536, which rounds down to -1.
    uint8_t grey[4] = {128, 128, 128, 128};
    std::vector<uint8_t> out(6);
    capkit_convert_yuy2_row_to_rgb24(out.data(), grey, 2);
    EXPECT_EQ(at(out, 0), (Rgb{128, 127, 127}));

    // The steps 15 and 17 both divide 255, so the chroma loops hit 0 and 255 exactly. That makes 5
    // x 18 x 16 = 1440 combinations, with the extremes that need clamping among them.
    for (int y : {0, 16, 100, 235, 255})
        for (int u = 0; u < 256; u += 15)
            for (int v = 0; v < 256; v += 17) {
                SCOPED_TRACE(testing::Message() << "Y " << y << " U " << u << " V " << v);
                Rgb want = yuv_rule(y, u, v);
                // The second pixel gets luma 255 - y, which differs from y for every integer, so
                // swapped pixels are noticed. Both pixels share one U and one V.
                uint8_t yuy2[4] = {uint8_t(y), uint8_t(u), uint8_t(255 - y), uint8_t(v)};
                uint8_t vuy2[4] = {uint8_t(u), uint8_t(y), uint8_t(v), uint8_t(255 - y)};
                // The same samples again with luma apart from chroma, for the planar and the NV12
                // converters. All four layouts must give the same two pixels.
                uint8_t luma[2] = {uint8_t(y), uint8_t(255 - y)}, cu = uint8_t(u), cv = uint8_t(v);
                uint8_t uv[2] = {uint8_t(u), uint8_t(v)};
                std::vector<uint8_t> rows[4], twins[4];
                for (auto &r : rows)
                    r.assign(6, 0);
                for (auto &r : twins)
                    r.assign(6, 0);
                capkit_convert_yuy2_row_to_rgb24(rows[0].data(), yuy2, 2);
                capkit_convert_2vuy_row_to_rgb24(rows[1].data(), vuy2, 2);
                capkit_convert_yuv420_row_to_rgb24(rows[2].data(), luma, &cu, &cv, 2);
                capkit_convert_nv12_row_to_rgb24(rows[3].data(), luma, uv, 2);
                capkit_convert_yuy2_row_to_bgr24(twins[0].data(), yuy2, 2);
                capkit_convert_2vuy_row_to_bgr24(twins[1].data(), vuy2, 2);
                capkit_convert_yuv420_row_to_bgr24(twins[2].data(), luma, &cu, &cv, 2);
                capkit_convert_nv12_row_to_bgr24(twins[3].data(), luma, uv, 2);
                Rgb second = yuv_rule(255 - y, u, v);
                for (int k = 0; k < 4; k++) {
                    EXPECT_EQ(at(rows[k], 0), want) << k;
                    EXPECT_EQ(at(rows[k], 1), second) << k;
                    // The twins write blue first, so the expected colour is given with r and b
                    // exchanged.
                    EXPECT_EQ(at(twins[k], 0), (Rgb{want.b, want.g, want.r})) << k;
                }
            }
}

// Bytes of a width x height image in the format.
size_t image_bytes(uint32_t format, int w, int h)
{
    // Multiplies before dividing, so formats below 8 bits a pixel stay exact: 6 x 6 pixels of 4
    // bits are 144 / 8 = 18 bytes.
    return size_t(w) * size_t(h) * size_t(kslcom_format_bpp(format)) / 8;
}

// A fixed generator, so a failing image comes back the same on the next run. The sum wraps as
// unsigned arithmetic does, and the byte is taken from bits 16 to 23 because the low bits of such
// a generator repeat quickly.
std::vector<uint8_t> noise(size_t n, unsigned seed)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++) {
        seed = seed * 1103515245u + 12345u;
        v[i] = uint8_t(seed >> 16);
    }
    return v;
}

// The expected row of a YUV image, sample by sample from the layout.
std::vector<uint8_t> yuv_expected(uint32_t format, const std::vector<uint8_t> &img, int w, int h, int row)
{
    // The fill equals the one the tests put in their own buffer, so a last pixel that neither side
    // writes compares equal.
    std::vector<uint8_t> out(size_t(w) * 3, 0xAB);
    // Chroma planes are half as wide and half as high, both rounded down: 6 x 6 has 36 luma bytes
    // and two planes of 3 x 3 = 9.
    size_t plane = size_t(w) * h, cw = size_t(w / 2), cplane = cw * size_t(h / 2);
    for (int x = 0; x + 1 < w; x += 2)
        for (int k = 0; k < 2; k++) {
            int y, u, v;
            // pair is the start of a packed group of two pixels, c the sample in the first chroma
            // plane. In a 6 x 6 image, row 3 and x 4 give pair = 36 + 8 = 44 and c = 36 + 1 * 3 +
            // 2 = 41.
            size_t pair = size_t(row) * w * 2 + size_t(x) * 2, c = plane + size_t(row / 2) * cw + size_t(x / 2);
            switch (format) {
            case KSLCOM_YUY2:
                y = img[pair + 2 * k], u = img[pair + 1], v = img[pair + 3];
                break;
            case KSLCOM_2VUY:
                y = img[pair + 2 * k + 1], u = img[pair], v = img[pair + 2];
                break;
            case KSLCOM_I420:
                // U comes from the first plane and V one plane later, at 41 and 50 in a 6 x 6
                // image. YV12 below has the same layout with the two planes exchanged.
                y = img[size_t(row) * w + x + k], u = img[c], v = img[c + cplane];
                break;
            case KSLCOM_YV12:
                y = img[size_t(row) * w + x + k], v = img[c], u = img[c + cplane];
                break;
            default: // NV12
                y = img[size_t(row) * w + x + k];
                // NV12 has one chroma plane of U, V pairs, so a chroma row is 2 * cw bytes and x
                // is already the offset of the pair: row 3, x 4 of a 6 x 6 image gives 36 + 6 + 4
                // = 46, with V at 47.
                u = img[plane + size_t(row / 2) * cw * 2 + size_t(x)];
                v = img[plane + size_t(row / 2) * cw * 2 + size_t(x) + 1];
                break;
            }
            Rgb p = yuv_rule(y, u, v);
            out[3 * size_t(x + k)] = uint8_t(p.r);
            out[3 * size_t(x + k) + 1] = uint8_t(p.g);
            out[3 * size_t(x + k) + 2] = uint8_t(p.b);
        }
    return out;
}

// The expected row of an RGB image: the image library's converter to BGR24
// (or RGB24) of the whole image, then the row.
std::vector<uint8_t> rgb_expected(uint32_t format, const std::vector<uint8_t> &img, int w, int h, int row)
{
    std::vector<uint8_t> all(size_t(w) * h * 3);
    // These four formats are converted to BGR24 and turned round below; the others go straight to
    // RGB24.
    bool to_bgr = format == KSLCOM_RGB4 || format == KSLCOM_RGB8 || format == KSLCOM_RGB16 || format == KSLCOM_BGR16;
    EXPECT_EQ(kslcom_convert(all.data(), to_bgr ? KSLCOM_BGR24 : KSLCOM_RGB24, img.data(), format, w, h, 0), 1);
    // Cuts the row out of the converted image, counted from its start: row 2 at width 6 is bytes
    // 36 to 53.
    std::vector<uint8_t> out(all.begin() + size_t(row) * w * 3, all.begin() + size_t(row + 1) * w * 3);
    if (to_bgr)
        for (size_t i = 0; i < out.size(); i += 3)
            std::swap(out[i], out[i + 2]);
    return out;
}

TEST(RowConvert, EveryFormatsRows)
{
    struct Case {
        uint32_t format;
        bool yuv;
    } cases[] = {
        {KSLCOM_YUY2, true},   {KSLCOM_2VUY, true},  {KSLCOM_YV12, true},  {KSLCOM_I420, true},
        {KSLCOM_NV12, true},   {KSLCOM_RGB4, false}, {KSLCOM_RGB8, false}, {KSLCOM_Y8, false},
        {KSLCOM_RGB16, false}, {KSLCOM_BGR16, false}, {KSLCOM_RGB24, false}, {KSLCOM_BGR24, false},
        {KSLCOM_ARGB32, false},
    };
    // An even size, so each pixel has a partner and each row its chroma; odd sizes have tests of
    // their own.
    const int w = 6, h = 6;
    for (const Case &c : cases) {
        // The format code is the seed, so the formats get different but repeatable images.
        std::vector<uint8_t> img = noise(image_bytes(c.format, w, h), c.format);
        for (int row = 0; row < h; row++) {
            SCOPED_TRACE(testing::Message() << "format 0x" << std::hex << c.format << std::dec << " row " << row);
            std::vector<uint8_t> got(size_t(w) * 3, 0xAB);
            // Flag bits above the code change nothing.
            ASSERT_TRUE(capkit_convert_row_to_rgb24(got.data(), img.data(), c.format | KSLCOM_BOTTOM_UP, row, w, h));
            EXPECT_EQ(got, c.yuv ? yuv_expected(c.format, img, w, h, row) : rgb_expected(c.format, img, w, h, row));
        }
    }
}

TEST(RowConvert, OddWidthEndsOnePixelEarly)
{
    const int w = 5, h = 4;
    for (uint32_t format : {KSLCOM_YUY2, KSLCOM_2VUY, KSLCOM_I420, KSLCOM_YV12, KSLCOM_NV12}) {
        SCOPED_TRACE(format);
        // Planar chroma rows are w / 2 samples (NV12: pairs) wide.
        size_t n = format == KSLCOM_YUY2 || format == KSLCOM_2VUY ? size_t(w) * h * 2
                                                                  : size_t(w) * h + 2 * size_t(w / 2) * (h / 2);
        std::vector<uint8_t> img = noise(n, 7);
        std::vector<uint8_t> got(size_t(w) * 3, 0xAB);
        // The last row reaches the end of the image: for I420 the last V sample is at 20 + 2 + 1 +
        // 4 = 27, the final byte of 28.
        ASSERT_TRUE(capkit_convert_row_to_rgb24(got.data(), img.data(), format, 3, w, h));
        EXPECT_EQ(got, yuv_expected(format, img, w, h, 3));
        // Pixel 4 has no partner to make a pair with, so its three bytes keep the fill.
        EXPECT_EQ(at(got, 4), (Rgb{0xAB, 0xAB, 0xAB}));
    }
    // Formats without pairs convert every pixel.
    std::vector<uint8_t> grey = {1, 2, 3, 4, 5};
    std::vector<uint8_t> got(15, 0xAB);
    ASSERT_TRUE(capkit_convert_row_to_rgb24(got.data(), grey.data(), KSLCOM_Y8, 0, 5, 1));
    EXPECT_EQ(at(got, 4), (Rgb{5, 5, 5}));
}

TEST(RowConvert, Palettes)
{
    // RGB4: high nibble first; 8 = blue, 6 = full green, 1 = red.
    uint8_t rgb4[2] = {0x81, 0x6F};
    std::vector<uint8_t> got(12);
    // Two bytes hold the four pixels 8, 1, 6 and 15, and 15 sets every bit and gives white.
    ASSERT_TRUE(capkit_convert_row_to_rgb24(got.data(), rgb4, KSLCOM_RGB4, 0, 4, 1));
    EXPECT_EQ(at(got, 0), (Rgb{0, 0, 255}));
    EXPECT_EQ(at(got, 1), (Rgb{255, 0, 0}));
    EXPECT_EQ(at(got, 2), (Rgb{0, 255, 0}));
    EXPECT_EQ(at(got, 3), (Rgb{255, 255, 255}));

    // RGB8: red in bits 7-6, green 5-3, blue 2-0.
    uint8_t rgb8[4] = {0x07, 0xC0, 0xFF, 0x09};
    ASSERT_TRUE(capkit_convert_row_to_rgb24(got.data(), rgb8, KSLCOM_RGB8, 0, 4, 1));
    EXPECT_EQ(at(got, 0), (Rgb{0, 0, 255}));
    EXPECT_EQ(at(got, 1), (Rgb{255, 0, 0}));
    EXPECT_EQ(at(got, 2), (Rgb{255, 255, 255}));
    // 0x09 is 00 001 001 in bits: no red, and 1 of 7 in green and in blue, which widens to 36.
    EXPECT_EQ(at(got, 3), (Rgb{0, 36, 36}));

    // 5-6-5 channels widened: 0x1F -> 255, 0x10 -> 132, 0x20 -> 130.
    uint8_t rgb16[4] = {0x00, 0x80, 0x1F, 0x04}; // 0x8000: red 0x10; 0x041F: green 0x20, blue 0x1F
    // Pixels are stored low byte first, so 0x00, 0x80 reads as 0x8000. Five bits 10000 followed by
    // their own top three make 10000100 = 132; six bits 100000 followed by their top two make
    // 10000010 = 130.
    ASSERT_TRUE(capkit_convert_row_to_rgb24(got.data(), rgb16, KSLCOM_RGB16, 0, 2, 1));
    EXPECT_EQ(at(got, 0), (Rgb{132, 0, 0}));
    EXPECT_EQ(at(got, 1), (Rgb{0, 130, 255}));
    // The same bytes with the outer channels exchanged: red and blue trade places and green stays.
    // Just the first two pixels of got are written again.
    ASSERT_TRUE(capkit_convert_row_to_rgb24(got.data(), rgb16, KSLCOM_BGR16, 0, 2, 1));
    EXPECT_EQ(at(got, 0), (Rgb{0, 0, 132}));
    EXPECT_EQ(at(got, 1), (Rgb{255, 130, 0}));
}

TEST(RowConvert, Refusals)
{
    std::vector<uint8_t> img(4096, 0x80), got(64 * 3, 0xAB);
    // The odd-height cases follow from the rounded-down chroma: five rows have 5 / 2 = 2 chroma
    // rows, which serve rows 0 to 3, so row 4 has none. An NV12 image of height 1 has no chroma
    // row at all, so even row 0 is refused.
    struct Case {
        const char *what;
        uint32_t format;
        int row, width, height;
    } cases[] = {
        {"compressed RGB24", KSLCOM_COMPRESSED_RGB24, 0, 4, 4},
        {"compressed YUY2", KSLCOM_COMPRESSED_YUY2, 0, 4, 4},
        {"compressed BGR24", KSLCOM_COMPRESSED_BGR24, 0, 4, 4},
        {"compressed 2VUY", KSLCOM_COMPRESSED_2VUY, 0, 4, 4},
        {"an unknown code", 0x1234, 0, 4, 4},
        {"a row below the image", KSLCOM_RGB24, 4, 4, 4},
        {"a negative row", KSLCOM_RGB24, -1, 4, 4},
        {"no width", KSLCOM_RGB24, 0, 0, 4},
        {"a negative height", KSLCOM_RGB24, 0, 4, -4},
        {"the last I420 row of an odd height", KSLCOM_I420, 4, 4, 5},
        {"the last YV12 row of an odd height", KSLCOM_YV12, 4, 4, 5},
        {"the last NV12 row of an odd height", KSLCOM_NV12, 0, 4, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(capkit_convert_row_to_rgb24(got.data(), img.data(), c.format, c.row, c.width, c.height));
        // The first byte still holds the fill, so a refusal shows in the result and not as a
        // half-written row.
        EXPECT_EQ(got[0], 0xAB);
    }
    // A missing target and a missing image are tried one at a time, with otherwise valid
    // arguments, so the null is the sole reason for the refusal.
    EXPECT_FALSE(capkit_convert_row_to_rgb24(nullptr, img.data(), KSLCOM_RGB24, 0, 4, 4));
    EXPECT_FALSE(capkit_convert_row_to_rgb24(got.data(), nullptr, KSLCOM_RGB24, 0, 4, 4));
    // The row above an odd height's last one still has its chroma.
    EXPECT_TRUE(capkit_convert_row_to_rgb24(got.data(), img.data(), KSLCOM_I420, 3, 4, 5));
}

} // namespace
