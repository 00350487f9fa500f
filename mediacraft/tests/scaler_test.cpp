/*
 * Runs flat grey and patterned pictures through Scaler and checks size, format, colour range and
 * pixel values of the results. When nothing has to change, the scaler hands back a picture sharing
 * the source's data; otherwise it converts into a new one. A scaler is reused across differing
 * conversions, so a stale cached context would show up as wrong output. Flat input keeps expected
 * values independent of the scaling filter.
 */
#include <mmffmpeg/scaler.h>

#include <gtest/gtest.h>

#include <cstring>

using mmffmpeg::Picture;
using mmffmpeg::rect_size_t;
using mmffmpeg::Scaler;

namespace {

// A YUV 4:2:0 picture of one grey level with neutral chroma.
Picture greyYuv(int width, int height, uint8_t luma, AVColorRange range)
{
    // Width and height should be even, as the chroma fills below use height / 2 rows. A chroma
    // value of 128 means no colour.
    Picture picture(rect_size_t{width, height}, AV_PIX_FMT_YUV420P, range, 1);
    std::memset(picture.getPlanes()[0], luma, size_t(picture.getLinesize()[0]) * size_t(height));
    std::memset(picture.getPlanes()[1], 128, size_t(picture.getLinesize()[1]) * size_t(height / 2));
    std::memset(picture.getPlanes()[2], 128, size_t(picture.getLinesize()[2]) * size_t(height / 2));
    return picture;
}

} // namespace

TEST(Scaler, SameGeometryReturnsSharedCopy)
{
    Scaler scaler;
    Picture source = greyYuv(64, 48, 100, AVCOL_RANGE_MPEG);
    Picture same = scaler.scale(source, source.size());
    // Equal data pointers prove that no pixels were copied.
    EXPECT_EQ(same.data(), source.data());
    // While the returned picture lives, both refer to the same data, so the source may not be
    // written to.
    EXPECT_FALSE(source.editable());
    EXPECT_EQ(scaler.convertToColorspace(source, AV_PIX_FMT_YUV420P, AVCOL_RANGE_MPEG).data(), source.data());

    // A zero width, a zero height or an empty source yields an empty picture rather than an
    // exception.
    EXPECT_TRUE(scaler.scale(source, rect_size_t{0, 48}).empty());
    EXPECT_TRUE(scaler.scale(source, rect_size_t{64, 0}).empty());
    EXPECT_TRUE(scaler.scale(Picture(), rect_size_t{64, 48}).empty());
}

TEST(Scaler, ScalesAndConvertsWithCachedContext)
{
    Scaler scaler;
    // Luma 235 is white in limited range, so a correct conversion to RGB gives about 255 in every
    // channel.
    Picture source = greyYuv(320, 240, 235, AVCOL_RANGE_MPEG);
    const struct {
        rect_size_t size;
        AVPixelFormat format;
    } steps[] = {
        {{160, 120}, AV_PIX_FMT_RGB24},
        {{160, 120}, AV_PIX_FMT_RGB24}, // same conversion again
        {{640, 480}, AV_PIX_FMT_BGRA},
        {{320, 240}, AV_PIX_FMT_RGB24},
    };
    // The steps share one scaler: a repeated conversion, then a change of both size and format,
    // then another. Each result must follow its own step and not the one before.
    for (const auto& step : steps) {
        Picture out = scaler.scale(source, step.size, step.format, AVCOL_RANGE_UNSPECIFIED);
        ASSERT_FALSE(out.empty());
        EXPECT_EQ(out.size(), step.size);
        EXPECT_EQ(out.format(), step.format);
        EXPECT_NE(out.data(), source.data());
        // Limited-range white is white.
        const uint8_t* centre = out.getPlanes()[0] + out.getLinesize()[0] * (step.size.height / 2);
        // The first two bytes are red and green in RGB24, blue and green in BGRA. White makes the
        // order irrelevant, so one check serves both formats.
        EXPECT_GE(centre[0], 250);
        EXPECT_GE(centre[1], 250);
    }
}

TEST(Scaler, LimitedToFullRangeSwitchesDestinationOnly)
{
    Scaler scaler;
    const struct {
        uint8_t in;
        int out;
    } levels[] = {{16, 0}, {235, 255}, {126, 128}};
    // Expansion follows (in - 16) * 255 / 219: 16 gives 0, 235 gives 255, and 126 gives 110 * 255
    // / 219, about 128.
    for (const auto& level : levels) {
        Picture source = greyYuv(32, 16, level.in, AVCOL_RANGE_MPEG);
        Picture out = scaler.convertToColorspace(source, AV_PIX_FMT_YUV420P, AVCOL_RANGE_JPEG);
        ASSERT_FALSE(out.empty());
        EXPECT_EQ(out.colorRange(), AVCOL_RANGE_JPEG);
        // Reads the pixel at column 8, row 8. The cast makes a failure print the level as a number
        // instead of a character.
        EXPECT_NEAR(out.getPlanes()[0][8 * out.getLinesize()[0] + 8], level.out, 2) << int(level.in);
    }
    // And back: full-range black becomes limited-range black.
    Picture full = greyYuv(32, 16, 0, AVCOL_RANGE_JPEG);
    // The reverse direction maps 0 to 16 + 0 * 219 / 255 = 16.
    Picture limited = scaler.convertToColorspace(full, AV_PIX_FMT_YUV420P, AVCOL_RANGE_MPEG);
    ASSERT_FALSE(limited.empty());
    EXPECT_NEAR(limited.getPlanes()[0][8 * limited.getLinesize()[0] + 8], 16, 2);
}

