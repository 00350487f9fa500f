#pragma once

#include <QObject>
#include <QPointer>

#include <cstdint>

class QTcpSocket;

namespace tidecast {

// Looks at the frames a browser sends for the mask that every client frame
// must carry: Qt's WebSocket takes unmasked ones as they are. It reads
// nothing itself. Qt reads the connection in a queued call after each
// readyRead(), so a direct call sees what has arrived before Qt takes any of
// it, and a queued call made after Qt's sees what Qt has left.
class ClientFrameCheck : public QObject {
    Q_OBJECT
public:
    // To be made while the connection's buffer begins with the first frame:
    // when the handshake has just completed, before the event loop runs again.
    explicit ClientFrameCheck(QTcpSocket* tcp, QObject* parent = nullptr);

signals:
    // Once, for the first frame without a mask; from the event loop, not
    // from inside the connection's signal (nor the constructor), but before
    // Qt's own read of that frame.
    void unmaskedFrame();

protected:
    bool event(QEvent* e) override;

private:
    void onArrived();
    void onTaken();
    void check(const unsigned char* data, qint64 size);

    QPointer<QTcpSocket> tcp;
    // Bytes at the front of the connection's buffer already looked at.
    qint64 seen = 0;
    // The frame header being read, its length once known, and the payload bytes to pass over.
    unsigned char header[10] = {};
    int headerRead = 0;
    int headerSize = 2;
    uint64_t payloadLeft = 0;
    bool failed = false;
};

} // namespace tidecast
