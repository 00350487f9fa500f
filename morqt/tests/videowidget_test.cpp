// The OpenGL video widget on a real X window: pushed frames are shown
// letterboxed with overlays on top, format changes, repeated frames,
// viewports, mirroring, frames before the first paint and while hidden.
// Also the GL image widget's rate counters.
#include <QApplication>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>

#include "customsubwidget.h"
#include "customvideowidget.h"
#include "gltestutil.h"
#include "imageglwidget.h"
#include "testutil.h"

using namespace renderlib;

namespace {

// Fills from (0, 0) to its own width and height, so green inside the geometry it was given shows
// that the widget moved the painter to the overlay's corner first.
class BoxOverlay : public CustomSubWidget {
public:
    explicit BoxOverlay(CustomVideoWidget* widget) : CustomSubWidget(widget) {}
    void paint(QPainter* painter) override { painter->fillRect(QRect(0, 0, width(), height()), Qt::green); }
};

QImage grab(QWidget& widget)
{
    // Reads the window back from the screen and not through QWidget::grab(), which would render
    // the widget anew. The fixed format gives the pixel checks one layout, without alpha.
    return widget.screen()->grabWindow(widget.winId()).toImage().convertToFormat(QImage::Format_RGB888);
}

// Processes events until the window shows what check wants (at most 3 s).
bool waitForWindow(QWidget& widget, const std::function<bool(const QImage&)>& check)
{
    // 150 rounds of 20 ms; the time for the grabs comes on top. qWait() runs the event loop,
    // without which no paint would happen.
    for (int i = 0; i < 150; i++) {
        QTest::qWait(20);
        if (check(grab(widget)))
            return true;
    }
    return false;
}

// A solid RGB32 frame; with split, the right half has the second colour.
QVideoFrame solidFrame(const QSize& size, QColor left, qint64 startTime, QColor right = QColor())
{
    QImage image(size, QImage::Format_RGB32);
    image.fill(left);
    // An invalid second colour means no split. A width of 322 splits into 161 and 161, an odd 5
    // into 2 and 3. The temporary painter ends with its statement, before the frame is made from
    // the image.
    if (right.isValid())
        QPainter(&image).fillRect(QRect(size.width() / 2, 0, size.width() - size.width() / 2, size.height()), right);
    QVideoFrame frame(image);
    frame.setStartTime(startTime);
    return frame;
}

// A YUV420P frame of one full-range colour.
QVideoFrame yuvFrame(const QSize& size, int y, int u, int v, qint64 startTime, std::atomic<int>* maps = nullptr)
{
    // The chroma planes have half the width and half the height, so both sizes must be even: 64 ×
    // 36 gives 2304 bytes of luma and 576 for each chroma plane. The frame takes ownership of the
    // buffer. The counter, if given, must outlive the buffer's use of it.
    const int w = size.width(), h = size.height();
    QVideoFrame frame(new gltest::PlanarBuffer({QByteArray(w * h, char(y)), QByteArray(w / 2 * (h / 2), char(u)),
                                                QByteArray(w / 2 * (h / 2), char(v))},
                                               {w, w / 2, w / 2}, maps),
                      size, QVideoFrame::Format_YUV420P);
    frame.setStartTime(startTime);
    return frame;
}

// Each test gets a fresh widget of 320 × 240, and the pixel positions in the tests rely on that
// size. The blue background tells the bands from every frame colour used here.
class VideoWidgetTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { testutil::ensureApplication<QApplication>(); }

    void SetUp() override
    {
        widget = std::make_unique<CustomVideoWidget>();
        widget->setBackgroundColor(QColor(0, 0, 255));
        widget->setGeometry(40, 40, 320, 240);
    }
    // Must run before frames that need the GL context, as the first paint provides it; the extra
    // 50 ms leave time for that paint. A failed ASSERT_TRUE ends only this helper, not the calling
    // test.
    void showWidget()
    {
        widget->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(widget.get()));
        QTest::qWait(50);
    }

    std::unique_ptr<CustomVideoWidget> widget;
};

TEST_F(VideoWidgetTest, ShowsPushedFramesLetterboxedWithOverlaysOnTop)
{
    // Being a local, the overlay is destroyed before the fixture's widget.
    BoxOverlay overlay(widget.get());
    overlay.setGeometry(10, 100, 20, 20);
    showWidget();
    QSignalSpy errors(widget.get(), &CustomVideoWidget::renderErrorOccurred);
    widget->updateFrame(solidFrame({320, 180}, Qt::red, 1000));
    // 16:9 in 320 × 240: bands of 30 rows above and below.
    EXPECT_TRUE(waitForWindow(*widget, [](const QImage& image) {
        return gltest::pixel(image, 160, 120) == QColor(Qt::red) && gltest::pixel(image, 160, 10) == QColor(0, 0, 255) &&
               gltest::pixel(image, 160, 230) == QColor(0, 0, 255) && gltest::pixel(image, 20, 110) == QColor(Qt::green);
    }));
    EXPECT_EQ(widget->renderError(), NoError);
    EXPECT_EQ(errors.count(), 0);
    // The size hint follows the frame and not the widget's 320 × 240.
    EXPECT_EQ(widget->sizeHint(), QSize(320, 180));
}

