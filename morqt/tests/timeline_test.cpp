// The tick thread's schedule, the timeline's read-position rules and the
// timing utilities.
#include <QThread>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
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

// Whether cond came true within `within`, by default a time no loaded
// machine takes.
bool waitUntil(const std::function<bool()>& cond, Clock::duration within = 20s)
{
    for (auto until = Clock::now() + within; Clock::now() < until; std::this_thread::sleep_for(5ms))
        if (cond())
            return true;
    return cond();
}

// A tick thread's ticks: when each came, and a time before it started.
struct Ticks {
    Clock::time_point started;
    std::vector<Clock::time_point> at;
};

// The ticks of a thread running at `fps` for `run` from its first tick, the
// receiver of tick i taking hold(i) (none when empty).
Ticks ticks(int fps, std::chrono::milliseconds run, std::function<Clock::duration(size_t)> hold = {})
{
    Ticks t;
    std::vector<Clock::time_point> times;
    times.reserve(1000);
    std::mutex m;
    MultimediaThread thread;
    QObject::connect(&thread, &MultimediaThread::tick, [&] {
        size_t i;
        {
            std::lock_guard<std::mutex> lock(m);
            i = times.size();
            times.push_back(Clock::now());
        }
        if (hold)
            std::this_thread::sleep_for(hold(i));
    });
    t.started = Clock::now();
    thread.start(1, fps);
    std::this_thread::sleep_for(run + 50ms);
    EXPECT_TRUE(thread.stop());
    std::lock_guard<std::mutex> lock(m);
    for (auto at : times)
        if (at - times.front() < run)
            t.at.push_back(at);
    return t;
}

// What a loaded machine cannot change, only delay: tick i comes at slot i or
// a later one of the schedule that starts with the thread, never before; and
// as missed slots are skipped, never more than three ticks lie within one
// period (the one late tick that comes at once and the next two slots').
// Ticks made up in a burst come microseconds apart.
void expectNoneEarlyNorBursts(const Ticks& t, Clock::duration period)
{
    int early = 0, bursts = 0;
    for (size_t i = 0; i < t.at.size(); i++) {
        if (t.at[i] - t.started < Clock::duration(period * i) && early++ < 5)
            ADD_FAILURE() << "tick " << i << " came "
                          << std::chrono::duration<double, std::milli>(t.at[i] - t.started).count()
                          << " ms after the start";
        if (i + 3 < t.at.size() && t.at[i + 3] - t.at[i] < period / 2 && bursts++ < 5)
            ADD_FAILURE() << "ticks " << i << " to " << i + 3 << " within "
                          << std::chrono::duration<double, std::milli>(t.at[i + 3] - t.at[i]).count() << " ms";
    }
}

TEST(MultimediaThread, TicksOnAnAbsoluteSchedule)
{
    // Every other tick's receiver takes one and a half periods: on the
    // schedule the tick after it comes at once and the next on its slot, two
    // ticks every two periods; a schedule from the last tick or its end would
    // give two every two and a half periods or more, however idle the
    // machine. The middle of those spans is what a loaded machine's few late
    // ticks do not move.
    const auto period = 50ms;
    const auto t = ticks(20, 3000ms, [&](size_t i) { return i % 2 ? Clock::duration(0) : period * 3 / 2; });
    expectNoneEarlyNorBursts(t, period);
    ASSERT_GE(t.at.size(), 21u);
    std::vector<Clock::duration> pairs;
    for (size_t i = 0; i + 2 < t.at.size(); i += 2)
        pairs.push_back(t.at[i + 2] - t.at[i]);
    std::nth_element(pairs.begin(), pairs.begin() + long(pairs.size() / 2), pairs.end());
    using Ms = std::chrono::duration<double, std::milli>;
    EXPECT_LT(Ms(pairs[pairs.size() / 2]).count(), 2.25 * Ms(period).count()) << "ms for two ticks";
}

