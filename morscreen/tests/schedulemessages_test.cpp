// The schedule service's JSON texts as the panel reads them: what a
// violation keeps, the time values, reasons, ids and reminders.
#include <QDateTime>
#include <QJsonDocument>

#include <gtest/gtest.h>

#include "schedule/schedulemessages.h"

namespace {

// A text that does not parse gives an empty object here, so a slip in a test's JSON shows up as an
// event that is not valid, not as a parse error.
ScheduleEvent event(const char* json)
{
    return ScheduleEvent(QJsonDocument::fromJson(json).object());
}

TEST(ScheduleMessages, EventTimes)
{
    // Only a whole number that fits a signed 32-bit integer is kept: 2147483647 passes, 2147483648
    // falls back to 0. A fraction or a quoted number falls back the same way, and none of these
    // makes the event invalid.
    const struct {
        const char* start;
        qint64 seconds; // 0: the epoch
    } cases[] = {
        {"1700000000", 1700000000},
        {"1700000000.5", 0},
        {"\"1700000000\"", 0},
        {"2147483647", 2147483647},
        {"2147483648", 0},
        {"-2147483648", -2147483648LL},
        {"-2147483649", 0},
    };
    for (const auto& c : cases) {
        // The start value is pasted in without added quotes, so a row can supply a bare number or,
        // with its own escaped quotes, a JSON string.
        const ScheduleEvent e = event(QByteArray("{\"start\":") + c.start +
                                      ",\"finish\":10,\"status\":\"scheduled\",\"reminders\":[]}");
        EXPECT_TRUE(e.valid) << c.start;
        // Comparing milliseconds also catches a fraction that was kept: 1700000000.5 would give
        // 1700000000500, not 0.
        EXPECT_EQ(e.start.toMSecsSinceEpoch(), c.seconds * 1000) << c.start;
        EXPECT_EQ(e.start.timeSpec(), Qt::LocalTime);
    }
    // The zero times are placeholders; the copy gets times relative to now, because both counts
    // are taken against the current clock.
    const ScheduleEvent soon = event(R"({"start":0,"finish":0,"status":"running","reminders":[]})");
    ScheduleEvent later = soon;
    later.start = QDateTime::currentDateTime().addSecs(100);
    later.finish = QDateTime::currentDateTime().addSecs(-100);
    // One second of tolerance covers the clock moving on between setting the time and reading the
    // count. A moment already past counts negative.
    EXPECT_NEAR(later.secondsToStart(), 100, 1);
    EXPECT_NEAR(later.secondsToFinish(), -100, 1);
}

TEST(ScheduleMessages, EventFieldsAndViolations)
{
    // The reminder named "later" is neither start nor finish and does no harm. Repeated recorder
    // ids stay repeated, and a single object in place of the streams array is read as a list of
    // one.
    const ScheduleEvent full = event(R"({"start":100,"finish":200,"description":"d","title":"Morning",
        "status":"running","id":"e7","reminders":[{"reminder":"start","done":true},
        {"reminder":"later","done":true},{"reminder":"finish","done":"yes"}],
        "recorders":[{"id":"2"},{"id":"2"}],"streams":{"id":"5"}})");
    EXPECT_TRUE(full.valid);
    EXPECT_EQ(full.title, "Morning");
    EXPECT_EQ(full.description, "d");
    EXPECT_EQ(full.status, "running");
    EXPECT_EQ(full.id, "e7");
    EXPECT_TRUE(full.startReminderDone);
    EXPECT_FALSE(full.finishReminderDone); // not a boolean
    EXPECT_EQ(full.recorders, (QStringList{"2", "2"}));
    EXPECT_EQ(full.streams, QStringList{"5"});

    // No id: valid, empty id. A null recorders value: one empty id.
    const ScheduleEvent bare = event(R"({"start":1,"finish":2,"status":"x","reminders":{},"recorders":null})");
    EXPECT_TRUE(bare.valid);
    EXPECT_TRUE(bare.id.isEmpty());
    EXPECT_EQ(bare.recorders, QStringList{""});
    // An absent key gives an empty list, unlike the null recorders value above.
    EXPECT_TRUE(bare.streams.isEmpty());

    // A violation keeps what was read before it.
    const ScheduleEvent noReminders = event(R"({"start":1,"finish":2,"title":"T","status":"s","id":"i"})");
    // The id stands after the status in the text and is still kept, so the missing reminders are
    // noticed only once the other fields are read.
    EXPECT_FALSE(noReminders.valid);
    EXPECT_EQ(noReminders.title, "T");
    EXPECT_EQ(noReminders.id, "i");
    EXPECT_EQ(noReminders.finish.toMSecsSinceEpoch(), 2000);

