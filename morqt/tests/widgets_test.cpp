// The widgets that need no GL, on the offscreen platform: the audio meter's
// bars and colours, the image widget's layout and repeat rule, the state
// button's long press, and QR codes decoded back by zbarimg.
#include <QApplication>
#include <QAudioBuffer>
#include <QMouseEvent>
#include <QPainter>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <thread>

#include "audiometer.h"
#include "imagewidget.h"
#include "qrcode.h"
#include "statebutton.h"
#include "testutil.h"

namespace {

// Widgets and pixmaps need the application object, so it is made before the first test of the
// suite.
class WidgetsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { testutil::ensureApplication<QApplication>(); }
};

QColor at(const QImage& image, int x, int y)
{
    return image.pixelColor(x, y);
}

// ---- audio meter ----

const QColor green(0, 255, 0), yellow(255, 255, 0), red(255, 0, 0);
// These must match the painter's colour tables. Unlit segments are grey in the green band and dark
// grey in the yellow and red ones.
const QColor grey(96, 96, 96), darkGrey(48, 48, 48), black(0, 0, 0);

QImage meterImage(AudioMeterWidget& meter)
{
    // grab() renders the widget at once without showing it, so no event loop has to run between a
    // new level and its picture.
    return meter.grab().toImage().convertToFormat(QImage::Format_RGB32);
}

TEST_F(WidgetsTest, MeterBarsAndBandsOfAHorizontalMeter)
{
    AudioMeterWidget meter;
    meter.resize(100, 30);
    // Segments are 1 pixel wide every 4 pixels; bands change after 70 and 85 pixels.
    struct Case {
        // At -30 dB the level is at 50 pixels, and half the spacing of 3, rounded down to 1, is
        // allowed on top: 48 is lit, 52 is not. At -17 dB it is at 71, too low for the segment at
        // 72, which lights only because -17 is above the band's -18 dB. At -10 dB the red band's
        // first segment stays dark, as -10 is below -9.
        float dB;
        int x;
        QColor expected;
    } cases[] = {
        {0.0f, 0, green},     {0.0f, 68, green},       {0.0f, 72, yellow},     {0.0f, 84, yellow},
        {0.0f, 88, red},      {0.0f, 96, red},         {0.0f, 1, black},       // each segment's shadow
        {-100.0f, 0, grey},   {-100.0f, 72, darkGrey}, {-100.0f, 96, darkGrey},
        {-30.0f, 48, green},  {-30.0f, 52, grey},      // level at 50 pixels
        {-17.0f, 72, yellow}, {-17.0f, 76, darkGrey},  // above the yellow band's start: its first segment lights
        {-10.0f, 88, darkGrey}, {-8.0f, 88, red},
    };
    for (const Case& c : cases) {
        // One channel drives both bars, so the same colours are expected in each. The RMS value
        // stays silent, which shows that the default mode draws the peak.
        meter.painter()->updateAudioLevels({AudioLevel{-100.0f, c.dB}});
        const QImage image = meterImage(meter);
        // Two bars of 100 × 14 at y = 0 and y = 16.
        for (int y : {5, 21})
            EXPECT_EQ(at(image, c.x, y), c.expected) << c.dB << " dB at x " << c.x << " y " << y;
    }
    meter.painter()->updateAudioLevels({AudioLevel{-100.0f, 0.0f}});
    const QImage image = meterImage(meter);
    // Rows 0 to 13 are the first bar and row 16 starts the second: (30 - 2) / 2 = 14 pixels each,
    // with a gap of 2.
    EXPECT_EQ(at(image, 0, 13), green);
    EXPECT_EQ(at(image, 0, 16), green);
    EXPECT_NE(at(image, 0, 15), green); // the gap between the bars
}

