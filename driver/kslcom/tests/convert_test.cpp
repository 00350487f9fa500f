// Converters through kslcom_convert: every supported pair on a colour-bar
// picture with exact expected bytes, in place where the pair allows it, and
// round trips.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "kslcom.h"

#include "bars_fixture.inc"

namespace {

// Sixteen by two is 32 pixels: 16 bytes at 4 bits each, 48 bytes in the 12-bit planar formats. The
// height is even, so those formats hold one complete row of eight chroma columns. The fixture
// vectors must match this size.
const int kW = 16, kH = 2;
// Filled in before a call and looked for afterwards, so it shows an overwrite only when the stray
// byte has another value.
const uint8_t kGuard = 0xA5;

// One row of the table below. The two pointers refer to fixture vectors, so copying a case, as the
// parameter generator does, copies no pixels. The name becomes part of a gtest test name and must
// be unique and made of letters, digits and underscores.
struct PairCase {
    const char* name;
    uint32_t src_format;
    const std::vector<uint8_t>* src;
    uint32_t dst_format;
    const std::vector<uint8_t>* expected;
    // Checked both ways: false means the call must return 0 and leave the buffer alone, so a
    // converter that gains in-place support needs its row changed.
    bool in_place; // the pair also works with the source in the destination
    // Passed on as the last argument of kslcom_convert. The YUY2 to planar pairs appear once with
    // 0 and once with 1, each with its own expected vector.
    int chroma_average;
};

// Rows share expected vectors where the samples are the same. 2VUY holds the YUY2 samples in
// another byte order, so both expect the same RGB bytes, and the YV12, I420 and NV12 sources
// likewise share the I420 results. Y8 expects one vector for RGB24 and BGR24 because the result
// must not depend on channel order.
const PairCase kPairs[] = {
    {"RGB4_BGR24", KSLCOM_RGB4, &kRGB4, KSLCOM_BGR24, &kRGB4BGR24, true, 0},
    {"RGB8_BGR24", KSLCOM_RGB8, &kRGB8, KSLCOM_BGR24, &kRGB8BGR24, true, 0},
    {"RGB16_BGR24", KSLCOM_RGB16, &kRGB16, KSLCOM_BGR24, &kRGB16BGR24, true, 0},

    {"RGB24_RGB4", KSLCOM_RGB24, &kRGB24, KSLCOM_RGB4, &kRGB4, true, 0},
    {"RGB24_RGB8", KSLCOM_RGB24, &kRGB24, KSLCOM_RGB8, &kRGB8, true, 0},
    {"RGB24_RGB16", KSLCOM_RGB24, &kRGB24, KSLCOM_RGB16, &kRGB16, true, 0},
    {"RGB24_BGR16", KSLCOM_RGB24, &kRGB24, KSLCOM_BGR16, &kBGR16, true, 0},
    {"RGB24_BGR24", KSLCOM_RGB24, &kRGB24, KSLCOM_BGR24, &kBGR24, true, 0},
    {"RGB24_ARGB32", KSLCOM_RGB24, &kRGB24, KSLCOM_ARGB32, &kARGB32, true, 0},
    {"RGB24_Y8", KSLCOM_RGB24, &kRGB24, KSLCOM_Y8, &kY8, true, 0},
    {"RGB24_YUY2", KSLCOM_RGB24, &kRGB24, KSLCOM_YUY2, &kYUY2, true, 0},
    {"RGB24_2VUY", KSLCOM_RGB24, &kRGB24, KSLCOM_2VUY, &kVuy2, true, 0},
    {"RGB24_YV12", KSLCOM_RGB24, &kRGB24, KSLCOM_YV12, &kYV12, false, 0},
    {"RGB24_I420", KSLCOM_RGB24, &kRGB24, KSLCOM_I420, &kI420, false, 0},
    {"RGB24_NV12", KSLCOM_RGB24, &kRGB24, KSLCOM_NV12, &kNV12, false, 0},

    {"BGR24_RGB4", KSLCOM_BGR24, &kBGR24, KSLCOM_RGB4, &kRGB4, true, 0},
    {"BGR24_RGB8", KSLCOM_BGR24, &kBGR24, KSLCOM_RGB8, &kRGB8, true, 0},
    {"BGR24_RGB16", KSLCOM_BGR24, &kBGR24, KSLCOM_RGB16, &kRGB16, true, 0},
    {"BGR24_BGR16", KSLCOM_BGR24, &kBGR24, KSLCOM_BGR16, &kBGR16, true, 0},
    {"BGR24_RGB24", KSLCOM_BGR24, &kBGR24, KSLCOM_RGB24, &kRGB24, true, 0},
    {"BGR24_ARGB32", KSLCOM_BGR24, &kBGR24, KSLCOM_ARGB32, &kARGB32, true, 0},
    {"BGR24_Y8", KSLCOM_BGR24, &kBGR24, KSLCOM_Y8, &kY8, true, 0},
    {"BGR24_YUY2", KSLCOM_BGR24, &kBGR24, KSLCOM_YUY2, &kYUY2, true, 0},
    {"BGR24_2VUY", KSLCOM_BGR24, &kBGR24, KSLCOM_2VUY, &kVuy2, true, 0},
    {"BGR24_YV12", KSLCOM_BGR24, &kBGR24, KSLCOM_YV12, &kYV12, false, 0},
    {"BGR24_I420", KSLCOM_BGR24, &kBGR24, KSLCOM_I420, &kI420, false, 0},
    {"BGR24_NV12", KSLCOM_BGR24, &kBGR24, KSLCOM_NV12, &kNV12, false, 0},

    {"ARGB32_RGB24", KSLCOM_ARGB32, &kARGB32, KSLCOM_RGB24, &kRGB24, true, 0},
    {"ARGB32_BGR24", KSLCOM_ARGB32, &kARGB32, KSLCOM_BGR24, &kBGR24, true, 0},
    {"ARGB32_YUY2", KSLCOM_ARGB32, &kARGB32, KSLCOM_YUY2, &kYUY2, true, 0},
    {"ARGB32_2VUY", KSLCOM_ARGB32, &kARGB32, KSLCOM_2VUY, &kVuy2, true, 0},

    {"BGR16_YUY2", KSLCOM_BGR16, &kBGR16, KSLCOM_YUY2, &kBGR16YUY2, true, 0},
    {"BGR16_BGR24", KSLCOM_BGR16, &kBGR16, KSLCOM_BGR24, &kBGR16BGR24, true, 0},

    {"YUY2_RGB4", KSLCOM_YUY2, &kYUY2, KSLCOM_RGB4, &kYUY2RGB4, true, 0},
    {"YUY2_RGB8", KSLCOM_YUY2, &kYUY2, KSLCOM_RGB8, &kYUY2RGB8, true, 0},
    {"YUY2_RGB16", KSLCOM_YUY2, &kYUY2, KSLCOM_RGB16, &kYUY2RGB16, true, 0},
    {"YUY2_BGR16", KSLCOM_YUY2, &kYUY2, KSLCOM_BGR16, &kYUY2BGR16, true, 0},
    {"YUY2_2VUY", KSLCOM_YUY2, &kYUY2, KSLCOM_2VUY, &kVuy2, true, 0},
    {"YUY2_BGR24", KSLCOM_YUY2, &kYUY2, KSLCOM_BGR24, &kYUY2BGR24, false, 0},
    {"YUY2_YV12", KSLCOM_YUY2, &kYUY2, KSLCOM_YV12, &kYUY2YV12, false, 0},
    {"YUY2_I420", KSLCOM_YUY2, &kYUY2, KSLCOM_I420, &kYUY2I420, false, 0},
    {"YUY2_NV12", KSLCOM_YUY2, &kYUY2, KSLCOM_NV12, &kYUY2NV12, false, 0},
    {"YUY2_YV12_avg", KSLCOM_YUY2, &kYUY2, KSLCOM_YV12, &kYUY2YV12AVG, false, 1},
    {"YUY2_I420_avg", KSLCOM_YUY2, &kYUY2, KSLCOM_I420, &kYUY2I420AVG, false, 1},
    {"YUY2_NV12_avg", KSLCOM_YUY2, &kYUY2, KSLCOM_NV12, &kYUY2NV12AVG, false, 1},

    {"2VUY_RGB4", KSLCOM_2VUY, &kVuy2, KSLCOM_RGB4, &kYUY2RGB4, true, 0},
    {"2VUY_RGB8", KSLCOM_2VUY, &kVuy2, KSLCOM_RGB8, &kYUY2RGB8, true, 0},
    {"2VUY_RGB16", KSLCOM_2VUY, &kVuy2, KSLCOM_RGB16, &kYUY2RGB16, true, 0},
    {"2VUY_BGR16", KSLCOM_2VUY, &kVuy2, KSLCOM_BGR16, &kYUY2BGR16, true, 0},
    {"2VUY_YUY2", KSLCOM_2VUY, &kVuy2, KSLCOM_YUY2, &kYUY2, true, 0},
    {"2VUY_BGR24", KSLCOM_2VUY, &kVuy2, KSLCOM_BGR24, &kYUY2BGR24, false, 0},

    {"Y8_RGB24", KSLCOM_Y8, &kY8, KSLCOM_RGB24, &kY8RGB24, false, 0},
    {"Y8_BGR24", KSLCOM_Y8, &kY8, KSLCOM_BGR24, &kY8RGB24, false, 0},

    {"YV12_BGR24", KSLCOM_YV12, &kYV12, KSLCOM_BGR24, &kI420BGR24, false, 0},
    {"I420_RGB24", KSLCOM_I420, &kI420, KSLCOM_RGB24, &kI420RGB24, false, 0},
    {"I420_BGR24", KSLCOM_I420, &kI420, KSLCOM_BGR24, &kI420BGR24, false, 0},
    {"NV12_RGB8", KSLCOM_NV12, &kNV12, KSLCOM_RGB8, &kI420RGB8, false, 0},
    {"NV12_RGB16", KSLCOM_NV12, &kNV12, KSLCOM_RGB16, &kI420RGB16, false, 0},
    {"NV12_BGR24", KSLCOM_NV12, &kNV12, KSLCOM_BGR24, &kI420BGR24, false, 0},
};

// Holds no state of its own; it ties the two tests below to the table, so each row runs once with
// separate buffers and once in place.
class ConvertPair : public ::testing::TestWithParam<PairCase> {};

TEST_P(ConvertPair, ColourBarsGiveExactBytes)
{
    const PairCase& c = GetParam();
    // Multiplying before dividing by 8 keeps 4-bit and 12-bit formats exact, for example 32 * 12 /
    // 8 = 48. A fixture of the wrong length stops the test here, before the slices and guard
    // offsets that depend on it.
    ASSERT_EQ(c.expected->size(), size_t(kW * kH * kslcom_format_bpp(c.dst_format) / 8));
    // The converter gets a copy, so the last check can compare it with the fixture and notice a
    // write into the source.
    std::vector<uint8_t> src = *c.src;
    // Sixteen extra bytes stand behind the image to catch a converter that works in blocks and
    // overruns the end.
    std::vector<uint8_t> dst(c.expected->size() + 16, kGuard);

    ASSERT_EQ(1, kslcom_convert(dst.data(), c.dst_format, src.data(), c.src_format, kW, kH, c.chroma_average));
    // Only the image part is compared here; the guard bytes behind it are checked separately, so a
    // failure tells wrong pixels from an overrun.
    EXPECT_EQ(*c.expected, std::vector<uint8_t>(dst.begin(), dst.begin() + c.expected->size()));
    for (size_t i = c.expected->size(); i < dst.size(); i++)
        ASSERT_EQ(kGuard, dst[i]) << "wrote past the image at " << i;
    EXPECT_EQ(*c.src, src) << "source changed";
}

TEST_P(ConvertPair, InPlaceMatchesOrIsRefused)
{
    const PairCase& c = GetParam();
    // The buffer must hold the larger of the two images, since in place both use it. RGB4 to BGR24
    // grows from 16 to 96 bytes, while RGB24 to RGB4 shrinks from 96 to 16.
    std::vector<uint8_t> buf(std::max(c.src->size(), c.expected->size()) + 16, kGuard);
    std::copy(c.src->begin(), c.src->end(), buf.begin());
    // Taken after the source is copied in and before the call, so a refusal can be held against
    // the whole buffer, guard bytes included.
    std::vector<uint8_t> before = buf;

    // A null source tells kslcom_convert that the picture already lies in the destination.
    int done = kslcom_convert(buf.data(), c.dst_format, nullptr, c.src_format, kW, kH, c.chroma_average);
    if (!c.in_place) {
        EXPECT_EQ(0, done);
        EXPECT_EQ(before, buf) << "refused call touched the buffer";
        // Passing the same pointer twice is the other way to ask for an in-place conversion, and
        // it must be refused like the null source.
        EXPECT_EQ(0, kslcom_convert(buf.data(), c.dst_format, buf.data(), c.src_format, kW, kH, 0));
        return;
    }
    ASSERT_EQ(1, done);
    // After a shrinking conversion the bytes behind the result may still be old source data, so
    // the comparison ends at the expected size.
    EXPECT_EQ(*c.expected, std::vector<uint8_t>(buf.begin(), buf.begin() + c.expected->size()));
}

// The lambda replaces gtest's running index with the case name, which gives names such as
// Bars/ConvertPair.InPlaceMatchesOrIsRefused/RGB24_YV12 that can be picked with a filter.
INSTANTIATE_TEST_SUITE_P(Bars, ConvertPair, ::testing::ValuesIn(kPairs),
                         [](const ::testing::TestParamInfo<PairCase>& i) { return std::string(i.param.name); });

// Converts into a fresh buffer of exactly the nominal size, with chroma averaging off. It uses
// EXPECT because gtest's ASSERT macros need a function returning void, so after a failed call the
// caller still gets a vector of the right length and its own comparison goes on.
std::vector<uint8_t> convert(const std::vector<uint8_t>& src, uint32_t sf, uint32_t df, int w, int h)
{
    std::vector<uint8_t> dst(size_t(w) * h * kslcom_format_bpp(df) / 8);
    EXPECT_EQ(1, kslcom_convert(dst.data(), df, src.data(), sf, w, h, 0));
    return dst;
}

TEST(ConvertRoundTrip, LosslessPairsGiveTheSourceBack)
{
    // 65536 two-byte words fill a 256 x 256 picture, so each 16-bit value occurs once. The 256
    // bytes serve as 16 x 16 pixels of RGB8 or as 32 x 16 pixels of RGB4, where they cover all
    // pairs of 4-bit values.
    std::vector<uint8_t> all16(65536 * 2), all8(256);
    for (int i = 0; i < 65536; i++) {
        // The low byte goes first: 0x1234 is stored as 0x34, 0x12.
        all16[2 * i] = uint8_t(i);
        all16[2 * i + 1] = uint8_t(i >> 8);
    }
    for (int i = 0; i < 256; i++)
        all8[i] = uint8_t(i);

    // Each line nests two calls: the inner one makes the intermediate picture and the outer one
    // brings it back, with the same width and height for both.
    EXPECT_EQ(kRGB24, convert(convert(kRGB24, KSLCOM_RGB24, KSLCOM_BGR24, kW, kH), KSLCOM_BGR24, KSLCOM_RGB24, kW, kH));
    EXPECT_EQ(kYUY2, convert(convert(kYUY2, KSLCOM_YUY2, KSLCOM_2VUY, kW, kH), KSLCOM_2VUY, KSLCOM_YUY2, kW, kH));
    EXPECT_EQ(kRGB24, convert(convert(kRGB24, KSLCOM_RGB24, KSLCOM_ARGB32, kW, kH), KSLCOM_ARGB32, KSLCOM_RGB24, kW, kH));
    // Every 16-bit, 8-bit and 4-bit value survives the trip through BGR24.
    EXPECT_EQ(all16, convert(convert(all16, KSLCOM_RGB16, KSLCOM_BGR24, 256, 256), KSLCOM_BGR24, KSLCOM_RGB16, 256, 256));
    EXPECT_EQ(all16, convert(convert(all16, KSLCOM_BGR16, KSLCOM_BGR24, 256, 256), KSLCOM_BGR24, KSLCOM_BGR16, 256, 256));
    EXPECT_EQ(all8, convert(convert(all8, KSLCOM_RGB8, KSLCOM_BGR24, 16, 16), KSLCOM_BGR24, KSLCOM_RGB8, 16, 16));
    // The way back to a palette format has to find the index the colour came from, so this also
    // demands that no two palette entries lead to the same index.
    EXPECT_EQ(all8, convert(convert(all8, KSLCOM_RGB4, KSLCOM_BGR24, 32, 16), KSLCOM_BGR24, KSLCOM_RGB4, 32, 16));
}

TEST(ConvertRoundTrip, YuvTripsStayClose)
{
    // Flat 2x2 blocks, so 4:2:0 subsampling loses nothing but rounding.
    const int w = 8, h = 4;
    // The seed is fixed and the standard defines the output of mt19937, so each run tests the same
    // colours and a failure can be repeated.
    std::mt19937 rng(7);
    std::vector<uint8_t> rgb(w * h * 3);
    for (int by = 0; by < h; by += 2)
        for (int bx = 0; bx < w; bx += 2) {
            // The cast keeps the low 8 bits of each draw. Braced initialisers are evaluated from
            // left to right, so the order of the three draws is fixed too.
            uint8_t c[3] = {uint8_t(rng()), uint8_t(rng()), uint8_t(rng())};
            // Writes one colour to four pixels. The block at bx = 2, by = 0 covers pixels 2, 3, 10
            // and 11, which start at bytes 6, 9, 30 and 33. Width and height must stay even, or
            // the last block would leave the picture.
            for (int y = by; y < by + 2; y++)
                for (int x = bx; x < bx + 2; x++)
                    std::memcpy(&rgb[(y * w + x) * 3], c, 3);
        }
    // The table above has no pair from YUY2, YV12 or NV12 to RGB24, so those trips end in BGR24
    // and are swapped here. Without the swap the bytes could not be compared with the source by
    // index.
    auto rgb_back = [&](const std::vector<uint8_t>& bgr) {
        return convert(bgr, KSLCOM_BGR24, KSLCOM_RGB24, w, h);
    };
    std::vector<std::vector<uint8_t>> trips = {
        rgb_back(convert(convert(rgb, KSLCOM_RGB24, KSLCOM_YUY2, w, h), KSLCOM_YUY2, KSLCOM_BGR24, w, h)),
        convert(convert(rgb, KSLCOM_RGB24, KSLCOM_I420, w, h), KSLCOM_I420, KSLCOM_RGB24, w, h),
        rgb_back(convert(convert(rgb, KSLCOM_RGB24, KSLCOM_YV12, w, h), KSLCOM_YV12, KSLCOM_BGR24, w, h)),
        rgb_back(convert(convert(rgb, KSLCOM_RGB24, KSLCOM_NV12, w, h), KSLCOM_NV12, KSLCOM_BGR24, w, h)),
    };
    // Rounding may move a channel by up to 4 steps in either direction. The trip number in the
    // message follows the order of the list: YUY2, I420, YV12, NV12.
    for (size_t t = 0; t < trips.size(); t++)
        for (size_t i = 0; i < rgb.size(); i++)
            ASSERT_NEAR(rgb[i], trips[t][i], 4) << "trip " << t << " byte " << i;
}

// Single values that pin the colour tables.
TEST(Converters, YuvToRgbReferenceValues)
{
    // Chroma 128 is neutral, so the luma alone sets a grey. Luma runs from 16 to 235: 141 gives
    // (141 - 16) * 255 / 219 = 145.5, which is expected as 146.
    struct {
        uint8_t yuy2[4];
        uint8_t bgr[3];
    } cases[] = {
        {{16, 128, 16, 128}, {0, 0, 0}},
        {{235, 128, 235, 128}, {255, 255, 255}},
        {{141, 128, 141, 128}, {146, 146, 146}},
    };
    for (auto& c : cases) {
        uint8_t out[6];
        // The size argument counts source bytes: 4 bytes are two pixels and give 6 bytes of BGR24.
        // Both pixels share their chroma and have equal luma, so both must match the one
        // reference.
        kslcom_convertYUY2toBGR24(out, c.yuy2, 4);
        EXPECT_EQ(0, std::memcmp(out, c.bgr, 3));
        EXPECT_EQ(0, std::memcmp(out + 3, c.bgr, 3));
    }
    // U at 240 and above is clamped like 239.
    uint8_t ref[6], out[6];
    // Luma and V are the same in the three groups, so a difference in the blue byte, the first in
    // BGR24, can come only from U.
    const uint8_t u239[4] = {100, 239, 100, 128}, u240[4] = {100, 240, 100, 128}, u255[4] = {100, 255, 100, 128};
    kslcom_convertYUY2toBGR24(ref, u239, 4);
    kslcom_convertYUY2toBGR24(out, u240, 4);
    EXPECT_EQ(ref[0], out[0]);
    kslcom_convertYUY2toBGR24(out, u255, 4);
    EXPECT_EQ(ref[0], out[0]);
}

TEST(Converters, RgbToYuvReferenceValues)
{
    // Six bytes are two pixels, the smallest unit that fills one YUY2 group of four bytes.
    const uint8_t white[6] = {255, 255, 255, 255, 255, 255}, black[6] = {0, 0, 0, 0, 0, 0};
    uint8_t out[4];
    kslcom_convertRGB24toYUY2(out, white, 6);
    // White gives chroma 130 on this path, not the neutral 128 that the BGR16 tables below give.
    // The values are pinned separately because the two paths are not meant to agree byte for byte.
    EXPECT_EQ((std::vector<uint8_t>{235, 130, 235, 130}), std::vector<uint8_t>(out, out + 4));
    kslcom_convertRGB24toYUY2(out, black, 6);
    EXPECT_EQ((std::vector<uint8_t>{16, 128, 16, 128}), std::vector<uint8_t>(out, out + 4));

    // BGR16 through the 64 KB tables: white, then full red in both pixels.
    const uint8_t bgr16_white[4] = {0xFF, 0xFF, 0xFF, 0xFF}, bgr16_red[4] = {0x1F, 0x00, 0x1F, 0x00};
    kslcom_convertBGR16toYUY2(out, bgr16_white, 4);
    EXPECT_EQ((std::vector<uint8_t>{235, 128, 235, 128}), std::vector<uint8_t>(out, out + 4));
    // Red lies in the low five bits of a BGR16 word, so 0x1F, 0x00 is full red. The expected group
    // reads Y 81, U 90, Y 81, V 239.
    kslcom_convertBGR16toYUY2(out, bgr16_red, 4);
    EXPECT_EQ((std::vector<uint8_t>{81, 90, 81, 239}), std::vector<uint8_t>(out, out + 4));
}

TEST(Converters, Palettes)
{
    // The mask leaves bits 24 to 31 open for this entry. The next two lines compare whole words,
    // so there the top byte must be zero.
    EXPECT_EQ(0xFFFFFFu & kslpal_8bpp[0xFF], 0xFFFFFFu);
    // The index has red in its low three bits and blue in its top two, while the colour word has
    // red in bits 16 to 23 and blue in bits 0 to 7.
    EXPECT_EQ(0xFF0000u, kslpal_8bpp[0x07]);
    EXPECT_EQ(0x0000FFu, kslpal_8bpp[0xC0]);
    // Only the green byte is pinned for this entry; its red and blue may have other values.
    EXPECT_EQ(0x00FF00u & kslpal_4bpp[6], 0x00FF00u);

    const uint8_t rgb4 = 0x81;
    uint8_t out[6];
    // The high half of the byte is the left pixel: 0x81 gives index 8, blue, then index 1, red.
    // Written as BGR24 this is 255, 0, 0 and 0, 0, 255.
    kslcom_convertRGB4toBGR24(out, &rgb4, 1);
    EXPECT_EQ((std::vector<uint8_t>{255, 0, 0, 0, 0, 255}), std::vector<uint8_t>(out, out + 6));
}

TEST(Converters, PartialUnitsAreIgnored)
{
    // Three RGB24 pixels: one pair makes one RGB4 byte, the third is dropped.
    const uint8_t rgb[9] = {255, 0, 0, 0, 0, 255, 255, 255, 255};
    uint8_t out[2] = {kGuard, kGuard};
    // Nine source bytes hold one and a half units for RGB4. Red is index 1 and blue index 8, so
    // the first pair packs to 0x18, and the second output byte must keep its guard.
    kslcom_convertRGB24toRGB4(out, rgb, 9);
    EXPECT_EQ(0x18, out[0]);
    EXPECT_EQ(kGuard, out[1]);
}

TEST(Converters, PlanarToRgbLeavesAnOddLastRow)
{
    // Chroma has h / 2 = 1 row here, so the source is 12 + 2 * 2 * 1 = 16 bytes, less than the
    // nominal 18, and the third line has no chroma of its own.
    const int w = 4, h = 3;
    std::vector<uint8_t> i420(w * h + 2 * (w / 2) * (h / 2), 200);
    std::vector<uint8_t> out(w * h * 3, kGuard);
    ASSERT_EQ(1, kslcom_convert(out.data(), KSLCOM_BGR24, i420.data(), KSLCOM_I420, w, h, 0));
    // The two full rows are 24 bytes. This check works because the flat input of 200 does not
    // convert to the guard value in any channel.
    for (int i = 0; i < w * 2 * 3; i++)
        ASSERT_NE(kGuard, out[i]);
    for (int i = w * 2 * 3; i < w * h * 3; i++)
        ASSERT_EQ(kGuard, out[i]);
}

TEST(Converters, PlanarAndPackedPathsAgree)
{
    // Widths with an odd number of chroma columns take the planar tail loop.
    for (int w : {6, 10, 16}) {
        // The widths have 3, 5 and 8 chroma columns; the height stays even, so each chroma row
        // serves two complete lines.
        const int h = 4;
        std::vector<uint8_t> i420 = std::vector<uint8_t>(w * h * 3 / 2);
        std::mt19937 rng(w);
        for (auto& b : i420)
            b = uint8_t(rng());
        // The planes follow one another without padding. For w = 6 U starts at byte 24 and V at
        // byte 30, and the picture ends at 36.
        const uint8_t *u = &i420[w * h], *v = u + (w / 2) * (h / 2);
        std::vector<uint8_t> yuy2(w * h * 2);
        for (int y = 0; y < h; y++)
            for (int k = 0; k < w / 2; k++) {
                // Builds the YUY2 group for pixels 2k and 2k + 1. Dividing y by 2 repeats one
                // chroma row on two lines, so the planar converter may agree only if it repeats
                // rows as well and does not blend them.
                uint8_t* p = &yuy2[(y * w + 2 * k) * 2];
                p[0] = i420[y * w + 2 * k];
                p[1] = u[(y / 2) * (w / 2) + k];
                p[2] = i420[y * w + 2 * k + 1];
                p[3] = v[(y / 2) * (w / 2) + k];
            }
        std::vector<uint8_t> planar = convert(i420, KSLCOM_I420, KSLCOM_BGR24, w, h);
        EXPECT_EQ(convert(yuy2, KSLCOM_YUY2, KSLCOM_BGR24, w, h), planar) << w;
        // Planar to RGB24 has its own path in the table, so it is held against the BGR24 result
        // with its channels swapped.
        EXPECT_EQ(convert(planar, KSLCOM_BGR24, KSLCOM_RGB24, w, h), convert(i420, KSLCOM_I420, KSLCOM_RGB24, w, h));
    }
}

TEST(Converters, Yuy2ChromaAverageTruncates)
{
    // Two lines of one pixel pair: U 100 above, 101 below.
    const uint8_t yuy2[8] = {50, 100, 60, 140, 70, 101, 80, 141};
    // A 2 x 2 picture takes four luma bytes, one U and one V. (100 + 101) / 2 is 100.5 and (140 +
    // 141) / 2 is 140.5, and the fractions are dropped; rounding up would give 101 and 141.
    uint8_t i420[6];
    ASSERT_EQ(1, kslcom_convert(i420, KSLCOM_I420, yuy2, KSLCOM_YUY2, 2, 2, 1));
    EXPECT_EQ((std::vector<uint8_t>{50, 60, 70, 80, 100, 140}), std::vector<uint8_t>(i420, i420 + 6));
}

TEST(Converters, BottomUpSourcesGiveTopDownPlanes)
{
    const int w = kW, h = 4;
    // Both vectors hold the same picture, one stored from the top row and the other from the
    // bottom row.
    std::vector<uint8_t> top(w * h * 3), bottom(w * h * 3);
    std::mt19937 rng(3);
    for (auto& b : top)
        b = uint8_t(rng());
    for (int y = 0; y < h; y++)
        std::memcpy(&bottom[(h - 1 - y) * w * 3], &top[y * w * 3], w * 3);

    // The functions are called through one pointer type, so each must keep the parameter order of
    // destination, source, width and height.
    typedef void (*Fn)(uint8_t*, const uint8_t*, int, int);
    // Each row pairs a converter with the flipping one for the same formats; a mixed-up row would
    // compare different plane layouts.
    const Fn pairs[][2] = {
        {kslcom_convertRGB24toI420, kslcom_flipRGB24toI420}, {kslcom_convertRGB24toYV12, kslcom_flipRGB24toYV12},
        {kslcom_convertRGB24toNV12, kslcom_flipRGB24toNV12}, {kslcom_convertBGR24toI420, kslcom_flipBGR24toI420},
        {kslcom_convertBGR24toYV12, kslcom_flipBGR24toYV12}, {kslcom_convertBGR24toNV12, kslcom_flipBGR24toNV12},
    };
    for (auto& p : pairs) {
        std::vector<uint8_t> a(w * h * 3 / 2), b(w * h * 3 / 2);
        p[0](a.data(), top.data(), w, h);
        p[1](b.data(), bottom.data(), w, h);
        EXPECT_EQ(a, b);
    }
}

TEST(Converters, FlipYuy2ToRgb16MatchesConvertThenFlip)
{
    // An odd height has a middle row without a partner to swap with. It must still be converted,
    // which height 5 checks.
    for (int h : {4, 5}) {
        const int w = 6;
        std::vector<uint8_t> yuy2(w * h * 2);
        std::mt19937 rng(h);
        for (auto& b : yuy2)
            b = uint8_t(rng());
        // The braced list needs one common type, so the four functions must share their signatures
        // pairwise.
        for (auto fns : {std::make_pair(kslcom_convertYUY2toRGB16, kslcom_flipYUY2toRGB16),
                         std::make_pair(kslcom_convertYUY2toBGR16, kslcom_flipYUY2toBGR16)}) {
            // YUY2 and the 16-bit formats both use two bytes per pixel, so one size fits the
            // source and each result. in_place starts as the source picture.
            std::vector<uint8_t> expect(yuy2.size()), in_place = yuy2, separate(yuy2.size());
            fns.first(expect.data(), yuy2.data(), uint32_t(yuy2.size()));
            // The expectation comes from two simpler steps, converting first and then reversing
            // rows of w * 2 bytes.
            kslcom_flip_packed(expect.data(), uint64_t(w) * 2, h);
            fns.second(in_place.data(), nullptr, w, h);
            fns.second(separate.data(), yuy2.data(), w, h);
            EXPECT_EQ(expect, in_place) << "height " << h;
            EXPECT_EQ(expect, separate) << "height " << h;
        }
    }
}

TEST(Converters, PaddedBgr24Rows)
{
    // Two rows of one pixel, stored without padding. In the destination each 3-byte row takes 4
    // bytes, and the fourth byte is left unwritten, so the guard must survive at positions 3 and
    // 7.
    const uint8_t src[2 * 3 * 1] = {1, 2, 3, 4, 5, 6};
    uint8_t dst[8];
    std::memset(dst, kGuard, sizeof dst);
    kslcom_convertBGR24toBGR24(dst, src, 1, 2);
    EXPECT_EQ((std::vector<uint8_t>{1, 2, 3, kGuard, 4, 5, 6, kGuard}), std::vector<uint8_t>(dst, dst + 8));
}

TEST(Converters, LittleEndianVariantsMatchTheNativeWords)
{
    uint8_t native[32], le[32];
    // 48 bytes are the 16 pixels of the first bar row, giving 32 bytes of 16-bit words.
    kslcom_convertRGB24toRGB16(native, kRGB24.data(), 48);
    kslcom_convertRGB24toRGB16LE(le, kRGB24.data(), 48);
    EXPECT_EQ(0, std::memcmp(le, kRGB16.data(), 32));
    EXPECT_EQ(0, std::memcmp(native, le, 32)); // this host is little-endian
    kslcom_convertRGB24toBGR16LE(le, kRGB24.data(), 48);
    EXPECT_EQ(0, std::memcmp(le, kBGR16.data(), 32));
}

// Odd sizes: planar targets and sources stay inside the (w/2) x (h/2) layout.
TEST(Converters, OddSizesStayInsideTheImage)
{
    const uint32_t formats[] = {KSLCOM_RGB24, KSLCOM_BGR24, KSLCOM_YUY2, KSLCOM_2VUY, KSLCOM_I420, KSLCOM_YV12,
                                KSLCOM_NV12, KSLCOM_RGB4, KSLCOM_RGB8, KSLCOM_RGB16, KSLCOM_BGR16, KSLCOM_Y8,
                                KSLCOM_ARGB32};
    // The odd sizes make chroma dimensions of h / 2 and w / 2 round down, to zero for a width or
    // height of 1.
    for (int w : {1, 3, 5})
        for (int h : {1, 3})
            for (uint32_t sf : formats)
                for (uint32_t df : formats) {
                    // The size rounds down: 3 x 3 in I420 is 9 * 12 / 8 = 13 bytes, which still
                    // holds the 9 + 1 + 1 bytes of the planes. A 1 x 1 RGB4 picture has no bytes
                    // at all, so nothing may be written.
                    size_t sb = size_t(w) * h * kslcom_format_bpp(sf) / 8;
                    size_t db = size_t(w) * h * kslcom_format_bpp(df) / 8;
                    std::vector<uint8_t> src(sb + 16, 77), dst(db + 16, kGuard);
                    // The result is ignored because the loops also form pairs that are refused.
                    // What counts for either outcome is that the guard bytes stay.
                    kslcom_convert(dst.data(), df, src.data(), sf, w, h, 1);
                    for (size_t i = db; i < dst.size(); i++)
                        ASSERT_EQ(kGuard, dst[i]) << std::hex << sf << "->" << df << std::dec << " " << w << "x" << h;
                }
}

} // namespace
