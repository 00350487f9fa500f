// The schedule event screen in a front panel started against the fake
// schedule service on a private bus: every status with its label, countdown
// and button, the calls the button makes, the service's notifications, the
// after-finish timer (driven directly), the countdown on a clock of the
// test, titles that need escaping and eliding, leaving the screen, and the
// preview strip of the event's channels.
#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPushButton>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTextDocument>
#include <QTimer>
#include <QVideoFrame>

#include <gtest/gtest.h>

#include <memory>

#include "imagewidget.h"
#include "videoframestreamconverter.h"
#include "panel.h"
#include "schedule/scheduleinterface.h"
#include "schedulebus.h"
#include "screens/scheduleeventstatusscreen.h"
#include "widgets/imagebutton.h"
#include "widgets/previewlinewidget.h"
#include "widgets/scheduleeventpreviewwidget.h"
#include "widgets/settingsheaderwidget.h"

using namespace morscreentest;
using Screen = ScheduleEventStatusScreen;
using C = ScreensController;

namespace {

// Built once for the suite and deleted in the order panel, service, bus, so nothing outlives what
// it stands on. The tests share all three, so what one test leaves behind stays for the next
// unless SetUp or TearDown resets it.
PrivateBus* bus = nullptr;
FakeSchedule* service = nullptr;
Panel* panel = nullptr;

// The countdown's clock, moved by the tests alone.
qint64 fakeNow = 1000000;
// Counts in milliseconds, so a test adds 1000 for one second. It stands still between those steps,
// which lets tests compare countdowns exactly. It isn't set back between tests, so they must work
// with differences from the present value. Event dates come from now() instead and don't move with
// it.
qint64 fakeClock() { return fakeNow; }

// The style sheets are compared as whole strings, so a change of spacing or order in the button's
// style fails the tests as much as a change of colour.
const char Grey[] = "QPushButton { color:#ffffff;background:#ff777777;border-radius:28px;border-style:none;} "
                    "QPushButton:pressed { color:#ffffff;background:#ff878787;border-radius:28px;border-style:none;}";
const char BlinkFirst[] = "QPushButton { color:#ffffff;background:#ff00beff;border-radius:28px;border-style:none;} "
                          "QPushButton:pressed { color:#ffffff;background:#ff00beff;border-radius:28px;"
                          "border-style:none;}";
// Differs from BlinkFirst in the background of the button at rest alone; pressed, both have the
// same colour.
const char BlinkSecond[] = "QPushButton { color:#ffffff;background:#ff00aeef;border-radius:28px;border-style:none;} "
                           "QPushButton:pressed { color:#ffffff;background:#ff00beff;border-radius:28px;"
                           "border-style:none;}";

// The real clock, in seconds. Time goes on between building an event and reading its countdown,
// which is why the checks of countdowns against it allow about 3 s.
qint64 now() { return QDateTime::currentSecsSinceEpoch(); }

// One event as the tests describe it, turned into the service's JSON by object(). Start and finish
// default to 0, so a test normally begins with scheduledIn() or runningFor() and changes single
// fields.
struct Event {
    QString title = "Morning";
    QString id = "e1";
    QString status = "scheduled";
    qint64 start = 0;
    qint64 finish = 0;
    // These two become the "done" values of the reminder entries. A start reminder that is done
    // puts the screen in STATUS_START_REMINDER however far off the start is.
    bool startDone = false;
    bool finishDone = false;
    QStringList recorders;
    QStringList streams;
};

// Writes the dates as doubles, which hold whole seconds exactly far beyond 32 bits: 2200000000
// comes through unchanged.
QJsonObject object(const Event& e)
{
    QJsonArray recorders, streams;
    for (const QString& id : e.recorders)
        recorders << QJsonObject{{"id", id}};
    for (const QString& id : e.streams)
        streams << QJsonObject{{"id", id}};
    return QJsonObject{{"title", e.title},
                       {"id", e.id},
                       {"status", e.status},
                       {"start", double(e.start)},
                       {"finish", double(e.finish)},
                       {"reminders", QJsonArray{QJsonObject{{"reminder", "start"}, {"done", e.startDone}},
                                                QJsonObject{{"reminder", "finish"}, {"done", e.finishDone}}}},
                       {"recorders", recorders},
                       {"streams", streams}};
}

QString text(const QJsonObject& o) { return QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact)); }

// Keeps the order of the events, which matters because the screen goes by the first one. An empty
// list still gives a well-formed answer, {"result":{"events":[]}}, and this means that nothing is
// scheduled.
QString answerOf(const QList<Event>& events)
{
    QJsonArray array;
    for (const Event& e : events)
        array << object(e);
    return text(QJsonObject{{"result", QJsonObject{{"events", array}}}});
}

// The reason sits beside the event and is independent of the event's own status, so a test can
// send "finished" with an event that still says "scheduled".
QString notification(const char* reason, const Event& e)
{
    return text(QJsonObject{{"reason", reason}, {"event", object(e)}});
}

// The distance decides the status the screen picks: 600 s ahead gives STATUS_STARTING, 7200 s
// gives STATUS_SCHEDULED. The finish is one hour after the start.
Event scheduledIn(qint64 seconds, const QString& title = "Morning")
{
    Event e;
    e.title = title;
    e.start = now() + seconds;
    e.finish = e.start + 3600;
    return e;
}

// The start lies 60 s back, so a small negative value makes an event whose finish has passed but
// still follows its start: -10 started 60 s ago and should have ended 10 s ago.
Event runningFor(qint64 seconds, const QString& title = "Morning")
{
    Event e;
    e.title = title;
    e.status = "running";
    e.start = now() - 60;
    e.finish = now() + seconds;
    return e;
}

