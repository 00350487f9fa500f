/*
 * Accepts WebSocket clients, refuses those without a valid token or beyond the session limit, and
 * hands the others to the session manager. start() listens first and connects the signals only
 * when that worked. From then on new connections drive admission, and the manager's report of each
 * closed session decides whether the server has served enough and stops.
 */
#include "server.h"

#include <QDebug>
#include <QWebSocket>
#include <QWebSocketServer>

#include "framewriter.h"
#include "requestheadcheck.h"
#include "serverconfig.h"
#include "sysinfovalue.h"
#include "tokencheck.h"

namespace tidecast {

namespace {
// Fixed, whatever maxconn is: the supervisor starts the program again.
const int idleStopAfterSessions = 1000;
// Above this count the server stops even with sessions open; between the two limits it waits until
// none is left.
const int stopAfterSessions = 2000;
// A browser has nothing to say after the handshake and what it sends is
// ignored, so nothing larger needs buffering: bigger ones are closed with 1009.
const quint64 maxIncomingSize = 4096;
} // namespace

Server::Server(const ServerConfig* config, QObject* parent)
    : QObject(parent), config(config),
      webSocketServer(new QWebSocketServer(QStringLiteral("WebSocket Media Server"), config->sslMode(), this)),
      sessionManager(config)
{
}

Server::~Server() = default;

bool Server::start()
{
    if (!webSocketServer->listen(config->address(), config->port())) {
        qCritical().noquote() << "Server failed to listen on port" << config->port() << "due to"
                              << webSocketServer->errorString();
        return false;
    }
    const ServerConfig::PortRange range = config->portRange();
    qDebug().noquote() << "Start" << webSocketServer->serverName() << "listening on port:" << config->port();
    qDebug().noquote() << " Maximum allowed connections:" << config->maxConnections();
    qDebug().noquote() << " Secure connection mode:"
                       << (config->sslMode() == QWebSocketServer::SecureMode ? "on" : "off");
    qDebug().noquote() << " Client authentication:" << (config->authEnabled() ? "enabled" : "disabled");
    qDebug().noquote() << " Port range:" << QStringLiteral("%1:%2").arg(range.first).arg(range.last);

    // The listener exists by now, and connections are only announced from the event loop, so none
    // slips past the hooks set here.
    RequestHeadCheck::watch(webSocketServer);
    connect(webSocketServer, &QWebSocketServer::newConnection, this, &Server::onNewConnection);
    connect(webSocketServer, &QWebSocketServer::closed, this, &Server::closed);
    // Direct, so onSessionClosed() runs inside the manager's emit and may call shutdown() on it
    // from there.
    connect(&sessionManager, &SessionManager::closedSession, this, &Server::onSessionClosed, Qt::DirectConnection);

    // Read once and used for every token check; until start() has run it is empty.
    serialNumber = getSysinfoValue(QStringLiteral("sn"), QString());
    return true;
}

void Server::stop()
{
    sessionManager.shutdown();
    webSocketServer->close();
    // The socket server's own closed() is forwarded too, so receivers must bear this signal more
    // than once.
    emit closed();
}

int Server::checkAuthentication(const QUrl& requestUrl) const
{
    // The qualifier is needed: the plain name would find this member instead of the free function.
    return tidecast::checkAuthentication(requestUrl, config->jwtKey(), serialNumber);
}

void Server::onNewConnection()
{
    // One signal can stand for several waiting connections, so the queue is drained until it gives
    // null.
    while (QWebSocket* socket = webSocketServer->nextPendingConnection()) {
        // A socket still closing when the server goes is deleted with it.
        socket->setParent(webSocketServer);
        socket->setMaxAllowedIncomingFrameSize(maxIncomingSize);
        socket->setMaxAllowedIncomingMessageSize(maxIncomingSize);
        // The token is checked before the limit, so a client with a bad token is told so even when
        // the server is full. With a limit of 1000, a client arriving at 999 sessions is admitted
        // and one arriving at 1000 is refused.
        if (config->authEnabled() && checkAuthentication(socket->requestUrl()) != 0)
            reject(socket, CloseTokenValidationFailed, closeReason::tokenValidationFailed);
        else if (uint32_t(sessionManager.sessionCount()) >= config->maxConnections())
            reject(socket, CloseConnectionsLimitExceeded, closeReason::connectionsLimitExceeded);
        else
            sessionManager.createSession(socket, FrameWriter::findConnection(webSocketServer, socket));
    }
}

void Server::reject(QWebSocket* socket, ExtCloseCode code, const QString& reason)
{
    qWarning().noquote() << "Reject connection from:" << socket->peerAddress().toString() + QStringLiteral(". ") + reason;
    socket->close(QWebSocketProtocol::CloseCode(code), reason);
    // Deletion waits for the event loop; the socket stays valid while its close is being started.
    socket->deleteLater();
}

void Server::onSessionClosed(int connections)
{
    // At 1000 nothing happens. At 1001 the server stops if no session is left, at 1500 with three
    // open it goes on, and at 2001 it stops regardless.
    if (connections <= idleStopAfterSessions)
        return;
    if (sessionManager.sessionCount() == 0 || connections > stopAfterSessions)
        stop();
}

} // namespace tidecast
