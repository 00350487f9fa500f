#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QThread>
#include <QTimer>

#include <cstdint>
#include <memory>

#include "extclosecode.h"

namespace tidecast {

class PacketReaderTask;

// A session's packet relay: runs the reader on a thread of its own and
// repeats its signals on the main thread.
class RawPacketEndpoint : public QObject {
    Q_OBJECT
public:
    explicit RawPacketEndpoint(const QString& logPrefix, QObject* parent = nullptr);
    // Waits for the reader thread if it still runs.
    ~RawPacketEndpoint() override;

    bool isRunning() const;

public slots:
    void start(uint16_t port);
    // Returns at once: the reader is interrupted, again and again until its
    // thread has ended, which threadEnded() then reports.
    void stop();

signals:
    void finished();
    void dataAvailable(QByteArray packet);
    void error(tidecast::ExtCloseCode code, QString reason);
    // The reader thread has ended (after start()).
    void threadEnded();

private:
    void onThreadFinished();

    std::shared_ptr<PacketReaderTask> reader;
    QThread thread;
    QString logPrefix;
    QTimer interruptTimer;
};

} // namespace tidecast
