// HashTable, Vector and Queue behaviour (allocation counts are in hooks_test).
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "clib/hash.h"
#include "clib/mem.h"
#include "clib/queue.h"
#include "clib/random.h"
#include "clib/str.h"
#include "clib/util.h"
#include "clib/vector.h"

namespace {

// Keys and values here are plain integers cast to pointers and are not dereferenced. That suits
// containers set up with null compare and hash functions, which work on the pointer value itself.
HashKey key(uintptr_t n)
{
    return reinterpret_cast<HashKey>(n);
}

void *val(uintptr_t n)
{
    return reinterpret_cast<void *>(n);
}

// Pairs are stored in call order as (key, value), so a test can check which pair was released and
// when.
struct FreeLog {
    std::vector<std::pair<uintptr_t, uintptr_t>> pairs;
};
// The free callback gets just a key and a value, with no user argument, so the log is reached
// through this global. A test must point it at a live FreeLog before its table can call log_free.
FreeLog *free_log;

void log_free(HashKey k, void *v)
{
    free_log->pairs.emplace_back(reinterpret_cast<uintptr_t>(k), reinterpret_cast<uintptr_t>(v));
}

}  // namespace

TEST(HashTable, PutReplaceAndFreeCallback)
{
    FreeLog log;
    free_log = &log;
    HashTable t;
    ASSERT_TRUE(hash_init(&t, 0, nullptr, nullptr, log_free));
    EXPECT_EQ(hash_get(&t, key(1)), nullptr);  // empty: the default value
    ASSERT_TRUE(hash_put(&t, key(1), val(10)));
    // Storing the pointer that is already there must not release it: the table would go on holding
    // a freed value.
    ASSERT_TRUE(hash_put(&t, key(1), val(10)));  // same value: nothing freed
    EXPECT_TRUE(log.pairs.empty());
    // A different value displaces 10, so the callback gets the key together with the old value,
    // not the new one.
    ASSERT_TRUE(hash_put(&t, key(1), val(11)));
    ASSERT_EQ(log.pairs.size(), 1u);
    EXPECT_EQ(log.pairs[0], std::make_pair(uintptr_t(1), uintptr_t(10)));
    EXPECT_EQ(hash_count(&t), 1);
    // Unlike hash_put, this hands nothing to the callback, so the displaced 11 stays the caller's
    // concern. It also needs an existing key, which is why key 2 gives false below.
    EXPECT_TRUE(hash_replace(&t, key(1), val(12)));  // no callback
    EXPECT_EQ(log.pairs.size(), 1u);
    EXPECT_FALSE(hash_replace(&t, key(2), val(1)));
    EXPECT_EQ(hash_get(&t, key(1)), val(12));
    // A missing key yields default_value, so hash_get alone cannot tell an absent key from one
    // that stores that same value; hash_contains can.
    t.default_value = val(99);
    EXPECT_EQ(hash_get(&t, key(5)), val(99));
    EXPECT_TRUE(hash_remove(&t, key(1)));
    EXPECT_FALSE(hash_remove(&t, key(1)));
    // The removal reports 12, the value left by hash_replace. The 11 it displaced does not appear
    // in the log.
    EXPECT_EQ(log.pairs.back(), std::make_pair(uintptr_t(1), uintptr_t(12)));
    hash_destroy(&t);
}

