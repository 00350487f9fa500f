// The select loop and its timers: firing order, removal, wake-ups from
// other threads and signals, and the descriptor guard.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "UPnPChain.h"
#include "test_support.h"

namespace {

// A module that counts loop passes and can run a hook in the loop thread.
struct PassCounter {
    ChainModule head;
    std::atomic<int>* passes;
};

void count_pass(void* module, fd_set*, fd_set*, fd_set*, int*)
{
    ++*static_cast<PassCounter*>(module)->passes;
}

PassCounter* add_counter(Chain* chain, std::atomic<int>* passes)
{
    auto* m = static_cast<PassCounter*>(calloc(1, sizeof(PassCounter)));
    m->head.PreSelect = count_pass;
    m->passes = passes;
    ChainAddModule(chain, m);
    return m;
}

std::mutex log_mutex;
std::vector<std::string> events;

void record(const std::string& e)
{
    std::lock_guard<std::mutex> lock(log_mutex);
    events.push_back(e);
}

std::vector<std::string> recorded()
{
    std::lock_guard<std::mutex> lock(log_mutex);
    return events;
}

struct Target {
    std::string name;
    Lifetime* lifetime = nullptr;
    Target* remove_on_expire = nullptr;
};

void on_expire(void* object)
{
    auto* t = static_cast<Target*>(object);
    record("expire " + t->name);
    if (t->remove_on_expire)
        LifetimeRemove(t->lifetime, t->remove_on_expire);
}

void on_destroy(void* object)
{
    record("destroy " + static_cast<Target*>(object)->name);
}

// Starts just after a whole second, so entries added now share one expiry.
void align_to_second()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    if (ts.tv_nsec > 700000000)
        usleep(useconds_t((1000000000 - ts.tv_nsec) / 1000 + 1000));
}

class ChainTest : public ::testing::Test {
protected:
    void SetUp() override { events.clear(); }
};

TEST_F(ChainTest, EqualExpiriesFireLastAddedFirst)
{
    mstest::LoopThread loop;
    Lifetime* lt = LifetimeCreate(loop.chain());
    Target a{"a"}, b{"b"}, c{"c"}, later{"later"};
    align_to_second();
    LifetimeAdd(lt, &later, 1, on_expire, on_destroy);
    LifetimeAdd(lt, &a, 0, on_expire, on_destroy);
    LifetimeAdd(lt, &b, 0, on_expire, on_destroy);
    LifetimeAdd(lt, &c, 0, on_expire, on_destroy);
    loop.start();
    ASSERT_TRUE(mstest::wait_until([] { return recorded().size() >= 3; }, 1.0))
        << "delay 0 fires in the next pass";
    EXPECT_EQ(recorded(), (std::vector<std::string>{"expire c", "expire b", "expire a"}));
    ASSERT_TRUE(mstest::wait_until([] { return recorded().size() == 4; }, 3.0));
    EXPECT_EQ(recorded().back(), "expire later");
}

TEST_F(ChainTest, RemovalCallsDestroyNotExpire)
{
    mstest::LoopThread loop;
    Lifetime* lt = LifetimeCreate(loop.chain());
    Target a{"a"}, idle{"idle"};
    LifetimeAdd(lt, &a, 1, on_expire, on_destroy);
    LifetimeAdd(lt, &a, 5, on_expire, on_destroy);
    LifetimeRemove(lt, &idle); // no entries: nothing happens
    LifetimeRemove(lt, &a);
    EXPECT_EQ(recorded(), (std::vector<std::string>{"destroy a", "destroy a"}));
    LifetimeAdd(lt, &a, 60, on_expire, nullptr);
    LifetimeRemove(lt, &a); // no destroy callback set
    EXPECT_EQ(recorded().size(), 2u);
}

TEST_F(ChainTest, CallbackRemovesEntriesOfTheSamePass)
{
    mstest::LoopThread loop;
    Lifetime* lt = LifetimeCreate(loop.chain());
    Target first{"first", lt}, second{"second", lt}, self{"self", lt};
    first.remove_on_expire = &second;
    self.remove_on_expire = &self;
    align_to_second();
    LifetimeAdd(lt, &second, 0, on_expire, on_destroy);
    LifetimeAdd(lt, &first, 0, on_expire, on_destroy);
    LifetimeAdd(lt, &self, 0, on_expire, on_destroy);
    LifetimeAdd(lt, &self, 60, on_expire, on_destroy);
    loop.start();
    ASSERT_TRUE(mstest::wait_until([] { return recorded().size() >= 4; }, 2.0));
    usleep(100000);
    EXPECT_EQ(recorded(), (std::vector<std::string>{"expire self", "destroy self", "expire first",
                                                    "destroy second"}));
}

