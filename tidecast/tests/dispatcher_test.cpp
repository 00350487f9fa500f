// The main thread's epoll event loop: posted events, socket notifiers and
// timers as Qt's own loop delivers them.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include "epolldispatcher.h"
#include "readylist.h"

namespace {

// Ends the loop with a failure instead of hanging when what it waits for never comes.
void guard(int ms)
{
    QTimer::singleShot(ms, qApp, [] {
        ADD_FAILURE() << "the loop was not woken";
        QCoreApplication::exit(1);
    });
}

} // namespace

TEST(EpollEventDispatcher, EventsPostedFromAnotherThreadAllWakeTheLoop)
{
    // Each post after the first may find a wake-up still pending: none may be lost.
    QObject receiver;
    static const int count = 200000;
    int delivered = 0;
    std::thread poster([&] {
        for (int i = 0; i < count; ++i) {
            QMetaObject::invokeMethod(&receiver, [&delivered] {
                if (++delivered == count)
                    QCoreApplication::exit(0);
            }, Qt::QueuedConnection);
            if (i % 64 == 0)
                std::this_thread::yield();
        }
    });
    guard(60000);
    EXPECT_EQ(QCoreApplication::exec(), 0);
    poster.join();
    EXPECT_EQ(delivered, count);
}

TEST(EpollEventDispatcher, SocketNotifiersFollowTheirSocketAndTheirSwitch)
{
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, pair), 0);
    QSocketNotifier readable(pair[0], QSocketNotifier::Read);
    QSocketNotifier writable(pair[0], QSocketNotifier::Write);
    int reads = 0, writes = 0;
    QObject::connect(&writable, &QSocketNotifier::activated, [&] {
        ++writes;
        // Off again: a write notifier that stays on fires at every pass.
        writable.setEnabled(false);
        ASSERT_EQ(write(pair[1], "x", 1), 1);
    });
    QObject::connect(&readable, &QSocketNotifier::activated, [&] {
        char c;
        ASSERT_EQ(read(pair[0], &c, 1), 1);
        if (++reads == 1) {
            // Off and on again while data waits: it fires once more.
            readable.setEnabled(false);
            ASSERT_EQ(write(pair[1], "y", 1), 1);
            readable.setEnabled(true);
        } else {
            QCoreApplication::exit(0);
        }
    });
    guard(60000);
    EXPECT_EQ(QCoreApplication::exec(), 0);
    EXPECT_EQ(writes, 1);
    EXPECT_EQ(reads, 2);
    close(pair[0]);
    close(pair[1]);
}

TEST(EpollEventDispatcher, ADescriptorNumberReusedWithinAPassIsWatched)
{
    // A notifier's end and its descriptor's close, then a new descriptor with
    // the same number and a notifier for it, all before the loop waits again.
    int first[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, first), 0);
    auto* old = new QSocketNotifier(first[0], QSocketNotifier::Read);
    std::unique_ptr<QSocketNotifier> fresh;
    int second[2] = {-1, -1};
    bool fired = false;
    QTimer::singleShot(0, [&] {
        delete old;
        close(first[0]);
        close(first[1]);
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, second), 0);
        ASSERT_EQ(second[0], first[0]);
        fresh = std::make_unique<QSocketNotifier>(second[0], QSocketNotifier::Read);
        QObject::connect(fresh.get(), &QSocketNotifier::activated, [&] {
            fired = true;
            QCoreApplication::exit(0);
        });
        ASSERT_EQ(write(second[1], "z", 1), 1);
    });
    guard(60000);
    EXPECT_EQ(QCoreApplication::exec(), 0);
    EXPECT_TRUE(fired);
    fresh.reset();
    close(second[0]);
    close(second[1]);
}

