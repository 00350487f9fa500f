/*
 * Writes synthetic ramp pictures to disk with savePicture and reads them back, checking codec,
 * size, pixel format and rough brightness. The written file is judged twice: by probing it and by
 * decoding it with loadPicture, so a fault on one side shows up. Each test works in its own
 * temporary directory, and failures are compared by their exact message text.
 */
#include <mmffmpeg/picturefile.h>

#include "media_fixtures.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

using mmffmpeg::Picture;
using mmffmpeg::rect_size_t;

namespace {

// Horizontal luma ramp with flat chroma, so a decoded copy can be compared loosely.
Picture rampYuv(int width, int height)
{
    // The width must be at least 2, because the ramp divides by width - 1. At width 320, column 2
    // gets 510 / 319 = 1 and column 317 gets 253.
    Picture picture(rect_size_t{width, height}, AV_PIX_FMT_YUV420P, AVCOL_RANGE_JPEG, 1);
    for (int y = 0; y < height; ++y) {
        uint8_t* row = picture.getPlanes()[0] + y * picture.getLinesize()[0];
        for (int x = 0; x < width; ++x)
            row[x] = uint8_t(x * 255 / (width - 1));
    }
    // Chroma planes of 4:2:0 have half the rows, so the height should be even. Filling by linesize
    // covers row padding too.
    for (int p = 1; p < 3; ++p)
        std::memset(picture.getPlanes()[p], 128, size_t(picture.getLinesize()[p]) * size_t(height / 2));
    return picture;
}

} // namespace

TEST(PictureFile, SavedFilesReadBackWithCodecAndSize)
{
    fixtures::TempDir dir;
    const struct {
        const char* name;
        const char* codec;
        AVPixelFormat loaded;
    } cases[] = {
        {"ramp.jpg", "mjpeg", AV_PIX_FMT_YUV420P}, // decoder's yuvj420p read as plain yuv420p
        {"ramp.png", "png", AV_PIX_FMT_RGB24},
        {"ramp.bmp", "bmp", AV_PIX_FMT_BGRA},
    };
    const Picture source = rampYuv(320, 240);
    for (const auto& c : cases) {
        const std::string path = dir.file(c.name);
        mmffmpeg::savePicture(source, path);
        EXPECT_EQ(fixtures::probeVideo(path, "codec_name"), c.codec) << c.name;
        EXPECT_EQ(fixtures::probeVideo(path, "width"), "320") << c.name;
        EXPECT_EQ(fixtures::probeVideo(path, "height"), "240") << c.name;

        Picture loaded = mmffmpeg::loadPicture(path);
        // Stops here on an empty picture, since the plane pointers are read below.
        ASSERT_FALSE(loaded.empty()) << c.name;
        EXPECT_EQ(loaded.size(), (rect_size_t{320, 240})) << c.name;
        EXPECT_EQ(loaded.format(), c.loaded) << c.name << ": " << loaded.debugDescription();

        // Dark on the left, bright on the right, whatever the format.
        const uint8_t* row = loaded.getPlanes()[0] + 120 * loaded.getLinesize()[0];
        // Bytes per pixel in the first plane: 1 for planar luma, 4 for BGRA, 3 for RGB24. The ramp
        // is grey, so whichever component comes first will do.
        const int step = loaded.format() == AV_PIX_FMT_YUV420P ? 1 : (loaded.format() == AV_PIX_FMT_BGRA ? 4 : 3);
        // The source holds 1 and 253 at these columns; the wide limits leave room for JPEG loss
        // and colour conversion.
        EXPECT_LT(row[2 * step], 30) << c.name;
        EXPECT_GT(row[317 * step], 225) << c.name;
    }
    // The source was handed over without being changed or taken.
    EXPECT_EQ(source.format(), AV_PIX_FMT_YUV420P);
    // A picture whose data is shared is not editable, so this also shows that saving kept no
    // reference.
    EXPECT_TRUE(source.editable());
}

TEST(PictureFile, CodecGivenOverridesExtension)
{
    fixtures::TempDir dir;
    const std::string path = dir.file("picture.jpg");
    // The explicit codec wins over the one the .jpg name would select.
    mmffmpeg::savePicture(rampYuv(64, 32), path, AV_CODEC_ID_PNG);
    EXPECT_EQ(fixtures::probeVideo(path, "codec_name"), "png");

    mmffmpeg::Frame frame = mmffmpeg::loadPictureAsFrame(path);
    EXPECT_FALSE(frame.picture().empty());
    EXPECT_FALSE(frame.PTS().is_nil());
}

TEST(PictureFile, ErrorTexts)
{
    fixtures::TempDir dir;
    const Picture picture = rampYuv(64, 32);
    const std::string unknown = dir.file("picture.nosuchformat");
    EXPECT_EQ(fixtures::messageOf([&] { mmffmpeg::savePicture(picture, unknown); }), "Could not find format for " + unknown);

    const std::string noDir = dir.file("missing/picture.png");
    // The extension is valid here, so the failure comes from opening a file in a directory that
    // does not exist.
    EXPECT_EQ(fixtures::messageOf([&] { mmffmpeg::savePicture(picture, noDir); }), "Could not open output file " + noDir);

    // A format without a video encoder.
    const std::string audio = dir.file("sound.wav");
    EXPECT_EQ(fixtures::messageOf([&] { mmffmpeg::savePicture(picture, audio); }), "Could not find encoder for " + audio);

    EXPECT_EQ(fixtures::messageOf([&] { mmffmpeg::loadPicture(dir.file("missing.png")); }), "can't open input file");

    // An existing file is replaced.
    const std::string again = dir.file("again.png");
    { std::ofstream(again) << "not a picture"; }
    mmffmpeg::savePicture(picture, again);
    EXPECT_EQ(mmffmpeg::loadPicture(again).size(), (rect_size_t{64, 32}));
}
