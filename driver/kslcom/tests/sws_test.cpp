// The filter scaler's parts on their own: filter construction, context
// limits, the horizontal input stages, the output stages and the slices of
// the scaling pass.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "kslcom_scale.h"

namespace {

// Checks the filter scaler stage by stage against hand-worked numbers, from single coefficients up
// to whole images. Filter rows come from initFilter and are copied into vectors; the context tests
// then see which sizes, layouts and flags are accepted. The input tests turn one source row into a
// ring line of 16-bit samples, 128 times the byte value, and the output tests turn such lines back
// into clipped bytes. The last tests run complete passes whole and in slices. A context remembers
// the direction of its slices, so each pass that is compared gets a new one.
typedef std::vector<uint8_t> Bytes;

// An owned copy of one filter. Row i weights the source samples pos[i] to pos[i] + size - 1, and
// coeff stores the rows one after another, size taps each. When ok is false both vectors stay
// empty, so at() may only be called after checking it.
struct Filter {
    std::vector<int16_t> coeff;
    std::vector<int32_t> pos;
    int size = 0;
    bool ok = false;
    int16_t at(int i, int j) const { return coeff[size_t(i) * size + j]; }
};

// Source samples per output sample in 16.16 fixed point; adding dst / 2 rounds to nearest. 3 -> 4
// gives 49152, which is 0.75, and 100 -> 7 gives 936229, where plain division would give 936228.
int64_t step_of(int64_t src, int64_t dst)
{
    return ((src << 16) + dst / 2) / dst;
}

// Runs initFilter, for which 0 means success, and copies its result. The arrays hold dst + 1 rows,
// one more than the output has, and the spare row is copied too so that tests can look at it. The
// parameter one is the sum each row must reach.
Filter build(int src, int dst, int one, uint32_t flags)
{
    int16_t* c = nullptr;
    int32_t* p = nullptr;
    Filter f;
    f.ok = initFilter(&c, &p, &f.size, step_of(src, dst), src, dst, one, flags) == 0;
    if (f.ok) {
        f.coeff.assign(c, c + size_t(dst + 1) * f.size);
        f.pos.assign(p, p + dst + 1);
    }
    // Reached on success and on refusal alike; both pointers start as null, so a refusal that
    // allocated nothing frees null.
    kslcom_free(c);
    kslcom_free(p);
    return f;
}

// Each entry is one complete flags word. KSLCOM_SWS_BICUBLIN appears only joined to a second kind,
// while the other kinds stand alone.
const uint32_t kAlgorithms[] = {KSLCOM_SWS_FAST_BILINEAR, KSLCOM_SWS_BILINEAR, KSLCOM_SWS_BICUBIC,
                                KSLCOM_SWS_RAISED_COSINE, KSLCOM_SWS_POINT,    KSLCOM_SWS_AREA,
                                KSLCOM_SWS_BICUBLIN | KSLCOM_SWS_BICUBIC,      KSLCOM_SWS_BICUBLIN | KSLCOM_SWS_BILINEAR,
                                KSLCOM_SWS_SINC,          KSLCOM_SWS_LANCZOS,  KSLCOM_SWS_SPLINE};

// Without a size change even the wide kernels must shrink to a plain copy: tap 0 of row i is the
// whole unit, at source sample i. Both units are tried, 16384 over all kinds and 4096 with the
// sinc filter.
TEST(SwsFilter, EqualSizesGiveOneTapAndConsecutivePositions)
{
    for (uint32_t flags : kAlgorithms) {
        Filter f = build(37, 37, 16384, flags);
        ASSERT_TRUE(f.ok);
        EXPECT_EQ(1, f.size) << std::hex << flags;
        for (int i = 0; i < 37; i++) {
            EXPECT_EQ(i, f.pos[i]);
            EXPECT_EQ(16384, f.at(i, 0));
        }
    }
    Filter v = build(5, 5, 4096, KSLCOM_SWS_SINC);
    EXPECT_EQ(1, v.size);
    EXPECT_EQ(4096, v.at(4, 0));
}

// At a step of 2 the centre of output i falls at source position 2i + 0.5, halfway between two
// samples, and the later one is taken. Output 0 reads sample 1 and output 319 reads sample 639,
// the last one.
TEST(SwsFilter, PointHalvingTakesOddSamples)
{
    Filter f = build(640, 320, 16384, KSLCOM_SWS_POINT);
    ASSERT_TRUE(f.ok);
    ASSERT_EQ(1, f.size);
    for (int i = 0; i < 320; i++)
        ASSERT_EQ(2 * i + 1, f.pos[i]) << i;
}

// The four outputs are centred at source positions -0.25, 0.25, 0.75 and 1.25. Row 1 therefore
// weights the samples 3/4 and 1/4, or 3072 and 1024. Row 0 would give a quarter to sample -1; that
// share is added to sample 0, making 4096, and row 3 does the same at the other end.
TEST(SwsFilter, AreaUpscaleFoldsItsBorderRows)
{
    Filter f = build(2, 4, 4096, KSLCOM_SWS_AREA);
    ASSERT_TRUE(f.ok);
    ASSERT_EQ(2, f.size);
    const int16_t expected[4][2] = {{4096, 0}, {3072, 1024}, {1024, 3072}, {0, 4096}};
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(0, f.pos[i]);
        EXPECT_EQ(expected[i][0], f.at(i, 0)) << i;
        EXPECT_EQ(expected[i][1], f.at(i, 1)) << i;
    }
    // The spare row repeats the last one.
    EXPECT_EQ(f.pos[3], f.pos[4]);
    EXPECT_EQ(f.at(3, 1), f.at(4, 1));
}

