#include "rawpacketendpoint.h"

#include "packetreadertask.h"

namespace tidecast {

namespace {
// Opening the input clears its interrupt flag, so one interrupt can be lost;
// it is sent again at this pace until the thread has ended.
const int interruptRepeatMs = 20;
} // namespace

RawPacketEndpoint::RawPacketEndpoint(const QString& logPrefix, QObject* parent)
    : QObject(parent), logPrefix(logPrefix)
{
    thread.setObjectName(logPrefix);
    interruptTimer.setInterval(interruptRepeatMs);
    connect(&interruptTimer, &QTimer::timeout, this, [this] {
        if (reader)
            reader->interrupt();
    });
    connect(&thread, &QThread::finished, this, &RawPacketEndpoint::onThreadFinished, Qt::QueuedConnection);
}

RawPacketEndpoint::~RawPacketEndpoint()
{
    interruptTimer.stop();
    if (thread.isRunning()) {
        thread.requestInterruption();
        thread.quit();
        do {
            reader->interrupt();
        } while (!thread.wait(interruptRepeatMs));
    }
    reader.reset();
}

bool RawPacketEndpoint::isRunning() const
{
    // Between the thread's finished() and its actual end the thread still
    // counts as running; onThreadFinished() waits that moment out.
    return thread.isRunning() || interruptTimer.isActive();
}

void RawPacketEndpoint::start(uint16_t port)
{
    reader = std::make_shared<PacketReaderTask>(port, logPrefix);
    reader->moveToThread(&thread);

    PacketReaderTask* task = reader.get();
    connect(&thread, &QThread::started, task, &PacketReaderTask::run);
    connect(task, &PacketReaderTask::error, task, [this] { thread.quit(); }, Qt::DirectConnection);
    connect(task, &PacketReaderTask::finished, this, &RawPacketEndpoint::finished);
    connect(task, &PacketReaderTask::finished, &thread, &QThread::quit, Qt::DirectConnection);
    connect(task, &PacketReaderTask::error, this, &RawPacketEndpoint::error);
    connect(task, &PacketReaderTask::dataAvailable, this, &RawPacketEndpoint::dataAvailable);
    thread.start(QThread::InheritPriority);
}

void RawPacketEndpoint::stop()
{
    if (!thread.isRunning())
        return;
    thread.requestInterruption();
    reader->interrupt();
    thread.quit();
    interruptTimer.start();
}

void RawPacketEndpoint::onThreadFinished()
{
    // The thread has emitted finished() and is leaving; this wait is its last few instructions.
    thread.wait();
    interruptTimer.stop();
    emit threadEnded();
}

} // namespace tidecast
