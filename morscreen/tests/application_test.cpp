// The application object and the start-up in-process, under a private X
// server: configuration reloads on SIGHUP, the shared-memory log, the
// commands to outside programs, and the window set-up from the options.
#include <QGraphicsProxyWidget>
#include <QGraphicsView>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <thread>

#include <unistd.h>

#include "audioplayer.h"
#include "libshm.h"
#include "logger.h"
#include "mainwindow.h"
#include "morscreenprogram.h"
#include "morscreentest.h"

using morscreentest::app;

namespace {

// Built on the first call and shared by the tests from then on. SetUpTestSuite() calls it before
// app(), so the tree is in place when the application object is first asked for.
morscreentest::Tree& tree()
{
    static morscreentest::Tree instance;
    return instance;
}

// Ids in the order the inventory holds them, so comparing the result with a list checks the order
// as well as the members.
QStringList channelIds()
{
    QStringList ids;
    for (const auto& channel : app().ledger().channels)
        ids << QString::fromStdString(channel->id);
    return ids;
}

MorScreenOptions options(const QStringList& arguments)
{
    return MorScreenOptions::parse(QStringList{"morscreen"} + arguments);
}

class ApplicationTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        tree();
        app();
    }
};

// Calls of one double, waited for (the backlight program runs detached).
QList<QStringList> waitForCalls(const morscreentest::Doubles& doubles, int count)
{
    // Up to 500 passes of 10 ms, about five seconds, with the event loop running. On a timeout the
    // calls seen so far are returned, and the caller's comparison reports what is lacking.
    for (int i = 0; i < 500 && doubles.calls().size() < count; ++i)
        QTest::qWait(10);
    return doubles.calls();
}

TEST_F(ApplicationTest, HangupReloadsTheConfigurationAndTheInventory)
{
    tree().setConfig("::feednode1:NAME::One\n");
    QSignalSpy changed(&app(), &QMorScreenApplication::configChanged);
    testing::internal::CaptureStderr();
    ::kill(::getpid(), SIGHUP);
    // wait() succeeds just for a signal emitted while it waits, so the reload has to run from the
    // event loop and not inside kill().
    ASSERT_TRUE(changed.wait(5000));
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("<info> Configuration was reloaded"), std::string::npos) << log;
    EXPECT_EQ(channelIds(), QStringList{"1"});

    tree().setConfig("::feednode1:NAME::One\n::feednode2:NAME::Two\n");
    ::kill(::getpid(), SIGHUP);
    ASSERT_TRUE(changed.wait(5000));
    // One notification for each SIGHUP: a reload that announced itself twice would give three or
    // more.
    EXPECT_EQ(changed.count(), 2);
    EXPECT_EQ(channelIds(), (QStringList{"1", "2"}));
    EXPECT_EQ(QString::fromStdString(cfg::Configdb::config().root["feednode2/NAME"].value), "Two");
}

TEST_F(ApplicationTest, InventoryCopiesAreSafeDuringReloads)
{
    tree().setConfig("::feednode1:NAME::One\n::feednode2:NAME::Two\n::feednode3:NAME::Three\n");
    app().reloadConfig();
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::thread reader([&] {
        while (!stop) {
            const sysinfo::AvLedger ledger = app().ledger();
            if (ledger.channels.size() != 3 || !ledger.channels.find("2"))
                ++bad;
        }
    });
    // The configuration text stays the same, so the three channels must be there in every copy;
    // any other size is a half-built inventory.
    for (int i = 0; i < 30; ++i)
        app().reloadConfig();
    stop = true;
    reader.join();
    EXPECT_EQ(bad, 0);
}

// A variadic front for the callback, as the library calls it.
void shmLog(int level, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    // The callback takes a va_list, which only a variadic function can build from plain arguments;
    // va_end() has to follow in this same function.
    QMorScreenApplication::forwardShmLog(level, format, args);
    va_end(args);
}

TEST_F(ApplicationTest, SharedMemoryMessagesUpToLevelThreeAreLogged)
{
    // With the logger fully open, a message that is absent was held back by the level cut in the
    // callback and not by the logger's own setting.
    logger::setLevel(logger::Trace);
    testing::internal::CaptureStderr();
    shmLog(3, "level %d passes", 3);
    shmLog(4, "level %d is dropped", 4);
    // The library itself: a bad name is an error, a missing channel debug.
    EXPECT_EQ(shm_reader_open("bad/name"), nullptr);
    const std::string missing = "morscreen-missing-" + std::to_string(::getpid());
    EXPECT_EQ(shm_reader_open(missing.c_str()), nullptr);
    const std::string log = testing::internal::GetCapturedStderr();
    // Put back before the checks, as later tests share the logger.
    logger::setLevel(logger::Info);
    EXPECT_NE(log.find("<notice> level 3 passes"), std::string::npos) << log;
    EXPECT_EQ(log.find("dropped"), std::string::npos) << log;
    EXPECT_NE(log.find("<error> shm: invalid channel name"), std::string::npos) << log;
    EXPECT_EQ(log.find(missing), std::string::npos) << log;
}