TEST(HashTable, MinimumSignedHashKeepsItsBucket)
{
    // Key 0x80000000 hashes to INT32_MIN by default; its magnitude does not
    // fit an int32 (UBSan checks the arithmetic).
    HashTable t;
    ASSERT_TRUE(hash_init(&t, 0, nullptr, nullptr, nullptr));
    // The hash is the low 32 bits taken as signed, and its magnitude selects the bucket. So
    // 0xffffffff is -1 and lands in bucket 1, as does 0x7fffffff, since (2^31 - 1) mod 11 = 1.
    // Keys 0 and 11 meet in bucket 0. The last key differs from the first only above bit 31, so
    // the two collide and must be told apart by the full pointer.
    const uintptr_t keys[] = {0x80000000u, 0x7fffffffu, 0xffffffffu, 0, 11, 0x180000000ull};
    for (uintptr_t k : keys)
        ASSERT_TRUE(hash_put(&t, key(k), val(k + 1)));
    for (uintptr_t k : keys)
        EXPECT_EQ(hash_get(&t, key(k)), val(k + 1));
    // 2^31 mod 11 = 2: both keys with low bits 0x80000000 share bucket 2 with key 2.
    EXPECT_EQ(t.size_index, 0);
    // This is the seventh entry. An 11-bucket table grows at the eighth, so the chains keep their
    // places and the order below can be predicted.
    ASSERT_TRUE(hash_put(&t, key(2), val(3)));
    std::vector<uintptr_t> order;
    Iterator *it = hash_keys_const(&t);
    while (iterator_has_next(it))
        order.push_back(reinterpret_cast<uintptr_t>(iterator_next(it)));
    iterator_delete(it);
    // Buckets in order, each chain newest first: 0 (11, 0), 1 (0xffffffff, 0x7fffffff), 2.
    EXPECT_EQ(order, (std::vector<uintptr_t>{11, 0, 0xffffffffu, 0x7fffffffu, 2, 0x180000000ull, 0x80000000u}));
    hash_destroy(&t);
}

TEST(HashTable, StringKeysAndForeachRemoval)
{
    // hash_free_both releases key and value alike, so whatever goes into this table has to be a
    // heap block of its own, hence the str_dup on both sides below.
    HashTable *t = hash_new(100, str_equal, str_hash, hash_free_both);
    ASSERT_NE(t, nullptr);
    for (int i = 0; i < 50; i++) {
        std::string k = "key" + std::to_string(i);
        ASSERT_TRUE(hash_put(t, str_dup(k.c_str()), str_dup(("v" + k).c_str())));
    }
    // A literal finds the entry although its address differs from the stored key's, because
    // str_hash and str_equal work on the text.
    EXPECT_STREQ(static_cast<const char *>(hash_get(t, "key7")), "vkey7");
    EXPECT_TRUE(hash_contains(t, "key49"));
    EXPECT_FALSE(hash_contains(t, "key50"));
    // Removing every key from inside the walk.
    EXPECT_TRUE(hash_foreach(
        t, [](HashKey k, void *, void *user) { return hash_remove(static_cast<HashTable *>(user), k); }, t));
    // The visitor returns the result of hash_remove, so each successful removal also keeps the
    // walk going. Removal frees the key and the visited node, and a walk that lost its place there
    // would leave entries behind.
    EXPECT_EQ(hash_count(t), 0);
    // With no entries the visitor is not called, so its false cannot stop anything and the walk
    // counts as complete.
    EXPECT_TRUE(hash_foreach(t, [](HashKey, void *, void *) { return false; }, nullptr));
    // hash_delete pairs with hash_new, where the table itself is on the heap; tables set up in
    // place by hash_init end with hash_destroy. Null is accepted, as the next call shows.
    hash_delete(t);
    hash_delete(nullptr);
}