TEST_F(WidgetsTest, VerticalBarsGrowFromTheBottom)
{
    AudioMeterWidget meter;
    meter.resize(30, 100);
    meter.setOrientation(Qt::Vertical);
    meter.painter()->updateAudioLevels({AudioLevel{-100.0f, 0.0f}, AudioLevel{-100.0f, -100.0f}});
    const QImage image = meterImage(meter);
    // Offsets count upwards from the bottom row 99, so the segment at offset 72 is found at y =
    // 27. The bars are 14 pixels wide and lie side by side.
    EXPECT_EQ(at(image, 5, 99), green);
    EXPECT_EQ(at(image, 5, 99 - 72), yellow);
    EXPECT_EQ(at(image, 5, 99 - 88), red);
    EXPECT_EQ(at(image, 21, 99), grey); // the second bar at x = 16 stays silent
}

TEST_F(WidgetsTest, MeterLevelsPerChannel)
{
    AudioMeterWidget meter;
    AudioMeterPainter& painter = *meter.painter();
    EXPECT_EQ(painter.levels(), QVector<float>({-100.0f, -100.0f}));
    painter.updateAudioLevels({AudioLevel{-20.0f, -6.0f}});
    EXPECT_EQ(painter.levels(), QVector<float>({-6.0f, -6.0f})); // mono drives every bar
    // The mode does not convert the levels already stored; it applies from the next update on.
    painter.setMode(AudioMeterRms);
    painter.updateAudioLevels({AudioLevel{-20.0f, -6.0f}, AudioLevel{-30.0f, -9.0f}, AudioLevel{-1.0f, -1.0f}});
    EXPECT_EQ(painter.levels(), QVector<float>({-20.0f, -30.0f})); // extra channels ignored
    // The same count changes nothing and keeps the levels, while another count silences every bar,
    // the old ones included.
    painter.setChannels(2);
    EXPECT_EQ(painter.levels(), QVector<float>({-20.0f, -30.0f}));
    painter.setChannels(3);
    EXPECT_EQ(painter.levels(), QVector<float>({-100.0f, -100.0f, -100.0f}));
    painter.updateAudioLevels({});
    EXPECT_EQ(painter.levels(), QVector<float>({-100.0f, -100.0f, -100.0f}));
    painter.setChannels(-1);
    EXPECT_EQ(meter.channels(), 0);
    // With no channels the painter must return before it divides by their number.
    meter.grab(); // nothing to draw
}

TEST_F(WidgetsTest, MeterPropertiesAndAudioBuffers)
{
    AudioMeterWidget meter;
    meter.resize(60, 20);
    // setProperty() returns false for a name that is not a declared property, so these lines check
    // the property names as well as the setters.
    EXPECT_TRUE(meter.setProperty("strokeWidth", 2));
    EXPECT_TRUE(meter.setProperty("strokeSpacing", 5));
    EXPECT_TRUE(meter.setProperty("spacing", 4));
    EXPECT_EQ(meter.painter()->strokeWidth(), 2);
    EXPECT_EQ(meter.painter()->strokeSpacing(), 5);
    EXPECT_EQ(meter.painter()->spacing(), 4);
    EXPECT_EQ(meter.property("mode").value<AudioMeterMode>(), AudioMeterPeak);

    QAudioFormat format;
    format.setSampleRate(48000);
    format.setChannelCount(2);
    format.setSampleSize(16);
    format.setSampleType(QAudioFormat::SignedInt);
    format.setByteOrder(QAudioFormat::LittleEndian);
    format.setCodec("audio/pcm");
    // 480 frames of two interleaved channels: even indices are the first channel, odd ones the
    // second.
    QVector<qint16> samples(2 * 480);
    for (int i = 0; i < 480; i++) {
        samples[2 * i] = i % 2 ? 32767 : -32767; // full scale
        // 3277 / 32767 is about 0.1, and 20 × log10(0.1) = -20 dB.
        samples[2 * i + 1] = qint16(i % 2 ? 3277 : -3277); // a tenth of it: -20 dB
    }
    meter.updateAudio(QAudioBuffer(QByteArray(reinterpret_cast<const char*>(samples.constData()),
                                              samples.size() * 2),
                                   format));
    EXPECT_NEAR(meter.painter()->levels()[0], 0.0f, 0.1f);
    EXPECT_NEAR(meter.painter()->levels()[1], -20.0f, 0.1f);
}

