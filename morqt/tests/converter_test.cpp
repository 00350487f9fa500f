// Image conversion of YUV 4:2:0 frames: sizes, colours, texts, and the
// stream converter's ring and cache.
#include <QSet>
#include <QVideoFrame>

#include <gtest/gtest.h>

#include <cstring>

#include "videoframeconverter.h"
#include "videoframestreamconverter.h"

namespace {

// A frame in ordinary memory with flat planes; start time ts.
QVideoFrame flatFrame(QSize size, uint8_t y, uint8_t u, uint8_t v, qint64 ts)
{
    const int w = size.width(), h = size.height();
    // Three bytes for every two pixels: a full Y plane and two quarter-size chroma planes. 64x48
    // needs 3072 + 768 + 768 = 4608 bytes. Width and height must be even, or the halved chroma
    // sizes lose a column or row.
    QVideoFrame frame(w * h * 3 / 2, size, w, QVideoFrame::Format_YUV420P);
    EXPECT_TRUE(frame.map(QAbstractVideoBuffer::WriteOnly));
    std::memset(frame.bits(0), y, size_t(w) * h);
    std::memset(frame.bits(1), u, size_t(w / 2) * (h / 2));
    std::memset(frame.bits(2), v, size_t(w / 2) * (h / 2));
    frame.unmap();
    // The stream converter tests tell frames apart by this value, so a caller that wants a fresh
    // conversion has to pass a new one.
    frame.setStartTime(ts);
    frame.setMetaData("shmname", QByteArray("chan7"));
    return frame;
}

// With U and V at 128 a pixel has equal red, green and blue, so the result is the frame's Y value.
// The planes are flat, so the default corner is as good as another pixel.
int grey(const QImage& image, int x = 0, int y = 0)
{
    return qGray(image.pixel(x, y));
}

} // namespace

