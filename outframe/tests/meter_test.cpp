// Placement, size, orientation and channels of the audio meter overlay from
// the meter options on a 1920x1080 video widget, and the warnings and
// fallbacks of bad values.
#include <QCommandLineParser>
#include <QStringList>

#include <gtest/gtest.h>

#include <memory>

#include "audiometer.h"
#include "audiometeroverlay.h"
#include "customvideowidget.h"
#include "options.h"
#include "testsupport.h"

// GoogleTest finds PrintTo by argument-dependent lookup, so it has to be in the namespace of
// QRect, which these macros open if Qt was built with one. A failed comparison then reads
// "1613,1004 288x57".
QT_BEGIN_NAMESPACE
inline void PrintTo(const QRect& r, std::ostream* os)
{
    *os << r.x() << "," << r.y() << " " << r.width() << "x" << r.height();
}
QT_END_NAMESPACE

namespace {

// One set of command line options with the meter expected from it.
struct Case {
    QStringList args;
    QRect geometry; // invalid: the meter's initial geometry
    Qt::Orientation orientation;
    int channels;
    // The whole logged line is compared, type prefix included. Null means that no warning may be
    // logged at all.
    const char* warning; // the start of the one warning, or null
};

TEST(AudioMeterOverlay, OptionsPlaceAndShapeTheMeter)
{
    // Qt needs the application object before the first widget is constructed.
    testsupport::ensureApplication();
    renderlib::CustomVideoWidget widget;
    widget.resize(1920, 1080);
    // Taken from an untouched meter, so the case with an unknown position does not depend on the
    // numbers of Qt's default geometry.
    const QRect initial = AudioMeterGLWidget(nullptr).geometry();
    // The expected length is a percentage of the widget's width, also for a vertical meter, the
    // thickness is a fifth of the length, and the margin is 19. Size 50 gives 960x192; without a
    // size it is 288x57, placed at the right bottom at x = 1920 - 288 - 19 = 1613 and y = 1080 -
    // 57 - 19 = 1004. At size 100 the margin pushes x to -19.
    const Case cases[] = {
        {{"--am-pos", "right-bottom"}, QRect(1613, 1004, 288, 57), Qt::Horizontal, 2, nullptr},
        {{"--am-pos", "left-top", "--am-orient", "vertical"}, QRect(19, 19, 57, 288), Qt::Vertical, 2, nullptr},
        {{"--am-pos", "left-bottom", "--am-size", "50"}, QRect(19, 1080 - 19 - 192, 960, 192), Qt::Horizontal, 2,
         nullptr},
        {{"--am-pos", "right-top", "--am-orient", "vertical", "--am-size", "10"}, QRect(1920 - 38 - 19, 19, 38, 192),
         Qt::Vertical, 2, nullptr},
        {{"--am-pos", "right-bottom", "--am-size", "0"}, QRect(1901, 1061, 0, 0), Qt::Horizontal, 2, nullptr},
        {{"--am-pos", "right-bottom", "--am-size", "100"}, QRect(-19, 1080 - 19 - 384, 1920, 384), Qt::Horizontal, 2,
         nullptr},
        {{"--am-pos", "right-bottom", "--am-size", "101"}, QRect(1613, 1004, 288, 57), Qt::Horizontal, 2,
         "warning Percent value is not a number or has an invalid range \"101\""},
        {{"--am-pos", "right-bottom", "--am-size", "-1"}, QRect(1613, 1004, 288, 57), Qt::Horizontal, 2,
         "warning Percent value is not a number or has an invalid range \"-1\""},
        {{"--am-pos", "right-bottom", "--am-size", "big"}, QRect(1613, 1004, 288, 57), Qt::Horizontal, 2,
         "warning Percent value is not a number or has an invalid range \"big\""},
        {{"--am-pos", "left-top", "--am-orient", "diagonal"}, QRect(19, 19, 288, 57), Qt::Horizontal, 2,
         "warning Invalid orientation value \"diagonal\" (must be 'vertical' or 'horizontal', will be used default "
         "value)"},
        {{"--am-pos", "middle"}, QRect(0, 0, -1, -1), Qt::Horizontal, 2, "warning Invalid audio meter placement option \"middle\""},
        {{"--am-pos", "left-top", "--am-chan-num", "-1"}, QRect(19, 19, 288, 57), Qt::Horizontal, 2,
         "warning Number of audio channels is invalid \"-1\""},
        {{"--am-pos", "left-top", "--am-chan-num", "two"}, QRect(19, 19, 288, 57), Qt::Horizontal, 2,
         "warning Number of audio channels is invalid \"two\""},
        {{"--am-pos", "left-top", "--am-chan-num", "0"}, QRect(19, 19, 288, 57), Qt::Horizontal, 0, nullptr},
        {{"--am-pos", "left-top", "--am-chan-num", "6"}, QRect(19, 19, 288, 57), Qt::Horizontal, 6, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(qPrintable(c.args.join(' ')));
        QCommandLineParser parser;
        outframe::addOptions(parser);
        // The parser skips the first argument as the program name, so one is put in front of the
        // options.
        ASSERT_TRUE(parser.parse(QStringList{"outframe"} + c.args));
        // Opened after parsing, so it holds only what setting up and reading the meter logs.
        testsupport::MessageLog log;
        // Deleted at the end of each round, while the widget it was set up on still exists.
        std::unique_ptr<AudioMeterGLWidget> meter(setupAudioMeter(&widget, parser));
        ASSERT_TRUE(meter);
        // The 0x0 rectangle of size 0 is invalid but null, and is compared as it stands. Only the
        // -1x-1 one, neither valid nor null, selects the initial geometry.
        EXPECT_EQ(meter->geometry(), c.geometry.isValid() || c.geometry.isNull() ? c.geometry : initial);
        EXPECT_EQ(meter->painter()->orientation(), c.orientation);
        EXPECT_EQ(meter->painter()->channels(), c.channels);
        QStringList warnings;
        for (const QString& line : log.lines())
            if (line.startsWith(QLatin1String("warning ")))
                warnings << line;
        if (c.warning) {
            // Fatal on a mismatch, so that warnings[0] below exists.
            ASSERT_EQ(warnings.size(), 1) << qPrintable(log.joined());
            EXPECT_EQ(warnings[0], QString::fromLatin1(c.warning));
        } else {
            EXPECT_TRUE(warnings.isEmpty()) << qPrintable(log.joined());
        }
    }
}

// Size and orientation alone do not ask for a meter: without --am-pos the setup returns null.
TEST(AudioMeterOverlay, NoPositionNoMeter)
{
    testsupport::ensureApplication();
    renderlib::CustomVideoWidget widget;
    widget.resize(1920, 1080);
    QCommandLineParser parser;
    outframe::addOptions(parser);
    ASSERT_TRUE(parser.parse(QStringList{"outframe", "--am-size", "20", "--am-orient", "vertical"}));
    EXPECT_EQ(setupAudioMeter(&widget, parser), nullptr);
}

} // namespace