TEST(HashTable, IteratorsVisitEverythingAndRemoveOnce)
{
    HashTable t;
    ASSERT_TRUE(hash_init(&t, 0, nullptr, nullptr, nullptr));
    // An empty table yields the common empty iterator instead of a new one. Callers need no
    // special case: it can be stepped and deleted like the others.
    Iterator *empty = hash_values(&t);
    EXPECT_EQ(empty, iterator_empty());
    EXPECT_STREQ(object_kind_name(empty), "Empty");
    EXPECT_EQ(iterator_next(empty), nullptr);
    iterator_delete(empty);

    for (uintptr_t k = 1; k <= 40; k++)
        hash_put(&t, key(k), val(k * 100));
    std::set<uintptr_t> seen;
    Iterator *it = hash_entries(&t);
    EXPECT_STREQ(object_kind_name(it), "HashEntry");
    // The loop ends on a null result. That is sound for entries, which are pointers to pairs,
    // whereas a walk over keys or values would stop early at a stored null.
    while (HashEntry *e = static_cast<HashEntry *>(iterator_next(it))) {
        // The key is copied out first because the removal below takes away the node that e belongs
        // to.
        uintptr_t k = reinterpret_cast<uintptr_t>(e->key);
        EXPECT_EQ(e->value, val(k * 100));
        seen.insert(k);
        if (k % 2 == 0) {
            EXPECT_EQ(iterator_remove(it), 1);
            EXPECT_EQ(iterator_remove(it), 0);  // already removed
            EXPECT_EQ(iterator_current(it), nullptr);
        }
    }
    iterator_delete(it);
    // All 40 keys turn up although every second one was removed on the way, so a removal neither
    // skips nor repeats a neighbour. The 20 odd keys remain.
    EXPECT_EQ(seen.size(), 40u);
    EXPECT_EQ(hash_count(&t), 20);

    it = hash_values_const(&t);
    EXPECT_STREQ(object_kind_name(it), "HashValueConst");
    ASSERT_NE(iterator_next(it), nullptr);
    EXPECT_EQ(iterator_remove(it), 0);  // the const kinds cannot remove
    iterator_delete(it);

    // The node returned last was removed behind the iterator's back: the
    // removal fails and the walk ends.
    it = hash_keys(&t);
    HashKey first = iterator_next(it);
    hash_remove(&t, first);
    EXPECT_EQ(iterator_remove(it), 0);
    // There are still 19 entries in the table, so the false comes from the lost position and not
    // from running out of elements.
    EXPECT_FALSE(iterator_has_next(it));
    iterator_delete(it);
    hash_destroy(&t);
}

TEST(HashTable, CopySharesPairsWithoutFreeingThemTwice)
{
    HashTable source, dest;
    ASSERT_TRUE(hash_init(&source, 0, str_equal, str_hash, hash_free_both));
    // The destination starts with different functions on purpose: it compares pointers and frees
    // values but not keys, as key(1) is no heap block. The copy has to replace all of this.
    ASSERT_TRUE(hash_init(&dest, 0, nullptr, nullptr, hash_free_value));
    hash_put(&dest, key(1), str_dup("dest's own value"));  // freed by the copy's clear
    for (int i = 0; i < 20; i++)
        hash_put(&source, str_dup(std::to_string(i).c_str()), str_dup("v"));
    ASSERT_TRUE(hash_copy(&dest, &source));
    EXPECT_EQ(hash_count(&dest), 20);
    // Looking up the literal in dest works only if the copy also took over the string hash and
    // compare functions. Equal results mean that both tables hold the same value pointer, not a
    // duplicate.
    EXPECT_EQ(hash_get(&dest, "7"), hash_get(&source, "7"));
    hash_destroy(&dest);    // must not free the shared pairs
    hash_destroy(&source);  // frees them once; ASan reports a double free
}