TEST_F(VideoWidgetTest, AFrameOfANewSizeCostsOneFrameAndReletterboxes)
{
    showWidget();
    QSignalSpy errors(widget.get(), &CustomVideoWidget::renderErrorOccurred);
    // Y 76, U 85, V 255 is red in full-range BT.601: R = 76 + 1.402 × 127 ≈ 254, with G and B near
    // 0. Rounding is the reason for the tolerance of 3.
    widget->updateFrame(yuvFrame({320, 180}, 76, 85, 255, 1000));
    ASSERT_TRUE(waitForWindow(*widget, [](const QImage& image) {
        return gltest::near(gltest::pixel(image, 160, 120), QColor(Qt::red), 3);
    }));
    // The first frame of another size is given up: it reports the error synchronously and is not
    // shown. The next one of that size starts the surface again. The new colour is green, so a
    // leftover red picture cannot pass.
    widget->updateFrame(yuvFrame({240, 240}, 150, 44, 21, 2000));
    ASSERT_EQ(errors.count(), 1);
    EXPECT_EQ(errors[0][0].value<RenderError>(), IncorrectFormatError);
    widget->updateFrame(yuvFrame({240, 240}, 150, 44, 21, 3000));
    // Square in 320 × 240: bands of 40 columns left and right.
    EXPECT_TRUE(waitForWindow(*widget, [](const QImage& image) {
        return gltest::near(gltest::pixel(image, 160, 120), QColor(0, 255, 0), 3) &&
               gltest::pixel(image, 20, 120) == QColor(0, 0, 255) && gltest::pixel(image, 300, 120) == QColor(0, 0, 255);
    }));
}

TEST_F(VideoWidgetTest, AFrameWithTheSameStartTimeIsUploadedOnce)
{
    showWidget();
    std::atomic<int> maps{0};
    // With both chroma values at the neutral 128, red, green and blue all equal the luma.
    auto shows = [this](int luma) {
        return waitForWindow(*widget, [luma](const QImage& image) {
            return gltest::near(gltest::pixel(image, 160, 120), QColor(luma, luma, luma), 3);
        });
    };
    widget->updateFrame(yuvFrame({64, 36}, 100, 128, 128, 5000, &maps));
    ASSERT_TRUE(shows(100));
    // The picture is the same as before, so only the number of mappings can tell whether the frame
    // was uploaded again. The wait gives an unwanted upload the time to happen.
    widget->updateFrame(yuvFrame({64, 36}, 100, 128, 128, 5000, &maps));
    QTest::qWait(100);
    EXPECT_EQ(maps.load(), 1);
    // Size and format stay the same, so the new start time alone makes this a new frame.
    widget->updateFrame(yuvFrame({64, 36}, 200, 128, 128, 6000, &maps));
    ASSERT_TRUE(shows(200));
    EXPECT_EQ(maps.load(), 2);
}

TEST_F(VideoWidgetTest, ViewportsInFractionsAndInPixels)
{
    // Both rectangles choose the right half of a 320 × 180 frame, once as fractions and once as
    // pixels. Stretched over the whole widget, that half must show yellow at both edges.
    for (const QRectF viewport : {QRectF(0.5, 0, 0.5, 1), QRectF(160, 0, 160, 180)}) {
        // The fixture made only one widget; calling SetUp() again gives each viewport a fresh one,
        // with no surface or frame left from the round before.
        SetUp();
        widget->setAspectRatioMode(Qt::IgnoreAspectRatio);
        widget->setViewport(viewport);
        showWidget();
        widget->updateFrame(solidFrame({320, 180}, Qt::red, 1000, Qt::yellow));
        EXPECT_TRUE(waitForWindow(*widget, [](const QImage& image) {
            return gltest::pixel(image, 5, 120) == QColor(Qt::yellow) && gltest::pixel(image, 315, 120) == QColor(Qt::yellow);
        })) << viewport.x();
    }
}

TEST_F(VideoWidgetTest, MirroringTakesEffectWithTheNextFormat)
{
    widget->setAspectRatioMode(Qt::IgnoreAspectRatio);
    showWidget();
    widget->updateFrame(solidFrame({320, 180}, Qt::red, 1000, Qt::yellow));
    ASSERT_TRUE(waitForWindow(*widget, [](const QImage& image) { return gltest::pixel(image, 5, 120) == QColor(Qt::red); }));
    widget->setMirrored(true);
    EXPECT_TRUE(widget->mirrored());
    // Same format as before, so the surface keeps running with the old direction. A fixed wait is
    // needed to show that nothing changes: waiting for red would succeed at once.
    widget->updateFrame(solidFrame({320, 180}, Qt::red, 2000, Qt::yellow));
    QTest::qWait(200);
    EXPECT_EQ(gltest::pixel(grab(*widget), 5, 120), QColor(Qt::red));
    widget->updateFrame(solidFrame({322, 180}, Qt::red, 3000, Qt::yellow)); // stops the surface
    widget->updateFrame(solidFrame({322, 180}, Qt::red, 4000, Qt::yellow));
    EXPECT_TRUE(
        waitForWindow(*widget, [](const QImage& image) { return gltest::pixel(image, 5, 120) == QColor(Qt::yellow); }));
}

