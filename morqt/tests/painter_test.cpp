// The video surface painters read back from a framebuffer object: texture
// tables, colour matrices, letterboxing, every pixel format against a
// reference the ffmpeg CLI makes of the same picture, strides, mirroring.
#include <QGuiApplication>
#include <QTemporaryDir>
#include <QVideoSurfaceFormat>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <vector>

#include "customvideosurfacegenericpainter.h"
#include "customvideosurfaceglslpainter.h"
#include "gltestutil.h"
#include "testutil.h"

using namespace renderlib;
using gltest::OffscreenGL;

namespace {

// The GL context and the temporary directory are static, made once per suite and shared by its
// tests. PainterFormatTest inherits these hooks, so that suite makes its own pair. The helpers are
// static too and rely on both pointers being set.
class PainterTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Qt needs a GUI application object before it can create a GL context.
        testutil::ensureApplication<QGuiApplication>();
        gl = new OffscreenGL;
        // A failed assertion returns from the function here, which leaves dir null; the teardown
        // can still delete it.
        ASSERT_TRUE(gl->create()) << "no GL context";
        dir = new QTemporaryDir;
    }
    static void TearDownTestSuite()
    {
        // Both pointers go back to null because the hooks run again for the parameterised suite.
        // Deleting dir also removes the pictures stored in it.
        delete gl;
        gl = nullptr;
        delete dir;
        dir = nullptr;
    }
    // GL calls go to whatever context is current on the thread, so each test makes the shared one
    // current before its painters touch it.
    void SetUp() override { gl->makeCurrent(); }

    // The ffmpeg test picture of this size as rgb24 bytes.
    static QByteArray masterPicture(const QSize& size)
    {
        // The size is part of the name, so the file serves as a cache: ffmpeg makes
        // master-320x180.rgb once, and later tests of that size in the suite only read it.
        const QString path = dir->filePath(QString("master-%1x%2.rgb").arg(size.width()).arg(size.height()));
        if (!QFile::exists(path)) {
            EXPECT_TRUE(gltest::ffmpeg({"-f", "lavfi", "-i",
                                        QString("testsrc2=size=%1x%2:rate=1").arg(size.width()).arg(size.height()),
                                        "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "rgb24", path}));
        }
        return readFile(path);
    }

    // Converts raw bytes of one pixel format into another with the ffmpeg CLI.
    static QByteArray convert(const QByteArray& input, const QSize& size, const QString& from, const QString& to,
                              const QString& scaleOptions)
    {
        // Both names of one call carry the same number, which only the second use increments. The
        // first call gets in-0.raw and out-0.raw, the next in-1.raw and out-1.raw, so no call
        // reads an older result.
        static int serial = 0;
        const QString in = dir->filePath(QString("in-%1.raw").arg(serial));
        const QString out = dir->filePath(QString("out-%1.raw").arg(serial++));
        QFile file(in);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(input);
        // Closing flushes the bytes to disk before ffmpeg opens the file by name.
        file.close();
        const QString dims = QString("%1x%2").arg(size.width()).arg(size.height());
        // Raw video has no header, so pixel format and size must stand before -i. The format
        // filter right after scale pins the target format, so the conversion happens in scale with
        // the given matrix and range. Options of 0:0 keep the input size.
        EXPECT_TRUE(gltest::ffmpeg({"-f", "rawvideo", "-pix_fmt", from, "-s", dims, "-i", in, "-vf",
                                    "scale=" + scaleOptions + ":flags=bilinear+accurate_rnd+full_chroma_int,format=" + to,
                                    "-f", "rawvideo", "-pix_fmt", to, out}));
        return readFile(out);
    }

    // A file that can't be opened records a failure and gives an empty array, so callers still
    // have to check the size or emptiness of what they get.
    static QByteArray readFile(const QString& path)
    {
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << path.toStdString();
        return file.readAll();
    }

    // Starts the painter for the frame, uploads it and paints it into target.
    static QImage paintFrame(CustomVideoSurfacePainter& painter, const QVideoFrame& frame, const QSize& canvas,
                             const QRectF& target, QVideoSurfaceFormat::YCbCrColorSpace space,
                             bool mirrored = false,
                             QVideoSurfaceFormat::Direction direction = QVideoSurfaceFormat::TopToBottom)
    {
        // The surface format is taken from the frame, so the two agree in size and pixel format.
        // The order is start, frame, colours, paint, stop, and because of the final stop one
        // painter can go through here several times with different formats.
        QVideoSurfaceFormat format(frame.size(), frame.pixelFormat());
        format.setYCbCrColorSpace(space);
        format.setScanLineDirection(direction);
        // Mirroring travels as a dynamic property of the format, and is left unset rather than
        // false when it isn't wanted.
        if (mirrored)
            format.setProperty("mirrored", true);
        EXPECT_EQ(painter.start(format), QAbstractVideoSurface::NoError);
        EXPECT_EQ(painter.setCurrentFrame(frame), QAbstractVideoSurface::NoError);
        painter.updateColors();
        const QImage image = gltest::render(*gl, canvas, [&](QPainter& p) {
            // Magenta covers the canvas first, so pixels the painter doesn't touch stand out from
            // the picture and from the background colours the tests use.
            p.fillRect(QRect(QPoint(0, 0), canvas), Qt::magenta);
            EXPECT_EQ(painter.paint(target, &p, QRectF(QPointF(0, 0), QSizeF(frame.size()))),
                      QAbstractVideoSurface::NoError);
        });
        painter.stop();
        return image;
    }

    // Null outside the span between the two suite hooks.
    static OffscreenGL* gl;
    static QTemporaryDir* dir;
};

OffscreenGL* PainterTest::gl = nullptr;
QTemporaryDir* PainterTest::dir = nullptr;

// Lays out the three planes back to back: full-size Y, then U and V at half width and half height.
// 160x90 gives 14400 + 3600 + 3600 = 21600 bytes. The halves round down, so width and height
// should be even.
QByteArray uniformYuv420p(const QSize& size, int y, int u, int v)
{
    const int luma = size.width() * size.height();
    const int chroma = (size.width() / 2) * (size.height() / 2);
    QByteArray bytes(luma + 2 * chroma, 0);
    // The casts keep the low byte, so a level above 127 such as 200 is stored correctly even where
    // char is signed.
    std::fill(bytes.begin(), bytes.begin() + luma, char(y));
    std::fill(bytes.begin() + luma, bytes.begin() + luma + chroma, char(u));
    std::fill(bytes.begin() + luma + chroma, bytes.end(), char(v));
    return bytes;
}

// Rounds to nearest before limiting, so 238.968 becomes 239, and results of a colour matrix
// outside the byte range end at 0 or 255.
int clamp255(double value)
{
    return std::clamp(int(std::lround(value)), 0, 255);
}

TEST_F(PainterTest, TextureTablesRoundWidthsUpToFour)
{
    // Planar widths round up to a multiple of four and chroma is half of that: 1366 becomes 1368
    // and 684. Packed RGB keeps its width, even an odd 7. NV12 has a single chroma texture, as U
    // and V share it.
    struct Case {
        QVideoFrame::PixelFormat format;
        QSize size;
        int count;
        int widths[3];
        int heights[3];
    } cases[] = {
        {QVideoFrame::Format_YUV420P, {1920, 1080}, 3, {1920, 960, 960}, {1080, 540, 540}},
        {QVideoFrame::Format_YUV420P, {1366, 768}, 3, {1368, 684, 684}, {768, 384, 384}},
        {QVideoFrame::Format_NV12, {1366, 768}, 2, {1368, 684, 0}, {768, 384, 0}},
        {QVideoFrame::Format_RGB32, {1366, 768}, 1, {1366, 0, 0}, {768, 0, 0}},
        {QVideoFrame::Format_ARGB32, {7, 5}, 1, {7, 0, 0}, {5, 0, 0}},
    };
    for (const Case& c : cases) {
        CustomVideoSurfaceGlslPainter painter(&gl->context);
        ASSERT_EQ(painter.start(QVideoSurfaceFormat(c.size, c.format)), QAbstractVideoSurface::NoError);
        EXPECT_EQ(painter.textureCount(), c.count) << c.format;
        // Only the first count entries are compared; the zeros in the table fill slots the format
        // doesn't use.
        for (int i = 0; i < c.count; i++) {
            EXPECT_EQ(painter.textureWidth(i), c.widths[i]) << c.format << " texture " << i;
            EXPECT_EQ(painter.textureHeight(i), c.heights[i]) << c.format << " texture " << i;
        }
        painter.stop();
    }
}

TEST_F(PainterTest, UnsupportedFormatsAndHandlesAreRefused)
{
    CustomVideoSurfaceGlslPainter painter(&gl->context);
    EXPECT_EQ(painter.start(QVideoSurfaceFormat({64, 64}, QVideoFrame::Format_UYVY)),
              QAbstractVideoSurface::UnsupportedFormatError);
    EXPECT_EQ(painter.start(QVideoSurfaceFormat({64, 64}, QVideoFrame::Format_RGB24)),
              QAbstractVideoSurface::UnsupportedFormatError);
    // Handle and pixel format are judged together: YUV420P is refused as a GL texture, while
    // ARGB32 is listed for the same handle type further down.
    EXPECT_EQ(painter.start(QVideoSurfaceFormat({64, 64}, QVideoFrame::Format_YUV420P,
                                                QAbstractVideoBuffer::GLTextureHandle)),
              QAbstractVideoSurface::UnsupportedFormatError);
    EXPECT_EQ(painter.start(QVideoSurfaceFormat({64, 64}, QVideoFrame::Format_RGB32,
                                                QAbstractVideoBuffer::XvShmImageHandle)),
              QAbstractVideoSurface::UnsupportedFormatError);
    // An empty size is refused even with a supported pixel format, while a single pixel is enough
    // for NV12, although its halved chroma size would round down to zero.
    EXPECT_FALSE(painter.isFormatSupported(QVideoSurfaceFormat({0, 64}, QVideoFrame::Format_RGB32)));
    EXPECT_TRUE(painter.isFormatSupported(QVideoSurfaceFormat({1, 1}, QVideoFrame::Format_NV12)));
    EXPECT_TRUE(painter.supportedPixelFormats(QAbstractVideoBuffer::GLTextureHandle)
                    .contains(QVideoFrame::Format_ARGB32));
    EXPECT_TRUE(painter.supportedPixelFormats(QAbstractVideoBuffer::EGLImageHandle).isEmpty());

    // The generic painter takes the RGB32 frame from memory, but neither planar YUV nor a texture
    // handle.
    CustomVideoSurfaceGenericPainter generic;
    EXPECT_EQ(generic.start(QVideoSurfaceFormat({64, 64}, QVideoFrame::Format_YUV420P)),
              QAbstractVideoSurface::UnsupportedFormatError);
    EXPECT_EQ(generic.start(QVideoSurfaceFormat({64, 64}, QVideoFrame::Format_RGB32,
                                                QAbstractVideoBuffer::GLTextureHandle)),
              QAbstractVideoSurface::UnsupportedFormatError);
    EXPECT_EQ(generic.start(QVideoSurfaceFormat({64, 64}, QVideoFrame::Format_RGB32)), QAbstractVideoSurface::NoError);
}

// A 16:9 frame in a 4:3 target: equal background bands above and below and
// the colour of the standard conversion in the middle.
TEST_F(PainterTest, LetterboxedYuvFrameGivesBandsAndMatrixColour)
{
    // The chroma values lie off the neutral 128, by -28 and +52, so the three matrices give
    // clearly different colours: red comes out as 239, 249 and 223 in table order.
    const int Y = 150, U = 100, V = 180;
    // Video range luma starts at 16 and is stretched by 1.164, so 150 gives 155.976. The full
    // range case uses y unscaled instead.
    const double y = Y, u = U - 128.0, v = V - 128.0, yl = 1.164 * (Y - 16);
    struct Case {
        const char* name;
        QVideoSurfaceFormat::YCbCrColorSpace space;
        QColor expected;
    } cases[] = {
        {"BT.601", QVideoSurfaceFormat::YCbCr_BT601,
         QColor(clamp255(yl + 1.596 * v), clamp255(yl - 0.392 * u - 0.813 * v), clamp255(yl + 2.017 * u))},
        {"BT.709", QVideoSurfaceFormat::YCbCr_BT709,
         QColor(clamp255(yl + 1.793 * v), clamp255(yl - 0.213 * u - 0.533 * v), clamp255(yl + 2.112 * u))},
        {"full range", QVideoSurfaceFormat::YCbCr_JPEG,
         QColor(clamp255(y + 1.402 * v), clamp255(y - 0.344136 * u - 0.714136 * v), clamp255(y + 1.772 * u))},
    };
    const QSize frameSize(160, 90);
    const QColor background(10, 20, 200);
    for (const Case& c : cases) {
        CustomVideoSurfaceGlslPainter painter(&gl->context);
        painter.setBackgroundColor(background);
        const QVideoFrame frame = gltest::frameFromBytes(uniformYuv420p(frameSize, Y, U, V), frameSize, 160,
                                                         QVideoFrame::Format_YUV420P);
        // The aspect ratio mode is left at the painter's default here, which is what produces the
        // bands.
        const QImage image = paintFrame(painter, frame, {160, 120}, QRectF(0, 0, 160, 120), c.space);
        // h = round(160 / (16 / 9)) = 90, y = 15: bands of 15 rows each.
        for (int row : {0, 14, 105, 119})
            EXPECT_TRUE(gltest::near(gltest::pixel(image, 80, row), background, 1))
                << c.name << " row " << row << " " << gltest::pixel(image, 80, row).name().toStdString();
        // Rows 15 and 104 are the first and last of the picture, next to the band rows 14 and 105
        // checked above, so a shift by one row fails. The tolerance is wider than for the bands
        // because these colours went through the matrix.
        for (int row : {15, 60, 104})
            EXPECT_TRUE(gltest::near(gltest::pixel(image, 80, row), c.expected, 3))
                << c.name << " row " << row << ": " << gltest::pixel(image, 80, row).name().toStdString()
                << " expected " << c.expected.name().toStdString();
    }
}

// Ignoring the aspect ratio fills the whole target. GL counts viewport rows
// from the bottom: a target below the device's top is painted where it is,
// not mirrored into the lower half.
TEST_F(PainterTest, IgnoredAspectRatioFillsTheTargetWhereverItIs)
{
    // In the second case the target covers rows 20 to 119 of 240. Taking 20 as a distance from the
    // bottom would put the picture in rows 120 to 219, which the outside rows 120, 125 and 200
    // would catch. The first target fills its canvas, so it has no outside rows.
    struct Case {
        QSize canvas;
        QRectF target;
        std::vector<int> inside, outside;
    } cases[] = {
        {{160, 120}, {0, 0, 160, 120}, {0, 60, 119}, {}},
        {{160, 240}, {0, 20, 160, 100}, {20, 25, 115, 119}, {0, 19, 120, 125, 200}},
    };
    const QSize frameSize(160, 90);
    const QVideoFrame frame = gltest::frameFromBytes(uniformYuv420p(frameSize, 235, 128, 128), frameSize, 160,
                                                     QVideoFrame::Format_YUV420P);
    // Neutral chroma and the full range matrix leave luma as it is, so 235 stays 235. With a video
    // range matrix the same frame would come out near 255.
    const QColor white(235, 235, 235);
    for (const Case& c : cases) {
        CustomVideoSurfaceGlslPainter painter(&gl->context);
        painter.setAspectRatioMode(Qt::IgnoreAspectRatio);
        const QImage image = paintFrame(painter, frame, c.canvas, c.target, QVideoSurfaceFormat::YCbCr_JPEG);
        for (int row : c.inside)
            EXPECT_TRUE(gltest::near(gltest::pixel(image, 80, row), white, 2)) << c.target.y() << " row " << row;
        // These rows should still show the magenta fill, whose green of 0 is far from 235; the
        // check only asks that they aren't the frame's colour.
        for (int row : c.outside)
            EXPECT_FALSE(gltest::near(gltest::pixel(image, 80, row), white, 2)) << c.target.y() << " row " << row;
    }
}

// Every pixel format against ffmpeg's own conversion of the same bytes to RGB.
struct FormatCase {
    // Becomes the last part of the test name, so it must be unique in the list and hold only
    // letters, digits and underscores.
    const char* name;
    QVideoFrame::PixelFormat format;
    const char* ffmpegFormat; // raw layout handed to the painter
    const char* range;        // "tv" or "pc" for YUV
    // ffmpeg's name for the matrix; like the range, it is empty and unread for the RGB cases.
    const char* matrix;
    // Must say the same as range and matrix together, since the painter sees only this value and
    // ffmpeg only the strings: pc with bt601 pairs with YCbCr_JPEG.
    QVideoSurfaceFormat::YCbCrColorSpace space;
    QSize size;
};

// GoogleTest finds this overload by argument type and prints the case name in messages instead of
// the raw bytes of the struct.
void PrintTo(const FormatCase& c, std::ostream* os)
{
    *os << c.name;
}

class PainterFormatTest : public PainterTest, public ::testing::WithParamInterface<FormatCase> {};

TEST_P(PainterFormatTest, PaintsTheReferencePicture)
{
    const FormatCase& c = GetParam();
    const QByteArray master = masterPicture(c.size);
    // Stops here if ffmpeg made no picture or one of the wrong size: 320x180 needs 172800 bytes.
    ASSERT_EQ(master.size(), c.size.width() * c.size.height() * 3);
    const bool yuv = c.format == QVideoFrame::Format_YUV420P || c.format == QVideoFrame::Format_NV12;
    QByteArray raw;
    QByteArray reference;
    int bytesPerLine;
    if (yuv) {
        raw = convert(master, c.size, "rgb24", c.ffmpegFormat,
                      QString("out_color_matrix=%1:out_range=%2").arg(c.matrix, c.range));
        // The reference comes from raw, not from master, so what chroma subsampling lost is
        // missing from both sides and only the conversion back to RGB is compared.
        reference = convert(raw, c.size, c.ffmpegFormat, "rgb24",
                            QString("in_color_matrix=%1:in_range=%2").arg(c.matrix, c.range));
        bytesPerLine = c.size.width();
    } else {
        // Going from rgb24 to bgra only reorders the bytes and adds alpha, so the master picture
        // itself can be the reference.
        raw = convert(master, c.size, "rgb24", "bgra", "0:0");
        reference = master;
        bytesPerLine = c.size.width() * 4;
    }
    ASSERT_FALSE(raw.isEmpty());
    const QVideoFrame frame = gltest::frameFromBytes(raw, c.size, bytesPerLine, c.format);

    CustomVideoSurfaceGlslPainter painter(&gl->context);
    // Canvas, target and frame share one size, so neither scaling nor bands enter the comparison.
    const QImage painted = paintFrame(painter, frame, c.size, QRectF(QPointF(0, 0), QSizeF(c.size)), c.space);
    const double mad = gltest::meanAbsDiff(painted, gltest::imageFromRgb24(reference, c.size));
    // Chroma is interpolated by the texture unit, not by swscale (about 1.3
    // levels on average here); RGB is exact.
    EXPECT_LE(mad, yuv ? 2.0 : 0.05) << c.name;
    // Puts the measured difference into the test report even when the limit holds.
    RecordProperty("mean_abs_diff", std::to_string(mad));
}

// The widths 322 and 1366 aren't multiples of four, so for YUV the textures are wider than the
// picture, and a chroma row of 161 or 683 bytes has an odd length. The last argument names each
// test after its case.
INSTANTIATE_TEST_SUITE_P(
    AllFormats, PainterFormatTest,
    ::testing::Values(
        FormatCase{"RGB32", QVideoFrame::Format_RGB32, "bgra", "", "", QVideoSurfaceFormat::YCbCr_Undefined, {320, 180}},
        FormatCase{"ARGB32", QVideoFrame::Format_ARGB32, "bgra", "", "", QVideoSurfaceFormat::YCbCr_Undefined, {322, 180}},
        FormatCase{"YUV420P_601", QVideoFrame::Format_YUV420P, "yuv420p", "tv", "bt601", QVideoSurfaceFormat::YCbCr_BT601, {320, 180}},
        FormatCase{"YUV420P_709", QVideoFrame::Format_YUV420P, "yuv420p", "tv", "bt709", QVideoSurfaceFormat::YCbCr_BT709, {320, 180}},
        FormatCase{"YUV420P_full", QVideoFrame::Format_YUV420P, "yuv420p", "pc", "bt601", QVideoSurfaceFormat::YCbCr_JPEG, {320, 180}},
        FormatCase{"YUV420P_322", QVideoFrame::Format_YUV420P, "yuv420p", "pc", "bt601", QVideoSurfaceFormat::YCbCr_JPEG, {322, 180}},
        FormatCase{"YUV420P_1366", QVideoFrame::Format_YUV420P, "yuv420p", "tv", "bt601", QVideoSurfaceFormat::YCbCr_BT601, {1366, 768}},
        FormatCase{"NV12", QVideoFrame::Format_NV12, "nv12", "tv", "bt601", QVideoSurfaceFormat::YCbCr_BT601, {320, 180}},
        FormatCase{"NV12_322", QVideoFrame::Format_NV12, "nv12", "pc", "bt601", QVideoSurfaceFormat::YCbCr_JPEG, {322, 180}}),
    [](const ::testing::TestParamInfo<FormatCase>& info) { return std::string(info.param.name); });

// Planes whose stride is wider than the picture paint as the tight ones.
TEST_F(PainterTest, PlaneStridesWiderThanThePictureDoNotShear)
{
    // 322 adds texture padding on top of the stride padding, while 320 needs none.
    for (const QSize size : {QSize(320, 180), QSize(322, 180)}) {
        const QByteArray master = masterPicture(size);
        const QByteArray yuv = convert(master, size, "rgb24", "yuv420p", "out_color_matrix=bt601:out_range=pc");
        const int w = size.width(), h = size.height(), cw = w / 2, ch = h / 2;
        // For 320x180 the U plane starts at byte 57600 and the V plane at 72000.
        const char* planes = yuv.constData();
        const QVideoFrame tight = gltest::frameFromBytes(yuv, size, w, QVideoFrame::Format_YUV420P);
        // Each plane gets its own buffer and stride. At width 320 that leaves 64 spare bytes per
        // luma row and 40 per chroma row, which would shear the picture if they were read as
        // pixels. The frame takes over the buffer allocated here.
        const QVideoFrame padded(new gltest::PlanarBuffer({gltest::padRows(planes, w, h, 384),
                                                           gltest::padRows(planes + w * h, cw, ch, 200),
                                                           gltest::padRows(planes + w * h + cw * ch, cw, ch, 200)},
                                                          {384, 200, 200}),
                                 size, QVideoFrame::Format_YUV420P);
        CustomVideoSurfaceGlslPainter painter(&gl->context);
        const QRectF target(QPointF(0, 0), QSizeF(size));
        const QImage a = paintFrame(painter, tight, size, target, QVideoSurfaceFormat::YCbCr_JPEG);
        const QImage b = paintFrame(painter, padded, size, target, QVideoSurfaceFormat::YCbCr_JPEG);
        // Both frames hold the same pixels and take the same path, so the images must be
        // identical, not merely close.
        EXPECT_EQ(gltest::meanAbsDiff(a, b), 0.0) << w;
    }
}

// Red and blue vary only across and green only down, so a flip along either axis changes the
// picture. Both dimensions must be at least 2, because the ramps divide by size minus one.
QByteArray horizontalGradientBgra(const QSize& size)
{
    QByteArray bytes(size.width() * size.height() * 4, 0);
    for (int y = 0; y < size.height(); y++) {
        for (int x = 0; x < size.width(); x++) {
            // Bytes go in the order blue, green, red, alpha, which is how RGB32 lies in memory on
            // a little-endian machine.
            uchar* p = reinterpret_cast<uchar*>(bytes.data()) + (y * size.width() + x) * 4;
            p[0] = uchar(255 - x * 255 / (size.width() - 1)); // blue falls
            p[1] = uchar(y * 255 / (size.height() - 1));      // green rises downwards
            p[2] = uchar(x * 255 / (size.width() - 1));       // red rises
            p[3] = 255;
        }
    }
    return bytes;
}

TEST_F(PainterTest, MirroringAndBottomToTopFlipTheGradient)
{
    const QSize size(64, 32);
    const QVideoFrame frame =
        gltest::frameFromBytes(horizontalGradientBgra(size), size, 64 * 4, QVideoFrame::Format_RGB32);
    const QRectF target(0, 0, 64, 32);
    CustomVideoSurfaceGlslPainter painter(&gl->context);
    const QImage plain = paintFrame(painter, frame, size, target, QVideoSurfaceFormat::YCbCr_Undefined);
    const QImage mirrored = paintFrame(painter, frame, size, target, QVideoSurfaceFormat::YCbCr_Undefined, true);
    const QImage flipped = paintFrame(painter, frame, size, target, QVideoSurfaceFormat::YCbCr_Undefined, false,
                                      QVideoSurfaceFormat::BottomToTop);
    // Pins down the unflipped picture by itself: red runs from 0 at the left to 255 at x = 63.
    // Without this, a painter that mirrored every frame could still pass the comparisons below.
    EXPECT_LT(gltest::pixel(plain, 0, 0).red(), 5);
    EXPECT_GT(gltest::pixel(plain, 63, 0).red(), 250);
    EXPECT_EQ(gltest::meanAbsDiff(mirrored, plain.mirrored(true, false)), 0.0);
    EXPECT_EQ(gltest::meanAbsDiff(flipped, plain.mirrored(false, true)), 0.0);
}

TEST_F(PainterTest, GenericPainterPaintsWhatTheGlPainterPaints)
{
    const QSize size(320, 180);
    const QByteArray bgra = convert(masterPicture(size), size, "rgb24", "bgra", "0:0");
    const QVideoFrame frame = gltest::frameFromBytes(bgra, size, 320 * 4, QVideoFrame::Format_RGB32);
    const QRectF target(0, 0, 320, 180);
    // This local hides the fixture's static context, which therefore needs its qualified name.
    // paintFrame still uses the static one.
    CustomVideoSurfaceGlslPainter gl(&PainterTest::gl->context);
    CustomVideoSurfaceGenericPainter generic;
    const QImage a = paintFrame(gl, frame, size, target, QVideoSurfaceFormat::YCbCr_Undefined);
    const QImage b = paintFrame(generic, frame, size, target, QVideoSurfaceFormat::YCbCr_Undefined);
    EXPECT_LE(gltest::meanAbsDiff(a, b), 0.05);
    // The mirrored property is compared as well, since each painter has to honour it in its own
    // way.
    const QImage bMirrored = paintFrame(generic, frame, size, target, QVideoSurfaceFormat::YCbCr_Undefined, true);
    const QImage aMirrored = paintFrame(gl, frame, size, target, QVideoSurfaceFormat::YCbCr_Undefined, true);
    EXPECT_LE(gltest::meanAbsDiff(aMirrored, bMirrored), 0.05);
}

TEST_F(PainterTest, LaterFramesReplaceTheTextureAndAnInvalidFrameShowsTheBackground)
{
    const QSize size(32, 16);
    CustomVideoSurfaceGlslPainter painter(&gl->context);
    painter.setBackgroundColor(QColor(0, 0, 255));
    // Driven by hand because paintFrame starts and stops around each frame, while here several
    // frames must pass through one started painter.
    ASSERT_EQ(painter.start(QVideoSurfaceFormat(size, QVideoFrame::Format_YUV420P)), QAbstractVideoSurface::NoError);
    painter.updateColors();
    const QRectF target(0, 0, 32, 16);
    auto paintNow = [&] {
        return gltest::render(*gl, size, [&](QPainter& p) { painter.paint(target, &p, QRectF(0, 0, 32, 16)); });
    };
    // No colour space is set on this format, and the expected grey follows the video range
    // formula: 50 gives 40 and 200 gives 214. A texture left over from the first frame would fail
    // the second round.
    for (int luma : {50, 200}) {
        ASSERT_EQ(painter.setCurrentFrame(gltest::frameFromBytes(uniformYuv420p(size, luma, 128, 128), size, 32,
                                                                 QVideoFrame::Format_YUV420P)),
                  QAbstractVideoSurface::NoError);
        const int expected = clamp255(1.164 * (luma - 16));
        EXPECT_TRUE(gltest::near(gltest::pixel(paintNow(), 16, 8), QColor(expected, expected, expected), 2)) << luma;
    }
    // A default-constructed frame is invalid, yet it is accepted and clears the picture rather
    // than being an error.
    ASSERT_EQ(painter.setCurrentFrame(QVideoFrame()), QAbstractVideoSurface::NoError);
    EXPECT_EQ(gltest::pixel(paintNow(), 16, 8), QColor(0, 0, 255));
    // A frame with fewer planes than the format has is refused, not read past its end.
    const QVideoFrame onePlane(new gltest::PlanarBuffer({QByteArray(32 * 16, 0)}, {32}), size,
                               QVideoFrame::Format_YUV420P);
    EXPECT_EQ(painter.setCurrentFrame(onePlane), QAbstractVideoSurface::IncorrectFormatError);
    painter.stop();
}

} // namespace