// A bar painted on a thread of its own, so that a loop that never ends is
// a failure and not a hang: the picture, or a null image after the deadline.
QImage paintBarWithin(int strokeWidth, int strokeSpacing, float dB, int ms)
{
    // After a timeout the detached thread may still run, so it shares ownership of the promise and
    // copies its arguments; nothing refers to this function's stack. A future from std::async
    // would not do, as its destructor waits for the thread.
    auto done = std::make_shared<std::promise<QImage>>();
    std::future<QImage> result = done->get_future();
    std::thread([done, strokeWidth, strokeSpacing, dB] {
        // No host widget: widgets may be used only on the GUI thread. The setters then skip the
        // repaint, and paintBar() needs only the painter and the rectangle it is given.
        AudioMeterPainter painter(nullptr);
        painter.setStrokeWidth(strokeWidth);
        painter.setStrokeSpacing(strokeSpacing);
        QImage image(40, 10, QImage::Format_RGB32);
        image.fill(Qt::white);
        QPainter on(&image);
        painter.paintBar(on, image.rect(), dB);
        // Painting must end before the image is shared with the waiting thread.
        on.end();
        done->set_value(image);
    }).detach();
    // A null image stands for the timeout; a finished bar is never null, even if nothing was drawn
    // on the white.
    if (result.wait_for(std::chrono::milliseconds(ms)) != std::future_status::ready)
        return QImage();
    return result.get();
}

TEST_F(WidgetsTest, SegmentStepsBelowOnePixelStillEnd)
{
    // Zero-wide strokes without spacing: a step of one pixel that draws nothing.
    const QImage none = paintBarWithin(0, 0, 0.0f, 10000);
    ASSERT_FALSE(none.isNull()) << "painting a bar of zero-wide strokes did not end";
    // A stroke of width 0 gives empty rectangles for the segment and its shadow, so the white must
    // be untouched.
    for (int x = 0; x < none.width(); x++)
        EXPECT_EQ(at(none, x, 5), QColor(Qt::white)) << x;
    // Strokes that overlap (a negative spacing): a step of one pixel, the
    // bands lit one after the other.
    const QImage overlapping = paintBarWithin(2, -5, 0.0f, 10000);
    // 2 - 5 = -3 is raised to a step of 1. Each segment covers the shadow and the second pixel of
    // the one before, so a pixel shows the segment that starts there. On 40 pixels the limits are
    // 28 and 34: yellow starts at 29, red at 35.
    ASSERT_FALSE(overlapping.isNull()) << "painting a bar of overlapping strokes did not end";
    EXPECT_EQ(at(overlapping, 0, 5), green);
    EXPECT_EQ(at(overlapping, 20, 5), green);
    EXPECT_EQ(at(overlapping, 30, 5), yellow);
    EXPECT_EQ(at(overlapping, 36, 5), red);
}

// ---- image widget ----

QImage framed(const QSize& size, QColor colour, const char* shmname, const char* pts)
{
    QImage image(size, QImage::Format_RGB32);
    image.fill(colour);
    // A null pointer leaves the key out altogether, which differs from an empty text.
    if (shmname)
        image.setText("shmname", shmname);
    if (pts)
        image.setText("pts", pts);
    return image;
}

