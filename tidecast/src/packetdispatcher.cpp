#include "packetdispatcher.h"

namespace tidecast {

namespace {
// Up to this much latency is added, and only while packets keep coming.
const qint64 dispatchIntervalMs = 2;
} // namespace

PacketDispatcher::PacketDispatcher(QObject* parent) : QObject(parent)
{
    timer.setSingleShot(true);
    timer.setTimerType(Qt::PreciseTimer);
    connect(&timer, &QTimer::timeout, this, &PacketDispatcher::onTimeout);
}

void PacketDispatcher::wake()
{
    if (!pending.exchange(true))
        QMetaObject::invokeMethod(this, &PacketDispatcher::schedule, Qt::QueuedConnection);
}

void PacketDispatcher::schedule()
{
    // The timer only spaces dispatches that would come closer than the interval.
    const qint64 since = sinceDispatch.isValid() ? sinceDispatch.elapsed() : dispatchIntervalMs;
    if (since >= dispatchIntervalMs)
        onTimeout();
    else
        timer.start(int(dispatchIntervalMs - since));
}

void PacketDispatcher::dispatchIfDue()
{
    if (!pending || (sinceDispatch.isValid() && sinceDispatch.elapsed() < dispatchIntervalMs))
        return;
    timer.stop();
    onTimeout();
}

void PacketDispatcher::onTimeout()
{
    // Cleared first: a packet queued from here on asks for the next dispatch.
    pending = false;
    sinceDispatch.start();
    emit dispatch();
}

} // namespace tidecast
