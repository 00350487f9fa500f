#pragma once

#include <QAbstractEventDispatcher>
#include <QHash>

#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

class QSocketNotifier;

namespace tidecast {

// The main thread's event dispatcher over epoll. Qt's own polls every socket
// notifier at every pass of the loop, so with many sessions each packet cost
// a look at every connection; here a pass costs what is ready.
class EpollEventDispatcher : public QAbstractEventDispatcher {
    Q_OBJECT
public:
    explicit EpollEventDispatcher(QObject* parent = nullptr);
    ~EpollEventDispatcher() override;

    bool processEvents(QEventLoop::ProcessEventsFlags flags) override;
    bool hasPendingEvents() override;

    void registerSocketNotifier(QSocketNotifier* notifier) override;
    void unregisterSocketNotifier(QSocketNotifier* notifier) override;

    void registerTimer(int timerId, int interval, Qt::TimerType timerType, QObject* object) override;
    bool unregisterTimer(int timerId) override;
    bool unregisterTimers(QObject* object) override;
    QList<TimerInfo> registeredTimers(QObject* object) const override;
    int remainingTime(int timerId) override;

    // Runs on every pass of the loop, right after the posted events: work
    // that other threads hand over with a bare wakeUp().
    void setPassHook(std::function<void()> hook);

    void wakeUp() override;
    void interrupt() override;
    void flush() override;

private:
    struct Watch {
        QSocketNotifier* read = nullptr;
        QSocketNotifier* write = nullptr;
        QSocketNotifier* exception = nullptr;
        uint32_t applied = 0; // the events the epoll set holds for the descriptor
        bool refused = false; // epoll would not take it: left out while it stays watched
    };
    struct Timer {
        int id;
        int interval;
        Qt::TimerType type;
        QObject* object;
        int64_t due; // steady clock, nanoseconds
        bool firing;
    };

    // Notifiers go on and off around every write of a socket: the epoll set
    // follows only before a wait, once per descriptor that changed.
    void markChanged(int fd);
    void applyChanges();
    void setEvents(int fd, Watch& watch, uint32_t events);
    // Milliseconds until the next timer is due, -1 without timers.
    int timerWait() const;
    // A wait that no descriptor but the wake-up ends, so that descriptors
    // staying ready cannot turn a pass without socket notifiers into a spin.
    void waitForWakeUp(int timeout);
    bool activateTimers();

    int epollFd = -1;
    // The wake-up alone, for passes that leave the socket notifiers out.
    int wakeEpollFd = -1;
    int wakeFd = -1;
    std::atomic<bool> wakeUpPending{false};
    std::atomic<bool> interrupted{false};
    std::function<void()> passHook;
    QHash<int, Watch> watches;
    std::vector<int> changed;
    std::vector<Timer> timers;
};

} // namespace tidecast
