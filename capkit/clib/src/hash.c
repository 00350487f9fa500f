/* HashTable with chained buckets, a per-thread cache of spare nodes and
 * its iterators. */
#include "clib/hash.h"

#include <string.h>

#include "clib/mem.h"
#include "clib/thread.h"
#include "clib/util.h"
#include "module.h"

/* Maps keys to values through chained buckets whose number is a prime, using caller-supplied
   equality, hash and free callbacks. A lookup hashes the key to a bucket and walks its chain;
   hash_put links a new node there, then lets grow spread the nodes over a larger array once the
   load limit is reached. Removed nodes pass through node_release, which keeps some in a
   thread-local cache for node_take to reuse. Iterators walk the same buckets and remove through
   unlink_node. Nothing here locks a table, so threads that share one must do their own locking. */
struct HashNode {
    HashKey key;
    void *value;
    HashNode *next;
};

#define PRIME_COUNT 66
#define LOAD_LIMIT 75
#define NODE_CACHE_MAX 128

/* Must stay in ascending order: size_index_for takes the first entry that fits, and grow treats a
   higher index as more buckets. */
static const int64_t primes[PRIME_COUNT] = {
    11, 37, 71, 127, 179, 257, 359, 491, 661, 887, 1181, 1553, 2053, 2683, 3517, 4591, 6007, 7817,
    10193, 13291, 17291, 22481, 29251, 38053, 49499, 64373, 83701, 108863, 141511, 184003, 239231,
    310997, 404321, 525649, 683377, 888397, 1154947, 1501447, 1951949, 2537501, 3298807, 4288439,
    5575001, 7247533, 9421793, 12248389, 15922903, 20699753, 26909713, 34982639, 45477503, 59120749,
    76856959, 99914123, 129888349, 168854831, 219511301, 285364721, 370974151, 482266423, 626946367,
    815030309, 1059539417, 1377401287, 1790621681, 2147483647,
};

/* ---- the "HASH" module and its node cache ---- */

typedef struct NodeCache {
    /* Kept equal to the length of list, so node_release can apply NODE_CACHE_MAX without walking
       it. */
    int count;
    HashNode *list;
} NodeCache;

static int hash_module_count;
static TlsKey *cache_key;

/* Destructor of the thread-local key, also called directly by hash_module_deinit for the calling
   thread's cache. */
static void node_cache_free(void *value)
{
    NodeCache *cache = value;
    while (cache->list) {
        HashNode *next = cache->list->next;
        mem_free(cache->list);
        cache->list = next;
    }
    mem_free(cache);
}

/* Counts users of the module and returns the count from before the call, so 0 tells the caller
   that it did the set-up. */
int hash_module_init(void)
{
    module_lock();
    int previous = hash_module_count;
    if (previous == 0) {
        base_module_init();
        TlsKey *key = tls_key_create(node_cache_free);
        if (!key)
            util_module_fail("HASH");
        /* The key is published before the count, so a thread that sees a positive count in
           ensure_module also sees the key. */
        __atomic_store_n(&cache_key, key, __ATOMIC_RELEASE);
    }
    __atomic_store_n(&hash_module_count, previous + 1, __ATOMIC_RELEASE);
    module_unlock();
    return previous;
}

void hash_module_deinit(void)
{
    module_lock();
    if (hash_module_count == 1) {
        TlsKey *key = cache_key;
        __atomic_store_n(&cache_key, NULL, __ATOMIC_RELEASE);
        NodeCache *mine = tls_get(key);
        if (mine) {
            /* The slot is emptied before the cache is freed, so it does not keep a pointer to
               freed memory. */
            tls_set(key, NULL);
            node_cache_free(mine);
        }
        tls_key_delete(key);
        base_module_deinit();
    }
    if (hash_module_count > 0)
        __atomic_store_n(&hash_module_count, hash_module_count - 1, __ATOMIC_RELEASE);
    module_unlock();
}

/* Takes a spare node from this thread's cache, or allocates one when there is no key, no cache or
   an empty list. The fields are not cleared, so the caller must set all three. */
