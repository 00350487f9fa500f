// The tick thread's schedule, the timeline's read-position rules and the
// timing utilities.
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "clockadjustmentdetector.h"
#include "libshm.h"
#include "multimediathread.h"
#include "opsratecounter.h"
#include "shmchannel.h"
#include "testutil.h"
#include "videotimeline.h"

extern "C" {
#include <libavutil/time.h>
}

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

MediaSource::VideoStatus status(QVector<qint64> timestamps, qint64 interval, qint64 jitter = 0)
{
    MediaSource::VideoStatus s;
    s.timestamps = std::move(timestamps);
    s.frameInterval = interval;
    s.intervalJitter = jitter;
    return s;
}

TEST(VideoTimelineRules, ReadOffsetDepth)
{
    const qint64 now = 1000000000;
    struct Case {
        qint64 newestAge, interval, jitter, syncOffset;
        int minDepth;
        qint64 expected;
    };
    const Case cases[] = {
        {10000, 40000, 5000, 0, 1, 10000 + 2 * 40000},         // jitter above a tenth: one frame more
        {10000, 40000, 3000, 0, 1, 10000 + 1 * 40000},
        {10000, 40000, 4000, 0, 1, 10000 + 1 * 40000},         // exactly a tenth is not above
        {10000, 40000, 0, 200000, 1, 10000 + 4 * 40000},       // audio 200 ms behind: 170 ms
        {10000, 40000, 0, 30000, 1, 10000 + 1 * 40000},        // audio lag below the minimum depth
        {10000, 40000, 5000, 90000, 2, 10000 + 3 * 40000},     // computed depth 2 is not above min 2
        {10000, 40000, 0, 130000, 2, 10000 + 3 * 40000},
        {10000, 1000, 0, 200000, 1, 10000 + 1 * 1000},         // intervals of 1 ms and less: no audio depth
        {-40000, 40000, 0, 0, 1, 1},                            // 0 means "not computed": stored as 1
        {0, 40000, 0, 0, 0, 1},
    };
    for (const Case& c : cases) {
        const auto s = status({now - c.newestAge - c.interval, now - c.newestAge}, c.interval, c.jitter);
        EXPECT_EQ(VideoTimeline::readOffsetFor(now, s, c.syncOffset, c.minDepth), c.expected)
            << "age " << c.newestAge << " interval " << c.interval << " jitter " << c.jitter << " sync "
            << c.syncOffset << " min " << c.minDepth;
    }
}

TEST(VideoTimelineRules, NextTimestamp)
{
    const qint64 now = 1000000000;
    // Frames every 40 ms up to 10 ms ago.
    QVector<qint64> at25;
    for (int i = 9; i >= 0; i--)
        at25 << now - 10000 - i * 40000;
    const auto s25 = status(at25, 40000);

    qint64 offset = 0;
    // Fewer than two frames: the wall clock less the offset, nothing computed.
    EXPECT_EQ(VideoTimeline::nextTimestamp(now, status({now}, 40000), 50, 1, 1, 0, offset), now);
    EXPECT_EQ(offset, 0);
    // First computation: newest less one interval.
    EXPECT_EQ(VideoTimeline::nextTimestamp(now, s25, 50, 1, 1, 0, offset), now - 50000);
    EXPECT_EQ(offset, 50000);

    // 25 fps source, 50 fps output: half a frame per tick, never re-centred,
    // even halfway between two frames.
    offset = 30000; // now - offset lies halfway between the frames at -50 ms and -10 ms
    EXPECT_EQ(VideoTimeline::nextTimestamp(now, s25, 50, 1, 1, 0, offset), now - 30000);
    EXPECT_EQ(offset, 30000);

    // 30 fps source and output: x = 0, so halfway between frames re-centres.
    QVector<qint64> at30;
    for (int i = 9; i >= 0; i--)
        at30 << now - 5000 - i * 33333;
    const auto s30 = status(at30, 33333);
    const qint64 middle = now - 5000 - 33333 / 2; // halfway between the two newest frames
    offset = now - middle;
    EXPECT_EQ(VideoTimeline::nextTimestamp(now, s30, 30, 1, 1, 0, offset), now - (5000 + 33333));
    EXPECT_EQ(offset, 5000 + 33333);
    // Within max(3333, 2000) / 2 of the middle still counts; farther does not.
    offset = now - (middle + 1600);
    VideoTimeline::nextTimestamp(now, s30, 30, 1, 1, 0, offset);
    EXPECT_EQ(offset, 5000 + 33333);
    offset = now - (middle + 1700);
    EXPECT_EQ(VideoTimeline::nextTimestamp(now, s30, 30, 1, 1, 0, offset), middle + 1700);
    EXPECT_EQ(offset, now - (middle + 1700));
    // 30000/1001 output against a 30 fps source is close to a whole frame too.
    offset = now - middle;
    VideoTimeline::nextTimestamp(now, s30, 30000, 1001, 1, 0, offset);
    EXPECT_EQ(offset, 5000 + 33333);
    // Past the newest or before the oldest frame: left as it is.
    offset = 1000;
    EXPECT_EQ(VideoTimeline::nextTimestamp(now, s30, 30, 1, 1, 0, offset), now - 1000);
    offset = 10 * 33333 + 20000;
    EXPECT_EQ(VideoTimeline::nextTimestamp(now, s30, 30, 1, 1, 0, offset), now - offset);
    // A source without a frame interval does not divide by zero.
    offset = 30000;
    EXPECT_EQ(VideoTimeline::nextTimestamp(now, status(at25, 0), 50, 1, 1, 0, offset), now - 30000);
    EXPECT_EQ(VideoTimeline::nextTimestamp(now, s25, 0, 1, 1, 0, offset), now - 30000);
}

