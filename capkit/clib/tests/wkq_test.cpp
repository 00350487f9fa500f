// WorkQueue: order, rescheduling, cancelling, waiting, releasing, several
// workers, the idle timer and stopping. Every test runs under an alarm, so a
// hang ends the binary instead of blocking the run.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "clib/thread.h"
#include "clib/wkq.h"

namespace {

using Clock = std::chrono::steady_clock;

void sleep_ms(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// An Event an item function blocks on until the test opens it.
struct Gate {
    // Once opened, the event stays set, so items that reach pass() later go straight through.
    Event event;
    std::atomic<int> entered{0};
    Gate() { event_init(&event); }
    ~Gate() { event_destroy(&event); }
    void open() { event_set(&event); }
    // From an item: note the entry, then wait (bounded, so a fault cannot hang).
    void pass()
    {
        // Counted before the wait, so wait_entered(n) proves that n items have started, not that
        // they are blocked already.
        entered++;
        event_timed_wait(&event, 10000);
    }
    bool wait_entered(int n)
    {
        // 1000 rounds of 5 ms give about 5 seconds, less than the 10 seconds pass() holds an item.
        for (int i = 0; i < 1000 && entered < n; i++)
            sleep_ms(5);
        return entered >= n;
    }
};

void gate_item(WorkItem *, void *arg)
{
    static_cast<Gate *>(arg)->pass();
}

struct Log {
    std::mutex lock;
    std::vector<std::string> entries;
    void add(const std::string &s)
    {
        std::lock_guard<std::mutex> guard(lock);
        entries.push_back(s);
    }
    std::vector<std::string> get()
    {
        // The copy is made under the lock, so the caller can compare it while items go on adding.
        std::lock_guard<std::mutex> guard(lock);
        return entries;
    }
};

// Raises most to value when it is larger.
void raise_to(std::atomic<int> &most, int value)
{
    int seen = most;
    // A failed exchange reloads seen, so the loop ends either when value is stored or when another
    // thread has stored one at least as large.
    while (value > seen && !most.compare_exchange_weak(seen, value))
        ;
}

class WorkQueueTest : public testing::Test {
protected:
    void SetUp() override { alarm(30); }
    // Cancels the pending alarm so that it cannot go off in a later test.
    void TearDown() override { alarm(0); }
};

}  // namespace

TEST_F(WorkQueueTest, OneWorkerRunsInOrderAndRunsARescheduledItemAgain)
{
    WorkQueue *q = wkq_create_single();
    ASSERT_NE(q, nullptr);
    // The item functions are lambdas without captures, so what they share with the test has to be
    // static or come through the argument.
    static Log log;
    static Gate gate;
    static WorkItem *a, *b, *c;
    static std::atomic<int> a_runs{0};
    // Starts as true so that the final check for false also proves that b ran and wrote it.
    static bool a_done_after_first_run = true;
    a = wkq_item_create(q, [](WorkItem *item, void *) {
        log.add("a");
        if (a_runs++ == 0) {
            gate.pass();
            // At this point b and c are queued already, so the item goes behind them: that gives
            // a, b, c, a. It is also why b finds a not done.
            EXPECT_TRUE(wkq_item_schedule(item));
        }
    }, nullptr);
    b = wkq_item_create(q, [](WorkItem *, void *) {
        a_done_after_first_run = wkq_item_is_done(a);
        log.add("b");
    }, nullptr);
    c = wkq_item_create(q, [](WorkItem *, void *arg) { log.add(static_cast<const char *>(arg)); }, (void *)"c");
    ASSERT_TRUE(wkq_item_schedule(a));
    ASSERT_TRUE(gate.wait_entered(1));
    ASSERT_TRUE(wkq_item_schedule(b));
    ASSERT_TRUE(wkq_item_schedule(c));
    gate.open();
    // A wait may end with the first run. a_runs reaches 2 at the start of the second one, so a
    // further wait after the loop covers its end.
    while (a_runs < 2)
        ASSERT_EQ(wkq_item_wait_timeout(a, 5000), WKQ_WAIT_FINISHED);
    EXPECT_EQ(wkq_item_wait_timeout(a, 5000), WKQ_WAIT_FINISHED);
    EXPECT_EQ(log.get(), std::vector<std::string>({"a", "b", "c", "a"}));
    EXPECT_FALSE(a_done_after_first_run);
    EXPECT_TRUE(wkq_item_is_done(a));
    EXPECT_TRUE(wkq_item_is_done(c));
    wkq_item_release(a);
    wkq_item_release(b);
    wkq_item_release(c);
    wkq_delete(q);
}

TEST_F(WorkQueueTest, CancelTakesOnlyItemsThatHaveNotStarted)
{
    WorkQueue *q = wkq_create_single();
    Gate gate;
    WorkItem *running = wkq_item_create(q, gate_item, &gate);
    static std::atomic<int> ran{0};
    WorkItem *waiting = wkq_item_create(q, [](WorkItem *, void *) { ran++; }, nullptr);
    ASSERT_TRUE(wkq_item_schedule(running));
    ASSERT_TRUE(gate.wait_entered(1));
    ASSERT_TRUE(wkq_item_schedule(waiting));

    std::atomic<int> wait_result{-1};
    std::thread waiter([&] { wait_result = wkq_item_wait_timeout(waiting, 10000); });
    // Gives the waiter time to block. The -1 still in place shows that it has not returned before
    // the cancel.
    sleep_ms(50);
    EXPECT_EQ(wait_result, -1);
    EXPECT_TRUE(wkq_item_cancel(waiting));
    waiter.join();
    // A cancel ends the wait with the same result as a completed run; wkq_item_is_cancelled tells
    // the two apart.
    EXPECT_EQ(wait_result, WKQ_WAIT_FINISHED);
    EXPECT_TRUE(wkq_item_is_cancelled(waiting));
    EXPECT_FALSE(wkq_item_cancel(waiting));
    EXPECT_FALSE(wkq_item_cancel(running));  // a running item is not stopped
    gate.open();
    EXPECT_EQ(wkq_item_wait_timeout(running, 5000), WKQ_WAIT_FINISHED);
    EXPECT_TRUE(wkq_item_is_done(running));
    EXPECT_FALSE(wkq_item_is_cancelled(running));

    // Scheduling again clears the cancel.
    ASSERT_TRUE(wkq_item_schedule(waiting));
    EXPECT_EQ(wkq_item_wait_timeout(waiting, 5000), WKQ_WAIT_FINISHED);
    // One run for two schedules: the cancelled one never reached the function.
    EXPECT_EQ(ran, 1);
    EXPECT_FALSE(wkq_item_is_cancelled(waiting));
    wkq_item_release(running);
    wkq_item_release(waiting);
    wkq_delete(q);
}

TEST_F(WorkQueueTest, TimedOutWaiterLeavesNothingBehind)
{
    // Two workers are needed, since x and z both have to be inside their gates at once.
    WorkQueue *q = wkq_create(2);
    Gate gate_x, gate_z;
    WorkItem *x = wkq_item_create(q, gate_item, &gate_x);
    WorkItem *z = wkq_item_create(q, gate_item, &gate_z);
    ASSERT_TRUE(wkq_item_schedule(x));
    ASSERT_TRUE(wkq_item_schedule(z));
    ASSERT_TRUE(gate_x.wait_entered(1) && gate_z.wait_entered(1));

    auto start = Clock::now();
    EXPECT_EQ(wkq_item_wait_timeout(x, 50), WKQ_WAIT_TIMED_OUT);
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(45));

