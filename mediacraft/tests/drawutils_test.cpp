// Fills, composition and chroma keying on pictures, pixel by pixel.
#include <gtest/gtest.h>

#include <array>
#include <climits>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <mmffmpeg/drawutils.h>
#include <mmffmpeg/picture.h>
#include <mmffmpeg/scaler.h>

#include "media_fixtures.h"

extern "C" {
#include <libavutil/pixdesc.h>
}

using namespace mmffmpeg;

namespace {

// `x` counts bytes in the plane's row, not pixels: the blue byte of RGBA pixel 2 is at x = 4 * 2 +
// 2 = 10. Rows are linesize apart, which may be more than the picture's width.
uint8_t at(const Picture& p, int plane, int x, int y)
{
    return p.getPlanes()[plane][y * p.getLinesize()[plane] + x];
}
void set(Picture& p, int plane, int x, int y, uint8_t v)
{
    p.getPlanes()[plane][y * p.getLinesize()[plane] + x] = v;
}

// Every byte of the picture's buffer set to `value`.
Picture filled(rect_size_t size, AVPixelFormat format, uint8_t value,
               AVColorRange range = AVCOL_RANGE_UNSPECIFIED)
{
    Picture p(size, format, range);
    std::vector<uint8_t> bytes(size_t(p.getVideoBufferSize()), value);
    p.fill(bytes.data(), bytes.size());
    return p;
}

// A snapshot of the whole buffer rather than of chosen samples, so comparing two of them catches a
// write anywhere in it.
std::vector<uint8_t> bytesOf(const Picture& p)
{
    return std::vector<uint8_t>(p.data()->data(), p.data()->data() + p.data()->size());
}

TEST(FillRectangle, ColoursOfEachPixelFormat)
{
    // (2, 2, 4, 2) on 8 x 6; bytes as {plane, byte column, row, value}.
    const struct {
        AVPixelFormat format;
        // Unspecified range gives the limited-range values: white is luma 235 there and 255 with
        // the JPEG range.
        AVColorRange range;
        // Alpha is stored only where the format has room for it: 100 goes to plane 3 of YUVA420P,
        // while RGB24 drops the 40.
        Color color;
        // The rectangle covers pixels 2..5 in rows 2..3. In RGBA that starts at byte 2 * 4 = 8 and
        // ends at 5 * 4 + 3 = 23. In 4:2:0 the chroma columns are 1..2 in row 1, and NV12
        // interleaves U and V, so chroma sample 1 sits in bytes 2 and 3 of plane 1.
        std::vector<std::array<int, 4>> bytes;
    } cases[] = {
        {AV_PIX_FMT_YUV420P,
         AVCOL_RANGE_UNSPECIFIED,
         Color(255, 255, 255, 255),
         {{0, 2, 2, 235}, {1, 1, 1, 128}, {2, 1, 1, 128}}},
        {AV_PIX_FMT_YUV420P,
         AVCOL_RANGE_JPEG,
         Color(255, 255, 255, 255),
         {{0, 5, 3, 255}, {1, 2, 1, 128}}},
        {AV_PIX_FMT_YUV420P,
         AVCOL_RANGE_MPEG,
         Color(255, 0, 0, 255),
         {{0, 2, 2, 81}, {1, 1, 1, 90}, {2, 1, 1, 240}}},
        {AV_PIX_FMT_YUVA420P,
         AVCOL_RANGE_UNSPECIFIED,
         Color(255, 0, 0, 100),
         {{0, 2, 2, 81}, {1, 1, 1, 90}, {2, 1, 1, 240}, {3, 5, 3, 100}}},
        {AV_PIX_FMT_RGBA,
         AVCOL_RANGE_UNSPECIFIED,
         Color(10, 20, 30, 40),
         {{0, 8, 2, 10}, {0, 9, 2, 20}, {0, 10, 2, 30}, {0, 11, 2, 40}, {0, 23, 3, 40}}},
        {AV_PIX_FMT_ARGB,
         AVCOL_RANGE_UNSPECIFIED,
         Color(10, 20, 30, 40),
         {{0, 8, 2, 40}, {0, 9, 2, 10}, {0, 10, 2, 20}, {0, 11, 2, 30}}},
        {AV_PIX_FMT_BGRA,
         AVCOL_RANGE_UNSPECIFIED,
         Color(10, 20, 30, 40),
         {{0, 8, 2, 30}, {0, 9, 2, 20}, {0, 10, 2, 10}, {0, 11, 2, 40}}},
        {AV_PIX_FMT_RGB24,
         AVCOL_RANGE_UNSPECIFIED,
         Color(10, 20, 30, 40),
         {{0, 6, 2, 10}, {0, 7, 2, 20}, {0, 8, 2, 30}, {0, 17, 3, 30}}},
        {AV_PIX_FMT_NV12,
         AVCOL_RANGE_UNSPECIFIED,
         Color(255, 0, 0, 255),
         {{0, 2, 2, 81}, {1, 2, 1, 90}, {1, 3, 1, 240}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(av_get_pix_fmt_name(c.format));
        // 7 is none of the expected values, so a byte that still holds it was not written.
        Picture p = filled(rect_size_t{8, 6}, c.format, 7, c.range);
        DrawUtils::fillRectangle(p, rect_t(2, 2, 4, 2), c.color);
        for (const auto& b : c.bytes) {
            EXPECT_EQ(b[3], at(p, b[0], b[1], b[2]))
                << "plane " << b[0] << " at " << b[1] << "," << b[2];
            // Above and left of the rectangle nothing changed.
            EXPECT_EQ(7, at(p, b[0], 0, 0)) << "plane " << b[0];
            // Row 0 is above the rectangle in chroma planes too, where the fill starts at row 1.
            EXPECT_EQ(7, at(p, b[0], b[1], 0)) << "plane " << b[0];
        }
    }
}

TEST(FillRectangle, EverySampleTheRectangleTouches)
{
    // (1, 1, 3, 3): luma 1..3, the chroma samples 0..1 that those pixels use.
    Picture p = filled(rect_size_t{6, 6}, AV_PIX_FMT_YUV420P, 0);
    // Chroma is rounded outwards: luma 1 / 2 = 0 and 3 / 2 = 1, so chroma column 0 is painted
    // although luma column 0 above it stays 0.
    DrawUtils::fillRectangle(p, rect_t(1, 1, 3, 3), Color(255, 255, 255, 255));
    for (int y = 0; y < 6; ++y)
        for (int x = 0; x < 6; ++x)
            EXPECT_EQ(x >= 1 && x <= 3 && y >= 1 && y <= 3 ? 235 : 0, at(p, 0, x, y))
                << x << "," << y;
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 3; ++x)
            EXPECT_EQ(x < 2 && y < 2 ? 128 : 0, at(p, 1, x, y)) << x << "," << y;

    // An odd-sized picture filled whole leaves no byte of its planes behind.
    for (AVPixelFormat format : {AV_PIX_FMT_YUV420P, AV_PIX_FMT_YUVA420P}) {
        // 5 pixels need (5 + 1) / 2 = 3 chroma samples per row. Plain halving would give 2 and
        // leave the last column at 1.
        Picture odd = filled(rect_size_t{5, 5}, format, 1);
        // The rectangle reaches past all four edges and is clipped to the picture. Transparent
        // black is luma 16, chroma 128 and alpha 0, each different from the initial 1.
        DrawUtils::fillRectangle(odd, rect_t(-5, -5, 1000, 1000), Color(0, 0, 0, 0));
        for (int y = 0; y < 5; ++y)
            for (int x = 0; x < 5; ++x) {
                EXPECT_EQ(16, at(odd, 0, x, y));
                if (format == AV_PIX_FMT_YUVA420P) {
                    EXPECT_EQ(0, at(odd, 3, x, y));
                }
                if (x < 3 && y < 3) {
                    EXPECT_EQ(128, at(odd, 2, x, y));
                }
            }
    }

    // Rectangles far outside, touching, empty or of extreme sizes write nothing
    // outside the picture.
    Picture q = filled(rect_size_t{4, 4}, AV_PIX_FMT_RGBA, 9);
    const std::vector<uint8_t> before = bytesOf(q);
    // The first two only touch an edge, the next two have a zero and a negative width, and the
    // last ends exactly at (0, 0). In the fifth, x + width is 2147483646 + 2147483647, which does
    // not fit in 32 bits, so an edge computed in plain int would be wrong.
    const rect_t outside[] = {{4, 0, 2, 2},
                              {-2, 0, 2, 2},
                              {0, 0, 0, 4},
                              {1, 1, -3, 2},
                              {INT32_MAX - 1, 0, INT32_MAX, 4},
                              {-INT32_MAX, -INT32_MAX, INT32_MAX, INT32_MAX}};
    for (const rect_t& r : outside)
        DrawUtils::fillRectangle(q, r, Color(1, 2, 3, 4));
    EXPECT_EQ(before, bytesOf(q));
    // 3 + INT32_MAX overflows as well, yet the rectangle does cover one pixel. Pixel (3, 3) starts
    // at byte 12 and is painted, while its left neighbour at byte 8 keeps 9.
    DrawUtils::fillRectangle(q, rect_t(3, 3, INT32_MAX, INT32_MAX), Color(1, 2, 3, 4));
    EXPECT_EQ(1, at(q, 0, 12, 3));
    EXPECT_EQ(9, at(q, 0, 8, 3));
}

TEST(FillRectangle, RefusalsLeaveThePictureAlone)
{
    Picture shared = filled(rect_size_t{4, 4}, AV_PIX_FMT_YUV420P, 3);
    // Once a second Picture is copied from the first, neither of them is editable, so drawing
    // through either one is refused.
    Picture copy = shared;
    EXPECT_EQ("fillRectangle: Picture must be editable", fixtures::messageOf([&] {
                  DrawUtils::fillRectangle(shared, Color(255, 0, 0, 255));
              }));
    EXPECT_EQ("fillRectangle: Picture must be editable",
              fixtures::messageOf([&] { copy.fillWithRGB(1, 2, 3); }));
    EXPECT_EQ(3, at(shared, 0, 0, 0));
    // A default-constructed picture is refused with the same message as a shared one.
    Picture empty;
    EXPECT_EQ("fillRectangle: Picture must be editable",
              fixtures::messageOf([&] { empty.fillWithRGBA(1, 2, 3, 4); }));

    // This picture is editable, so it is the format alone that is refused, and with a different
    // message.
    Picture palette = filled(rect_size_t{4, 4}, AV_PIX_FMT_PAL8, 3);
    EXPECT_EQ("Drawing is not supported for pal8",
              fixtures::messageOf([&] { palette.fillWithRGB(1, 2, 3); }));
    EXPECT_EQ(3, at(palette, 0, 0, 0));
}

TEST(FillWithRGBA, FillsWholePictures)
{
    Picture rgba = filled(rect_size_t{3, 3}, AV_PIX_FMT_RGBA, 0);
    rgba.fillWithRGBA(1, 2, 3, 4);
    Picture rgb = filled(rect_size_t{3, 3}, AV_PIX_FMT_RGB24, 0);
    rgb.fillWithRGB(5, 6, 7);
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 3; ++x) {
            // Byte 4 * x + 3 is the alpha of pixel x. RGB24 has 3 bytes per pixel, so its last
            // component is at 3 * x + 2.
            EXPECT_EQ(4, at(rgba, 0, 4 * x + 3, y));
            EXPECT_EQ(1, at(rgba, 0, 4 * x, y));
            EXPECT_EQ(7, at(rgb, 0, 3 * x + 2, y));
        }
}

TEST(DrawContext, FormatsAndColourBytes)
{
    // The second argument selects full range: white becomes luma 255 with true and 235 with false.
    FFDrawContext context = initDrawContext(AV_PIX_FMT_YUV420P, true);
    EXPECT_EQ(AV_PIX_FMT_YUV420P, context.format);
    EXPECT_EQ(3u, context.nb_planes);
    EXPECT_EQ(255, initDrawColor(context, Color(255, 255, 255, 255)).comp[0].u8[0]);
    FFDrawContext limited = initDrawContext(AV_PIX_FMT_YUV420P, false);
    EXPECT_EQ(235, initDrawColor(limited, Color(255, 255, 255, 255)).comp[0].u8[0]);
    // Only the low byte of each component counts.
    FFDrawContext rgba = initDrawContext(AV_PIX_FMT_RGBA, false);
    // Modulo 256: 266 gives 10, 532 gives 20, -226 gives 30 and 511 gives 255.
    FFDrawColor c = initDrawColor(rgba, Color(256 + 10, 512 + 20, -226, 255 + 256));
    EXPECT_EQ(10, c.rgba[0]);
    EXPECT_EQ(20, c.rgba[1]);
    EXPECT_EQ(30, c.rgba[2]);
    EXPECT_EQ(255, c.rgba[3]);
    // The format is rejected when the context is made, before any picture is involved.
    EXPECT_EQ("Drawing is not supported for yuv420p10le",
              fixtures::messageOf([] { initDrawContext(AV_PIX_FMT_YUV420P10LE, false); }));
}

// A YUVA420P overlay whose luma counts up, opaque unless told otherwise.
Picture yuvaOverlay(rect_size_t size, uint8_t alpha = 255)
{
    // This puts `alpha` into all four planes. The loops below overwrite luma and chroma, so only
    // plane 3 keeps it.
    Picture o = filled(size, AV_PIX_FMT_YUVA420P, alpha);
    // Sample (x, y) holds 100 + 10 * y + x, so a value read from a destination tells which overlay
    // sample landed there: 124 is (4, 2). With sizes up to 6 x 6 the largest value is 155, which
    // still fits a byte.
    for (int y = 0; y < size.height; ++y)
        for (int x = 0; x < size.width; ++x)
            set(o, 0, x, y, uint8_t(100 + 10 * y + x));
    for (int y = 0; y < (size.height + 1) / 2; ++y)
        for (int x = 0; x < (size.width + 1) / 2; ++x)
            set(o, 1, x, y, 200), set(o, 2, x, y, 50);
    return o;
}

TEST(Compose, OverlaysAtTheirRealPosition)
{
    // YUVA420P at odd (1, 1): no shift to the chroma grid.
    Picture dst = filled(rect_size_t{8, 8}, AV_PIX_FMT_YUV420P, 16);
    // Overlay sample (4, 2) lands on (5, 3), the last one covered, and column 6 is the first left
    // alone. Chroma sample (0, 0) takes the overlay's 200 even though only luma (1, 1) of its 2 x
    // 2 block is covered.
    DrawUtils::compose(dst, yuvaOverlay(rect_size_t{5, 3}), point_t{1, 1});
    EXPECT_EQ(16, at(dst, 0, 0, 1));
    EXPECT_EQ(100, at(dst, 0, 1, 1));
    EXPECT_EQ(124, at(dst, 0, 5, 3));
    EXPECT_EQ(16, at(dst, 0, 6, 3));
    EXPECT_EQ(200, at(dst, 1, 0, 0));

    // Partly above and left of the picture.
    Picture clipped = filled(rect_size_t{8, 8}, AV_PIX_FMT_YUV420P, 16);
    // The first 3 columns and 2 rows fall outside, so destination (0, 0) shows overlay (3, 2),
    // which is 123. Overlay column 5 lands on column 2, and column 3 keeps its 16.
    DrawUtils::compose(clipped, yuvaOverlay(rect_size_t{6, 6}), point_t{-3, -2});
    EXPECT_EQ(100 + 20 + 3, at(clipped, 0, 0, 0));
    EXPECT_EQ(100 + 50 + 5, at(clipped, 0, 2, 3));
    EXPECT_EQ(16, at(clipped, 0, 3, 0));

    // YUV420P onto YUV420P is a copy, odd position and odd size included.
    Picture plain = filled(rect_size_t{5, 3}, AV_PIX_FMT_YUV420P, 0);
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 5; ++x)
            set(plain, 0, x, y, uint8_t(1 + 10 * y + x));
    Picture copy = filled(rect_size_t{10, 6}, AV_PIX_FMT_YUV420P, 99);
    // The last overlay sample (4, 2) is 1 + 20 + 4 = 25 and lands on (7, 3).
    DrawUtils::compose(copy, plain, point_t{3, 1});
    EXPECT_EQ(99, at(copy, 0, 2, 1));
    EXPECT_EQ(1, at(copy, 0, 3, 1));
    EXPECT_EQ(25, at(copy, 0, 7, 3));
    EXPECT_EQ(99, at(copy, 0, 8, 3));
    // Far off the destination's right edge, nothing.
    const std::vector<uint8_t> before = bytesOf(copy);
    DrawUtils::compose(copy, plain, point_t{10, 0});
    // The bottom edge, 2147483647 + 4, does not fit in 32 bits, so this also checks that clipping
    // does not wrap round into the picture.
    DrawUtils::compose(copy, yuvaOverlay(rect_size_t{4, 4}), point_t{INT32_MIN, INT32_MAX});
    EXPECT_EQ(before, bytesOf(copy));

