/*
 * Sends each schedule command as an asynchronous D-Bus call. The public methods only name the
 * remote method and pack their arguments in order; send() makes the call and returns a pending
 * reply at once. A failed call shows up in that reply as an error, so callers have to check it
 * before using the text.
 */
#include "scheduleinterface.h"

ComMorvaneScheduleInterface::ComMorvaneScheduleInterface(const QString& service, const QString& path,
                                                         const QDBusConnection& connection, QObject* parent)
    : QDBusAbstractInterface(service, path, staticInterfaceName(), connection, parent)
{
}

ComMorvaneScheduleInterface::~ComMorvaneScheduleInterface() = default;

// The method name goes out as given, so a misspelt one compiles and fails only in the reply. An
// answer that is not a single string also turns the reply into an error. Reading the value before
// the answer has arrived blocks the calling thread, so a screen should use a watcher instead.
QDBusPendingReply<QString> ComMorvaneScheduleInterface::send(const char* method, const QList<QVariant>& arguments)
{
    return asyncCallWithArgumentList(QLatin1String(method), arguments);
}

QDBusPendingReply<QString> ComMorvaneScheduleInterface::addEvent(qlonglong start, qlonglong finish)
{
    // The variant types decide the D-Bus signature: qlonglong travels as a 64-bit integer, and
    // narrowing it to int would change the signature the service sees.
    return send("addEvent", {QVariant::fromValue(start), QVariant::fromValue(finish)});
}

QDBusPendingReply<QString> ComMorvaneScheduleInterface::backup() { return send("backup", {}); }

QDBusPendingReply<QString> ComMorvaneScheduleInterface::deleteEvent(const QString& eventId)
{
    return send("deleteEvent", {eventId});
}

QDBusPendingReply<QString> ComMorvaneScheduleInterface::deleteSchedule() { return send("deleteSchedule", {}); }

QDBusPendingReply<QString> ComMorvaneScheduleInterface::disableEvent(const QString& eventId)
{
    return send("disableEvent", {eventId});
}

QDBusPendingReply<QString> ComMorvaneScheduleInterface::disableSchedule() { return send("disableSchedule", {}); }

QDBusPendingReply<QString> ComMorvaneScheduleInterface::enableEvent(const QString& eventId)
{
    return send("enableEvent", {eventId});
}

QDBusPendingReply<QString> ComMorvaneScheduleInterface::enableSchedule() { return send("enableSchedule", {}); }

QDBusPendingReply<QString> ComMorvaneScheduleInterface::getEvent(const QString& eventId)
{
    return send("getEvent", {eventId});
}

QDBusPendingReply<QString> ComMorvaneScheduleInterface::getEventStatus(const QString& eventId)
{
    return send("getEventStatus", {eventId});
}

QDBusPendingReply<QString> ComMorvaneScheduleInterface::getSchedule(qlonglong from, qlonglong to,
                                                                    const QStringList& status, int count)
{
    // Goes out as two 64-bit integers, a string array and a 32-bit integer, in this order. An
    // empty status list is still sent as an argument, so the signature stays the same.
    return send("getSchedule",
                {QVariant::fromValue(from), QVariant::fromValue(to), QVariant::fromValue(status), count});
}

QDBusPendingReply<QString> ComMorvaneScheduleInterface::importJSON(const QString& json)
{
    return send("importJSON", {json});
}

QDBusPendingReply<QString> ComMorvaneScheduleInterface::moveEvent(const QString& eventId, qlonglong start,
                                                                  qlonglong finish)
{
    // The id comes first, then the same pair of 64-bit times as in addEvent().
    return send("moveEvent", {eventId, QVariant::fromValue(start), QVariant::fromValue(finish)});
}

QDBusPendingReply<QString> ComMorvaneScheduleInterface::restore(const QString& json)
{
    return send("restore", {json});
}

QDBusPendingReply<QString> ComMorvaneScheduleInterface::setEvent(const QString& eventId, const QString& data)
{
    // The data text is passed on unchanged; nothing here checks its form.
    return send("setEvent", {eventId, data});
}

QDBusPendingReply<QString> ComMorvaneScheduleInterface::startEvent(const QString& eventId)
{
    return send("startEvent", {eventId});
}

QDBusPendingReply<QString> ComMorvaneScheduleInterface::stopEvent(const QString& eventId)
{
    return send("stopEvent", {eventId});
}
