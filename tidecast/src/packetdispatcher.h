#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

#include <atomic>

namespace tidecast {

// Tells the main thread that readers have queued packets, for all sessions
// at once. While a dispatch is pending a reader's wake() is one atomic
// exchange, and dispatches come at most every few milliseconds, so under load
// one pass of the event loop hands over many packets instead of one.
class PacketDispatcher : public QObject {
    Q_OBJECT
public:
    explicit PacketDispatcher(QObject* parent = nullptr);

    // From any thread, after a packet has been queued.
    void wake();
    // On the main thread, between pieces of work that hold the event loop:
    // the dispatch that is due, now.
    void dispatchIfDue();

signals:
    // On the main thread: every session hands its queued packets to its client.
    void dispatch();

private:
    void schedule();
    void onTimeout();

    std::atomic<bool> pending{false};
    QTimer timer;
    QElapsedTimer sinceDispatch;
};

} // namespace tidecast
