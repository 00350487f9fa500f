// Drawing context, colours, fills, copies and mask blending.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

extern "C" {
#include <libavutil/pixdesc.h>
}
#include <ffext.h>

namespace {

// A small planar or packed picture with its planes in one vector each.
struct Image {
    // The data pointers refer into these vectors, so a plane must not be resized after
    // construction, and a copied Image would still point at the planes of its source.
    std::vector<uint8_t> planes[4];
    uint8_t* data[4] = {};
    int linesize[4] = {};

    // Allocates the planes the context describes and leaves the other data and linesize entries
    // null and zero, as the drawing calls take four-entry arrays.
    Image(const FFDrawContext& d, int w, int h, uint8_t fill)
    {
        for (unsigned p = 0; p < d.nb_planes; ++p) {
            // Subsampled sizes round up so that an odd edge keeps its chroma sample: with hsub 1,
            // a width of 8 gives (8 + 1) >> 1 = 4 and a width of 5 gives 3.
            int pw = (w + (1 << d.hsub[p]) - 1) >> d.hsub[p];
            int ph = (h + (1 << d.vsub[p]) - 1) >> d.vsub[p];
            // Rows carry no padding, so a write past the end of a row lands in the first sample of
            // the next one, where the pixel checks can see it.
            linesize[p] = pw * d.pixelstep[p];
            planes[p].assign(size_t(linesize[p]) * ph, fill);
            data[p] = planes[p].data();
        }
    }
    // x counts bytes, not pixels. The two agree where pixelstep is 1; for packed RGBA the tests
    // index the plane vector directly instead.
    uint8_t at(int p, int x, int y, int byte = 0) const
    {
        return planes[p][size_t(y) * linesize[p] + x + byte];
    }
};

// Returns the context by value, so it has to use EXPECT: the ASSERT macros need a function
// returning void. A failure is reported with the format's name and the calling test carries on.
FFDrawContext init(AVPixelFormat f, unsigned flags = FF_DRAW_PROCESS_ALPHA)
{
    FFDrawContext d;
    EXPECT_EQ(0, ff_draw_init(&d, f, flags)) << av_get_pix_fmt_name(f);
    return d;
}

TEST(DrawInit, DescribesPlanesAndRejectsWhatItCannotDraw)
{
    // Planar 4:2:0 with alpha: planes 1 and 2 are halved both ways, while alpha in plane 3 keeps
    // full size. The _max fields hold the largest shift over the planes, here 1.
    FFDrawContext d = init(AV_PIX_FMT_YUVA420P);
    EXPECT_EQ(AV_PIX_FMT_YUVA420P, d.format);
    EXPECT_EQ(4u, d.nb_planes);
    EXPECT_EQ(1, d.pixelstep[0]);
    EXPECT_EQ(0, d.hsub[0]);
    EXPECT_EQ(1, d.hsub[1]);
    EXPECT_EQ(1, d.vsub[2]);
    EXPECT_EQ(0, d.hsub[3]);
    EXPECT_EQ(1, d.hsub_max);
    EXPECT_EQ(1, d.vsub_max);

    d = init(AV_PIX_FMT_RGBA);
    EXPECT_EQ(1u, d.nb_planes);
    EXPECT_EQ(4, d.pixelstep[0]);
    EXPECT_EQ(0, d.hsub_max);

    // NV12 interleaves U and V in its second plane, hence two planes and a step of 2 bytes there.
    d = init(AV_PIX_FMT_NV12);
    EXPECT_EQ(2u, d.nb_planes);
    EXPECT_EQ(2, d.pixelstep[1]);
    EXPECT_EQ(1, d.hsub[1]);

    EXPECT_EQ(0, ff_draw_init(&d, AV_PIX_FMT_YUV420P, FF_DRAW_PROCESS_ALPHA | FF_DRAW_FULL_RANGE));
    EXPECT_TRUE(d.full_range);
    // None of these has components that each fill whole bytes of their own: a palette index,
    // 10-bit samples, single bits and 5/6-bit fields. AV_PIX_FMT_NONE checks that an invalid
    // format gives an error too.
    const AVPixelFormat unsupported[] = {AV_PIX_FMT_PAL8, AV_PIX_FMT_YUV420P10LE, AV_PIX_FMT_MONOBLACK,
                                         AV_PIX_FMT_RGB565LE, AV_PIX_FMT_NONE};
    for (AVPixelFormat f : unsupported)
        EXPECT_LT(ff_draw_init(&d, f, 1), 0) << int(f);
    // An unknown flag bit has to be refused even when the format itself can be drawn.
    EXPECT_LT(ff_draw_init(&d, AV_PIX_FMT_YUV420P, 0x4), 0);
}

TEST(DrawColor, YuvRangesAndPackedOrder)
{
    // BT.601 figures. Limited-range red has Y = 16 + 0.299 * 219 = 81 and V = 128 + 112 = 240. In
    // full range Y = 0.299 * 255 = 76, and V would come to 255.5, so it is held at 255. YUVJ420P
    // is full range through its format, without the extra flag.
    struct Case {
        AVPixelFormat fmt;
        unsigned flags;
        uint8_t rgba[4];
        uint8_t y, u, v;
    } cases[] = {
        {AV_PIX_FMT_YUV420P, 1, {255, 255, 255, 255}, 235, 128, 128},
        {AV_PIX_FMT_YUV420P, 1, {0, 0, 0, 255}, 16, 128, 128},
        {AV_PIX_FMT_YUV420P, 0x10001, {255, 255, 255, 255}, 255, 128, 128},
        {AV_PIX_FMT_YUV420P, 0x10001, {0, 0, 0, 255}, 0, 128, 128},
        {AV_PIX_FMT_YUVJ420P, 1, {255, 0, 0, 255}, 76, 85, 255},
        {AV_PIX_FMT_YUV420P, 1, {255, 0, 0, 255}, 81, 90, 240},
    };
    for (const auto& c : cases) {
        FFDrawContext d = init(c.fmt, c.flags);
        FFDrawColor col;
        ff_draw_color(&d, &col, c.rgba);
        EXPECT_EQ(c.y, col.comp[0].u8[0]);
        EXPECT_EQ(c.u, col.comp[1].u8[0]);
        EXPECT_EQ(c.v, col.comp[2].u8[0]);
    }
    // For a packed format comp[0] holds the whole pixel in memory order, so alpha comes first for
    // ARGB, while col.rgba keeps the caller's order.
    FFDrawContext d = init(AV_PIX_FMT_ARGB);
    FFDrawColor col;
    const uint8_t rgba[4] = {1, 2, 3, 4};
    ff_draw_color(&d, &col, rgba);
    EXPECT_EQ(0, memcmp(col.rgba, rgba, 4));
    const uint8_t argb[4] = {4, 1, 2, 3};
    EXPECT_EQ(0, memcmp(col.comp[0].u8, argb, 4));
    // In a planar format alpha has a component of its own, indexed like its plane, and 4 passes
    // through without range scaling.
    d = init(AV_PIX_FMT_YUVA420P);
    ff_draw_color(&d, &col, rgba);
    EXPECT_EQ(4, col.comp[3].u8[0]);
}

TEST(FillRectangle, FillsWholeSamplesOfEachPlane)
{
    FFDrawContext d = init(AV_PIX_FMT_YUV420P);
    FFDrawColor col;
    const uint8_t white[4] = {255, 255, 255, 255};
    ff_draw_color(&d, &col, white);
    // White gives Y 235 and U 128, both different from the zero background, so touched and
    // untouched samples can be told apart in either plane.
    Image img(d, 8, 8, 0);
    ff_fill_rectangle(&d, &col, img.data, img.linesize, 2, 2, 4, 4);
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x)
            EXPECT_EQ((x >= 2 && x < 6 && y >= 2 && y < 6) ? 235 : 0, img.at(0, x, y)) << x << "," << y;
    // Luma columns and rows 2 to 5 halve to chroma 1 and 2, so a 2x2 block of the 4x4 chroma plane
    // is filled.
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x)
            EXPECT_EQ((x >= 1 && x < 3 && y >= 1 && y < 3) ? 128 : 0, img.at(1, x, y));
}