TEST_F(WidgetsTest, ImageLayoutKeepsTheAspectRatio)
{
    // 1920 × 1080 scaled to a width of 400 is 225 high. The remaining 175 rows split into 87 above
    // and 88 below, so that 87 + 225 + 88 = 400 leaves no row uncovered. The portrait case is the
    // same with the axes swapped. Without the aspect ratio the image fills the widget and both
    // margins are empty; without an image there is nothing to place.
    struct Case {
        QSize widget, image;
        bool keep;
        QRect rect, first, second;
    } cases[] = {
        {{400, 400}, {1920, 1080}, true, {0, 87, 400, 225}, {0, 0, 400, 87}, {0, 312, 400, 88}},
        {{400, 400}, {1080, 1920}, true, {87, 0, 225, 400}, {0, 0, 87, 400}, {312, 0, 88, 400}},
        {{400, 400}, {1920, 1080}, false, {0, 0, 400, 400}, {}, {}},
        {{400, 400}, {}, true, {}, {}, {}},
    };
    for (const Case& c : cases) {
        QRect rect;
        QRect margins[2];
        imageWidgetLayout(c.widget, c.image, c.keep, &rect, margins);
        EXPECT_EQ(rect, c.rect) << c.image.width();
        EXPECT_EQ(margins[0], c.first) << c.image.width();
        EXPECT_EQ(margins[1], c.second) << c.image.width();
    }

    ImageWidget widget;
    widget.resize(400, 400);
    widget.setBgColor(Qt::blue);
    widget.updateImage(framed({1920, 1080}, Qt::red, nullptr, nullptr));
    const QImage shown = widget.grab().toImage();
    // The rows on both sides of each edge, to catch a picture that is off by one: the image covers
    // rows 87 to 311.
    EXPECT_EQ(at(shown, 200, 86), QColor(Qt::blue));
    EXPECT_EQ(at(shown, 200, 87), QColor(Qt::red));
    EXPECT_EQ(at(shown, 200, 311), QColor(Qt::red));
    EXPECT_EQ(at(shown, 200, 312), QColor(Qt::blue));
}

TEST_F(WidgetsTest, ImageWidgetIgnoresNullImagesAndRepeatedFrames)
{
    // An image counts as a repeat only if channel name, pts and size all match, the name is
    // present and the pts is not "0". Each row after the first breaks one of these conditions.
    struct Case {
        const char* what;
        QSize size;
        const char* shmname;
        const char* pts;
        bool taken;
    } cases[] = {
        {"the same frame", {64, 36}, "channel1", "1000", false},
        {"pts 0", {64, 36}, "channel1", "0", true},
        {"another pts", {64, 36}, "channel1", "2000", true},
        {"another channel", {64, 36}, "channel2", "1000", true},
        {"no channel name", {64, 36}, nullptr, "1000", true},
        {"another size", {32, 18}, "channel1", "1000", true},
    };
    for (const Case& c : cases) {
        ImageWidget widget;
        // The first image is adapted to the case: for "pts 0" both have pts 0, and for "no channel
        // name" neither has a name. So it is not a difference between the two that gets the second
        // one taken.
        widget.updateImage(framed({64, 36}, Qt::red, c.shmname ? "channel1" : nullptr,
                                  std::strcmp(c.pts, "0") == 0 ? "0" : "1000"));
        widget.updateImage(framed(c.size, Qt::green, c.shmname, c.pts));
        EXPECT_EQ(widget.image().pixelColor(0, 0), c.taken ? QColor(Qt::green) : QColor(Qt::red)) << c.what;
    }
    ImageWidget widget;
    widget.updateImage(framed({64, 36}, Qt::red, nullptr, nullptr));
    // A null image must leave the previous one in place and not clear the widget.
    widget.updateImage(QImage());
    EXPECT_FALSE(widget.image().isNull());
}

TEST_F(WidgetsTest, BusyWidgetGivesABlackImageUntilTheNextImage)
{
    ImageWidget widget;
    widget.resize(120, 80);
    widget.updateImage(framed({64, 36}, Qt::red, "channel1", "1000"));
    widget.setBusy(true);
    EXPECT_TRUE(widget.isBusy());
    // While busy, the black image has the widget's size and not that of the 64 × 36 frame.
    const QImage busy = widget.getImage();
    EXPECT_EQ(busy.size(), QSize(120, 80));
    EXPECT_EQ(busy.format(), QImage::Format_ARGB32);
    EXPECT_EQ(busy.pixelColor(60, 40), QColor(Qt::black));
    QTest::qWait(100); // the animation runs
    // Paints once in the busy state, after the animation has moved on.
    widget.grab();
    // A repeat of the shown frame does not end the busy state; a new one does.
    widget.updateImage(framed({64, 36}, Qt::red, "channel1", "1000"));
    EXPECT_TRUE(widget.isBusy());
    widget.updateImage(framed({64, 36}, Qt::green, "channel1", "2000"));
    EXPECT_FALSE(widget.isBusy());
    // With the busy state over, the frame itself is returned again.
    EXPECT_EQ(widget.getImage().pixelColor(0, 0), QColor(Qt::green));
}

