#include "framewriter.h"

#include <QSslSocket>
#include <QTcpSocket>
#include <QWebSocket>

#include <cerrno>

#include <sys/socket.h>
#include <sys/uio.h>

namespace tidecast {

int binaryFrameHeader(quint64 size, unsigned char* out)
{
    out[0] = 0x82; // FIN, binary
    if (size < 126) {
        out[1] = static_cast<unsigned char>(size);
        return 2;
    }
    if (size <= 0xffff) {
        out[1] = 126;
        out[2] = static_cast<unsigned char>(size >> 8);
        out[3] = static_cast<unsigned char>(size);
        return 4;
    }
    out[1] = 127;
    for (int i = 0; i < 8; ++i)
        out[2 + i] = static_cast<unsigned char>(size >> (8 * (7 - i)));
    return 10;
}

FrameWriter::FrameWriter(QWebSocket* socket, QTcpSocket* tcp) : socket(socket), tcp(tcp) {}

QTcpSocket* FrameWriter::findConnection(QObject* server, const QWebSocket* socket)
{
    // QWebSocket does not hand out its connection; the server's listener
    // keeps the accepted ones as its children.
    const auto connections = server->findChildren<QTcpSocket*>();
    for (QTcpSocket* tcp : connections) {
        if (tcp->peerPort() != socket->peerPort() || tcp->localPort() != socket->localPort() ||
            tcp->peerAddress() != socket->peerAddress() || tcp->localAddress() != socket->localAddress())
            continue;
        if (qobject_cast<QSslSocket*>(tcp) || tcp->socketDescriptor() < 0)
            return nullptr;
        return tcp;
    }
    return nullptr;
}

qint64 FrameWriter::bytesToWrite() const
{
    // The WebSocket's figure is that of its connection.
    if (tcp)
        return tcp->bytesToWrite();
    return socket ? socket->bytesToWrite() : 0;
}

qint64 FrameWriter::flush()
{
    if (!socket || (tcp && tcp->bytesToWrite() == 0))
        return 0;
    socket->flush();
    return bytesToWrite();
}

qint64 FrameWriter::sendBinaryMessage(const QByteArray& message)
{
    if (!socket)
        return 0;
    // The WebSocket's own state too: no data frame may follow its close
    // frame, whatever the connection under it still shows.
    if (!tcp || socket->state() != QAbstractSocket::ConnectedState ||
        tcp->state() != QAbstractSocket::ConnectedState || tcp->bytesToWrite() > 0) {
        socket->sendBinaryMessage(message);
        return bytesToWrite();
    }
    unsigned char header[10];
    const int headerSize = binaryFrameHeader(quint64(message.size()), header);
    iovec parts[2] = {{header, size_t(headerSize)}, {const_cast<char*>(message.constData()), size_t(message.size())}};
    msghdr msg = {};
    msg.msg_iov = parts;
    msg.msg_iovlen = 2;
    ssize_t sent;
    do
        sent = ::sendmsg(int(tcp->socketDescriptor()), &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    while (sent < 0 && errno == EINTR);
    // A full kernel buffer, or an error Qt's own write will then report.
    if (sent < 0)
        sent = 0;
    ++direct;
    const qint64 total = headerSize + message.size();
    // All with the system: the socket still holds nothing.
    if (sent >= total)
        return 0;
    if (sent < headerSize) {
        tcp->write(reinterpret_cast<const char*>(header) + sent, headerSize - sent);
        sent = headerSize;
    }
    tcp->write(message.constData() + (sent - headerSize), total - sent);
    return tcp->bytesToWrite();
}

} // namespace tidecast