// Every row of every filter sums exactly to its unit and stays inside the
// source, whatever the kind and ratio.
TEST(SwsFilter, RowsSumToOneAndStayInside)
{
    // 228 and 250 to 1: long rows of the bicubic shape, whose 64-bit sums
    // would pass 2^63 unscaled.
    const int ratios[][2] = {{37, 23}, {23, 37}, {100, 7}, {7, 100}, {64, 48}, {48, 64}, {1000, 9},
                             {9, 1000}, {10, 10}, {11, 10}, {3, 4}, {640, 480}, {228, 1}, {250, 1}};
    // Both units run for each kind and ratio, since rounding the taps to integers leaves a
    // different remainder at 16384 than at 4096, and the row must still hit its unit exactly.
    for (uint32_t flags : kAlgorithms)
        for (auto& r : ratios)
            for (int one : {16384, 4096}) {
                Filter f = build(r[0], r[1], one, flags);
                if (!f.ok)
                    continue; // refusals are tested below
                ASSERT_LE(f.size, 255);
                // The bound is inclusive so that the spare row after the last output row is held
                // to the same rules.
                for (int i = 0; i <= r[1]; i++) {
                    int sum = 0;
                    for (int j = 0; j < f.size; j++)
                        sum += f.at(i, j);
                    ASSERT_EQ(one, sum) << std::hex << flags << std::dec << " " << r[0] << "->" << r[1] << " row " << i;
                    ASSERT_GE(f.pos[i], 0);
                    ASSERT_LE(f.pos[i] + f.size, r[0]);
                    // Positions may repeat, as they do when upscaling, but may not step back from
                    // one row to the next.
                    if (i > 0) {
                        ASSERT_LE(f.pos[i - 1], f.pos[i]);
                    }
                }
            }
}

// Refusals depend on kind and ratio, not on size alone. 4096 -> 8 is a step of 512, so a bilinear
// kernel would span about 1024 samples and is refused, while point scaling still needs a single
// tap.
TEST(SwsFilter, Refusals)
{
    // A general filter needs more than 2 source samples.
    EXPECT_FALSE(build(2, 1, 4096, KSLCOM_SWS_BILINEAR).ok);
    EXPECT_FALSE(build(1, 3, 4096, KSLCOM_SWS_BICUBIC).ok);
    EXPECT_TRUE(build(1, 3, 4096, KSLCOM_SWS_AREA).ok);        // interpolating when growing
    EXPECT_TRUE(build(2, 1, 4096, KSLCOM_SWS_FAST_BILINEAR).ok);
    // More than 255 taps.
    EXPECT_FALSE(build(4096, 8, 16384, KSLCOM_SWS_BILINEAR).ok);
    EXPECT_TRUE(build(4096, 8, 16384, KSLCOM_SWS_POINT).ok);
}

// The argument counts zero crossings with 1 << 30 as 1.0, and the result has 1 << 25 as 1.0. At
// one half the true value is 2 / pi, or 21361414.86 in these units, and the expected integer is
// that value cut down rather than rounded.
TEST(SwsFilter, SincFixedPoints)
{
    EXPECT_EQ(int64_t(1) << 25, sinc_fixed(0));
    EXPECT_EQ(0, sinc_fixed(int64_t(1) << 30));
    EXPECT_EQ(21361414, sinc_fixed(int64_t(1) << 29));
    EXPECT_EQ(0, sinc_fixed(int64_t(3) << 30));
    // sin(1.5 pi) / (1.5 pi) = -2 / (3 pi)
    EXPECT_NEAR(-2.0 / (3 * 3.14159265358979) * (1 << 25), double(sinc_fixed(int64_t(3) << 29)), 2.0);
}

TEST(SwsContext, Limits)
{
    // Source width, height and layout, the same three for the destination, the flags, and whether
    // a context must be given. The cases sit on both sides of the limits: source widths 3 and 4,
    // 4096 and 4097, destination widths 7 and 8. The wide sources use point scaling because
    // bilinear 4096 -> 8 is already refused for its taps, which would hide the width check.
    struct {
        int sw, sh, sl, dw, dh, dl;
        uint32_t flags;
        bool ok;
    } cases[] = {
        {4, 4, KSLCOM_SWS_RGB24, 8, 4, KSLCOM_SWS_RGB24, KSLCOM_SWS_BILINEAR, true},
        {3, 4, KSLCOM_SWS_RGB24, 8, 4, KSLCOM_SWS_RGB24, KSLCOM_SWS_BILINEAR, false},
        {4097, 4, KSLCOM_SWS_RGB24, 8, 4, KSLCOM_SWS_RGB24, KSLCOM_SWS_POINT, false},
        {4096, 4, KSLCOM_SWS_RGB24, 8, 4, KSLCOM_SWS_RGB24, KSLCOM_SWS_POINT, true},
        {16, 4, KSLCOM_SWS_RGB24, 7, 4, KSLCOM_SWS_RGB24, KSLCOM_SWS_BILINEAR, false},
        {16, 4, KSLCOM_SWS_RGB24, 4097, 4, KSLCOM_SWS_RGB24, KSLCOM_SWS_BILINEAR, false},
        {16, 0, KSLCOM_SWS_RGB24, 8, 4, KSLCOM_SWS_RGB24, KSLCOM_SWS_BILINEAR, false},
        {16, 4, KSLCOM_SWS_RGB24, 8, 4, KSLCOM_SWS_RGB24, 0, false},
        {16, 4, KSLCOM_SWS_RGB24, 8, 4, KSLCOM_SWS_RGB24, KSLCOM_SWS_BILINEAR | KSLCOM_SWS_POINT, false},
        {16, 4, 5, 8, 4, 5, KSLCOM_SWS_BILINEAR, false},
        // Each output stage reads the ring in its own layout: no mixing.
        {16, 4, KSLCOM_SWS_I420, 8, 4, KSLCOM_SWS_RGB24, KSLCOM_SWS_BILINEAR, false},
        // The 1-row chroma of a 2-row I420 image has no bilinear filter.
        {16, 2, KSLCOM_SWS_I420, 8, 4, KSLCOM_SWS_I420, KSLCOM_SWS_BILINEAR, false},
        {16, 2, KSLCOM_SWS_I420, 8, 4, KSLCOM_SWS_I420, KSLCOM_SWS_POINT, true},
    };
    for (auto& c : cases) {
        kslcom_sws_context* ctx = kslcom_sws_getContext(c.sw, c.sh, c.sl, c.dw, c.dh, c.dl, c.flags);
        EXPECT_EQ(c.ok, ctx != nullptr) << c.sw << "x" << c.sh << " -> " << c.dw << "x" << c.dh << " layout " << c.sl
                                        << " flags " << std::hex << c.flags;
        // ctx is null for each refused case, so freeing null is exercised here as well as by the
        // explicit call after the loop.
        kslcom_sws_freeContext(ctx);
    }
    kslcom_sws_freeContext(nullptr);
}

