// kslcom_scale: refusals and size checks, the copy of equal sizes, the
// choice of path, the line scalers' exact rules, the scaler's kept context,
// and every kind and layout against a floating-point reference scaler.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "kslcom_scale.h"

namespace {

typedef std::vector<uint8_t> Bytes;

struct ScalerDeleter {
    void operator()(kslcom_scaler* s) const { kslcom_scaler_destroy(s); }
};
typedef std::unique_ptr<kslcom_scaler, ScalerDeleter> Scaler;

Scaler make_scaler()
{
    Scaler s(kslcom_scaler_create());
    EXPECT_NE(nullptr, s.get());
    return s;
}

uint32_t with_mode(uint32_t format, int mode)
{
    return (format & ~KSLCOM_SCALE_MASK) | uint32_t(mode) << KSLCOM_SCALE_SHIFT;
}

// Image bytes as the scaler lays them out: whole lines (RGB4 rounds up).
size_t image_bytes(uint32_t format, int w, int h)
{
    return size_t(h) * size_t(kslcom_scale_line_bytes(w, kslcom_format_bpp(format)));
}

// A buffer whose image starts at an odd address and is followed by guard
// bytes, so that a write past it shows.
struct Buffer {
    static const size_t kGuard = 32;
    Bytes mem;
    size_t off, n;
    Buffer(size_t bytes, size_t offset, uint8_t fill) : mem(bytes + offset + kGuard, fill), off(offset), n(bytes) {}
    uint8_t* data() { return mem.data() + off; }
    Bytes bytes() const { return Bytes(mem.begin() + off, mem.begin() + off + n); }
    bool guard_intact(uint8_t fill) const
    {
        return std::all_of(mem.begin() + off + n, mem.end(), [fill](uint8_t b) { return b == fill; }) &&
               std::all_of(mem.begin(), mem.begin() + off, [fill](uint8_t b) { return b == fill; });
    }
};

kslcom_image image_of(uint8_t* data, size_t size, int w, int h, uint32_t format)
{
    return kslcom_image{data, uint32_t(size), w, h, format};
}

// Scales into a fresh buffer of exactly the image's size; empty on refusal.
Bytes scale(kslcom_scaler* s, const Bytes& src, int w, int h, uint32_t format, int dw, int dh, size_t offset = 1)
{
    Buffer in(src.size(), offset, 0), out(image_bytes(format, dw, dh), offset + 2, 0x5A);
    std::copy(src.begin(), src.end(), in.data());
    kslcom_image a = image_of(in.data(), src.size(), w, h, format), b = image_of(out.data(), out.n, dw, dh, 0);
    if (!kslcom_scale(s, &a, &b))
        return Bytes();
    EXPECT_TRUE(out.guard_intact(0x5A)) << "wrote outside the destination";
    EXPECT_EQ(dw, b.width);
    EXPECT_EQ(dh, b.height);
    return out.bytes();
}

Bytes scale(const Bytes& src, int w, int h, uint32_t format, int dw, int dh, size_t offset = 1)
{
    Scaler s = make_scaler();
    return scale(s.get(), src, w, h, format, dw, dh, offset);
}

bool planar420(uint32_t f)
{
    uint32_t code = f & KSLCOM_FORMAT_CODE_MASK;
    return code == KSLCOM_I420 || code == KSLCOM_YV12 || code == KSLCOM_NV12;
}

Bytes noise(size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    Bytes b(n);
    for (auto& x : b)
        x = uint8_t(rng());
    return b;
}

const uint32_t kAllFormats[] = {KSLCOM_RGB4, KSLCOM_RGB8, KSLCOM_RGB16, KSLCOM_RGB24, KSLCOM_YUY2,
                                KSLCOM_YV12, KSLCOM_2VUY, KSLCOM_BGR16, KSLCOM_Y8,   KSLCOM_BGR24,
                                KSLCOM_I420, KSLCOM_ARGB32, KSLCOM_NV12};

// ---- entry point ----

TEST(Scale, Refusals)
{
    Scaler s = make_scaler();
    Bytes src(4096, 7), dst(4096, 0x33);
    struct {
        const char* name;
        uint32_t format;
        int w, h, dw, dh;
        size_t src_size, dst_size;
    } cases[] = {
        {"compressed", KSLCOM_COMPRESSED_YUY2, 4, 4, 8, 8, 4096, 4096},
        {"unknown code", 0xE00, 4, 4, 8, 8, 4096, 4096},
        {"zero width", KSLCOM_RGB24, 0, 4, 8, 8, 4096, 4096},
        {"negative height", KSLCOM_RGB24, 4, -4, 8, 8, 4096, 4096},
        {"zero destination", KSLCOM_RGB24, 4, 4, 8, 0, 4096, 4096},
        {"odd YUY2 destination", KSLCOM_YUY2, 640 / 10, 4, 639 / 10, 4, 4096, 4096},
        {"odd 2VUY source", KSLCOM_2VUY, 5, 4, 8, 4, 4096, 4096},
        {"odd I420 height", KSLCOM_I420, 8, 5, 16, 8, 4096, 4096},
        {"odd NV12 width", KSLCOM_NV12, 8, 4, 15, 8, 4096, 4096},
        {"short source", KSLCOM_RGB24, 10, 10, 8, 8, 299, 4096},
        {"short destination", KSLCOM_RGB24, 10, 10, 8, 8, 4096, 191},
        // RGB4 lines are whole bytes: 3 lines of 3 pixels take 6 bytes, not 4.
        {"RGB4 odd width short", KSLCOM_RGB4, 3, 3, 5, 3, 5, 4096},
        {"I420 nearest", with_mode(KSLCOM_I420, 0), 8, 8, 16, 16, 4096, 4096},
        {"ARGB32 mode 13", with_mode(KSLCOM_ARGB32, 13), 8, 8, 16, 16, 4096, 4096},
        {"NV12 mode 15", with_mode(KSLCOM_NV12, 15), 8, 8, 16, 16, 4096, 4096},
        {"filter destination below 8", with_mode(KSLCOM_RGB24, 4), 16, 4, 7, 4, 4096, 4096},
        {"filter destination above 4096", with_mode(KSLCOM_Y8, 4), 16, 1, 4097, 1, 4096, 4097},
        {"filter source below 4", with_mode(KSLCOM_RGB24, 4), 3, 4, 8, 4, 4096, 4096},
    };
    for (auto& c : cases) {
        kslcom_image a = image_of(src.data(), c.src_size, c.w, c.h, c.format);
        kslcom_image b = image_of(dst.data(), c.dst_size, c.dw, c.dh, 0x1234);
        EXPECT_EQ(0, kslcom_scale(s.get(), &a, &b)) << c.name;
        EXPECT_EQ(Bytes(4096, 0x33), dst) << c.name;
    }
    kslcom_image a = image_of(src.data(), 4096, 4, 4, KSLCOM_RGB24), b = image_of(dst.data(), 4096, 8, 8, 0);
    EXPECT_EQ(0, kslcom_scale(nullptr, &a, &b));
    a.data = nullptr;
    EXPECT_EQ(0, kslcom_scale(s.get(), &a, &b));
    a.data = src.data();
    b.data = nullptr;
    EXPECT_EQ(0, kslcom_scale(s.get(), &a, &b));
    kslcom_scaler_destroy(nullptr);
}

// Sizes are signed 32-bit: their products are checked in 64 bits before any
// buffer is touched, so none wraps into a small figure.
TEST(Scale, SizeProductsDoNotWrap)
{
    Scaler s = make_scaler();
    Bytes small(64, 9), out(64, 0x33);
    struct {
        uint32_t format;
        int w, h, dw, dh;
    } cases[] = {
        {KSLCOM_Y8, 65536, 65536, 2, 2},          // w x h = 2^32
        {KSLCOM_RGB24, 0x40000000, 4, 2, 2},      // w x 3 passes 2^31
        {KSLCOM_ARGB32, 0x7FFFFFFF, 0x7FFFFFFF, 2, 2},
        {KSLCOM_Y8, 2, 2, 0x10000, 0x10001},      // destination product
        {KSLCOM_I420, 0x7FFFFFFE, 2, 2, 2},
        {with_mode(KSLCOM_Y8, 2), 2, 2, 0x7FFFFFFF, 3},
        {with_mode(KSLCOM_RGB24, 4), 16, 0x7FFFFFFF, 16, 2},
    };
    for (auto& c : cases) {
        kslcom_image a = image_of(small.data(), 64, c.w, c.h, c.format);
        kslcom_image b = image_of(out.data(), 64, c.dw, c.dh, 0);
        EXPECT_EQ(0, kslcom_scale(s.get(), &a, &b)) << c.w << "x" << c.h << " -> " << c.dw << "x" << c.dh;
        EXPECT_EQ(Bytes(64, 0x33), out);
        EXPECT_EQ(Bytes(64, 9), small);
    }
}

TEST(Scale, EqualSizesCopyInEveryMode)
{
    for (uint32_t f : kAllFormats)
        for (int mode : {0, 1, 2, 4, 12, 15}) {
            int w = (f == KSLCOM_YUY2 || f == KSLCOM_2VUY || planar420(f)) ? 6 : 5, h = 4;
            Bytes src = noise(image_bytes(f, w, h), f + mode);
            Bytes out = scale(src, w, h, with_mode(f, mode), w, h);
            // Whole lines: an odd RGB4 line keeps its last pixel.
            ASSERT_EQ(src.size(), out.size()) << std::hex << f << " mode " << mode;
            EXPECT_EQ(src, out) << std::hex << f << " mode " << mode;
        }
}

TEST(Scale, DestinationFormatWord)
{
    Scaler s = make_scaler();
    Bytes src(16 * 3, 1), dst(8 * 3, 0);
    // Rotation and bottom-up bits stay, the mode and bits 22-30 go.
    uint32_t word = KSLCOM_RGB24 | 0x7FFF0000u | KSLCOM_BOTTOM_UP;
    kslcom_image a = image_of(src.data(), src.size(), 16, 1, word), b = image_of(dst.data(), dst.size(), 8, 1, 0xFFFFFFFF);
    EXPECT_EQ(1, kslcom_scale(s.get(), &a, &b));
    EXPECT_EQ(KSLCOM_RGB24 | 0x00300000u | KSLCOM_BOTTOM_UP, b.format);
    // A refusal after the size checks has already set it, pixels untouched.
    Bytes big(4097 * 3, 0x44);
    a = image_of(src.data(), src.size(), 16, 1, with_mode(KSLCOM_RGB24, 4) | 0x00100000u);
    b = image_of(big.data(), big.size(), 4097, 1, 0);
    EXPECT_EQ(0, kslcom_scale(s.get(), &a, &b));
    EXPECT_EQ(KSLCOM_RGB24 | 0x00100000u, b.format);
    EXPECT_EQ(Bytes(big.size(), 0x44), big);
}

// Mode 1 and 2 on the formats the line scalers do not handle are the point
// and area filters; on YUY2 mode 2 is nearest pixel.
TEST(Scale, ModeChoice)
{
    for (uint32_t f : {KSLCOM_I420, KSLCOM_YV12, KSLCOM_NV12, KSLCOM_ARGB32}) {
        Bytes src = noise(image_bytes(f, 20, 14), f);
        EXPECT_EQ(scale(src, 20, 14, with_mode(f, 7), 12, 8), scale(src, 20, 14, with_mode(f, 1), 12, 8));
        EXPECT_EQ(scale(src, 20, 14, with_mode(f, 8), 12, 8), scale(src, 20, 14, with_mode(f, 2), 12, 8));
        EXPECT_FALSE(scale(src, 20, 14, with_mode(f, 8), 12, 8).empty());
    }
    Bytes yuy2 = noise(image_bytes(KSLCOM_YUY2, 20, 7), 3);
    EXPECT_EQ(scale(yuy2, 20, 7, with_mode(KSLCOM_YUY2, 0), 12, 5), scale(yuy2, 20, 7, with_mode(KSLCOM_YUY2, 2), 12, 5));
    for (int mode : {1, 13, 14, 15})
        EXPECT_EQ(scale(yuy2, 20, 7, with_mode(KSLCOM_YUY2, 0), 12, 5),
                  scale(yuy2, 20, 7, with_mode(KSLCOM_YUY2, mode), 12, 5));
}

TEST(Scale, KeepsItsFilterContext)
{
    Scaler s = make_scaler();
    Bytes src = noise(image_bytes(KSLCOM_I420, 32, 16), 1);
    Bytes first = scale(s.get(), src, 32, 16, with_mode(KSLCOM_I420, 1), 16, 8);
    kslcom_sws_context* ctx = s->sws;
    ASSERT_NE(nullptr, ctx);
    EXPECT_EQ(first, scale(s.get(), src, 32, 16, with_mode(KSLCOM_I420, 1), 16, 8));
    EXPECT_EQ(ctx, s->sws);
    EXPECT_EQ(uint32_t(with_mode(KSLCOM_I420, 7)), s->format);
    // Any flag bit of the word rebuilds it, as does a new geometry.
    scale(s.get(), src, 32, 16, with_mode(KSLCOM_I420, 1) | KSLCOM_BOTTOM_UP, 16, 8);
    EXPECT_NE(nullptr, s->sws);
    EXPECT_EQ(uint32_t(with_mode(KSLCOM_I420, 7) | KSLCOM_BOTTOM_UP), s->format);
    scale(s.get(), src, 32, 16, with_mode(KSLCOM_I420, 1) | KSLCOM_BOTTOM_UP, 16, 4);
    EXPECT_EQ(4, s->sws->dst_h);
    // The line scalers drop a kept context and never make one.
    Bytes rgb = noise(image_bytes(KSLCOM_RGB24, 32, 16), 2);
    scale(s.get(), rgb, 32, 16, with_mode(KSLCOM_RGB24, 2), 16, 8);
    EXPECT_EQ(nullptr, s->sws);
}

// ---- line scalers, exact rules ----

TEST(ScaleBox, Y8LineExamples)
{
    Bytes line = {10, 20, 30, 40};
    EXPECT_EQ((Bytes{15, 35}), scale(line, 4, 1, with_mode(KSLCOM_Y8, 2), 2, 1));
    // (128 x 10 + 42 x 20) / 170, (86 x 20 + 85 x 30) / 171, (43 x 30 + 128 x 40) / 171
    EXPECT_EQ((Bytes{12, 24, 37}), scale(line, 4, 1, with_mode(KSLCOM_Y8, 2), 3, 1));
    // 2 lines to 3: the middle one is the mean.
    Bytes two = {10, 200, 20, 100};
    EXPECT_EQ((Bytes{10, 200, 15, 150, 20, 100}), scale(two, 2, 2, with_mode(KSLCOM_Y8, 2), 2, 3));
}

// Pixel of a growing line by the run rule: destination p comes from the
// source pixel i with (i x D) / W <= p < ((i + 1) x D) / W.
int64_t run_source(int64_t p, int64_t W, int64_t D)
{
    int64_t i = p * W / D;
    while ((i + 1) * D / W <= p)
        i++;
    while (i * D / W > p)
        i--;
    return i;
}

int64_t nearest_source(int64_t p, int64_t W, int64_t D)
{
    return D < W ? p * W / D : D > W ? run_source(p, W, D) : p;
}

int nibble(const Bytes& b, int64_t p)
{
    return (p & 1) ? b[p / 2] & 15 : b[p / 2] >> 4;
}

// The nearest-pixel rules, pixel by pixel, over every line scaler and a
// range of ratios both ways, vertical mapping included.
TEST(ScaleNearest, MatchesTheRulesPixelByPixel)
{
    const int sizes[][4] = {{7, 5, 3, 2}, {3, 2, 7, 5}, {8, 6, 8, 6}, {9, 4, 8, 9}, {10, 10, 31, 3}, {31, 3, 10, 10},
                            {1, 1, 9, 5}, {9, 5, 1, 1}, {2, 7, 1, 11}, {64, 2, 63, 1}};
    for (uint32_t f : {KSLCOM_RGB4, KSLCOM_RGB8, KSLCOM_Y8, KSLCOM_RGB16, KSLCOM_BGR16, KSLCOM_RGB24, KSLCOM_BGR24,
                       KSLCOM_YUY2, KSLCOM_2VUY})
        for (auto& sz : sizes) {
            int W = sz[0], H = sz[1], D = sz[2], E = sz[3];
            bool pairs = f == KSLCOM_YUY2 || f == KSLCOM_2VUY;
            if (pairs) {
                W = (W + 1) & ~1;
                D = (D + 1) & ~1;
            }
            Bytes src = noise(image_bytes(f, W, H), f * 7 + W);
            Bytes out = scale(src, W, H, with_mode(f, 0), D, E);
            ASSERT_EQ(image_bytes(f, D, E), out.size()) << std::hex << f;
            size_t sl = image_bytes(f, W, 1), dl = image_bytes(f, D, 1);
            int px = kslcom_format_bpp(f) / 8;
            for (int y = 0; y < E; y++) {
                Bytes s(src.begin() + nearest_source(y, H, E) * sl, src.begin() + (nearest_source(y, H, E) + 1) * sl);
                Bytes d(out.begin() + y * dl, out.begin() + (y + 1) * dl);
                std::string at = std::to_string(W) + "x" + std::to_string(H) + "->" + std::to_string(D) + "x" +
                                 std::to_string(E) + " format " + std::to_string(f) + " row " + std::to_string(y);
                for (int p = 0; p < D; p++) {
                    int64_t i = nearest_source(p, W, D);
                    if (f == KSLCOM_RGB4) {
                        ASSERT_EQ(nibble(s, i), nibble(d, p)) << at << " pixel " << p;
                    } else if (pairs) {
                        int o = f == KSLCOM_2VUY;
                        ASSERT_EQ(s[2 * i + o], d[2 * p + o]) << at << " luma " << p;
                        // Shrinking: chroma of the pixel's own source pair, U on even
                        // pixels, V on odd. Growing: the pair's chroma comes with its even pixel.
                        int64_t ci = D < W ? i : nearest_source(p & ~1, W, D);
                        int u = (D < W ? !(p & 1) : 1);
                        int64_t byte = 4 * (ci / 2) + (D < W ? (u ? 1 : 3) : ((p & 1) ? 3 : 1)) - o;
                        ASSERT_EQ(s[byte], d[2 * p + 1 - o]) << at << " chroma " << p;
                    } else {
                        for (int k = 0; k < px; k++)
                            ASSERT_EQ(s[px * i + k], d[px * p + k]) << at << " pixel " << p;
                    }
                }
                // An odd RGB4 line's spare nibble: zero when shrinking, the last pixel when growing.
                if (f == KSLCOM_RGB4 && (D & 1) && D != W) {
                    ASSERT_EQ(D < W ? 0 : nibble(d, D - 1), d[D / 2] & 15) << at;
                }
            }
        }
}

// ---- every kind and layout against a floating-point reference ----

enum Kind { FAST_BILINEAR, BILINEAR, BICUBIC, RAISED_COSINE, POINT, AREA, BICUBLIN, SINC, LANCZOS, SPLINE, KINDS };
const char* const kKindNames[KINDS] = {"fast bilinear", "bilinear", "bicubic", "raised cosine", "point",
                                       "area",          "bicublin", "sinc",    "lanczos",       "spline"};

const double kPi = 3.14159265358979323846;

// The scaler takes its sines from a table in steps of pi / 512: the angle is
// rounded to a step, the divisor is not (so near 0 the shape rises above 1).
double table_angle(double x)
{
    return kPi * std::floor(512 * x + 0.5) / 512;
}

double sinc(double x)
{
    return table_angle(x) == 0 ? 1.0 : std::sin(table_angle(x)) / (kPi * x);
}

double spline(double x)
{
    const double p = -2.196152422706632;
    double a = 1, b = 0, c = p, e = -p - 1;
    while (x > 1) {
        double nb = b + 2 * c + 3 * e, nc = c + 3 * e, ne = -b - 3 * c - 6 * e;
        x -= 1;
        a = 0;
        b = nb;
        c = nc;
        e = ne;
    }
    return ((e * x + c) * x + b) * x + a;
}

// The filter shapes; d is the distance in destination samples when
// shrinking, in source samples when growing.
double shape(Kind k, double d, double step)
{
    switch (k) {
    case BICUBIC: {
        const double C = 0.6;
        if (d < 1)
            return (12 - 6 * C) * d * d * d + (-18 + 6 * C) * d * d + 6;
        if (d < 2)
            return -6 * C * d * d * d + 30 * C * d * d - 48 * C * d + 24 * C;
        return 0;
    }
    case RAISED_COSINE:
        return table_angle(d) < kPi ? (1 + std::cos(table_angle(d))) / 2 : 0;
    case AREA:
        return std::min(1.0, std::max(0.0, 0.5 - step * (d - 0.5)));
    case SINC:
        return sinc(d);
    case LANCZOS:
        return d <= 3 ? sinc(d) * sinc(d / 3) : 0;
    case SPLINE:
        return spline(d);
    default: // bilinear
        return std::max(0.0, 1 - d);
    }
}

int size_factor(Kind k)
{
    switch (k) {
    case BICUBIC:
        return 4;
    case RAISED_COSINE:
        return 8;
    case AREA:
        return 1;
    case LANCZOS:
        return 6;
    case SINC:
    case SPLINE:
        return 20;
    default:
        return 2;
    }
}

int64_t step_of(int64_t src, int64_t dst)
{
    return ((src << 16) + dst / 2) / dst;
}

typedef std::vector<std::vector<std::pair<int, double>>> Taps;

// The taps of each destination sample: the windows and centres the scaler
// defines, weights from the shape in double precision, samples outside the
// source taken from its edge, rows normalised.
Taps reference_taps(Kind k, int W, int D)
{
    int64_t s = step_of(W, D);
    Taps taps(D);
    auto clamp = [W](int64_t j) { return int(std::min<int64_t>(std::max<int64_t>(j, 0), W - 1)); };
    for (int i = 0; i < D; i++) {
        auto& t = taps[i];
        if (std::llabs(s - 65536) < 10) {
            t.push_back({clamp(i), 1.0});
        } else if (k == POINT) {
            t.push_back({clamp((s / 2 + i * s) >> 16), 1.0});
        } else if (k == FAST_BILINEAR || (k == AREA && s <= 65536)) {
            double x = double(s / 2 - 32768 + i * s) / 65536.0, p = std::floor(x);
            t.push_back({clamp(int64_t(p)), 1 - (x - p)});
            t.push_back({clamp(int64_t(p) + 1), x - p});
        } else {
            int factor = size_factor(k);
            int64_t size = s <= 65536 ? 1 + factor : 1 + (int64_t(factor) * W + D - 1) / D;
            size = std::min<int64_t>(size, W - 2);
            int64_t x = s - 65536 + 2 * int64_t(i) * s, first = (x - (size - 2) * 65536) / 131072;
            double centre = double(x) / 131072.0, scale = s > 65536 ? double(D) / W : 1.0;
            for (int64_t j = first; j < first + size; j++)
                t.push_back({clamp(j), shape(k, std::fabs(j - centre) * scale, s / 65536.0)});
        }
        double sum = 0;
        for (auto& w : t)
            sum += w.second;
        for (auto& w : t)
            w.second /= sum;
    }
    return taps;
}

// One plane of channel values (0..255) in double precision.
struct Plane {
    int w = 0, h = 0;
    std::vector<double> v;
    Plane() {}
    Plane(int w_, int h_) : w(w_), h(h_), v(size_t(w_) * h_) {}
    double& at(int x, int y) { return v[size_t(y) * w + x]; }
    double at(int x, int y) const { return v[size_t(y) * w + x]; }
};

// How one channel is scaled: the kinds of its horizontal and vertical
// filters, the fast stage's position rule and chroma weight, and how its
// horizontal positions are reached.
struct ChannelRule {
    Kind h, v;
    int fast_hold = 2;        // fast stage: pixels held from the end
    double fast_scale = 1.0;  // fast stage: 127/128 where the weights sum to 127
    bool pair_chroma = false; // 4:2:2 fast chroma: positions of each pair's first pixel
};

Plane reference_plane(const Plane& src, int D, int E, const ChannelRule& rule, int luma_w)
{
    Plane mid(D, src.h), out(D, E);
    if (rule.h == FAST_BILINEAR) {
        // From the first pixel, 16.16 steps, held short of the end.
        int64_t s = rule.pair_chroma ? step_of(luma_w, 2 * D) : step_of(src.w, D);
        uint32_t last = uint32_t(rule.pair_chroma ? luma_w - 3 : src.w - rule.fast_hold) << 16;
        for (int y = 0; y < src.h; y++) {
            uint32_t x = 0;
            for (int i = 0; i < D; i++) {
                double pos = rule.pair_chroma ? x / 131072.0 : x / 65536.0;
                int p = int(pos);
                double f = pos - p;
                double a = src.at(p, y), b = src.at(std::min(p + 1, src.w - 1), y);
                mid.at(i, y) = (a + (b - a) * f) * rule.fast_scale;
                uint32_t adv = rule.pair_chroma ? 2 : 1;
                for (uint32_t n = 0; n < adv; n++)
                    x = x + uint32_t(s) < last ? x + uint32_t(s) : last;
            }
        }
    } else {
        Taps t = reference_taps(rule.h, src.w, D);
        for (int y = 0; y < src.h; y++)
            for (int i = 0; i < D; i++) {
                double acc = 0;
                for (auto& w : t[i])
                    acc += w.second * src.at(w.first, y);
                mid.at(i, y) = std::min(acc, 32767 / 128.0); // the ring's upper bound
            }
    }
    Taps t = reference_taps(rule.v, src.h, E);
    for (int j = 0; j < E; j++)
        for (int x = 0; x < D; x++) {
            double acc = 0;
            for (auto& w : t[j])
                acc += w.second * mid.at(x, w.first);
            out.at(x, j) = std::min(255.0, std::max(0.0, std::floor(acc + 0.5)));
        }
    return out;
}

// A format as channel planes: decoded from bytes, scaled, compared field
// by field (the bits an output keeps of each channel).
struct Channel {
    int wdiv = 1, hdiv = 1; // plane size: ceil(w / wdiv) x ceil(h / hdiv)
    bool chroma = false;    // uses the chroma filters
    int keep_bits = 8;      // bits the format keeps
};

struct FormatModel {
    uint32_t format;
    int layout;
    std::vector<Channel> channels;
    std::function<std::vector<Plane>(const Bytes&, int, int)> decode;
    bool even_w, even_h;
};

int rgb8_channel(int i, int ch)
{
    return ch == 0 ? (i >> 6) * 85 : ch == 1 ? ((i >> 3) & 7) * 36 : (i & 7) * 36;
}

int rgb4_channel(int n, int ch)
{
    return ch == 0 ? 255 * (n & 1) : ch == 1 ? 85 * ((n >> 1) & 3) : 255 * (n >> 3);
}

std::vector<Plane> packed_planes(const Bytes& b, int w, int h, const std::function<int(const uint8_t*, int, int)>& get,
                                 size_t line)
{
    std::vector<Plane> p(3, Plane(w, h));
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
            for (int ch = 0; ch < 3; ch++)
                p[ch].at(x, y) = get(b.data() + y * line, x, ch);
    return p;
}

std::vector<FormatModel> format_models()
{
    std::vector<FormatModel> m;
    Channel luma, c420{2, 2, true, 8}, c422{2, 1, true, 8};
    auto planar = [](bool nv12, bool yv12) {
        return [nv12, yv12](const Bytes& b, int w, int h) {
            std::vector<Plane> p = {Plane(w, h), Plane(w / 2, h / 2), Plane(w / 2, h / 2)};
            for (size_t i = 0; i < size_t(w) * h; i++)
                p[0].v[i] = b[i];
            size_t n = size_t(w / 2) * (h / 2);
            for (size_t i = 0; i < n; i++) {
                p[1].v[i] = nv12 ? b[size_t(w) * h + 2 * i] : b[size_t(w) * h + (yv12 ? n : 0) + i];
                p[2].v[i] = nv12 ? b[size_t(w) * h + 2 * i + 1] : b[size_t(w) * h + (yv12 ? 0 : n) + i];
            }
            return p;
        };
    };
    m.push_back({KSLCOM_I420, KSLCOM_SWS_I420, {luma, c420, c420}, planar(false, false), true, true});
    m.push_back({KSLCOM_YV12, KSLCOM_SWS_I420, {luma, c420, c420}, planar(false, true), true, true});
    m.push_back({KSLCOM_NV12, KSLCOM_SWS_NV12, {luma, c420, c420}, planar(true, false), true, true});
    m.push_back({KSLCOM_Y8, KSLCOM_SWS_Y8, {luma},
                 [](const Bytes& b, int w, int h) {
                     Plane p(w, h);
                     for (size_t i = 0; i < p.v.size(); i++)
                         p.v[i] = b[i];
                     return std::vector<Plane>{p};
                 },
                 false, false});
    for (int o : {0, 1})
        m.push_back({o ? uint32_t(KSLCOM_2VUY) : uint32_t(KSLCOM_YUY2), o ? KSLCOM_SWS_2VUY : KSLCOM_SWS_YUY2,
                     {luma, c422, c422},
                     [o](const Bytes& b, int w, int h) {
                         std::vector<Plane> p = {Plane(w, h), Plane(w / 2, h), Plane(w / 2, h)};
                         for (int y = 0; y < h; y++)
                             for (int x = 0; x < w; x++) {
                                 const uint8_t* r = b.data() + size_t(y) * 2 * w;
                                 p[0].at(x, y) = r[2 * x + o];
                                 if (!(x & 1)) {
                                     p[1].at(x / 2, y) = r[2 * x + 1 - o];
                                     p[2].at(x / 2, y) = r[2 * x + 3 - o];
                                 }
                             }
                         return p;
                     },
                     true, false});
    auto rgb = [](int px, int first) {
        return [px, first](const Bytes& b, int w, int h) {
            return packed_planes(b, w, h, [px, first](const uint8_t* r, int x, int ch) { return r[px * x + first + ch]; },
                                 size_t(px) * w);
        };
    };
    m.push_back({KSLCOM_RGB24, KSLCOM_SWS_RGB24, {luma, luma, luma}, rgb(3, 0), false, false});
    m.push_back({KSLCOM_BGR24, KSLCOM_SWS_BGR24, {luma, luma, luma}, rgb(3, 0), false, false});
    m.push_back({KSLCOM_ARGB32, KSLCOM_SWS_ARGB32, {luma, luma, luma}, rgb(4, 1), false, false});
    Channel b5{1, 1, false, 5}, b6{1, 1, false, 6};
    for (uint32_t f : {KSLCOM_RGB16, KSLCOM_BGR16})
        m.push_back({f, f == KSLCOM_RGB16 ? KSLCOM_SWS_RGB16 : KSLCOM_SWS_BGR16, {b5, b6, b5},
                     [](const Bytes& b, int w, int h) {
                         return packed_planes(b, w, h,
                                              [](const uint8_t* r, int x, int ch) {
                                                  int v = r[2 * x] | r[2 * x + 1] << 8;
                                                  return ch == 0 ? (v >> 11) << 3 : ch == 1 ? ((v >> 5) & 63) << 2 : (v & 31) << 3;
                                              },
                                              size_t(2) * w);
                     },
                     false, false});
    Channel r2{1, 1, false, 2}, g3{1, 1, false, 3}, b3{1, 1, false, 3};
    m.push_back({KSLCOM_RGB8, KSLCOM_SWS_RGB8, {r2, g3, b3},
                 [](const Bytes& b, int w, int h) {
                     return packed_planes(b, w, h, [](const uint8_t* r, int x, int ch) { return rgb8_channel(r[x], ch); },
                                          size_t(w));
                 },
                 false, false});
    Channel r1{1, 1, false, 1}, g2{1, 1, false, 2}, b1{1, 1, false, 1};
    m.push_back({KSLCOM_RGB4, KSLCOM_SWS_RGB4, {r1, g2, b1},
                 [](const Bytes& b, int w, int h) {
                     return packed_planes(b, w, h,
                                          [](const uint8_t* r, int x, int ch) {
                                              int n = (x & 1) ? r[x / 2] & 15 : r[x / 2] >> 4;
                                              return rgb4_channel(n, ch);
                                          },
                                          size_t((w + 1) / 2));
                 },
                 false, false});
    return m;
}

// A smooth picture with a hard-edged block and a band of noise: enough
// to meet every filter lobe, within the values each format can hold.
Bytes test_picture(const FormatModel& fm, int w, int h, unsigned seed)
{
    Bytes b(image_bytes(fm.format, w, h));
    std::mt19937 rng(seed);
    for (size_t i = 0; i < b.size(); i++) {
        size_t row = i / std::max<size_t>(1, image_bytes(fm.format, w, 1));
        double v = 128 + 70 * std::sin(0.37 * double(i % 97) + 0.5 * double(row)) + 40 * std::cos(0.11 * double(i));
        if ((row / 3) % 4 == 1)
            v = double(rng() & 0xFF);
        b[i] = uint8_t(std::min(255.0, std::max(0.0, v)));
    }
    return b;
}

struct Geometry {
    int w, h, dw, dh;
};

// Largest difference per kind seen over the formats, layouts and sizes.
struct Worst {
    int diff = 0;
    std::string where;
};

TEST(ScaleReference, EveryKindAndLayout)
{
    const Geometry even[] = {{38, 26, 22, 14}, {22, 14, 46, 34}, {50, 30, 36, 42}, {12, 12, 8, 60}};
    const Geometry odd[] = {{37, 29, 23, 17}, {23, 17, 41, 31}, {45, 21, 17, 39}, {9, 7, 61, 5}};
    // Bounds on the largest difference from the reference, in the units the
    // format keeps of a channel: the filters in 16-bit fixed point, the box
    // and fast bilinear weights in 1/128.
    const int bound[KINDS] = {2, 1, 1, 1, 0, 1, 1, 1, 1, 1};
    Worst worst[KINDS];

    for (const FormatModel& fm : format_models())
        for (int k = 0; k < KINDS; k++)
            for (const Geometry& g : (fm.even_w ? even : odd)) {
                int mode = KSLCOM_SCALE_FAST_BILINEAR + k;
                Bytes src = test_picture(fm, g.w, g.h, unsigned(fm.format + k));
                Bytes out = scale(src, g.w, g.h, with_mode(fm.format, mode), g.dw, g.dh, 1 + (k & 1) * 2);
                char name[16];
                snprintf(name, sizeof name, "0x%X", fm.format);
                std::string where = std::string(kKindNames[k]) + " format " + name + " " +
                                    std::to_string(g.w) + "x" + std::to_string(g.h) + "->" + std::to_string(g.dw) +
                                    "x" + std::to_string(g.dh);
                ASSERT_FALSE(out.empty()) << where;
                std::vector<Plane> in = fm.decode(src, g.w, g.h), got = fm.decode(out, g.dw, g.dh);
                int diff = 0;
                for (size_t c = 0; c < fm.channels.size(); c++) {
                    const Channel& ch = fm.channels[c];
                    ChannelRule rule;
                    rule.h = rule.v = Kind(k);
                    if (Kind(k) == BICUBLIN)
                        rule.h = rule.v = ch.chroma ? BILINEAR : BICUBIC;
                    bool p422 = fm.layout == KSLCOM_SWS_YUY2 || fm.layout == KSLCOM_SWS_2VUY;
                    if (p422) {
                        rule.v = Kind(k) == BICUBLIN ? BICUBIC : Kind(k); // 4:2:2 rows use the luma vertical filter
                        rule.fast_hold = 3;
                        if (ch.chroma) {
                            rule.pair_chroma = true;
                            rule.fast_scale = 127.0 / 128.0;
                        }
                    }
                    if (ch.chroma && fm.layout == KSLCOM_SWS_I420)
                        rule.fast_scale = 127.0 / 128.0;
                    int cw = (g.dw + ch.wdiv - 1) / ch.wdiv, chh = (g.dh + ch.hdiv - 1) / ch.hdiv;
                    Plane ref = reference_plane(in[c], cw, chh, rule, g.w);
                    // An odd RGB4 line's last pixel is not written.
                    int written = fm.format == KSLCOM_RGB4 ? cw & ~1 : cw;
                    for (int y = 0; y < chh; y++)
                        for (int x = 0; x < written; x++) {
                            int shift = 8 - ch.keep_bits;
                            int d = std::abs((int(ref.at(x, y)) >> shift) - (int(got[c].at(x, y)) >> shift));
                            diff = std::max(diff, d);
                        }
                }
                if (fm.format == KSLCOM_ARGB32) {
                    for (int i = 0; i < g.dw * g.dh; i++)
                        ASSERT_EQ(255, out[4 * i]) << where << " alpha";
                }
                if (diff > worst[k].diff || worst[k].where.empty())
                    worst[k] = {diff, where};
                EXPECT_LE(diff, bound[k]) << where;
            }
    for (int k = 0; k < KINDS; k++)
        printf("largest difference from the reference, %-13s %d (bound %d; %s)\n", kKindNames[k], worst[k].diff,
               bound[k], worst[k].where.c_str());
}

// Box averages against exact area averages, Y8 and the 24-bit formats, on
// noise. Weights are whole 1/128 parts of a pixel, rounded down, in each
// direction (each worth up to 255 / 128 next to a jump of 255), and the
// average is rounded down: at most 4 from the exact average.
TEST(ScaleReference, BoxAverage)
{
    const Geometry sizes[] = {{37, 29, 23, 17}, {23, 17, 41, 31}, {45, 21, 17, 39}, {40, 30, 20, 10},
                              {12, 8, 36, 24}, {1, 1, 7, 5},     {50, 3, 1, 1},    {7, 200, 3, 9}};
    int worst = 0;
    for (uint32_t f : {KSLCOM_Y8, KSLCOM_RGB24, KSLCOM_BGR24})
        for (auto& g : sizes) {
            int px = f == KSLCOM_Y8 ? 1 : 3;
            Bytes src = noise(size_t(px) * g.w * g.h, f + g.w);
            Bytes out = scale(src, g.w, g.h, with_mode(f, 2), g.dw, g.dh, 3);
            ASSERT_FALSE(out.empty());
            for (int y = 0; y < g.dh; y++)
                for (int x = 0; x < g.dw; x++)
                    for (int c = 0; c < px; c++) {
                        // The destination pixel's footprint in source pixels.
                        double x0 = double(x) * g.w / g.dw, x1 = double(x + 1) * g.w / g.dw;
                        double y0 = double(y) * g.h / g.dh, y1 = double(y + 1) * g.h / g.dh, sum = 0, area = 0;
                        for (int sy = int(y0); sy < std::min(g.h, int(std::ceil(y1))); sy++)
                            for (int sx = int(x0); sx < std::min(g.w, int(std::ceil(x1))); sx++) {
                                double a = (std::min(x1, sx + 1.0) - std::max(x0, double(sx))) *
                                           (std::min(y1, sy + 1.0) - std::max(y0, double(sy)));
                                sum += a * src[(size_t(sy) * g.w + sx) * px + c];
                                area += a;
                            }
                        int d = std::abs(int(std::lround(sum / area)) - out[(size_t(y) * g.dw + x) * px + c]);
                        worst = std::max(worst, d);
                        ASSERT_LE(d, 4) << g.w << "x" << g.h << "->" << g.dw << "x" << g.dh << " at " << x << ","
                                        << y;
                    }
        }
    printf("largest difference from exact box averages: %d (bound 4)\n", worst);
}

// Large factors both ways, and 1-pixel images where the paths allow them.
TEST(ScaleReference, LargeFactorsAndSinglePixels)
{
    // A 1 x 1 grey grows and shrinks to itself under the line scalers.
    for (uint32_t f : {KSLCOM_Y8, KSLCOM_RGB24, KSLCOM_BGR24})
        for (int mode : {0, 2}) {
            int px = f == KSLCOM_Y8 ? 1 : 3;
            Bytes one(px, 77);
            EXPECT_EQ(Bytes(size_t(px) * 1000 * 3, 77), scale(one, 1, 1, with_mode(f, mode), 1000, 3));
            EXPECT_EQ(Bytes(size_t(px) * 2 * 700, 77), scale(one, 1, 1, with_mode(f, mode), 2, 700));
            EXPECT_EQ(one, scale(Bytes(size_t(px) * 900 * 2, 77), 900, 2, with_mode(f, mode), 1, 1));
        }
    // A flat picture stays flat under every filter, by factors of about 250.
    struct {
        int w, h, dw, dh;
    } sizes[] = {{4, 6, 1024, 6}, {8, 4, 8, 1000}, {4090, 2, 17, 2}, {8, 1500, 8, 6}};
    for (int mode = 3; mode <= 12; mode++)
        for (auto& s : sizes) {
            Bytes flat(size_t(3) * s.w * s.h, 150);
            Bytes out = scale(flat, s.w, s.h, with_mode(KSLCOM_RGB24, mode), s.dw, s.dh);
            if (out.empty()) {
                // Only a shrink beyond 255 taps may be refused.
                EXPECT_TRUE(s.w > 255 * s.dw / 20 || s.h > 255 * s.dh / 20) << mode << " " << s.w << "->" << s.dw;
                continue;
            }
            EXPECT_EQ(Bytes(out.size(), 150), out) << "mode " << mode << " " << s.w << "x" << s.h;
        }
    // A 1-pixel width is the line scalers' alone: the filter needs 4 and 8.
    EXPECT_TRUE(scale(Bytes(3, 1), 1, 1, with_mode(KSLCOM_RGB24, 4), 8, 8).empty());
}

} // namespace