TEST(MultimediaThread, MissedTicksAreSkippedNotBursted)
{
    // The receiver of tick 50 stalls for ten periods.
    const auto period = 10ms;
    const auto t = ticks(100, 2000ms, [](size_t i) { return i == 50 ? Clock::duration(100ms) : Clock::duration(0); });
    expectNoneEarlyNorBursts(t, period);
    // The stalled periods are dropped, not made up later (a loaded machine may
    // drop more); the schedule goes on after them.
    EXPECT_LE(t.at.size(), 200u - 9 + 2);
    ASSERT_GT(t.at.size(), 100u);
    EXPECT_GE(t.at[51] - t.at[50], 95ms);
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
    std::atomic<bool> slowTick{false}, slowStarted{false}, slowDone{false};
    QObject::connect(&thread, &MultimediaThread::tick, [&] {
        if (count++ == 0) {
            name = QThread::currentThread()->objectName();
            priority = QThread::currentThread()->priority();
        }
        if (slowTick) {
            slowStarted = true;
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
    // at 100 a second, not one (which would take ten seconds)
    EXPECT_TRUE(waitUntil([&] { return count.load() > 10; }, 5s));
    EXPECT_EQ(name, "VT probe");
    EXPECT_EQ(priority, QThread::HighPriority);

    // A tick that overruns the stop's wait: stop reports it, and returns only
    // once the worker has ended.
    slowTick = true;
    ASSERT_TRUE(waitUntil([&] { return slowStarted.load(); }, 5s));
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
    // each tick's timestamp and the wall clock once the tick came
    std::vector<std::pair<qint64, qint64>> stamps;
    std::mutex m;
    QString threadName;
    QObject::connect(&timeline, &VideoTimeline::tick, &timeline, [&](qint64 ts) {
        const qint64 wall = av_gettime();
        std::lock_guard<std::mutex> lock(m);
        stamps.emplace_back(ts, wall);
        threadName = QThread::currentThread()->objectName();
    }, Qt::DirectConnection);
    auto ticked = [&](size_t n) {
        return waitUntil([&] {
            std::lock_guard<std::mutex> lock(m);
            return stamps.size() >= n;
        });
    };

    const qint64 started = av_gettime();
    timeline.start();
    EXPECT_TRUE(ticked(8));
    timeline.stop();
    {
        std::lock_guard<std::mutex> lock(m);
        ASSERT_GE(stamps.size(), 8u);
        EXPECT_EQ(threadName, QString::fromStdString("VT " + ch.name));
        // One frame (40 ms) behind the newest frame at first, then with the
        // wall clock: each tick's time plus the read offset is the wall clock
        // at some moment after the tick before and before its receiver ran,
        // however late a loaded machine ran either.
        EXPECT_NEAR(double(stamps.front().first), double(now - 40000), 20000);
        const qint64 offset = timeline.readOffset();
        qint64 after = started;
        for (const auto& [ts, wall] : stamps) {
            EXPECT_GE(ts + offset, after - 1) << "tick at " << ts << " of " << stamps.size();
            EXPECT_LE(ts + offset, wall + 1) << "tick at " << ts << " of " << stamps.size();
            after = wall;
        }
    }
    EXPECT_GT(timeline.readOffset(), 0);

    timeline.adjustReadPosition(0);
    EXPECT_EQ(timeline.syncOffset(), 0);
    // The first played-audio time after a start sets the sync offset and
    // forces the read offset to be computed again.
    // The sync offset: the wall clock at the call less the time, which lies
    // between the clock before the call and after it.
    auto expectSyncedAt = [&](qint64 lag, const char* what) {
        const qint64 before = av_gettime();
        timeline.adjustReadPosition(before - lag);
        const qint64 after = av_gettime();
        EXPECT_GE(timeline.syncOffset(), lag - 1) << what;
        EXPECT_LE(timeline.syncOffset(), lag + after - before + 1) << what;
    };
    expectSyncedAt(200000, "the first call");
    EXPECT_EQ(timeline.readOffset(), 0);
    const qint64 synced = timeline.syncOffset();
    timeline.adjustReadPosition(av_gettime() - 500000);
    EXPECT_EQ(timeline.syncOffset(), synced) << "only the first call after a start counts";

    // The next tick computes it again: with 200 ms of audio lag at 40 ms
    // frames and the newest frame some 300 ms old or more, depth stays at the
    // minimum, offset = age + one frame.
    timeline.start();
    EXPECT_TRUE(waitUntil([&] { return timeline.readOffset() != 0; }));
    timeline.stop();
    EXPECT_GT(timeline.readOffset(), 0);
    expectSyncedAt(700000, "a stop re-arms the sync");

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
    // Each interval the counter measured lies between this tick's start less
    // the last one's end and the other way round: the smoothed rate between
    // the one of the longest intervals each could have been and the one of
    // the shortest, however long a loaded machine slept.
    auto seconds = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
    double slowest = 7, fastest = 7;
    auto firstBefore = Clock::now(), lastBefore = firstBefore;
    counter.restart(7);
    counter.tick();
    auto firstAfter = Clock::now(), lastAfter = firstAfter;
    for (int i = 0; i < 20; i++) {
        std::this_thread::sleep_for(10ms);
        const auto before = Clock::now();
        counter.tick();
        const auto after = Clock::now();
        slowest = 0.5 * slowest + 0.5 / seconds(after - lastBefore);
        fastest = 0.5 * fastest + 0.5 / seconds(before - lastAfter);
        lastBefore = before;
        lastAfter = after;
    }
    EXPECT_GE(counter.rate(), slowest * (1 - 1e-9));
    EXPECT_LE(counter.rate(), fastest * (1 + 1e-9));
    EXPECT_LE(counter.rate(), 100.0) << "no interval is shorter than the sleep";
    EXPECT_GE(counter.duration(), seconds(lastBefore - firstAfter));
    EXPECT_LE(counter.duration(), seconds(lastAfter - firstBefore));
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
