#pragma once

#include <QByteArray>
#include <QPointer>

class QTcpSocket;
class QWebSocket;

namespace tidecast {

// Sends binary messages to a server-side WebSocket client: while the TCP
// socket has nothing buffered, the frame header and the message go to the
// kernel in one sendmsg(), without Qt's framing and copies; what the kernel
// does not take, and every message once something is buffered, goes through
// the socket's own buffer, so the order on the wire stays that of the calls.
class FrameWriter {
public:
    // tcp is the connection under socket, or null (TLS, or not found): then
    // every message goes through QWebSocket.
    FrameWriter(QWebSocket* socket, QTcpSocket* tcp);

    // Returns what the client socket holds afterwards, as bytesToWrite().
    qint64 sendBinaryMessage(const QByteArray& message);
    // What the client socket holds that the system has not taken yet.
    qint64 bytesToWrite() const;
    // Hands what the socket holds to the system now (nothing to do when the
    // connection holds nothing); returns what it holds afterwards.
    qint64 flush();

    // Messages that went past QWebSocket, straight to the kernel, so far: a
    // test's proof that the connection was found and is written directly.
    quint64 directMessages() const { return direct; }

    // The connection the server-side QWebSocket runs on: among the server's
    // sockets, the one of the same ends; null when none or it is encrypted.
    static QTcpSocket* findConnection(QObject* server, const QWebSocket* socket);

private:
    QPointer<QWebSocket> socket;
    QPointer<QTcpSocket> tcp;
    quint64 direct = 0;
};

// The header of one unmasked, final binary frame of `size` bytes, as a
// server sends it; returns its length (2, 4 or 10).
int binaryFrameHeader(quint64 size, unsigned char* out);

} // namespace tidecast