TEST(EpollEventDispatcher, TimersFireAndStop)
{
    QTimer repeating;
    int ticks = 0;
    QObject::connect(&repeating, &QTimer::timeout, [&] {
        if (++ticks == 3) {
            repeating.stop();
            QTimer::singleShot(30, [] { QCoreApplication::exit(0); });
        }
    });
    repeating.start(5);
    const int remaining = QAbstractEventDispatcher::instance()->remainingTime(repeating.timerId());
    EXPECT_GE(remaining, 0);
    EXPECT_LE(remaining, 5);
    guard(60000);
    EXPECT_EQ(QCoreApplication::exec(), 0);
    EXPECT_EQ(ticks, 3);
    EXPECT_EQ(QAbstractEventDispatcher::instance()->remainingTime(repeating.timerId()), -1);
}

TEST(EpollEventDispatcher, APeriodicTimerLateByAnIntervalOrMoreFiresOnce)
{
    // The loop held up from the time the timer is next due, for 1.5 and for 3
    // of its intervals: it fires once right after, then an interval later,
    // not again at once for the runs it missed.
    using Clock = std::chrono::steady_clock;
    const std::chrono::milliseconds interval(200);
    for (const double late : {1.5, 3.0}) {
        QTimer timer;
        timer.setTimerType(Qt::PreciseTimer);
        std::vector<Clock::time_point> fired;
        Clock::time_point blockEnd;
        QObject::connect(&timer, &QTimer::timeout, [&] {
            fired.push_back(Clock::now());
            if (fired.size() == 1) {
                auto* loop = QAbstractEventDispatcher::instance();
                const std::chrono::milliseconds left(loop->remainingTime(timer.timerId()));
                const auto due = fired[0] + left;
                std::this_thread::sleep_until(due + late * interval);
                blockEnd = Clock::now();
            } else if (fired.size() == 3) {
                timer.stop();
                QCoreApplication::exit(0);
            }
        });
        QTimer limit;
        limit.setSingleShot(true);
        QObject::connect(&limit, &QTimer::timeout, [] {
            ADD_FAILURE() << "the timer stopped firing";
            QCoreApplication::exit(1);
        });
        limit.start(60000);
        timer.start(interval);
        EXPECT_EQ(QCoreApplication::exec(), 0) << late;
        ASSERT_EQ(fired.size(), 3u) << late;
        const auto ms = [](Clock::duration d) {
            return std::chrono::duration<double, std::milli>(d).count();
        };
        const double i = double(interval.count());
        // The missed runs would come at once; the upper bounds are loose, as a
        // loaded machine may run the loop late too, and only catch a run skipped.
        EXPECT_LT(ms(fired[1] - blockEnd), i) << "the late run, " << late << " late";
        EXPECT_GE(ms(fired[2] - fired[1]), 0.9 * i) << "the next run, " << late << " late";
        EXPECT_LT(ms(fired[2] - fired[1]), 1.9 * i) << "the next run, " << late << " late";
    }
}

TEST(EpollEventDispatcher, ADescriptorEpollRefusesIsLoggedOnceAndLeftOut)
{
    static int refusals;
    refusals = 0;
    const QtMessageHandler previous = qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString& m) {
        if (m.contains(QLatin1String("cannot be watched")))
            ++refusals;
    });
    // A regular file: epoll takes no such descriptor.
    const int file = memfd_create("dispatcher-test", MFD_CLOEXEC);
    ASSERT_GE(file, 0);
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, pair), 0);
    int fileEvents = 0;
    bool socketFired = false;
    {
        QSocketNotifier read(file, QSocketNotifier::Read);
        QSocketNotifier write(file, QSocketNotifier::Write);
        QObject::connect(&read, &QSocketNotifier::activated, [&] { ++fileEvents; });
        QObject::connect(&write, &QSocketNotifier::activated, [&] { ++fileEvents; });
        QSocketNotifier other(pair[0], QSocketNotifier::Read);
        QObject::connect(&other, &QSocketNotifier::activated, [&] {
            socketFired = true;
            QCoreApplication::exit(0);
        });
        // Changes while one of its notifiers stays on are not tried again.
        QTimer::singleShot(0, [&] {
            write.setEnabled(false);
            write.setEnabled(true);
            QTimer::singleShot(0, [&] { ASSERT_EQ(::write(pair[1], "x", 1), 1); });
        });
        guard(60000);
        EXPECT_EQ(QCoreApplication::exec(), 0);
    }
    qInstallMessageHandler(previous);
    EXPECT_TRUE(socketFired);
    EXPECT_EQ(fileEvents, 0);
    EXPECT_EQ(refusals, 1);
    close(file);
    close(pair[0]);
    close(pair[1]);
}