// Point scaling of 480 I420 rows to 120: luma row 4y + 2, chroma row
// 4(y / 2) + 2, although the luma ring then holds 2 lines.
TEST(SwsContext, PointQuarterRowsAndRingSize)
{
    // Luma goes 480 -> 120 and chroma 240 -> 60, both a step of 4. Output row y is centred at 4y +
    // 1.5, which lies halfway between two rows and resolves to 4y + 2.
    kslcom_sws_context* c = kslcom_sws_getContext(16, 480, KSLCOM_SWS_I420, 16, 120, KSLCOM_SWS_I420, KSLCOM_SWS_POINT);
    ASSERT_NE(nullptr, c);
    EXPECT_EQ(2, c->lum_ring_size);
    for (int y = 0; y < 120; y++)
        EXPECT_EQ(4 * y + 2, c->v_lum.pos[y]);
    for (int y = 0; y < 60; y++)
        EXPECT_EQ(4 * y + 2, c->v_chr.pos[y]);

    const int W = 16, H = 480, E = 120;
    Bytes src(W * H * 3 / 2), dst(W * E * 3 / 2, 0);
    // Each row is filled with a value made from its number, so an output byte tells which source
    // row it came from. U uses 3 times the row and V 5 times, so swapped planes show too: output
    // chroma row 0 reads row 2 and must give 6 and 10. Values wrap at 256.
    for (int y = 0; y < H; y++)
        memset(&src[size_t(y) * W], y & 0xFF, W);
    for (int y = 0; y < H / 2; y++) {
        memset(&src[W * H + size_t(y) * W / 2], (y * 3) & 0xFF, W / 2);
        memset(&src[W * H * 5 / 4 + size_t(y) * W / 2], (y * 5) & 0xFF, W / 2);
    }
    const uint8_t* sp[4] = {src.data(), src.data() + W * H, src.data() + W * H * 5 / 4, nullptr};
    uint8_t* dp[4] = {dst.data(), dst.data() + W * E, dst.data() + W * E * 5 / 4, nullptr};
    const int32_t ss[4] = {W, W / 2, W / 2, 0}, ds[4] = {W, W / 2, W / 2, 0};
    // The call takes the first row and the row count of the slice, here the whole image, and
    // returns the number of output rows written.
    ASSERT_EQ(E, kslcom_sws_scale(c, sp, ss, 0, H, dp, ds));
    for (int y = 0; y < E; y++)
        EXPECT_EQ((4 * y + 2) & 0xFF, dst[size_t(y) * W]) << y;
    for (int y = 0; y < E / 2; y++) {
        EXPECT_EQ(((4 * y + 2) * 3) & 0xFF, dst[W * E + size_t(y) * W / 2]) << y;
        EXPECT_EQ(((4 * y + 2) * 5) & 0xFF, dst[W * E * 5 / 4 + size_t(y) * W / 2]) << y;
    }
    kslcom_sws_freeContext(c);
}

// A context for one layout, for the stage tests.
struct Ctx {
    // Owned by this object and null when the sizes or flags are refused. The destructor also runs
    // when an ASSERT leaves the test early. Do not copy a Ctx, as both copies would free the same
    // context.
    kslcom_sws_context* c;
    Ctx(int sw, int sh, int layout, int dw, int dh, uint32_t flags)
        : c(kslcom_sws_getContext(sw, sh, layout, dw, dh, layout, flags))
    {
    }
    ~Ctx() { kslcom_sws_freeContext(c); }
};

// Bytes per pixel is a fraction because RGB4 packs two pixels into a byte: 24 pixels take 24 * 1 /
// 2 = 12 bytes, against 96 for ARGB32. Multiply before dividing, or the half becomes 0.
struct LayoutRow {
    int layout;
    int px_bytes_num, px_bytes_den; // bytes per pixel
    int spp;                        // samples per pixel in a ring line
};