TEST(Vector, SearchSortAndInsertSorted)
{
    Vector v;
    vector_init(&v, 0, nullptr, nullptr);
    for (uintptr_t x : {1, 3, 7})
        vector_add(&v, val(x));
    // A miss returns -(insertion index) - 1. In {1, 3, 7} the value 5 belongs at index 2, which
    // gives -3. The extra 1 keeps a miss at index 0 distinct from a hit there.
    EXPECT_EQ(vector_bsearch(&v, val(5), nullptr), -3);
    EXPECT_EQ(vector_bsearch(&v, val(7), nullptr), 2);
    // This makes {1, 3, 3, 7}. The sorted insert then puts its 3 at index 3, giving {1, 3, 3, 3,
    // 7}, so the first and last index of 3 are 1 and 3.
    vector_insert(&v, 2, val(3));
    EXPECT_EQ(vector_insert_sorted(&v, val(3), nullptr), 3);  // after the run of threes
    EXPECT_EQ(vector_size(&v), 5);
    EXPECT_EQ(vector_get(&v, -1), nullptr);
    EXPECT_EQ(vector_get(&v, 5), nullptr);
    EXPECT_EQ(vector_index_of(&v, val(3)), 1);
    EXPECT_EQ(vector_last_index_of(&v, val(3)), 3);

    // Stable: equal strings keep their order.
    Vector s;
    vector_init(&s, 0, str_equal, nullptr);
    const char *words[] = {"pear", "Apple", "fig", "apple", "Fig"};
    for (const char *w : words)
        vector_add(&s, const_cast<char *>(w));
    // The result says whether the order changed, so the second sort of the same elements returns
    // false.
    EXPECT_TRUE(vector_sort(&s, str_compare_nocase));
    std::vector<std::string> sorted;
    for (int32_t i = 0; i < vector_size(&s); i++)
        sorted.emplace_back(static_cast<const char *>(vector_get(&s, i)));
    EXPECT_EQ(sorted, (std::vector<std::string>{"Apple", "apple", "fig", "Fig", "pear"}));
    EXPECT_FALSE(vector_sort(&s, str_compare_nocase));  // already in order
    EXPECT_EQ(vector_index_of(&s, "fig"), 2);

    // "aardvark" replaces "pear" at index 4 and is the one element out of place. Resorting that
    // index returns its new position, 0. The next pair does the reverse: "zebra" overwrites it at
    // 0 and travels to 4.
    vector_set(&s, 4, const_cast<char *>("aardvark"));
    EXPECT_EQ(vector_resort(&s, 4, str_compare_nocase), 0);
    vector_set(&s, 0, const_cast<char *>("zebra"));
    EXPECT_EQ(vector_resort(&s, 0, str_compare_nocase), 4);
    vector_destroy(&s);
    vector_destroy(&v);
}

TEST(Vector, RemovalHandsElementsOverOrFreesThem)
{
    Vector v;
    vector_init(&v, 0, str_equal, vector_free_element);
    for (const char *w : {"a", "b", "c", "d", "e"})
        vector_add(&v, str_dup(w));
    // Removing by index or by pop returns the element and passes ownership to the caller, who must
    // release it. Removing by value, truncating and destroying leave that to the callback.
    char *taken = static_cast<char *>(vector_remove_at(&v, 1));
    EXPECT_STREQ(taken, "b");  // still alive: the Vector did not free it
    mem_free(taken);
    char *last = static_cast<char *>(vector_pop(&v));
    EXPECT_STREQ(last, "e");
    mem_free(last);
    EXPECT_EQ(vector_remove_at(&v, 7), nullptr);
    // The vector holds {a, c, d} here. The literal matches through str_equal, and the stored block
    // is the one released, leaving {a, d}.
    EXPECT_TRUE(vector_remove_value(&v, "c"));  // freed by the callback
    EXPECT_FALSE(vector_remove_value(&v, "c"));
    EXPECT_EQ(vector_size(&v), 2);
    vector_truncate(&v, 1);
    EXPECT_EQ(vector_size(&v), 1);
    EXPECT_FALSE(vector_add_or_free(nullptr, nullptr));
    vector_destroy(&v);
}

TEST(Vector, RemoveDuplicatesKeepsTheFirstAndFreesNothingTwice)
{
    char a[] = "a", b[] = "b", c[] = "c";
    Vector v;
    vector_init(&v, 0, nullptr, nullptr);
    for (char *p : {a, b, a, c, b, a})
        vector_add(&v, p);
    // The result is the number removed. With no compare function, equality means the same address:
    // six elements, three distinct arrays, three dropped.
    EXPECT_EQ(vector_remove_duplicates(&v), 3);
    ASSERT_EQ(vector_size(&v), 3);
    EXPECT_EQ(vector_get(&v, 0), a);
    EXPECT_EQ(vector_get(&v, 1), b);
    EXPECT_EQ(vector_get(&v, 2), c);
    vector_destroy(&v);

    // Equal texts in distinct blocks: the later copies are freed, the first kept;
    // the same block twice is not freed under the kept element.
    vector_init(&v, 0, str_equal, vector_free_element);
    char *x = str_dup("x");
    vector_add(&v, x);
    vector_add(&v, str_dup("x"));
    vector_add(&v, x);
    vector_add(&v, str_dup("y"));
    // Only the copy made by the second add can be freed now. The third element is the kept block
    // itself, and freeing it would leave index 0 dangling and make vector_destroy free it again.
    EXPECT_EQ(vector_remove_duplicates(&v), 2);
    EXPECT_EQ(vector_get(&v, 0), x);
    vector_destroy(&v);
}

