/*
 * Checks who owns memory and when it is reused. A MemBuffer keeps its storage while shrunk and
 * leaves caller memory behind once it outgrows it, and a released pool block is the next one
 * handed out for its size. The pool tests read two byte totals from getStatus, what has been
 * allocated so far and what is still out with callers, and compare them around alloc and release.
 * Each pool test gives its blocks back before the pool goes out of scope.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <stdexcept>
#include <thread>
#include <vector>

#include <mmffmpeg/bufferpool.h>
#include <mmffmpeg/membuffer.h>

using mmffmpeg::FixedBufferPool;
using mmffmpeg::MemBuffer;
using mmffmpeg::PoolAllocator;

TEST(MemBuffer, ResizeKeepsStorageAndContents)
{
    MemBuffer b(16, nullptr);
    EXPECT_FALSE(b.foreign());
    ASSERT_NE(b.data(), nullptr);
    for (int i = 0; i < 16; ++i)
        b.data()[i] = uint8_t(i + 1);
    uint8_t* storage = b.data();

    b.resize(4);
    EXPECT_EQ(b.size(), 4u);
    // Going from 4 back to 10 stays within the 16 bytes first allocated, so the pointer holds and
    // byte 9 still has its old value 10.
    b.resize(10);
    EXPECT_EQ(b.data(), storage);
    EXPECT_EQ(b.data()[9], 10);
    b.resize(16);
    EXPECT_EQ(b.data(), storage);
    EXPECT_EQ(b.data()[15], 16);

    b.resize(1000);
    EXPECT_EQ(b.size(), 1000u);
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(b.data()[i], i + 1);
    // The 32 spare bytes past the end are addressable (ASan would object).
    std::memset(b.data(), 0, 1000 + 32);

    MemBuffer empty;
    EXPECT_EQ(empty.size(), 0u);
    EXPECT_EQ(empty.data(), nullptr);
    empty.resize(8);
    EXPECT_NE(empty.data(), nullptr);
}

TEST(MemBuffer, CallerMemoryIsNeverFreed)
{
    // Stack memory: any delete of it would crash under ASan.
    uint8_t caller[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    {
        MemBuffer wrapped(sizeof caller, caller);
        EXPECT_TRUE(wrapped.foreign());
        EXPECT_EQ(wrapped.data(), caller);
    }
    {
        MemBuffer grown(sizeof caller, caller);
        // 64 bytes do not fit the 8 wrapped ones, so the contents move to owned storage and
        // foreign() turns false.
        grown.resize(64);
        EXPECT_NE(grown.data(), caller);
        EXPECT_FALSE(grown.foreign());
        EXPECT_EQ(grown.data()[7], 8);
    }
    EXPECT_EQ(caller[0], 1);
}

TEST(BufferPool, ReusesLastReleasedBuffer)
{
    PoolAllocator pool;
    void* first = pool.alloc(64);
    void* second = pool.alloc(64);
    EXPECT_NE(first, second);
    pool.release(first);
    EXPECT_EQ(pool.alloc(64), first);

    uint64_t total = 0, used = 0;
    pool.getStatus(total, used);
    // Two blocks of 64 bytes. The third alloc reused one, so it added nothing.
    EXPECT_EQ(total, 128u);
    EXPECT_EQ(used, 128u);

    // The order matters: `first` goes back last, so it must come out next.
    pool.release(second);
    pool.release(first);
    pool.getStatus(total, used);
    EXPECT_EQ(total, 128u);
    EXPECT_EQ(used, 0u);
    EXPECT_EQ(pool.alloc(64), first); // LIFO
    pool.release(first);
}

TEST(BufferPool, OnePoolPerSize)
{
    PoolAllocator pool;
    void* a = pool.alloc(100);
    void* b = pool.alloc(200);
    uint64_t total = 0, used = 0;
    pool.getStatus(total, used);
    EXPECT_EQ(total, 300u);
    EXPECT_EQ(used, 300u);
    pool.release(a);
    pool.getStatus(total, used);
    EXPECT_EQ(total, 300u);
    EXPECT_EQ(used, 200u);
    pool.release(b);
}

TEST(BufferPool, ForeignAndDoubleReleaseThrowWithoutChange)
{
    PoolAllocator pool;
    void* a = pool.alloc(32);
    pool.release(a);
    EXPECT_THROW(pool.release(a), std::bad_alloc);
    int stranger = 0;
    EXPECT_THROW(pool.release(&stranger), std::bad_alloc);
    uint64_t total = 0, used = 0;
    pool.getStatus(total, used);
    EXPECT_EQ(total, 32u);
    EXPECT_EQ(used, 0u);
    // The lock was released on the throwing paths.
    EXPECT_EQ(pool.alloc(32), a);
    pool.release(a);
}

TEST(BufferPool, FixedPoolMoveTakesTheLists)
{
    FixedBufferPool source(16);
    void* a = source.alloc();
    void* b = source.alloc();
    source.release(a);
    // `b` came from `source` but is released to `moved`, which now accounts for both 16-byte
    // blocks, one of them still out.
    FixedBufferPool moved(std::move(source));
    uint64_t total = 0, used = 0;
    source.getStatus(total, used);
    EXPECT_EQ(total, 0u);
    moved.getStatus(total, used);
    EXPECT_EQ(total, 32u);
    EXPECT_EQ(used, 16u);
    moved.release(b);
}

TEST(BufferPool, ThreadsShareOneAllocator)
{
    PoolAllocator pool;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&pool, t] {
            for (int i = 0; i < 500; ++i) {
                void* p = pool.alloc(uint64_t(64 * (t + 1)));
                // 64 bytes is the smallest block size used here, so the write fits for each
                // thread.
                std::memset(p, t, 64);
                pool.release(p);
            }
        });
    for (auto& th : threads)
        th.join();
    uint64_t total = 0, used = 0;
    pool.getStatus(total, used);
    EXPECT_EQ(used, 0u);
    // A thread holds one block at a time and no other thread uses its size.
    EXPECT_EQ(total, uint64_t(64 + 128 + 192 + 256)); // one buffer per size was enough
}