// Only layouts with all samples in one plane, so that a single row buffer feeds the luma input
// stage. I420 and NV12 are covered by the whole-pass tests.
const LayoutRow kPackedLayouts[] = {
    {KSLCOM_SWS_Y8, 1, 1, 1},    {KSLCOM_SWS_YUY2, 2, 1, 2},  {KSLCOM_SWS_2VUY, 2, 1, 2},
    {KSLCOM_SWS_RGB24, 3, 1, 3}, {KSLCOM_SWS_BGR24, 3, 1, 3}, {KSLCOM_SWS_RGB8, 1, 1, 3},
    {KSLCOM_SWS_RGB4, 1, 2, 3},  {KSLCOM_SWS_ARGB32, 4, 1, 3}, {KSLCOM_SWS_BGR16, 2, 1, 3},
    {KSLCOM_SWS_RGB16, 2, 1, 3},
};

// std::mt19937 produces the same sequence for a seed on every platform, so a failing case can be
// repeated exactly.
Bytes noise(size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    Bytes b(n);
    for (auto& x : b)
        x = uint8_t(rng());
    return b;
}

// Channel values of pixel p as the input stage reads them.
std::vector<int> channels(int layout, const Bytes& row, int p)
{
    // Values keep the order of the bytes or bits, so RGB24 and BGR24 share a case. The 4:2:2
    // layouts fall to the default and give an empty list, so callers must handle them first.
    switch (layout) {
    case KSLCOM_SWS_Y8:
        return {row[p]};
    case KSLCOM_SWS_RGB24:
    case KSLCOM_SWS_BGR24:
        return {row[3 * p], row[3 * p + 1], row[3 * p + 2]};
    case KSLCOM_SWS_ARGB32:
        return {row[4 * p + 1], row[4 * p + 2], row[4 * p + 3]};
    // The pixel is a little-endian word. Its 5- and 6-bit fields are shifted up with zeros below,
    // so 0xFFFF gives 248, 252, 248 and not 255.
    case KSLCOM_SWS_BGR16:
    case KSLCOM_SWS_RGB16: {
        int w = row[2 * p] | row[2 * p + 1] << 8;
        return {(w >> 11) << 3, ((w >> 5) & 63) << 2, (w & 31) << 3};
    }
    // Two bits times 85 reach 255, but three bits times 36 stop at 252, so 0xFF reads as 255, 252,
    // 252.
    case KSLCOM_SWS_RGB8: {
        int i = row[p];
        return {(i >> 6) * 85, ((i >> 3) & 7) * 36, (i & 7) * 36};
    }
    // Even pixels are in the high nibble. The first channel is bit 0, the second bits 1 and 2, the
    // third bit 3: nibble 0xB (1011) gives 255, 85, 255.
    case KSLCOM_SWS_RGB4: {
        int n = (p & 1) ? row[p / 2] & 15 : row[p / 2] >> 4;
        return {255 * (n & 1), 85 * ((n >> 1) & 3), 255 * (n >> 3)};
    }
    default:
        return {};
    }
}

// A 1:1 filtered pass gives every channel value times 128, in the ring's
// order (for 4:2:2 the format's own sample order).
TEST(SwsInput, OneToOneGivesValuesTimes128)
{
    const int W = 24;
    for (auto& l : kPackedLayouts) {
        // Equal widths give one tap of 16384 per pixel, and the stage leaves 128 times the byte.
        // The largest result, 255 * 128 = 32640, still fits a signed 16-bit sample.
        Ctx ctx(W, 8, l.layout, W, 9, KSLCOM_SWS_BICUBIC);
        ASSERT_NE(nullptr, ctx.c) << l.layout;
        Bytes row = noise(size_t(W) * l.px_bytes_num / l.px_bytes_den, unsigned(l.layout));
        // One pixel more than the stage should write, filled with -1. No expected sample is
        // negative, so a changed value after the line means an overrun.
        std::vector<int16_t> line(size_t(l.spp) * (W + 1), -1);
        ctx.c->hScale(ctx.c, line.data(), W, row.data(), W, int(ctx.c->lum_x_inc), ctx.c->h_lum.coeff,
                      ctx.c->h_lum.pos, ctx.c->h_lum.size, ctx.c->palette);
        for (int p = 0; p < W; p++) {
            // 4:2:2 lines hold two samples per pixel in byte order, so bytes and samples are
            // compared one to one, without splitting luma from chroma.
            if (l.layout == KSLCOM_SWS_YUY2 || l.layout == KSLCOM_SWS_2VUY) {
                ASSERT_EQ(row[2 * p] * 128, line[2 * p]) << l.layout << " byte " << 2 * p;
                ASSERT_EQ(row[2 * p + 1] * 128, line[2 * p + 1]) << l.layout << " byte " << 2 * p + 1;
                continue;
            }
            std::vector<int> ch = channels(l.layout, row, p);
            for (size_t k = 0; k < ch.size(); k++)
                ASSERT_EQ(ch[k] * 128, line[l.spp * p + k]) << l.layout << " pixel " << p << " channel " << k;
        }
        EXPECT_EQ(-1, line[size_t(l.spp) * W]) << "wrote past the line, layout " << l.layout;
    }
}