TEST(FillRectangle, AlphaOnlyWithProcessAlpha)
{
    const uint8_t color[4] = {10, 20, 30, 40};
    // Without the process-alpha flag the fill must leave the alpha byte at its old 99; with the
    // flag it writes the colour's 40.
    for (unsigned flags : {0u, 1u}) {
        FFDrawContext d = init(AV_PIX_FMT_RGBA, flags);
        FFDrawColor col;
        ff_draw_color(&d, &col, color);
        Image img(d, 2, 1, 99);
        ff_fill_rectangle(&d, &col, img.data, img.linesize, 0, 0, 2, 1);
        // Bytes 4 to 7 are the second pixel, so this also shows that the fill steps by whole
        // pixels to the end of the rectangle.
        EXPECT_EQ(10, img.planes[0][4]);
        EXPECT_EQ(30, img.planes[0][6]);
        EXPECT_EQ(flags ? 40 : 99, img.planes[0][7]);
    }
}

TEST(CopyRectangle, CopiesTheRectangleOnly)
{
    FFDrawContext d = init(AV_PIX_FMT_YUV420P);
    Image src(d, 8, 8, 0), dst(d, 8, 8, 7);
    // A luma ramp gives each source position its own value: (3, 1) holds 1 * 8 + 3 = 11. A copy
    // shifted by a row or column would therefore not match. Chroma stays 0 against the
    // destination's 7.
    for (size_t i = 0; i < src.planes[0].size(); ++i)
        src.planes[0][i] = uint8_t(i);
    // The destination corner comes first, then the source corner, then the size: a 4x2 block goes
    // from (0, 0) to (4, 2).
    ff_copy_rectangle2(&d, dst.data, dst.linesize, src.data, src.linesize, 4, 2, 0, 0, 4, 2);
    EXPECT_EQ(src.at(0, 0, 0), dst.at(0, 4, 2));
    EXPECT_EQ(src.at(0, 3, 1), dst.at(0, 7, 3));
    EXPECT_EQ(7, dst.at(0, 3, 2));
    EXPECT_EQ(7, dst.at(0, 4, 4));
    // Luma (4, 2) is chroma (2, 1), so that sample takes the source's 0 and its left neighbour
    // keeps 7.
    EXPECT_EQ(0, dst.at(1, 2, 1));
    EXPECT_EQ(7, dst.at(1, 1, 1));
}