TEST(Vector, SetOperationsAndCopies)
{
    Vector v, other;
    vector_init(&v, 4, nullptr, nullptr);
    vector_init(&other, 0, nullptr, nullptr);
    for (uintptr_t x = 1; x <= 6; x++)
        vector_add(&v, val(x));
    // 9 is not in v, so "all" fails, while 2 and 4 satisfy "any" and are the two that
    // vector_remove_all takes out.
    for (uintptr_t x : {2, 4, 9})
        vector_add(&other, val(x));
    EXPECT_FALSE(vector_contains_all(&v, &other));
    EXPECT_TRUE(vector_contains_any(&v, &other));
    EXPECT_EQ(vector_remove_all(&v, &other), 2);
    EXPECT_EQ(vector_size(&v), 4);  // 1 3 5 6
    vector_clear(&other);
    vector_add(&other, val(5));
    vector_add(&other, val(1));
    // 3 and 6 go. The survivors keep the order of v, 1 then 5, even though other lists 5 first.
    EXPECT_EQ(vector_retain_all(&v, &other), 2);
    EXPECT_EQ(vector_get(&v, 0), val(1));
    EXPECT_EQ(vector_get(&v, 1), val(5));

    // The end index is exclusive, so 1 to 2 is the single element 5. A start beyond the end yields
    // null.
    Vector *sub = vector_sub(&v, 1, 2);
    ASSERT_NE(sub, nullptr);
    EXPECT_EQ(sub->free, nullptr);
    EXPECT_EQ(vector_get(sub, 0), val(5));
    EXPECT_EQ(vector_sub(&v, 2, 1), nullptr);
    vector_delete(sub);

    // The source comes first here, the opposite of hash_copy. Both vectors now hold {1, 5}, and
    // the range copy then replaces the content of other with {5}.
    EXPECT_TRUE(vector_copy(&v, &other));
    EXPECT_TRUE(vector_equal(&v, &other));
    EXPECT_EQ(vector_copy_range(&v, 1, 2, &other), 1);
    // Source and destination are the same vector, so the call has to cope with its own input
    // moving while it makes room. The same holds for vector_add_all below, which turns {1, 5} into
    // {1, 5, 1, 5}.
    EXPECT_TRUE(vector_insert_all(&other, 0, &other));
    EXPECT_EQ(vector_size(&other), 2);
    EXPECT_TRUE(vector_add_all(&v, &v));
    EXPECT_EQ(vector_size(&v), 4);
    // Reversed: {5, 1, 5, 1}. Moving index 0 to 3 closes the gap behind it and gives {1, 5, 1, 5}.
    vector_reverse(&v);
    EXPECT_EQ(vector_get(&v, 0), val(5));
    EXPECT_TRUE(vector_move(&v, 0, 3));
    EXPECT_EQ(vector_get(&v, 3), val(5));
    // The array is a separate block that the caller frees; the vector stays usable, as the fill
    // shows.
    void **array = vector_to_array(&v);
    EXPECT_EQ(array[3], val(5));
    mem_free(array);
    vector_fill(&v, val(0));
    EXPECT_EQ(vector_get(&v, 2), val(0));
    vector_destroy(&v);
    vector_destroy(&other);
}