TEST(Scaler, AlgorithmNames)
{
    Scaler scaler;
    EXPECT_EQ(scaler.algorithm(), Scaler::Bilinear);
    const struct {
        const char* name;
        Scaler::ScalingAlgorithm value;
    } names[] = {{"fast_bilinear", Scaler::FastBilinear}, {"bilinear", Scaler::Bilinear},
                 {"bicubic", Scaler::Bicubic},             {"x", Scaler::X},
                 {"point", Scaler::Point},                 {"area", Scaler::Area},
                 {"bicublin", Scaler::Bicublin},           {"gauss", Scaler::Gauss},
                 {"sinc", Scaler::Sinc},                   {"lanczos", Scaler::Lanczos},
                 {"spline", Scaler::Spline}};
    // The table must stay in enum order, because each value is checked as one bit shifted by its
    // index: fast_bilinear is 1 << 0 = 1 and spline is 1 << 10 = 1024. Iterating by reference is
    // what makes the index arithmetic work.
    for (const auto& n : names) {
        scaler.setAlgorithm(n.name);
        EXPECT_EQ(scaler.algorithm(), n.value) << n.name;
        EXPECT_EQ(int(n.value), 1 << (&n - names));
    }
    // Names match exactly: wrong case, an empty name and a trailing space are all refused, and the
    // message quotes the name as given.
    for (const char* bad : {"Bilinear", "LANCZOS", "", "bilinear "}) {
        try {
            scaler.setAlgorithm(std::string(bad));
            ADD_FAILURE() << "accepted " << bad;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), std::string("Unknown scaling algorithm \"") + bad + "\"");
        }
    }
    // Spline is the last entry of the table, hence the last name accepted before the bad ones.
    EXPECT_EQ(scaler.algorithm(), Scaler::Spline) << "a bad name changes nothing";

    // The new algorithm is used from the next conversion on.
    scaler.setAlgorithm(Scaler::Point);
    // Point scaling picks existing pixels, so a flat 80 must come out as exactly 80, with no
    // tolerance.
    Picture out = scaler.scale(greyYuv(64, 48, 80, AVCOL_RANGE_UNSPECIFIED), rect_size_t{32, 24});
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.getPlanes()[0][0], 80);
}

TEST(Scaler, NarrowPicturesKeepEveryPlaneIntact)
{
    // libswscale writes whole vector blocks past short rows; in a tightly
    // packed result they would land in the next plane.
    for (int width : {2, 4, 5, 6, 33}) {
        SCOPED_TRACE(width);
        // Alignment 1 asks for rows without padding. The byte pattern below wraps at 256 and
        // varies along both axes, so displaced bytes are likely to differ from the expected ones.
        Picture rgba(rect_size_t{width, 4}, AV_PIX_FMT_RGBA, AVCOL_RANGE_UNSPECIFIED, 1);
        for (int y = 0; y < 4; ++y)
            for (int x = 0; x < 4 * width; ++x)
                rgba.getPlanes()[0][y * rgba.getLinesize()[0] + x] = uint8_t(x * 37 + y * 11);
        Scaler scaler;
        Picture yuva = scaler.convertToColorspace(rgba, AV_PIX_FMT_YUVA420P, AVCOL_RANGE_UNSPECIFIED);
        ASSERT_EQ(AV_PIX_FMT_YUVA420P, yuva.format());
        EXPECT_EQ(1, yuva.alignment());
        // Alpha is plane 3 at full resolution, so a packed row is exactly width bytes, such as 5
        // for width 5.
        EXPECT_EQ(width, yuva.getLinesize()[3]);
        // Alpha is the fourth byte of each RGBA pixel, at 4 * x + 3. It only moves to its own
        // plane, so 1 is tolerance enough.
        for (int y = 0; y < 4; ++y)
            for (int x = 0; x < width; ++x)
                EXPECT_NEAR(rgba.getPlanes()[0][y * rgba.getLinesize()[0] + 4 * x + 3],
                            yuva.getPlanes()[3][y * yuva.getLinesize()[3] + x], 1)
                    << x << "," << y;
        // Back to RGBA: the alpha survives the round trip.
        Picture back = scaler.convertToColorspace(yuva, AV_PIX_FMT_RGBA, AVCOL_RANGE_UNSPECIFIED);
        // Checks the last pixel of the last row, for width 5 byte 4 * 4 + 3 = 19 of row 3. Two
        // conversions have taken place, so the tolerance is 2.
        EXPECT_NEAR(rgba.getPlanes()[0][3 * rgba.getLinesize()[0] + 4 * (width - 1) + 3],
                    back.getPlanes()[0][3 * back.getLinesize()[0] + 4 * (width - 1) + 3], 2);
    }
}