    // RGBA over RGBA keeps the destination's alpha.
    Picture rgba = filled(rect_size_t{2, 1}, AV_PIX_FMT_RGBA, 0);
    Picture half = filled(rect_size_t{1, 1}, AV_PIX_FMT_RGBA, 255);
    set(half, 0, 3, 0, 128);
    // 255 at alpha 128 over 0 gives 255 * 128 / 255 = 128. Byte 7, the destination's own alpha,
    // stays 0, and so does pixel 0 beside it.
    DrawUtils::compose(rgba, half, point_t{1, 0});
    EXPECT_EQ(128, at(rgba, 0, 4, 0));
    EXPECT_EQ(0, at(rgba, 0, 7, 0));
    EXPECT_EQ(0, at(rgba, 0, 0, 0));
}

TEST(Compose, RefusedCombinations)
{
    const struct {
        // Support depends on the pair, not on either format alone: a YUVA420P overlay is accepted
        // on YUV420P but not on YUVA420P.
        AVPixelFormat destination, overlay;
        const char* error;
    } cases[] = {
        {AV_PIX_FMT_ARGB, AV_PIX_FMT_RGBA, "compose: Unsupported overlay pixel format for ARGB"},
        {AV_PIX_FMT_RGBA, AV_PIX_FMT_ARGB, "compose: Unsupported overlay pixel format for RGBA"},
        {AV_PIX_FMT_YUV420P, AV_PIX_FMT_RGBA,
         "compose: Unsupported overlay pixel format for YUV420P"},
        {AV_PIX_FMT_RGB24, AV_PIX_FMT_RGB24, "compose: Unsupported destination pixel format."},
        {AV_PIX_FMT_YUVA420P, AV_PIX_FMT_YUVA420P,
         "compose: Unsupported destination pixel format."},
    };
    for (const auto& c : cases) {
        Picture dst = filled(rect_size_t{4, 4}, c.destination, 5);
        const std::vector<uint8_t> before = bytesOf(dst);
        EXPECT_EQ(
            c.error, fixtures::messageOf([&] {
                DrawUtils::compose(dst, filled(rect_size_t{2, 2}, c.overlay, 1), point_t{1, 1});
            }));
        // Comparing the whole buffer shows that the refusal comes before the first write.
        EXPECT_EQ(before, bytesOf(dst));
    }
    Picture dst = filled(rect_size_t{4, 4}, AV_PIX_FMT_YUV420P, 5);
    // The formats are a supported pair here, so the refusal comes from the second handle alone.
    Picture shared = dst;
    EXPECT_EQ("compose: Picture must be editable", fixtures::messageOf([&] {
                  DrawUtils::compose(dst, yuvaOverlay(rect_size_t{2, 2}), point_t{0, 0});
              }));
}