static HashNode *node_take(void)
{
    TlsKey *key = __atomic_load_n(&cache_key, __ATOMIC_ACQUIRE);
    NodeCache *cache = key ? tls_get(key) : NULL;
    if (cache && cache->list) {
        HashNode *node = cache->list;
        cache->list = node->next;
        cache->count--;
        return node;
    }
    return mem_alloc(sizeof(HashNode));
}

/* Puts the node in the releasing thread's cache, which need not be the thread that allocated it.
   The cache is created on first release; if that fails or it already holds 128 nodes, the node is
   freed instead. This overwrites node->next, so callers read the link first. */
static void node_release(HashNode *node)
{
    TlsKey *key = __atomic_load_n(&cache_key, __ATOMIC_ACQUIRE);
    if (key) {
        NodeCache *cache = tls_get(key);
        if (!cache) {
            cache = mem_alloc_zeroed(sizeof(*cache));
            if (cache && !tls_set(key, cache)) {
                mem_free(cache);
                cache = NULL;
            }
        }
        if (cache && cache->count < NODE_CACHE_MAX) {
            node->next = cache->list;
            cache->list = node;
            cache->count++;
            return;
        }
    }
    mem_free(node);
}

/* ---- the table ---- */

static int32_t hash_low_bits(HashKey key)
{
    return (int32_t)(uint32_t)(uintptr_t)key;
}

/* Default equality: compares the key values themselves, so keys that point to equal contents still
   differ unless the caller supplies a function. */
static bool keys_identical(HashKey a, HashKey b)
{
    return a == b;
}

static void free_nothing(HashKey key, void *value)
{
    (void)key;
    (void)value;
}

static void set_callbacks(HashTable *t, HashEqualFunc equal, HashFunc hash, HashFreeFunc free)
{
    t->equal = equal ? equal : keys_identical;
    t->hash = hash ? hash : hash_low_bits;
    t->free = free ? free : free_nothing;
}

/* First size index whose bucket count keeps count under the load limit. */
static int size_index_for(int64_t count, int64_t load_limit)
{
    /* The limit is rounded down and must stay above count: 11 buckets at 75 percent give 8, so a
       count of 7 gets 11 buckets and 8 gets 37. Counts beyond the last limit settle for the
       largest size. */
    for (int i = 0; i < PRIME_COUNT; i++)
        if (count < primes[i] * load_limit / 100)
            return i;
    return PRIME_COUNT - 1;
}

/* |hash| mod p in unsigned arithmetic: |INT32_MIN| does not fit an int32. */
static int64_t bucket_of(const HashTable *t, HashKey key)
{
    int32_t h = t->hash(key);
    /* Hashes 5 and -5 share a bucket. INT32_MIN becomes 2147483648, which lands in bucket 2 of 11. */
    uint32_t magnitude = h < 0 ? 0u - (uint32_t)h : (uint32_t)h;
    return (int64_t)(magnitude % (uint64_t)primes[t->size_index]);
}

/* Brings the module up on first use. The count is checked again under the lock, since another
   thread may have got there first. hash_module_init takes the same lock again, so module_lock has
   to be re-entrant. */
static void ensure_module(void)
{
    if (__atomic_load_n(&hash_module_count, __ATOMIC_ACQUIRE) > 0)
        return;
    module_lock();
    if (hash_module_count == 0)
        hash_module_init();
    module_unlock();
}

bool hash_init(HashTable *table, int64_t expected, HashEqualFunc equal, HashFunc hash, HashFreeFunc free)
{
    if (!table)
        return false;
    ensure_module();
    memset(table, 0, sizeof(*table));
    table->load_limit = LOAD_LIMIT;
    /* Set before the allocation that can fail, so hash_put_or_free can still call free on a table
       left without buckets. */
    set_callbacks(table, equal, hash, free);
    int index = size_index_for(expected < 0 ? 0 : expected, LOAD_LIMIT);
    table->buckets = mem_alloc_array_zeroed((size_t)primes[index], sizeof(HashNode *));
    if (!table->buckets)
        return false;
    table->size_index = (int16_t)index;
    return true;
}