TEST(SwsInput, Rgb4NibbleOrder)
{
    // Point scaling at equal size makes each output pixel exactly one source pixel, three ring
    // samples wide: pixel 4 is samples 12 to 14 and pixel 5 is samples 15 to 17.
    Ctx ctx(8, 1, KSLCOM_SWS_RGB4, 8, 1, KSLCOM_SWS_POINT);
    ASSERT_NE(nullptr, ctx.c);
    // Pixel 4 is the high nibble of byte 2 (red), pixel 5 its low nibble (blue).
    Bytes row = {0, 0, 0x18, 0};
    std::vector<int16_t> line(3 * 9);
    ctx.c->hScale(ctx.c, line.data(), 8, row.data(), 8, int(ctx.c->lum_x_inc), ctx.c->h_lum.coeff, ctx.c->h_lum.pos,
                  ctx.c->h_lum.size, ctx.c->palette);
    EXPECT_EQ((std::vector<int16_t>{255 * 128, 0, 0}), std::vector<int16_t>(line.begin() + 12, line.begin() + 15));
    EXPECT_EQ((std::vector<int16_t>{0, 0, 255 * 128}), std::vector<int16_t>(line.begin() + 15, line.begin() + 18));
}

// The negative lobes of these filters overshoot a hard edge both ways in
// the ring; only the output stage clips.
TEST(SwsInput, EdgesOvershootInTheRing)
{
    for (uint32_t flags : {KSLCOM_SWS_BICUBIC, KSLCOM_SWS_LANCZOS, KSLCOM_SWS_SINC, KSLCOM_SWS_SPLINE}) {
        const int W = 40, D = 97;
        Ctx ctx(W, 1, KSLCOM_SWS_Y8, D, 1, flags);
        ASSERT_NE(nullptr, ctx.c);
        Bytes row(W, 0);
        std::fill(row.begin() + W / 2, row.end(), 255);
        std::vector<int16_t> line(D);
        // Calls the C filter directly, not through the context's hScale pointer, and takes only
        // the filter from the context. Above white there is little room: 255 * 128 is 32640 and
        // int16_t ends at 32767, so the overshoot must land within those 127 steps.
        hScale_C(ctx.c, line.data(), D, row.data(), W, 0, ctx.c->h_lum.coeff, ctx.c->h_lum.pos, ctx.c->h_lum.size,
                 nullptr);
        EXPECT_LT(*std::min_element(line.begin(), line.end()), 0) << std::hex << flags;
        EXPECT_GT(*std::max_element(line.begin(), line.end()), 255 * 128) << std::hex << flags;

        // Through the whole pass the bytes are clipped to 0 and 255.
        Bytes img(W * 4), out(D * 4);
        // Four equal rows and equal heights keep the vertical filter at one tap, so the overshoot
        // that the output stage has to clip comes from the horizontal filter alone.
        for (int y = 0; y < 4; y++)
            std::copy(row.begin(), row.end(), img.begin() + y * W);
        Ctx pass(W, 4, KSLCOM_SWS_Y8, D, 4, flags);
        const uint8_t* sp[4] = {img.data(), nullptr, nullptr, nullptr};
        uint8_t* dp[4] = {out.data(), nullptr, nullptr, nullptr};
        const int32_t ss[4] = {W, 0, 0, 0}, ds[4] = {D, 0, 0, 0};
        ASSERT_EQ(4, kslcom_sws_scale(pass.c, sp, ss, 0, 4, dp, ds));
        EXPECT_EQ(0, out[0]);
        EXPECT_EQ(255, out[D - 1]);
    }
}

// The fast stages interpolate from the first pixel and hold their position
// so that they never read past the row (exactly sized here).
TEST(SwsInput, FastStagesStayInsideTheRow)
{
    for (auto& l : kPackedLayouts) {
        const int W = 100, D = 300;
        Ctx ctx(W, 1, l.layout, D, 1, KSLCOM_SWS_FAST_BILINEAR);
        ASSERT_NE(nullptr, ctx.c);
        Bytes row = noise(size_t(W) * l.px_bytes_num / l.px_bytes_den, 7);
        // A heap block of exactly the row's size, so that a memory checker can catch a read of
        // even one byte past the end.
        std::unique_ptr<uint8_t[]> exact(new uint8_t[row.size()]);
        std::copy(row.begin(), row.end(), exact.get());
        std::vector<int16_t> line(size_t(l.spp) * (D + 1));
        // With 100 -> 300 the last output would sit near source position 299 / 3 = 99.7, and
        // interpolating there needs a pixel 100. The position is held at 98 instead, whose right
        // neighbour is 99, the last pixel.
        ctx.c->hyscale_fast(ctx.c, line.data(), D, exact.get(), W, int(ctx.c->lum_x_inc), ctx.c->palette);
        // Luma is the even byte of a YUY2 pair and the odd byte of a 2VUY pair, which o selects in
        // both the row and the ring line.
        if (l.layout == KSLCOM_SWS_YUY2 || l.layout == KSLCOM_SWS_2VUY) {
            // Luma of the last pixels is pixel 97's (held 3 pixels from the end).
            int o = l.layout == KSLCOM_SWS_2VUY;
            EXPECT_EQ(row[2 * 97 + o] * 128, line[2 * (D - 1) + o]);
            continue;
        }
        std::vector<int> first = channels(l.layout, row, 0), held = channels(l.layout, row, 98);
        for (size_t k = 0; k < first.size(); k++) {
            EXPECT_EQ(first[k] * 128, line[k]) << l.layout;
            EXPECT_EQ(held[k] * 128, line[size_t(l.spp) * (D - 1) + k]) << l.layout;
        }
    }
}