// An RGBA overlay of one colour and alpha.
Picture rgbaOverlay(rect_size_t size, uint8_t r, uint8_t g, uint8_t b, uint8_t a)
{
    Picture o(size, AV_PIX_FMT_RGBA);
    for (int y = 0; y < size.height; ++y)
        for (int x = 0; x < size.width; ++x) {
            uint8_t* px = o.getPlanes()[0] + y * o.getLinesize()[0] + 4 * x;
            px[0] = r, px[1] = g, px[2] = b, px[3] = a;
        }
    return o;
}

// Unlike DrawUtils::compose, which keeps odd positions, Picture::compose moves an RGBA overlay to
// the even chroma grid.
TEST(PictureCompose, BlendsByTheOverlayAlpha)
{
    // The expected values come from the scaler itself, so they follow its rounding. The overlay
    // has a single colour, so one sample per plane is enough.
    Picture converted = Scaler().convertToColorspace(rgbaOverlay({6, 4}, 250, 20, 40, 255),
                                                     AV_PIX_FMT_YUV420P, AVCOL_RANGE_MPEG);
    const uint8_t y = at(converted, 0, 0, 0), u = at(converted, 1, 0, 0),
                  v = at(converted, 2, 0, 0);

    Picture opaque = filled(rect_size_t{10, 8}, AV_PIX_FMT_YUV420P, 60, AVCOL_RANGE_MPEG);
    // (3, 3) is rounded down to (2, 2).
    opaque.compose(rgbaOverlay({6, 4}, 250, 20, 40, 255), point_t{3, 3});
    EXPECT_EQ(60, at(opaque, 0, 1, 2));
    // From (2, 2) the 6 x 4 overlay covers luma 2..7 by 2..5 and chroma 1..3 by 1..2, so luma
    // column 8 and chroma column 4 keep 60.
    EXPECT_EQ(y, at(opaque, 0, 2, 2));
    EXPECT_EQ(y, at(opaque, 0, 7, 5));
    EXPECT_EQ(60, at(opaque, 0, 8, 5));
    EXPECT_EQ(u, at(opaque, 1, 1, 1));
    EXPECT_EQ(v, at(opaque, 2, 3, 2));
    EXPECT_EQ(60, at(opaque, 1, 4, 1));

    Picture clear = filled(rect_size_t{10, 8}, AV_PIX_FMT_YUV420P, 60);
    const std::vector<uint8_t> before = bytesOf(clear);
    // Three ways to change nothing: zero alpha, a start exactly at the right edge, and an overlay
    // that ends at column -6 + 6 = 0 and also lies far below the picture.
    clear.compose(rgbaOverlay({6, 4}, 250, 20, 40, 0), point_t{0, 0});
    clear.compose(rgbaOverlay({6, 4}, 250, 20, 40, 255), point_t{10, 0});
    clear.compose(rgbaOverlay({6, 4}, 250, 20, 40, 255), point_t{-6, INT32_MAX});
    EXPECT_EQ(before, bytesOf(clear));

    // Half transparent, truncating: (60 * 127 + y * 128) / 255.
    Picture half = filled(rect_size_t{4, 4}, AV_PIX_FMT_YUV420P, 60, AVCOL_RANGE_MPEG);
    // Overlay columns 2..3 land on 0..1, so column 2 is the first one untouched. With y = 100 the
    // formula would give (7620 + 12800) / 255 = 80.
    half.compose(rgbaOverlay({4, 4}, 250, 20, 40, 128), point_t{-2, 0});
    EXPECT_EQ((60 * 127 + y * 128) / 255, at(half, 0, 0, 0));
    EXPECT_EQ(60, at(half, 0, 2, 0));
}