HashTable *hash_new(int64_t expected, HashEqualFunc equal, HashFunc hash, HashFreeFunc free)
{
    HashTable *table = mem_alloc(sizeof(*table));
    if (table && !hash_init(table, expected, equal, hash, free)) {
        mem_free(table);
        table = NULL;
    }
    return table;
}

/* Hands each pair to the free callback and releases the nodes, but keeps the bucket array at its
   current size for reuse. */
void hash_clear(HashTable *table)
{
    if (!table || !table->buckets)
        return;
    for (int64_t b = 0; b < primes[table->size_index]; b++) {
        HashNode *node = table->buckets[b];
        table->buckets[b] = NULL;
        while (node) {
            /* Read before node_release, which reuses the link or frees the node. */
            HashNode *next = node->next;
            table->free(node->key, node->value);
            node_release(node);
            node = next;
        }
    }
    table->count = 0;
}

void hash_reset(HashTable *table, HashEqualFunc equal, HashFunc hash, HashFreeFunc free)
{
    if (!table)
        return;
    /* Must come first: the stored entries belong to the old free callback, and their buckets
       follow from the old hash. */
    hash_clear(table);
    set_callbacks(table, equal, hash, free);
}

void hash_destroy(HashTable *table)
{
    if (!table)
        return;
    hash_clear(table);
    mem_free(table->buckets);
    /* NULL buckets mark the table as unusable: later puts fail and lookups find nothing until
       hash_init runs again. */
    table->buckets = NULL;
}

void hash_delete(HashTable *table)
{
    if (!table)
        return;
    hash_destroy(table);
    mem_free(table);
}

int64_t hash_count(const HashTable *table)
{
    return table ? table->count : 0;
}

static HashNode *find(const HashTable *t, HashKey key)
{
    for (HashNode *node = t->buckets[bucket_of(t, key)]; node; node = node->next)
        if (t->equal(node->key, key))
            return node;
    return NULL;
}

/* Redistributes the nodes over more buckets; on failure the table keeps
 * working with the buckets it has. */
static void grow(HashTable *t)
{
    /* Called after the count has been raised. With 11 buckets the limit is 8, so the eighth entry
       moves the table to 37. */
    int64_t limit = (int64_t)t->load_limit * primes[t->size_index] / 100;
    if (t->count < limit)
        return;
    int index = size_index_for(t->count, t->load_limit);
    /* Reached at the largest size, where the chains simply get longer. */
    if (index <= t->size_index)
        return;
    int64_t old_count = primes[t->size_index];
    HashNode **old = t->buckets;
    HashNode **buckets = mem_alloc_array_zeroed((size_t)primes[index], sizeof(HashNode *));
    if (!buckets)
        return;
    t->buckets = buckets;
    /* Must change before the loop, because bucket_of reads the size index to place each node in
       the new array. */
    t->size_index = (int16_t)index;
    for (int64_t b = 0; b < old_count; b++) {
        for (HashNode *node = old[b], *next; node; node = next) {
            next = node->next;
            int64_t nb = bucket_of(t, node->key);
            /* Nodes are relinked, not copied, so pointers to them stay valid, but their bucket
               numbers and order in the chain can change. */
            node->next = buckets[nb];
            buckets[nb] = node;
        }
    }
    mem_free(old);
}

bool hash_put(HashTable *table, HashKey key, void *value)
{
    if (!table || !table->buckets)
        return false;
    HashNode *node = find(table, key);
    if (node) {
        /* A different value means the old pair is given to the free callback. Storing the same
           value again must not free it, as it stays in the table. */
        if (node->value != value)
            table->free(node->key, node->value);
        node->key = key;
        node->value = value;
        return true;
    }
    node = node_take();
    if (!node)
        return false;
    int64_t b = bucket_of(table, key);
    node->key = key;
    node->value = value;
    node->next = table->buckets[b];
    table->buckets[b] = node;
    table->count++;
    grow(table);
    return true;
}

/* For callers that give up ownership whatever happens: when the put fails, the pair goes to the
   table's free callback. With a NULL table there is no callback, and the pair stays with the
   caller. */
bool hash_put_or_free(HashTable *table, HashKey key, void *value)
{
    if (hash_put(table, key, value))
        return true;
    if (table)
        table->free(key, value);
    return false;
}