// Fast bilinear I420 chroma weights sum to 127: 200 stays 200 x 127 and
// leaves as 198; NV12 chroma and luma come out unchanged.
TEST(SwsInput, FastBilinearChromaScale)
{
    const int W = 16, H = 4, D = 24, E = 4;
    for (int layout : {KSLCOM_SWS_I420, KSLCOM_SWS_NV12}) {
        Ctx ctx(W, H, layout, D, E, KSLCOM_SWS_FAST_BILINEAR);
        ASSERT_NE(nullptr, ctx.c);
        // A flat image makes interpolation invisible, so a value other than 200 can only come from
        // the weights.
        Bytes src(W * H * 3 / 2, 200), dst(D * E * 3 / 2, 0);
        const uint8_t* sp[4] = {src.data(), src.data() + W * H, src.data() + W * H * 5 / 4, nullptr};
        uint8_t* dp[4] = {dst.data(), dst.data() + D * E, dst.data() + D * E * 5 / 4, nullptr};
        int32_t ss[4] = {W, W / 2, W / 2, 0}, ds[4] = {D, D / 2, D / 2, 0};
        // NV12 keeps U and V interleaved in one plane, so its chroma rows are as long as the luma
        // rows, twice the I420 stride.
        if (layout == KSLCOM_SWS_NV12) {
            ss[1] = W;
            ds[1] = D;
        }
        ASSERT_EQ(E, kslcom_sws_scale(ctx.c, sp, ss, 0, H, dp, ds));
        // All chroma rows are alike, so it does not matter which source row this ring line holds.
        // For I420 it is 200 * 127 = 25400, and 25400 / 128 = 198.4 leaves as 198.
        EXPECT_EQ(layout == KSLCOM_SWS_I420 ? 200 * 127 : 200 * 128, ctx.c->chr_ring[ctx.c->chr_index][0]);
        EXPECT_EQ(Bytes(D * E, 200), Bytes(dst.begin(), dst.begin() + D * E));
        uint8_t chroma = layout == KSLCOM_SWS_I420 ? 198 : 200;
        EXPECT_EQ(Bytes(D * E / 2, chroma), Bytes(dst.begin() + D * E, dst.end())) << layout;
    }
}

// The one-line output stage is a shortcut for the general one with a single tap of 4096, so both
// must give identical bytes, for separate chroma planes and for interleaved ones.
TEST(SwsOutput, OneTapEqualsGeneralWithUnitCoefficient)
{
    std::vector<int16_t> line(KSLCOM_SWS_CHROMA_LINE_BYTES / 2);
    std::mt19937 rng(3);
    for (auto& s : line)
        s = int16_t(int(rng() % 36000) - 3000);
    // Past both ends of 0..255 x 128, and the rounding steps.
    const int16_t edges[] = {32767, 255 * 128 - 65, 255 * 128 - 64, -3000, -1, 63, 64};
    // The edge values go in at every third sample, both at the start of the line, read as luma and
    // U, and at KSLCOM_SWS_V_OFFSET, where V begins. In units of 128, 64 is exactly one half and
    // 63 just under it, and 255 * 128 - 64 = 32576 is 254.5.
    for (size_t i = 0; i < sizeof edges / sizeof edges[0]; i++)
        line[3 * i] = line[KSLCOM_SWS_V_OFFSET + 3 * i] = edges[i];
    const int16_t* lines[1] = {line.data()};
    const int16_t unit = 4096;
    Bytes y1(50), u1(25), v1(25), yx(50), ux(25), vx(25);
    yuv2yuv1_C(nullptr, line.data(), line.data(), y1.data(), u1.data(), v1.data(), 50, 25);
    yuv2yuvX_C(nullptr, &unit, lines, 1, &unit, lines, 1, yx.data(), ux.data(), vx.data(), 50, 25);
    EXPECT_EQ(y1, yx);
    EXPECT_EQ(u1, ux);
    EXPECT_EQ(v1, vx);
    // There is one chroma plane here, so the V pointer is null. The 12 pairs fill 24 of the 25
    // bytes; the last byte keeps its value from the calls above, which were just found equal.
    yuv2yuv1_nv12_C(nullptr, line.data(), line.data(), y1.data(), u1.data(), nullptr, 50, 12);
    yuv2yuvX_nv12_C(nullptr, &unit, lines, 1, &unit, lines, 1, yx.data(), ux.data(), nullptr, 50, 12);
    EXPECT_EQ(y1, yx);
    EXPECT_EQ(u1, ux);
    // Makes sure the line really drove the output to both ends, so that the comparisons above
    // covered clipping.
    EXPECT_NE(std::count(y1.begin(), y1.end(), 0), 0);
    EXPECT_NE(std::count(y1.begin(), y1.end(), 255), 0);
}

