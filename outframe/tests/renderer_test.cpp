// What the renderer hands the widget for each frame of the source: video,
// the no-signal picture or nothing, frozen video, the size check and the
// no-signal picture files. The screen is the offscreen platform's 800x600.
#include <QGuiApplication>
#include <QImage>
#include <QScreen>
#include <QSignalSpy>
#include <QThread>

#include <gtest/gtest.h>

#include <vector>

#include "testsupport.h"
#include "videorenderer.h"

namespace {

// Records what would reach the widget.
class RecordingRenderer : public VideoRenderer {
public:
    using VideoRenderer::VideoRenderer;
    // Frames in the order they were presented, kept until takePushed() empties the list.
    std::vector<QVideoFrame> pushed;
    // Start times of what was pushed; -2 for the no-signal picture.
    std::vector<qint64> takePushed()
    {
        std::vector<qint64> times;
        for (const QVideoFrame& frame : pushed)
            times.push_back(isNoSignal(frame) ? -2 : frame.startTime());
        // Emptied here, so each expectation covers only the renders since the previous call.
        pushed.clear();
        return times;
    }
    // QVideoFrame compares the shared frame data and not the pixels, so only copies of the
    // renderer's own no-signal frame match.
    bool isNoSignal(const QVideoFrame& frame) const { return frame == noSignalFrame(); }

protected:
    // Replaces the hand-over to the widget, which is why the tests can pass a null widget.
    void present(const QVideoFrame& frame) override { pushed.push_back(frame); }
};

// Each call builds a new frame. The renderer looks at the start time and not at the pixels, so two
// frames made with 2000 count as the same picture to it.
QVideoFrame videoFrame(qint64 startTime, const QSize& size = QSize(64, 36))
{
    QImage image(size, QImage::Format_RGB32);
    image.fill(Qt::darkGreen);
    QVideoFrame frame(image);
    frame.setStartTime(startTime);
    return frame;
}

const std::vector<qint64> none;
// Exactly one push, of the no-signal picture.
const std::vector<qint64> noSignal{-2};

class RendererTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        testsupport::ensureApplication();
        ASSERT_TRUE(QGuiApplication::primaryScreen());
        // The size cases rely on this screen. A failed assertion in SetUp keeps the test body from
        // running.
        ASSERT_EQ(QGuiApplication::primaryScreen()->size(), QSize(800, 600));
    }
    // Short so the tests are, yet long enough that two calls in a row fall
    // within it on a loaded machine; every wait is well past it.
    static constexpr int delay = 300;
    // hasExpired() turns true only once more than the delay has gone by, so 360 ms are slept
    // against a delay of 300.
    static void pastDelay() { QThread::msleep(delay + 60); }
};

// The first tick shows the picture because no frame came before it, and starts the timer. The
// second falls within the delay, and after the wait nothing restarts the timer, so every tick
// pushes.
TEST_F(RendererTest, WithoutVideoTheNoSignalPictureComesAtOnceThenWithEveryTickPastTheDelay)
{
    RecordingRenderer renderer(nullptr, NOSIGNAL_PICTURE, delay, false);
    ASSERT_TRUE(renderer.noSignalFrame().isValid());
    renderer.render(QVideoFrame());
    EXPECT_EQ(renderer.takePushed(), noSignal) << "the first tick shows it without waiting";
    renderer.render(QVideoFrame());
    EXPECT_EQ(renderer.takePushed(), none);
    pastDelay();
    for (int tick = 0; tick < 3; tick++) {
        renderer.render(QVideoFrame());
        EXPECT_EQ(renderer.takePushed(), noSignal) << tick;
    }
}

TEST_F(RendererTest, StoppedVideoKeepsItsLastPictureForTheDelayAndComesBackAtOnce)
{
    RecordingRenderer renderer(nullptr, NOSIGNAL_PICTURE, delay, false);
    renderer.render(videoFrame(1000));
    renderer.render(videoFrame(2000));
    EXPECT_EQ(renderer.takePushed(), (std::vector<qint64>{1000, 2000}));
    // The first empty frame only starts the no-signal timer and the second finds it still running,
    // so neither pushes.
    renderer.render(QVideoFrame());
    renderer.render(QVideoFrame());
    EXPECT_EQ(renderer.takePushed(), none) << "the widget keeps the last picture";
    pastDelay();
    renderer.render(QVideoFrame());
    renderer.render(QVideoFrame());
    EXPECT_EQ(renderer.takePushed(), (std::vector<qint64>{-2, -2}));
    // A valid frame invalidates the no-signal timer, so the next empty one has to start it afresh.
    renderer.render(videoFrame(3000));
    EXPECT_EQ(renderer.takePushed(), std::vector<qint64>{3000});
    // A new gap waits the whole delay again.
    renderer.render(QVideoFrame());
    EXPECT_EQ(renderer.takePushed(), none);
}