TEST(CopyRectangle, CornersOfDifferentParityStayInsideTheSource)
{
    // A 4x2 source (chroma 2x1) whole at odd x: the destination span touches
    // three chroma samples, the source has two.
    FFDrawContext d = init(AV_PIX_FMT_YUV420P);
    // Destination columns 1 to 4 reach chroma 0, 1 and 2, but a source width of 4 has chroma 0 and
    // 1. Two samples are expected from 1 >> 1 = 0 onwards, so chroma 2 keeps its 7; filling it
    // would need a read past the source row.
    Image src(d, 4, 2, 5), dst(d, 8, 2, 7);
    ff_copy_rectangle2(&d, dst.data, dst.linesize, src.data, src.linesize, 1, 0, 0, 0, 4, 2);
    EXPECT_EQ(5, dst.at(0, 1, 0));
    EXPECT_EQ(5, dst.at(0, 4, 1));
    EXPECT_EQ(7, dst.at(0, 5, 1));
    EXPECT_EQ(5, dst.at(1, 0, 0));
    EXPECT_EQ(5, dst.at(1, 1, 0));
    EXPECT_EQ(7, dst.at(1, 2, 0));
}

TEST(BlendMask, EightAndOneBitMasksClippedToTheDestination)
{
    FFDrawContext d = init(AV_PIX_FMT_YUV420P, 0x10001);
    FFDrawColor col;
    const uint8_t white[4] = {255, 255, 255, 255};
    ff_draw_color(&d, &col, white);

    // 8-bit mask 4x2 at (-2, 0): only its right half lands, at columns 0..1
    const uint8_t mask8[8] = {255, 255, 255, 128, 255, 255, 255, 0};
    Image img(d, 4, 4, 0);
    // After the mask pointer come its stride, width and height, the depth as a power of two (3
    // means 8 bits), the byte order and the position.
    ff_blend_mask(&d, &col, img.data, img.linesize, 4, 4, mask8, 4, 4, 2, 3, 0, -2, 0);
    // The visible half of the mask is 255, 128 over 255, 0. Those four sum to 638, and 638 / 4
    // cuts to the 159 used for chroma below, which blends U to (128 * 159 + 127) / 255 = 80.
    EXPECT_EQ(255, img.at(0, 0, 0));
    EXPECT_EQ(128, img.at(0, 1, 0));
    EXPECT_EQ(0, img.at(0, 1, 1));
    EXPECT_EQ(0, img.at(0, 2, 0));
    // chroma sample (0,0) covers 255,128,255,0: average alpha 159 over U=0
    EXPECT_EQ((0 * 96 + 128 * 159 + 127) / 255, img.at(1, 0, 0));

    // 1-bit mask, most significant bit first: 0b10100000
    const uint8_t mask1[1] = {0xA0};
    // Depth 0 means one bit per pixel. The top four bits 1010 cover columns 0 to 3, and the y
    // position of 1 leaves row 0 untouched.
    Image img2(d, 4, 2, 0);
    ff_blend_mask(&d, &col, img2.data, img2.linesize, 4, 2, mask1, 1, 4, 1, 0, 0, 0, 1);
    EXPECT_EQ(255, img2.at(0, 0, 1));
    EXPECT_EQ(0, img2.at(0, 1, 1));
    EXPECT_EQ(255, img2.at(0, 2, 1));
    EXPECT_EQ(0, img2.at(0, 0, 0));

    // entirely outside: nothing written, nothing read out of bounds
    Image img3(d, 4, 4, 0);
    // The second call is the boundary case: a mask 4 wide placed at -4 ends just before column 0,
    // so the clipped width is exactly zero.
    ff_blend_mask(&d, &col, img3.data, img3.linesize, 4, 4, mask8, 4, 4, 2, 3, 0, 10, 10);
    ff_blend_mask(&d, &col, img3.data, img3.linesize, 4, 4, mask8, 4, 4, 2, 3, 0, -4, 0);
    for (auto v : img3.planes[0])
        EXPECT_EQ(0, v);
}

