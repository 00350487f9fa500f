/*
 * Declares a typed client for a remote schedule object, so that callers use Qt methods and signals
 * instead of raw D-Bus messages. Calls go out through the slots and come back as pending replies,
 * while notices from the service arrive through the signals without being asked for. Qt matches
 * remote signals by name and argument types, so the declarations have to agree with the service.
 */
#pragma once

#include <QDBusAbstractInterface>
#include <QDBusConnection>
#include <QDBusPendingReply>
#include <QString>
#include <QStringList>

// Client proxy of the schedule service's D-Bus interface
// "com.morvane.Schedule". Every method answers one string (JSON text for
// getSchedule); the service's five signals arrive as the Qt signals below.
class ComMorvaneScheduleInterface : public QDBusAbstractInterface {
    Q_OBJECT
public:
    // The constructor passes this name to the base class, which uses it for calls and for signal
    // matching alike.
    static const char* staticInterfaceName() { return "com.morvane.Schedule"; }

    ComMorvaneScheduleInterface(const QString& service, const QString& path,
                                const QDBusConnection& connection, QObject* parent = nullptr);
    ~ComMorvaneScheduleInterface() override;

signals:
    // The base class subscribes to a remote signal once something connects to the Qt signal of the
    // same name. Renaming one or changing its parameter therefore cuts it off without a compile
    // error.
    void changed(const QString& event);
    void finished(const QString& event);
    void modified(const QString& schedule);
    void reminder(const QString& event);
    void started(const QString& event);

public slots:
    QDBusPendingReply<QString> addEvent(qlonglong start, qlonglong finish);
    QDBusPendingReply<QString> backup();
    QDBusPendingReply<QString> deleteEvent(const QString& eventId);
    QDBusPendingReply<QString> deleteSchedule();
    QDBusPendingReply<QString> disableEvent(const QString& eventId);
    QDBusPendingReply<QString> disableSchedule();
    QDBusPendingReply<QString> enableEvent(const QString& eventId);
    QDBusPendingReply<QString> enableSchedule();
    QDBusPendingReply<QString> getEvent(const QString& eventId);
    QDBusPendingReply<QString> getEventStatus(const QString& eventId);
    QDBusPendingReply<QString> getSchedule(qlonglong from, qlonglong to, const QStringList& status, int count);
    QDBusPendingReply<QString> importJSON(const QString& json);
    QDBusPendingReply<QString> moveEvent(const QString& eventId, qlonglong start, qlonglong finish);
    QDBusPendingReply<QString> restore(const QString& json);
    QDBusPendingReply<QString> setEvent(const QString& eventId, const QString& data);
    QDBusPendingReply<QString> startEvent(const QString& eventId);
    QDBusPendingReply<QString> stopEvent(const QString& eventId);

private:
    // Shared path of all the slots above, so the way calls are made is decided in one place.
    QDBusPendingReply<QString> send(const char* method, const QList<QVariant>& arguments);
};
