// The screen controller's link to the schedule service on the system bus.
#include "screenscontroller.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusPendingReply>
#include <QDateTime>

#include <utility>

#include "logger.h"
#include "qmorscreenapplication.h"
#include "schedule/scheduleinterface.h"
#include "screens/allscreens.h"

namespace {

const char scheduleService[] = "com.morvane.Schedule";

} // namespace

// Leaves mSchedule untouched when the bus is down; getEvent() and forceScheduleEvent() check that
// pointer before they use it.
void ScreensController::connectToDBus()
{
    QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected()) {
        logger::error("connectToDBus: Cannot connect to D-Bus (system bus is not connected)");
        return;
    }
    using Proxy = ComMorvaneScheduleInterface;
    // The controller is the proxy's parent and so deletes it.
    mSchedule = new Proxy(QLatin1String(scheduleService), QStringLiteral("/"), bus, this);
    // A slow or stuck service must not hold the panel for the bus's 25 s.
    mSchedule->setTimeout(scheduleCallTimeoutMs);

    // A signal's name for the log, and a captureless lambda that makes its connection: such
    // lambdas convert to plain function pointers, so differently typed connects fit in one table.
    struct Link {
        const char* name;
        QMetaObject::Connection (*make)(ScreensController*, Proxy*);
    };
    static const Link links[] = {
        {"reminder()", [](ScreensController* c, Proxy* p) {
             return connect(p, &Proxy::reminder, c, &ScreensController::onScheduleEventReminder);
         }},
        {"started()", [](ScreensController* c, Proxy* p) {
             return connect(p, &Proxy::started, c, &ScreensController::onScheduleEventStarted);
         }},
        {"finished()", [](ScreensController* c, Proxy* p) {
             return connect(p, &Proxy::finished, c, &ScreensController::onScheduleEventFinished);
         }},
        {"modified()", [](ScreensController* c, Proxy* p) {
             return connect(p, &Proxy::modified, c, &ScreensController::onScheduleModified);
         }},
    };
    for (const Link& link : links) {
        // The first connection that fails ends the setup; the proxy and the links made before it
        // stay.
        if (!link.make(this, mSchedule)) {
            logger::error("connectToDBus: D-Bus connection to %s::%s was unsuccessful", scheduleService, link.name);
            return;
        }
    }
    logger::debug("connectToDBus: D-Bus connections to %s established", scheduleService);
}

void ScreensController::getEvent()
{
    if (!mSchedule)
        return;
    logger::debug("Get current event");
    // The service takes seconds: 1700000000123 ms is sent as 1700000000.
    QDBusPendingReply<QString> reply =
        mSchedule->getSchedule(qlonglong(QDateTime::currentMSecsSinceEpoch() / 1000), 0,
                               {QStringLiteral("scheduled"), QStringLiteral("running")}, 1);
    // Blocks the calling thread until the answer comes or the proxy's timeout ends the wait.
    reply.waitForFinished();
    if (!reply.isValid()) {
        logger::error("getEvent: D-Bus error: %s", qPrintable(reply.error().message()));
        return;
    }
    logger::debug("event status received");
    const QVariant argument = reply.argumentAt(0);
    QString text;
    // An argument still in D-Bus wire form has to be streamed out; toString() would give an empty
    // string for it.
    if (argument.userType() == qMetaTypeId<QDBusArgument>())
        argument.value<QDBusArgument>() >> text;
    else
        text = argument.toString();
    mEventStatusScreen->setMessage(std::make_unique<ScheduleEventsMessage>(text));
}

// Acts on the first event of the list and ignores the rest. It waits for the service, but of the
// reply it looks at nothing except the error.
void ScreensController::forceScheduleEvent(const ScheduleEventList& events, bool start)
{
    if (!mSchedule || events.isEmpty())
        return;
    logger::debug(start ? "Force start event " : "Force stop event ");
    const QString id = events.first().id;
    QDBusPendingReply<QString> reply = start ? mSchedule->startEvent(id) : mSchedule->stopEvent(id);
    reply.waitForFinished();
    if (reply.isError())
        logger::error("forceScheduleEvent: D-Bus error: %s", qPrintable(reply.error().message()));
}

// The saver and the PIN screen count as well, because the event status may be waiting below them
// on the stack.
bool ScreensController::isWatching() const
{
    const State current = getCurrentState();
    return current == STATE_SCREEN_SAVER || current == STATE_SCHEDULE_EVENT_STATUS || current == STATE_PIN;
}

void ScreensController::onScheduleEventReminder(const QString& message)
{
    logger::debug("reminder received");
    showReminder(std::make_unique<ScheduleNotificationMessage>(message));
}

void ScreensController::showReminder(std::unique_ptr<ScheduleNotificationMessage> message)
{
    // The screen owns the message from here on, kept or refused.
    if (!mEventStatusScreen->setMessage(std::move(message)))
        return;
    const State current = getCurrentState();
    if (current == STATE_PIN) {
        queueEventStatusUnderPin();
        return;
    }
    if (current != STATE_SCREEN_SAVER) {
        // With the event status already on top, the second argument prevents a second entry, so
        // one return still leaves it.
        switchState(STATE_SCHEDULE_EVENT_STATUS, current == STATE_SCHEDULE_EVENT_STATUS);
        return;
    }
    // Under the screen saver (and under the PIN lock below it), then wake up.
    mStack.pop_back();
    // [GRID, SCREEN_SAVER] becomes [GRID, SCHEDULE_EVENT_STATUS, SCREEN_SAVER], and a PIN below
    // the saver stays above the new entry. With nothing below the saver no entry is added.
    if (!mStack.empty()) {
        if (mStack.back() == STATE_PIN)
            queueEventStatusUnderPin();
        else if (mStack.back() != STATE_SCHEDULE_EVENT_STATUS)
            mStack.push_back(STATE_SCHEDULE_EVENT_STATUS);
    }
    // The saver must be back on top before the wake-up goes out, since activate() ignores a call
    // in another state.
    mStack.push_back(STATE_SCREEN_SAVER);
    if (QMorScreenApplication* app = QMorScreenApplication::instance())
        app->sendBreakInactivityEvent();
}

// Expects STATE_PIN on top and pops it unchecked; both callers test for it first. The stack alone
// changes, so the PIN screen stays visible: [GRID, PIN] becomes [GRID, SCHEDULE_EVENT_STATUS,
// PIN].
void ScreensController::queueEventStatusUnderPin()
{
    mStack.pop_back();
    // Repeated reminders under the lock share one entry.
    if (mStack.empty() || mStack.back() != STATE_SCHEDULE_EVENT_STATUS)
        mStack.push_back(STATE_SCHEDULE_EVENT_STATUS);
    mStack.push_back(STATE_PIN);
}

void ScreensController::onScheduleEventStarted(const QString& message)
{
    logger::debug("onScheduleEventStarted");
    if (!isWatching())
        return;
    logger::debug("actual state is event status");
    mEventStatusScreen->setMessage(std::make_unique<ScheduleNotificationMessage>(message));
}

void ScreensController::onScheduleEventFinished(const QString& message)
{
    logger::debug("onScheduleEventFinished");
    if (!isWatching())
        return;
    logger::debug("actual state is event notify");
    mEventStatusScreen->setMessage(std::make_unique<ScheduleNotificationMessage>(message));
}

// The old status is dropped in every state, but the blocking query is made just while the panel is
// watching. Otherwise showEventStatus() fetches when it opens the screen.
void ScreensController::onScheduleModified()
{
    logger::debug("modified event received");
    mEventStatusScreen->resetStatus();
    if (isWatching())
        getEvent();
}
