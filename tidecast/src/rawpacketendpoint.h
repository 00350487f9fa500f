#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QThread>
#include <QTimer>

#include <cstdint>
#include <memory>

#include "extclosecode.h"
#include "readylist.h"

namespace tidecast {

class PacketQueue;
class PacketReaderTask;

// A session's packet relay: runs the reader on a thread of its own, keeps the
// messages it has framed until the session takes them, and repeats the
// reader's signals on the main thread.
class RawPacketEndpoint : public QObject {
    Q_OBJECT
public:
    explicit RawPacketEndpoint(const QString& logPrefix, QObject* parent = nullptr);
    // Waits for the reader thread if it still runs.
    ~RawPacketEndpoint() override;

    bool isRunning() const;
    // The producer has connected and its stream has not ended yet.
    bool isStreaming() const;

    // Before taking: a packet queued from here on is told by dataAvailable().
    void rearm();
    // The oldest message not yet taken; false when there is none.
    bool takePacket(QByteArray& message);
    bool hasPackets() const;
    // Empties the queue; what dropPackets() takes counts as dropped.
    void clearPackets();
    void dropPackets();
    // Messages dropped because the session had too many waiting.
    uint64_t droppedPackets() const;

public slots:
    void start(uint16_t port);
    // Returns at once: the reader is interrupted, again and again until its
    // thread has ended, which threadEnded() then reports.
    void stop();

signals:
    void finished();
    // Packets wait, and none has been told since the last rearm().
    void dataAvailable();
    void error(tidecast::ExtCloseCode code, QString reason);
    // The reader thread has ended (after start()).
    void threadEnded();

private:
    void onThreadFinished();

    std::shared_ptr<PacketQueue> queue;
    // Emits dataAvailable() on the main thread when the reader posts it.
    std::shared_ptr<ReadyList::Target> wake;
    std::shared_ptr<PacketReaderTask> reader;
    QThread thread;
    QString logPrefix;
    QTimer interruptTimer;
};

} // namespace tidecast