TEST(BlendMask, RaisesAlphaOfTransparentPictures)
{
    FFDrawContext d = init(AV_PIX_FMT_YUVA420P);
    FFDrawColor col;
    const uint8_t red[4] = {255, 0, 0, 255};
    ff_draw_color(&d, &col, red);
    // Fill with red and then clear the alpha plane: the picture is fully transparent but already
    // holds the blend colour, so the blend can be judged by alpha alone.
    Image img(d, 2, 2, 0);
    ff_fill_rectangle(&d, &col, img.data, img.linesize, 0, 0, 2, 2);
    std::memset(img.data[3], 0, img.planes[3].size());
    const uint8_t mask[4] = {255, 0, 128, 255};
    ff_blend_mask(&d, &col, img.data, img.linesize, 2, 2, mask, 2, 2, 2, 3, 0, 0, 0);
    // Starting from alpha 0 and blending an opaque colour, the new alpha equals the mask value:
    // 255, 0 and 128.
    EXPECT_EQ(255, img.at(3, 0, 0));
    EXPECT_EQ(0, img.at(3, 1, 0));
    EXPECT_EQ(128, img.at(3, 0, 1));
    EXPECT_EQ(col.comp[0].u8[0], img.at(0, 1, 0)); // colour kept under alpha 0
}

} // namespace
