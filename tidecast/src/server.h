#pragma once

#include <QObject>
#include <QString>
#include <QUrl>

#include "extclosecode.h"
#include "sessionmanager.h"

class QWebSocket;
class QWebSocketServer;

namespace tidecast {

class ServerConfig;

// The listening WebSocket server: admits connections as sessions and ends
// the program after a fixed number of sessions.
class Server : public QObject {
    Q_OBJECT
public:
    explicit Server(const ServerConfig* config, QObject* parent = nullptr);
    ~Server() override;

    // 0 when the token of the request URL is accepted.
    int checkAuthentication(const QUrl& requestUrl) const;

public slots:
    bool start();
    void stop();

signals:
    void closed();

private slots:
    void onNewConnection();
    void onSessionClosed(int connections);

private:
    void reject(QWebSocket* socket, ExtCloseCode code, const QString& reason);

    const ServerConfig* config;
    QWebSocketServer* webSocketServer;
    SessionManager sessionManager;
    QString serialNumber;
};

} // namespace tidecast
