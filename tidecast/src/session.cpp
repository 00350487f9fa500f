#include "session.h"

#include <QDebug>
#include <QUrlQuery>
#include <QWebSocket>

#include "mediaproducer.h"
#include "serverconfig.h"

namespace tidecast {

Session::Session(int64_t id, QWebSocket* socket, const ServerConfig* config, uint16_t port, QObject* parent)
    : QObject(parent), id(id), logPrefix(QStringLiteral("[Session %1]").arg(id)), socket(socket), config(config),
      relay(logPrefix), port_(port)
{
    registerCloseCodeMetaType();
    connect(&relay, &RawPacketEndpoint::threadEnded, this, &Session::finishWhenTornDown);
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
    connect(&relay, &RawPacketEndpoint::dataAvailable, socket, &QWebSocket::sendBinaryMessage);
    connect(&relay, &RawPacketEndpoint::error, this, &Session::stopOnError, Qt::QueuedConnection);
    connect(&relay, &RawPacketEndpoint::finished, this, &Session::stop);
    connect(producer.get(), &MediaProducer::error, this, &Session::stopOnError, Qt::QueuedConnection);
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

    // Nothing more reaches the browser once it has its close code.
    if (socket) {
        relay.disconnect(socket);
        socket->disconnect(this);
        socket->close(QWebSocketProtocol::CloseCode(closeCode), closeReason);
        socket->deleteLater();
    }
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