// Keeps the order of the tiles, so comparing the result checks their order as well as which ones
// are there.
QStringList tileIds(const QList<ScheduleEventPreviewWidget*>& tiles)
{
    QStringList ids;
    for (ScheduleEventPreviewWidget* tile : tiles)
        ids << tile->id();
    return ids;
}

QStringList channelIds(const ChannelsList& channels)
{
    QStringList ids;
    for (const ChannelPtr& channel : channels)
        ids << QString::fromStdString(channel->channel->id);
    return ids;
}

class EventScreenTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        bus = new PrivateBus;
        service = new FakeSchedule(*bus);
        tree();
        app();
        for (const char* name : {"configdb", "saveconfig", "rest_api"})
            doubles().add(name);
        doubles().putFirstOnPath();
        Screen::setClock(fakeClock);
        tree().setConfig(config());
        panel = new Panel;
        panel->start();
        // send() looks this object up and uses it without a check of its own, so the suite stops
        // here if the panel made none.
        ASSERT_NE(panel->c().findChild<ComMorvaneScheduleInterface*>(), nullptr);
    }
    static void TearDownTestSuite()
    {
        delete panel;
        delete service;
        delete bus;
        // Taken back once the panel, and the screen in it, is gone, so no countdown switches
        // clocks halfway.
        Screen::setClock(nullptr);
    }
    // Four channels named "Camera 1" to "Camera 4". Without the cms line the event screen isn't
    // available, which the reload test relies on.
    static QByteArray config(bool cms = true)
    {
        QByteArray lines;
        for (const char* n : {"1", "2", "3", "4"})
            lines += "::grid" + id(n).toUtf8() + ":CHANNELNAME::Camera " + n + "\n";
        return channelLines({"1", "2", "3", "4"}, lines + (cms ? "::cms:TYPE::xibo\n" : ""));
    }
    // The same screen object serves each test, so its timers and status are cleared by hand. The
    // calls are cleared last, so that those made by the steps before don't count in the test.
    void SetUp() override
    {
        screen = panel->window.findChild<Screen*>();
        ASSERT_NE(screen, nullptr);
        panel->c().showGrid();
        screen->stopActivity();
        screen->resetStatus();
        service->answer("getSchedule", answerOf({}));
        service->clearCalls();
    }
    void TearDown() override
    {
        // Runs after a failed assertion too, so the next test doesn't start with a slow service or
        // an open event screen.
        service->delay(0);
        panel->c().showGrid();
    }

    // Shows the screen with the service answering these events.
    void open(const QList<Event>& events)
    {
        // The answer must be set first, because showing the screen makes the query. The tests read
        // the status right after this helper, without waiting. A failed ASSERT here ends the
        // helper, not the test that called it.
        service->answer("getSchedule", answerOf(events));
        panel->c().showEventStatus();
        ASSERT_EQ(panel->c().getCurrentState(), C::STATE_SCHEDULE_EVENT_STATUS);
    }
    // Asks the service again, as the controller does.
    void query(const QList<Event>& events)
    {
        service->answer("getSchedule", answerOf(events));
        panel->c().getEvent();
    }
    // Sends a signal and returns once the panel has handled it.
    void send(const char* signal, const QString& message)
    {
        // The leading "2" is what Qt's SIGNAL() macro puts before a signature. The spy connects
        // after the panel did, and Qt runs slots in the order of their connection, so once the spy
        // has counted the signal the panel's direct handlers have run.
        auto* proxy = panel->c().findChild<ComMorvaneScheduleInterface*>();
        QSignalSpy received(proxy, QByteArray("2") + signal + "(QString)");
        service->emitSignal(signal, message);
        // The signal may already have arrived. The count is looked at first, because wait() would
        // then wait for a second one and fail.
        ASSERT_TRUE(received.count() > 0 || received.wait(5000)) << signal;
    }
    QString label() const { return screen->ui.lblEvent->text(); }
    // The label as it reads, its line breaks as spaces.
    QString shown() const
    {
        // Lets Qt read the label as rich text, so tags vanish and entities become characters. A
        // <br> is turned into a space whether it comes out as a line separator or a newline.
        QTextDocument document;
        document.setHtml(label());
        return document.toPlainText().replace(QChar::LineSeparator, ' ').replace('\n', ' ');
    }
    QPushButton* button() const { return screen->ui.pushButtonStart; }
    // Finds a timer by its object name, so renaming one in the screen gives null here and the
    // tests using it crash instead of failing a check.
    QTimer* timer(const char* name) const { return screen->findChild<QTimer*>(name); }
    // Makes one string of each call, such as startEvent ["e1"], so that one comparison covers the
    // method, its arguments and the order of the calls.
    QStringList calls(const QString& method = QString()) const
    {
        QStringList result;
        for (const QJsonObject& call : service->calls(method))
            result << call["method"].toString() + " " + QJsonDocument(call["args"].toArray()).toJson(QJsonDocument::Compact);
        return result;
    }

public:
    // Public because the leaving test reaches it through a plain EventScreenTest pointer, which
    // protected access from a test's derived class doesn't allow.
    Screen* screen = nullptr;
};

// ---- statuses ----