TEST(PictureCompose, OtherOverlayFormatsAreConverted)
{
    // YUVA420P carries alpha too: through RGBA, within the conversions'
    // rounding (grey, so that no colour is clipped on the way).
    Picture grey = yuvaOverlay(rect_size_t{4, 4});
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 2; ++x)
            set(grey, 1, x, y, 128), set(grey, 2, x, y, 128);
    Picture dst = filled(rect_size_t{8, 8}, AV_PIX_FMT_YUV420P, 16);
    dst.compose(grey, point_t{2, 2});
    EXPECT_NEAR(100, at(dst, 0, 2, 2), 2);
    // Overlay sample (3, 3) is 100 + 30 + 3 = 133 and lands on (5, 5).
    EXPECT_NEAR(133, at(dst, 0, 5, 5), 2);
    EXPECT_EQ(16, at(dst, 0, 1, 1));

    // Without alpha: copied, after conversion to this format, odd size kept.
    Picture rgb = filled(rect_size_t{5, 5}, AV_PIX_FMT_RGB24, 200);
    // The reference uses the target's own format and its unspecified range, so the copied samples
    // must match exactly.
    Picture expected
        = Scaler().convertToColorspace(rgb, AV_PIX_FMT_YUV420P, AVCOL_RANGE_UNSPECIFIED);
    Picture target = filled(rect_size_t{8, 8}, AV_PIX_FMT_YUV420P, 0);
    target.compose(rgb, point_t{0, 0});
    EXPECT_EQ(at(expected, 0, 4, 4), at(target, 0, 4, 4));
    // Column 5 is just past the 5-pixel overlay, so the odd width was not rounded up to 6 in luma.
    EXPECT_EQ(0, at(target, 0, 5, 4));

    Picture plain = yuvaOverlay(rect_size_t{5, 5});
    Picture yuv = Scaler().convertToColorspace(plain, AV_PIX_FMT_YUV420P, AVCOL_RANGE_UNSPECIFIED);
    Picture same = filled(rect_size_t{8, 8}, AV_PIX_FMT_YUV420P, 0);
    // Two columns are cut off on the left, so overlay column 4 appears at 2 and column 2 at 0.
    same.compose(yuv, point_t{-2, 0});
    EXPECT_EQ(at(yuv, 0, 4, 4), at(same, 0, 2, 4));
    EXPECT_EQ(at(yuv, 0, 2, 0), at(same, 0, 0, 0));
}