TEST_F(ApplicationTest, BacklightProgramGetsTheLevelOrZero)
{
    morscreentest::Doubles doubles;
    const QString program = doubles.add("backlight");
    // The program is run at once with the level given here; later setBacklight(true) uses the same
    // 77 again and setBacklight(false) passes 0.
    app().setBacklightControl(program, 77, true);
    EXPECT_EQ(waitForCalls(doubles, 1), (QList<QStringList>{{"backlight", "77"}}));
    // Detached runs are not ordered: one at a time.
    app().setBacklight(false);
    waitForCalls(doubles, 2);
    app().setBacklight(true);
    EXPECT_EQ(waitForCalls(doubles, 3),
              (QList<QStringList>{{"backlight", "77"}, {"backlight", "0"}, {"backlight", "77"}}));

    // The start-up switches it on with the default level.
    doubles.clearCalls();
    {
        MorScreenProgram program(app(), options({"--backlight-ctl", doubles.path("backlight")}));
        EXPECT_EQ(waitForCalls(doubles, 1), (QList<QStringList>{{"backlight", "128"}}));
    }
    // Without a program nothing is run.
    doubles.clearCalls();
    app().setBacklightControl(QString(), 5, true);
    app().setBacklight(false);
    // An absent call cannot be waited for, so a detached run gets 200 ms to show up before the
    // list is checked.
    QTest::qWait(200);
    EXPECT_TRUE(doubles.calls().isEmpty());
}

TEST_F(ApplicationTest, PublishingAndRecordingCommands)
{
    morscreentest::Doubles doubles;
    for (const char* name : {"rest_api", "configdb", "saveconfig"})
        doubles.add(name);
    const QByteArray oldPath = qgetenv("PATH");
    doubles.putFirstOnPath();
    app().setPublishing("3", true);
    // An id that looks like a placeholder must go through unchanged. Filled in by chained
    // QString::arg() calls, a path with %1 and %2 would become
    // /channels/stop/publishers/control/%2, as the second call replaces the lowest number left.
    app().setPublishing("%1", false);
    app().setRecording("3", true);
    app().setRecording("3", false);
    qputenv("PATH", oldPath);
    // Read without waiting and compared in order: unlike the backlight program, these commands
    // have to be finished when the setters return.
    EXPECT_EQ(doubles.calls(),
              (QList<QStringList>{
                  {"rest_api", "POST", "/channels/3/publishers/control/start"},
                  {"rest_api", "POST", "/channels/%1/publishers/control/stop"},
                  {"configdb", "set", "tapenode3", "REC_ENABLED", "on"},
                  {"saveconfig"},
                  {"configdb", "set", "tapenode3", "REC_ENABLED", ""},
                  {"saveconfig"},
              }));
}

TEST_F(ApplicationTest, WindowShownPlainOrRotated)
{
    // Zero and text that is no number both mean no rotation: the window is shown itself, without a
    // graphics view.
    for (const char* rotate : {"0", "abc"}) {
        MorScreenProgram program(app(), options({"--rotate", rotate}));
        EXPECT_EQ(program.view(), nullptr) << rotate;
        ASSERT_TRUE(QTest::qWaitForWindowExposed(program.window())) << rotate;
        EXPECT_TRUE(program.window()->isFullScreen());
        EXPECT_EQ(program.window()->size(), QSize(800, 480));
        EXPECT_EQ(program.window()->centralWidget()->styleSheet(), "background-color:black;");
    }

    MorScreenProgram program(app(), options({"--rotate", "90"}));
    QGraphicsView* view = program.view();
    ASSERT_NE(view, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(view));
    EXPECT_TRUE(view->isFullScreen());
    EXPECT_NE(program.window()->graphicsProxyWidget(), nullptr);
    // Rotation by an angle a gives m11 = cos a, m12 = sin a and m21 = -sin a, so 90 degrees is 0,
    // 1, -1; the tolerance takes up the rounding of the cosine.
    const QTransform turn = view->transform();
    EXPECT_NEAR(turn.m11(), 0.0, 1e-9);
    EXPECT_NEAR(turn.m12(), 1.0, 1e-9);
    EXPECT_NEAR(turn.m21(), -1.0, 1e-9);
    EXPECT_EQ(view->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    EXPECT_EQ(view->frameShape(), QFrame::NoFrame);
    EXPECT_EQ(view->scene()->backgroundBrush().color(), QColor(Qt::black));
}

TEST_F(ApplicationTest, StartLoadsTheConfigurationOnce)
{
    tree().setConfig("::feednode4:NAME::Four\n");
    MorScreenProgram program(app(), options({}));
    // Connected after the constructor and read without a wait, so start() itself has to emit the
    // signal exactly once before it returns.
    QSignalSpy changed(&app(), &QMorScreenApplication::configChanged);
    program.start();
    EXPECT_EQ(changed.count(), 1);
    EXPECT_EQ(channelIds(), QStringList{"4"});
}

TEST_F(ApplicationTest, TimeoutInSecondsDrivesTheInactivitySignal)
{
    MorScreenProgram program(app(), options({"-t", "1"}));
    QSignalSpy idle(&app(), &QMorvaneApplication::inactivityTimeout);
    EXPECT_TRUE(idle.wait(5000));
    app().setInactivityTimeout(0);
}

TEST_F(ApplicationTest, AudioOptionsOnlyWithAnOutputDevice)
{
    AudioPlayer* player = AudioPlayer::getInstance();
    const qint64 initial = player->maxDelay();
    {
        MorScreenProgram program(app(), options({"--max-sync-delay", "500"}));
        EXPECT_EQ(player->maxDelay(), initial);
    }
    {
        MorScreenProgram program(app(),
                                 options({"-a", "no-such-device", "--max-sync-delay", "500"}));
        EXPECT_EQ(player->maxDelay(), 500);
    }
    {
        // Zero is not taken over, even with a device: the 500 set by the block before stays.
        MorScreenProgram program(app(), options({"-a", "no-such-device", "--max-sync-delay", "0"}));
        EXPECT_EQ(player->maxDelay(), 500);
    }
    AudioPlayer::teardown();
}

} // namespace