TEST(SwsOutput, PackedStages)
{
    // Two taps of 2048: each output is the mean of two lines.
    const int16_t coef[2] = {2048, 2048};
    // Sample i is 8i in one line and 8i + 2 in the other, each times 128, so the mean is 8i + 1. A
    // stage that read only one line or mixed up samples would miss it.
    std::vector<int16_t> a(30), b(30);
    for (int i = 0; i < 30; i++) {
        a[i] = int16_t(i * 8 * 128);
        b[i] = int16_t((i * 8 + 2) * 128);
    }
    const int16_t* lines[2] = {a.data(), b.data()};
    auto mean = [&](int i) { return std::min(255, i * 8 + 1); };

    // Starts at zero, so an alpha of 255 must have been written by the stage.
    Bytes argb(4 * 5, 0);
    yuv2rgbXinC_full(KSLCOM_SWS_ARGB32, coef, lines, 2, argb.data(), 5);
    for (int i = 0; i < 5; i++) {
        EXPECT_EQ(255, argb[4 * i]); // alpha is never scaled
        for (int k = 0; k < 3; k++)
            EXPECT_EQ(mean(3 * i + k), argb[4 * i + 1 + k]);
    }
    // Channels are cut to their field width, not rounded. Pixel 2 has means 49, 57 and 65, which
    // become 6, 14 and 8, so the word is 0x31C8.
    Bytes rgb16(2 * 3);
    yuv2rgbXinC_full(KSLCOM_SWS_RGB16, coef, lines, 2, rgb16.data(), 3);
    for (int i = 0; i < 3; i++) {
        int w = rgb16[2 * i] | rgb16[2 * i + 1] << 8;
        EXPECT_EQ(mean(3 * i) >> 3, w >> 11);
        EXPECT_EQ(mean(3 * i + 1) >> 2, (w >> 5) & 63);
        EXPECT_EQ(mean(3 * i + 2) >> 3, w & 31);
    }
    // The top 2, 3 and 3 bits of the channels make one byte: pixel 2 with 49, 57 and 65 gives 0, 1
    // and 2, which is 0x0A.
    Bytes rgb8(3);
    yuv2rgbXinC_full(KSLCOM_SWS_RGB8, coef, lines, 2, rgb8.data(), 3);
    for (int i = 0; i < 3; i++)
        EXPECT_EQ((mean(3 * i) & 0xC0) | (mean(3 * i + 1) >> 5) << 3 | mean(3 * i + 2) >> 5, rgb8[i]);

    // RGB4 and YUY2 of odd width leave the last pixel's byte alone.
    Bytes rgb4(3, 0xEE);
    yuv2rgbXinC_full(KSLCOM_SWS_RGB4, coef, lines, 2, rgb4.data(), 5);
    for (int k = 0; k < 2; k++) {
        // The first channel goes to bit 0 and the third to bit 3, the reverse of the RGB8 order.
        // Pixel 3 has means 73, 81 and 89, so only its middle field is set and the nibble is 2.
        auto nib = [&](int i) { return (mean(3 * i + 2) >> 7) << 3 | (mean(3 * i + 1) >> 6) << 1 | mean(3 * i) >> 7; };
        EXPECT_EQ(nib(2 * k) << 4 | nib(2 * k + 1), rgb4[k]);
    }
    EXPECT_EQ(0xEE, rgb4[2]);
    // Ring samples of 4:2:2 are already in byte order, so output byte i is simply mean i. Pixels
    // go out in pairs: of five, four are written, and the last two bytes must keep their fill.
    Bytes yuy2(10, 0xEE);
    yuv2rgbXinC_full(KSLCOM_SWS_YUY2, coef, lines, 2, yuy2.data(), 5);
    for (int i = 0; i < 8; i++)
        EXPECT_EQ(mean(i), yuy2[i]);
    EXPECT_EQ(0xEE, yuy2[8]);
    EXPECT_EQ(0xEE, yuy2[9]);
}

// Turns one plane upside down in place by swapping rows from the outside in. With an odd count the
// middle row stays put, as with the 17 chroma rows of a 24 x 34 image. The offset and stride are
// in bytes.
void flip_rows(Bytes& img, size_t offset, size_t stride, int rows)
{
    for (int i = 0; i < rows / 2; i++)
        std::swap_ranges(img.begin() + offset + i * stride, img.begin() + offset + (i + 1) * stride,
                         img.begin() + offset + (rows - 1 - i) * stride);
}

struct Planes {
    const uint8_t* src[4];
    uint8_t* dst[4];
    int32_t ss[4], ds[4];
};

// Describes tightly packed images with no padding between rows. Layouts other than I420 and ARGB32
// are taken as 3 bytes per pixel. Packed layouts leave the strides of planes 1 and 2 at zero. The
// pointers borrow from src and dst, which must outlive the result and not be resized.
Planes planes_of(int layout, Bytes& src, int W, int H, Bytes& dst, int D, int E)
{
    Planes p{};
    p.src[0] = src.data();
    p.dst[0] = dst.data();
    if (layout == KSLCOM_SWS_I420) {
        p.src[1] = src.data() + W * H;
        p.src[2] = src.data() + W * H * 5 / 4;
        p.dst[1] = dst.data() + D * E;
        p.dst[2] = dst.data() + D * E * 5 / 4;
        p.ss[0] = W;
        p.ss[1] = p.ss[2] = W / 2;
        p.ds[0] = D;
        p.ds[1] = p.ds[2] = D / 2;
    } else {
        int px = layout == KSLCOM_SWS_ARGB32 ? 4 : 3;
        p.src[1] = p.src[2] = src.data();
        p.dst[1] = p.dst[2] = dst.data();
        p.ss[0] = px * W;
        p.ds[0] = px * D;
    }
    return p;
}

TEST(SwsPass, FirstSliceMustTouchAnEnd)
{
    const int W = 16, H = 480, D = 16, E = 240;
    Ctx ctx(W, H, KSLCOM_SWS_RGB24, D, E, KSLCOM_SWS_BILINEAR);
    // The source is all ones and the destination all zeros, so a stray output row would be seen.
    Bytes src(3 * W * H, 1), dst(3 * D * E, 0);
    Planes p = planes_of(KSLCOM_SWS_RGB24, src, W, H, dst, D, E);
    // Rows 10 to 19 touch neither row 0 nor row 479, so no direction can be chosen: the call
    // writes nothing, returns 0 and leaves slice_dir at 0.
    EXPECT_EQ(0, kslcom_sws_scale(ctx.c, p.src, p.ss, 10, 10, p.dst, p.ds));
    EXPECT_EQ(0, ctx.c->slice_dir);
    EXPECT_EQ(Bytes(dst.size(), 0), dst);
}

