// Blend rule, clipping, the 4:2:0 chroma rule with its 16-sample groups, and
// chroma keying, pixel by pixel on small planes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include <mmffmpeg/blend.h>

using namespace mmffmpeg;

namespace {

// Planes with a few bytes of padding after every row, so a wrong line size
// or a write past a row's end shows. Packed images use plane 0 only.
struct Image {
    int width, height;
    std::vector<uint8_t> storage[4];
    // Points into this object's own storage after construction. A copied Image still points into
    // the storage of the original, so data has to be set again before the copy is accessed through
    // at.
    uint8_t* data[4] = {};
    int linesize[4] = {};

    Image(int w, int h, int planes, bool packed = false) : width(w), height(h)
    {
        // Planes 1 and 2 are chroma, halved with rounding up, so width 5 gives 3 samples. Planes 0
        // and 3, luma and alpha, have full size.
        for (int p = 0; p < planes; ++p) {
            const bool chroma = !packed && (p == 1 || p == 2);
            const int pw = packed ? 4 * w : chroma ? (w + 1) / 2 : w;
            const int ph = chroma ? (h + 1) / 2 : h;
            linesize[p] = pw + 7;
            // At least one row is allocated, so data is a usable pointer even for height 0.
            storage[p].assign(size_t(linesize[p]) * size_t(std::max(ph, 1)), 0);
            data[p] = storage[p].data();
        }
    }
    // In packed images x counts bytes, so byte b of pixel x is at 4 * x + b. There is no range
    // check.
    uint8_t& at(int p, int x, int y) { return data[p][y * linesize[p] + x]; }
    uint8_t at(int p, int x, int y) const { return data[p][y * linesize[p] + x]; }
    const uint8_t* const* planes() const { return data; }
};

// A linear congruential generator modulo 2^32. The low 8 bits are dropped because they repeat
// after short periods. Fixed seeds make each run of the tests see the same pictures.
uint32_t nextRandom(uint32_t& state)
{
    state = state * 1664525u + 1013904223u;
    return state >> 8;
}

void fillRandom(Image& image, uint32_t seed)
{
    // The padding after each row is filled too, so stray writes there are likely to alter a byte.
    // Planes that were not allocated are empty and are skipped.
    for (auto& plane : image.storage)
        for (auto& b : plane)
            b = uint8_t(nextRandom(seed));
}

// Alpha in runs of 32: transparent, opaque or mixed, so that whole chroma
// groups of every kind occur.
void fillAlphaRuns(Image& image, uint32_t seed)
{
    for (int y = 0; y < image.height; ++y)
        for (int x = 0; x < image.width; x += 32) {
            // Modes 2 and 3 both give mixed alpha, so about half of the runs are mixed. A run of
            // 32 alpha samples covers 16 chroma samples, the size of one group.
            const uint32_t mode = nextRandom(seed) % 4;
            for (int i = x; i < std::min(x + 32, image.width); ++i)
                image.at(3, i, y) = mode == 0 ? 0 : mode == 1 ? 255 : uint8_t(nextRandom(seed));
        }
}

// Division by 255 with rounding, done by multiply and shift. For d = 200, s = 100, a = 64 the sum
// is 38200 + 6400 + 128 = 44728, and 44728 * 257 >> 16 is 175. Alpha 0 gives back d and alpha 255
// gives s exactly.
uint8_t rule(int d, int s, int a) { return uint8_t(((d * (255 - a) + s * a + 128) * 257) >> 16); }

// Rounds towards minus infinity, so -5 becomes -3, where plain integer division would give -2 and
// shift the chroma of overlays at odd negative positions.
int floorHalf(int v) { return v >= 0 ? v / 2 : -((-v + 1) / 2); }

// The blend written out sample by sample, the groups of 16 included.
void referenceYuva(Image& dst, const Image& src, int x, int y)
{
    for (int r = 0; r < src.height; ++r)
        for (int c = 0; c < src.width; ++c) {
            const int dx = x + c, dy = y + r;
            if (dx >= 0 && dy >= 0 && dx < dst.width && dy < dst.height)
                dst.at(0, dx, dy) = rule(dst.at(0, dx, dy), src.at(0, c, r), src.at(3, c, r));
        }
    // The chroma position is halved on its own, and the visible range is then clipped in overlay
    // coordinates. At x = -5, cx is -3 and the first visible chroma column is 3. If the overlay
    // lies outside, the range is empty and the loops do not run.
    const int cx = floorHalf(x), cy = floorHalf(y);
    const int scw = (src.width + 1) / 2, sch = (src.height + 1) / 2;
    const int dcw = (dst.width + 1) / 2, dch = (dst.height + 1) / 2;
    const int c0 = std::max(0, -cx), c1 = std::min(scw, dcw - cx);
    const int r0 = std::max(0, -cy), r1 = std::min(sch, dch - cy);
    // Alpha for one chroma sample. Inside the overlay it is the truncated mean of four luma-sized
    // samples. In the last column or last row it uses one neighbour, below or to the right, with a
    // quarter of the weight: 200 beside 100 gives (200 + 150) >> 1 = 175. The corner uses a00
    // alone. Last refers to the whole overlay, not to its visible part.
    auto alphaOf = [&](int c, int r) {
        const int a00 = src.at(3, 2 * c, 2 * r);
        const bool lastRow = r == sch - 1, lastColumn = c == scw - 1;
        if (!lastRow && !lastColumn)
            return (a00 + src.at(3, 2 * c + 1, 2 * r) + src.at(3, 2 * c, 2 * r + 1)
                    + src.at(3, 2 * c + 1, 2 * r + 1))
                >> 2;
        if (!lastRow)
            return (a00 + ((a00 + src.at(3, 2 * c, 2 * r + 1)) >> 1)) >> 1;
        if (!lastColumn)
            return (a00 + ((a00 + src.at(3, 2 * c + 1, 2 * r)) >> 1)) >> 1;
        return a00;
    };
    auto blendSample = [&](int c, int r, int a) {
        for (int p = 1; p <= 2; ++p)
            dst.at(p, cx + c, cy + r) = rule(dst.at(p, cx + c, cy + r), src.at(p, c, r), a);
    };
    for (int r = r0; r < r1; ++r)
        for (int g = c0; g < c1; g += 16) {
            // Groups are counted from the first visible column, so clipping at the left moves
            // their boundaries.
            const int end = std::min(g + 16, c1);
            // The shortcut needs 16 visible samples and some distance to the overlay's right edge.
            // With chroma width 40 and nothing clipped, the groups at 0 and 16 qualify, while the
            // one at 32 is blended sample by sample.
            if (g + 16 <= c1 && g + 17 < scw) {
                bool zero = true, full = true;
                // Only the even alpha row is examined. The odd row below can therefore differ from
                // the decision made for the group, and the reference has to reproduce that.
                for (int i = 2 * g; i < 2 * g + 32; ++i) {
                    zero = zero && src.at(3, i, 2 * r) == 0;
                    full = full && src.at(3, i, 2 * r) == 255;
                }
                if (zero)
                    continue;
                for (int c = g; c < end; ++c) {
                    if (full)
                        for (int p = 1; p <= 2; ++p)
                            dst.at(p, cx + c, cy + r) = src.at(p, c, r);
                    else
                        blendSample(c, r, alphaOf(c, r));
                }
            } else {
                for (int c = g; c < end; ++c)
                    blendSample(c, r, alphaOf(c, r));
            }
        }
}

void blendYuva(Image& dst, const Image& src, int x, int y)
{
    blend_image_yuva420(dst.data, dst.linesize, dst.width, dst.height, src.planes(), src.linesize,
                        src.width, src.height, x, y);
}

TEST(BlendRule, ValuesOfEveryAlphaMode)
{
    const struct {
        int d, s, a, expected;
    } cases[] = {
        {0, 255, 128, 128},  {0, 255, 1, 1},   {77, 200, 0, 77}, {77, 200, 255, 200},
        {200, 100, 64, 175}, {255, 0, 254, 1}, {10, 10, 99, 10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.d << " " << c.s << " " << c.a);
        // Luma of a one-pixel YUVA420P overlay.
        Image dst(1, 1, 3), src(1, 1, 4);
        dst.at(0, 0, 0) = uint8_t(c.d);
        src.at(0, 0, 0) = uint8_t(c.s);
        src.at(3, 0, 0) = uint8_t(c.a);
        blendYuva(dst, src, 0, 0);
        EXPECT_EQ(c.expected, dst.at(0, 0, 0));

        // Colour bytes of RGBA and ARGB pixels; the destination alpha stays.
        for (int alphaByte : {3, 0}) {
            Image d(1, 1, 1, true), s(1, 1, 1, true);
            // All four bytes are filled first and the alpha byte is overwritten afterwards, so the
            // same loop serves both byte orders.
            for (int b = 0; b < 4; ++b) {
                d.at(0, b, 0) = uint8_t(c.d);
                s.at(0, b, 0) = uint8_t(c.s);
            }
            // A marker value that differs from the expected colours, to show that the destination
            // alpha is neither blended nor replaced.
            d.at(0, alphaByte, 0) = 33;
            s.at(0, alphaByte, 0) = uint8_t(c.a);
            if (alphaByte == 3)
                blend_image_rgba(d.data, d.linesize, 1, 1, s.planes(), s.linesize, 1, 1, 0, 0);
            else
                blend_image_argb(d.data, d.linesize, 1, 1, s.planes(), s.linesize, 1, 1, 0, 0);
            for (int b = 0; b < 4; ++b)
                EXPECT_EQ(b == alphaByte ? 33 : c.expected, d.at(0, b, 0)) << "byte " << b;
        }
    }
}

TEST(BlendYuva420, MatchesTheSampleRuleAtEverySizeAndPosition)
{
    // The sizes include overlays larger than the destination, odd dimensions and a single pixel.
    // Together with the positions they cover clipping at each side as well as overlays that miss
    // the destination entirely.
    const struct {
        int dw, dh, sw, sh;
    } sizes[] = {
        {100, 20, 80, 9}, {64, 16, 64, 16}, {33, 7, 70, 5}, {7, 5, 5, 5},
        {120, 6, 100, 4}, {50, 50, 1, 1},   {9, 9, 40, 3},  {66, 4, 35, 4},
    };
    const int positions[][2]
        = {{0, 0}, {1, 1}, {-5, -3}, {-3, 2}, {3, -1}, {17, 0}, {-40, 1}, {6, 5}};
    uint32_t seed = 7;
    for (const auto& s : sizes)
        for (const auto& p : positions) {
            SCOPED_TRACE(::testing::Message() << s.sw << "x" << s.sh << " onto " << s.dw << "x"
                                              << s.dh << " at " << p[0] << "," << p[1]);
            Image src(s.sw, s.sh, 4), dst(s.dw, s.dh, 3);
            fillRandom(src, ++seed);
            fillAlphaRuns(src, ++seed);
            fillRandom(dst, ++seed);
            // The copied data pointers still lead into dst, so they are redirected below.
            // Otherwise the reference would draw into the picture under test and both results
            // would be mixed up.
            Image expected = dst;
            for (int i = 0; i < 3; ++i)
                expected.data[i] = expected.storage[i].data();
            referenceYuva(expected, src, p[0], p[1]);
            blendYuva(dst, src, p[0], p[1]);
            // Whole planes are compared, row padding included, so a write past the end of a row
            // fails as well.
            for (int plane = 0; plane < 3; ++plane)
                ASSERT_EQ(expected.storage[plane], dst.storage[plane]) << "plane " << plane;
        }
}

TEST(BlendYuva420, ChromaAlphaAtTheOverlayEdges)
{
    // Width 5: chroma width 3, column 2 from the alpha of column 4 only.
    Image src(5, 4, 4), dst(6, 4, 3);
    // Alpha is 200 in row 1 and 0 in row 0, so the results show how much weight the lower row has.
    for (int x = 0; x < 5; ++x)
        src.at(3, x, 1) = 200;
    for (int c = 0; c < 3; ++c)
        src.at(1, c, 0) = 255;
    blendYuva(dst, src, 0, 0);
    EXPECT_EQ(rule(0, 255, 100), dst.at(1, 0, 0)); // (0 + 0 + 200 + 200) / 4
    EXPECT_EQ(rule(0, 255, 50), dst.at(1, 2, 0)); // (0 + (0 + 200) / 2) / 2

    // Height 3: the last chroma row takes row 2 only, horizontally.
    Image tall(4, 3, 4), under(4, 3, 3);
    // With height 3 there are two chroma rows, and the second starts at alpha row 2. Column 0 then
    // gets (200 + 150) >> 1 = 175.
    tall.at(3, 0, 2) = 200;
    tall.at(3, 1, 2) = 100;
    tall.at(3, 2, 2) = 80;
    tall.at(3, 2, 1) = 255; // odd rows above do not count
    tall.at(1, 0, 1) = 255;
    tall.at(1, 1, 1) = 255;
    blendYuva(under, tall, 0, 0);
    EXPECT_EQ(rule(0, 255, (200 + ((200 + 100) >> 1)) >> 1), under.at(1, 0, 1));
    EXPECT_EQ(rule(0, 255, 80), under.at(1, 1, 1)); // the last column too: a00 alone
}

TEST(BlendYuva420, GroupsAreDecidedOnTheEvenAlphaRow)
{
    // Even alpha rows 0, odd rows 255; chroma row 0 is not the last.
    auto run = [](int width, int c) {
        // Blends a full-chroma overlay onto zeros and returns the U sample at column c, so the
        // result directly reflects the alpha that was used.
        Image src(width, 4, 4), dst(width, 4, 3);
        for (int x = 0; x < width; ++x)
            src.at(3, x, 1) = src.at(3, x, 3) = 255;
        for (int i = 0; i < (width + 1) / 2; ++i)
            src.at(1, i, 0) = 255;
        blendYuva(dst, src, 0, 0);
        return int(dst.at(1, c, 0));
    };
    // Chroma width 40: the group at 0 lies well inside and is left alone.
    EXPECT_EQ(0, run(80, 0));
    // Column 15 is the last sample of that first group.
    EXPECT_EQ(0, run(80, 15));
    // Chroma width 16: 0 + 17 is not below 16, so every sample blends.
    EXPECT_EQ(rule(0, 255, 127), run(32, 0));
    // Column 15 is now the last column of the overlay: (0 + (255 >> 1)) >> 1 = 63, while an inner
    // column has 510 >> 2 = 127.
    EXPECT_EQ(rule(0, 255, 63), run(32, 15));

    // An opaque even row copies the group even where the odd row is clear.
    Image src(80, 4, 4), dst(80, 4, 3);
    for (int x = 0; x < 80; ++x)
        src.at(3, x, 0) = src.at(3, x, 2) = 255;
    // Averaging would give alpha 127 and a result of 49, so 99 proves that the sample was copied.
    src.at(1, 3, 0) = 99;
    blendYuva(dst, src, 0, 0);
    EXPECT_EQ(99, dst.at(1, 3, 0));
}

TEST(BlendPacked, ClippingAtEveryEdge)
{
    // An overlay at x = -5 shows its columns 5 and up from column 0.
    Image src(20, 3, 1, true), dst(100, 4, 1, true);
    for (int x = 0; x < 20; ++x)
        for (int y = 0; y < 3; ++y) {
            // The value encodes column and row, so each destination byte tells which overlay pixel
            // it came from. Full alpha over a zero destination stores it unchanged.
            src.at(0, 4 * x, y) = uint8_t(x + 10 * y);
            src.at(0, 4 * x + 3, y) = 255;
        }
    blend_image_rgba(dst.data, dst.linesize, 100, 4, src.planes(), src.linesize, 20, 3, -5, 2);
    EXPECT_EQ(5 + 0, dst.at(0, 0, 2));
    // Column 19, the last of the overlay, lands at 19 - 5 = 14, and pixel 15 stays untouched.
    EXPECT_EQ(19, dst.at(0, 4 * 14, 2));
    EXPECT_EQ(0, dst.at(0, 4 * 15, 2));
    // Overlay row 1, column 5: 5 + 10 * 1. Row 2 would land on row 4 and is clipped.
    EXPECT_EQ(15, dst.at(0, 4 * 0, 3));
    EXPECT_EQ(0, dst.at(0, 3, 2)); // the destination's alpha byte

    // Far outside, huge or negative sizes: nothing written and nothing read
    // out of range (the sanitizers watch the reads).
    const std::vector<uint8_t> before = dst.storage[0];
    // The first four positions just touch an edge from outside. With the extreme values, adding
    // the overlay size to the position would not fit in 32 bits.
    const int outside[][2]
        = {{100, 0}, {-20, 0}, {0, 4}, {0, -3}, {INT32_MAX, INT32_MAX}, {INT32_MIN, INT32_MIN}};
    for (const auto& p : outside) {
        blend_image_rgba(dst.data, dst.linesize, 100, 4, src.planes(), src.linesize, 20, 3, p[0],
                         p[1]);
        blend_image_argb(dst.data, dst.linesize, 100, 4, src.planes(), src.linesize, 20, 3, p[0],
                         p[1]);
    }
    blend_image_rgba(dst.data, dst.linesize, 100, 4, src.planes(), src.linesize, -20, 3, 0, 0);
    EXPECT_EQ(before, dst.storage[0]);

    // The same positions also miss this 10x4 destination, whose luma must stay as it was.
    Image yuvSrc(20, 3, 4), yuvDst(10, 4, 3);
    fillRandom(yuvSrc, 3);
    const std::vector<uint8_t> luma = yuvDst.storage[0];
    for (const auto& p : outside)
        blendYuva(yuvDst, yuvSrc, p[0], p[1]);
    EXPECT_EQ(luma, yuvDst.storage[0]);
}

TEST(BlendPacked, SixteenBytePathsMatchSinglePixels)
{
    // Runs of transparent, opaque and mixed pixels across vector boundaries.
    const int w = 37, h = 3;
    Image src(w, h, 1, true), dst(w + 3, h, 1, true);
    uint32_t seed = 11;
    fillRandom(src, seed);
    fillRandom(dst, seed + 1);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // Alpha modes change after every four pixels and shift by one from row to row. Mode 2
            // keeps the random alpha.
            int mode = (x / 4 + y) % 3;
            if (mode < 2)
                src.at(0, 4 * x + 3, y) = mode ? 255 : 0;
        }
    Image expected = dst;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int b = 0; b < 3; ++b) {
                const int dx = 4 * (x + 2) + b;
                // Written through storage because the data pointers of the copy lead into dst,
                // which must stay unblended until the call below. Alpha bytes are left out, as the
                // destination keeps its own.
                expected.storage[0][size_t(y) * dst.linesize[0] + dx]
                    = rule(dst.at(0, dx, y), src.at(0, 4 * x + b, y), src.at(0, 4 * x + 3, y));
            }
    blend_image_rgba(dst.data, dst.linesize, w + 3, h, src.planes(), src.linesize, w, h, 2, 0);
    EXPECT_EQ(expected.storage[0], dst.storage[0]);
}