TEST(Vector, ShuffleDrawsFromTheGenerator)
{
    Vector v;
    vector_init(&v, 0, nullptr, nullptr);
    for (uintptr_t x = 0; x < 5; x++)
        vector_add(&v, val(x));
    Random *r = random_new(nullptr);
    random_set_seed(r, 42);
    vector_shuffle(&v, r);
    std::vector<uintptr_t> order;
    for (int32_t i = 0; i < 5; i++)
        order.push_back(reinterpret_cast<uintptr_t>(vector_get(&v, i)));
    // The same seed replays the same draws, so the expected order can be worked out by hand below.
    random_set_seed(r, 42);
    std::vector<uintptr_t> expected = {0, 1, 2, 3, 4};
    // For n from 5 down to 2, slot n - 1 is swapped with a drawn slot below n, four draws in all.
    // Changing the direction, the bound or the number of draws in vector_shuffle would give other
    // orders for the same seed.
    for (int n = 5; n >= 2; n--)
        std::swap(expected[n - 1], expected[random_next_int(r, n)]);
    EXPECT_EQ(order, expected);
    random_delete(r);
    vector_shuffle(&v, nullptr);  // the shared generator
    EXPECT_EQ(vector_size(&v), 5);
    vector_destroy(&v);
}

TEST(Vector, IteratorRemovesThroughTheFreeCallback)
{
    Vector v;
    vector_init(&v, 0, nullptr, vector_free_element);
    for (const char *w : {"a", "b", "c"})
        vector_add(&v, str_dup(w));
    Iterator *it = vector_iterator(&v);
    EXPECT_STREQ(object_kind_name(it), "Vector");
    std::string walked;
    while (char *s = static_cast<char *>(iterator_next(it))) {
        // The text is copied before the removal, which frees the block s points to. Reaching "abc"
        // shows that removing b does not skip c.
        walked += s;
        if (walked.back() == 'b') {
            EXPECT_EQ(iterator_remove(it), 1);
        }
    }
    iterator_delete(it);
    EXPECT_EQ(walked, "abc");
    EXPECT_EQ(vector_size(&v), 2);
    it = vector_iterator_const(&v);
    iterator_next(it);
    EXPECT_EQ(iterator_remove(it), 0);
    iterator_delete(it);
    vector_destroy(&v);
    // A destroyed vector still answers as an empty one.
    EXPECT_EQ(vector_iterator(&v), iterator_empty());
}

namespace {

// The link fields live inside the element, so a queue allocates nothing for it and does not own
// it. The items must outlive their time in the queue.
struct Item {
    int value;
    QueueEntry entry;
};

// Steps back from the embedded entry to the Item around it. This is valid only for entries that
// really are the member of an Item.
Item *item_of(QueueEntry *e)
{
    return reinterpret_cast<Item *>(reinterpret_cast<char *>(e) - offsetof(Item, entry));
}

std::vector<int> values(Queue *q)
{
    std::vector<int> out;
    queue_examine(
        q, [](QueueEntry *e, void *user) {
            static_cast<std::vector<int> *>(user)->push_back(item_of(e)->value);
            return true;
        },
        &out);
    return out;
}

}  // namespace

