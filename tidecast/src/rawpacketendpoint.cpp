#include "rawpacketendpoint.h"

#include "packetqueue.h"
#include "packetreadertask.h"

namespace tidecast {

namespace {
// Opening the input clears its interrupt flag, so one interrupt can be lost;
// it is sent again at this pace until the thread has ended.
const int interruptRepeatMs = 20;
// About two seconds of a preview stream; what a client leaves beyond that is dropped.
const int64_t maxQueuedBytes = 1 << 20;
} // namespace

RawPacketEndpoint::RawPacketEndpoint(const QString& logPrefix, QObject* parent)
    : QObject(parent), queue(std::make_shared<PacketQueue>(maxQueuedBytes)),
      wake(std::make_shared<ReadyList::Target>([this] { emit dataAvailable(); })), logPrefix(logPrefix)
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
    wake->disarm();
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

bool RawPacketEndpoint::isStreaming() const
{
    return reader && reader->isStreaming();
}

void RawPacketEndpoint::start(uint16_t port)
{
    reader = std::make_shared<PacketReaderTask>(port, logPrefix, queue, wake);
    reader->moveToThread(&thread);

    PacketReaderTask* task = reader.get();
    connect(&thread, &QThread::started, task, &PacketReaderTask::run);
    connect(task, &PacketReaderTask::error, task, [this] { thread.quit(); }, Qt::DirectConnection);
    connect(task, &PacketReaderTask::finished, this, &RawPacketEndpoint::finished);
    connect(task, &PacketReaderTask::finished, &thread, &QThread::quit, Qt::DirectConnection);
    connect(task, &PacketReaderTask::error, this, &RawPacketEndpoint::error);
    thread.start(QThread::InheritPriority);
}

void RawPacketEndpoint::rearm()
{
    queue->rearm();
}

bool RawPacketEndpoint::takePacket(QByteArray& message)
{
    return queue->pop(message);
}

bool RawPacketEndpoint::hasPackets() const
{
    return !queue->isEmpty();
}

void RawPacketEndpoint::clearPackets()
{
    queue->clear();
}

void RawPacketEndpoint::dropPackets()
{
    queue->dropAll();
}

uint64_t RawPacketEndpoint::droppedPackets() const
{
    return queue->dropped();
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
