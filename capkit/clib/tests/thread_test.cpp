// Locks, events and threads with real second threads.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

#include "clib/thread.h"
#include "clib/util.h"

namespace {

using Clock = std::chrono::steady_clock;

// duration_cast truncates, so 59.9 ms counts as 59. The lower bounds in the tests sit one below
// the requested wait (59 for 60, 149 for 150, 29 for 30), which tolerates a wait that measures a
// fraction short.
long elapsed_ms(Clock::time_point since)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
}

// Runs f on a second thread and returns its result.
template <typename F>
auto on_other_thread(F f) -> decltype(f())
{
    // The result is default-constructed here and assigned on the other thread, so f must return a
    // value of a type that allows both; a void f does not compile.
    decltype(f()) result{};
    std::thread t([&] { result = f(); });
    // The lambda refers to this frame, so the thread has to end before the return. The join also
    // orders the write of result before the read below.
    t.join();
    return result;
}

}  // namespace

TEST(Locks, CritSectIsRecursiveForItsOwnerOnly)
{
    CritSect cs;
    ASSERT_TRUE(critsect_init(&cs));
    for (int i = 0; i < 3; i++)
        ASSERT_TRUE(critsect_lock(&cs));
    // The lock is held three deep. Each pass checks one depth and ends with one unlock by the
    // owner, so the count runs 3, 2, 1.
    for (int expected = 3; expected >= 1; expected--) {
        EXPECT_EQ(critsect_count(&cs), expected);
        // The count is the caller's own: another thread reads 0 even while the owner holds three
        // levels.
        EXPECT_EQ(on_other_thread([&] { return critsect_count(&cs); }), 0);
        EXPECT_FALSE(on_other_thread([&] { return critsect_trylock(&cs); }));
        // A stranger's unlock is refused and changes nothing.
        EXPECT_EQ(on_other_thread([&] { return critsect_unlock(&cs); }), 0);
        EXPECT_EQ(critsect_count(&cs), expected);
        // An owner's unlock answers 1, also when it gives up the last level; 0 means the caller
        // did not hold the lock, as the extra unlock after the loop shows.
        EXPECT_EQ(critsect_unlock(&cs), 1);
    }
    EXPECT_EQ(critsect_unlock(&cs), 0);
    // Lock and unlock share one lambda because ownership belongs to a thread: a second
    // on_other_thread call would be a different thread and its unlock would be refused.
    EXPECT_TRUE(on_other_thread([&] {
        bool ok = critsect_trylock(&cs);
        critsect_unlock(&cs);
        return ok;
    }));
    critsect_destroy(&cs);
}

TEST(Locks, MutexRefusesAnUnlockByAnotherThread)
{
    Mutex *m = mutex_create();
    ASSERT_NE(m, nullptr);
    ASSERT_TRUE(mutex_lock(m));
    EXPECT_TRUE(mutex_is_owner(m));
    // mutex_unlock answers an error number, not a truth value: 0 is success and EPERM means the
    // caller is not the owner.
    EXPECT_EQ(on_other_thread([&] { return mutex_unlock(m); }), EPERM);
    EXPECT_FALSE(on_other_thread([&] { return mutex_is_owner(m); }));
    EXPECT_FALSE(on_other_thread([&] { return mutex_trylock(m); }));  // still held
    EXPECT_EQ(mutex_unlock(m), 0);
    EXPECT_FALSE(mutex_is_owner(m));
    EXPECT_EQ(mutex_unlock(m), EPERM);
    mutex_delete(m);
}