TEST(PictureCompose, RefusalsLeaveThePictureAlone)
{
    // DrawUtils::compose accepts RGBA on RGBA, but this method takes no RGBA destination.
    Picture rgba = filled(rect_size_t{4, 4}, AV_PIX_FMT_RGBA, 5);
    EXPECT_EQ("compose: Unsupported destination pixel format.", fixtures::messageOf([&] {
                  rgba.compose(rgbaOverlay({2, 2}, 1, 2, 3, 4), point_t{0, 0});
              }));
    EXPECT_EQ(5, at(rgba, 0, 0, 0));
    Picture dst = filled(rect_size_t{4, 4}, AV_PIX_FMT_YUV420P, 5);
    Picture shared = dst;
    EXPECT_EQ("compose: Picture must be editable", fixtures::messageOf([&] {
                  dst.compose(rgbaOverlay({2, 2}, 1, 2, 3, 255), point_t{0, 0});
              }));
    EXPECT_EQ(5, at(shared, 0, 0, 0));
}

TEST(ChromaKeying, KeysThePureGreenOfTheKeyColour)
{
    // Pure green keys to full-range U 44, V 21.
    Picture p = filled(rect_size_t{4, 2}, AV_PIX_FMT_YUVA420P, 255);
    set(p, 1, 0, 0, 44), set(p, 2, 0, 0, 21);
    set(p, 1, 1, 0, 45), set(p, 2, 1, 0, 21);
    // With both float arguments at 0, only an exact match of U and V is keyed. The 4 x 2 picture
    // has two chroma samples: the first matches and clears alpha for its whole 2 x 2 block of
    // pixels, while the second is off by one in U (45, not 44) and stays opaque.
    ImageUtils::chromaKeyingInPlace(p, Color(0, 255, 0, 255), 0.0f, 0.0f);
    EXPECT_EQ(0, at(p, 3, 0, 0));
    EXPECT_EQ(0, at(p, 3, 1, 1));
    EXPECT_EQ(255, at(p, 3, 2, 0));

    Picture shared = p;
    EXPECT_EQ("chromaKeyingInPlace: Picture must be editable", fixtures::messageOf([&] {
                  ImageUtils::chromaKeyingInPlace(p, Color(0, 255, 0, 255), 0.1f, 0.0f);
              }));
    // This format has no alpha plane for the key to be written to.
    Picture yuv = filled(rect_size_t{4, 2}, AV_PIX_FMT_YUV420P, 1);
    EXPECT_EQ("chromaKeyingInPlace: Unsupported pixel format", fixtures::messageOf([&] {
                  ImageUtils::chromaKeyingInPlace(yuv, Color(0, 255, 0, 255), 0.1f, 0.0f);
              }));
}

