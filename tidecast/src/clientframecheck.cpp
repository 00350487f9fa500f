/*
 * Follows the WebSocket frames arriving on a TCP connection by peeking, and emits a signal at the
 * first one whose mask bit is clear. New bytes go through a parser that keeps its place between
 * calls, so a frame may be split anywhere. A queued slot then recounts what is left in the buffer.
 */
#include "clientframecheck.h"

#include <QCoreApplication>
#include <QEvent>
#include <QTcpSocket>

#include <algorithm>

namespace tidecast {

namespace {
const QEvent::Type unmaskedEvent = QEvent::Type(QEvent::registerEventType());
} // namespace

ClientFrameCheck::ClientFrameCheck(QTcpSocket* tcp, QObject* parent) : QObject(parent), tcp(tcp)
{
    if (!tcp)
        return;
    connect(tcp, &QTcpSocket::readyRead, this, &ClientFrameCheck::onArrived, Qt::DirectConnection);
    connect(tcp, &QTcpSocket::readyRead, this, &ClientFrameCheck::onTaken, Qt::QueuedConnection);
    // What followed the handshake is already here, and Qt's read of it may be queued already.
    onArrived();
    QMetaObject::invokeMethod(this, &ClientFrameCheck::onTaken, Qt::QueuedConnection);
}

void ClientFrameCheck::onArrived()
{
    if (!tcp || failed)
        return;
    const qint64 available = tcp->bytesAvailable();
    if (available > seen) {
        const QByteArray bytes = tcp->peek(available);
        check(reinterpret_cast<const unsigned char*>(bytes.constData()) + seen, bytes.size() - seen);
    }
    seen = available;
}

bool ClientFrameCheck::event(QEvent* e)
{
    if (e->type() != unmaskedEvent)
        return QObject::event(e);
    emit unmaskedFrame();
    return true;
}

void ClientFrameCheck::onTaken()
{
    // Without this recount, with 100 bytes seen and all taken, 60 new ones would pass unchecked,
    // as 60 is not above 100.
    if (tcp)
        seen = tcp->bytesAvailable();
}

void ClientFrameCheck::check(const unsigned char* data, qint64 size)
{
    while (size > 0 && !failed) {
        if (payloadLeft > 0) {
            // A payload may outlast this chunk; the remainder stays in payloadLeft for the next
            // call.
            const uint64_t skipped = std::min<uint64_t>(payloadLeft, uint64_t(size));
            payloadLeft -= skipped;
            data += skipped;
            size -= qint64(skipped);
            continue;
        }
        header[headerRead++] = *data++;
        --size;
        if (headerRead == 2) {
            if (!(header[1] & 0x80)) {
                // Stays set, so nothing after this frame is parsed and the event is posted once.
                failed = true;
                // Ahead of Qt's queued read of the frame, which would
                // otherwise answer an unmasked close frame itself.
                QCoreApplication::postEvent(this, new QEvent(unmaskedEvent), Qt::HighEventPriority);
                return;
            }
            const int length = header[1] & 0x7f;
            headerSize = length == 127 ? 10 : length == 126 ? 4 : 2;
        }
        if (headerRead < headerSize)
            continue;
        uint64_t length = header[1] & 0x7f;
        if (headerSize > 2) {
            // Big-endian: header bytes 0x82 0xFE 0x01 0x00 give 126, hence headerSize 4, then a
            // length of 256 and a payloadLeft of 260.
            length = 0;
            for (int i = 2; i < headerSize; ++i)
                length = length << 8 | header[i];
        }
        // The masking key comes before the payload.
        payloadLeft = length + 4;
        headerRead = 0;
        headerSize = 2;
    }
}

} // namespace tidecast
