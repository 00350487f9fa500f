// Rotation: exact small cases, identities over every supported format, the
// in-place rotation against the copying one, and refusals.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "capkit_frame.h"
#include "kslcom.h"

namespace {

// Checks the rotations in three ways: against results written out by hand, by turning an image
// back to its start, and by comparing one entry point with another. The hand-written cases fix
// what clockwise means; after that the copying quarter turn, wrapped in a helper that returns an
// empty vector on refusal, serves as the reference for the in-place and frame-record calls. The
// in-place tests also look into the scratch object, whose stored geometry and cycle count must
// follow each change of size or direction.
typedef std::vector<uint8_t> Bytes;

// The seed fixes the bytes, so a failing case fails again with the same picture.
Bytes noise(size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    Bytes b(n);
    for (auto& x : b)
        x = uint8_t(rng());
    return b;
}

size_t bytes_of(uint32_t format, int w, int h)
{
    return size_t(w) * h * kslcom_format_bpp(format) / 8;
}

// The record borrows the vector's storage, so the vector must outlive it and must not be resized
// while the record is in use.
kslcom_image image(Bytes& b, int w, int h, uint32_t format)
{
    return kslcom_image{b.data(), uint32_t(b.size()), w, h, format};
}

// Rotates into a fresh buffer; empty on refusal.
Bytes rotate90(Bytes src, int w, int h, uint32_t format, bool cw, int* ow = nullptr, int* oh = nullptr)
{
    // A quarter turn keeps the number of pixels, so the source's byte count also fits the result.
    // The output starts as 0 x 0, which shows that the call itself sets the sides.
    Bytes dst(src.size(), 0);
    kslcom_image in = image(src, w, h, format), out = image(dst, 0, 0, format);
    if (!kslcom_rotate90(&out, &in, cw))
        return Bytes();
    if (ow)
        *ow = out.width;
    if (oh)
        *oh = out.height;
    return dst;
}

TEST(Rotate90, TwoByTwoRgb24Clockwise)
{
    // Pixels A B / C D become C A / D B.
    Bytes src = {1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4, 4};
    EXPECT_EQ((Bytes{3, 3, 3, 1, 1, 1, 4, 4, 4, 2, 2, 2}), rotate90(src, 2, 2, KSLCOM_RGB24, true));
    // Counter-clockwise, the right column B, D becomes the top row and A, C the bottom one.
    EXPECT_EQ((Bytes{2, 2, 2, 4, 4, 4, 1, 1, 1, 3, 3, 3}), rotate90(src, 2, 2, KSLCOM_RGB24, false));
}

TEST(Rotate90, NonSquareMappingIsExact)
{
    // 4 x 2 Y8: clockwise the lower row becomes the left column.
    Bytes src = {0, 1, 2, 3, 4, 5, 6, 7};
    int w = 0, h = 0;
    // Result pixel (x, y) comes from source (y, 1 - x): the first from (0, 1), which holds 4, and
    // the second from (0, 0).
    EXPECT_EQ((Bytes{4, 0, 5, 1, 6, 2, 7, 3}), rotate90(src, 4, 2, KSLCOM_Y8, true, &w, &h));
    EXPECT_EQ(2, w);
    EXPECT_EQ(4, h);
    // Here (x, y) comes from source (3 - y, x), so the first row is 3 and 7.
    EXPECT_EQ((Bytes{3, 7, 2, 6, 1, 5, 0, 4}), rotate90(src, 4, 2, KSLCOM_Y8, false));
}

// YUY2 and 2VUY are left out because their quarter turn averages chroma, so noise would not
// survive a round trip. They have tests of their own below.
const uint32_t kRotatable[] = {KSLCOM_RGB8, KSLCOM_Y8, KSLCOM_RGB16, KSLCOM_BGR16, KSLCOM_RGB24,
                               KSLCOM_BGR24, KSLCOM_ARGB32, KSLCOM_I420, KSLCOM_YV12};

TEST(Rotate90, ClockwiseThenCounterClockwiseIsIdentity)
{
    // Sizes past one 32-pixel tile, and not multiples of it.
    const int sizes[][2] = {{2, 2}, {6, 4}, {4, 10}, {70, 34}, {36, 98}};
    for (uint32_t f : kRotatable)
        for (auto& s : sizes) {
            Bytes src = noise(bytes_of(f, s[0], s[1]), f + s[0]);
            int w, h;
            Bytes r = rotate90(src, s[0], s[1], f, true, &w, &h);
            // The helper sets w and h on success alone, so a refusal has to stop the test before
            // they are used.
            ASSERT_FALSE(r.empty()) << std::hex << f;
            EXPECT_EQ(src, rotate90(r, w, h, f, false)) << std::hex << f << std::dec << " " << s[0] << "x" << s[1];
            // Two quarter turns are a half turn.
            Bytes half = src;
            kslcom_image img = image(half, s[0], s[1], f);
            ASSERT_EQ(1, kslcom_rotate180(&img));
            EXPECT_EQ(half, rotate90(r, w, h, f, true)) << std::hex << f;
        }
}

TEST(Rotate90, Yuy2AveragesTheChromaOfTheTwoLines)
{
    // 4 x 2: upper line U 100 V 50, lower line U 103 V 53.
    Bytes src = {10, 100, 11, 50, 12, 100, 13, 50, 20, 103, 21, 53, 22, 103, 23, 53};
    int w, h;
    // Chroma is averaged and rounded down: (100 + 103) / 2 gives 101 and (50 + 53) / 2 gives 51.
    // Luma is moved unchanged.
    Bytes cw = rotate90(src, 4, 2, KSLCOM_YUY2, true, &w, &h);
    EXPECT_EQ(2, w);
    EXPECT_EQ(4, h);
    // Rows of the 2 x 4 result: (20 10), (21 11), (22 12), (23 13).
    EXPECT_EQ((Bytes{20, 101, 10, 51, 21, 101, 11, 51, 22, 101, 12, 51, 23, 101, 13, 51}), cw);
    Bytes ccw = rotate90(src, 4, 2, KSLCOM_YUY2, false);
    EXPECT_EQ((Bytes{13, 101, 23, 51, 12, 101, 22, 51, 11, 101, 21, 51, 10, 101, 20, 51}), ccw);

    // 2VUY carries the same values in its own byte order.
    Bytes vuy(src.size()), expect(src.size());
    kslcom_convertYUY2to2VUY(vuy.data(), src.data(), uint32_t(src.size()));
    kslcom_convertYUY2to2VUY(expect.data(), cw.data(), uint32_t(cw.size()));
    EXPECT_EQ(expect, rotate90(vuy, 4, 2, KSLCOM_2VUY, true));
}

TEST(Rotate90, Yuy2RoundTripWithEqualLineChroma)
{
    Bytes src = noise(8 * 6 * 2, 5);
    // Copies U and V of rows 0, 2 and 4 into the row below. The average of two equal values is
    // exact, so the round trip loses nothing. A row is 8 x 2 = 16 bytes, with U at 4k + 1 and V at
    // 4k + 3.
    for (size_t row = 1; row < 6; row += 2)
        for (size_t k = 0; k < 4; k++) {
            src[row * 16 + 4 * k + 1] = src[(row - 1) * 16 + 4 * k + 1];
            src[row * 16 + 4 * k + 3] = src[(row - 1) * 16 + 4 * k + 3];
        }
    int w, h;
    Bytes r = rotate90(src, 8, 6, KSLCOM_YUY2, false, &w, &h);
    EXPECT_EQ(src, rotate90(r, w, h, KSLCOM_YUY2, true));
}

TEST(Rotate90, DestinationSizeAndRefusals)
{
    Bytes src = noise(640 * 480 * 3 / 2, 1);
    Bytes dst(460800);
    kslcom_image in = image(src, 640, 480, KSLCOM_I420);
    // 640 x 480 I420 takes 307200 x 3 / 2 = 460800 bytes; one byte less must be refused.
    kslcom_image out{dst.data(), 460799, 0, 0, KSLCOM_I420};
    EXPECT_EQ(0, kslcom_rotate90(&out, &in, 1));
    out.size = 460800;
    EXPECT_EQ(1, kslcom_rotate90(&out, &in, 1));
    EXPECT_EQ(480, out.width);
    EXPECT_EQ(640, out.height);

    // Odd sizes, unsupported formats, a source short of its image, the same buffer.
    Bytes small(64), other(64);
    // The 64-byte destination is large enough for these sizes, so the source or its format has to
    // cause the refusal. A 4 x 4 RGB24 image, for example, needs 48 bytes and is given 47.
    struct {
        int w, h;
        uint32_t format;
        uint32_t src_size;
    } refused[] = {
        {3, 2, KSLCOM_RGB24, 64}, {2, 3, KSLCOM_Y8, 64}, {4, 2, KSLCOM_NV12, 64},
        {4, 2, KSLCOM_RGB4, 64}, {4, 2, KSLCOM_COMPRESSED_RGB24, 64}, {4, 2, 0xE00, 64},
        {4, 4, KSLCOM_RGB24, 47}, {-2, 2, KSLCOM_Y8, 64},
    };
    for (auto& c : refused) {
        kslcom_image a{small.data(), c.src_size, c.w, c.h, c.format};
        kslcom_image b{other.data(), 64, 0, 0, c.format};
        EXPECT_EQ(0, kslcom_rotate90(&b, &a, 1)) << c.w << "x" << c.h << " " << std::hex << c.format;
        kslcom_image self = a;
        if (c.format != KSLCOM_RGB4) { // RGB4 turns by 180 only
            EXPECT_EQ(0, kslcom_rotate180(&self)) << c.w << "x" << c.h << " " << std::hex << c.format;
        }
    }
    kslcom_image a{small.data(), 64, 4, 4, KSLCOM_Y8};
    kslcom_image same{small.data(), 64, 0, 0, KSLCOM_Y8};
    // Size and format are fine here; sharing one buffer is the sole reason to refuse, since a
    // copying turn would overwrite pixels it still has to read.
    EXPECT_EQ(0, kslcom_rotate90(&same, &a, 1));
}

TEST(Rotate, ResultFormatKeepsOnlyTheOuterBits)
{
    const uint32_t word = KSLCOM_I420 | 0x0FFF0000u | KSLCOM_BOTTOM_UP | 0x10000000u;
    Bytes src = noise(4 * 4 * 3 / 2, 2), dst(src.size());
    kslcom_image in = image(src, 4, 4, word), out = image(dst, 0, 0, word);
    ASSERT_EQ(1, kslcom_rotate90(&out, &in, 0));
    // Bits 16 to 27 of the word are cleared, while the format code, bit 28 and the bottom-up flag
    // stay.
    EXPECT_EQ(KSLCOM_I420 | KSLCOM_BOTTOM_UP | 0x10000000u, out.format);
    ASSERT_EQ(1, kslcom_rotate180(&in));
    EXPECT_EQ(KSLCOM_I420 | KSLCOM_BOTTOM_UP | 0x10000000u, in.format);

    // An empty image only has its word masked.
    kslcom_image empty{nullptr, 0, 4, 0, KSLCOM_Y8 | 0x00300000u};
    // With height 0 no byte is needed, so a null pointer and size 0 are accepted.
    EXPECT_EQ(1, kslcom_rotate180(&empty));
    EXPECT_EQ(uint32_t(KSLCOM_Y8), empty.format);
}

TEST(Rotate, EmptyImagesDoNotWalkTheirLongSide)
{
    // 0 x 2147483646: no pixels, so nothing to do and no time spent on the rows.
    uint8_t none[1] = {0};
    for (uint32_t f : {KSLCOM_Y8, KSLCOM_RGB24, KSLCOM_I420, KSLCOM_YUY2}) {
        kslcom_image in{none, 0, 0, 0x7FFFFFFE, f}, out{none + 0, 0, 0, 0, f};
        uint8_t other[1];
        // A separate buffer is needed even without pixels, because source and destination at one
        // address are refused. The long side is even, so the rule against odd sizes does not apply
        // either.
        out.data = other;
        EXPECT_EQ(1, kslcom_rotate90(&out, &in, 1));
        EXPECT_EQ(0x7FFFFFFE, out.width);
        EXPECT_EQ(0, out.height);
        EXPECT_EQ(1, kslcom_rotate180(&in));
    }
}

TEST(Rotate180, TwiceIsIdentity)
{
    const uint32_t formats[] = {KSLCOM_RGB4, KSLCOM_RGB8, KSLCOM_Y8, KSLCOM_RGB16, KSLCOM_BGR16, KSLCOM_RGB24,
                                KSLCOM_BGR24, KSLCOM_ARGB32, KSLCOM_YUY2, KSLCOM_2VUY, KSLCOM_I420, KSLCOM_YV12};
    for (uint32_t f : formats)
        for (int h : {2, 6}) {
            Bytes src = noise(bytes_of(f, 8, h), f), img = src;
            kslcom_image i = image(img, 8, h, f);
            ASSERT_EQ(1, kslcom_rotate180(&i)) << std::hex << f;
            // Without this check a call that did nothing would also pass the comparison after the
            // second turn.
            EXPECT_NE(src, img);
            ASSERT_EQ(1, kslcom_rotate180(&i));
            EXPECT_EQ(src, img) << std::hex << f;
        }
}

TEST(Rotate180, ExactPackedAndPlanarResults)
{
    // RGB4 4 x 2: bytes (0x12 0x34 / 0x56 0x78) become (0x87 0x65 / 0x43 0x21).
    Bytes rgb4 = {0x12, 0x34, 0x56, 0x78};
    kslcom_image a = image(rgb4, 4, 2, KSLCOM_RGB4);
    ASSERT_EQ(1, kslcom_rotate180(&a));
    EXPECT_EQ((Bytes{0x87, 0x65, 0x43, 0x21}), rgb4);

    // YUY2 2 x 2: pairs swap and their two luma bytes trade places.
    Bytes yuy2 = {1, 2, 3, 4, 5, 6, 7, 8};
    kslcom_image b = image(yuy2, 2, 2, KSLCOM_YUY2);
    ASSERT_EQ(1, kslcom_rotate180(&b));
    // Chroma keeps its place inside a pair: 5 6 7 8 becomes 7 6 5 8, with luma 5 and 7 exchanged
    // and 6 and 8 left where they were.
    EXPECT_EQ((Bytes{7, 6, 5, 8, 3, 2, 1, 4}), yuy2);

    // I420 4 x 6: chroma planes of 2 x 3, whose middle row is mirrored too.
    Bytes i420(36);
    for (int i = 0; i < 36; i++)
        i420[i] = uint8_t(i);
    kslcom_image c = image(i420, 4, 6, KSLCOM_I420);
    ASSERT_EQ(1, kslcom_rotate180(&c));
    Bytes expect(36);
    // Each plane is reversed on its own: 24 luma bytes, then two chroma planes of 6 bytes starting
    // at 24 and 30. Reversing the whole buffer would mix the planes.
    for (int i = 0; i < 24; i++)
        expect[i] = uint8_t(23 - i);
    for (int i = 0; i < 6; i++) {
        expect[24 + i] = uint8_t(29 - i);
        expect[30 + i] = uint8_t(35 - i);
    }
    EXPECT_EQ(expect, i420);
    EXPECT_EQ(27, i420[26]); // middle chroma row (26, 27) reads 27, 26
}

// An ASSERT leaves the test at once; an owning pointer with this deleter releases the scratch
// object on that path too.
struct ScratchDeleter {
    void operator()(kslcom_rotate90ip_scratch* s) const { kslcom_rotate90ip_free(s); }
};
typedef std::unique_ptr<kslcom_rotate90ip_scratch, ScratchDeleter> Scratch;

TEST(Rotate90ip, AgreesWithTheCopyingRotation)
{
    const uint32_t formats[] = {KSLCOM_RGB8, KSLCOM_Y8, KSLCOM_RGB16, KSLCOM_BGR16, KSLCOM_RGB24, KSLCOM_BGR24};
    const int sizes[][2] = {{2, 2}, {8, 8}, {4, 2}, {6, 4}, {3, 5}, {64, 18}, {640, 48}};
    // One scratch object serves all formats, sizes and directions, so starts kept from an earlier
    // geometry must not be used for the next.
    Scratch s(kslcom_rotate90ip_new());
    ASSERT_TRUE(s);
    for (uint32_t f : formats)
        for (auto& sz : sizes)
            for (int cw : {0, 1}) {
                Bytes src = noise(bytes_of(f, sz[0], sz[1]), f + sz[0]), img = src;
                kslcom_image i = image(img, sz[0], sz[1], f);
                ASSERT_EQ(1, kslcom_rotate90ip(s.get(), &i, cw)) << sz[0] << "x" << sz[1];
                EXPECT_EQ(sz[1], i.width);
                EXPECT_EQ(sz[0], i.height);
                // The 3 x 5 size turns in place, but the copying rotation refuses odd sides, so
                // there is no reference for it. The turn back below still covers it.
                if (sz[0] % 2 == 0 && sz[1] % 2 == 0) {
                    EXPECT_EQ(rotate90(src, sz[0], sz[1], f, cw), img) << sz[0] << "x" << sz[1] << " cw " << cw;
                }
                // Back again in place.
                ASSERT_EQ(1, kslcom_rotate90ip(s.get(), &i, !cw));
                EXPECT_EQ(src, img);
            }
}

TEST(Rotate90ip, ScratchCachesCyclesPerGeometry)
{
    Bytes sq = {1, 2, 3, 4};
    kslcom_image a = image(sq, 2, 2, KSLCOM_Y8);
    // A square image turns without a scratch object, unlike the 4 x 2 one below.
    EXPECT_EQ(1, kslcom_rotate90ip(nullptr, &a, 1));
    EXPECT_EQ((Bytes{3, 1, 4, 2}), sq);

    Bytes wide = {0, 1, 2, 3, 4, 5, 6, 7};
    kslcom_image b = image(wide, 4, 2, KSLCOM_Y8);
    EXPECT_EQ(0, kslcom_rotate90ip(nullptr, &b, 1)) << "non-square needs a scratch object";

    Scratch s(kslcom_rotate90ip_new());
    // These starting values match no real geometry, so the first call cannot mistake the new
    // object for a filled one.
    EXPECT_EQ(-1, s->width);
    EXPECT_EQ(-1, s->height);
    EXPECT_EQ(0xFFFFFFFFu, s->direction);
    ASSERT_EQ(1, kslcom_rotate90ip(s.get(), &b, 1));
    EXPECT_EQ((Bytes{4, 0, 5, 1, 6, 2, 7, 3}), wide);
    EXPECT_EQ(2, b.width);
    EXPECT_EQ(4, b.height);
    // The scratch keeps the size before the turn, 4 x 2, while the image record already says 2 x
    // 4.
    EXPECT_EQ(4, s->width);
    EXPECT_EQ(2, s->height);
    // Following which position each pixel comes from gives 0, 4, 6, 7, 3, 1 and back to 0, then 2,
    // 5 and back to 2: two cycles for the eight pixels.
    EXPECT_EQ(2, s->cycle_count);

    // A second 4 x 2 image reuses the cached starts.
    Bytes again = {0, 1, 2, 3, 4, 5, 6, 7};
    kslcom_image c = image(again, 4, 2, KSLCOM_Y8);
    ASSERT_EQ(1, kslcom_rotate90ip(s.get(), &c, 1));
    EXPECT_EQ(wide, again);
    EXPECT_EQ(2, s->cycle_count);

    // Odd squares and other formats are refused.
    Bytes odd(9 * 3);
    kslcom_image d = image(odd, 3, 3, KSLCOM_RGB24);
    // The buffer holds all 27 bytes, so the refusal is due to the odd square, although the odd 3 x
    // 5 image above is accepted.
    EXPECT_EQ(0, kslcom_rotate90ip(s.get(), &d, 1));
    Bytes yuy2(4 * 2 * 2);
    kslcom_image e = image(yuy2, 4, 2, KSLCOM_YUY2);
    EXPECT_EQ(0, kslcom_rotate90ip(s.get(), &e, 1));
    Bytes argb(2 * 2 * 4);
    kslcom_image g = image(argb, 2, 2, KSLCOM_ARGB32);
    EXPECT_EQ(0, kslcom_rotate90ip(s.get(), &g, 1));
}

TEST(Rotate90ip, CycleCountsOfCommonGeometries)
{
    struct {
        int w, h, cycles;
    } cases[] = {{1920, 1080, 4}, {1280, 720, 4}, {640, 480, 6}, {800, 600, 42}};
    Scratch s(kslcom_rotate90ip_new());
    for (auto& c : cases)
        for (int cw : {0, 1}) {
            // Cycles depend on the sides and the direction, not on pixel values, so a zeroed
            // picture will do.
            Bytes img(size_t(c.w) * c.h);
            kslcom_image i = image(img, c.w, c.h, KSLCOM_Y8);
            ASSERT_EQ(1, kslcom_rotate90ip(s.get(), &i, cw));
            EXPECT_EQ(c.cycles, s->cycle_count) << c.w << "x" << c.h << " cw " << cw;
        }
}

TEST(Rotate90ip, TooManyCyclesStaysRefused)
{
    // 56 x 55 clockwise has 1028 cycles; counter-clockwise 514.
    Scratch s(kslcom_rotate90ip_new());
    Bytes img = noise(56 * 55, 9), keep = img;
    kslcom_image i = image(img, 56, 55, KSLCOM_Y8);
    EXPECT_EQ(0, kslcom_rotate90ip(s.get(), &i, 1));
    // A count of 0 next to the stored width records that this geometry was refused.
    EXPECT_EQ(0, s->cycle_count);
    EXPECT_EQ(56, s->width);
    // The second call meets the stored geometry and must not take that match for success.
    EXPECT_EQ(0, kslcom_rotate90ip(s.get(), &i, 1));
    // Refusal has to come before the first pixel moves, or the picture would be left half turned.
    EXPECT_EQ(keep, img);
    EXPECT_EQ(56, i.width);
    // The same size in the other direction must be worked out afresh: 514 cycles are accepted
    // where 1028 were not.
    EXPECT_EQ(1, kslcom_rotate90ip(s.get(), &i, 0));
    EXPECT_EQ(514, s->cycle_count);
}

TEST(RotateExt, FrameRecordsUseCropOrModeSize)
{
    Bytes src = noise(8 * 4 * 3 / 2, 4), dst(src.size());
    CapkitFrame in{}, out{};
    in.data = src.data();
    in.size = uint32_t(src.size());
    in.format = KSLCOM_I420 | 0x00200000u;
    // The crop of this record is still 0 x 0, so the size is taken from the mode. The result's
    // size is written to the crop of the output record.
    in.mode.width = 8;
    in.mode.height = 4;
    out.data = dst.data();
    out.size = uint32_t(dst.size());
    out.format = 0;

    ASSERT_EQ(1, kslcom_rotate90_ext(&out, &in, 1));
    EXPECT_EQ(4, out.crop.width);
    EXPECT_EQ(8, out.crop.height);
    EXPECT_EQ(uint32_t(KSLCOM_I420), out.format);
    EXPECT_EQ(rotate90(src, 8, 4, KSLCOM_I420, true), dst);

    // In place, with the crop size the frame already carries.
    CapkitFrame f = out;
    EXPECT_EQ(0, kslcom_rotate90ip_ext(nullptr, &f, 0)) << "I420 has no in-place 90";
    ASSERT_EQ(1, kslcom_rotate180_ext(&f));
    EXPECT_EQ(4, f.crop.width);
    EXPECT_EQ(8, f.crop.height);

    Bytes y8 = noise(6 * 2, 8), keep = y8;
    CapkitFrame g{};
    g.data = y8.data();
    g.size = uint32_t(y8.size());
    g.format = KSLCOM_Y8;
    g.crop.width = 6;
    g.crop.height = 2;
    // The mode is far larger than the 12-byte buffer, so success shows that the 6 x 2 crop takes
    // precedence.
    g.mode.width = 1920;
    g.mode.height = 1080;
    Scratch s(kslcom_rotate90ip_new());
    ASSERT_EQ(1, kslcom_rotate90ip_ext(s.get(), &g, 1));
    EXPECT_EQ(2, g.crop.width);
    EXPECT_EQ(6, g.crop.height);
    EXPECT_EQ(rotate90(keep, 6, 2, KSLCOM_Y8, true), y8);

    // A mode larger than the buffer is refused and the frame left alone.
    CapkitFrame big{};
    big.data = y8.data();
    big.size = uint32_t(y8.size());
    big.format = KSLCOM_Y8;
    big.mode.width = 1920;
    big.mode.height = 1080;
    // With no crop set, the mode asks for 1920 x 1080 = 2073600 bytes against the 12 available.
    EXPECT_EQ(0, kslcom_rotate180_ext(&big));
    EXPECT_EQ(0, big.crop.width);
}

} // namespace