void key(Image& image, uint8_t u, uint8_t v, float similarity, float blend)
{
    const uint8_t k[2] = {u, v};
    chromakey_yuva420p(image.data, image.linesize, image.width, image.height, k, similarity, blend);
}

TEST(ChromaKey, AlphaFromTheDistanceToTheKey)
{
    // similarity 0.1: threshold int(0.01 * 65025) = 650.
    const struct {
        int du, dv;
        float blend;
        int expected;
    } cases[] = {
        {0, 0, 0.0f, 0},   {25, 5, 0.0f, 0}, {26, 0, 0.0f, 255}, {-26, 0, 0.0f, 255},
        {26, 0, 0.1f, 1},  {25, 5, 0.1f, 0}, {10, 0, 0.1f, 0},   {60, 60, 0.1f, 255},
        {35, 0, 0.1f, 22}, {0, 35, 1.0f, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.du << "," << c.dv << " blend " << c.blend);
        // A 2x2 image has one chroma sample, so all four alpha values must agree.
        Image image(2, 2, 4);
        image.at(1, 0, 0) = uint8_t(100 + c.du);
        image.at(2, 0, 0) = uint8_t(100 + c.dv);
        key(image, 100, 100, 0.1f, c.blend);
        for (int y = 0; y < 2; ++y)
            for (int x = 0; x < 2; ++x)
                EXPECT_EQ(c.expected, image.at(3, x, y));
        EXPECT_EQ(100 + c.du, image.at(1, 0, 0)); // chroma stays
    }
}

TEST(ChromaKey, OddSizesLeaveTheLastColumnAndRow)
{
    Image image(5, 5, 4);
    // 7 marks alpha that was not written. The chroma is far from the key and similarity is 0, so
    // processed samples become 255. For size 5, two whole chroma samples per direction cover 4x4
    // alpha values.
    std::fill(image.storage[3].begin(), image.storage[3].end(), 7);
    for (auto& b : image.storage[1])
        b = 200;
    key(image, 0, 0, 0.0f, 0.0f);
    for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 5; ++x)
            EXPECT_EQ(x < 4 && y < 4 ? 255 : 7, image.at(3, x, y)) << x << "," << y;
}

} // namespace
