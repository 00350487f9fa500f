/*
 * Checks the rectangle helpers and Picture, whose copies and crops share one pixel buffer until
 * makeEditable gives an instance its own. Most tests build a picture with a position-dependent
 * pattern, run one operation, and read single bytes or compare plane pointers, since the pointers
 * show whether pixels were shared or copied. Later tests pass pixels to and from AVFrame, where
 * the buffer's lifetime depends on Picture and frame references together. Sizes and offsets are
 * mostly YUV 4:2:0, so chroma positions are half the luma ones.
 */
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <stdexcept>
#include <vector>

#include <mmffmpeg/detail/ffhandle.h>
#include <mmffmpeg/geometry.h>
#include <mmffmpeg/picture.h>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
}

using mmffmpeg::Picture;
using mmffmpeg::point_t;
using mmffmpeg::rect_size_t;
using mmffmpeg::rect_t;

namespace {

using FramePtr = mmffmpeg::detail::FFPtr<AVFrame>;

std::string text(const rect_t& r)
{
    std::ostringstream os;
    os << r;
    return os.str();
}

// Each sample holds a value derived from its plane and position, so a
// copy placed at the wrong offset shows.
Picture patterned(rect_size_t size, AVPixelFormat format)
{
    // Alignment 1 packs the rows without padding, so for formats with one byte per luma sample the
    // row stride equals the width.
    Picture p(size, format, AVCOL_RANGE_UNSPECIFIED, 1);
    p.fillWithDebugData();
    return p;
}

// x counts bytes within the row and not pixels, and both coordinates belong to the given plane. In
// RGB24, x = 3 is the first component of the second pixel; in YUV420P, plane 1 is addressed in
// chroma samples.
uint8_t at(const Picture& p, int plane, int x, int y) { return p.getPlanes()[plane][y * p.getLinesize()[plane] + x]; }

} // namespace

TEST(Geometry, ClippingTables)
{
    // Clipping moves the near edge and shortens the size by the same amount: x from -5 to 15
    // becomes 0 to 15, and y from 10 to 30 is cut at 25, giving 15 by 15. A rectangle wholly
    // outside keeps its height and gets width 0; one past the right edge also keeps its x.
    struct CropCase {
        rect_t r;
        rect_size_t area;
        rect_t expected;
    } crops[] = {
        {{-5, 10, 20, 20}, {100, 25}, {0, 10, 15, 15}},
        {{-10, -10, 100, 100}, {50, 40}, {0, 0, 50, 40}},
        {{-30, 0, 20, 5}, {100, 25}, {0, 0, 0, 5}},
        {{120, 0, 20, 5}, {100, 25}, {120, 0, 0, 5}},
        {{10, 10, 5, 5}, {100, 25}, {10, 10, 5, 5}},
    };
    for (const auto& c : crops)
        EXPECT_EQ(mmffmpeg::crop_rect(c.r, c.area), c.expected) << text(c.r);

    // The result is in the image's own coordinates, not the container's: an image placed at -5
    // shows from its column 5 on. Past the right or bottom edge the whole result is zero, whereas
    // past the left edge x and the height are kept and only the width drops to 0.
    struct VisibleCase {
        rect_t placement;
        rect_size_t container;
        rect_t expected;
    } visible[] = {
        {{-5, -5, 20, 20}, {10, 10}, {5, 5, 10, 10}},
        {{95, 0, 20, 20}, {100, 100}, {0, 0, 5, 20}},
        {{101, 0, 20, 20}, {100, 100}, {0, 0, 0, 0}},
        {{0, 101, 20, 20}, {100, 100}, {0, 0, 0, 0}},
        {{10, 10, 20, 20}, {100, 100}, {0, 0, 20, 20}},
        {{-50, 0, 20, 20}, {100, 100}, {50, 0, 0, 20}},
        {{0, 90, 20, 20}, {100, 100}, {0, 0, 20, 10}},
    };
    for (const auto& c : visible)
        EXPECT_EQ(mmffmpeg::get_image_visible_area(c.placement, c.container), c.expected) << text(c.placement);

    // Rectangles that merely touch yield a zero-width result at the shared edge, {10, 0, 0, 5},
    // but ones with a gap between them yield all zeros. Callers can therefore not take a nonzero
    // field as proof of an overlap.
    struct IntersectCase {
        rect_t a, b, expected;
    } intersections[] = {
        {{0, 0, 10, 10}, {10, 0, 5, 5}, {10, 0, 0, 5}},
        {{0, 0, 10, 10}, {5, 5, 10, 10}, {5, 5, 5, 5}},
        {{0, 0, 10, 10}, {11, 0, 5, 5}, {0, 0, 0, 0}},
        {{0, 0, 0, 0}, {0, 0, 5, 5}, {0, 0, 0, 0}},
        {{2, 2, 3, 3}, {0, 0, 10, 10}, {2, 2, 3, 3}},
    };
    for (const auto& c : intersections)
        EXPECT_EQ(c.a.intersected(c.b), c.expected) << text(c.a) << " & " << text(c.b);

    // The rectangle's own position is ignored: the container starts at 1 and leaves (10 - 5) / 2 =
    // 2 on each side, which gives 3.
    EXPECT_EQ(mmffmpeg::center_rect_in_container({7, 7, 5, 5}, {1, 1, 10, 10}), rect_t(3, 3, 5, 5));
    EXPECT_EQ(text({1, 2, 3, 4}), "x:1, y:2, w:3, h:4");
}