TEST_F(RendererTest, FrozenVideoStopsBeingPushedWithoutBringingUpTheNoSignalPicture)
{
    RecordingRenderer renderer(nullptr, NOSIGNAL_PICTURE, delay, false);
    renderer.render(videoFrame(1000));
    renderer.render(videoFrame(2000));
    // The start time has not moved, so the freeze timer still counts from the first frame with
    // 2000.
    renderer.render(videoFrame(2000)); // repeated within the delay: still shown
    EXPECT_EQ(renderer.takePushed(), (std::vector<qint64>{1000, 2000, 2000}));
    pastDelay();
    for (int tick = 0; tick < 3; tick++) {
        // Past the delay these frames count as frozen. Each one is valid and resets the no-signal
        // timer before starting it again, so the picture stays away as well.
        renderer.render(videoFrame(2000));
        QThread::msleep(delay / 2);
    }
    EXPECT_EQ(renderer.takePushed(), none);
    // A new start time restarts the freeze timer, so this very frame gets through.
    renderer.render(videoFrame(5000));
    EXPECT_EQ(renderer.takePushed(), std::vector<qint64>{5000}) << "moving video is shown again";
}

TEST_F(RendererTest, SizeChangesAgainstTheScreen)
{
    struct Case {
        bool sizeCheck;
        QSize to;
        bool quits;
        const char* line;
    };
    // The same change to 1280x720 quits only with the check on, and with the check on a change to
    // the screen's own size is let through.
    const Case cases[] = {
        {true, QSize(1280, 720), true,
         "info Shm frame size has been changed from QSize(1920, 1080) to QSize(1280, 720) and does not match "
         "output resolution QSize(800, 600)"},
        {false, QSize(1280, 720), false,
         "debug Shm frame size has been changed from QSize(1920, 1080) to QSize(1280, 720)"},
        {true, QSize(800, 600), false, "debug Shm frame size has been changed from QSize(1920, 1080) to QSize(800, 600)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        RecordingRenderer renderer(nullptr, QString(), delay, c.sizeCheck);
        QSignalSpy quit(&renderer, &VideoRenderer::quit);
        // Opened before the first frame, so that the count of one below also shows that the first
        // size logs nothing.
        testsupport::MessageLog log;
        renderer.render(videoFrame(1000, QSize(1920, 1080))); // the first size is not checked nor logged
        renderer.render(videoFrame(2000, c.to));
        EXPECT_EQ(quit.count(), c.quits ? 1 : 0);
        // The frame that makes the renderer quit is not presented.
        const std::vector<qint64> shown = c.quits ? std::vector<qint64>{1000} : std::vector<qint64>{1000, 2000};
        EXPECT_EQ(renderer.takePushed(), shown);
        // Both types are added up: a change that quits logs the info line alone, without the debug
        // line for the same change.
        EXPECT_EQ(log.count(QStringLiteral("info Shm")) + log.count(QStringLiteral("debug Shm")), 1) << qPrintable(log.joined());
        EXPECT_TRUE(log.lines().contains(QString::fromLatin1(c.line))) << qPrintable(log.joined());
    }
}

TEST_F(RendererTest, NoSignalPictureFiles)
{
    {
        RecordingRenderer renderer(nullptr, NOSIGNAL_PICTURE, delay, false);
        EXPECT_EQ(renderer.noSignalFrame().pixelFormat(), QVideoFrame::Format_RGB32);
        EXPECT_EQ(renderer.noSignalFrame().startTime(), 0);
    }
    {
        // A palette picture is handed on as 32-bit ARGB, the same picture.
        RecordingRenderer renderer(nullptr, NOSIGNAL_PALETTE_PICTURE, delay, false);
        // A copy, because map() is not const and noSignalFrame() returns a const reference.
        QVideoFrame frame = renderer.noSignalFrame();
        ASSERT_EQ(frame.pixelFormat(), QVideoFrame::Format_ARGB32);
        ASSERT_TRUE(frame.map(QAbstractVideoBuffer::ReadOnly));
        // Wraps the mapped bytes without copying them, so the frame has to stay mapped until the
        // comparison is done. The line length comes from the frame because rows may be padded.
        const QImage shown(frame.bits(), frame.width(), frame.height(), frame.bytesPerLine(), QImage::Format_ARGB32);
        const QImage rgb(QString::fromLatin1(NOSIGNAL_PICTURE));
        // QImage compares the format too, so the ARGB picture is first converted to the RGB32 of
        // the other file.
        EXPECT_EQ(shown.convertToFormat(QImage::Format_RGB32), rgb);
        frame.unmap();
    }
    {
        // The warning comes from the constructor, so the log has to exist before the renderer.
        testsupport::MessageLog log;
        RecordingRenderer renderer(nullptr, QStringLiteral("/nonexistent/nosignal.png"), delay, false);
        EXPECT_TRUE(log.lines().contains(
            QStringLiteral("warning Failed to load no-signal image \"/nonexistent/nosignal.png\"")))
            << qPrintable(log.joined());
        // Pushed like a picture: the widget then shows its background.
        renderer.render(QVideoFrame());
        // The first empty frame pushes at once, without the delay. Fatal on a mismatch, so that
        // pushed[0] exists.
        ASSERT_EQ(renderer.pushed.size(), 1u);
        EXPECT_FALSE(renderer.pushed[0].isValid());
    }
}

} // namespace