TEST(Queue, LinkUnlinkAndNavigate)
{
    Queue q;
    queue_init(&q);
    // These are uninitialised, so each entry needs queue_entry_init before its first push, which
    // checks whether the entry is already linked.
    Item items[10];
    for (int i = 0; i < 10; i++) {
        items[i].value = i;
        queue_entry_init(&items[i].entry);
        ASSERT_EQ(queue_push(&q, &items[i].entry), i + 1);
    }
    // An entry has one set of links and can be in one queue at a time. A push of a linked entry is
    // refused with -1, for its own queue as for another.
    EXPECT_EQ(queue_push(&q, &items[3].entry), -1);  // already linked
    Queue other;
    queue_init(&other);
    EXPECT_EQ(queue_push(&other, &items[3].entry), -1);
    EXPECT_EQ(queue_get(&q, 9), &items[9].entry);
    EXPECT_EQ(queue_get(&q, 4), &items[4].entry);
    EXPECT_EQ(queue_get(&q, 10), nullptr);
    EXPECT_EQ(queue_entry_index(&items[6].entry), 6);
    EXPECT_EQ(queue_entry_next(&items[9].entry), nullptr);
    EXPECT_EQ(queue_entry_prev(&items[0].entry), nullptr);

    // The result is the number of places actually moved. Item 1 has a single entry ahead of it, so
    // asking for 5 moves it by 1; item 8 likewise has one entry behind it.
    EXPECT_EQ(queue_entry_move_toward_head(&items[1].entry, 5), 1);
    EXPECT_EQ(queue_first(&q), &items[1].entry);
    EXPECT_EQ(queue_entry_move_toward_tail(&items[8].entry, 5), 1);
    EXPECT_EQ(queue_last(&q), &items[8].entry);
    EXPECT_EQ(values(&q), (std::vector<int>{1, 0, 2, 3, 4, 5, 6, 7, 9, 8}));

    EXPECT_TRUE(queue_entry_remove(&items[5].entry));
    EXPECT_FALSE(queue_entry_remove(&items[5].entry));  // in no Queue
    EXPECT_EQ(queue_entry_next(&items[5].entry), nullptr);
    // No queue is passed: it is found through the neighbour. The result is the new count, so 9
    // becomes 10.
    EXPECT_EQ(queue_insert_after(&items[4].entry, &items[5].entry), 10);
    EXPECT_EQ(queue_pop(&q), &items[1].entry);
    EXPECT_EQ(queue_pop_back(&q), &items[8].entry);
    EXPECT_EQ(queue_push_front(&q, &items[8].entry), 9);
    EXPECT_EQ(queue_insert_before(&items[0].entry, &items[1].entry), 10);
    EXPECT_EQ(values(&q), (std::vector<int>{8, 1, 0, 2, 3, 4, 5, 6, 7, 9}));

    // The destination is the first argument. Each entry's owner has to change as well, or the
    // index lookups below would still find item 9 in q.
    EXPECT_EQ(queue_move_all(&other, &q), 10);
    EXPECT_TRUE(queue_is_empty(&q));
    EXPECT_EQ(queue_index_of(&other, &items[9].entry), 9);
    EXPECT_EQ(queue_index_of(&q, &items[9].entry), -1);
    EXPECT_EQ(queue_clear(&other), 10);
    EXPECT_EQ(items[4].entry.queue, nullptr);
    EXPECT_EQ(queue_push(&q, &items[4].entry), 1);  // cleared entries can be linked again
}

TEST(Queue, VisitorsMayUnlinkTheirEntry)
{
    Queue q;
    queue_init(&q);
    Item items[5] = {};  // zero-filled entries count as unlinked
    for (int i = 0; i < 5; i++) {
        items[i].value = i;
        queue_push(&q, &items[i].entry);
    }
    int visited = 0;
    // The visitor unlinks the entry it is given, so the walk cannot rely on that entry's links
    // afterwards. Five visits show that it goes on regardless.
    EXPECT_TRUE(queue_examine_with(
        &q,
        [](QueueEntry *e, void *count, void *) {
            ++*static_cast<int *>(count);
            return queue_entry_remove(e);
        },
        &visited, nullptr));
    EXPECT_EQ(visited, 5);
    EXPECT_EQ(q.count, 0);

    for (int i = 0; i < 5; i++)
        queue_push(&q, &items[i].entry);
    std::vector<int> reverse;
    // The visitor returns false once three values are stored, so the walk reports false. The entry
    // that stopped it is included: 4, 3, 2.
    EXPECT_FALSE(queue_examine_reverse(
        &q,
        [](QueueEntry *e, void *user) {
            auto *out = static_cast<std::vector<int> *>(user);
            out->push_back(item_of(e)->value);
            return out->size() < 3;
        },
        &reverse));
    EXPECT_EQ(reverse, (std::vector<int>{4, 3, 2}));

    Iterator *it = queue_iterator(&q);
    EXPECT_STREQ(object_kind_name(it), "Queue");
    while (QueueEntry *e = static_cast<QueueEntry *>(iterator_next(it)))
        if (item_of(e)->value % 2) {
            EXPECT_EQ(iterator_remove(it), 1);
        }
    iterator_delete(it);
    EXPECT_EQ(values(&q), (std::vector<int>{0, 2, 4}));
    queue_clear(&q);
    EXPECT_EQ(queue_iterator_const(&q), iterator_empty());
}
