#pragma once

#include <QDateTime>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

// The JSON texts of the schedule service, read leniently: a reader never
// throws; the first violation ends the reading with one error line and
// leaves what was read before it.

// One scheduled event.
class ScheduleEvent {
public:
    ScheduleEvent() = default;
    explicit ScheduleEvent(const QJsonObject& object);

    // Whole seconds from now to start (finish), negative once passed.
    int secondsToStart() const;
    int secondsToFinish() const;

    bool valid = false; // every key read without a violation
    QString id;
    QString title;
    QString description;
    QDateTime start;
    QDateTime finish;
    QString status;
    bool startReminderDone = false;
    bool finishReminderDone = false;
    QStringList recorders; // channel ids
    QStringList streams;   // channel ids
};

using ScheduleEventList = QList<ScheduleEvent>;

// The answer of getSchedule: its events in the service's order.
class ScheduleEventsMessage {
public:
    explicit ScheduleEventsMessage(const QString& text);

    ScheduleEventList events;
};

// The text of the reminder, started and finished signals.
class ScheduleNotificationMessage {
public:
    enum Reason { REASON_START = 0, REASON_FINISH = 1, REASON_STARTED = 2, REASON_FINISHED = 3, REASON_UNKNOWN = 4 };

    explicit ScheduleNotificationMessage(const QString& text);

    ScheduleEventList events;
    Reason reason = REASON_UNKNOWN;
};