// A picture is editable only while it is the sole owner of its buffer, so making a copy takes that
// away from the original too.
TEST(Picture, CopiesShareUntilMadeEditable)
{
    Picture a = patterned({16, 8}, AV_PIX_FMT_YUV420P);
    EXPECT_TRUE(a.editable());
    Picture b = a;
    EXPECT_EQ(a.data(), b.data());
    EXPECT_FALSE(a.editable());
    EXPECT_FALSE(b.editable());

    // Moves b to a buffer of its own. That leaves a as the only owner of the old one, so a becomes
    // editable again without a call on it.
    b.makeEditable();
    EXPECT_TRUE(a.editable());
    EXPECT_TRUE(b.editable());
    EXPECT_NE(a.data(), b.data());
    EXPECT_TRUE(a == b);

    // Editing the new owner leaves the former one alone.
    uint8_t before = at(a, 1, 0, 0);
    b.getPlanes()[1][0] ^= 0xff;
    EXPECT_TRUE(a != b);
    EXPECT_EQ(at(a, 1, 0, 0), before);

    Picture empty;
    // With no pixels there is nothing to detach: the call is accepted and the picture stays empty
    // and not editable.
    empty.makeEditable();
    EXPECT_TRUE(empty.empty());
    EXPECT_FALSE(empty.editable());
}

TEST(Picture, CropClipsAndAlignsWithoutCopying)
{
    // Requests are clipped first and then rounded down to even numbers, in position and in size,
    // to stay on the chroma grid. {3, 5, 7, 9} becomes {2, 4, 6, 8}; {49, 39, 10, 10} is clipped
    // to one pixel at {49, 39} and ends as an empty crop at {48, 38}.
    struct Case {
        rect_t request;
        rect_t expected;
    } cases[] = {
        {{-10, -10, 100, 100}, {0, 0, 50, 40}},
        {{3, 5, 7, 9}, {2, 4, 6, 8}},
        {{49, 39, 10, 10}, {48, 38, 0, 0}},
    };
    Picture source = patterned({50, 40}, AV_PIX_FMT_YUV420P);
    for (const Case& c : cases) {
        Picture crop = source.crop(c.request);
        SCOPED_TRACE(text(c.request));
        EXPECT_EQ(crop.data(), source.data());
        EXPECT_EQ(crop.size(), c.expected.size());
        // A crop is the same buffer with moved plane pointers. It keeps the source's row stride,
        // so rows have to be walked by linesize and not by the crop's width.
        EXPECT_EQ(crop.getPlanes()[0], source.getPlanes()[0] + c.expected.y * source.getLinesize()[0] + c.expected.x);
        EXPECT_EQ(crop.getPlanes()[1],
                  source.getPlanes()[1] + c.expected.y / 2 * source.getLinesize()[1] + c.expected.x / 2);
        EXPECT_EQ(crop.getPlanes()[2],
                  source.getPlanes()[2] + c.expected.y / 2 * source.getLinesize()[2] + c.expected.x / 2);
    }

    // Packed RGB moves by whole pixels and is not chroma aligned.
    Picture rgb = patterned({10, 10}, AV_PIX_FMT_RGB24);
    Picture rc = rgb.crop({3, 5, 4, 4});
    // Five rows down and three pixels of three bytes across, hence the 9.
    EXPECT_EQ(rc.getPlanes()[0], rgb.getPlanes()[0] + 5 * rgb.getLinesize()[0] + 9);
    EXPECT_EQ(rc.size(), (rect_size_t{4, 4}));

    // A crop made editable holds just its own pixels.
    Picture window = source.crop({2, 4, 6, 8});
    window.makeEditable();
    // The stride drops from the source's to 6, the crop's own width. Chroma sample (2, 3) of the
    // window was (3, 5) in the source, because the crop origin {2, 4} is {1, 2} in chroma.
    EXPECT_EQ(window.getLinesize()[0], 6);
    EXPECT_EQ(at(window, 0, 0, 0), at(source, 0, 2, 4));
    EXPECT_EQ(at(window, 1, 2, 3), at(source, 1, 3, 5));
}