// Slices in order give the same rows as one whole-image call; slices from
// the bottom (the first one ending at the last row) scale the image upside
// down: the same as scaling it flipped, then flipping the result back. An
// exact halving too, whose whole frames the vector build scales at once.
TEST(SwsPass, SlicesTopDownAndBottomUp)
{
    const struct {
        int W, H, D, E;
        uint32_t flags;
    } cases[] = {{40, 60, 24, 34, KSLCOM_SWS_BICUBIC}, {48, 60, 24, 30, KSLCOM_SWS_BILINEAR}};
    for (auto& g : cases)
    for (int layout : {KSLCOM_SWS_RGB24, KSLCOM_SWS_I420, KSLCOM_SWS_ARGB32}) {
        const int W = g.W, H = g.H, D = g.D, E = g.E;
        const int px = layout == KSLCOM_SWS_ARGB32 ? 4 : 3;
        size_t sn = layout == KSLCOM_SWS_I420 ? size_t(W) * H * 3 / 2 : size_t(px) * W * H;
        size_t dn = layout == KSLCOM_SWS_I420 ? size_t(D) * E * 3 / 2 : size_t(px) * D * E;
        Bytes src = noise(sn, 11), whole(dn, 0), sliced(dn, 0), flipped_out(dn, 0), bottom_up(dn, 0);
        {
            Ctx ctx(W, H, layout, D, E, g.flags);
            Planes p = planes_of(layout, src, W, H, whole, D, E);
            ASSERT_EQ(E, kslcom_sws_scale(ctx.c, p.src, p.ss, 0, H, p.dst, p.ds));
        }
        {
            Ctx ctx(W, H, layout, D, E, g.flags);
            Planes p = planes_of(layout, src, W, H, sliced, D, E);
            int rows = 0;
            // Five slices of 12 rows. The height is even so that each slice also holds whole I420
            // chroma rows, 6 of them, starting at y / 2.
            for (int y = 0; y < H; y += 12) {
                const uint8_t* s[4] = {p.src[0] + y * p.ss[0], p.src[1] + (y / 2) * p.ss[1],
                                       p.src[2] + (y / 2) * p.ss[2], nullptr};
                // The packed strides for planes 1 and 2 are zero, so the sums above stayed at the
                // image's first row; these pointers have to follow the slice.
                if (layout != KSLCOM_SWS_I420)
                    s[1] = s[2] = s[0];
                // How many output rows a slice yields depends on which source rows the filters
                // still wait for, so only the total is checked.
                rows += kslcom_sws_scale(ctx.c, s, p.ss, y, 12, p.dst, p.ds);
            }
            EXPECT_EQ(E, rows);
        }
        EXPECT_EQ(whole, sliced) << layout << " " << g.flags;

        // Expected bottom-up result: scale the flipped image, flip back.
        Bytes flipped = src;
        // The expected image is built from a flipped source and not taken from the top-down
        // result, because filters need not mirror: point halving takes row 2i + 1 counted from the
        // top, which is an even row counted from the bottom.
        if (layout == KSLCOM_SWS_I420) {
            flip_rows(flipped, 0, W, H);
            flip_rows(flipped, W * H, W / 2, H / 2);
            flip_rows(flipped, W * H * 5 / 4, W / 2, H / 2);
        } else {
            flip_rows(flipped, 0, px * W, H);
        }
        {
            Ctx ctx(W, H, layout, D, E, g.flags);
            Planes p = planes_of(layout, flipped, W, H, flipped_out, D, E);
            ASSERT_EQ(E, kslcom_sws_scale(ctx.c, p.src, p.ss, 0, H, p.dst, p.ds));
        }
        if (layout == KSLCOM_SWS_I420) {
            flip_rows(flipped_out, 0, D, E);
            flip_rows(flipped_out, D * E, D / 2, E / 2);
            flip_rows(flipped_out, D * E * 5 / 4, D / 2, E / 2);
        } else {
            flip_rows(flipped_out, 0, px * D, E);
        }
        {
            Ctx ctx(W, H, layout, D, E, g.flags);
            Planes p = planes_of(layout, src, W, H, bottom_up, D, E);
            int rows = 0;
            // Slices start at rows 40, 20 and 0. The first ends at row 60, the image height, which
            // is what selects the upward direction. Within a slice the pointers still give its top
            // row and the strides stay positive.
            for (int y = H - 20; y >= 0; y -= 20) {
                const uint8_t* s[4] = {p.src[0] + y * p.ss[0], p.src[1] + (y / 2) * p.ss[1],
                                       p.src[2] + (y / 2) * p.ss[2], nullptr};
                if (layout != KSLCOM_SWS_I420)
                    s[1] = s[2] = s[0];
                rows += kslcom_sws_scale(ctx.c, s, p.ss, y, 20, p.dst, p.ds);
            }
            // The direction is kept after the last slice, which shows that the upward path really
            // ran.
            EXPECT_EQ(-1, ctx.c->slice_dir);
            EXPECT_EQ(E, rows);
        }
        EXPECT_EQ(flipped_out, bottom_up) << layout << " " << g.flags;
    }
}

} // namespace
