#include "session.h"

#include <QDebug>
#include <QUrlQuery>
#include <QWebSocket>

#include "mediaproducer.h"
#include "serverconfig.h"

namespace tidecast {

namespace {

// What the client socket may hold beyond what the system has taken; more
// waits in the relay, which drops the oldest once it is full.
const qint64 sendBufferLimit = 256 * 1024;
// A client that has had messages waiting this long is closed.
const int slowClientMs = 5000;
// A closed socket stays until the browser has read up to its close frame, or this long.
const int closeLingerMs = 5000;
// A producer that dies or exits closes its stream a moment before its end can
// be read, and the end of its process can come before the last of its
// stream: the session waits this long for the other one.
const int endWaitMs = 1000;

// Deleting the socket at once would throw away what it still buffers,
// the close frame included, for any browser that reads slowly.
void lingerUntilClosed(QWebSocket* socket)
{
    if (socket->state() == QAbstractSocket::UnconnectedState) {
        socket->deleteLater();
        return;
    }
    QObject::connect(socket, &QWebSocket::disconnected, socket, &QObject::deleteLater);
    QTimer::singleShot(closeLingerMs, socket, [socket] {
        socket->abort();
        socket->deleteLater();
    });
}

} // namespace

Session::Session(int64_t id, QWebSocket* socket, QTcpSocket* tcp, const ServerConfig* config, uint16_t port,
                 QObject* parent)
    : QObject(parent), id(id), logPrefix(QStringLiteral("[Session %1]").arg(id)), socket(socket),
      writer(socket, tcp), frameCheck(tcp), config(config),
      relay(logPrefix), port_(port)
{
    registerCloseCodeMetaType();
    connect(&relay, &RawPacketEndpoint::threadEnded, this, &Session::finishWhenTornDown);
    slowTimer.setSingleShot(true);
    connect(&slowTimer, &QTimer::timeout, this, &Session::onSlowClient);
    endWait.setSingleShot(true);
    connect(&endWait, &QTimer::timeout, this, &Session::onEndWaitOver);
    connect(&frameCheck, &ClientFrameCheck::unmaskedFrame, this, &Session::onUnmaskedFrame);
}

Session::~Session()
{
    // Reached only after finished(), or when the whole server goes: the
    // relay's and the producer's destructors then wait for what is left.
    if (socket)
        socket->disconnect(this);
}

void Session::start()
{
    QUrl url = socket->requestUrl();
    QUrlQuery query(url);
    query.removeAllQueryItems(QStringLiteral("auth-token"));
    QUrl loggedUrl = url;
    loggedUrl.setQuery(query);
    qDebug().noquote() << logPrefix << "Start session" << id;
    qDebug().noquote() << logPrefix << " Peer address:" << socket->peerAddress().toString();
    qDebug().noquote() << logPrefix << " Requested url:" << loggedUrl.toString();

    producer = std::make_shared<MediaProducer>(logPrefix, config, url, config->producerPath());

    connect(socket, &QWebSocket::disconnected, this, &Session::stop);
    connect(socket, &QWebSocket::bytesWritten, this, &Session::sendPending);
    connect(&relay, &RawPacketEndpoint::dataAvailable, this, &Session::sendPending);
    connect(&relay, &RawPacketEndpoint::error, this, &Session::onRelayError, Qt::QueuedConnection);
    connect(&relay, &RawPacketEndpoint::finished, this, &Session::onStreamEnded);
    connect(producer.get(), &MediaProducer::error, this, &Session::onProducerEnded, Qt::QueuedConnection);
    connect(producer.get(), &MediaProducer::finished, this, &Session::finishWhenTornDown);

    relay.start(port_);
    producer->start(port_);
}

void Session::stop()
{
    if (stopped)
        return;
    stopped = true;
    qDebug().noquote() << logPrefix << "Stop session" << id;
    qDebug().noquote() << logPrefix << " Close client connection with code:" << int(closeCode)
                       << "reason:" << closeReason;

    slowTimer.stop();
    endWait.stop();
    disconnect(&relay, &RawPacketEndpoint::dataAvailable, this, &Session::sendPending);
    // What the producer sent before the end still goes out ahead of the
    // close frame, unless the client is too slow for it.
    if (closeCode == CloseClientTooSlow)
        relay.dropPackets();
    if (socket) {
        socket->disconnect(this);
        QByteArray message;
        while (socket->state() == QAbstractSocket::ConnectedState && relay.takePacket(message))
            writer.sendBinaryMessage(message);
        // Nothing more reaches the browser once it has its close code.
        socket->close(QWebSocketProtocol::CloseCode(closeCode), closeReason);
        lingerUntilClosed(socket);
    }
    relay.clearPackets();
    if (const uint64_t dropped = relay.droppedPackets())
        qWarning().noquote() << logPrefix << "Packets dropped for a slow client:" << dropped;
    // Neither waits here: a producer that ignores SIGTERM or a reader stuck in
    // FFmpeg must not hold up the other connections.
    if (producer)
        producer->stop();
    relay.stop();
    finishWhenTornDown();
}

void Session::finishWhenTornDown()
{
    if (!stopped || finishedSent)
        return;
    if ((producer && producer->isRunning()) || relay.isRunning())
        return;
    finishedSent = true;
    qDebug().noquote() << logPrefix << "Session ended, port" << port_ << "released";
    emit finished(id);
}

void Session::sendPending()
{
    if (stopped || !socket || sending)
        return;
    // flush() reports bytesWritten at once, which would come back here.
    sending = true;
    bool sent = false;
    // Its buffer goes back to the reader at the next take.
    QByteArray message;
    relay.rearm();
    qint64 held = writer.bytesToWrite();
    for (;;) {
        if (held >= sendBufferLimit) {
            socket->flush();
            held = writer.bytesToWrite();
            if (held >= sendBufferLimit)
                break;
        }
        if (!relay.takePacket(message))
            break;
        held = writer.sendBinaryMessage(message);
        sent = true;
    }
    // Written now rather than on a later pass of the event loop.
    if (sent)
        held = writer.flush();
    sending = false;

    // Behind only while the socket holds its bound: the reader may have
    // queued another packet since the loop ended.
    if (held < sendBufferLimit || !relay.hasPackets())
        slowTimer.stop();
    else if (!slowTimer.isActive())
        slowTimer.start(slowClientMs);
}

void Session::onSlowClient()
{
    // Still behind after one more try: sendPending() has started the timer again.
    sendPending();
    if (stopped || !slowTimer.isActive())
        return;
    qWarning().noquote() << logPrefix << "Client has not kept up with the stream for" << slowClientMs << "ms";
    stopOnError(CloseClientTooSlow, closeReason::clientTooSlow);
}

void Session::onUnmaskedFrame()
{
    if (stopped)
        return;
    qWarning().noquote() << logPrefix << closeReason::unmaskedFrame;
    stopOnError(CloseProtocolError, closeReason::unmaskedFrame);
}

void Session::onStreamEnded()
{
    qDebug().noquote() << logPrefix << "Media Producer stream ended";
    streamEnded = true;
    stopWhenBothEnded();
}

void Session::onProducerEnded(ExtCloseCode code, QString reason)
{
    // Its end, or its failure to start, is what the browser is told.
    setCloseCode(code, reason);
    producerEnded = true;
    stopWhenBothEnded();
}

void Session::onRelayError(ExtCloseCode code, QString reason)
{
    // A failed read ends the stream. A producer that dies cuts its stream
    // off, whose read may fail before the end of the process is known: the
    // producer's end decides, told before or within the wait for it.
    qDebug().noquote() << logPrefix << "Media Producer stream failed:" << reason;
    if (!producerEnded)
        setCloseCode(code, reason);
    streamEnded = true;
    stopWhenBothEnded();
}

void Session::stopWhenBothEnded()
{
    if (stopped)
        return;
    // hasEnded() reads a process that has just ended at once; its error() then follows.
    const bool producerPending = !producerEnded && producer && (producer->isRunning() || producer->hasEnded());
    // A producer that ran can end before the reader has opened its stream:
    // what it sent is still to be read.
    const bool streamPending =
        !streamEnded && (relay.isStreaming() || (relay.isRunning() && producer && producer->hasEnded()));
    if (!producerPending && !streamPending)
        stop();
    else if (!endWait.isActive())
        endWait.start(endWaitMs);
}

void Session::onEndWaitOver()
{
    if (stopped)
        return;
    // A producer that has ended meanwhile still decides the code: its error() is on its way.
    if (!producerEnded && producer && producer->hasEnded())
        return;
    // Else the stream ended with the producer alive (the stored 1000, or
    // 4005 after a failed read), or the rest of a stream did not come after
    // its producer's end.
    stop();
}

void Session::setCloseCode(ExtCloseCode code, QString reason)
{
    closeCode = code;
    closeReason = reason;
}

void Session::stopOnError(ExtCloseCode code, QString reason)
{
    setCloseCode(code, reason);
    stop();
}

} // namespace tidecast