TEST(Picture, BitbltPlacesSourceOnTheChromaGrid)
{
    Picture target(rect_size_t{16, 16}, AV_PIX_FMT_YUV420P);
    target.fill(std::vector<uint8_t>(size_t(target.getVideoBufferSize()), 0).data(), size_t(target.getVideoBufferSize()));
    Picture source(rect_size_t{4, 4}, AV_PIX_FMT_YUV420P);
    source.fill(std::vector<uint8_t>(size_t(source.getVideoBufferSize()), 9).data(), size_t(source.getVideoBufferSize()));

    // The odd position {3, 3} is rounded down to {2, 2}, so luma 2 to 5 and chroma 1 to 2 are
    // written. The checks read one sample on either side of both edges.
    target.bitblt(source, point_t{3, 3});
    EXPECT_EQ(at(target, 0, 1, 1), 0);
    EXPECT_EQ(at(target, 0, 2, 2), 9);
    EXPECT_EQ(at(target, 0, 5, 5), 9);
    EXPECT_EQ(at(target, 0, 6, 6), 0);
    EXPECT_EQ(at(target, 1, 0, 0), 0);
    EXPECT_EQ(at(target, 1, 1, 1), 9);
    EXPECT_EQ(at(target, 2, 2, 2), 9);
    EXPECT_EQ(at(target, 2, 3, 3), 0);

    // What bitblt wrote reads back through a crop of the same place.
    EXPECT_TRUE(target.crop({2, 2, 4, 4}) == source);

    // Sources that would write outside the picture, or another format, are refused.
    EXPECT_THROW(target.bitblt(source, point_t{14, 0}), std::invalid_argument);
    // -2 is already even, so rounding cannot hide it, and the negative position itself must be
    // refused. At 14 the four columns would end at 18 in a picture 16 wide.
    EXPECT_THROW(target.bitblt(source, point_t{-2, 0}), std::invalid_argument);
    EXPECT_THROW(target.bitblt(Picture(rect_size_t{4, 4}, AV_PIX_FMT_RGB24), point_t{0, 0}), std::invalid_argument);
    // The last position that fits: 12 + 4 is exactly 16, so the limit itself is allowed.
    target.bitblt(source, point_t{12, 12});
    EXPECT_EQ(at(target, 0, 15, 15), 9);
}

TEST(Picture, EqualityComparesEverySample)
{
    // Empty pictures are unequal even to each other, so == cannot be used to test for emptiness.
    EXPECT_FALSE(Picture() == Picture());
    // Chroma sizes round up: 9x7 has 5x4 chroma planes, so row 3, column 4 is the very last
    // sample. A comparison over width / 2 columns would miss it.
    Picture a = patterned({9, 7}, AV_PIX_FMT_YUV420P);
    Picture b(a);
    b.makeEditable();
    EXPECT_TRUE(a == b);
    // Last chroma column of an odd-width picture counts.
    b.getPlanes()[2][3 * b.getLinesize()[2] + 4] ^= 1;
    EXPECT_FALSE(a == b);
    EXPECT_FALSE(a == patterned({9, 8}, AV_PIX_FMT_YUV420P));
    EXPECT_FALSE(a == patterned({9, 7}, AV_PIX_FMT_YUV444P));

    // Deep formats compare both bytes of a sample.
    Picture deep = patterned({4, 4}, AV_PIX_FMT_YUV420P10LE);
    Picture deepCopy(deep);
    deepCopy.makeEditable();
    EXPECT_TRUE(deep == deepCopy);
    deepCopy.getPlanes()[0][1] ^= 0x01; // high byte of the first luma sample
    EXPECT_FALSE(deep == deepCopy);

    // Padding between rows is not compared.
    Picture padded(rect_size_t{3, 2}, AV_PIX_FMT_GRAY8, AVCOL_RANGE_UNSPECIFIED, 16);
    ASSERT_EQ(padded.getLinesize()[0], 16);
    Picture tight(rect_size_t{3, 2}, AV_PIX_FMT_GRAY8);
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 16; ++x) {
            // The bytes from column 3 on are filled with 0xee, and the other picture has a stride
            // of 3. Only a comparison row by row over the visible width finds the two equal.
            padded.getPlanes()[0][y * 16 + x] = uint8_t(x < 3 ? x + y : 0xee);
            if (x < 3)
                tight.getPlanes()[0][y * 3 + x] = uint8_t(x + y);
        }
    EXPECT_TRUE(padded == tight);
}

