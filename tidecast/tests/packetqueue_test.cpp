// The bounded queue between a session's reader and its client socket.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "packetqueue.h"

namespace {

// Message i is `size` bytes of the letter 'a' + i.
QByteArray message(int i, int size)
{
    return QByteArray(size, char('a' + i));
}

std::string drain(tidecast::PacketQueue& queue)
{
    std::string order;
    QByteArray m;
    while (queue.pop(m))
        order += m.isEmpty() ? '-' : m[0];
    return order;
}

TEST(PacketQueue, DropsTheOldestBeyondItsBound)
{
    const struct {
        int64_t bound;
        std::vector<int> sizes;
        std::string left;
        uint64_t dropped;
    } cases[] = {
        {100, {40, 40}, "ab", 0},
        // Exactly the bound still fits.
        {100, {40, 60}, "ab", 0},
        {100, {40, 40, 40}, "bc", 1},
        {100, {10, 10, 10, 95}, "d", 3},
        // The newest stays even when it alone is beyond the bound.
        {100, {10, 500}, "b", 1},
        {100, {500, 10}, "b", 1},
        {100, {0, 0, 0}, "---", 0},
    };
    for (const auto& c : cases) {
        tidecast::PacketQueue queue(c.bound);
        for (size_t i = 0; i < c.sizes.size(); ++i)
            queue.push(message(int(i), c.sizes[i]));
        EXPECT_EQ(queue.dropped(), c.dropped) << c.left;
        EXPECT_EQ(drain(queue), c.left);
        EXPECT_TRUE(queue.isEmpty());
    }
}

TEST(PacketQueue, ClearAndDropAll)
{
    tidecast::PacketQueue queue(100);
    queue.push(message(0, 80));
    queue.push(message(1, 80));
    queue.clear();
    EXPECT_TRUE(queue.isEmpty());
    EXPECT_EQ(queue.dropped(), 1u);
    queue.push(message(2, 50));
    queue.push(message(3, 50));
    EXPECT_EQ(drain(queue), "cd");
    EXPECT_EQ(queue.dropped(), 1u);
    queue.push(message(4, 10));
    queue.push(message(5, 10));
    queue.dropAll();
    EXPECT_TRUE(queue.isEmpty());
    EXPECT_EQ(queue.dropped(), 3u);
}

TEST(PacketQueue, OnlyTheFirstPushSinceTheTakerLookedAsksForAWake)
{
    tidecast::PacketQueue queue(1000);
    EXPECT_TRUE(queue.push(message(0, 10)));
    EXPECT_FALSE(queue.push(message(1, 10)));
    queue.rearm();
    QByteArray m;
    ASSERT_TRUE(queue.pop(m));
    EXPECT_TRUE(queue.push(message(2, 10)));
    EXPECT_FALSE(queue.push(message(3, 10)));
    EXPECT_EQ(drain(queue), "bcd");
    // A wake stays due until the taker rearms, even with the queue empty.
    EXPECT_FALSE(queue.push(message(4, 10)));
}

// The buffers the taker is done with come back to the reader, so a steady
// stream allocates nothing; one still shared, or a very large one, does not.
TEST(PacketQueue, TakenAndDroppedBuffersGoBackToTheReader)
{
    tidecast::PacketQueue queue(1000);
    QByteArray filled = message(0, 100);
    const char* first = filled.constData();
    EXPECT_TRUE(queue.pushAndReuse(filled));
    EXPECT_TRUE(filled.isEmpty()) << "nothing to reuse yet";

    QByteArray taken;
    ASSERT_TRUE(queue.pop(taken));
    EXPECT_EQ(taken, message(0, 100));
    // The next take hands the first buffer back; the reader gets it at its next push.
    EXPECT_FALSE(queue.pop(taken));
    EXPECT_TRUE(taken.isEmpty());
    filled = message(1, 10);
    queue.pushAndReuse(filled);
    EXPECT_EQ(filled.constData(), first);
    EXPECT_EQ(drain(queue), "b");

    // A buffer another holder still shares is left to it.
    filled = message(2, 10);
    queue.pushAndReuse(filled);
    ASSERT_TRUE(queue.pop(taken));
    const QByteArray held = taken;
    EXPECT_FALSE(queue.pop(taken));
    filled = message(3, 10);
    queue.pushAndReuse(filled);
    EXPECT_TRUE(filled.isEmpty());
    EXPECT_EQ(held, message(2, 10));
    EXPECT_EQ(drain(queue), "d");

    // The oldest, dropped beyond the bound, come back too.
    for (int i = 0; i < 5; ++i) {
        filled = message(4 + i, 600);
        queue.pushAndReuse(filled);
        EXPECT_FALSE(filled.isEmpty()) << i;
    }
    EXPECT_EQ(queue.dropped(), 4u);
    EXPECT_EQ(drain(queue), "i");

    // Two are kept, however many were taken.
    tidecast::PacketQueue many(1000);
    for (int i = 0; i < 5; ++i)
        many.push(message(i, 10));
    EXPECT_EQ(drain(many), "abcde");
    for (int i = 0; i < 3; ++i) {
        filled = message(i, 10);
        many.pushAndReuse(filled);
        EXPECT_EQ(filled.isEmpty(), i == 2) << i;
    }

    // A large picture's buffer is not kept for the small ones after it.
    tidecast::PacketQueue big(int64_t(1) << 30);
    filled = message(0, 300 * 1024);
    big.pushAndReuse(filled);
    ASSERT_TRUE(big.pop(taken));
    EXPECT_FALSE(big.pop(taken));
    filled = message(1, 10);
    big.pushAndReuse(filled);
    EXPECT_TRUE(filled.isEmpty());
}

// The taker sleeps until woken, as a session does: no message may be left
// waiting without a wake on its way.
TEST(PacketQueue, EveryMessageIsFollowedByAWakeOrSeenByTheTaker)
{
    tidecast::PacketQueue queue(int64_t(1) << 40);
    std::mutex lock;
    std::condition_variable woken;
    int wakes = 0;
    const int count = 100000;
    std::thread reader([&] {
        for (int i = 0; i < count; ++i) {
            if (queue.push(QByteArray::number(i))) {
                std::lock_guard<std::mutex> hold(lock);
                ++wakes;
                woken.notify_one();
            }
        }
    });
    int next = 0;
    while (next < count) {
        {
            std::unique_lock<std::mutex> hold(lock);
            ASSERT_TRUE(woken.wait_for(hold, std::chrono::seconds(60), [&] { return wakes > 0; }))
                << "no wake with " << next << " taken";
            --wakes;
        }
        queue.rearm();
        QByteArray m;
        while (queue.pop(m))
            ASSERT_EQ(m.toInt(), next++);
    }
    reader.join();
}

TEST(PacketQueue, ReaderAndTakerOnTwoThreadsLoseNothingUnbounded)
{
    tidecast::PacketQueue queue(int64_t(1) << 40);
    const int count = 100000;
    std::thread reader([&] {
        for (int i = 0; i < count; ++i)
            queue.push(QByteArray::number(i));
    });
    int next = 0;
    QByteArray m;
    while (next < count) {
        if (queue.pop(m)) {
            ASSERT_EQ(m.toInt(), next++);
        }
    }
    reader.join();
    EXPECT_EQ(queue.dropped(), 0u);
}

} // namespace