TEST(EpollEventDispatcher, APassWithoutSocketNotifiersWaitsDespiteReadySockets)
{
    QCoreApplication::sendPostedEvents();
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, pair), 0);
    ASSERT_EQ(write(pair[1], "x", 1), 1); // stays unread: readable at every pass
    QSocketNotifier readable(pair[0], QSocketNotifier::Read);
    int reads = 0;
    QObject::connect(&readable, &QSocketNotifier::activated, [&] { ++reads; });

    // The wait ends with an event posted from another thread once it has begun.
    QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance();
    QObject receiver;
    std::atomic<bool> posted{false};
    std::thread poster;
    const auto blocking = QObject::connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, [&] {
        if (poster.joinable())
            return;
        poster = std::thread([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            posted.store(true);
            QMetaObject::invokeMethod(&receiver, [] {}, Qt::QueuedConnection);
        });
    });
    int passes = 0;
    while (!posted.load() && passes < 10) {
        dispatcher->processEvents(QEventLoop::ExcludeSocketNotifiers | QEventLoop::WaitForMoreEvents);
        ++passes;
    }
    const bool waited = posted.load();
    QObject::disconnect(blocking);
    if (poster.joinable())
        poster.join();
    EXPECT_TRUE(waited) << passes << " passes did not wait";
    EXPECT_EQ(reads, 0);
    // A pass that takes the notifiers delivers the socket's readiness.
    dispatcher->processEvents(QEventLoop::AllEvents);
    EXPECT_EQ(reads, 1);
    close(pair[0]);
    close(pair[1]);
}

// Readers' wakes through the ready list: each reader queues, then posts its
// target only when the main thread has taken all before (as the packet queue
// tells it); a post that finds others waiting sends no wake-up of its own,
// and still none may be lost, nor reach an owner that has gone.
TEST(ReadyList, EveryPostedTargetIsWokenOnTheLoop)
{
    struct Reader {
        std::atomic<int> queued{0};
        std::atomic<bool> announced{false};
        int taken = 0; // main thread
        std::shared_ptr<tidecast::ReadyList::Target> target;
    };
    static const int readers = 8;
    static const int items = 20000;
    std::vector<Reader> state(readers);
    int done = 0;
    for (Reader& r : state) {
        r.target = std::make_shared<tidecast::ReadyList::Target>([&r, &done] {
            r.announced.store(false);
            const int now = r.queued.load();
            if (r.taken < items && now == items && ++done == readers)
                QCoreApplication::exit(0);
            r.taken = now;
        });
    }
    auto gone = std::make_shared<tidecast::ReadyList::Target>([] { ADD_FAILURE() << "a disarmed target was woken"; });
    tidecast::ReadyList::instance().post(gone);
    gone->disarm();

    std::vector<std::thread> threads;
    for (Reader& r : state) {
        threads.emplace_back([&r] {
            for (int i = 0; i < items; ++i) {
                r.queued.fetch_add(1);
                if (!r.announced.exchange(true))
                    tidecast::ReadyList::instance().post(r.target);
                if (i % 64 == 0)
                    std::this_thread::yield();
            }
        });
    }
    guard(60000);
    EXPECT_EQ(QCoreApplication::exec(), 0);
    for (std::thread& t : threads)
        t.join();
    for (const Reader& r : state)
        EXPECT_EQ(r.taken, items);
}

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    auto* dispatcher = new tidecast::EpollEventDispatcher;
    dispatcher->setPassHook([] { tidecast::ReadyList::instance().run(); });
    tidecast::ReadyList::instance().attach(dispatcher);
    QCoreApplication::setEventDispatcher(dispatcher);
    QCoreApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
