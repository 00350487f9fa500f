// Format word rules and the dispatching entry points: which pairs are
// refused, what fill writes, how flip swaps rows.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "kslcom.h"

namespace {

TEST(FormatBpp, CodesFlagsAndUnknowns)
{
    // Flags in the upper 16 bits must not change the answer. Compressed codes report the depth of
    // their uncompressed counterparts, and a code without a depth gives 0, which makes sizes
    // computed from it zero.
    struct {
        uint32_t format;
        int bpp;
    } cases[] = {
        {KSLCOM_RGB4, 4}, {KSLCOM_RGB8, 8}, {KSLCOM_RGB16, 16}, {KSLCOM_RGB24, 24},
        {KSLCOM_YUY2, 16}, {KSLCOM_YV12, 12}, {KSLCOM_2VUY, 16}, {KSLCOM_BGR16, 16},
        {KSLCOM_Y8, 8}, {KSLCOM_COMPRESSED_RGB24, 24}, {KSLCOM_COMPRESSED_YUY2, 16},
        {KSLCOM_BGR24, 24}, {KSLCOM_COMPRESSED_BGR24, 24}, {KSLCOM_I420, 12},
        {KSLCOM_ARGB32, 32}, {KSLCOM_NV12, 12}, {KSLCOM_COMPRESSED_2VUY, 16},
        {KSLCOM_YUY2 | KSLCOM_BOTTOM_UP, 16}, {KSLCOM_I420 | 0x7FFF0000u, 12},
        {0xE00, 0}, {0x1234, 20}, {0, 0},
    };
    for (auto& c : cases)
        EXPECT_EQ(c.bpp, kslcom_format_bpp(c.format)) << std::hex << c.format;
}

TEST(Convert, RefusedPairsLeaveTheDestination)
{
    struct {
        uint32_t src, dst;
    } refused[] = {
        {KSLCOM_RGB4, KSLCOM_RGB8}, {KSLCOM_YV12, KSLCOM_I420}, {KSLCOM_NV12, KSLCOM_I420},
        {KSLCOM_COMPRESSED_RGB24, KSLCOM_RGB24}, {KSLCOM_RGB24, KSLCOM_COMPRESSED_RGB24},
        {KSLCOM_COMPRESSED_YUY2, KSLCOM_YUY2}, {KSLCOM_COMPRESSED_2VUY, KSLCOM_COMPRESSED_YUY2},
        {KSLCOM_BGR24, KSLCOM_COMPRESSED_BGR24}, {KSLCOM_I420, KSLCOM_YUY2}, {0xE00, KSLCOM_RGB24},
    };
    // 64 bytes hold a 4 x 4 picture at up to 32 bits per pixel, so the refusals cannot be blamed
    // on a buffer that is too small.
    std::vector<uint8_t> src(4 * 4 * 4, 9), dst(4 * 4 * 4, 0x5A);
    for (auto& c : refused) {
        EXPECT_EQ(0, kslcom_convert(dst.data(), c.dst, src.data(), c.src, 4, 4, 0)) << std::hex << c.src << "->" << c.dst;
        // The whole destination is compared after each pair, so partial output before a refusal
        // fails as well.
        EXPECT_EQ(std::vector<uint8_t>(dst.size(), 0x5A), dst);
    }
}

TEST(Convert, EqualCodesCopyOrDoNothing)
{
    // Twelve bytes are 2 x 2 pixels of RGB24, and also 3 x 2 pixels at 16 bits, which the
    // compressed case uses.
    std::vector<uint8_t> src(12), dst(12, 0);
    // The values run from 1 to 12 and never equal the zeros in dst, so a byte that was not copied
    // stands out.
    for (int i = 0; i < 12; i++)
        src[i] = uint8_t(i + 1);
    std::vector<uint8_t> keep = src;

    // Same buffer or no source: nothing moves.
    EXPECT_EQ(1, kslcom_convert(src.data(), KSLCOM_RGB24, src.data(), KSLCOM_RGB24, 2, 2, 0));
    // With equal codes a null source counts as success, unlike the separate-buffer pairs in the
    // next test.
    EXPECT_EQ(1, kslcom_convert(src.data(), KSLCOM_RGB24, nullptr, KSLCOM_RGB24, 2, 2, 0));
    EXPECT_EQ(keep, src);
    // Flags in bits 16-31 do not make the codes differ: a plain copy.
    EXPECT_EQ(1, kslcom_convert(dst.data(), KSLCOM_RGB24 | KSLCOM_BOTTOM_UP, src.data(), KSLCOM_RGB24 | 0x00200000u, 2, 2, 0));
    EXPECT_EQ(src, dst);
    // Compressed codes copy their nominal size too.
    std::fill(dst.begin(), dst.end(), 0);
    EXPECT_EQ(1, kslcom_convert(dst.data(), KSLCOM_COMPRESSED_YUY2, src.data(), KSLCOM_COMPRESSED_YUY2, 3, 2, 0));
    EXPECT_EQ(src, dst);
}

TEST(Convert, SeparatePairsNeedASource)
{
    std::vector<uint8_t> buf(4 * 4 * 3, 0x33), before = buf;
    // Planar to packed reads its planes while writing larger rows, so it cannot share the buffer;
    // a null source is refused and nothing is written.
    EXPECT_EQ(0, kslcom_convert(buf.data(), KSLCOM_BGR24, nullptr, KSLCOM_I420, 4, 4, 0));
    EXPECT_EQ(before, buf);
    // RGB24 to BGR24 has no such need: it swaps in place.
    buf = {1, 2, 3, 4, 5, 6};
    // Two pixels in one row: each keeps its place and only its first and third bytes change
    // places.
    EXPECT_EQ(1, kslcom_convert(buf.data(), KSLCOM_BGR24, nullptr, KSLCOM_RGB24, 2, 1, 0));
    EXPECT_EQ((std::vector<uint8_t>{3, 2, 1, 6, 5, 4}), buf);
}

TEST(Convert, BadGeometryIsRefused)
{
    // These buffers are far smaller than the sizes below claim, so a size that slipped through
    // would run out of bounds at once.
    uint8_t small[16] = {0}, src[16] = {0};
    // 65536 * 65536 is 2^32, which wraps to 0 in 32 bits, and 46341 squared is 2147488281, just
    // above the largest signed 32-bit value. A plain int product would miss such sizes.
    struct {
        int w, h;
    } cases[] = {{-2, 2}, {2, -2}, {65536, 65536}, {0x7FFFFFFF, 2}, {46341, 46341}};
    for (auto& c : cases) {
        EXPECT_EQ(0, kslcom_convert(small, KSLCOM_YUY2, src, KSLCOM_RGB24, c.w, c.h, 0)) << c.w << "x" << c.h;
        // The codes are equal once the flag is ignored, so this reaches the copy case, which must
        // refuse the same sizes.
        EXPECT_EQ(0, kslcom_convert(small, KSLCOM_I420, src, KSLCOM_I420 | 1u << 31, c.w, c.h, 0));
    }
    EXPECT_EQ(0, kslcom_convert(nullptr, KSLCOM_YUY2, src, KSLCOM_RGB24, 2, 2, 0));
    // An empty image converts to nothing.
    EXPECT_EQ(1, kslcom_convert(small, KSLCOM_I420, src, KSLCOM_RGB24, 0, 5, 0));
}

std::vector<uint8_t> fill(uint32_t size, uint32_t format, int r, int g, int b, uint8_t initial = 0xEE)
{
    // The initial value marks bytes that kslcom_fill leaves alone; the expected vectors below show
    // it as 0xEE at the end.
    std::vector<uint8_t> buf(size, initial);
    kslcom_fill(buf.data(), size, format, r, g, b);
    return buf;
}

typedef std::vector<uint8_t> Bytes;

TEST(Fill, EveryFormat)
{
    // The size is a byte count without width or height, so planar fills derive their planes from
    // it. I420 with 13 bytes gets 8 luma, 2 U and 2 V bytes, and the last one stays. YV12 puts V,
    // 240 for red, before U, 91.
    struct {
        const char* name;
        uint32_t size, format;
        // Plain ints, of which only the low 8 bits count: 0x1FF and -1 both become 0xFF, and 0x100
        // becomes 0.
        int r, g, b;
        Bytes expected;
    } cases[] = {
        {"black YUY2", 8, KSLCOM_YUY2, 0, 0, 0, {16, 128, 16, 128, 16, 128, 16, 128}},
        {"white 2VUY", 4, KSLCOM_2VUY, 255, 255, 255, {130, 235, 130, 235}},
        {"YUY2 keeps a partial group", 6, KSLCOM_YUY2, 0, 0, 0, {16, 128, 16, 128, 0xEE, 0xEE}},
        {"YV12 of 6 bytes", 6, KSLCOM_YV12, 255, 0, 0, {82, 82, 82, 82, 240, 91}},
        {"I420 of 13 bytes", 13, KSLCOM_I420, 255, 0, 0,
         {82, 82, 82, 82, 82, 82, 82, 82, 91, 91, 240, 240, 0xEE}},
        {"NV12 of 12 bytes", 12, KSLCOM_NV12, 255, 0, 0, {82, 82, 82, 82, 82, 82, 82, 82, 91, 240, 91, 240}},
        {"NV12 of 6 bytes", 6, KSLCOM_NV12, 255, 0, 0, {82, 82, 82, 82, 91, 240}},
        {"Y8", 3, KSLCOM_Y8, 255, 255, 255, {235, 235, 235}},
        {"BGR24 of 7 bytes", 7, KSLCOM_BGR24, 1, 2, 3, {3, 2, 1, 3, 2, 1, 3}},
        {"RGB24 past a 12-byte group", 14, KSLCOM_RGB24, 1, 2, 3, {1, 2, 3, 1, 2, 3, 1, 2, 3, 1, 2, 3, 1, 2}},
        {"RGB24 grey", 5, KSLCOM_RGB24, 7, 7, 7, {7, 7, 7, 7, 7}},
        {"ARGB32", 9, KSLCOM_ARGB32, 1, 2, 3, {255, 1, 2, 3, 255, 1, 2, 3, 0xEE}},
        {"RGB16 mod 4 = 2 adds a pixel", 6, KSLCOM_RGB16, 255, 0, 0, {0x00, 0xF8, 0x00, 0xF8, 0x00, 0xF8}},
        {"RGB16 mod 4 = 3 leaves 3 bytes", 7, KSLCOM_RGB16, 255, 0, 0, {0x00, 0xF8, 0x00, 0xF8, 0xEE, 0xEE, 0xEE}},
        {"BGR16 mod 4 = 1", 5, KSLCOM_BGR16, 255, 0, 0, {0x1F, 0x00, 0x1F, 0x00, 0xEE}},
        {"RGB16 equal bytes", 3, KSLCOM_RGB16, 255, 255, 255, {0xFF, 0xFF, 0xFF}},
        {"RGB8", 2, KSLCOM_RGB8, 255, 255, 255, {0xFF, 0xFF}},
        {"RGB4", 2, KSLCOM_RGB4, 0, 128, 0, {0x44, 0x44}},
        {"RGB4 red", 1, KSLCOM_RGB4, 200, 0, 0, {0x11}},
        {"unknown zeroes", 3, 0xE00, 255, 255, 255, {0, 0, 0}},
        {"colour taken as bytes", 3, KSLCOM_RGB24, 0x1FF, 0x100, -1, {0xFF, 0x00, 0xFF}},
    };
    // Formats end differently at a size that is no whole number of pixels: BGR24 writes part of a
    // pixel, while YUY2 and ARGB32 leave the rest untouched.
    for (auto& c : cases)
        EXPECT_EQ(c.expected, fill(c.size, c.format, c.r, c.g, c.b)) << c.name;
}

TEST(Fill, UnknownFormatIsNotLoggedAtTheFixedLevel)
{
    // The message is a level-3 line; this build keeps level 2.
    testing::internal::CaptureStderr();
    Bytes b = fill(4, 0xE00, 1, 2, 3);
    // This call also ends the capture, so it has to come before the checks for their own output to
    // reach the real stderr.
    std::string err = testing::internal::GetCapturedStderr();
    // The unknown format still clears the buffer, so the silence does not mean that the call did
    // nothing.
    EXPECT_EQ(Bytes(4, 0), b);
    EXPECT_EQ("", err);
}

TEST(Flip, SwapsRowsAroundTheMiddle)
{
    // Stride 5: one 4-byte step and one odd byte per row.
    Bytes img = {1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 3, 3, 3, 3, 4};
    // Three rows need one swap, row 0 with row 2; the middle row stays. The last byte differs from
    // its row, so a lost odd byte would be noticed.
    kslcom_flip_packed(img.data(), 5, 3);
    EXPECT_EQ((Bytes{3, 3, 3, 3, 4, 2, 2, 2, 2, 2, 1, 1, 1, 1, 1}), img);

    Bytes four = {1, 2, 3, 4, 5, 6, 7, 8};
    // With four rows there are two swaps, 0 with 3 and 1 with 2, and the bytes inside each row
    // keep their order.
    kslcom_flip_packed(four.data(), 2, 4);
    EXPECT_EQ((Bytes{7, 8, 5, 6, 3, 4, 1, 2}), four);

    Bytes one = {1, 2, 3};
    // One row has no partner, and a negative height means no rows, so both calls leave the bytes
    // alone.
    kslcom_flip_packed(one.data(), 3, 1);
    kslcom_flip_packed(one.data(), 3, -4);
    EXPECT_EQ((Bytes{1, 2, 3}), one);
    // A stride too large for any buffer is not followed.
    kslcom_flip_packed(one.data(), UINT64_MAX / 2, 3);
    // Row 2 would start at byte 2 * (2^63 - 1) = 2^64 - 2, so a flip that followed this stride
    // would reach far outside the three bytes.
    EXPECT_EQ((Bytes{1, 2, 3}), one);
}

} // namespace
