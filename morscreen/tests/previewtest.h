// Helpers of the preview and grid screens' tests: the front panel started
// over the test's configuration (channel ids of this run, so the channels
// "channel<id>" are this run's), feeders writing one colour and a tone into
// them, doubles of rest_api, configdb and saveconfig, and the colour a
// widget shows.
#pragma once

#include <QByteArray>
#include <QColor>
#include <QFile>
#include <QImage>
#include <QRegularExpression>
#include <QTest>

#include <gtest/gtest.h>

#include <ctime>
#include <functional>
#include <memory>
#include <string>

#include "controller/previewchannel.h"
#include "controller/screenscontroller.h"
#include "mainwindow.h"
#include "morscreentest.h"
#include "panel.h"
#include "testutil.h"

namespace previewtest {

using morscreentest::doubles;
using morscreentest::id;
using morscreentest::tree;

// The text with every "@" followed by a digit replaced by the channel id of
// this run ending in that digit: "::feednode@1:CODEC::h264".
inline QByteArray ids(const char* text)
{
    QString s = QString::fromUtf8(text);
    s.replace(QRegularExpression(QStringLiteral("@(\\d)")), QString::number(::getpid()) + QStringLiteral("\\1"));
    return s.toUtf8();
}

// One colour and a 1 kHz tone (amplitude 0: silence) in the channel of an
// id, for as long as the object lives.
class Feeder {
public:
    Feeder(const char* digit, const char* rgb, int amplitude)
        : name("channel" + id(digit).toStdString()),
          log(tree().path(QStringLiteral("feeder%1.log").arg(QLatin1String(digit)))),
          child({COLOUR_FEED, name, rgb, std::to_string(amplitude)},
                QFile::encodeName(log).toStdString())
    {
    }
    ~Feeder() { stop(); }
    void stop()
    {
        child.stop();
        testutil::removeChannel(name);
    }
    // What the feeder wrote: why it ended, when it did.
    QByteArray said() const { return morscreentest::readFile(log).trimmed(); }

    std::string name;
    QString log;
    testutil::Child child;
};

enum class Colour { None, Black, Red, Green, Blue };

// The colour that dominates an image's centre.
inline Colour colourOf(const QImage& image)
{
    if (image.isNull())
        return Colour::None;
    const QColor c = image.pixelColor(image.width() / 2, image.height() / 2);
    if (c.red() < 40 && c.green() < 40 && c.blue() < 40)
        return Colour::Black;
    if (c.red() > 150 && c.green() < 100 && c.blue() < 100)
        return Colour::Red;
    if (c.green() > 150 && c.red() < 100 && c.blue() < 100)
        return Colour::Green;
    if (c.blue() > 150 && c.red() < 100 && c.green() < 100)
        return Colour::Blue;
    return Colour::None;
}

// Which of the named pictures of image/ an image is, given at each one's
// size; "?" when none.
inline QString whichPicture(const std::function<QImage(QSize)>& image, std::initializer_list<const char*> names)
{
    for (const char* name : names) {
        const QImage wanted = QImage(QStringLiteral("image/") + QLatin1String(name) + QStringLiteral(".png"))
                                  .convertToFormat(QImage::Format_ARGB32_Premultiplied);
        if (image(wanted.size()).convertToFormat(QImage::Format_ARGB32_Premultiplied) == wanted)
            return QLatin1String(name);
    }
    return QStringLiteral("?");
}

// The bound only ends a failing wait: a sanitizer run under a full parallel
// suite once took over 5 s for a cell's first frame.
inline bool waitFor(const std::function<bool()>& condition, int ms = 15000)
{
    return QTest::qWaitFor(condition, ms);
}

// The calls of one double, without the screen controller's saved state that
// the same tools write.
inline QList<QStringList> callsOf(const QString& program)
{
    QList<QStringList> result;
    for (const QStringList& call : doubles().calls()) {
        if (call.first() == program && !call.contains(QStringLiteral("morscreen/state"))
            && !call.contains(QStringLiteral("-d")))
            result << call;
    }
    return result;
}

inline QList<QStringList> waitForCalls(const QString& program, int count, int ms = 5000)
{
    waitFor([&] { return callsOf(program).size() >= count; }, ms);
    return callsOf(program);
}

// A status-board time stamp of that many seconds ago.
inline QByteArray stamp(long secondsAgo) { return QByteArray::number(qint64(std::time(nullptr)) - secondsAgo); }

// The front panel, one per test, started over a configuration.
class ScreenTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        tree();
        static bool added = [] {
            for (const char* name : {"rest_api", "configdb", "saveconfig"})
                doubles().add(name);
            doubles().putFirstOnPath();
            return true;
        }();
        (void)added;
        morscreentest::app();
    }

    void TearDown() override
    {
        // The state saved at exit must not wait for slow doubles.
        resetDoubles();
        panel.reset();
    }

    static void resetDoubles()
    {
        doubles().answer("rest_api", "{}");
        for (const char* name : {"rest_api", "configdb", "saveconfig"})
            doubles().behave(name, "");
        doubles().clearCalls();
    }

    // A panel over the configuration (ids written as "@digit"), its start
    // screen chosen.
    void open(FeatureSet features, const char* config)
    {
        panel.reset();
        resetDoubles();
        tree().setConfig(ids(config));
        panel = std::make_unique<morscreentest::Panel>(features);
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&panel->window));
        panel->start();
        doubles().clearCalls();
        window = &panel->window;
        controller = &panel->c();
    }
    void reload(const char* config) { panel->reload(ids(config)); }
    void setBoard(const char* key, const QByteArray& value) { tree().setBoard(QString::fromUtf8(ids(key)), value); }

    std::unique_ptr<morscreentest::Panel> panel;
    MainWindow* window = nullptr;
    ScreensController* controller = nullptr;
};

} // namespace previewtest