TEST(Locks, TheLockTableDrivesBothKinds)
{
    Mutex *m = mutex_create();
    CritSect *cs = critsect_create();
    EXPECT_STREQ(object_kind_name(m), "Mutex");
    EXPECT_STREQ(object_kind_name(cs), "CritSect");
    EXPECT_STREQ(object_kind_name(nullptr), "???");

    EXPECT_EQ(lock_lock(m), 1);
    EXPECT_EQ(lock_is_owned(m), 1);
    // The meaning of lock_unlock's result depends on the kind: 0 is success for a Mutex, while a
    // CritSect answers 1 for success, as below.
    EXPECT_EQ(lock_unlock(m), 0);  // the POSIX result
    EXPECT_EQ(lock_lock(cs), 1);
    EXPECT_EQ(lock_trylock(cs), 1);
    // For a CritSect this is the depth: one lock plus one trylock make 2, and two unlocks bring it
    // back to 0.
    EXPECT_EQ(lock_is_owned(cs), 2);
    EXPECT_EQ(lock_unlock(cs), 1);
    EXPECT_EQ(lock_unlock(cs), 1);
    EXPECT_EQ(lock_is_owned(cs), 0);

    Lock no_table = {nullptr};
    EXPECT_EQ(lock_lock(nullptr), 0);
    EXPECT_EQ(lock_lock(&no_table), 0);
    EXPECT_EQ(lock_unlock(nullptr), 0);
    lock_delete(nullptr);
    lock_delete(m);
    lock_delete(cs);
}

TEST(Events, TimedWaitResults)
{
    Event e;
    ASSERT_EQ(event_init(&e), 1);
    EXPECT_EQ(event_timed_wait(&e, 0), EVENT_TIMED_OUT);
    auto start = Clock::now();
    EXPECT_EQ(event_timed_wait(&e, 60), EVENT_TIMED_OUT);
    EXPECT_GE(elapsed_ms(start), 59);
    // The limit is in nanoseconds here: 1000000 is 1 ms.
    EXPECT_EQ(event_timed_wait_ns(&e, 1000000), EVENT_TIMED_OUT);

    std::thread setter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        event_set(&e);
    });
    EXPECT_EQ(event_timed_wait(&e, -1), EVENT_SIGNALLED);  // no limit
    setter.join();
    EXPECT_EQ(event_state(&e), 1);
    EXPECT_EQ(event_timed_wait(&e, 0), EVENT_SIGNALLED);  // at once: it stays set
    EXPECT_EQ(event_wait(&e), EVENT_SIGNALLED);
    event_reset(&e);
    EXPECT_EQ(event_state(&e), 0);
    event_destroy(&e);
}