TEST_F(EventScreenTest, EachStatusShowsItsRowAndItsButtonCallsTheService)
{
    Event starting = scheduledIn(600);
    // Two hours ahead, where an event without the reminder would be STATUS_SCHEDULED: the
    // reminder, not the time, makes the difference in this row.
    Event reminded = scheduledIn(7200);
    reminded.startDone = true;
    Event running = runningFor(600);
    Event ending = runningFor(600);
    ending.finishDone = true;
    const struct {
        const char* name;
        QList<Event> answer;
        Screen::Status status;
        const char* text; // the label before the countdown
        qint64 seconds;   // the countdown; -1: none shown
        const char* labelStyle;
        const char* button; // empty: hidden
        const char* buttonStyle; // null: one of the two blink styles
        const char* call;
    } cases[] = {
        {"nothing", {}, Screen::STATUS_NO_EVENTS, "No events are scheduled", -1, "color:#000000", "", "", ""},
        {"scheduled", {scheduledIn(7200)}, Screen::STATUS_SCHEDULED,
         "Event Morning is scheduled to start in ", 7200, "color:#000000", "", "", ""},
        {"starting", {starting}, Screen::STATUS_STARTING, "Event Morning starts in ", 600, "color:#000000",
         "Start event", Grey, "startEvent [\"e1\"]"},
        {"start reminder sent", {reminded}, Screen::STATUS_START_REMINDER, "Event Morning starts in ", 7200,
         "color:#ff0000", "Start event", Grey, "startEvent [\"e1\"]"},
        {"running", {running}, Screen::STATUS_RUNNING, "Event Morning ends in ", 600, "color:#000000",
         "Stop event", nullptr, "stopEvent [\"e1\"]"},
        {"finish reminder sent", {ending}, Screen::STATUS_FINISH_REMINDER, "Event Morning ends in ", 600,
         "color:#ff0000", "Stop event", nullptr, "stopEvent [\"e1\"]"},
    };
    open({});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this a row could depend on the one before it: an answer with an unchanged status
        // doesn't rebuild the label, and a scheduled answer is ignored while an event runs.
        screen->resetStatus();
        query(c.answer);
        EXPECT_EQ(screen->status(), c.status);
        QString expected = c.text;
        if (c.seconds >= 0) {
            // The events were built before the loop, so up to 3 s may have passed. The expected
            // text then uses the screen's own countdown, so such a delay can't make the label
            // check fail.
            EXPECT_LE(screen->countdown(), c.seconds);
            EXPECT_GE(screen->countdown(), c.seconds - 3);
            expected += formatCountdown(screen->countdown());
        }
        EXPECT_EQ(shown(), expected);
        EXPECT_EQ(screen->ui.lblEvent->styleSheet(), c.labelStyle);
        EXPECT_EQ(screen->ui.widgetHeader->ui.labelCaption->text(), "Events");
        // An empty string begins with the zero character, so such a row expects the button to be
        // hidden.
        EXPECT_EQ(button()->isVisible(), *c.button != 0);
        if (*c.button) {
            EXPECT_EQ(button()->text(), c.button);
            if (c.buttonStyle)
                EXPECT_EQ(button()->styleSheet(), c.buttonStyle);
            else
                EXPECT_TRUE(button()->styleSheet() == BlinkFirst || button()->styleSheet() == BlinkSecond);
            // Drops the query made above, so the list compared next must hold the button's call
            // and nothing else.
            service->clearCalls();
            QTest::mouseClick(button(), Qt::LeftButton);
            EXPECT_EQ(calls(), QStringList{c.call});
            // The service's signals bring the change, not the button.
            EXPECT_EQ(screen->status(), c.status);
        }
    }
    // The running statuses blink between the two.
    EXPECT_TRUE(timer("blinkTimer")->isActive());
    // Either style may be showing by now, so the test takes the present one and checks that one
    // tick changes it and a second brings it back. The slot is called directly, and no timeout can
    // come in between because no event loop runs here.
    const QString before = button()->styleSheet();
    QMetaObject::invokeMethod(screen, "blinkTick");
    EXPECT_NE(button()->styleSheet(), before);
    QMetaObject::invokeMethod(screen, "blinkTick");
    EXPECT_EQ(button()->styleSheet(), before);
}

TEST_F(EventScreenTest, AnEventWithoutIdIsStartedWithTheEmptyId)
{
    Event e = scheduledIn(100);
    // The id is still sent as an argument, an empty string, instead of the call being left out.
    // The start 100 s ahead is near enough for the button to be shown.
    e.id.clear();
    open({e});
    ASSERT_EQ(screen->status(), Screen::STATUS_STARTING);
    QTest::mouseClick(button(), Qt::LeftButton);
    EXPECT_EQ(calls("startEvent"), QStringList{"startEvent [\"\"]"});
}

// ---- notifications ----