// Before any paint the surface has no GL context: the generic painter, which
// takes no YUV, is used until a paint hands the context over.
TEST_F(VideoWidgetTest, FramesBeforeTheFirstPaintUseTheGenericPainter)
{
    QSignalSpy errors(widget.get(), &CustomVideoWidget::renderErrorOccurred);
    // The widget was not shown yet, so the YUV frame is refused at once.
    widget->updateFrame(yuvFrame({64, 36}, 128, 128, 128, 1000));
    ASSERT_EQ(errors.count(), 1);
    EXPECT_EQ(errors[0][0].value<RenderError>(), UnsupportedFormatError);
    showWidget();
    widget->updateFrame(yuvFrame({64, 36}, 76, 85, 255, 2000));
    EXPECT_TRUE(waitForWindow(*widget, [](const QImage& image) {
        return gltest::near(gltest::pixel(image, 160, 120), QColor(Qt::red), 3);
    }));
    // The earlier error is cleared once the frame is accepted.
    EXPECT_EQ(widget->renderError(), NoError);
}

TEST_F(VideoWidgetTest, WhileHiddenFramesAreDroppedWithoutErrors)
{
    showWidget();
    widget->updateFrame(solidFrame({64, 36}, Qt::red, 1000));
    ASSERT_TRUE(waitForWindow(*widget, [](const QImage& image) { return gltest::pixel(image, 160, 120) == QColor(Qt::red); }));
    widget->hide();
    QTest::qWait(50);
    // Created after hiding, so that it counts only what the hidden widget reports.
    QSignalSpy errors(widget.get(), &CustomVideoWidget::renderErrorOccurred);
    widget->updateFrame(solidFrame({64, 36}, Qt::yellow, 2000)); // accepted: the last one was painted
    // The frame before still waits for a paint that a hidden widget does not get, so this one and
    // the next are dropped.
    widget->updateFrame(solidFrame({64, 36}, Qt::yellow, 3000));
    widget->updateFrame(solidFrame({64, 36}, Qt::yellow, 4000));
    QTest::qWait(100);
    EXPECT_EQ(errors.count(), 0);
    EXPECT_EQ(widget->renderError(), NoError);
}

TEST_F(VideoWidgetTest, AnOverlayDestroyedFirstIsSkipped)
{
    auto overlay = std::make_unique<BoxOverlay>(widget.get());
    overlay->setGeometry(0, 0, 20, 20);
    // Destroyed before the first paint, so the widget must have forgotten it by then. The frame
    // has the widget's own size and leaves no bands: red at (10, 10) means that no overlay was
    // painted there.
    overlay.reset();
    showWidget();
    widget->updateFrame(solidFrame({320, 240}, Qt::red, 1000));
    EXPECT_TRUE(waitForWindow(*widget, [](const QImage& image) { return gltest::pixel(image, 10, 10) == QColor(Qt::red); }));
}

TEST(ImageGLWidgetTest, RateCountersTellPaintsFromNewImages)
{
    testutil::ensureApplication<QApplication>();
    ImageGLWidget widget;
    widget.resize(200, 100);
    widget.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&widget));
    QTest::qWait(50);
    QImage image(160, 90, QImage::Format_RGB32);
    image.fill(Qt::red);
    image.setText("pts", "1000");
    widget.updateImage(image);
    widget.updateImage(image); // the same "pts": ignored
    EXPECT_EQ(widget.updateCounter().count(), 1u);
    const quint64 renders = widget.renderCounter().count();
    const quint64 displays = widget.displayCounter().count();
    // Each update must be painted before the next is requested, or Qt would merge them into one
    // paint. The wait is at most 1 s a round.
    for (quint64 i = 1; i <= 2; i++) {
        widget.update();
        for (int wait = 0; wait < 100 && widget.renderCounter().count() < renders + i; wait++)
            QTest::qWait(10);
    }
    // Both paints count as renders, but only the first one shows an image that was not displayed
    // before.
    EXPECT_EQ(widget.renderCounter().count(), renders + 2);
    EXPECT_EQ(widget.displayCounter().count(), displays + 1);
    EXPECT_TRUE(waitForWindow(widget, [](const QImage& shown) { return gltest::pixel(shown, 100, 50) == QColor(Qt::red); }));
}

} // namespace
