// The allocator chain and the allocation patterns seen through it. The
// hooks are pushed by a static initialiser, before the first allocation.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "clib/hash.h"
#include "clib/mem.h"
#include "clib/util.h"
#include "clib/vector.h"

namespace {

// Atomic because hooks also run on the worker thread of the node cache test. They count over the
// whole program, so tests compare differences, not totals.
std::atomic<long> allocs{0}, reallocs{0}, hook_frees{0}, wrong_frees{0};
// Guards both sizes and logging.
std::mutex size_lock;
std::vector<size_t> sizes;  // of allocations and reallocations while logging
bool logging = false;

// Runs inside the hooks. The vector grows through operator new and not through mem_alloc;
// otherwise note would be entered again while it holds the lock.
void note(size_t size)
{
    std::lock_guard<std::mutex> guard(size_lock);
    if (logging)
        sizes.push_back(size);
}

bool accept(void *) { return true; }
bool refuse(void *) { return false; }

// Goes straight to malloc, since calling mem_alloc from a hook would lead back into the chain. The
// free hooks match it with free.
void *count_alloc(void *, size_t size)
{
    allocs++;
    note(size);
    return malloc(size);
}

void *count_realloc(void *, void *p, size_t size)
{
    reallocs++;
    note(size);
    return realloc(p, size);
}

// The counting record's own free: the free-only record above it must take every free.
void wrong_free(void *, void *p)
{
    wrong_frees++;
    free(p);
}

void count_free(void *, void *p)
{
    hook_frees++;
    free(p);
}

MemHooks *counting_record, *free_record;
bool refused_init_gave_null;

// A later push sits above the earlier ones, so the free-only record ends up on top of the counting
// one. The refusing record comes between them to show that a failed init leaves no trace in the
// chain.
bool push_hooks()
{
    const MemHooks counting = {accept, count_alloc, count_realloc, wrong_free, nullptr, nullptr};
    counting_record = mem_push_hooks(&counting, nullptr);
    const MemHooks refusing = {refuse, count_alloc, nullptr, nullptr, nullptr, nullptr};
    refused_init_gave_null = mem_push_hooks(&refusing, nullptr) == nullptr;
    // Null members pass the call on to the next record, so allocations still reach the counting
    // hooks while frees stop here. A null init counts as accepted.
    const MemHooks free_only = {nullptr, nullptr, nullptr, count_free, nullptr, nullptr};
    free_record = mem_push_hooks(&free_only, nullptr);
    return counting_record && free_record;
}

// Defined after the counters, lock and vector, because variables in one source file are
// initialised in order and the hooks use them.
const bool hooks_ready = push_hooks();

std::vector<size_t> logged(const std::function<void()> &work)
{
    {
        std::lock_guard<std::mutex> guard(size_lock);
        sizes.clear();
        logging = true;
    }
    // The lock is released before this call, since the hooks take the same non-recursive mutex in
    // note.
    work();
    std::lock_guard<std::mutex> guard(size_lock);
    logging = false;
    return sizes;
}

HashKey key(uintptr_t n)
{
    return reinterpret_cast<HashKey>(n);
}

// Bucket arrays are the only allocations of 80 bytes and more here.
std::vector<size_t> bucket_arrays(const std::vector<size_t> &all)
{
    std::vector<size_t> out;
    // The smallest bucket array is 11 pointers, 88 bytes with 8-byte pointers, so the limit keeps
    // it and drops the nodes.
    std::copy_if(all.begin(), all.end(), std::back_inserter(out), [](size_t s) { return s >= 80; });
    return out;
}

}  // namespace

TEST(MemHooks, ChainBuiltBeforeTheFirstAllocation)
{
    ASSERT_TRUE(hooks_ready);
    EXPECT_TRUE(refused_init_gave_null);
    EXPECT_EQ(mem_hooks_next(free_record), counting_record);
    MemHooks *last = mem_hooks_next(counting_record);
    ASSERT_NE(last, nullptr);  // the built-in record
    EXPECT_EQ(mem_hooks_next(last), nullptr);
    EXPECT_EQ(last->alloc != nullptr, true);
}