    // The next waiter reuses the pooled event: x's end must not wake it.
    std::atomic<int> z_result{-1};
    std::thread waiter([&] { z_result = wkq_item_wait_timeout(z, 10000); });
    sleep_ms(30);
    gate_x.open();
    EXPECT_EQ(wkq_item_wait_timeout(x, 5000), WKQ_WAIT_FINISHED);
    // Leaves time for a stray wake-up from x to reach z's waiter; z_result has to stay at -1 until
    // z's own gate opens.
    sleep_ms(100);
    EXPECT_EQ(z_result, -1);
    gate_z.open();
    waiter.join();
    EXPECT_EQ(z_result, WKQ_WAIT_FINISHED);
    wkq_item_release(x);
    wkq_item_release(z);
    wkq_delete(q);
}

TEST_F(WorkQueueTest, ReleaseDuringARunWakesWaitersThenRecycles)
{
    WorkQueue *q = wkq_create_single();
    Gate gate;
    WorkItem *item = wkq_item_create(q, gate_item, &gate);
    ASSERT_TRUE(wkq_item_schedule(item));
    ASSERT_TRUE(gate.wait_entered(1));
    std::atomic<int> result{-1};
    std::thread waiter([&] { result = wkq_item_wait_timeout(item, 10000); });
    sleep_ms(30);
    // Gives up the test's handle while the item runs and a waiter is blocked on it. The run and
    // the wait both go on to their end, but the test must not use the item after this.
    wkq_item_release(item);
    gate.open();
    waiter.join();
    EXPECT_EQ(result, WKQ_WAIT_FINISHED);

    // Recycled items serve new work.
    static std::atomic<int> runs{0};
    for (int i = 0; i < 40; i++)
        ASSERT_TRUE(wkq_run_wait(q, [](WorkItem *, void *) { runs++; }, nullptr));
    EXPECT_EQ(runs, 40);
    wkq_delete(q);
}