TEST(Events, PulseWakesCurrentWaitersAndLeavesTheEventReset)
{
    Event e;
    ASSERT_EQ(event_init(&e), 1);
    std::atomic<int> done{0};
    std::atomic<int> results{0};
    std::thread waiters[3];
    for (auto &t : waiters)
        t = std::thread([&] {
            // The result is added before done is raised, so once done reads 3 the sum is complete.
            results += event_timed_wait(&e, 10000);
            done++;
        });
    // Pulse until every waiter has gone (a waiter may not be waiting yet).
    auto start = Clock::now();
    // The 5000 ms limit is shorter than the waiters' own 10000 ms. A waiter that no pulse reaches
    // therefore still ends, and the elapsed-time check after the joins fails instead of the test
    // hanging.
    while (done < 3 && elapsed_ms(start) < 5000) {
        event_pulse(&e);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    for (auto &t : waiters)
        t.join();
    EXPECT_EQ(results, 3 * EVENT_SIGNALLED);
    EXPECT_LT(elapsed_ms(start), 5000);
    EXPECT_EQ(event_state(&e), 0);
    EXPECT_EQ(event_timed_wait(&e, 10), EVENT_TIMED_OUT);
    event_destroy(&e);
}

TEST(Events, SpuriousWakeUpIsNotASignal)
{
    Event e;
    ASSERT_EQ(event_init(&e), 1);
    std::atomic<bool> waiting{true};
    // A broadcast about every 2 ms gives the 150 ms wait dozens of wake-ups. The wait has to look
    // at the state again after each one and keep its first deadline; restarting the full limit at
    // each wake-up would keep it waiting as long as the noise lasts.
    std::thread noise([&] {
        // Wakes the condition variable without touching the state.
        while (waiting) {
            pthread_mutex_lock(&e.mutex);
            pthread_cond_broadcast(&e.cond);
            pthread_mutex_unlock(&e.mutex);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    auto start = Clock::now();
    EXPECT_EQ(event_timed_wait(&e, 150), EVENT_TIMED_OUT);
    EXPECT_GE(elapsed_ms(start), 149);
    // Clearing the flag is what ends the loop, so it comes before the join, and the join comes
    // before the destroy because the thread uses the event's mutex and condition variable.
    waiting = false;
    noise.join();
    event_destroy(&e);
}

namespace {

void *count_up(void *arg)
{
    ++*static_cast<std::atomic<int> *>(arg);
    return nullptr;
}

void *signal_event(void *arg)
{
    event_set(static_cast<Event *>(arg));
    return nullptr;
}

void *report_stack(void *arg)
{
    pthread_attr_t attr;
    size_t size = 0;
    // pthread_getattr_np, a GNU extension, reads the attributes of the running thread rather than
    // the defaults. If it fails, size stays 0 and the caller's lower bound catches it.
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        pthread_attr_getstacksize(&attr, &size);
        pthread_attr_destroy(&attr);
    }
    *static_cast<size_t *>(arg) = size;
    return nullptr;
}

// Sums the values instead of counting calls, so the total tells whose value was destroyed: 10 for
// the second thread, 11 if the main thread's 1 had been included.
std::atomic<int> destroyed{0};

void count_destroyed(void *value)
{
    destroyed += *static_cast<int *>(value);
}

}  // namespace

TEST(Threads, CreateJoinAndDetach)
{
    std::atomic<int> counter{0};
    pthread_t id;
    ASSERT_TRUE(thread_create(&id, count_up, &counter));
    EXPECT_NE(id, 0u);
    EXPECT_FALSE(thread_is_self(id));
    EXPECT_TRUE(thread_join(id));
    EXPECT_EQ(counter, 1);

    EXPECT_FALSE(thread_join(thread_self()));  // would never return
    EXPECT_TRUE(thread_is_self(thread_self()));
    EXPECT_FALSE(thread_join(0));

    Event e;
    event_init(&e);
    ASSERT_TRUE(thread_create(nullptr, signal_event, &e));  // detached at once
    EXPECT_EQ(event_timed_wait(&e, 5000), EVENT_SIGNALLED);
    event_destroy(&e);
    EXPECT_FALSE(thread_create(&id, nullptr, nullptr));
    // id still held the joined thread's number before this call, so the 0 shows that a failed
    // create overwrites it.
    EXPECT_EQ(id, 0u);

    // 1 << 20 is 1048576 bytes. The setting names no thread and applies to the one created next,
    // so it is put back to 0 after the check.
    thread_set_stack_size(1 << 20);
    size_t stack = 0;
    ASSERT_TRUE(thread_create(&id, report_stack, &stack));
    EXPECT_TRUE(thread_join(id));
    EXPECT_GE(stack, static_cast<size_t>(1 << 20));
    thread_set_stack_size(0);

    auto start = Clock::now();
    thread_sleep(30);
    EXPECT_GE(elapsed_ms(start), 29);
}

TEST(Threads, ThreadLocalKeysAndTheirDestructor)
{
    ASSERT_TRUE(base_module_active());
    TlsKey *key = tls_key_create(count_destroyed);
    ASSERT_NE(key, nullptr);
    EXPECT_TRUE(tls_key_valid(key));
    int mine = 1;
    EXPECT_TRUE(tls_set(key, &mine));
    int theirs = 10;
    std::thread t([&] {
        EXPECT_EQ(tls_get(key), nullptr);
        tls_set(key, &theirs);
    });
    t.join();
    // Destructors of thread-specific values run before a join returns, so the total can be read at
    // this point.
    EXPECT_EQ(destroyed, 10);  // only the ending thread's value
    EXPECT_EQ(tls_get(key), &mine);
    // mine is a local variable, so its address is taken out of the key before the key goes.
    tls_set(key, nullptr);
    tls_key_delete(key);
    EXPECT_FALSE(tls_set(nullptr, &mine));
    EXPECT_EQ(tls_get(nullptr), nullptr);
    EXPECT_FALSE(tls_key_valid(nullptr));
}