TEST(MemHooks, FreeOnlyRecordTakesFreesWhileAllocationsPassThrough)
{
    long a = allocs, f = hook_frees;
    void *p = mem_alloc(32);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(allocs, a + 1);
    // The resize goes to the counting record's realloc, and the block is then released by the
    // record above it. This works because both use the C heap.
    p = mem_realloc(p, 64);
    mem_free(p);
    EXPECT_EQ(hook_frees, f + 1);
    EXPECT_EQ(wrong_frees, 0);

    // Refused once anything was allocated; the chain stays as it was.
    const MemHooks late = {nullptr, count_alloc, nullptr, nullptr, nullptr, nullptr};
    EXPECT_EQ(mem_push_hooks(&late, nullptr), nullptr);
    EXPECT_EQ(mem_push_hooks(nullptr, nullptr), nullptr);
    EXPECT_EQ(mem_hooks_next(free_record), counting_record);
}

TEST(MemHooks, OverflowingArraysReachNoHook)
{
    long a = allocs, r = reallocs;
    // 2^33 * 2^31 is 2^64, which wraps to 0. Without a check this would become a tiny allocation
    // that looks successful.
    EXPECT_EQ(mem_alloc_array(1ULL << 33, 1ULL << 31), nullptr);
    EXPECT_EQ(mem_alloc_array_zeroed(SIZE_MAX / 2, 3), nullptr);
    EXPECT_EQ(mem_realloc_array(nullptr, SIZE_MAX, 2), nullptr);
    EXPECT_EQ(allocs, a);
    EXPECT_EQ(reallocs, r);
    void *zero = mem_alloc_array_zeroed(4, 4);
    ASSERT_NE(zero, nullptr);
    EXPECT_EQ(static_cast<char *>(zero)[15], 0);
    mem_free(zero);
    // Two nulls are equal whatever the length, and a length of 0 makes any pair equal, even with
    // one null.
    EXPECT_TRUE(mem_equal(nullptr, nullptr, 3));
    EXPECT_TRUE(mem_equal("ab", "ac", 1));
    EXPECT_FALSE(mem_equal("ab", "ac", 2));
    EXPECT_TRUE(mem_equal("x", nullptr, 0));
}

TEST(HashGrowth, BucketCountsOnTheWay)
{
    HashTable t;
    auto sizes_seen = bucket_arrays(logged([&] {
        ASSERT_TRUE(hash_init(&t, 0, nullptr, nullptr, nullptr));
        for (uintptr_t k = 1; k <= 7; k++)
            hash_put(&t, key(k), nullptr);
    }));
    EXPECT_EQ(sizes_seen, (std::vector<size_t>{11 * sizeof(void *)}));
    sizes_seen = bucket_arrays(logged([&] { hash_put(&t, key(8), nullptr); }));
    EXPECT_EQ(sizes_seen, (std::vector<size_t>{37 * sizeof(void *)}));  // 8 >= 75 * 11 / 100
    sizes_seen = bucket_arrays(logged([&] {
        // With 37 buckets the limit is 75 * 37 / 100 = 27, so entries 9 to 26 fit and the 27th
        // triggers the next size.
        for (uintptr_t k = 9; k <= 26; k++)
            hash_put(&t, key(k), nullptr);
    }));
    EXPECT_TRUE(sizes_seen.empty());
    sizes_seen = bucket_arrays(logged([&] { hash_put(&t, key(27), nullptr); }));
    EXPECT_EQ(sizes_seen, (std::vector<size_t>{71 * sizeof(void *)}));
    for (uintptr_t k = 1; k <= 27; k++)
        EXPECT_TRUE(hash_contains(&t, key(k)));
    hash_destroy(&t);

    // A size hint picks the first size whose limit lies above it: 71 buckets allow 53, 179 allow
    // 134. One array is allocated, with no steps in between.
    sizes_seen = bucket_arrays(logged([&] { hash_init(&t, 100, nullptr, nullptr, nullptr); }));
    EXPECT_EQ(sizes_seen, (std::vector<size_t>{179 * sizeof(void *)}));  // 100 < 134
    hash_destroy(&t);
}