TEST_F(ChainTest, LoopSleepsUntilWokenFromAnotherThread)
{
    std::atomic<int> passes{0};
    mstest::LoopThread loop;
    add_counter(loop.chain(), &passes);
    Lifetime* lt = LifetimeCreate(loop.chain());
    loop.start();
    ASSERT_TRUE(mstest::wait_until([&] { return passes >= 1; }));
    usleep(300000);
    int idle = passes;
    EXPECT_LE(idle, 2) << "no descriptor and no entry: the loop waits";

    ChainForceUnblock(loop.chain());
    ASSERT_TRUE(mstest::wait_until([&] { return passes > idle; }, 1.0));

    // An entry added from this thread becomes the first and wakes the loop.
    Target t{"t"};
    LifetimeAdd(lt, &t, 0, on_expire, nullptr);
    EXPECT_TRUE(mstest::wait_until([] { return recorded().size() == 1; }, 1.0));

    double before = mstest::now_seconds();
    loop.stop();
    EXPECT_LT(mstest::now_seconds() - before, 1.0);
}

// A module that asks for wake-ups from the loop's own thread: after each
// pass, and once, while the modules are being asked, by adding the first
// timer entry after the timers' module has set the wait.
struct SelfWaker {
    ChainModule head;
    Chain* chain;
    Lifetime* lifetime;
    std::atomic<int>* passes;
    std::atomic<bool>* add_entry;
    Target* target;
};

void self_waker_pre(void* module, fd_set*, fd_set*, fd_set*, int*)
{
    auto* m = static_cast<SelfWaker*>(module);
    ++*m->passes;
    if (m->add_entry->exchange(false))
        LifetimeAdd(m->lifetime, m->target, 0, on_expire, nullptr);
}

void self_waker_post(void* module, int, fd_set*, fd_set*, fd_set*)
{
    ChainForceUnblock(static_cast<SelfWaker*>(module)->chain);
}

TEST_F(ChainTest, AWakeUpAskedInTheLoopRunsThePassItNeedsAndNoMore)
{
    std::atomic<int> passes{0};
    std::atomic<bool> add_entry{false};
    Target t{"t"};
    mstest::LoopThread loop;
    Lifetime* lt = LifetimeCreate(loop.chain());
    auto* m = static_cast<SelfWaker*>(calloc(1, sizeof(SelfWaker)));
    m->head.PreSelect = self_waker_pre;
    m->head.PostSelect = self_waker_post;
    m->chain = loop.chain();
    m->lifetime = lt;
    m->passes = &passes;
    m->add_entry = &add_entry;
    m->target = &t;
    ChainAddModule(loop.chain(), m);
    loop.start();
    ASSERT_TRUE(mstest::wait_until([&] { return passes >= 1; }));
    // The first wake-up from outside ends a pass, whose end asks for another.
    ChainForceUnblock(loop.chain());
    ASSERT_TRUE(mstest::wait_until([&] { return passes >= 2; }, 1.0));
    usleep(300000);
    EXPECT_LE(passes, 4) << "the loop asks every module before it waits: a wake-up from a pass needs no pass more";

    // Added while the modules are asked, after the timers' module set the
    // wait: the wait must not block, or the entry would fire only when
    // something else woke the loop.
    add_entry = true;
    ChainForceUnblock(loop.chain());
    EXPECT_TRUE(mstest::wait_until([] { return recorded().size() == 1; }, 1.0));
    loop.stop();
}

struct DestroyProbe {
    ChainModule head;
    std::vector<std::string>* order;
    const char* name;
};

void probe_destroy(void* module)
{
    auto* p = static_cast<DestroyProbe*>(module);
    p->order->push_back(p->name);
}

TEST_F(ChainTest, StopDestroysModulesInOrder)
{
    std::vector<std::string> order;
    mstest::LoopThread loop;
    for (const char* name : {"one", "two", "three"}) {
        auto* p = static_cast<DestroyProbe*>(calloc(1, sizeof(DestroyProbe)));
        p->head.Destroy = probe_destroy;
        p->order = &order;
        p->name = name;
        ChainAddModule(loop.chain(), p);
    }
    Lifetime* lt = LifetimeCreate(loop.chain());
    Target pending{"pending"};
    LifetimeAdd(lt, &pending, 600, on_expire, on_destroy);
    loop.start();
    loop.stop();
    EXPECT_EQ(order, (std::vector<std::string>{"one", "two", "three"}));
    EXPECT_EQ(recorded(), (std::vector<std::string>{"destroy pending"}));
}

void stop_from_handler(int)
{
    ChainStopFromSignal();
}

TEST_F(ChainTest, SignalHandlerStopsEveryLoop)
{
    // The request is process-wide and stays: run it in a child.
    EXPECT_EXIT(
        {
            signal(SIGUSR1, stop_from_handler);
            Chain* chain = ChainCreate();
            std::thread killer([] {
                usleep(200000);
                kill(getpid(), SIGUSR1);
            });
            ChainStart(chain);
            killer.join();
            Chain* again = ChainCreate();
            ChainStart(again); // returns at once: the request is still in force
            exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(ChainWatchTest, DescriptorsSelectCannotCarry)
{
    fd_set set;
    FD_ZERO(&set);
    EXPECT_EQ(ChainWatch(-1, &set), 0);
    EXPECT_EQ(ChainWatch(FD_SETSIZE, &set), 0);
    EXPECT_EQ(ChainWatch(3, &set), 1);
    EXPECT_TRUE(FD_ISSET(3, &set));
}

} // namespace