    const ScheduleEvent noStatus = event(R"({"start":1,"finish":2,"title":"T","reminders":[]})");
    EXPECT_FALSE(noStatus.valid);
    EXPECT_EQ(noStatus.title, "T");
    // Each of these three texts lacks one required key: the start, a reminder's name, a reminder's
    // done flag. One incomplete reminder is enough to make the whole event invalid.
    EXPECT_FALSE(event(R"({"finish":2,"status":"s","reminders":[]})").valid);
    EXPECT_FALSE(event(R"({"start":1,"finish":2,"status":"s","reminders":[{"done":true}]})").valid);
    EXPECT_FALSE(event(R"({"start":1,"finish":2,"status":"s","reminders":[{"reminder":"start"}]})").valid);
}

TEST(ScheduleMessages, Notifications)
{
    // The count includes events that are not valid, such as the two empty objects under "finish".
    // Reasons are case-sensitive: "Started" is unknown, yet its event is kept, while a text with
    // no reason at all yields no events.
    const struct {
        const char* text;
        ScheduleNotificationMessage::Reason reason;
        int events;
    } cases[] = {
        {R"({"reason":"start","event":{"start":1,"finish":2,"status":"s","reminders":[]}})",
         ScheduleNotificationMessage::REASON_START, 1},
        {R"({"reason":"finish","event":[{},{}]})", ScheduleNotificationMessage::REASON_FINISH, 2},
        {R"({"reason":"started","event":[]})", ScheduleNotificationMessage::REASON_STARTED, 0},
        {R"({"reason":"finished","event":{}})", ScheduleNotificationMessage::REASON_FINISHED, 1},
        {R"({"reason":"Started","event":{}})", ScheduleNotificationMessage::REASON_UNKNOWN, 1},
        {R"({"reason":"start"})", ScheduleNotificationMessage::REASON_START, 0},
        {R"({"event":{}})", ScheduleNotificationMessage::REASON_UNKNOWN, 0},
        {"[1]", ScheduleNotificationMessage::REASON_UNKNOWN, 0},
        {"not json", ScheduleNotificationMessage::REASON_UNKNOWN, 0},
        {"", ScheduleNotificationMessage::REASON_UNKNOWN, 0},
    };
    for (const auto& c : cases) {
        const ScheduleNotificationMessage m{QString::fromUtf8(c.text)};
        EXPECT_EQ(m.reason, c.reason) << c.text;
        EXPECT_EQ(m.events.size(), c.events) << c.text;
    }
    // Events that do not read are kept, not valid.
    const ScheduleNotificationMessage partial{QStringLiteral(R"({"reason":"start","event":[{"start":1}]})")};
    // Fatal on purpose, since first() must not be called on an empty list.
    ASSERT_EQ(partial.events.size(), 1);
    EXPECT_FALSE(partial.events.first().valid);
    EXPECT_EQ(partial.events.first().start.toMSecsSinceEpoch(), 1000);
}

TEST(ScheduleMessages, ScheduleAnswers)
{
    // Events are looked for only inside "result", so a top-level "events" array counts as none. A
    // single object counts as one event, and a result of the wrong type gives an empty list.
    const struct {
        const char* text;
        int events;
    } cases[] = {
        {R"({"result":{"events":[{"start":1,"finish":2,"status":"s","reminders":[]},{}]}})", 2},
        {R"({"result":{"events":{"start":1,"finish":2,"status":"s","reminders":[]}}})", 1},
        {R"({"result":{"events":[]}})", 0},
        {R"({"result":{}})", 0},
        {R"({"result":5})", 0},
        {R"({"events":[{}]})", 0},
        {"garbage", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ScheduleEventsMessage(QString::fromUtf8(c.text)).events.size(), c.events) << c.text;
    const ScheduleEventsMessage answer{QStringLiteral(R"({"result":{"events":[{"start":1,"finish":2,
        "status":"scheduled","id":"a","reminders":[]},{"id":"b"}]}})")};
    ASSERT_EQ(answer.events.size(), 2);
    EXPECT_TRUE(answer.events[0].valid);
    EXPECT_EQ(answer.events[0].id, "a");
    // An invalid event keeps its place in the list and leaves its neighbour valid, so callers have
    // to check each event's own flag.
    EXPECT_FALSE(answer.events[1].valid);
}

} // namespace
