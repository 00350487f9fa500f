// The schedule service link against the fake schedule service on a private
// bus: the calls the panel makes, the reminders that bring the event screen
// up (also from under the screen saver and the PIN lock), the other
// signals, and a service too slow to answer.
#include <QDateTime>
#include <QElapsedTimer>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <memory>

#include "panel.h"
#include "schedule/scheduleinterface.h"
#include "schedulebus.h"

using namespace morscreentest;

namespace {

PrivateBus* bus = nullptr;
FakeSchedule* service = nullptr;

const char reminder[] = R"({"reason":"start","event":{"start":1900000000,"finish":1900003600,"status":"scheduled",)"
                        R"("id":"e1","title":"Morning","reminders":[]}})";

class ScheduleTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        bus = new PrivateBus;
        service = new FakeSchedule(*bus);
        tree();
        app();
        for (const char* name : {"configdb", "saveconfig"})
            doubles().add(name);
        doubles().putFirstOnPath();
    }
    static void TearDownTestSuite()
    {
        delete service;
        delete bus;
    }
    void SetUp() override
    {
        tree().setConfigAndReload("");
        service->clearCalls();
        service->delay(0);
    }

    // A started panel with its proxy, on the grid of two channels.
    void startPanel(const QByteArray& extra = "::cms:TYPE::xibo\n",
                    State expected = ScreensController::STATE_GRID)
    {
        tree().setConfig(channelLines({"1", "2"}, extra));
        panel.reset(new Panel);
        panel->start();
        proxy = panel->c().findChild<ComMorvaneScheduleInterface*>();
        ASSERT_NE(proxy, nullptr);
        ASSERT_EQ(panel->stack(), Stack{expected});
    }
    // Sends a signal and returns once the panel has handled it.
    void send(const char* signal, const QString& text)
    {
        QSignalSpy received(proxy, QByteArray("2") + signal + "(QString)");
        service->emitSignal(signal, text);
        // It may have come while the service was being waited for.
        ASSERT_TRUE(received.count() > 0 || received.wait(5000)) << signal;
    }
    // Idle until the saver shows, as the application's inactivity timer
    // drives it; the reminder's wake-up then counts as activity.
    void idle()
    {
        QObject::connect(&app(), &QMorvaneApplication::active, &panel->window, &MainWindow::activate);
        QObject::connect(&app(), &QMorvaneApplication::inactivityTimeout, &panel->window, &MainWindow::deactivate);
        app().setInactivityTimeout(300);
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return panel->c().getCurrentState() == ScreensController::STATE_SCREEN_SAVER; }, 5000));
    }
    void TearDown() override
    {
        app().setInactivityTimeout(0);
        panel.reset();
    }

    std::unique_ptr<Panel> panel;
    ComMorvaneScheduleInterface* proxy = nullptr;
};

TEST_F(ScheduleTest, EventQueryCarriesNowAndTheFixedArguments)
{
    startPanel();
    const qint64 before = QDateTime::currentSecsSinceEpoch();
    panel->c().showEventStatus();
    const qint64 after = QDateTime::currentSecsSinceEpoch();
    const QList<QJsonObject> calls = service->calls("getSchedule");
    ASSERT_EQ(calls.size(), 1);
    const QJsonArray args = calls.first()["args"].toArray();
    EXPECT_GE(args[0].toDouble(), before);
    EXPECT_LE(args[0].toDouble(), after);
    EXPECT_EQ(args[1].toInt(), 0);
    EXPECT_EQ(args[2].toArray(), (QJsonArray{"scheduled", "running"}));
    EXPECT_EQ(args[3].toInt(), 1);
}

TEST_F(ScheduleTest, StartAndStopSendTheFirstEventsId)
{
    startPanel();
    panel->c().forceScheduleEvent({}, true);
    EXPECT_TRUE(service->calls().isEmpty());
    ScheduleEvent first;
    first.id = "e1";
    ScheduleEvent second;
    second.id = "e2";
    panel->c().forceScheduleEvent({first, second}, true);
    panel->c().forceScheduleEvent({first}, false);
    const QList<QJsonObject> calls = service->calls();
    ASSERT_EQ(calls.size(), 2);
    EXPECT_EQ(calls[0]["method"].toString(), "startEvent");
    EXPECT_EQ(calls[0]["args"].toArray(), QJsonArray{"e1"});
    EXPECT_EQ(calls[1]["method"].toString(), "stopEvent");
}