TEST_F(EventScreenTest, NotificationsMoveTheStatus)
{
    Event e = scheduledIn(300);
    // A finish that differs from the usual hour, so the two countdowns can't be confused: 300 s
    // leads to the start and 900 s to the finish.
    e.finish = now() + 900;
    // Sent while the grid is showing: the reminder itself brings up the event screen on top of it.
    // The event says "scheduled" with no reminder done in all these messages, so the reason alone
    // moves the status.
    send("reminder", notification("start", e));
    EXPECT_EQ(panel->stack(), (Stack{C::STATE_GRID, C::STATE_SCHEDULE_EVENT_STATUS}));
    EXPECT_EQ(screen->status(), Screen::STATUS_START_REMINDER);
    EXPECT_NEAR(screen->countdown(), 300, 3);
    EXPECT_TRUE(shown().startsWith("Event Morning starts in "));

    send("reminder", notification("finish", e));
    EXPECT_EQ(screen->status(), Screen::STATUS_FINISH_REMINDER);
    EXPECT_NEAR(screen->countdown(), 900, 3);

    send("started", notification("started", e));
    EXPECT_EQ(screen->status(), Screen::STATUS_RUNNING);
    EXPECT_EQ(button()->text(), "Stop event");
    EXPECT_TRUE(timer("blinkTimer")->isActive());

    // Finished: completed, then the query; its answer (the next event
    // soon) stands.
    service->answer("getSchedule", answerOf({scheduledIn(600, "Next")}));
    // Leaves the list empty, so the one getSchedule call counted below must come from the finished
    // signal.
    service->clearCalls();
    send("finished", notification("finished", e));
    EXPECT_EQ(calls("getSchedule").size(), 1);
    EXPECT_EQ(screen->status(), Screen::STATUS_STARTING);
    EXPECT_TRUE(shown().startsWith("Event Next starts in "));
    // The timer was started when the event completed and goes on running, although the next event
    // has already taken over the label.
    EXPECT_TRUE(timer("afterFinishTimer")->isActive());
    EXPECT_FALSE(timer("blinkTimer")->isActive());

    // With nothing next the finished event stays shown, without countdown.
    screen->resetStatus();
    // Must be set before the signal, since handling the signal makes the query. An empty answer
    // would otherwise give STATUS_NO_EVENTS; right after a finish it leaves the completed event in
    // place.
    service->answer("getSchedule", answerOf({}));
    send("finished", notification("finished", e));
    EXPECT_EQ(screen->status(), Screen::STATUS_COMPLETED);
    EXPECT_EQ(shown(), "Event Morning has completed");
    EXPECT_FALSE(button()->isVisible());
    EXPECT_NEAR(timer("afterFinishTimer")->remainingTime(), 30 * 60 * 1000, 5000);

    // Refused: none, no event, a reason not known. Nothing changes.
    EXPECT_FALSE(screen->setMessage(std::unique_ptr<ScheduleNotificationMessage>()));
    // The event is an array here instead of an object, so there is no event to show.
    EXPECT_FALSE(screen->setMessage(std::make_unique<ScheduleNotificationMessage>(R"({"reason":"start","event":[]})")));
    // The capital letter makes it an unknown reason: reasons are matched by case.
    EXPECT_FALSE(screen->setMessage(std::make_unique<ScheduleNotificationMessage>(notification("Started", e))));
    EXPECT_FALSE(screen->setMessage(std::unique_ptr<ScheduleEventsMessage>()));
    EXPECT_EQ(screen->status(), Screen::STATUS_COMPLETED);
    EXPECT_EQ(screen->events().first().title, "Morning");
}

TEST_F(EventScreenTest, AfterFinishTimerQueriesAgain)
{
    open({});
    Event done = runningFor(-10, "Done");
    ASSERT_TRUE(screen->setMessage(std::make_unique<ScheduleNotificationMessage>(notification("finished", done))));
    ASSERT_EQ(screen->status(), Screen::STATUS_COMPLETED);
    ASSERT_TRUE(timer("afterFinishTimer")->isActive());

    // Thirty minutes on: asked again.
    service->clearCalls();
    // Calls the timer's slot by name instead of waiting half an hour; the timer itself stays
    // active, and the next step needs that.
    QMetaObject::invokeMethod(screen, "timePassedAfterFinish");
    EXPECT_EQ(calls("getSchedule").size(), 1);

    // The next event far off: the completed one stays, its countdown hidden.
    query({scheduledIn(1900, "Next")});
    // Without the running timer this answer would give STATUS_SCHEDULED. In the notification test
    // an event 600 s ahead replaced the completed one at once; 1900 s is more than the thirty
    // minutes for which the completed one is kept.
    EXPECT_EQ(screen->status(), Screen::STATUS_COMPLETED);
    EXPECT_EQ(shown(), "Event Done has completed");
    EXPECT_TRUE(screen->isCountingDown());
    const int left = screen->countdown();
    EXPECT_NEAR(left, 1900, 3);

    // A tick: the label stays.
    fakeNow += 1000;
    screen->countdownTick();
    EXPECT_EQ(shown(), "Event Done has completed");
    EXPECT_EQ(screen->countdown(), left - 1);

    // 1799 s before it: the timer ends and the service is asked.
    service->clearCalls();
    // The last tick left the countdown at left - 1. With left at 1900 that is 1899, so the clock
    // moves on 100 s and the countdown reaches 1799, just under thirty minutes.
    fakeNow += qint64(left - 1 - 1799) * 1000;
    screen->countdownTick();
    // The service still answers with the same event, about 1900 s ahead by the real clock. That is
    // why the outcome is STATUS_SCHEDULED and not STATUS_STARTING, although the screen's clock has
    // moved closer.
    EXPECT_EQ(calls("getSchedule").size(), 1);
    EXPECT_FALSE(timer("afterFinishTimer")->isActive());
    // Its answer came while the timer no longer ran.
    EXPECT_EQ(screen->status(), Screen::STATUS_SCHEDULED);
    EXPECT_TRUE(shown().startsWith("Event Next is scheduled to start in "));
}

// ---- countdown ----