TEST(ChromaKeying, CopiesLeaveTheInputAlone)
{
    // Green on the left, red on the right.
    Picture rgb(rect_size_t{8, 4}, AV_PIX_FMT_RGB24);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 8; ++x) {
            uint8_t* px = rgb.getPlanes()[0] + y * rgb.getLinesize()[0] + 3 * x;
            // The colours meet at x = 4, an even column, so in 4:2:0 green uses chroma columns
            // 0..1 and red 2..3, and no chroma sample has to cover both.
            px[0] = x < 4 ? 0 : 255, px[1] = x < 4 ? 255 : 0, px[2] = 0;
        }
    const std::vector<uint8_t> before = bytesOf(rgb);
    Picture keyed = ImageUtils::chromaKeying(rgb, Color(0, 255, 0, 255), 0.1f, 0.0f);
    ASSERT_EQ(AV_PIX_FMT_YUVA420P, keyed.format());
    EXPECT_EQ(0, at(keyed, 3, 0, 0));
    EXPECT_EQ(0, at(keyed, 3, 3, 3));
    EXPECT_EQ(255, at(keyed, 3, 4, 0));
    EXPECT_EQ(before, bytesOf(rgb));

    Picture yuva = filled(rect_size_t{4, 4}, AV_PIX_FMT_YUVA420P, 128);
    // With each byte at 128, U and V are neutral and match the grey key, so the result is
    // transparent throughout. The input keeps its alpha of 128, and it is still editable, so the
    // result does not share its buffer.
    Picture copy = ImageUtils::chromaKeying(yuva, Color(128, 128, 128, 255), 0.1f, 0.0f);
    EXPECT_EQ(0, at(copy, 3, 0, 0));
    EXPECT_EQ(128, at(yuva, 3, 0, 0));
    EXPECT_TRUE(yuva.editable());
}

} // namespace