/* A missing key yields default_value, which hash_init zeroes. A stored value equal to it looks the
   same, so use hash_contains to tell them apart. */
void *hash_get(const HashTable *table, HashKey key)
{
    if (!table)
        return NULL;
    HashNode *node = table->buckets ? find(table, key) : NULL;
    return node ? node->value : table->default_value;
}

bool hash_contains(const HashTable *table, HashKey key)
{
    return table && table->buckets && find(table, key);
}

/* Swaps the value of an existing key without calling the free callback, so the old value remains
   the caller's to release. Unlike hash_put it adds nothing for a missing key. */
bool hash_replace(HashTable *table, HashKey key, void *value)
{
    HashNode *node = table && table->buckets ? find(table, key) : NULL;
    if (!node)
        return false;
    node->value = value;
    return true;
}

/* Unlinks node from bucket b; false when it is no longer there. */
static bool unlink_node(HashTable *t, int64_t b, HashNode *target)
{
    /* Walking the links rather than the nodes lets the bucket head and a node in mid-chain be
       unlinked the same way. */
    for (HashNode **link = &t->buckets[b]; *link; link = &(*link)->next) {
        if (*link == target) {
            *link = target->next;
            /* The callback needs the key and value, so it runs before the node is given up. */
            t->free(target->key, target->value);
            node_release(target);
            t->count--;
            return true;
        }
    }
    return false;
}

bool hash_remove(HashTable *table, HashKey key)
{
    if (!table || !table->buckets)
        return false;
    int64_t b = bucket_of(table, key);
    for (HashNode *node = table->buckets[b]; node; node = node->next)
        if (table->equal(node->key, key))
            return unlink_node(table, b, node);
    return false;
}

/* Returns false only when the visitor stopped the walk; a table with nothing to visit gives true. */
bool hash_foreach(HashTable *table, HashVisit visit, void *user)
{
    if (!table || !table->buckets || !visit)
        return true;
    for (int64_t b = 0; b < primes[table->size_index]; b++) {
        for (HashNode *node = table->buckets[b], *next; node; node = next) {
            /* Saved first, so the visitor may remove the entry it was given. Adding entries can
               trigger grow, after which some may be skipped or seen twice. */
            next = node->next;
            if (!visit(node->key, node->value, user))
                return false;
        }
    }
    return true;
}

bool hash_copy(HashTable *dest, const HashTable *source)
{
    if (!dest || !source)
        return false;
    if (dest == source)
        return true;
    HashEqualFunc equal = dest->equal;
    HashFunc hash = dest->hash;
    HashFreeFunc free = dest->free;
    /* Empties dest while its own free callback is still in place. */
    hash_clear(dest);
    dest->equal = source->equal;
    dest->hash = source->hash;
    /* Both tables now hold the same pointers and source keeps ownership, so dest must free
       nothing, neither later nor in the clean-up below. */
    dest->free = free_nothing;
    for (int64_t b = 0; source->buckets && b < primes[source->size_index]; b++) {
        for (HashNode *node = source->buckets[b]; node; node = node->next) {
            if (!hash_put(dest, node->key, node->value)) {
                hash_clear(dest);
                /* A failed copy leaves dest empty but with its former callbacks. */
                set_callbacks(dest, equal, hash, free);
                return false;
            }
        }
    }
    return true;
}

/* This and the next two are ready-made free callbacks for tables that own their keys, their values
   or both; what they own must come from the mem allocator. */
void hash_free_key(HashKey key, void *value)
{
    (void)value;
    mem_free((void *)key);
}

void hash_free_value(HashKey key, void *value)
{
    (void)key;
    mem_free(value);
}

void hash_free_both(HashKey key, void *value)
{
    mem_free((void *)key);
    mem_free(value);
}

/* ---- iterators ---- */

enum hash_element { ELEMENT_KEY, ELEMENT_VALUE, ELEMENT_ENTRY };

typedef struct HashIterator {
    Iterator base;
    HashTable *table;
    HashNode *last;
    int64_t last_bucket;
    /* Found in advance, so removing last does not disturb the walk. Removing this node by another
       route leaves the pointer stale. */
    HashNode *next;
    int64_t next_bucket;
    enum hash_element element;
    HashEntry entry;
} HashIterator;