TEST_F(EventScreenTest, CountdownFollowsItsDeadline)
{
    // One day and five seconds: the label begins with a day count, and a few real seconds may pass
    // before the countdown falls below 86400.
    open({scheduledIn(86405, "First")});
    ASSERT_EQ(screen->status(), Screen::STATUS_SCHEDULED);
    // The same status again: the countdown is taken, the label is not
    // recomputed.
    query({scheduledIn(86405, "Second")});
    // The held event is now "Second" while the label still names "First". In the expected text
    // mid(7) cuts off "1 days ", which is written out before it.
    const int left = screen->countdown();
    ASSERT_GT(left, 86400);
    EXPECT_EQ(shown(), "Event First is scheduled to start in 1 days " + formatCountdown(left).mid(7));

    // Moves the clock so that exactly 86400 s are left: with left at 86405, by 5 s. The next
    // second is then the one that drops the day.
    fakeNow += qint64(left - 86400) * 1000;
    screen->countdownTick();
    EXPECT_EQ(shown(), "Event First is scheduled to start in 1 days 00:00:00");
    // The day count dropped: recomputed, with the held event's title.
    fakeNow += 1000;
    screen->countdownTick();
    EXPECT_EQ(shown(), "Event Second is scheduled to start in 23:59:59");

    // A stalled thread: the next tick shows the time left, not one less.
    fakeNow += 10 * 1000 + 400;
    // From 86399 the clock moves on 10.4 s, which leaves 86388.6 s. The screen shows 86389, not
    // the 86388 that cutting off the fraction would give.
    screen->countdownTick();
    EXPECT_EQ(screen->countdown(), 86389);

    // After the schedule changed, the same status recomputes the label.
    send("modified", "");
    // The signal makes the panel ask again, and the service still holds the event 86405 s ahead by
    // the real clock, so the day count is back.
    EXPECT_EQ(shown(), "Event Second is scheduled to start in 1 days " +
                           formatCountdown(screen->countdown()).mid(7));

    // At zero the timer ends and 00:00:00 stays.
    query({scheduledIn(1, "Soon")});
    // Four seconds or more past the start, so the countdown has to stop at zero instead of going
    // negative.
    fakeNow += 5000;
    screen->countdownTick();
    EXPECT_EQ(screen->countdown(), 0);
    EXPECT_TRUE(shown().endsWith("starts in 00:00:00"));
    screen->countdownTick();
    EXPECT_FALSE(screen->isCountingDown());
}

