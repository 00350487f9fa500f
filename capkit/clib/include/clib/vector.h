/* Vector: a growable array of pointers with equality and free callbacks.
 * Indexes are signed 32-bit; out-of-range indexes are refused. */
#ifndef CLIB_VECTOR_H
#define CLIB_VECTOR_H

#include "clib/defs.h"
#include "clib/iterator.h"

CLIB_BEGIN_DECLS

typedef struct Random Random;

typedef bool (*VectorEqualFunc)(const void *a, const void *b);
typedef void (*VectorFreeFunc)(void *element);
typedef int (*VectorCompareFunc)(const void *a, const void *b);
typedef int (*VectorCompareWithFunc)(const void *a, const void *b, void *context);

typedef struct Vector {
    int32_t count;
    int32_t capacity;
    VectorEqualFunc equal; /* null: identical pointers */
    VectorFreeFunc free;   /* null: elements are not owned */
    void **items;
} Vector;

bool vector_init(Vector *vector, int32_t capacity, VectorEqualFunc equal, VectorFreeFunc free);
Vector *vector_new(int32_t capacity, VectorEqualFunc equal, VectorFreeFunc free);
void vector_clear(Vector *vector);
void vector_destroy(Vector *vector);
void vector_delete(Vector *vector);
bool vector_trim(Vector *vector);

int32_t vector_size(const Vector *vector);
bool vector_reserve(Vector *vector, int32_t n);

bool vector_add(Vector *vector, void *element);
bool vector_add_or_free(Vector *vector, void *element);
bool vector_add_all(Vector *vector, const Vector *other);
bool vector_insert(Vector *vector, int32_t index, void *element);
bool vector_insert_or_free(Vector *vector, int32_t index, void *element);
bool vector_insert_all(Vector *vector, int32_t index, const Vector *other);
/* Inserts after the run of elements equal to element; -1 on failure. */
int32_t vector_insert_sorted(Vector *vector, void *element, VectorCompareFunc compare);

void *vector_get(const Vector *vector, int32_t index);
void **vector_items(const Vector *vector);
void **vector_to_array(const Vector *vector);
int32_t vector_index_of(const Vector *vector, const void *value);
int32_t vector_last_index_of(const Vector *vector, const void *value);
/* Index of an equal element, or -(insertion point) - 1. */
int32_t vector_bsearch(const Vector *vector, const void *value, VectorCompareFunc compare);
bool vector_contains_all(const Vector *vector, const Vector *other);
bool vector_contains_any(const Vector *vector, const Vector *other);
bool vector_equal(const Vector *vector, const Vector *other);

bool vector_set(Vector *vector, int32_t index, void *element);
bool vector_swap(Vector *vector, int32_t i, int32_t j);
bool vector_move(Vector *vector, int32_t from, int32_t to);
void vector_reverse(Vector *vector);
void vector_fill(Vector *vector, void *value);
/* With the shared generator when random is null. */
void vector_shuffle(Vector *vector, Random *random);
/* Stable; true when anything moved. */
bool vector_sort(Vector *vector, VectorCompareFunc compare);
bool vector_sort_range(Vector *vector, int32_t start, int32_t end, VectorCompareFunc compare);
bool vector_sort_with(Vector *vector, VectorCompareWithFunc compare, void *context);
int32_t vector_resort(Vector *vector, int32_t index, VectorCompareFunc compare);

/* Handed to the caller: the free callback is not called. */
void *vector_remove_at(Vector *vector, int32_t index);
void *vector_pop(Vector *vector);
/* The free callback receives every element these remove. */
int32_t vector_remove_range(Vector *vector, int32_t from, int32_t to);
void vector_truncate(Vector *vector, int32_t from);
bool vector_remove_value(Vector *vector, const void *value);
int32_t vector_remove_all(Vector *vector, const Vector *other);
int32_t vector_retain_all(Vector *vector, const Vector *other);
int32_t vector_remove_duplicates(Vector *vector);

/* The copies share the elements: at most one of the Vectors may free them. */
bool vector_copy(const Vector *source, Vector *dest);
int32_t vector_copy_range(const Vector *source, int32_t from, int32_t to, Vector *dest);
/* A new Vector over [start, end) with no free callback. */
Vector *vector_sub(const Vector *vector, int32_t start, int32_t end);

Iterator *vector_iterator(Vector *vector);
Iterator *vector_iterator_const(Vector *vector);

/* Free callback through the library allocator. */
void vector_free_element(void *element);

CLIB_END_DECLS

#endif
