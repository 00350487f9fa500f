#include "requestheadcheck.h"

#include <QDebug>
#include <QTcpServer>
#include <QTcpSocket>
#include <QWebSocketServer>

#include <sys/socket.h>

namespace tidecast {

namespace {
const char headEnd[] = "\r\n\r\n";
} // namespace

void RequestHeadCheck::watch(QWebSocketServer* server)
{
    // Qt's listener is a child of the server, and so are, under it, the
    // connections it accepts. This runs after Qt's own slot has taken them.
    QTcpServer* listener = server->findChild<QTcpServer*>(QString(), Qt::FindDirectChildrenOnly);
    if (!listener)
        return;
    connect(listener, &QTcpServer::newConnection, server, [listener] {
        const auto connections = listener->findChildren<QTcpSocket*>(QString(), Qt::FindDirectChildrenOnly);
        for (QTcpSocket* tcp : connections) {
            if (!tcp->findChild<RequestHeadCheck*>(QString(), Qt::FindDirectChildrenOnly))
                new RequestHeadCheck(tcp);
        }
    });
}

// Stays with its connection once done, so that the connection is not taken for a new one.
RequestHeadCheck::RequestHeadCheck(QTcpSocket* tcp) : QObject(tcp), tcp(tcp)
{
    connect(tcp, &QTcpSocket::readyRead, this, &RequestHeadCheck::onArrived, Qt::DirectConnection);
    onArrived();
}

void RequestHeadCheck::onArrived()
{
    if (refused) {
        // Closing with unread bytes would reset the connection, and the answer could go with it.
        tcp->readAll();
        return;
    }
    if (checked)
        return;
    // Nothing of the head is read by Qt before its end has arrived.
    const QByteArray head = tcp->peek(tcp->bytesAvailable());
    for (; scanned < head.size(); ++scanned) {
        const char c = head[int(scanned)];
        endMatched = c == headEnd[endMatched] ? endMatched + 1 : c == '\r' ? 1 : 0;
        if (endMatched == 4) {
            checked = true;
            disconnect(tcp, nullptr, this, nullptr);
            return;
        }
        bool tooLarge = scanned + 1 > maxHeadSize;
        if (c != '\n') {
            // One more than the limit may still be the line's "\r".
            tooLarge = tooLarge || ++lineBytes > maxLineLength + 1;
        } else if (lineBytes - (lineBytes > 0 && head[int(scanned - 1)] == '\r') > maxLineLength) {
            tooLarge = true;
        } else {
            lineBytes = 0;
            // The request line and the header lines.
            tooLarge = tooLarge || ++lines > maxHeaderLines + 1;
        }
        if (tooLarge) {
            refuse(lines == 0 ? "414 URI Too Long" : "431 Request Header Fields Too Large");
            return;
        }
    }
}

void RequestHeadCheck::refuse(const char* status)
{
    refused = true;
    qWarning().noquote() << "Reject connection from:" << tcp->peerAddress().toString() + QStringLiteral(". ") +
                                                             QLatin1String(status);
    tcp->write(QByteArray("HTTP/1.1 ") + status + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    tcp->flush();
    const auto endSending = [this] {
        if (tcp->bytesToWrite() == 0)
            ::shutdown(int(tcp->socketDescriptor()), SHUT_WR);
    };
    connect(tcp, &QTcpSocket::bytesWritten, this, endSending);
    endSending();
    tcp->readAll();
}

} // namespace tidecast