// Counts the presses that arrive from its child.
class PressRecorder : public QWidget {
public:
    int presses = 0;

protected:
    void mousePressEvent(QMouseEvent*) override { presses++; }
};

TEST_F(WidgetsTest, APressOnTheImageAlsoReachesTheParent)
{
    PressRecorder parent;
    parent.resize(200, 200);
    ImageWidget widget(&parent);
    widget.setGeometry(10, 10, 100, 100);
    parent.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&parent));
    QSignalSpy clicked(&widget, &ImageWidget::clicked);
    // Only a press is sent and no release, so clicked() has to come with the press itself.
    QTest::mousePress(&widget, Qt::LeftButton, {}, QPoint(50, 50));
    EXPECT_EQ(clicked.count(), 1);
    EXPECT_EQ(parent.presses, 1);
}

// ---- state button ----

TEST_F(WidgetsTest, StateButtonTellsATapFromAOneSecondHold)
{
    StateButton button;
    button.resize(80, 40);
    button.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&button));
    QSignalSpy hold(&button, &StateButton::tapAndHold);
    QSignalSpy release(&button, &StateButton::tapRelease);
    QSignalSpy clicked(&button, &QPushButton::clicked);

    QTest::mousePress(&button, Qt::LeftButton);
    // Well below the second that makes a hold.
    QTest::qWait(200);
    QTest::mouseRelease(&button, Qt::LeftButton);
    EXPECT_EQ(release.count(), 1);
    EXPECT_EQ(hold.count(), 0);
    EXPECT_EQ(clicked.count(), 1);

    QTest::mousePress(&button, Qt::LeftButton);
    // The signal must come while the button is still down; wait() runs the event loop, so the
    // button's timing can proceed.
    EXPECT_TRUE(hold.wait(2000));
    EXPECT_EQ(hold.count(), 1);
    QTest::mouseRelease(&button, Qt::LeftButton);
    EXPECT_EQ(release.count(), 1); // no second tapRelease after a hold
    // The ordinary clicked() is sent after a hold too: one for the tap and one for this.
    EXPECT_EQ(clicked.count(), 2);
}

// ---- QR codes ----

QString decodeQR(const QPixmap& pixmap, QTemporaryDir& dir)
{
    // One file name for all calls: each code overwrites the one before. PNG is lossless, so the
    // modules stay sharp.
    const QString path = dir.filePath("code.png");
    EXPECT_TRUE(pixmap.save(path));
    QProcess zbar;
    // --raw prints the data without the symbol type in front and -q leaves out the statistics. The
    // line break at the end is trimmed below.
    zbar.start(QStringLiteral(ZBARIMG), {"--raw", "-q", path});
    EXPECT_TRUE(zbar.waitForFinished(30000));
    return QString::fromUtf8(zbar.readAllStandardOutput()).trimmed();
}

