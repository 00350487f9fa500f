/*
 * Reads the schedule service's JSON into event objects without letting a bad text disturb the
 * caller. The message constructors parse the text, pick out the events and hand each one to the
 * ScheduleEvent constructor. Helpers report a broken rule by throwing Violation, and
 * readLeniently() in each constructor catches it and logs it. As every event catches its own
 * violations, one bad event does not stop its neighbours from being read.
 */
#include "schedulemessages.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QJsonValue>

#include <cmath>
#include <cstdint>
#include <exception>
#include <limits>

#include "logger.h"

namespace {

// Ends a reading; its text goes to the log.
struct Violation {
    QString text;
};

// Checks presence only: a key holding null or the wrong type passes, so a numeric status gives an
// empty text and no violation.
QJsonValue required(const QJsonObject& object, const QString& key)
{
    if (!object.contains(key))
        throw Violation{QStringLiteral("Missing key '%1'").arg(key)};
    return object.value(key);
}

QString optionalText(const QJsonObject& object, const QString& key)
{
    // A missing key and a value that is not a string both give an empty text.
    return object.value(key).toString();
}

// A whole number of seconds within the signed 32-bit range, else the epoch.
QDateTime readTime(const QJsonValue& value)
{
    qint64 seconds = 0;
    if (value.isDouble()) {
        const double d = value.toDouble();
        // 1700000000 is kept, while 1.5, 3000000000 (above 2147483647) and the quoted text
        // "1700000000" all give the epoch. None of them counts as a violation. The 64-bit type
        // keeps the multiplication by 1000 below from overflowing.
        if (std::floor(d) == d && d >= std::numeric_limits<std::int32_t>::min() &&
            d <= std::numeric_limits<std::int32_t>::max())
            seconds = qint64(d);
    }
    return QDateTime::fromMSecsSinceEpoch(seconds * 1000, Qt::LocalTime);
}

void readIds(const QJsonObject& object, const QString& key, QStringList& ids)
{
    // The key is optional; without it the list stays as it was.
    if (!object.contains(key))
        return;
    const QJsonValue value = object.value(key);
    QList<QJsonValue> items;
    if (value.isArray()) {
        for (const QJsonValue& item : value.toArray())
            items << item;
    } else {
        // A lone object is treated like an array of one: {"id":"1"} and [{"id":"1"}] give the same
        // list.
        items << value;
    }
    for (const QJsonValue& item : qAsConst(items)) {
        // An item that is no object or has no "id" adds an empty string, so the list keeps one
        // entry per item.
        const QString id = item.toObject().value(QStringLiteral("id")).toString();
        logger::debug("schedule event: add %s id %s", qPrintable(key), qPrintable(id));
        ids << id;
    }
}

QJsonObject parseObject(const QString& text)
{
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError)
        throw Violation{QStringLiteral("JSON parser error: '%1'").arg(error.errorString())};
    // Well-formed JSON with an array at the top parses without error but is refused here, as the
    // readers look up keys.
    if (!document.isObject())
        throw Violation{QStringLiteral("Invalid JSON got (document doesnt contain object)")};
    return document.object();
}

void appendEvents(const QJsonValue& value, ScheduleEventList& events)
{
    if (value.isArray()) {
        for (const QJsonValue& item : value.toArray())
            events << ScheduleEvent(item.toObject());
    } else {
        // A value that is no object becomes an empty one, and the event built from it fails on its
        // missing "start". It is appended all the same, so users of the list need to look at
        // valid.
        events << ScheduleEvent(value.toObject());
    }
}

// Runs a reader, logging its violation or failure under the class name.
template <typename Reader> void readLeniently(const char* what, Reader reader)
{
    // Violation is not derived from std::exception, hence the separate handler. Fields assigned
    // before the throw keep their values.
    try {
        reader();
    } catch (const Violation& v) {
        logger::error("%s: %s", what, qPrintable(v.text));
    } catch (const std::exception&) {
        logger::error("%s: unspecified error", what);
    }
}

} // namespace