TEST_F(EventScreenTest, CountdownTexts)
{
    // Worked through: 90061 is 86400 + 3600 + 60 + 1, one day and 01:01:01. The last value is the
    // largest 32-bit int, 24855 days of 86400 s and 11647 s more, which is 03:14:07. Negative
    // values count as zero, and one day still reads "1 days".
    const struct {
        int seconds;
        const char* text;
    } cases[] = {
        {-5, "00:00:00"},        {0, "00:00:00"},           {59, "00:00:59"},
        {3600, "01:00:00"},      {86399, "23:59:59"},       {86400, "1 days 00:00:00"},
        {90061, "1 days 01:01:01"}, {2147483647, "24855 days 03:14:07"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(formatCountdown(c.seconds), c.text) << c.seconds;
}

TEST_F(EventScreenTest, EventsAfter2038KeepTheirDate)
{
    Event far = scheduledIn(0);
    // Above 2147483647, the last second a signed 32-bit time can hold, so a narrowing anywhere
    // between the JSON and the screen would show as a wrong date.
    far.start = 2200000000; // 2039
    far.finish = far.start + 3600;
    open({far});
    EXPECT_EQ(screen->status(), Screen::STATUS_SCHEDULED);
    EXPECT_EQ(screen->events().first().start.toSecsSinceEpoch(), 2200000000LL);
    EXPECT_NEAR(screen->countdown(), 2200000000LL - now(), 3);
}

// ---- titles ----

TEST_F(EventScreenTest, TitlesAreEscapedAndElidedWhole)
{
    open({});
    // Made up entirely of characters that mean something in rich text. Put in the label as they
    // are, they could be read as markup and not as the title.
    Event e = scheduledIn(600, "&<>");
    ASSERT_TRUE(screen->setMessage(std::make_unique<ScheduleNotificationMessage>(notification("start", e))));
    EXPECT_TRUE(label().startsWith("Event <b>&amp;&lt;&gt;</b>")) << qPrintable(label());
    EXPECT_EQ(shown(), "Event &<> starts in " + formatCountdown(screen->countdown()));

    // Long titles, the cut at each place of an entity: no half entity or
    // tag stays before the ellipsis, and the rest goes to a second line.
    const QRegularExpression halfEntity(QString::fromUtf8("(&[a-z]*|<[/b]*)\u2026"));
    // Escaped, "&<>" becomes "&amp;&lt;&gt;", 13 characters. Shifting the text by 0 to 12
    // characters moves the cut over each place in that pattern. The expression finds "&am" right
    // before the ellipsis but not "&amp;", where the semicolon stands in between.
    for (int pad = 0; pad < 13; pad++) {
        SCOPED_TRACE(pad);
        e.title = QString(pad, 'x') + QString("&<>").repeated(30);
        // Needed for each round: the same status again would keep the label of the round before,
        // and the new title wouldn't be tested.
        screen->resetStatus();
        ASSERT_TRUE(screen->setMessage(std::make_unique<ScheduleNotificationMessage>(notification("start", e))));
        EXPECT_FALSE(label().contains(halfEntity)) << qPrintable(label());
        EXPECT_TRUE(label().contains(QString::fromUtf8("\u2026</b><br>starts in "))) << qPrintable(label());
        EXPECT_TRUE(shown().contains("&<>"));
        // An "&amp;" in the text as it reads would mean that the title was escaped twice.
        EXPECT_FALSE(shown().contains("&amp;"));
    }
}

// ---- queries while an event runs ----

TEST_F(EventScreenTest, ScheduledAnswersWhileAnEventRuns)
{
    open({runningFor(600)});
    ASSERT_EQ(screen->status(), Screen::STATUS_RUNNING);
    // The screen's clock doesn't move in this test, so the countdown can be compared exactly: any
    // difference would mean that the ignored answer had set a new deadline.
    const int left = screen->countdown();
    // Ignored entirely while it runs, countdown included.
    query({scheduledIn(300, "Next")});
    EXPECT_EQ(screen->status(), Screen::STATUS_RUNNING);
    EXPECT_EQ(screen->countdown(), left);
    EXPECT_EQ(screen->events().first().title, "Morning");

    // Its finish passed (the finished signal was missed): taken.
    ASSERT_TRUE(screen->setMessage(std::make_unique<ScheduleNotificationMessage>(
        notification("started", runningFor(-5)))));
    // A started message is taken even when its finish is already 5 s past. The next answer can
    // then replace this event, where the same answer was ignored before.
    ASSERT_EQ(screen->status(), Screen::STATUS_RUNNING);
    query({scheduledIn(300, "Next")});
    EXPECT_EQ(screen->status(), Screen::STATUS_STARTING);
    EXPECT_EQ(screen->events().first().title, "Next");

    // A status the screen does not know is dropped.
    Event odd = scheduledIn(100, "Odd");
    // Both the status and the held event must stay as they were, so the odd event can't get in
    // halfway.
    odd.status = "cancelled";
    query({odd});
    EXPECT_EQ(screen->status(), Screen::STATUS_STARTING);
    EXPECT_EQ(screen->events().first().title, "Next");

    // A first event that does not read counts as none, later ones or not.
    service->answer("getSchedule", R"({"result":{"events":[{"start":1,"finish":2,"status":"running"},)"
                                   + text(object(scheduledIn(100))) + "]}}");
    // The first event has no title, id or reminders; the second is complete. The screen doesn't
    // move on to the second, and what it held before is cleared too.
    panel->c().getEvent();
    EXPECT_EQ(screen->status(), Screen::STATUS_NO_EVENTS);
    EXPECT_TRUE(screen->events().isEmpty());
    EXPECT_EQ(label(), "No events are scheduled");
    EXPECT_FALSE(screen->isCountingDown());
}

// ---- leaving ----

TEST_F(EventScreenTest, LeavingStopsTheTimersAndResetsTheStatus)
{
    Event e = runningFor(600);
    // Gives the event one channel, so the strip has a tile to tap for the third way out.
    e.recorders = QStringList{id("1")};
    const struct {
        const char* how;
        // Gets the fixture as an argument and finds its widget when called. The tile can't be
        // looked up any earlier, since it is selected only after the screen has opened.
        std::function<void(EventScreenTest*)> leave;
        C::State after;
    } cases[] = {
        {"Back", [](EventScreenTest* t) { QTest::mouseClick(t->screen->ui.widgetHeader->ui.pushButtonLeft, Qt::LeftButton); },
         C::STATE_GRID},
        {"Home", [](EventScreenTest* t) { QTest::mouseClick(t->screen->ui.widgetHeader->ui.pushButtonRight, Qt::LeftButton); },
         C::STATE_GRID},
        {"a tile",
         [](EventScreenTest* t) {
             QTest::mouseClick(t->screen->ui.previewLine->selectedTiles().first(), Qt::LeftButton);
         },
         C::STATE_PREVIEW},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        // Each way out starts with the event screen directly above the grid, so that Back has the
        // grid to return to.
        panel->c().showGrid();
        open({e});
        ASSERT_EQ(screen->status(), Screen::STATUS_RUNNING);
        ASSERT_TRUE(screen->isCountingDown());
        ASSERT_TRUE(screen->ui.previewLine->selectedTiles().first()->isVisible());
        c.leave(this);
        EXPECT_EQ(panel->c().getCurrentState(), c.after);
        EXPECT_EQ(screen->status(), Screen::STATUS_UNSET);
        EXPECT_FALSE(screen->isCountingDown());
        EXPECT_FALSE(timer("blinkTimer")->isActive());
        EXPECT_TRUE(screen->events().isEmpty());
        EXPECT_TRUE(screen->ui.previewLine->selectedTiles().isEmpty());
        EXPECT_TRUE(label().isEmpty());
    }
    // Tapping the tile was the last case, so its channel is now the current one.
    EXPECT_EQ(panel->c().currentChannelId(), id("1"));

    // The after-finish timer too.
    panel->c().showGrid();
    open({});
    // A finish message starts this timer, which the running event in the loop above didn't do.
    ASSERT_TRUE(screen->setMessage(std::make_unique<ScheduleNotificationMessage>(notification("finished", e))));
    ASSERT_TRUE(timer("afterFinishTimer")->isActive());
    QTest::mouseClick(screen->ui.widgetHeader->ui.pushButtonLeft, Qt::LeftButton);
    EXPECT_FALSE(timer("afterFinishTimer")->isActive());
}

TEST_F(EventScreenTest, ReloadWithoutContentManagementLeavesTheScreen)
{
    open({runningFor(600)});
    panel->reload(config(false));
    EXPECT_NE(panel->c().getCurrentState(), C::STATE_SCHEDULE_EVENT_STATUS);
    EXPECT_FALSE(screen->isCountingDown());
    EXPECT_TRUE(screen->events().isEmpty());
    // The panel is shared, so later tests need the full configuration back. The checks above are
    // EXPECTs, which don't end the test, so this line is reached when they fail.
    panel->reload(config());
}

// ---- the preview strip on the screen ----

TEST_F(EventScreenTest, PreviewStripShowsTheEventsChannels)
{
    QSignalSpy visible(screen, &Screen::changeVisibleChannels);
    Event e = scheduledIn(7200);
    e.recorders = QStringList{id("1"), id("2")};
    // Channel 2 is a recorder and a stream, yet gets one place in the strip, and the id without a
    // channel is dropped.
    e.streams = QStringList{id("2"), id("3"), id("4"), "no such channel"};
    open({e});
    PreviewLineWidget* line = screen->ui.previewLine;
    EXPECT_EQ(tileIds(line->selectedTiles()), (QStringList{id("1"), id("2"), id("3"), id("4")}));
    // Must stop the test when there was no report, because last() on an empty list is undefined.
    ASSERT_GE(visible.count(), 1);
    EXPECT_EQ(channelIds(visible.last().first().value<ChannelsList>()), (QStringList{id("1"), id("2"), id("3")}));
    // The strip shows three of the four tiles, and one click moves it by one tile, not by a page.
    QTest::mouseClick(line->ui.pushButtonRightArrow, Qt::LeftButton);
    EXPECT_EQ(channelIds(visible.last().first().value<ChannelsList>()), (QStringList{id("2"), id("3"), id("4")}));

    // Hidden, the screen reports nothing.
    panel->c().showGrid();
    // Cleared after going to the grid, so a report made while leaving isn't counted as one from
    // the hidden screen.
    visible.clear();
    ChannelsList all;
    for (ScheduleEventPreviewWidget* tile : line->tiles())
        all << tile->channel();
    // Hands over the channels the strip already has. New channels and a scroll are both things
    // that make a visible screen report, so both are tried while it is hidden.
    screen->onChannelsChanged(all);
    QMetaObject::invokeMethod(line, "onLeftButtonClicked");
    EXPECT_EQ(visible.count(), 0);

    // A notification whose first event does not read is taken, but selects
    // no channel.
    QSignalSpy selected(line, &PreviewLineWidget::changeVisibleChannels);
    QJsonObject broken = object(e);
    // Without its reminders the event can't be read. The reason is still good, so the status
    // changes, while the event is held with valid at false.
    broken.remove("reminders");
    ASSERT_TRUE(screen->setMessage(std::make_unique<ScheduleNotificationMessage>(
        text(QJsonObject{{"reason", "start"}, {"event", broken}}))));
    EXPECT_FALSE(screen->events().first().valid);
    EXPECT_TRUE(line->selectedTiles().isEmpty());
    EXPECT_EQ(screen->status(), Screen::STATUS_START_REMINDER);
}

// ---- the strip on its own ----

ChannelPtr channel(const char* digits, const char* name)
{
    // Goes through id() like the ids given to selectChannels(), so the two match. The model is
    // shared, so a test can later rename the channel through the ChannelPtr.
    auto model = std::make_shared<sysinfo::Channel>(id(digits).toStdString(), sysinfo::Channel::LOCAL_ENCODER);
    model->name = name;
    return ChannelPtr::create(model);
}

// A strip shown in a window of its own.
struct Strip {
    Strip()
    {
        top.resize(800, 200);
        // Made before the window is shown, because Qt doesn't show a child added to a visible
        // window by itself.
        line = new PreviewLineWidget(&top);
        line->resize(800, 200);
        top.show();
    }
    QWidget top;
    // A child of top and deleted with it, so nothing else may delete it.
    PreviewLineWidget* line;
};

TEST(PreviewLine, TilesPagingAndTaps)
{
    Strip strip;
    PreviewLineWidget* line = strip.line;
    QSignalSpy visible(line, &PreviewLineWidget::changeVisibleChannels);
    const auto shown = [&] { return channelIds(visible.last().first().value<ChannelsList>()); };
    const ChannelsList channels = {channel("1", "One"), channel("2", "Two"), channel("3", "Three"),
                                   channel("4", "Four"), channel("5", "Five")};
    line->setChannels(channels);
    ASSERT_EQ(line->tiles().size(), 5);
    // Kept to the end of the test: first[i] is the tile of channels[i], and comparing these
    // pointers later shows whether a tile was kept or made anew.
    const QList<ScheduleEventPreviewWidget*> first = line->tiles();
    for (ScheduleEventPreviewWidget* tile : first)
        EXPECT_FALSE(tile->isVisible());

    // Four selected: the first three, then one step to the right, no more.
    line->selectChannels({id("4"), id("1"), id("2"), id("3")});
    // Puts the selection into view and reports it. The ids were given as 4, 1, 2, 3, but the
    // report follows the order of the tiles.
    line->selectVisibleRangeWidgets();
    EXPECT_EQ(shown(), (QStringList{id("1"), id("2"), id("3")}));
    // An arrow with nowhere to go is made transparent, not hidden, so it can still be clicked; the
    // click at the right end below must then change and report nothing.
    EXPECT_EQ(line->ui.pushButtonLeftArrow->opacity(), 0);
    EXPECT_EQ(line->ui.pushButtonRightArrow->opacity(), 1);
    QTest::mouseClick(line->ui.pushButtonRightArrow, Qt::LeftButton);
    EXPECT_EQ(shown(), (QStringList{id("2"), id("3"), id("4")}));
    EXPECT_EQ(line->ui.pushButtonLeftArrow->opacity(), 1);
    EXPECT_EQ(line->ui.pushButtonRightArrow->opacity(), 0);
    const int reports = visible.count();
    QTest::mouseClick(line->ui.pushButtonRightArrow, Qt::LeftButton);
    EXPECT_EQ(visible.count(), reports);

    // The same set in another order keeps the scroll position.
    line->selectChannels({id("3"), id("2"), id("1"), id("4")});
    // Still one step to the right, as after the click above, so the second selected tile comes
    // first.
    EXPECT_EQ(line->firstVisible(), 1);
    // Another set starts from the first tile.
    line->selectChannels({id("1"), id("5")});
    line->selectVisibleRangeWidgets();
    EXPECT_EQ(shown(), (QStringList{id("1"), id("5")}));
    EXPECT_FALSE(first[1]->isVisible());

    // Frames reach shown tiles only.
    QImage red(32, 18, QImage::Format_RGB32);
    red.fill(Qt::red);
    // Both channels send the picture, but only channels 1 and 5 are in view, so the tile of
    // channel 2 must stay without an image.
    emit channels[0]->source->imageReady(red);
    emit channels[1]->source->imageReady(red);
    EXPECT_EQ(first[0]->ui.widgetImage->image(), red);
    EXPECT_TRUE(first[1]->ui.widgetImage->image().isNull());

    // A tap: on the tile, then on the strip, with the tile's channel.
    QSignalSpy tileTap(first[4], &ScheduleEventPreviewWidget::previewClicked);
    QSignalSpy lineTap(line, &PreviewLineWidget::previewClicked);
    QTest::mouseClick(first[4], Qt::LeftButton, {}, QPoint(5, 5));
    ASSERT_EQ(tileTap.count(), 1);
    ASSERT_EQ(lineTap.count(), 1);
    EXPECT_EQ(lineTap.first().first().value<ChannelPtr>(), channels[4]);

    // The same ids again: no tile made or deleted, a new name taken.
    channels[0]->channel->name = "Uno";
    // The renamed model is the one the tile's channel already has, but the tile takes the new name
    // when the channels are set again.
    line->setChannels(channels);
    EXPECT_EQ(line->tiles(), first);
    EXPECT_EQ(first[0]->name(), "Uno");

    // A channel gone: its tile leaves the lists at once and is deleted later.
    QPointer<ScheduleEventPreviewWidget> gone = first[4];
    line->setChannels(channels.mid(0, 4));
    EXPECT_EQ(line->tiles().size(), 4);
    // Channels 1 and 5 were selected, so removing channel 5 takes it out of the selection as well.
    EXPECT_EQ(tileIds(line->selectedTiles()), QStringList{id("1")});
    EXPECT_FALSE(gone.isNull());
    // No event loop runs in this test, so the pending deletion is carried out by hand. From here
    // on first[4] points to a deleted tile and must not be used.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(gone.isNull());

    // Ids without a tile select nothing.
    line->selectChannels({"nothing"});
    // An empty selection is reported too, as an empty list, so that the receiver can drop the
    // channels it had.
    line->selectVisibleRangeWidgets();
    EXPECT_TRUE(shown().isEmpty());
    EXPECT_EQ(line->ui.pushButtonLeftArrow->opacity(), 0);
    EXPECT_EQ(line->ui.pushButtonRightArrow->opacity(), 0);

    // Scrolled to the end, then tiles of the window gone: the window stays full.
    line->setChannels(channels);
    line->selectChannels({id("1"), id("2"), id("3"), id("4"), id("5")});
    line->selectVisibleRangeWidgets();
    // Five tiles with three in view leave room for two steps, so the third tile is now the first
    // one shown.
    QTest::mouseClick(line->ui.pushButtonRightArrow, Qt::LeftButton);
    QTest::mouseClick(line->ui.pushButtonRightArrow, Qt::LeftButton);
    EXPECT_EQ(shown(), (QStringList{id("3"), id("4"), id("5")}));
    // Three tiles are left. Starting at the third would show just one of them, so the strip goes
    // back to the first and shows all three.
    line->setChannels(channels.mid(0, 3));
    line->selectVisibleRangeWidgets();
    EXPECT_EQ(shown(), (QStringList{id("1"), id("2"), id("3")}));
    EXPECT_EQ(line->firstVisible(), 0);
}

// Tiles ask their channel for frames of their picture's size.
TEST(PreviewLine, TilesAskForFramesOfTheirSize)
{
    Strip strip;
    PreviewLineWidget* line = strip.line;
    const ChannelPtr one = channel("7", "A name far too long to fit below its tile's picture");
    line->setChannels({one});
    line->selectChannels({id("7")});
    line->selectVisibleRangeWidgets();
    ScheduleEventPreviewWidget* tile = line->tiles().first();
    // The layout may need a few rounds of the event loop before the picture has its final width,
    // and the size asked for below depends on it.
    QTRY_VERIFY(tile->ui.widgetImage->width() >= 180);
    const QSize size(64, 36);
    // This format takes one byte a pixel for brightness and half as much again for colour: 64 * 36
    // * 3 / 2 is 3456 bytes, with 64 to a line. The content isn't set, because only the size of
    // the result is checked.
    QVideoFrame frame(size.width() * size.height() * 3 / 2, size, size.width(), QVideoFrame::Format_YUV420P);
    // Uses the converter of the channel's own source, so the size can be right only if the tile
    // has passed its picture's size on to the channel.
    EXPECT_EQ(one->source->getVideoFrameConverter()->convert(frame).size(),
              VideoFrameConverter::targetSize(size, tile->ui.widgetImage->size(), true));
    EXPECT_TRUE(tile->ui.label->text().contains(QString::fromUtf8("\u2026")));
}

} // namespace
