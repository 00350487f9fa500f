#pragma once

#include <QObject>

class QTcpSocket;
class QWebSocketServer;

namespace tidecast {

// Refuses in HTTP a WebSocket handshake whose request head is beyond what
// Qt's WebSocket server reads: Qt drops such a connection without a word. It
// looks at what arrives in a direct call on readyRead(), before Qt's queued
// read of the head.
class RequestHeadCheck : public QObject {
    Q_OBJECT
public:
    // Qt's limits: a line of 8192 bytes (its CRLF aside), 100 header lines,
    // the head's end within 819204 bytes.
    static const int maxLineLength = 8192;
    static const int maxHeaderLines = 100;
    static const int maxHeadSize = maxLineLength * maxHeaderLines + 4;

    // Checks the head of every connection the server accepts from now on.
    static void watch(QWebSocketServer* server);

private:
    explicit RequestHeadCheck(QTcpSocket* tcp);
    void onArrived();
    void refuse(const char* status);

    QTcpSocket* tcp;
    qint64 scanned = 0;
    // The current line's bytes so far, its "\r" included.
    qint64 lineBytes = 0;
    int lines = 0;
    // How much of the head's end, "\r\n\r\n", the last bytes match.
    int endMatched = 0;
    bool checked = false;
    bool refused = false;
};

} // namespace tidecast