TEST_F(WidgetsTest, QRCodesDecodeBackToTheirData)
{
    QTemporaryDir dir;
    struct Case {
        // Version 0 leaves the size to the encoder, which the longer texts need; 1 asks for the
        // smallest symbol.
        QByteArray data;
        int version;
        QRErrorCorrLevel level;
    } cases[] = {
        {"hello", 1, QRErrorCorrLevelL},
        {"https://device.local/login?token=0123456789abcdef", 0, QRErrorCorrLevelM},
        {QByteArray(300, 'x'), 0, QRErrorCorrLevelH},
    };
    for (const Case& c : cases) {
        const QPixmap code = createQRCode(c.data, c.version, c.level, Qt::white, Qt::black, 4, 16);
        ASSERT_FALSE(code.isNull());
        EXPECT_EQ(code.width(), code.height());
        // Without the two margins of 16 pixels, a whole number of 4-pixel modules must remain.
        EXPECT_EQ((code.width() - 32) % 4, 0);
        EXPECT_EQ(decodeQR(code, dir), QString::fromLatin1(c.data));
    }
    // Version 1 is 21 × 21 modules: 21 × 4 + 2 × 8 pixels.
    EXPECT_EQ(createQRCode("hello", 1, QRErrorCorrLevelL, Qt::white, Qt::black, 4, 8).size(), QSize(100, 100));
    // A level outside the enumeration is treated as L. The check after this one shows that the
    // level does change the picture, so the equality here means something.
    EXPECT_EQ(createQRCode("hello", 1, QRErrorCorrLevel(7), Qt::white, Qt::black, 4, 8).toImage(),
              createQRCode("hello", 1, QRErrorCorrLevelL, Qt::white, Qt::black, 4, 8).toImage());
    EXPECT_NE(createQRCode("hello", 1, QRErrorCorrLevelH, Qt::white, Qt::black, 4, 8).toImage(),
              createQRCode("hello", 1, QRErrorCorrLevelL, Qt::white, Qt::black, 4, 8).toImage());
}

TEST_F(WidgetsTest, QRCodeWithThePaintersPenAndBackground)
{
    QImage image(120, 120, QImage::Format_RGB32);
    image.fill(Qt::red);
    {
        QPainter painter(&image);
        // This overload takes its look from the painter: the pen's width is the module size and
        // its colour the dark modules, while the background brush fills the light ones and the
        // margin.
        painter.setPen(QPen(Qt::blue, 3));
        painter.setBackground(QBrush(Qt::yellow));
        ASSERT_TRUE(drawQRCode(painter, QPoint(10, 10), "hello", 1, QRErrorCorrLevelL, 5));
    }
    // 21 modules of 3 pixels and margins of 5: a square of 73 from (10, 10).
    EXPECT_EQ(image.pixelColor(9, 9), QColor(Qt::red));
    EXPECT_EQ(image.pixelColor(10, 10), QColor(Qt::yellow));
    EXPECT_EQ(image.pixelColor(15, 15), QColor(Qt::blue)); // the finder pattern's corner
    // The square covers 10 to 82, as 10 + 73 = 83 is the first pixel outside.
    EXPECT_EQ(image.pixelColor(82, 82), QColor(Qt::yellow));
    EXPECT_EQ(image.pixelColor(83, 83), QColor(Qt::red));
}

TEST_F(WidgetsTest, DataThatCannotBeEncodedDrawsNothing)
{
    // A QR code holds at most 2953 bytes, and fewer at level H, so 4000 fit no version.
    const QByteArray tooLong(4000, 'x');
    EXPECT_TRUE(createQRCode(tooLong, 0, QRErrorCorrLevelH, Qt::white, Qt::black, 4, 8).isNull());
    EXPECT_TRUE(createQRCode(QByteArray(), 0, QRErrorCorrLevelL, Qt::white, Qt::black, 4, 8).isNull());
    // The text fits, but 21 modules of 2^28 pixels are over 5.6 billion, more than an int can
    // hold.
    EXPECT_TRUE(createQRCode("hello", 0, QRErrorCorrLevelL, Qt::white, Qt::black, 1 << 28, 8).isNull());
    QImage image(50, 50, QImage::Format_RGB32);
    image.fill(Qt::red);
    {
        QPainter painter(&image);
        // With a margin of 0 any drawing would reach (0, 0), so the red checked below shows that
        // not even the background was filled.
        EXPECT_FALSE(drawQRCode(painter, QPoint(0, 0), tooLong, 0, QRErrorCorrLevelH, Qt::white, Qt::black, 1, 0));
    }
    EXPECT_EQ(image.pixelColor(0, 0), QColor(Qt::red));
}

} // namespace
