// Helpers of the preview and grid screens' tests: feeders writing one colour
// (and a tone) into channels of their own, the channel list built from the
// test's configuration over those channels, and reading the colour a widget
// shows.
#pragma once

#include <QColor>
#include <QImage>
#include <QMutex>
#include <QMutexLocker>
#include <QTest>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include <cfg/configdb.h>
#include <sysinfo/avledger.h>

#include "controller/previewchannel.h"
#include "controller/screenscontroller.h"
#include "mainwindow.h"
#include "mediasource.h"
#include "morscreentest.h"
#include "testutil.h"

namespace previewtest {

// One colour and a 1 kHz tone (amplitude 0: silence) in a channel no other
// run uses, for as long as the object lives.
class Feeder {
public:
    Feeder(const char* rgb, int amplitude)
        : name(testutil::uniqueChannel("screen")), child({COLOUR_FEED, name, rgb, std::to_string(amplitude)})
    {
    }
    ~Feeder()
    {
        child.stop();
        testutil::removeChannel(name);
    }

    std::string name;
    testutil::Child child;
};

// The inventory of the test's configuration (its own copy, the application's
// is left alone) and the previewable channels over it, each reading from the
// feeder given for its id (none: a channel nobody writes).
inline ChannelsList channelsOf(sysinfo::AvLedger& ledger, const std::map<std::string, const Feeder*>& feeders)
{
    cfg::Configdb::config().reload();
    ledger.load(cfg::Configdb::config().root);
    ChannelsList list;
    for (const auto& channel : ledger.channels) {
        auto preview = ChannelPtr::create(channel);
        auto found = feeders.find(channel->id);
        const std::string source = found != feeders.end() ? found->second->name
                                                          : testutil::uniqueChannel("silent");
        preview->source = QSharedPointer<MediaSource>::create(QString::fromStdString(source));
        list << preview;
    }
    return list;
}

// Pulls frames and audio, 25 times a second on a thread of its own, from
// the channels a screen announces, as the panel's preview clock does; the
// screens get them queued.
class Pump : public QObject {
public:
    Pump()
        : mThread([this] {
              while (!mStop) {
                  tick();
                  std::this_thread::sleep_for(std::chrono::milliseconds(40));
              }
          })
    {
    }
    ~Pump() override
    {
        mStop = true;
        mThread.join();
    }
    void setChannels(ChannelsList channels)
    {
        QMutexLocker lock(&mMutex);
        mChannels = std::move(channels);
    }
    // Follows a screen's announcements.
    template <typename Screen> void follow(Screen* screen)
    {
        QObject::connect(screen, &Screen::changeVisibleChannels, this,
                         [this](ChannelsList channels) { setChannels(channels); });
    }

private:
    void tick()
    {
        ChannelsList channels;
        {
            QMutexLocker lock(&mMutex);
            channels = mChannels;
        }
        for (const ChannelPtr& channel : channels)
            channel->source->requestImageAudio();
    }

    std::atomic<bool> mStop{false};
    QMutex mMutex;
    ChannelsList mChannels;
    std::thread mThread;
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

inline bool waitFor(const std::function<bool()>& condition, int ms = 5000)
{
    return QTest::qWaitFor(condition, ms);
}

inline morscreentest::Tree& tree()
{
    static morscreentest::Tree instance;
    return instance;
}

// rest_api, configdb and saveconfig, first on PATH for the whole run.
inline morscreentest::Doubles& doubles()
{
    static morscreentest::Doubles* instance = [] {
        auto* d = new morscreentest::Doubles;
        for (const char* name : {"rest_api", "configdb", "saveconfig"})
            d->add(name);
        d->putFirstOnPath();
        return d;
    }();
    return *instance;
}

// The calls of one double; the screen controller's saved state, written by
// the same tools, left out.
inline QList<QStringList> callsOf(const QString& program)
{
    QList<QStringList> result;
    for (const QStringList& call : doubles().calls()) {
        if (call.first() == program && !call.contains(QStringLiteral("morscreen/state")))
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

// The main window with its screens, one per test.
class ScreenTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        tree();
        doubles();
        morscreentest::app();
        qRegisterMetaType<ChannelsList>("ChannelsList");
    }

    void TearDown() override { window.reset(); }

    static void resetDoubles()
    {
        doubles().answer("rest_api", "{}");
        for (const char* name : {"rest_api", "configdb", "saveconfig"})
            doubles().behave(name, "");
        doubles().clearCalls();
    }

    void openWindow(FeatureSet features)
    {
        window.reset();
        window = std::make_unique<MainWindow>(Qt::SwipeGesture, features);
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        controller = window->screensController();
    }

    sysinfo::AvLedger ledger;
    std::unique_ptr<MainWindow> window;
    ScreensController* controller = nullptr;
};

} // namespace previewtest
