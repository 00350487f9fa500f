// The vector paths against the scalar code: every CPU feature level must give
// the scalar bytes, untouched bytes included, on odd sizes, sizes around the
// vector block widths and unaligned buffers.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <random>
#include <vector>

#include "kslcom.h"
#include "kslcom_scale.h"
#include "kslcom_simd.h"

#ifdef KSLCOM_SIMD

namespace {

typedef std::vector<uint8_t> Bytes;
typedef std::function<void(uint8_t* dst, const uint8_t* src)> Op;

const unsigned kLevels[] = {KSLCOM_CPU_SSE2, KSLCOM_CPU_SSE2 | KSLCOM_CPU_SSSE3,
                            KSLCOM_CPU_SSE2 | KSLCOM_CPU_SSSE3 | KSLCOM_CPU_AVX2,
                            KSLCOM_CPU_SSE2 | KSLCOM_CPU_SSSE3 | KSLCOM_CPU_AVX2 | KSLCOM_CPU_AVX512, ~0u};
const size_t kGuard = 64;

struct RestoreFeatures {
    ~RestoreFeatures() { kslcom_cpu_features_limit(~0u); }
};

// Runs op on src placed at byte offset off, into dst_n bytes (plus a guard)
// at offset off + 1, both pre-filled; returns the whole destination buffer.
Bytes run(const Op& op, const Bytes& src, size_t dst_n, size_t off, unsigned features)
{
    kslcom_cpu_features_limit(features);
    Bytes in(src.size() + off), out(dst_n + kGuard + off + 1, 0xA5);
    std::copy(src.begin(), src.end(), in.begin() + off);
    op(out.data() + off + 1, in.data() + off);
    return out;
}

// Every feature level against the scalar code, at three alignments (a level
// the CPU lacks runs the best one it has).
void expect_all_levels_match(const Op& op, const Bytes& src, size_t dst_n, const std::string& what)
{
    RestoreFeatures restore;
    for (size_t off : {0, 1, 3}) {
        Bytes scalar = run(op, src, dst_n, off, 0);
        for (unsigned level : kLevels)
            ASSERT_EQ(scalar, run(op, src, dst_n, off, level))
                << what << " features " << std::hex << level << std::dec << " offset " << off;
    }
}

Bytes noise(size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    Bytes b(n);
    for (auto& x : b)
        x = uint8_t(rng());
    return b;
}

std::string size_name(int w, int h)
{
    return std::to_string(w) + "x" + std::to_string(h);
}

// A noise picture of code scaled from w x h to dw x dh by the mode at every
// feature level against the scalar code; check looks at each level's scaler
// (what it planned) after the scale.
void expect_scale_matches(uint32_t code, int w, int h, int dw, int dh, int mode, unsigned seed,
                          const std::function<void(kslcom_scaler*, const std::string&)>& check)
{
    int bpp = kslcom_format_bpp(code);
    size_t sn = size_t(w) * h * bpp / 8, dn = size_t(dw) * dh * bpp / 8;
    Bytes src = noise(sn, seed);
    uint32_t word = code | uint32_t(mode) << KSLCOM_SCALE_SHIFT;
    std::string what = std::to_string(code) + " " + size_name(w, h) + " -> " + size_name(dw, dh) + " mode " +
                       std::to_string(mode);
    expect_all_levels_match(
        [&](uint8_t* d, const uint8_t* s) {
            kslcom_scaler* scaler = kslcom_scaler_create();
            kslcom_image in{const_cast<uint8_t*>(s), uint32_t(sn), w, h, word};
            kslcom_image out{d, uint32_t(dn), dw, dh, 0};
            EXPECT_EQ(1, kslcom_scale(scaler, &in, &out)) << what;
            check(scaler, what);
            kslcom_scaler_destroy(scaler);
        },
        src, dn, what);
}

// Widths around the 16-, 32- and 64-pair blocks of YUY2 and the 8-, 16- and
// 32-sample chroma blocks, odd ones included; heights odd and even.
const int kWidths[] = {1,  2,  15, 16,  17,  31,  32,  33,  34,  63,  64, 65,
                       66, 67, 127, 128, 129, 130, 131, 255, 256, 258, 321};
const int kHeights[] = {1, 2, 3, 5, 6};

TEST(Simd, Yuy2To420MatchesScalar)
{
    for (int w : kWidths)
        for (int h : kHeights) {
            Bytes src = noise(size_t(2 * w) * h, unsigned(w * 31 + h));
            size_t n = size_t(w) * h + 2 * size_t(w / 2) * (h / 2);
            for (int avg : {0, 1}) {
                std::string what = size_name(w, h) + " avg " + std::to_string(avg);
                expect_all_levels_match(
                    [&](uint8_t* d, const uint8_t* s) { kslcom_convertYUY2toI420(d, s, w, h, avg); }, src, n,
                    "I420 " + what);
                expect_all_levels_match(
                    [&](uint8_t* d, const uint8_t* s) { kslcom_convertYUY2toYV12(d, s, w, h, avg); }, src, n,
                    "YV12 " + what);
                expect_all_levels_match(
                    [&](uint8_t* d, const uint8_t* s) { kslcom_convertYUY2toNV12(d, s, w, h, avg); }, src, n,
                    "NV12 " + what);
            }
        }
}

TEST(Simd, PlanarToRgb24MatchesScalar)
{
    for (int w : kWidths)
        for (int h : kHeights) {
            Bytes src = noise(size_t(w) * h + 2 * size_t(w / 2) * (h / 2), unsigned(w * 17 + h));
            size_t n = size_t(3 * w) * h;
            std::string what = size_name(w, h);
            expect_all_levels_match([&](uint8_t* d, const uint8_t* s) { kslcom_convertI420toRGB24(d, s, w, h); },
                                    src, n, "I420 RGB24 " + what);
            expect_all_levels_match([&](uint8_t* d, const uint8_t* s) { kslcom_convertI420toBGR24(d, s, w, h); },
                                    src, n, "I420 BGR24 " + what);
            expect_all_levels_match([&](uint8_t* d, const uint8_t* s) { kslcom_convertYV12toBGR24(d, s, w, h); },
                                    src, n, "YV12 BGR24 " + what);
        }
}

// The vector colour terms are fixed-point forms of the tables: every U and V
// value meets mid-range and extreme luma.
TEST(Simd, PlanarToRgb24EveryChromaValue)
{
    const int w = 512, h = 64, cw = w / 2;
    Bytes src = noise(size_t(w) * h + 2 * size_t(cw) * (h / 2), 5);
    for (int j = 0; j < h / 2; j++)
        for (int k = 0; k < cw; k++) {
            src[size_t(w) * h + size_t(j) * cw + k] = uint8_t(k);
            src[size_t(w) * h + size_t(cw) * (h / 2) + size_t(j) * cw + k] = uint8_t(k + 37 * j);
        }
    for (int x = 0; x < w; x++)
        src[x] = uint8_t(x); // every luma value, on both pixels of a chroma sample
    expect_all_levels_match([&](uint8_t* d, const uint8_t* s) { kslcom_convertI420toRGB24(d, s, w, h); }, src,
                            size_t(3 * w) * h, "I420 RGB24 every value");
}

TEST(Simd, Rotate90MatchesScalar)
{
    // Even sizes (the rotation refuses odd ones); the chroma planes come out
    // odd, and below, at and above the 16-, 32- and 64-byte blocks.
    const int sizes[][2] = {{2, 2},   {30, 32},  {32, 30},  {32, 32},  {34, 34},  {62, 36}, {64, 34},
                            {66, 66}, {130, 18}, {18, 130}, {96, 48},  {128, 32}, {126, 34}, {130, 130},
                            {194, 66}, {258, 40}};
    for (auto& s : sizes)
        for (uint32_t format : {KSLCOM_I420, KSLCOM_Y8})
            for (int cw : {0, 1}) {
                int w = s[0], h = s[1];
                size_t n = size_t(w) * h * kslcom_format_bpp(format) / 8;
                Bytes src = noise(n, unsigned(w * 7 + h));
                expect_all_levels_match(
                    [&](uint8_t* d, const uint8_t* p) {
                        kslcom_image in{const_cast<uint8_t*>(p), uint32_t(n), w, h, format};
                        kslcom_image out{d, uint32_t(n), 0, 0, format};
                        ASSERT_EQ(1, kslcom_rotate90(&out, &in, cw));
                    },
                    src, n, size_name(w, h) + (format == KSLCOM_Y8 ? " Y8" : " I420") + (cw ? " cw" : " ccw"));
            }
}

// The scaler's vector stages against its scalar ones: the filter scaler in
// every layout and kind the plans take (few taps, windows that fit) and some
// they leave, and the box average, on noise, odd sizes and sizes around the
// 16-sample blocks; rows of 3:2 repeat every few blocks, whose plans share
// their data.
TEST(Simd, ScaleMatchesScalar)
{
    struct Format {
        uint32_t code;
        bool even_w, even_h;
    } formats[] = {{KSLCOM_I420, true, true},   {KSLCOM_YV12, true, true},  {KSLCOM_NV12, true, true},
                   {KSLCOM_Y8, false, false},   {KSLCOM_YUY2, true, false}, {KSLCOM_2VUY, true, false},
                   {KSLCOM_RGB24, false, false}, {KSLCOM_BGR24, false, false}, {KSLCOM_ARGB32, false, false},
                   {KSLCOM_RGB16, false, false}};
    const int sizes[][4] = {{64, 6, 42, 5},   {33, 9, 17, 13}, {100, 7, 50, 3},  {40, 5, 61, 9}, {130, 4, 31, 4},
                            {48, 12, 16, 24}, {17, 3, 120, 3}, {200, 9, 111, 6}, {96, 9, 64, 6}};
    for (auto& f : formats)
        for (auto& sz : sizes)
            for (int mode = KSLCOM_SCALE_BOX; mode <= KSLCOM_SCALE_SPLINE; mode++) {
                int w = sz[0], h = sz[1], dw = sz[2], dh = sz[3];
                if (f.even_w) {
                    w &= ~1;
                    dw &= ~1;
                }
                if (f.even_h) {
                    h = (h + 1) & ~1;
                    dh = (dh + 1) & ~1;
                }
                int bpp = kslcom_format_bpp(f.code);
                size_t sn = size_t(w) * h * bpp / 8, dn = size_t(dw) * dh * bpp / 8;
                Bytes src = noise(sn, unsigned(w * 131 + mode));
                uint32_t word = f.code | uint32_t(mode) << KSLCOM_SCALE_SHIFT;
                std::string what = std::to_string(f.code) + " " + size_name(w, h) + " -> " + size_name(dw, dh) +
                                   " mode " + std::to_string(mode);
                expect_all_levels_match(
                    [&](uint8_t* d, const uint8_t* s) {
                        kslcom_scaler* scaler = kslcom_scaler_create();
                        kslcom_image in{const_cast<uint8_t*>(s), uint32_t(sn), w, h, word};
                        kslcom_image out{d, uint32_t(dn), dw, dh, 0};
                        int done = kslcom_scale(scaler, &in, &out);
                        kslcom_scaler_destroy(scaler);
                        // A refusal (too many taps, too few rows) is the same at every level.
                        if (!done)
                            memset(d, 0xEE, dn);
                    },
                    src, dn, what);
            }
}

// The AVX-512 horizontal form takes 32 samples a block in two 64-byte
// windows, the AVX-512 ARGB32 output 32 pixels: every layout they serve,
// destination rows of a block or a few samples over (the last block
// overlapping), 3:2 and 4:3 rows whose blocks repeat and share their data,
// slight upscales, and the narrowest rows (64 source bytes). Where the CPU
// has it, the luma plan must hold the form, or the comparison proves
// nothing.
TEST(Simd, WideHorizontalMatchesScalar)
{
    struct Format {
        uint32_t code;
        int samples, bytes; // ring samples and source bytes a luma pixel gives
        bool even;
    } formats[] = {{KSLCOM_I420, 1, 1, true},   {KSLCOM_NV12, 1, 1, true},   {KSLCOM_Y8, 1, 1, false},
                   {KSLCOM_YUY2, 2, 2, true},   {KSLCOM_2VUY, 2, 2, true},   {KSLCOM_RGB24, 3, 3, false},
                   {KSLCOM_BGR24, 3, 3, false}, {KSLCOM_ARGB32, 3, 4, false}};
    const int sizes[][4] = {{96, 7, 64, 3},  {99, 6, 66, 6},  {65, 7, 43, 4},   {128, 6, 96, 3},
                            {70, 6, 88, 5},  {64, 6, 33, 4},  {301, 7, 200, 2}, {48, 6, 47, 3}};
    const bool wide = kslcom_cpu_features() & KSLCOM_CPU_AVX512VBMI;
    for (auto& f : formats)
        for (auto& sz : sizes)
            for (int mode : {KSLCOM_SCALE_BILINEAR, KSLCOM_SCALE_BICUBIC, KSLCOM_SCALE_AREA}) {
                int w = sz[0], h = sz[1], dw = sz[2], dh = sz[3];
                if (f.even) {
                    w &= ~1;
                    dw &= ~1;
                    h = (h + 1) & ~1;
                    dh = (dh + 1) & ~1;
                }
                // Rows that shrink by less than 2: every window fits.
                bool fits = wide && dw * f.samples >= 32 && w * f.bytes >= 64 && 2 * dw > w &&
                            mode != KSLCOM_SCALE_BICUBIC;
                expect_scale_matches(f.code, w, h, dw, dh, mode, unsigned(w * 29 + dw + mode),
                                     [&](kslcom_scaler* scaler, const std::string& what) {
                                         if (fits && (kslcom_cpu_features() & KSLCOM_CPU_AVX512VBMI)) {
                                             EXPECT_TRUE(kslcom_simd_hscale_wide(scaler->sws,
                                                                                 scaler->sws->h_lum.coeff))
                                                 << what;
                                         }
                                     });
            }
}

// The AVX2 32-byte horizontal form reads each unit's two lanes from one
// window: rows whose ends fall back to the 16-byte windows (lane 1 would
// read before the row) and whose middles take the form, 3:2 and 4:3 rows
// whose blocks repeat, near-1:1 rows and slight upscales, filters with
// negative taps (sums clipped) and without. The ARGB32 rows at 3:2 and 4:3
// must hold the form, or the comparison proves nothing (the 3:2 rows of a
// few periods or more run the 3:2 form in its place, the others this one).
TEST(Simd, SpanHorizontalMatchesScalar)
{
    struct Format {
        uint32_t code;
        bool even;
    } formats[] = {{KSLCOM_ARGB32, false}, {KSLCOM_RGB24, false}, {KSLCOM_I420, true}, {KSLCOM_YUY2, true}};
    struct Size {
        int w, h, dw, dh;
        bool argb_holds;
    } sizes[] = {{96, 7, 64, 5, true},   {99, 6, 66, 4, true},    {120, 7, 90, 5, true}, {48, 5, 32, 3, true},
                 {64, 6, 36, 4, false},  {200, 5, 199, 3, false}, {40, 5, 60, 7, false}, {24, 4, 16, 3, false},
                 {301, 7, 200, 5, true}};
    for (auto& f : formats)
        for (auto& sz : sizes)
            for (int mode : {KSLCOM_SCALE_BILINEAR, KSLCOM_SCALE_AREA, KSLCOM_SCALE_BICUBIC}) {
                int w = sz.w, h = sz.h, dw = sz.dw, dh = sz.dh;
                if (f.even) {
                    w &= ~1;
                    dw &= ~1;
                    h = (h + 1) & ~1;
                    dh = (dh + 1) & ~1;
                }
                bool holds = f.code == KSLCOM_ARGB32 && sz.argb_holds && mode != KSLCOM_SCALE_BICUBIC;
                expect_scale_matches(f.code, w, h, dw, dh, mode, unsigned(w * 17 + dw + mode),
                                     [&](kslcom_scaler* scaler, const std::string& what) {
                                         if (holds) {
                                             EXPECT_LT(0, kslcom_simd_hscale_span(scaler->sws,
                                                                                  scaler->sws->h_lum.coeff))
                                                 << what;
                                         }
                                     });
            }
}

// Exact halving in both directions with the bilinear and area filters runs
// whole frames at once: every layout that takes it, destination sizes
// around its blocks (32 bytes of a row, four rows of the bilinear kernel)
// from 4 chroma samples on (fewer take other filters). The context must
// hold the frame plan, or the comparison proves nothing.
TEST(Simd, HalvingMatchesScalar)
{
    struct Format {
        uint32_t code;
        bool even;
    } formats[] = {{KSLCOM_I420, true}, {KSLCOM_YV12, true}, {KSLCOM_NV12, true}, {KSLCOM_Y8, false},
                   {KSLCOM_ARGB32, false}};
    const int sizes[][2] = {{8, 8},   {9, 9},   {15, 11}, {16, 9},  {17, 8},  {31, 13}, {32, 13},
                            {33, 10}, {34, 10}, {63, 8}, {65, 9}, {66, 14}, {97, 17}};
    for (auto& f : formats)
        for (auto& sz : sizes)
            for (int mode : {KSLCOM_SCALE_BILINEAR, KSLCOM_SCALE_AREA}) {
                int dw = sz[0], dh = sz[1];
                if (f.even) {
                    dw = (dw + 1) & ~1;
                    dh = (dh + 1) & ~1;
                }
                expect_scale_matches(f.code, 2 * dw, 2 * dh, dw, dh, mode, unsigned(dw * 7 + dh + mode),
                                     [](kslcom_scaler* scaler, const std::string& what) {
                                         EXPECT_NE(nullptr, scaler->sws ? scaler->sws->simd_frame : nullptr)
                                             << what;
                                     });
            }
}

// ARGB32 rows at 3:2 whose bilinear and area filters repeat every two output
// pixels take the 3:2 form between the row's ends: rows of a few periods and
// of a whole 1080p line, odd widths, ends that leave part of a period to the
// plan's blocks. Rows that do not repeat so (not 3:2, bicubic taps, the
// narrowest rows) must fall back to the other forms with the same bytes. The
// luma plan must hold the form exactly where expected, or the comparison
// proves nothing.
TEST(Simd, PeriodHorizontalMatchesScalar)
{
    struct Size {
        int w, h, dw, dh;
        bool periodic; // at 3:2 for the bilinear and area filters
    } sizes[] = {{96, 7, 64, 5, true},   {99, 6, 66, 4, true},   {195, 5, 130, 3, true}, {147, 4, 98, 5, true},
                 {1920, 5, 1280, 3, true}, {1923, 3, 1282, 2, true}, {48, 5, 32, 3, false}, {24, 4, 16, 3, false},
                 {301, 6, 200, 4, false}, {96, 5, 72, 4, false}, {100, 4, 64, 3, false}, {64, 5, 96, 7, false}};
    for (auto& sz : sizes)
        for (int mode : {KSLCOM_SCALE_BILINEAR, KSLCOM_SCALE_AREA, KSLCOM_SCALE_BICUBIC}) {
            bool holds = sz.periodic && mode != KSLCOM_SCALE_BICUBIC;
            expect_scale_matches(KSLCOM_ARGB32, sz.w, sz.h, sz.dw, sz.dh, mode, unsigned(sz.w * 13 + sz.dw + mode),
                                 [&](kslcom_scaler* scaler, const std::string& what) {
                                     if (!(kslcom_cpu_features() & KSLCOM_CPU_AVX2))
                                         return;
                                     int periods = kslcom_simd_hscale_period(scaler->sws, scaler->sws->h_lum.coeff);
                                     EXPECT_EQ(holds, periods > 0) << what << " periods " << periods;
                                 });
        }
}

// The bilinear halving filters each source row once, finishing an output
// row from the sums the pass before left in a line (ARGB32 two output rows a
// pass), and the ARGB32 area halving goes two output rows a pass: rows whose
// blocked middle (the bilinear rows leave a pixel at each end) is a pixel
// short of a block (those rows go pixel by pixel), one block (its last block
// is its first), one more pixel (the last block overlaps the one before) and
// two blocks and one; frames from four rows, a pass of two rows left over
// on odd heights.
TEST(Simd, HalvingRowPairsMatchScalar)
{
    struct Case {
        uint32_t code;
        int mode;
        std::vector<int> widths, heights;
    } cases[] = {
        {KSLCOM_Y8, KSLCOM_SCALE_BILINEAR, {33, 34, 35, 67}, {4, 5, 6, 11}},
        {KSLCOM_ARGB32, KSLCOM_SCALE_BILINEAR, {9, 10, 11, 19}, {4, 5, 6, 11}},
        {KSLCOM_ARGB32, KSLCOM_SCALE_AREA, {8, 9, 17}, {4, 5, 6, 11}},
        {KSLCOM_NV12, KSLCOM_SCALE_BILINEAR, {34, 36, 38}, {8, 10, 12}}, // chroma 17, 18, 19 pixels of 2 bytes
        {KSLCOM_I420, KSLCOM_SCALE_BILINEAR, {66, 68, 70}, {8, 10, 12}}, // chroma 33, 34, 35
    };
    for (auto& c : cases)
        for (int dw : c.widths)
            for (int dh : c.heights)
                expect_scale_matches(c.code, 2 * dw, 2 * dh, dw, dh, c.mode, unsigned(dw * 13 + dh + c.mode),
                                     [](kslcom_scaler* scaler, const std::string& what) {
                                         EXPECT_NE(nullptr, scaler->sws ? scaler->sws->simd_frame : nullptr)
                                             << what;
                                     });
}

// The box average's lines shrinking by 2 or less from two-line blends run
// by a plan of one period of the geometry: ratios of short periods (3:2,
// 4:3, 5:4, 7:4, 8:5, 16:9, 2:1), lines shorter than a register and long
// ones, each kind of vertical step that blends two lines.
TEST(Simd, BoxShrinkMatchesScalar)
{
    const int sizes[][4] = {{3, 5, 2, 3},    {12, 9, 8, 6},    {45, 20, 30, 10}, {64, 12, 48, 9},
                            {100, 11, 80, 7}, {70, 8, 40, 5},   {96, 30, 60, 17}, {160, 18, 90, 10},
                            {202, 6, 101, 3}, {30, 4, 20, 7},   {33, 4, 22, 4}};
    for (uint32_t code : {KSLCOM_Y8, KSLCOM_RGB24, KSLCOM_BGR24})
        for (auto& sz : sizes) {
            int w = sz[0], h = sz[1], dw = sz[2], dh = sz[3], px = code == KSLCOM_Y8 ? 1 : 3;
            kslcom_box_plan plan;
            EXPECT_EQ(1, kslcom_simd_box_plan(&plan, w, dw, px)) << w << " -> " << dw;
            expect_scale_matches(code, w, h, dw, dh, KSLCOM_SCALE_BOX, unsigned(w + 3 * dw + px),
                                 [](kslcom_scaler*, const std::string&) {});
        }
}

// The box kernel's quotients come from a float inverse and are corrected by
// one either way: lines whose float quotient is one too low (a flat 255,
// 41 -> 32 pixels blended 1 : 1) and one too high (pixel 1 of 255 -> 128
// blended 128 : 99, its sum one below a multiple of the divisor).
TEST(Simd, BoxShrinkQuotientsAreExact)
{
    struct Line {
        int w, d, w1, w2;
        Bytes l0, l1;
    } lines[] = {{41, 32, 1, 1, Bytes(41, 255), Bytes(41, 255)},
                 {255, 128, 128, 99, Bytes(255, 0), Bytes(255, 0)}};
    const uint8_t top[] = {202, 255, 255}, bottom[] = {243, 228, 0};
    std::copy(top, top + 3, lines[1].l0.begin() + 1);
    std::copy(bottom, bottom + 3, lines[1].l1.begin() + 1);
    for (auto& l : lines) {
        Bytes src = l.l0;
        src.insert(src.end(), l.l1.begin(), l.l1.end());
        expect_all_levels_match(
            [&](uint8_t* d, const uint8_t* s) {
                kslcom_box_plan plan;
                ASSERT_EQ(1, kslcom_simd_box_plan(&plan, l.w, l.d, 1));
                if (!kslcom_simd_box_shrink(&plan, d, s, s + l.w, uint32_t(l.w1), uint32_t(l.w2)))
                    kslcom_scale_average_line_y8_2(s, d, l.w, l.d, l.w1, l.w2, size_t(l.w));
            },
            src, size_t(l.d), std::to_string(l.w) + " -> " + std::to_string(l.d));
    }
}

} // namespace

#endif
