#include "epolldispatcher.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QtDebug>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <utility>

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

// QtCore's own count of posted events, which QEventDispatcherUNIX answers
// hasPendingEvents() with. Qt 5.15 declares it in no public header and offers
// no public equivalent, but exports it (Q_CORE_EXPORT), so it is declared here.
extern uint qGlobalPostedEventsCount();

namespace tidecast {

namespace {

int64_t steadyNanoseconds()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

const int maxEvents = 256;

// When a periodic timer that was due at `due` fires at `now`, its next due
// time (all in nanoseconds): one interval on, keeping its phase, unless that
// is not after now; then one interval from now, so that a timer late by an
// interval or more fires once, not once per interval missed.
int64_t nextTimerDue(int64_t due, int64_t interval, int64_t now)
{
    const int64_t next = due + interval;
    return next > now ? next : now + interval;
}

} // namespace

EpollEventDispatcher::EpollEventDispatcher(QObject* parent) : QAbstractEventDispatcher(parent)
{
    epollFd = epoll_create1(EPOLL_CLOEXEC);
    wakeEpollFd = epoll_create1(EPOLL_CLOEXEC);
    wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (epollFd < 0 || wakeEpollFd < 0 || wakeFd < 0)
        qFatal("epoll event dispatcher: %s", strerror(errno));
    // Edge-triggered: every write is reported once, so the count never needs
    // reading (it cannot reach its limit at one write per wake-up).
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLET;
    ev.data.fd = wakeFd;
    if (epoll_ctl(epollFd, EPOLL_CTL_ADD, wakeFd, &ev) != 0 || epoll_ctl(wakeEpollFd, EPOLL_CTL_ADD, wakeFd, &ev) != 0)
        qFatal("epoll event dispatcher: %s", strerror(errno));
}

EpollEventDispatcher::~EpollEventDispatcher()
{
    close(wakeFd);
    close(wakeEpollFd);
    close(epollFd);
}

namespace {

uint32_t eventsOf(const QSocketNotifier* read, const QSocketNotifier* write, const QSocketNotifier* exception)
{
    return (read ? uint32_t(EPOLLIN) : 0u) | (write ? uint32_t(EPOLLOUT) : 0u) | (exception ? uint32_t(EPOLLPRI) : 0u);
}

} // namespace

void EpollEventDispatcher::setEvents(int fd, Watch& watch, uint32_t events)
{
    epoll_event ev{};
    ev.events = events;
    ev.data.fd = fd;
    // The other operation when the set knows the descriptor otherwise: one
    // closed while watched and reused since, or one it never saw.
    const int op = watch.applied ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
    int result = epoll_ctl(epollFd, op, fd, &ev);
    if (result != 0 && (errno == ENOENT || errno == EEXIST))
        result = epoll_ctl(epollFd, op == EPOLL_CTL_MOD ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, fd, &ev);
    if (result != 0) {
        // A descriptor epoll cannot watch (a regular file, one closed already)
        // or no room for it: its notifiers never fire, and it is not tried
        // again until they have all gone.
        qWarning("epoll event dispatcher: descriptor %d cannot be watched: %s", fd, strerror(errno));
        epoll_ctl(epollFd, EPOLL_CTL_DEL, fd, nullptr);
        watch.applied = 0;
        watch.refused = true;
        return;
    }
    watch.applied = events;
}

void EpollEventDispatcher::markChanged(int fd)
{
    if (std::find(changed.begin(), changed.end(), fd) == changed.end())
        changed.push_back(fd);
}

void EpollEventDispatcher::applyChanges()
{
    for (int fd : changed) {
        const auto it = watches.find(fd);
        if (it == watches.end())
            continue;
        Watch& watch = it.value();
        const uint32_t wanted = eventsOf(watch.read, watch.write, watch.exception);
        if (wanted && wanted != watch.applied && !watch.refused)
            setEvents(fd, watch, wanted);
    }
    changed.clear();
}

void EpollEventDispatcher::registerSocketNotifier(QSocketNotifier* notifier)
{
    const int fd = int(notifier->socket());
    Watch& watch = watches[fd];
    const bool first = !eventsOf(watch.read, watch.write, watch.exception);
    switch (notifier->type()) {
    case QSocketNotifier::Read:
        watch.read = notifier;
        break;
    case QSocketNotifier::Write:
        watch.write = notifier;
        break;
    case QSocketNotifier::Exception:
        watch.exception = notifier;
        break;
    }
    // A descriptor's first notifier goes into the set at once; changes to a
    // descriptor that stays watched wait for the next wait.
    if (first)
        setEvents(fd, watch, eventsOf(watch.read, watch.write, watch.exception));
    else
        markChanged(fd);
}

void EpollEventDispatcher::unregisterSocketNotifier(QSocketNotifier* notifier)
{
    const int fd = int(notifier->socket());
    auto it = watches.find(fd);
    if (it == watches.end())
        return;
    Watch& watch = it.value();
    if (watch.read == notifier)
        watch.read = nullptr;
    if (watch.write == notifier)
        watch.write = nullptr;
    if (watch.exception == notifier)
        watch.exception = nullptr;
    // Its last one leaves the set at once: the descriptor may be closed and
    // its number reused right after.
    if (!eventsOf(watch.read, watch.write, watch.exception)) {
        epoll_ctl(epollFd, EPOLL_CTL_DEL, fd, nullptr);
        watches.erase(it);
        return;
    }
    markChanged(fd);
}

void EpollEventDispatcher::registerTimer(int timerId, int interval, Qt::TimerType timerType, QObject* object)
{
    timers.push_back(
        Timer{timerId, interval, timerType, object, steadyNanoseconds() + int64_t(interval) * 1000000, false});
}

bool EpollEventDispatcher::unregisterTimer(int timerId)
{
    const auto it = std::find_if(timers.begin(), timers.end(), [timerId](const Timer& t) { return t.id == timerId; });
    if (it == timers.end())
        return false;
    timers.erase(it);
    return true;
}

bool EpollEventDispatcher::unregisterTimers(QObject* object)
{
    const auto end = std::remove_if(timers.begin(), timers.end(), [object](const Timer& t) { return t.object == object; });
    const bool any = end != timers.end();
    timers.erase(end, timers.end());
    return any;
}

QList<QAbstractEventDispatcher::TimerInfo> EpollEventDispatcher::registeredTimers(QObject* object) const
{
    QList<TimerInfo> list;
    for (const Timer& t : timers) {
        if (t.object == object)
            list.append(TimerInfo(t.id, t.interval, t.type));
    }
    return list;
}

int EpollEventDispatcher::remainingTime(int timerId)
{
    for (const Timer& t : timers) {
        if (t.id == timerId)
            return int(std::max<int64_t>(0, (t.due - steadyNanoseconds()) / 1000000));
    }
    return -1;
}

int EpollEventDispatcher::timerWait() const
{
    if (timers.empty())
        return -1;
    int64_t next = INT64_MAX;
    for (const Timer& t : timers)
        next = std::min(next, t.firing ? INT64_MAX : t.due);
    if (next == INT64_MAX)
        return -1;
    // Rounded up: waking a little early would only mean another wait.
    const int64_t wait = (next - steadyNanoseconds() + 999999) / 1000000;
    return int(std::min<int64_t>(std::max<int64_t>(wait, 0), INT_MAX));
}

bool EpollEventDispatcher::activateTimers()
{
    const int64_t now = steadyNanoseconds();
    std::vector<int> due;
    for (const Timer& t : timers) {
        if (!t.firing && t.due <= now)
            due.push_back(t.id);
    }
    for (int id : due) {
        // A timer event may stop or start any timer, this one included.
        auto it = std::find_if(timers.begin(), timers.end(), [id](const Timer& t) { return t.id == id; });
        if (it == timers.end() || it->firing)
            continue;
        it->due = nextTimerDue(it->due, int64_t(it->interval) * 1000000, now);
        it->firing = true;
        QObject* object = it->object;
        QTimerEvent event(id);
        QCoreApplication::sendEvent(object, &event);
        it = std::find_if(timers.begin(), timers.end(), [id](const Timer& t) { return t.id == id; });
        if (it != timers.end())
            it->firing = false;
    }
    return !due.empty();
}

bool EpollEventDispatcher::processEvents(QEventLoop::ProcessEventsFlags flags)
{
    interrupted.store(false);
    emit awake();
    // The flag is cleared first: an event posted from here on writes the
    // eventfd again and ends the wait below at once; one posted before is
    // sent right now.
    wakeUpPending.store(false);
    QCoreApplication::sendPostedEvents();
    if (passHook)
        passHook();

    const bool wait = (flags & QEventLoop::WaitForMoreEvents) && !interrupted.load();
    int timeout = 0;
    if (wait) {
        timeout = (flags & QEventLoop::X11ExcludeTimers) ? -1 : timerWait();
        emit aboutToBlock();
    }
    applyChanges();
    epoll_event events[maxEvents];
    int ready = 0;
    if (flags & QEventLoop::ExcludeSocketNotifiers) {
        waitForWakeUp(timeout);
    } else {
        ready = epoll_wait(epollFd, events, maxEvents, timeout);
        if (ready < 0 && errno != EINTR)
            qWarning("epoll_wait: %s", strerror(errno));
    }
    if (wait)
        emit awake();

    bool handled = false;
    if (!(flags & QEventLoop::ExcludeSocketNotifiers)) {
        for (int i = 0; i < ready; ++i) {
            const int fd = events[i].data.fd;
            if (fd == wakeFd)
                continue;
            const uint32_t got = events[i].events;
            const bool failed = got & (EPOLLERR | EPOLLHUP);
            // Looked up at each step: a notifier's handler may end or replace any other.
            const QSocketNotifier::Type order[] = {QSocketNotifier::Exception, QSocketNotifier::Read,
                                                   QSocketNotifier::Write};
            for (QSocketNotifier::Type type : order) {
                const auto it = watches.constFind(fd);
                if (it == watches.constEnd())
                    break;
                QSocketNotifier* notifier = nullptr;
                if (type == QSocketNotifier::Read && (got & EPOLLIN || failed))
                    notifier = it->read;
                else if (type == QSocketNotifier::Write && (got & EPOLLOUT || failed))
                    notifier = it->write;
                else if (type == QSocketNotifier::Exception && got & EPOLLPRI)
                    notifier = it->exception;
                if (!notifier)
                    continue;
                QEvent event(QEvent::SockAct);
                QCoreApplication::sendEvent(notifier, &event);
                handled = true;
            }
        }
    }
    if (!(flags & QEventLoop::X11ExcludeTimers))
        handled = activateTimers() || handled;
    return handled;
}

void EpollEventDispatcher::waitForWakeUp(int timeout)
{
    // The wake-up set has kept a report of every write since it was last
    // waited on: that one is taken first, and a wake-up asked since this pass
    // began (its flag set before its write) ends the wait at once.
    epoll_event event;
    if (epoll_wait(wakeEpollFd, &event, 1, 0) < 0 && errno != EINTR)
        qWarning("epoll_wait: %s", strerror(errno));
    if (timeout == 0 || wakeUpPending.load())
        return;
    if (epoll_wait(wakeEpollFd, &event, 1, timeout) < 0 && errno != EINTR)
        qWarning("epoll_wait: %s", strerror(errno));
}

bool EpollEventDispatcher::hasPendingEvents()
{
    return qGlobalPostedEventsCount() > 0;
}

void EpollEventDispatcher::setPassHook(std::function<void()> hook)
{
    passHook = std::move(hook);
}

void EpollEventDispatcher::wakeUp()
{
    if (wakeUpPending.exchange(true))
        return;
    const uint64_t one = 1;
    ssize_t n = write(wakeFd, &one, sizeof one);
    (void)n;
}

void EpollEventDispatcher::interrupt()
{
    interrupted.store(true);
    wakeUp();
}

void EpollEventDispatcher::flush() {}

} // namespace tidecast