TEST_F(WorkQueueTest, SeveralWorkersNeverRunOneItemTwiceAtOnce)
{
    WorkQueue *q = wkq_create(4);
    static std::atomic<int> active{0}, most{0}, runs{0};
    WorkItem *item = wkq_item_create(q, [](WorkItem *, void *) {
        // Each run records how many are active, itself included, and the short sleep widens the
        // window in which an overlap would show as 2.
        raise_to(most, ++active);
        sleep_ms(1);
        active--;
        runs++;
    }, nullptr);
    std::vector<std::thread> schedulers;
    for (int t = 0; t < 3; t++)
        schedulers.emplace_back([item] {
            // Three threads make 300 schedule calls in all. The test asks for more than 10 runs,
            // so it does not depend on how many calls are served by one run.
            for (int i = 0; i < 100; i++) {
                wkq_item_schedule(item);
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
    for (auto &t : schedulers)
        t.join();
    EXPECT_EQ(wkq_item_wait_timeout(item, 5000), WKQ_WAIT_FINISHED);
    EXPECT_EQ(most, 1);
    EXPECT_GT(runs, 10);
    wkq_item_release(item);

    // Different items do overlap.
    static std::atomic<int> together{0}, peak{0};
    Gate gate;
    for (int i = 0; i < 4; i++)
        wkq_run(q, [](WorkItem *, void *arg) {
            // The peak is raised before the item enters the gate, so when four entries are counted
            // the peak already includes them all.
            raise_to(peak, ++together);
            static_cast<Gate *>(arg)->pass();
            together--;
        }, &gate);
    EXPECT_TRUE(gate.wait_entered(4));
    EXPECT_EQ(peak, 4);
    // The items use the local gate, so it is opened before the queue is deleted, and the queue is
    // deleted before the gate goes out of scope.
    gate.open();
    wkq_delete(q);
}

TEST_F(WorkQueueTest, TimerRunsOnlyWhenTheWorkersAreIdle)
{
    WorkQueue *q = wkq_create_single();
    static std::atomic<int> ticks{0};
    // Idle, a 100 ms timer comes every 100 ms: never more often (a loaded
    // machine only makes it later).
    const auto set = Clock::now();
    ASSERT_TRUE(wkq_set_timer(q, 100, [](WorkQueue *, void *) { ticks++; }, nullptr));
    for (auto until = set + std::chrono::seconds(10); ticks < 3 && Clock::now() < until;)
        sleep_ms(5);
    const int idle_ticks = ticks;
    EXPECT_GE(idle_ticks, 3);
    // Dividing two durations gives a whole number: after 320 ms the bound is 3 + 1 = 4 ticks. The
    // tick count was copied first, so later ticks do not enter the comparison.
    EXPECT_LE(idle_ticks, (Clock::now() - set) / std::chrono::milliseconds(100) + 1);

    // Items every 50 ms keep a 300 ms timer from being called: it may come
    // only in a gap of 300 ms without items, which only a loaded machine's
    // late sleeps make.
    static std::mutex m;
    static std::vector<Clock::time_point> ran;
    const WorkFunc record = [](WorkItem *, void *) {
        std::lock_guard<std::mutex> lock(m);
        ran.push_back(Clock::now());
    };
    ASSERT_TRUE(wkq_set_timer(q, 300, [](WorkQueue *, void *) { ticks++; }, nullptr));
    // Puts a first time stamp into ran before ticks is cleared, so the gap that leads to the next
    // item is measured too.
    ASSERT_TRUE(wkq_run_wait(q, record, nullptr));
    ticks = 0;
    for (int i = 0; i < 16; i++) {
        wkq_run(q, record, nullptr);
        sleep_ms(50);
    }
    // A null function removes the timer. The count is read after that and serves as the reference
    // for the last check.
    ASSERT_TRUE(wkq_set_timer(q, 100, nullptr, nullptr));
    const int busy_ticks = ticks;
    {
        std::lock_guard<std::mutex> lock(m);
        // A closing stamp, so that the stretch after the last item counts as a gap as well.
        ran.push_back(Clock::now());
        // Each gap allows as many ticks as whole 300 ms periods fit into it: 290 ms allows none,
        // 650 ms allows two.
        long gaps = 0;
        for (size_t i = 0; i + 1 < ran.size(); i++)
            gaps += (ran[i + 1] - ran[i]) / std::chrono::milliseconds(300);
        EXPECT_LE(busy_ticks, gaps);
    }
    // None once it is gone.
    sleep_ms(250);
    EXPECT_EQ(ticks, busy_ticks);
    wkq_delete(q);
}

TEST_F(WorkQueueTest, StopRunsWhatIsScheduledThenRefusesWork)
{
    WorkQueue *q = wkq_create_single();
    Gate gate;
    static std::atomic<int> runs{0};
    ASSERT_TRUE(wkq_run(q, gate_item, &gate));
    ASSERT_TRUE(gate.wait_entered(1));
    for (int i = 0; i < 5; i++)
        ASSERT_TRUE(wkq_run(q, [](WorkItem *, void *) { runs++; }, nullptr));
    // With false the call returns although the gate still holds the worker; with true, further
    // down, it waits for the end, so the gate has to be opened first.
    ASSERT_TRUE(wkq_stop(q, false));
    // Adding 100 makes a wrongly accepted item stand out from the five valid runs in the final
    // count.
    EXPECT_FALSE(wkq_run(q, [](WorkItem *, void *) { runs += 100; }, nullptr));
    auto start = Clock::now();
    // The refusal has to come back at once: waiting for an item that was not queued would never
    // end.
    EXPECT_FALSE(wkq_run_wait(q, [](WorkItem *, void *) { runs += 100; }, nullptr));
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(500));
    EXPECT_EQ(wkq_wait_stopped_timeout(q, 20), EVENT_TIMED_OUT);
    gate.open();
    ASSERT_TRUE(wkq_stop(q, true));
    EXPECT_EQ(runs, 5);
    EXPECT_EQ(wkq_wait_stopped_timeout(q, 1000), EVENT_SIGNALLED);
    EXPECT_TRUE(wkq_stop(q, true));  // stopped already: returns at once
    wkq_delete(q);
}

TEST_F(WorkQueueTest, DeleteFromItsOwnWorkerFinishesTheRunQueue)
{
    // All of this is static because the worker may still be leaving after the test body has
    // returned.
    static WorkQueue *q;
    static Gate gate, after;
    static std::atomic<int> runs{0};
    static std::atomic<bool> returned{false};
    q = wkq_create_single();
    ASSERT_TRUE(wkq_run(q, [](WorkItem *, void *) {
        gate.pass();
        // Called on the queue's only worker while four more items are queued: the call has to
        // return without waiting for its own thread, and the rest still has to run.
        wkq_delete(q);
        returned = true;
    }, nullptr));
    ASSERT_TRUE(gate.wait_entered(1));
    for (int i = 0; i < 3; i++)
        ASSERT_TRUE(wkq_run(q, [](WorkItem *, void *) { runs++; }, nullptr));
    // The last item acts as the signal. With one worker running in order, its entry means that the
    // deleting item has returned and the three counted ones are over. Its gate is opened in
    // advance, so it does not block.
    ASSERT_TRUE(wkq_run(q, [](WorkItem *, void *) { after.pass(); }, nullptr));
    after.open();
    gate.open();
    ASSERT_TRUE(after.wait_entered(1));
    EXPECT_TRUE(returned);
    EXPECT_EQ(runs, 3);
    sleep_ms(50);  // the worker frees the queue as it leaves; leak checking tells
}

TEST_F(WorkQueueTest, CancelAllRecyclesReleasedItemsAndWakesWaiters)
{
    WorkQueue *q = wkq_create_single();
    Gate gate;
    static std::atomic<int> runs{0};
    ASSERT_TRUE(wkq_run(q, gate_item, &gate));
    ASSERT_TRUE(gate.wait_entered(1));
    // The test keeps this handle, so the cancelled state can still be asked for afterwards; the
    // item from wkq_run leaves no handle.
    WorkItem *kept = wkq_item_create(q, [](WorkItem *, void *) { runs++; }, nullptr);
    ASSERT_TRUE(wkq_item_schedule(kept));
    ASSERT_TRUE(wkq_run(q, [](WorkItem *, void *) { runs++; }, nullptr));  // released, scheduled
    std::atomic<int> result{-1};
    std::thread waiter([&] { result = wkq_item_wait_timeout(kept, 10000); });
    sleep_ms(30);
    ASSERT_TRUE(wkq_cancel_all(q));
    waiter.join();
    EXPECT_EQ(result, WKQ_WAIT_FINISHED);
    EXPECT_TRUE(wkq_item_is_cancelled(kept));
    gate.open();
    wkq_item_release(kept);
    wkq_delete(q);
    // Read after the queue is deleted, when no item can run any more, so 0 proves that neither
    // cancelled item ran.
    EXPECT_EQ(runs, 0);
}

TEST_F(WorkQueueTest, ThreeArgumentItemsAndItemsWithoutAFunction)
{
    WorkQueue *q = wkq_create(2);
    // A plain int is enough, and a and b may be locals, because wkq_run3_wait returns after the
    // item has run.
    static int sum = 0;
    int a = 2, b = 40;
    ASSERT_TRUE(wkq_run3_wait(q, [](WorkItem *, void *x, void *y) {
        sum = *static_cast<int *>(x) + *static_cast<int *>(y);
    }, &a, &b));
    EXPECT_EQ(sum, 42);
    // An item without a function can still be scheduled, and its wait ends as finished.
    WorkItem *empty = wkq_item_create(q, nullptr, nullptr);
    ASSERT_TRUE(wkq_item_schedule(empty));
    EXPECT_EQ(wkq_item_wait_timeout(empty, 5000), WKQ_WAIT_FINISHED);
    wkq_item_release(empty);
    EXPECT_EQ(wkq_create(-1), nullptr);
    wkq_delete(nullptr);
    wkq_delete(q);
}
