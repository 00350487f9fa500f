// Counted start-up and shutdown, from a process where nothing started yet.
#include <gtest/gtest.h>

#include "clib/hash.h"
#include "clib/random.h"
#include "clib/thread.h"
#include "clib/util.h"
#include "clib/wkq.h"

// Checks that module start-up is counted: each start needs its own stop, and a module goes down
// with the last one. The tests read a count by calling a module's init, which returns the number
// of starts held before the call, and then undo that probe with a deinit so the count is
// unchanged. Later tests show that creating a work queue or a hash table takes a start by itself.
TEST(Modules, NestedStartUpIsBalanced)
{
    EXPECT_FALSE(base_module_active());
    EXPECT_EQ(tls_key_create(nullptr), nullptr);  // keys need the base module

    util_init();
    util_init();
    // Two starts and one stop leave a count of one, so the modules must still be up.
    util_deinit();
    EXPECT_TRUE(base_module_active());
    // Each module still holds one start: its init reports the previous count.
    EXPECT_EQ(hash_module_init(), 1);
    hash_module_deinit();
    EXPECT_EQ(random_module_init(), 1);
    random_module_deinit();
    EXPECT_EQ(wkq_module_init(), 1);
    wkq_module_deinit();
    TlsKey *key = tls_key_create(nullptr);
    EXPECT_NE(key, nullptr);
    tls_key_delete(key);
    EXPECT_NE(random_next32(random_default()), random_next32(random_default()));

    util_deinit();
    EXPECT_FALSE(base_module_active());
    // A previous count of 0 shows that the last util_deinit gave back the start held on this
    // module too.
    EXPECT_EQ(hash_module_init(), 0);
    hash_module_deinit();
    EXPECT_EQ(random_module_init(), 0);
    random_module_deinit();
    EXPECT_EQ(wkq_module_init(), 0);
    wkq_module_deinit();
    util_deinit();  // one too many changes nothing
    EXPECT_FALSE(base_module_active());
}

TEST(Modules, CoreReferenceHoldsTheBaseModule)
{
    EXPECT_EQ(util_core_acquire(), 1);
    EXPECT_TRUE(base_module_active());
    EXPECT_EQ(util_core_acquire_once(), 1);  // already held: not taken again
    // One release is enough, since the acquire_once above added no second reference.
    util_core_release();
    EXPECT_FALSE(base_module_active());
    EXPECT_EQ(util_core_acquire_once(), 1);
    util_core_release();

    EXPECT_EQ(base_module_init(), 0);
    EXPECT_EQ(base_module_init(), 1);
    base_module_deinit();
    EXPECT_TRUE(base_module_active());
    base_module_deinit();
    EXPECT_FALSE(base_module_active());
}

TEST(Modules, WorkQueueStartsItsModuleOnDemand)
{
    WorkQueue *q = wkq_create_single();
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(wkq_module_init(), 1);
    wkq_module_deinit();
    EXPECT_TRUE(wkq_run_wait(q, [](WorkItem *, void *) {}, nullptr));
    wkq_delete(q);
}

TEST(Modules, HashTableStartsItsModuleOnDemand)
{
    HashTable t;
    ASSERT_TRUE(hash_init(&t, 0, nullptr, nullptr, nullptr));
    EXPECT_EQ(hash_module_init(), 1);
    hash_module_deinit();
    hash_destroy(&t);
}