TEST(VideoFrameConverter, TargetSizes)
{
    struct Case {
        QSize frame, requested;
        bool keepAspect;
        QSize expected;
    };
    // A side of zero or less asks for the frame's own size. With the aspect kept, the result fits
    // inside the request and comes out even: 1920x1080 into 500 wide gives 281.25 lines, expected
    // as 280, and 333 wide becomes 332x186. Without it the request is taken as it is, even 1x1.
    const Case cases[] = {
        {{640, 480}, {-1, -1}, true, {640, 480}},   {{640, 480}, {0, 100}, true, {640, 480}},
        {{640, 480}, {400, 400}, true, {400, 300}}, {{1920, 1080}, {500, 500}, true, {500, 280}},
        {{1920, 1080}, {500, 500}, false, {500, 500}}, {{1920, 1080}, {333, 1000}, true, {332, 186}},
        {{1280, 720}, {1, 1}, false, {1, 1}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(VideoFrameConverter::targetSize(c.frame, c.requested, c.keepAspect), c.expected)
            << c.frame.width() << "x" << c.frame.height() << " into " << c.requested.width() << "x"
            << c.requested.height();
}

TEST(VideoFrameConverter, FullRangeColoursAndTexts)
{
    // Full range: Y 235 stays 235 (a limited-range reading would give white).
    QImage image = VideoFrameConverter::convert(flatFrame({64, 48}, 235, 128, 128, 1234567), {32, 24}, true, true);
    ASSERT_FALSE(image.isNull());
    EXPECT_EQ(image.size(), QSize(32, 24));
    EXPECT_EQ(image.format(), QImage::Format_ARGB32_Premultiplied);
    EXPECT_NEAR(grey(image, 10, 10), 235, 2);
    EXPECT_EQ(qAlpha(image.pixel(10, 10)), 255);
    // Both texts come from what flatFrame put on the frame: the start time and the metadata entry.
    EXPECT_EQ(image.text("pts"), "1234567");
    EXPECT_EQ(image.text("shmname"), "chan7");

    // The dark end of the same check: limited range would turn Y 16 into 0. The request of -1x-1
    // keeps the size at 64x48.
    image = VideoFrameConverter::convert(flatFrame({64, 48}, 16, 128, 128, 1), {-1, -1}, false, false);
    EXPECT_EQ(image.size(), QSize(64, 48));
    EXPECT_NEAR(grey(image), 16, 2);
    // Pure red in full-range BT.601: Y 76, U 85, V 255.
    image = VideoFrameConverter::convert(flatFrame({16, 16}, 76, 85, 255, 2), {-1, -1}, true, true);
    // By the BT.601 formula red is 76 + 1.402 * (255 - 128), about 254, while green and blue come
    // out near 0. The wide bounds leave room for rounding.
    const QRgb red = image.pixel(8, 8);
    EXPECT_GT(qRed(red), 240);
    EXPECT_LT(qGreen(red), 15);
    EXPECT_LT(qBlue(red), 15);
}

TEST(VideoFrameConverter, RejectsWhatItCannotConvert)
{
    EXPECT_TRUE(VideoFrameConverter::convert(QVideoFrame(), {10, 10}, true, true).isNull());
    // This frame is valid and has a sensible stride of four bytes per pixel, so only its pixel
    // format can be the reason for the null image.
    QVideoFrame rgb(64 * 48 * 4, QSize(64, 48), 64 * 4, QVideoFrame::Format_RGB32);
    EXPECT_TRUE(VideoFrameConverter::convert(rgb, {10, 10}, true, true).isNull());
}

TEST(VideoFrameStreamConverter, SameFrameIsScaledOnce)
{
    VideoFrameStreamConverter converter({32, 24}, true, true);
    const QVideoFrame frame = flatFrame({64, 48}, 100, 128, 128, 42);
    const QImage first = converter.convert(frame);
    const QImage second = converter.convert(frame);
    ASSERT_FALSE(first.isNull());
    // QImage copies share their pixels and constBits() does not detach, so equal addresses mean
    // the second call returned the stored image instead of scaling again.
    EXPECT_EQ(first.constBits(), second.constBits());
    // Another frame with the same start time counts as the same frame.
    const QImage third = converter.convert(flatFrame({64, 48}, 200, 128, 128, 42));
    EXPECT_EQ(third.constBits(), first.constBits());
    const QImage fourth = converter.convert(flatFrame({64, 48}, 200, 128, 128, 43));
    // The first image is still held here, so its memory cannot have been given to the new one and
    // the addresses must differ.
    EXPECT_NE(fourth.constBits(), first.constBits());
    EXPECT_NEAR(grey(fourth), 200, 2);
}

TEST(VideoFrameStreamConverter, HeldImagesAreNeverOverwritten)
{
    VideoFrameStreamConverter converter({16, 16}, false, true);
    QList<QImage> held;
    // Start times 1000 to 1006 keep the cache from answering, and Y runs from 20 to 200 in steps
    // of 30, so an image overwritten by a later one shows a wrong grey.
    for (int i = 0; i < 7; i++)
        held << converter.convert(flatFrame({32, 32}, uint8_t(20 + 30 * i), 128, 128, 1000 + i));
    for (int i = 0; i < 7; i++)
        EXPECT_NEAR(grey(held[i]), 20 + 30 * i, 2) << "image " << i;

    // Released images are reused without allocating: with three held, a fourth slot is free.
    held.clear();
    QList<QImage> three;
    for (int i = 0; i < 3; i++)
        three << converter.convert(flatFrame({32, 32}, 50, 128, 128, 2000 + i));
    QSet<const uchar*> used;
    for (const QImage& image : three)
        used << image.constBits();
    // The returned image is gone at the end of this statement. The address may only be compared,
    // not read through.
    const uchar* next = converter.convert(flatFrame({32, 32}, 60, 128, 128, 3000)).constBits();
    EXPECT_FALSE(used.contains(next));
    // Still 50 and not 60: the fourth conversion wrote into none of the three held images.
    for (const QImage& image : three)
        EXPECT_NEAR(grey(image), 50, 2);
}

TEST(VideoFrameStreamConverter, ResetDropsTheCacheOnlyForANewSize)
{
    VideoFrameStreamConverter converter({32, 24}, true, true);
    const QVideoFrame frame = flatFrame({64, 48}, 100, 128, 128, 7);
    const QImage first = converter.convert(frame);

    converter.reset({32, 24}, false, false); // flags only: ring and cache stay
    EXPECT_EQ(converter.convert(frame).constBits(), first.constBits());

    converter.reset({16, 12}, true, true);
    // The frame still has start time 7, so a cache that survived the reset would hand back the old
    // 32x24 image.
    const QImage resized = converter.convert(frame);
    EXPECT_EQ(resized.size(), QSize(16, 12));
    EXPECT_NE(resized.constBits(), first.constBits());
    EXPECT_EQ(first.size(), QSize(32, 24)); // the held image is untouched
}