/* The first node at or after bucket b. */
static void seek(HashIterator *it, int64_t b)
{
    it->next = NULL;
    for (; b < primes[it->table->size_index]; b++) {
        if (it->table->buckets[b]) {
            it->next = it->table->buckets[b];
            it->next_bucket = b;
            return;
        }
    }
}

static bool hash_it_has_next(Iterator *base)
{
    return ((HashIterator *)base)->next != NULL;
}

static void *hash_it_next(Iterator *base)
{
    HashIterator *it = (HashIterator *)base;
    /* Relies on next being non-NULL, which iterator_next checks through hash_it_has_next before
       calling. */
    it->last = it->next;
    it->last_bucket = it->next_bucket;
    if (it->last->next)
        it->next = it->last->next;
    else
        seek(it, it->last_bucket + 1);
    switch (it->element) {
    case ELEMENT_KEY:
        return (void *)it->last->key;
    case ELEMENT_VALUE:
        return it->last->value;
    default:
        it->entry.key = it->last->key;
        it->entry.value = it->last->value;
        /* Points to a copy inside the iterator: the next step overwrites it, and changes to it do
           not reach the table. */
        return &it->entry;
    }
}

static bool hash_it_remove(Iterator *base)
{
    HashIterator *it = (HashIterator *)base;
    if (!unlink_node(it->table, it->last_bucket, it->last)) {
        /* The node was not in its remembered bucket, as can happen after the table has grown. The
           saved position cannot be relied on either, so the walk ends here. */
        it->next = NULL;
        return false;
    }
    return true;
}

static void hash_it_free(Iterator *base)
{
    mem_free(base);
}

/* A NULL remove_op makes a read-only iterator, as iterator_remove then returns 0. The finish entry
   stays NULL, and iterator_delete skips it. */
#define HASH_ITERATOR_OPS(var, kind, remove_op) \
    static const IteratorOps var = {            \
        .name = kind,                           \
        .has_next = hash_it_has_next,           \
        .next = hash_it_next,                   \
        .remove = remove_op,                    \
        .free = hash_it_free,                   \
    }

HASH_ITERATOR_OPS(key_ops, "HashKey", hash_it_remove);
HASH_ITERATOR_OPS(key_const_ops, "HashKeyConst", NULL);
HASH_ITERATOR_OPS(value_ops, "HashValue", hash_it_remove);
HASH_ITERATOR_OPS(value_const_ops, "HashValueConst", NULL);
HASH_ITERATOR_OPS(entry_ops, "HashEntry", hash_it_remove);
HASH_ITERATOR_OPS(entry_const_ops, "HashEntryConst", NULL);

/* An empty or missing table gives the shared empty iterator, so NULL is left to mean that
   allocation failed. The iterator borrows the table, which must outlive it. */
static Iterator *hash_iterator(HashTable *table, const IteratorOps *ops, enum hash_element element)
{
    if (!table || table->count == 0 || !table->buckets)
        return iterator_empty();
    HashIterator *it = mem_alloc_zeroed(sizeof(*it));
    if (!it)
        return NULL;
    iterator_init(&it->base, ops);
    it->table = table;
    it->element = element;
    seek(it, 0);
    return &it->base;
}

Iterator *hash_keys(HashTable *table)
{
    return hash_iterator(table, &key_ops, ELEMENT_KEY);
}

Iterator *hash_keys_const(HashTable *table)
{
    return hash_iterator(table, &key_const_ops, ELEMENT_KEY);
}

Iterator *hash_values(HashTable *table)
{
    return hash_iterator(table, &value_ops, ELEMENT_VALUE);
}

Iterator *hash_values_const(HashTable *table)
{
    return hash_iterator(table, &value_const_ops, ELEMENT_VALUE);
}

Iterator *hash_entries(HashTable *table)
{
    return hash_iterator(table, &entry_ops, ELEMENT_ENTRY);
}

Iterator *hash_entries_const(HashTable *table)
{
    return hash_iterator(table, &entry_const_ops, ELEMENT_ENTRY);
}