TEST(Picture, ApplyLUTTouchesOneComponent)
{
    Picture p = patterned({4, 4}, AV_PIX_FMT_RGB24);
    std::vector<uint8_t> invert(256);
    for (int i = 0; i < 256; ++i)
        invert[size_t(i)] = uint8_t(255 - i);
    // Bytes 3 and 4 of the row are the red and green of the second pixel. Red is component 0, so
    // the table must be applied to every third byte and leave the green one alone.
    uint8_t r = at(p, 0, 3, 1), g = at(p, 0, 4, 1);
    p.applyLUT(0, invert);
    EXPECT_EQ(at(p, 0, 3, 1), 255 - r);
    EXPECT_EQ(at(p, 0, 4, 1), g);

    Picture yuv = patterned({4, 4}, AV_PIX_FMT_YUV420P);
    uint8_t u = at(yuv, 1, 1, 1), y = at(yuv, 0, 1, 1);
    yuv.applyLUT(1, invert);
    EXPECT_EQ(at(yuv, 1, 1, 1), 255 - u);
    EXPECT_EQ(at(yuv, 0, 1, 1), y);

    // The index counts components, of which YUV420P has three, so 3 is one too many. A table with
    // fewer than 256 entries could be read past its end by a byte sample and is refused.
    EXPECT_THROW(yuv.applyLUT(3, invert), std::out_of_range);
    EXPECT_THROW(yuv.applyLUT(0, std::vector<uint8_t>(10)), std::invalid_argument);
}

TEST(Picture, FromAVFrameCopiesPixels)
{
    FramePtr frame(av_frame_alloc());
    frame->width = 6;
    frame->height = 4;
    frame->format = AV_PIX_FMT_YUVJ420P;
    frame->color_range = AVCOL_RANGE_JPEG;
    // Size and format have to be set before this call, which derives the planes from them.
    // Alignment 32 makes the frame's rows wider than six bytes, so the copy has to go row by row
    // to reach the picture's stride of 6.
    ASSERT_EQ(av_frame_get_buffer(frame.get(), 32), 0);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 6; ++x)
            frame->data[0][y * frame->linesize[0] + x] = uint8_t(y * 6 + x);
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 3; ++x) {
            frame->data[1][y * frame->linesize[1] + x] = 100;
            frame->data[2][y * frame->linesize[2] + x] = 200;
        }
    Picture p(frame.get());
    // The frame goes first, so the checks below read the picture's own pixels. Luma at column 5 of
    // row 3 was written as 3 * 6 + 5 = 23.
    frame.reset();
    EXPECT_EQ(p.size(), (rect_size_t{6, 4}));
    EXPECT_EQ(p.format(), AV_PIX_FMT_YUVJ420P);
    EXPECT_EQ(p.colorRange(), AVCOL_RANGE_JPEG);
    EXPECT_EQ(p.getLinesize()[0], 6);
    EXPECT_EQ(at(p, 0, 5, 3), 23);
    EXPECT_EQ(at(p, 2, 2, 1), 200);
}