TEST(VectorGrowth, ReallocatesAtOneTwoFourSevenEleven)
{
    Vector v;
    ASSERT_TRUE(vector_init(&v, 0, nullptr, nullptr));
    auto seen = logged([&] {
        for (uintptr_t i = 0; i < 10; i++)
            vector_add(&v, reinterpret_cast<void *>(i));
    });
    std::vector<size_t> expected;
    // Each capacity is n + n / 2 + 1 in integer arithmetic: 0, 1, 2, 4, 7, 11. The eighth add goes
    // from 7 to 11, which then holds all ten.
    for (size_t n : {1, 2, 4, 7, 11})
        expected.push_back(n * sizeof(void *));
    EXPECT_EQ(seen, expected);
    vector_destroy(&v);
}

TEST(NodeCache, KeepsAtMost128NodesPerThread)
{
    long before_exit = 0;
    // A new thread starts with an empty cache, so the counts do not depend on what earlier tests
    // left behind.
    std::thread worker([&before_exit] {
        HashTable t;
        // The hint of 300 keeps 200 entries from growing the table, so each counted allocation is
        // a node.
        ASSERT_TRUE(hash_init(&t, 300, nullptr, nullptr, nullptr));
        long a = allocs;
        for (uintptr_t k = 0; k < 200; k++)
            hash_put(&t, key(k), nullptr);
        EXPECT_EQ(allocs - a, 200);  // a new thread has no spare nodes

        long f = hook_frees;
        a = allocs;
        for (uintptr_t k = 0; k < 200; k++)
            hash_remove(&t, key(k));
        // 200 nodes come back, 128 are kept and the other 72 go to the free hook.
        EXPECT_EQ(hook_frees - f, 72);
        EXPECT_EQ(allocs - a, 1);  // the thread's cache record

        a = allocs;
        for (uintptr_t k = 0; k < 130; k++)
            hash_put(&t, key(k), nullptr);
        EXPECT_EQ(allocs - a, 2);  // 128 from the cache
        f = hook_frees;
        hash_destroy(&t);
        EXPECT_EQ(hook_frees - f, 2 + 1);  // two nodes past the cache and the bucket array
        // Read at the end of the thread's own work, so that whatever is freed later comes from its
        // exit. The join makes the value visible outside.
        before_exit = hook_frees;
    });
    worker.join();
    // The thread's end frees its cache: 128 nodes and the record.
    EXPECT_EQ(hook_frees - before_exit, 128 + 1);
}

TEST(NodeCache, WithoutTheModuleNodesAreFreedAtOnce)
{
    HashTable t;
    ASSERT_TRUE(hash_init(&t, 0, nullptr, nullptr, nullptr));
    // Drop every start of the module (hash_init started it on demand).
    int held = hash_module_init();
    // held is the number of starts before the call above, which added one more, so held + 1 stops
    // are needed to reach none. The loop at the end restores the original number for later tests.
    for (int i = 0; i <= held; i++)
        hash_module_deinit();
    for (uintptr_t k = 0; k < 10; k++)
        hash_put(&t, key(k), nullptr);
    long f = hook_frees;
    for (uintptr_t k = 0; k < 10; k++)
        hash_remove(&t, key(k));
    // With the module stopped there is no cache to take the nodes, so each removal reaches the
    // free hook.
    EXPECT_EQ(hook_frees - f, 10);
    hash_destroy(&t);
    for (int i = 0; i < held; i++)
        hash_module_init();
}