// Tick times of a thread running at `fps` for `run`, with an optional stall.
std::vector<Clock::time_point> ticks(int fps, std::chrono::milliseconds run, int stallAt = -1,
                                     std::chrono::milliseconds stall = 0ms)
{
    std::vector<Clock::time_point> times;
    times.reserve(1000);
    std::mutex m;
    MultimediaThread thread;
    QObject::connect(&thread, &MultimediaThread::tick, [&] {
        std::lock_guard<std::mutex> lock(m);
        times.push_back(Clock::now());
        if (int(times.size()) == stallAt + 1)
            std::this_thread::sleep_for(stall);
    });
    thread.start(1, fps);
    std::this_thread::sleep_for(run + 50ms);
    EXPECT_TRUE(thread.stop());
    std::lock_guard<std::mutex> lock(m);
    std::vector<Clock::time_point> within;
    for (auto t : times)
        if (!times.empty() && t - times.front() < run)
            within.push_back(t);
    return within;
}

TEST(MultimediaThread, TicksOnAnAbsoluteSchedule)
{
    const auto t = ticks(100, 2000ms);
    EXPECT_NEAR(double(t.size()), 200, 2);
}

TEST(MultimediaThread, MissedTicksAreSkippedNotBursted)
{
    const auto t = ticks(100, 2000ms, 50, 100ms); // stalls for ten periods at tick 50
    // The stalled periods are dropped, not made up later (a late machine may drop more).
    EXPECT_LE(t.size(), 200u - 9 + 2);
    EXPECT_GE(t.size(), 200u - 9 - 20);
    // After the stall one tick follows at once, then the schedule goes on: the
    // next slot may be close, but the missed ten never come as a burst.
    ASSERT_GT(t.size(), 60u);
    const auto resumed = t[51];
    int burst = 0;
    for (size_t i = 52; i < t.size() && t[i] - resumed < 25ms; i++)
        burst++;
    EXPECT_LE(burst, 2);
    EXPECT_GE(resumed - t[50], 95ms);
}

TEST(MultimediaThread, StartAndStopRules)
{
    testutil::ensureApplication();
    MultimediaThread unconnected;
    unconnected.start(1, 100);
    EXPECT_FALSE(unconnected.isRunning()) << "nobody listens to tick()";
    EXPECT_TRUE(unconnected.stop());

    MultimediaThread thread;
    thread.setObjectName("VT probe");
    std::atomic<int> count{0};
    QString name;
    QThread::Priority priority = QThread::InheritPriority;
    std::atomic<bool> slowTick{false}, slowDone{false};
    QObject::connect(&thread, &MultimediaThread::tick, [&] {
        if (count++ == 0) {
            name = QThread::currentThread()->objectName();
            priority = QThread::currentThread()->priority();
        }
        if (slowTick) {
            std::this_thread::sleep_for(300ms);
            slowDone = true;
        }
    });
    for (auto period : {std::make_pair(0, 1), std::make_pair(1, 0), std::make_pair(-1, 25)}) {
        thread.start(period.first, period.second);
        EXPECT_FALSE(thread.isRunning()) << period.first << "/" << period.second;
    }
    thread.start(1, 100);
    EXPECT_TRUE(thread.isRunning());
    thread.start(1, 1); // a second start changes nothing
    std::this_thread::sleep_for(200ms);
    EXPECT_GT(count.load(), 10);
    EXPECT_EQ(name, "VT probe");
    EXPECT_EQ(priority, QThread::HighPriority);

    // A tick that overruns the stop's wait: stop reports it, and returns only
    // once the worker has ended.
    slowTick = true;
    std::this_thread::sleep_for(30ms);
    EXPECT_FALSE(thread.stop(0));
    EXPECT_TRUE(slowDone.load());
    EXPECT_FALSE(thread.isRunning());
}