TEST(Picture, FillAVFrameHandsOverWithoutCopy)
{
    Picture p = patterned({8, 4}, AV_PIX_FMT_YUV420P);
    const uint8_t* pixels = p.getPlanes()[0];
    FramePtr frame(av_frame_alloc());
    // The frame gets a reference to the picture's buffer and not a copy, which makes it a second
    // owner; p therefore stops being editable.
    p.fillAVFrame(frame.get());
    EXPECT_EQ(frame->data[0], pixels);
    EXPECT_EQ(frame->data[2], p.getPlanes()[2]);
    EXPECT_EQ(frame->linesize[1], p.getLinesize()[1]);
    EXPECT_EQ(frame->width, 8);
    EXPECT_EQ(frame->format, AV_PIX_FMT_YUV420P);
    EXPECT_FALSE(p.editable());

    // FFmpeg may not write into pixels other pictures share: it copies first.
    EXPECT_FALSE(av_frame_is_writable(frame.get()));
    FramePtr clone(av_frame_clone(frame.get()));
    // Gives the clone its own pixels and drops its hold on the shared ones. The expiry check at
    // the end depends on this, as the clone is still alive then.
    ASSERT_EQ(av_frame_make_writable(clone.get()), 0);
    EXPECT_NE(clone->data[0], pixels);
    clone->data[0][0] = 0xab;
    EXPECT_EQ(pixels[0], 0);

    // The pixels outlive the picture while FFmpeg holds the frame.
    std::weak_ptr<mmffmpeg::MemBuffer> weak = p.data();
    // Releases the picture's share, leaving the frame as the last owner. Byte 8 is the first of
    // the second row and still reads 8 / 8 = 1; only the frame's reset lets the buffer go.
    p = Picture();
    EXPECT_FALSE(weak.expired());
    EXPECT_EQ(frame->data[0][8], 1);
    frame.reset();
    EXPECT_TRUE(weak.expired());

    FramePtr unused(av_frame_alloc());
    EXPECT_THROW(Picture().fillAVFrame(unused.get()), std::runtime_error);
}

TEST(Picture, StateAndDescription)
{
    Picture empty;
    EXPECT_TRUE(empty.empty());
    EXPECT_EQ(empty.format(), AV_PIX_FMT_NONE);
    EXPECT_EQ(empty.debugDescription(), "(empty picture)");

    Picture p(rect_size_t{640, 480}, AV_PIX_FMT_YUV420P, AVCOL_RANGE_UNSPECIFIED, 0);
    // An alignment of 0 is taken as 1, so the buffer size is exactly the sum of the planes: a full
    // luma plane and two quarter-size chroma planes.
    EXPECT_EQ(p.alignment(), 1);
    EXPECT_EQ(p.getVideoBufferSize(), 640 * 480 * 3 / 2);
    EXPECT_EQ(p.debugDescription(), "640x480, yuv420p (unknown)");
    EXPECT_EQ(Picture(rect_size_t{2, 2}, AV_PIX_FMT_RGB24, AVCOL_RANGE_JPEG).debugDescription(), "2x2, rgb24 (pc)");

    EXPECT_FALSE(p.hasAlpha());
    // PAL8 counts as having alpha because its palette entries carry an alpha value, though the
    // pixels themselves are only indexes.
    EXPECT_TRUE(Picture(rect_size_t{2, 2}, AV_PIX_FMT_PAL8).hasAlpha());
    EXPECT_TRUE(Picture(rect_size_t{2, 2}, AV_PIX_FMT_RGBA).hasAlpha());
    EXPECT_TRUE(Picture(rect_size_t{2, 2}, AV_PIX_FMT_YUVA420P).hasAlpha());

    EXPECT_THROW(Picture(rect_size_t{0, 10}, AV_PIX_FMT_YUV420P), std::invalid_argument);
    EXPECT_THROW(Picture(rect_size_t{10, 10}, AV_PIX_FMT_NONE), std::invalid_argument);

    // Debug data is the byte index divided by the width.
    Picture d = patterned({4, 2}, AV_PIX_FMT_GRAY8);
    EXPECT_EQ(at(d, 0, 3, 0), 0);
    EXPECT_EQ(at(d, 0, 0, 1), 1);

    // fill copies at most the buffer's size.
    std::vector<uint8_t> big(100, 7);
    // The picture holds 4 * 2 = 8 bytes, so only the first 8 of the 100 may be written.
    d.fill(big.data(), big.size());
    EXPECT_EQ(at(d, 0, 3, 1), 7);
    // The plane-wise fill takes a source of the picture's own size only; a larger one is refused
    // and not cropped or scaled.
    EXPECT_THROW(d.fill(p.getPlanes(), const_cast<int*>(p.getLinesize()), 640, 480), std::invalid_argument);
}
