#include "sessionmanager.h"

#include <QMetaType>

#include "serverconfig.h"
#include "session.h"

namespace tidecast {

SessionManager::SessionManager(const ServerConfig* config, QObject* parent) : QObject(parent), config(config)
{
    qRegisterMetaType<int64_t>("int64_t");
    const ServerConfig::PortRange range = config->portRange();
    for (uint32_t port = range.first; port <= range.last; ++port)
        freePorts.append(uint16_t(port));
}

SessionManager::~SessionManager()
{
    // Each session's destructor waits for whatever of its producer and relay is left.
    sessions.clear();
}

uint16_t SessionManager::takePort()
{
    return freePorts.takeFirst();
}

void SessionManager::createSession(QWebSocket* socket, QTcpSocket* tcp)
{
    const uint16_t port = takePort();
    std::shared_ptr<Session> session(new Session(nextId, socket, tcp, config, port));
    connect(session.get(), &Session::finished, this, &SessionManager::destroySession, Qt::QueuedConnection);
    session->start();
    sessions.insert(nextId, session);
    ++createdCount;
    ++nextId;
}

void SessionManager::destroySession(int64_t id)
{
    const auto it = sessions.find(id);
    if (it == sessions.end())
        return;
    freePorts.append(it.value()->port());
    // Taken out first: the session must not be found while it is being destroyed.
    std::shared_ptr<Session> session = it.value();
    sessions.erase(it);
    session.reset();
    emit closedSession(createdCount);
}

void SessionManager::shutdown()
{
    // A copy: stop() may reach destroySession only through the event loop,
    // but the list must not change under the loop either way.
    const auto live = sessions.values();
    for (const auto& session : live)
        session->stop();
    createdCount = 0;
}

} // namespace tidecast