// Reads the keys in a fixed order, which decides what survives a violation: without "status",
// times, description and title are set but id stays empty.
ScheduleEvent::ScheduleEvent(const QJsonObject& object)
{
    readLeniently("ScheduleEvent", [&] {
        start = readTime(required(object, QStringLiteral("start")));
        finish = readTime(required(object, QStringLiteral("finish")));
        description = optionalText(object, QStringLiteral("description"));
        title = optionalText(object, QStringLiteral("title"));
        status = required(object, QStringLiteral("status")).toString();
        id = optionalText(object, QStringLiteral("id"));

        // The key has to be there, but an empty array or a value of another type is accepted and
        // leaves both flags false.
        if (!object.contains(QStringLiteral("reminders")))
            throw Violation{QStringLiteral("Invalid JSON got (document contains no any 'reminders' object)")};
        const QJsonValue reminders = object.value(QStringLiteral("reminders"));
        if (reminders.isArray()) {
            for (const QJsonValue& item : reminders.toArray()) {
                const QJsonObject reminder = item.toObject();
                if (!reminder.contains(QStringLiteral("reminder")))
                    throw Violation{
                        QStringLiteral("Invalid JSON got (reminders does not contain 'reminder' field)")};
                if (!reminder.contains(QStringLiteral("done")))
                    throw Violation{QStringLiteral("Invalid JSON got (reminders does not contain 'done' field)")};
                const QString which = reminder.value(QStringLiteral("reminder")).toString();
                // Anything but a JSON true, such as 1 or "true", counts as not done.
                const bool done = reminder.value(QStringLiteral("done")).toBool(false);
                // An unknown name is only logged and the reading goes on. If a name occurs twice,
                // the later entry wins.
                if (which == QLatin1String("start"))
                    startReminderDone = done;
                else if (which == QLatin1String("finish"))
                    finishReminderDone = done;
                else
                    logger::error("Reminder done field contains value different from 'start' or 'finish'");
            }
        }

        readIds(object, QStringLiteral("recorders"), recorders);
        readIds(object, QStringLiteral("streams"), streams);
        // Reached only when nothing above threw.
        valid = true;
    });
}

int ScheduleEvent::secondsToStart() const
{
    // The division truncates towards zero: 1500 ms ahead gives 1, and 500 ms past still gives 0,
    // so the result turns negative only after a full second.
    return int((start.toMSecsSinceEpoch() - QDateTime::currentMSecsSinceEpoch()) / 1000);
}

int ScheduleEvent::secondsToFinish() const
{
    return int((finish.toMSecsSinceEpoch() - QDateTime::currentMSecsSinceEpoch()) / 1000);
}

ScheduleNotificationMessage::ScheduleNotificationMessage(const QString& text)
{
    readLeniently("ScheduleNotificationMessage", [&] {
        const QJsonObject object = parseObject(text);
        if (!object.contains(QStringLiteral("reason")))
            throw Violation{QStringLiteral("Invalid JSON got (document doesnt contain 'reason')")};
        const QString name = object.value(QStringLiteral("reason")).toString();
        static const char* const names[] = {"start", "finish", "started", "finished"};
        // The order of names has to follow the Reason enum, because the index is cast: "started"
        // at index 2 becomes REASON_STARTED. An unlisted name leaves REASON_UNKNOWN without a
        // violation.
        for (int i = 0; i < 4; i++)
            if (name == QLatin1String(names[i]))
                reason = Reason(i);
        // Checked after the reason is stored, so a message without an event still tells its
        // reason.
        if (!object.contains(QStringLiteral("event")))
            throw Violation{QStringLiteral("Invalid JSON got (document contains no any 'event' object)")};
        appendEvents(object.value(QStringLiteral("event")), events);
    });
}

ScheduleEventsMessage::ScheduleEventsMessage(const QString& text)
{
    readLeniently("ScheduleEventsMessage", [&] {
        const QJsonObject object = parseObject(text);
        if (!object.contains(QStringLiteral("result")))
            throw Violation{QStringLiteral("Invalid JSON got (document does not contain any results)")};
        // A "result" that is no object reads as an empty one and ends at the next check.
        const QJsonObject result = object.value(QStringLiteral("result")).toObject();
        if (!result.contains(QStringLiteral("events")))
            throw Violation{QStringLiteral("Invalid JSON got (document does not contain any events)")};
        const QJsonValue value = result.value(QStringLiteral("events"));
        logger::debug(value.isArray() ? "Got events array" : "Trying to parse event");
        appendEvents(value, events);
    });
}
