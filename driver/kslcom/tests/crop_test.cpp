// Crop rectangles and cropping: normalisation rules, union and
// intersection, and the copied pixels of packed, planar and bottom-up images.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "kslcom.h"

// Found by argument lookup, so they live beside kslcom_rect.
static bool operator==(const kslcom_rect& a, const kslcom_rect& b)
{
    // Needed by EXPECT_EQ on rectangles. Position counts even when the size is zero, so an empty
    // result has to be 0, 0, 0, 0 to match.
    return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
}

// Lets gtest print readable rectangles, and the planar test streams one into its messages.
static std::ostream& operator<<(std::ostream& os, const kslcom_rect& r)
{
    return os << "(" << r.x << ", " << r.y << ", " << r.width << ", " << r.height << ")";
}

namespace {

typedef std::vector<uint8_t> Bytes;

TEST(CropNormalize, Rules)
{
    // The left edge rounds up to a multiple of 4 and the right edge rounds down. In planar formats
    // the top and bottom do the same with 2. For {1, 1, 10, 10} in I420, edges 1 and 11 become 4
    // and 8 across, 2 and 10 down, so the result is {4, 2, 4, 8}.
    struct {
        const char* name;
        kslcom_rect in;
        int w, h;
        uint32_t format;
        // An axis left with nothing falls back to the whole image on that axis alone: x = 5, width
        // 2 has edges 8 and 4 after rounding, so it becomes the full 640 while the height stays
        // 10.
        kslcom_rect out;
        // Zero is expected only for the image without pixels. Rectangles that miss the image still
        // succeed through the fallback.
        int result;
    } cases[] = {
        {"clipped at the top-left", {-10, -10, 100, 50}, 640, 480, KSLCOM_RGB24, {0, 0, 88, 40}, 1},
        {"planar alignment", {1, 1, 10, 10}, 640, 480, KSLCOM_I420, {4, 2, 4, 8}, 1},
        {"NV12 alignment", {1, 1, 10, 9}, 640, 480, KSLCOM_NV12 | KSLCOM_BOTTOM_UP, {4, 2, 4, 8}, 1},
        {"packed keeps odd lines", {1, 1, 10, 10}, 640, 480, KSLCOM_YUY2, {4, 1, 4, 10}, 1},
        {"empty is the whole image", {0, 0, 0, 0}, 640, 480, KSLCOM_RGB24, {0, 0, 640, 480}, 1},
        {"right of the image: whole width", {700, 0, 10, 10}, 640, 480, KSLCOM_RGB24, {0, 0, 640, 10}, 1},
        {"right edge rounded down", {0, 0, 638, 480}, 638, 480, KSLCOM_RGB24, {0, 0, 636, 480}, 1},
        {"too narrow after alignment", {5, 0, 2, 10}, 640, 480, KSLCOM_RGB24, {0, 0, 640, 10}, 1},
        {"edges that would wrap", {0x7FFFFFF0, 0x7FFFFFF0, 0x7FFFFFF0, 0x7FFFFFF0}, 640, 480, KSLCOM_RGB24,
         {0, 0, 640, 480}, 1},
        {"empty image", {0, 0, 10, 10}, 0, 0, KSLCOM_RGB24, {0, 0, 0, 0}, 0},
    };
    for (auto& c : cases) {
        // The function rewrites its argument, so it works on a copy of the table's input.
        kslcom_rect r = c.in;
        EXPECT_EQ(c.result, kslcom_crop_normalize_rect(&r, c.w, c.h, c.format)) << c.name;
        EXPECT_EQ(c.out, r) << c.name;
    }
}

TEST(CropRects, UnionAndIntersection)
{
    // The union is the bounding box, not the covered area: 30 x 15 = 450, although the two
    // rectangles cover only 200.
    kslcom_rect a{0, 0, 10, 10}, b{20, 5, 10, 10}, out{9, 9, 9, 9};
    EXPECT_EQ(450u, kslcom_rect_union(&out, &a, &b));
    EXPECT_EQ((kslcom_rect{0, 0, 30, 15}), out);
    // A negative width makes a rectangle empty. It is left out of the union, so its corner at 3, 3
    // does not matter.
    kslcom_rect neg{3, 3, -5, 10};
    EXPECT_EQ(100u, kslcom_rect_union(&out, &neg, &a));
    EXPECT_EQ(a, out);
    EXPECT_EQ(100u, kslcom_rect_union(nullptr, &a, nullptr));
    EXPECT_EQ(0u, kslcom_rect_union(&out, nullptr, &neg));
    EXPECT_EQ((kslcom_rect{0, 0, 0, 0}), out);

    // The right edge is exclusive: a ends at x = 10 where c begins, so they share nothing.
    kslcom_rect c{10, 0, 5, 5}, d{5, 5, 10, 10};
    // Nonzero values are put in first so that the clearing by an empty intersection can be seen.
    out = {1, 1, 1, 1};
    EXPECT_EQ(0u, kslcom_rect_intersect(&out, &a, &c));
    EXPECT_EQ((kslcom_rect{0, 0, 0, 0}), out);
    EXPECT_EQ(25u, kslcom_rect_intersect(&out, &a, &d));
    EXPECT_EQ((kslcom_rect{5, 5, 5, 5}), out);
    EXPECT_EQ(0u, kslcom_rect_intersect(nullptr, &a, nullptr));
    // Areas beyond 32 bits saturate instead of wrapping.
    kslcom_rect huge{0, 0, 0x7FFFFFFF, 0x7FFFFFFF};
    // The true area is close to 2^62, far beyond the 32-bit result.
    EXPECT_EQ(0xFFFFFFFFu, kslcom_rect_intersect(nullptr, &huge, &huge));
}

// Bytes that differ from their neighbours, so a wrong offset shows.
Bytes numbered(size_t n)
{
    Bytes b(n);
    // Neighbours differ by 7 or 8. The division shifts the pattern every 251 bytes, so it does not
    // simply repeat after 256: byte 0 is 0 and byte 256 is 1.
    for (size_t i = 0; i < n; i++)
        b[i] = uint8_t(i * 7 + i / 251);
    return b;
}

// The rectangle of a W x H plane of bpp-byte pixels, row by row.
Bytes cut(const Bytes& img, size_t offset, int W, int x, int y, int w, int h, int bpp = 1)
{
    Bytes out;
    // W and x count units of bpp bytes, and offset is the start of the plane in bytes. With W =
    // 12, x = 4, y = 1 and bpp = 3 the first byte taken is (12 + 4) * 3 = 48.
    for (int r = y; r < y + h; r++)
        for (int i = 0; i < w * bpp; i++)
            out.push_back(img[offset + (size_t(r) * W + x) * bpp + i]);
    return out;
}

// Crops into a separate buffer and returns just the cropped bytes. The rectangle comes by value
// because kslcom_crop gets its address and may change it.
Bytes crop(const Bytes& src, int W, int H, uint32_t format, kslcom_rect rc, kslcom_image* res = nullptr)
{
    Bytes s = src, d(src.size(), 0xEE);
    // The output image starts without size or format; kslcom_crop fills them in.
    kslcom_image in{s.data(), uint32_t(s.size()), W, H, format}, out{d.data(), uint32_t(d.size()), 0, 0, 0};
    EXPECT_EQ(1, kslcom_crop(&in, &out, &rc));
    if (res)
        *res = out;
    // The length follows the size that the crop reported, so a wrong width or height also shows up
    // as a vector of a different length.
    d.resize(size_t(out.width) * out.height * kslcom_format_bpp(format) / 8);
    return d;
}

TEST(Crop, PackedRowsAndWholeWidth)
{
    const int W = 12, H = 6;
    Bytes img = numbered(W * H * 3);
    kslcom_image r;
    // The extra bits in the format word must neither disturb the packed crop nor appear in the
    // resulting format, which is checked below as plain RGB24.
    EXPECT_EQ(cut(img, 0, W, 4, 1, 4, 3, 3), crop(img, W, H, KSLCOM_RGB24 | 0x00F30000u, {4, 1, 4, 3}, &r));
    EXPECT_EQ(4, r.width);
    EXPECT_EQ(3, r.height);
    EXPECT_EQ(uint32_t(KSLCOM_RGB24), r.format);
    EXPECT_EQ(cut(img, 0, W, 0, 2, W, 3, 3), crop(img, W, H, KSLCOM_RGB24, {0, 2, W, 3}));

    // YUY2: 4-pixel aligned columns keep whole pairs.
    Bytes yuy2 = numbered(W * H * 2);
    EXPECT_EQ(cut(yuy2, 0, W, 4, 1, 8, 2, 2), crop(yuy2, W, H, KSLCOM_YUY2, {4, 1, 8, 2}));
    // RGB4: two pixels per byte.
    Bytes rgb4 = numbered(W * H / 2);
    // A row is 6 bytes, so pixel column 4 is byte 2 and four pixels are two bytes.
    EXPECT_EQ(cut(rgb4, 0, W / 2, 2, 1, 2, 3), crop(rgb4, W, H, KSLCOM_RGB4, {4, 1, 4, 3}));
}

TEST(Crop, BottomUpTakesRowsFromTheEnd)
{
    const int W = 8, H = 6;
    Bytes img = numbered(W * H * 3);
    kslcom_image r;
    // Rows 0-1 of the picture are the last two stored rows.
    EXPECT_EQ(cut(img, 0, W, 4, 4, 4, 2, 3), crop(img, W, H, KSLCOM_BGR24 | KSLCOM_BOTTOM_UP, {4, 0, 4, 2}, &r));
    EXPECT_EQ(KSLCOM_BGR24 | KSLCOM_BOTTOM_UP, r.format);
    // The first stored row is H - y - height = 6 - 1 - 2 = 3.
    EXPECT_EQ(cut(img, 0, W, 0, 3, W, 2, 3), crop(img, W, H, KSLCOM_BGR24 | KSLCOM_BOTTOM_UP, {0, 1, W, 2}));
}

TEST(Crop, PlanarPlanesFollowEachOther)
{
    const int W = 16, H = 8;
    // Luma takes 128 bytes and each chroma plane 32.
    const size_t luma = W * H, chroma = (W / 2) * (H / 2);
    Bytes img = numbered(luma + 2 * chroma);
    struct {
        kslcom_rect rc;
    } rects[] = {{{4, 2, 8, 4}}, {{0, 2, W, 4}}, {{0, 0, W, H}}, {{8, 0, 8, 8}}};
    for (auto& c : rects) {
        const kslcom_rect& rc = c.rc;
        Bytes expect = cut(img, 0, W, rc.x, rc.y, rc.width, rc.height);
        for (int p = 0; p < 2; p++) {
            // Chroma coordinates are half the luma ones: {4, 2, 8, 4} becomes {2, 1, 4, 2}. The
            // cropped planes must be packed behind each other, not left at their old offsets.
            Bytes part = cut(img, luma + p * chroma, W / 2, rc.x / 2, rc.y / 2, rc.width / 2, rc.height / 2);
            expect.insert(expect.end(), part.begin(), part.end());
        }
        kslcom_image r;
        EXPECT_EQ(expect, crop(img, W, H, KSLCOM_I420 | 0x00F30000u, rc, &r)) << rc;
        EXPECT_EQ(KSLCOM_I420 | 0x00300000u, r.format) << "rotation bits survive a planar crop";
        // The crop treats both chroma planes alike, so the order of U and V makes no difference to
        // the bytes.
        EXPECT_EQ(expect, crop(img, W, H, KSLCOM_YV12, rc)) << rc;

        Bytes nv = cut(img, 0, W, rc.x, rc.y, rc.width, rc.height);
        // NV12 has half as many chroma columns but two bytes in each, so x and width stay the same
        // in bytes and only the rows are halved.
        Bytes uv = cut(img, luma, W, rc.x, rc.y / 2, rc.width, rc.height / 2);
        nv.insert(nv.end(), uv.begin(), uv.end());
        EXPECT_EQ(nv, crop(img, W, H, KSLCOM_NV12, rc)) << rc;
    }
}

TEST(Crop, InPlaceMatchesACopy)
{
    const int W = 16, H = 8;
    for (uint32_t f : {KSLCOM_RGB24, KSLCOM_I420, KSLCOM_NV12, KSLCOM_YUY2}) {
        Bytes img = numbered(size_t(W) * H * kslcom_format_bpp(f) / 8);
        for (kslcom_rect rc : {kslcom_rect{4, 2, 8, 4}, kslcom_rect{0, 4, W, 4}}) {
            Bytes expect = crop(img, W, H, f, rc), buf = img;
            // Copying the descriptor makes both images point at the same buffer.
            kslcom_image in{buf.data(), uint32_t(buf.size()), W, H, f}, out = in;
            ASSERT_EQ(1, kslcom_crop(&in, &out, &rc));
            EXPECT_EQ(expect, Bytes(buf.begin(), buf.begin() + expect.size())) << std::hex << f;
        }
    }
}

TEST(Crop, RefusalsClearTheResult)
{
    const int W = 16, H = 8;
    Bytes img = numbered(W * H * 3 / 2), dst(W * H * 3);
    // The crop {4, 2, 8, 4} needs 8 * 4 * 12 / 8 = 48 bytes, so the first case offers 47. Source
    // and destination sizes are checked independently.
    struct {
        const char* name;
        uint32_t format;
        int w, h;
        uint32_t src_size, dst_size;
    } cases[] = {
        {"destination one byte short", KSLCOM_I420, W, H, uint32_t(img.size()), 8 * 4 * 12 / 8 - 1},
        {"compressed", KSLCOM_COMPRESSED_YUY2, W, H, uint32_t(img.size()), uint32_t(dst.size())},
        {"no width", KSLCOM_I420, 0, H, uint32_t(img.size()), uint32_t(dst.size())},
        {"source short of its image", KSLCOM_I420, W, H, uint32_t(img.size()) - 1, uint32_t(dst.size())},
        {"image too large to describe", KSLCOM_RGB24, 0x7FFFFFFF, 0x7FFFFFFF, uint32_t(img.size()),
         uint32_t(dst.size())},
    };
    for (auto& c : cases) {
        // The output size starts at 5 x 5, so the zeros below prove that a refusal cleared it.
        kslcom_image in{img.data(), c.src_size, c.w, c.h, c.format}, out{dst.data(), c.dst_size, 5, 5, 0};
        // Made anew for each case because a refusal sets the rectangle to zero.
        kslcom_rect rc{4, 2, 8, 4};
        EXPECT_EQ(0, kslcom_crop(&in, &out, &rc)) << c.name;
        EXPECT_EQ(0, out.width) << c.name;
        EXPECT_EQ(0, out.height) << c.name;
        EXPECT_EQ((kslcom_rect{0, 0, 0, 0}), rc) << c.name;
    }
    // Exactly large enough succeeds.
    kslcom_image in{img.data(), uint32_t(img.size()), W, H, KSLCOM_I420}, out{dst.data(), 48, 0, 0, 0};
    kslcom_rect rc{4, 2, 8, 4};
    EXPECT_EQ(1, kslcom_crop(&in, &out, &rc));
    EXPECT_EQ(0, kslcom_crop(nullptr, &out, &rc));
    EXPECT_EQ(0, kslcom_crop(&in, &out, nullptr));
}

} // namespace
