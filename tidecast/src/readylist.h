#pragma once

#include <QObject>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

class QAbstractEventDispatcher;

namespace tidecast {

// Wakes the main thread for the sessions whose readers have queued messages:
// a reader posts its session's wake here, and one wake-up of the main
// thread's event loop runs every wake posted until then, without an event
// per packet. Run from an EpollEventDispatcher's wake-up hook; under any
// other event loop each first wake posts one queued call.
class ReadyList {
public:
    using Wake = std::function<void()>;
    // A wake for the main thread, kept by its owner there; disarm() before
    // the owner goes makes a posted one do nothing.
    class Target {
    public:
        explicit Target(Wake wake) : wake(std::move(wake)) {}
        void disarm() { wake = nullptr; }

    private:
        friend class ReadyList;
        Wake wake; // main thread only
    };

    static ReadyList& instance();

    // On the main thread, before any session starts: wake-ups of this
    // dispatcher end with run().
    void attach(QAbstractEventDispatcher* dispatcher);
    // From any thread.
    void post(const std::shared_ptr<Target>& target);
    // On the main thread: the wakes posted so far.
    void run();

private:
    std::mutex lock;
    std::vector<std::shared_ptr<Target>> posted;
    std::vector<std::shared_ptr<Target>> running;
    std::atomic<bool> pending{false};
    std::atomic<QAbstractEventDispatcher*> dispatcher{nullptr};
    bool inRun = false;
};

} // namespace tidecast
