/* HashTable: opaque 64-bit keys (integers or pointers) to pointer values,
 * with caller-supplied hash, equality and free callbacks. */
#ifndef CLIB_HASH_H
#define CLIB_HASH_H

#include "clib/defs.h"
#include "clib/iterator.h"
#include "clib/str.h"

CLIB_BEGIN_DECLS

/* Integer keys are cast: (HashKey)(uintptr_t)n. */
typedef const void *HashKey;
typedef int32_t (*HashFunc)(HashKey key);
typedef bool (*HashEqualFunc)(HashKey a, HashKey b);
typedef void (*HashFreeFunc)(HashKey key, void *value);

typedef struct HashNode HashNode;

typedef struct HashTable {
    int64_t count;
    int16_t size_index;  /* into the table of bucket counts */
    int16_t load_limit;  /* percent */
    void *default_value; /* what hash_get answers for absent keys */
    HashFunc hash;
    HashEqualFunc equal;
    HashFreeFunc free;
    HashNode **buckets;
} HashTable;

/* {key, value} pair returned by the entry iterators. */
typedef struct HashEntry {
    HashKey key;
    void *value;
} HashEntry;

/* Null callbacks take the defaults: the key's low 32 bits, identical keys,
 * nothing freed. */
bool hash_init(HashTable *table, int64_t expected, HashEqualFunc equal, HashFunc hash, HashFreeFunc free);
HashTable *hash_new(int64_t expected, HashEqualFunc equal, HashFunc hash, HashFreeFunc free);
void hash_destroy(HashTable *table);
void hash_delete(HashTable *table);

bool hash_put(HashTable *table, HashKey key, void *value);
/* As hash_put; when it fails the free callback receives the pair. */
bool hash_put_or_free(HashTable *table, HashKey key, void *value);
void *hash_get(const HashTable *table, HashKey key);
bool hash_contains(const HashTable *table, HashKey key);
bool hash_replace(HashTable *table, HashKey key, void *value);
bool hash_remove(HashTable *table, HashKey key);
void hash_clear(HashTable *table);
void hash_reset(HashTable *table, HashEqualFunc equal, HashFunc hash, HashFreeFunc free);
int64_t hash_count(const HashTable *table);

typedef bool (*HashVisit)(HashKey key, void *value, void *user);
/* The visit may remove the key it is given. */
bool hash_foreach(HashTable *table, HashVisit visit, void *user);
/* dest shares source's pairs afterwards: dest gets no free callback, so
 * only source frees them. */
bool hash_copy(HashTable *dest, const HashTable *source);

Iterator *hash_keys(HashTable *table);
Iterator *hash_keys_const(HashTable *table);
Iterator *hash_values(HashTable *table);
Iterator *hash_values_const(HashTable *table);
Iterator *hash_entries(HashTable *table);
Iterator *hash_entries_const(HashTable *table);

/* Free callbacks through the library allocator. */
void hash_free_key(HashKey key, void *value);
void hash_free_value(HashKey key, void *value);
void hash_free_both(HashKey key, void *value);

int hash_module_init(void);
void hash_module_deinit(void);

CLIB_END_DECLS

#endif
