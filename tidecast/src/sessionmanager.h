#pragma once

#include <QHash>
#include <QList>
#include <QObject>

#include <cstdint>
#include <memory>

class QTcpSocket;
class QWebSocket;

namespace tidecast {

class ServerConfig;
class Session;

// Creates and destroys the sessions and hands out the internal ports.
class SessionManager : public QObject {
    Q_OBJECT
public:
    explicit SessionManager(const ServerConfig* config, QObject* parent = nullptr);
    ~SessionManager() override;

    // Takes over an admitted socket.
    // tcp: the connection under socket, or null (see FrameWriter).
    void createSession(QWebSocket* socket, QTcpSocket* tcp);
    // Live sessions, including those stopped but not yet destroyed.
    int sessionCount() const { return sessions.size(); }
    // The first free port; a freed port goes to the back of the queue.
    uint16_t takePort();

public slots:
    void shutdown();
    void destroySession(int64_t id);

signals:
    void closedSession(int connections);

private:
    int createdCount = 0;
    const ServerConfig* config;
    QHash<int64_t, std::shared_ptr<Session>> sessions;
    QList<uint16_t> freePorts;
    int64_t nextId = 0;
};

} // namespace tidecast