TEST_F(ScheduleTest, ReminderBringsTheEventScreenUp)
{
    using C = ScreensController;
    startPanel();
    // A text that does not read, or a reason not known, is refused.
    send("reminder", "not json");
    send("reminder", R"({"reason":"Started","event":{"start":1,"finish":2,"status":"running","reminders":[]}})");
    EXPECT_EQ(panel->stack(), Stack{C::STATE_GRID});

    send("reminder", reminder);
    EXPECT_EQ(panel->stack(), (Stack{C::STATE_GRID, C::STATE_SCHEDULE_EVENT_STATUS}));
    send("reminder", reminder);
    EXPECT_EQ(panel->stack(), (Stack{C::STATE_GRID, C::STATE_SCHEDULE_EVENT_STATUS}));
}

TEST_F(ScheduleTest, ReminderUnderTheScreenSaverWakesThePanel)
{
    using C = ScreensController;
    for (const bool cms : {true, false}) {
        SCOPED_TRACE(cms ? "with a content management system" : "without one");
        startPanel(cms ? "::cms:TYPE::xibo\n" : "");
        idle();
        ASSERT_EQ(panel->stack(), (Stack{C::STATE_GRID, C::STATE_SCREEN_SAVER}));
        service->clearCalls();
        send("reminder", reminder);
        // The break-inactivity event woke the panel on the way.
        if (cms) {
            EXPECT_EQ(panel->stack(), (Stack{C::STATE_GRID, C::STATE_SCHEDULE_EVENT_STATUS}));
            EXPECT_EQ(service->calls("getSchedule").size(), 1);
        } else {
            EXPECT_EQ(panel->stack(), Stack{C::STATE_GRID});
            EXPECT_EQ(panel->shown()->metaObject()->className(), std::string("GridScreen"));
        }
        app().setInactivityTimeout(0);
        panel.reset();
    }
}

TEST_F(ScheduleTest, ReminderWaitsUnderThePinLock)
{
    using C = ScreensController;
    startPanel("::cms:TYPE::xibo\n::morscreen:PIN::1234\n", C::STATE_PIN);
    // The PIN was entered; later the lock came back.
    panel->c().switchState(C::STATE_PREVIEW);
    panel->c().checkPin();
    ASSERT_EQ(panel->stack(), (Stack{C::STATE_PREVIEW, C::STATE_PIN}));
    send("reminder", reminder);
    EXPECT_EQ(panel->stack(), (Stack{C::STATE_PREVIEW, C::STATE_SCHEDULE_EVENT_STATUS, C::STATE_PIN}));
    EXPECT_EQ(panel->shown()->metaObject()->className(), std::string("PinScreen"));
    panel->c().goBack();
    EXPECT_EQ(panel->stack(), (Stack{C::STATE_PREVIEW, C::STATE_SCHEDULE_EVENT_STATUS}));
    EXPECT_EQ(panel->shown()->metaObject()->className(), std::string("ScheduleEventStatusScreen"));

    // Under the saver over the lock: the event goes under the PIN screen.
    panel->c().switchState(C::STATE_PREVIEW);
    idle();
    ASSERT_EQ(panel->stack(), (Stack{C::STATE_PREVIEW, C::STATE_PIN, C::STATE_SCREEN_SAVER}));
    send("reminder", reminder);
    EXPECT_EQ(panel->stack(), (Stack{C::STATE_PREVIEW, C::STATE_SCHEDULE_EVENT_STATUS, C::STATE_PIN}));
}

TEST_F(ScheduleTest, OtherSignalsOnlyWhileWatching)
{
    using C = ScreensController;
    startPanel();
    send("started", reminder);
    send("finished", "not json");
    send("modified", "");
    EXPECT_EQ(panel->stack(), Stack{C::STATE_GRID});
    EXPECT_TRUE(service->calls().isEmpty());

    panel->c().showEventStatus();
    service->clearCalls();
    send("modified", "not json either");
    EXPECT_EQ(service->calls("getSchedule").size(), 1);
    send("started", reminder);
    EXPECT_EQ(panel->stack(), (Stack{C::STATE_GRID, C::STATE_SCHEDULE_EVENT_STATUS}));
}

TEST_F(ScheduleTest, SlowServiceHoldsThePanelOnlyForTheCallTimeout)
{
    startPanel();
    service->delay(10000);
    QElapsedTimer timer;
    timer.start();
    panel->c().getEvent();
    EXPECT_GE(timer.elapsed(), ScreensController::scheduleCallTimeoutMs - 100);
    EXPECT_LT(timer.elapsed(), ScreensController::scheduleCallTimeoutMs + 3000);
    EXPECT_EQ(service->calls("getSchedule").size(), 1);
}

} // namespace