TEST(VideoTimeline, AudioSyncAndTicks)
{
    testutil::ensureApplication();
    testutil::Channel ch(64, 48, 0, "vt");
    const qint64 now = av_gettime();
    for (int i = 5; i >= 0; i--)
        ch.commit(now - i * 40000);
    auto source = QSharedPointer<MediaSource>::create(QString::fromStdString(ch.name));
    VideoTimeline timeline(source, 50, 1);
    std::vector<qint64> stamps;
    std::mutex m;
    QString threadName;
    QObject::connect(&timeline, &VideoTimeline::tick, &timeline, [&](qint64 ts) {
        std::lock_guard<std::mutex> lock(m);
        stamps.push_back(ts);
        threadName = QThread::currentThread()->objectName();
    }, Qt::DirectConnection);

    timeline.start();
    std::this_thread::sleep_for(200ms);
    timeline.stop();
    {
        std::lock_guard<std::mutex> lock(m);
        ASSERT_GE(stamps.size(), 8u);
        EXPECT_EQ(threadName, QString::fromStdString("VT " + ch.name));
        // The timestamps advance with the wall clock, one frame (40 ms) behind
        // the newest frame at first.
        EXPECT_NEAR(double(stamps.back() - stamps.front()), double(stamps.size() - 1) * 20000, 15000);
        EXPECT_NEAR(double(stamps.front()), double(now - 40000), 20000);
    }
    EXPECT_GT(timeline.readOffset(), 0);

    timeline.adjustReadPosition(0);
    EXPECT_EQ(timeline.syncOffset(), 0);
    // The first played-audio time after a start sets the sync offset and
    // forces the read offset to be computed again.
    timeline.adjustReadPosition(av_gettime() - 200000);
    EXPECT_NEAR(double(timeline.syncOffset()), 200000, 20000);
    EXPECT_EQ(timeline.readOffset(), 0);
    const qint64 synced = timeline.syncOffset();
    timeline.adjustReadPosition(av_gettime() - 500000);
    EXPECT_EQ(timeline.syncOffset(), synced) << "only the first call after a start counts";

    timeline.start();
    std::this_thread::sleep_for(100ms);
    timeline.stop();
    // 200 ms of audio lag at 40 ms frames with the newest frame ~300 ms old:
    // depth stays at the minimum, offset = age + one frame.
    EXPECT_GT(timeline.readOffset(), 0);
    timeline.adjustReadPosition(av_gettime() - 700000);
    EXPECT_NEAR(double(timeline.syncOffset()), 700000, 20000) << "a stop re-arms the sync";

    VideoTimeline stopped(source, 0, 1);
    QObject::connect(&stopped, &VideoTimeline::tick, [](qint64) {});
    stopped.start(); // rate 0: nothing runs, nothing divides by zero
    stopped.stop();
}

TEST(OpsRateCounter, SmoothedRate)
{
    OpsRateCounter counter(0.5, 7);
    EXPECT_EQ(counter.duration(), 0);
    counter.tick();
    EXPECT_EQ(counter.rate(), 7) << "one tick measures nothing";
    EXPECT_EQ(counter.duration(), 0);
    for (int i = 0; i < 20; i++) {
        std::this_thread::sleep_for(10ms);
        counter.tick();
    }
    EXPECT_GT(counter.rate(), 40);
    EXPECT_LT(counter.rate(), 110);
    EXPECT_NEAR(counter.duration(), 0.2, 0.15);
    counter.restart(3);
    EXPECT_EQ(counter.count(), 0u);
    EXPECT_EQ(counter.rate(), 3);
    counter.tick();
    EXPECT_EQ(counter.duration(), 0);
}

TEST(ClockAdjustmentDetector, QuietClockShowsNoShift)
{
    ClockAdjustmentDetector detector;
    std::this_thread::sleep_for(50ms);
    EXPECT_LE(std::llabs(detector.check()), 5);
    detector.start();
    EXPECT_LE(std::llabs(detector.check()), 1);
}

} // namespace
