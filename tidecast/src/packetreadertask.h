#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

#include <atomic>
#include <cstdint>
#include <memory>

#include <mmffmpeg/formatcontext.h>

#include "extclosecode.h"
#include "readylist.h"

namespace tidecast {

class PacketQueue;

extern const char* const rawPacketFormatName;

// Reads the producer's stream on the relay's thread: listens on the session's
// port for the producer, checks the container, then turns every packet into
// one binary message, queued for the session, whose wake it posts when the
// session has taken everything before. Ends with exactly one of finished()
// or error().
class PacketReaderTask : public QObject {
    Q_OBJECT
public:
    PacketReaderTask(uint16_t port, const QString& logPrefix, std::shared_ptr<PacketQueue> queue,
                     std::shared_ptr<ReadyList::Target> wake);

    // From any thread: ends a blocking wait for the producer or for data,
    // and the reading after it.
    void interrupt();
    // From any thread: the producer has connected and its stream has not ended.
    bool isStreaming() const { return streaming.load(); }

public slots:
    void run();

signals:
    void finished();
    void error(tidecast::ExtCloseCode code, QString reason);

private:
    void readStream();

    mmffmpeg::FormatContext input;
    std::atomic<bool> interrupted{false};
    std::atomic<bool> streaming{false};
    uint16_t port;
    QString logPrefix;
    std::shared_ptr<PacketQueue> queue;
    std::shared_ptr<ReadyList::Target> wake;
};

} // namespace tidecast
