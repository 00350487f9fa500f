/* Vector: a growable array of pointers. */
#include "clib/vector.h"

#include <string.h>

#include "clib/mem.h"
#include "clib/random.h"

/* Stores caller-supplied pointers in one contiguous array and handles growth, search, ordering,
   set-style removal and iteration. Whether elements belong to a vector depends on its free
   callback: clearing, replacing and range removal go through release(), while removing by index
   hands the pointer back. Matching goes through same(), which uses the vector's own equality
   callback or plain pointer comparison. Additions first pass through reserve_more() and
   vector_reserve(), which may move the array, so pointers into it do not survive growth. Slots
   from count up to capacity hold no valid elements. */
static bool same(const Vector *v, const void *a, const void *b)
{
    return v->equal ? v->equal(a, b) : a == b;
}

/* Without a free callback the vector merely borrows its elements. With one, a stored null is
   passed to the callback too, so the callback must accept null if nulls are stored. */
static void release(const Vector *v, void *element)
{
    if (v->free)
        v->free(element);
}

/* Also rejects a null vector, so callers can use it as their only argument check. */
static bool valid_index(const Vector *v, int32_t i)
{
    return v && i >= 0 && i < v->count;
}

/* Default order when no comparator is given. It compares as integers because relational operators
   on unrelated pointers are undefined in C; x > y supplies the 0 or 1. */
static int address_order(const void *a, const void *b)
{
    uintptr_t x = (uintptr_t)a, y = (uintptr_t)b;
    return x < y ? -1 : x > y;
}

/* Signed order for integers stored in the pointers themselves: -1 sorts before 1 here, while
   address_order, being unsigned, would put it last. */
static int numeric_order(const void *a, const void *b, void *context)
{
    (void)context;
    intptr_t x = (intptr_t)a, y = (intptr_t)b;
    return x < y ? -1 : x > y;
}

/* Overwrites whatever the struct held without freeing it, so an already filled vector must be
   destroyed first. A capacity of zero or less allocates nothing and leaves the array to the first
   growth. */
bool vector_init(Vector *vector, int32_t capacity, VectorEqualFunc equal, VectorFreeFunc free)
{
    if (!vector)
        return false;
    memset(vector, 0, sizeof(*vector));
    vector->equal = equal;
    vector->free = free;
    if (capacity <= 0)
        return true;
    /* On failure the struct is already zeroed with null items and capacity 0, so destroying it
       does no harm. */
    vector->items = mem_alloc_array((size_t)capacity, sizeof(void *));
    if (!vector->items)
        return false;
    vector->capacity = capacity;
    return true;
}

Vector *vector_new(int32_t capacity, VectorEqualFunc equal, VectorFreeFunc free)
{
    Vector *v = mem_alloc(sizeof(*v));
    if (v && !vector_init(v, capacity, equal, free)) {
        mem_free(v);
        v = NULL;
    }
    return v;
}

/* Keeps the array and its capacity for reuse. The count drops only after the loop, so a free
   callback must not modify this vector. */
void vector_clear(Vector *vector)
{
    if (!vector)
        return;
    for (int32_t i = 0; i < vector->count; i++)
        release(vector, vector->items[i]);
    vector->count = 0;
}

/* For vectors set up by vector_init, whose struct belongs to the caller. The callbacks stay in
   place and capacity returns to 0, so the vector can be filled again. */
void vector_destroy(Vector *vector)
{
    if (!vector)
        return;
    vector_clear(vector);
    mem_free(vector->items);
    vector->items = NULL;
    vector->capacity = 0;
}

/* Counterpart of vector_new: frees the struct as well as the array. */
void vector_delete(Vector *vector)
{
    if (!vector)
        return;
    vector_destroy(vector);
    mem_free(vector);
}

/* Shrinks the array to the count. On failure the old array stays in use and the contents are
   unchanged. */
bool vector_trim(Vector *vector)
{
    if (!vector)
        return false;
    if (vector->count == vector->capacity)
        return true;
    /* Handled apart so that the reallocation below is never asked for zero elements. */
    if (vector->count == 0) {
        mem_free(vector->items);
        vector->items = NULL;
        vector->capacity = 0;
        return true;
    }
    void **items = mem_realloc_array(vector->items, (size_t)vector->count, sizeof(void *));
    if (!items)
        return false;
    vector->items = items;
    vector->capacity = vector->count;
    return true;
}

int32_t vector_size(const Vector *vector)
{
    return vector ? vector->count : 0;
}

/* Makes capacity at least n without changing the count. On failure the old array and capacity
   remain valid. */
bool vector_reserve(Vector *vector, int32_t n)
{
    if (!vector || n < 0)
        return false;
    if (vector->capacity >= n)
        return true;
    /* Grows by about half to keep repeated appends cheap: capacity 10 with n 11 gives 10 + 5 + 1 =
       16, while n 40 gives exactly 40. The 64-bit sum cannot overflow, and the clamp still leaves
       room for n because n itself fits in an int32_t. */
    int64_t grown = (int64_t)vector->capacity + vector->capacity / 2 + 1;
    int64_t capacity = grown > n ? grown : n;
    if (capacity > INT32_MAX)
        capacity = INT32_MAX;
    void **items = mem_realloc_array(vector->items, (size_t)capacity, sizeof(void *));
    if (!items)
        return false;
    vector->items = items;
    vector->capacity = (int32_t)capacity;
    return true;
}

/* Room for n more elements, refusing counts past INT32_MAX. */
static bool reserve_more(Vector *v, int64_t n)
{
    return (int64_t)v->count + n <= INT32_MAX && vector_reserve(v, (int32_t)(v->count + n));
}

/* On false the element was not stored and still belongs to the caller. */
bool vector_add(Vector *vector, void *element)
{
    if (!vector || !reserve_more(vector, 1))
        return false;
    vector->items[vector->count++] = element;
    return true;
}

/* Takes over the element even on failure, so the caller need not clean up. With a null vector
   there is no callback to use and the element is left alone. */
bool vector_add_or_free(Vector *vector, void *element)
{
    if (vector_add(vector, element))
        return true;
    if (vector)
        release(vector, element);
    return false;
}

/* Copies pointers, not what they point to, so afterwards both vectors refer to the same elements
   and only one of them may own them. */
bool vector_insert_all(Vector *vector, int32_t index, const Vector *other)
{
    if (!vector || !other || index < 0 || index > vector->count)
        return false;
    int32_t n = other->count;
    if (n == 0)
        return true;
    void **copy = NULL;
    const void *const *source = (const void *const *)other->items;
    /* Inserting a vector into itself needs a snapshot, since growth may move the array and the
       shift below overwrites part of the source. Inserting [a, b] into itself at 1 first opens a
       gap, then copies the snapshot in, giving [a, a, b, b]. */
    if (other == vector) {
        copy = mem_alloc_array((size_t)n, sizeof(void *));
        if (!copy)
            return false;
        memcpy(copy, vector->items, (size_t)n * sizeof(void *));
        source = (const void *const *)copy;
    }
    bool ok = reserve_more(vector, n);
    if (ok) {
        memmove(vector->items + index + n, vector->items + index,
                (size_t)(vector->count - index) * sizeof(void *));
        memcpy(vector->items + index, source, (size_t)n * sizeof(void *));
        vector->count += n;
    }
    mem_free(copy);
    return ok;
}

bool vector_add_all(Vector *vector, const Vector *other)
{
    return vector && vector_insert_all(vector, vector->count, other);
}

/* An index equal to the count appends. As with vector_add, a failed call leaves the element with
   the caller. */
bool vector_insert(Vector *vector, int32_t index, void *element)
{
    if (!vector || index < 0 || index > vector->count || !reserve_more(vector, 1))
        return false;
    memmove(vector->items + index + 1, vector->items + index,
            (size_t)(vector->count - index) * sizeof(void *));
    vector->items[index] = element;
    vector->count++;
    return true;
}

/* Releases the element on a bad index as well as on failed growth. */
bool vector_insert_or_free(Vector *vector, int32_t index, void *element)
{
    if (vector_insert(vector, index, element))
        return true;
    if (vector)
        release(vector, element);
    return false;
}

/* Needs a vector already sorted by the same comparator. Returns the index used, or -1 when nothing
   was inserted. */
int32_t vector_insert_sorted(Vector *vector, void *element, VectorCompareFunc compare)
{
    if (!vector)
        return -1;
    if (!compare)
        compare = address_order;
    int32_t lo = 0, hi = vector->count;
    /* Finds the first position whose element is greater, so equal elements keep their insertion
       order. For 3 into [1, 3, 3, 5], mid 2 moves lo to 3, mid 3 moves hi to 3, and the element
       goes in at 3. */
    while (lo < hi) {
        int32_t mid = lo + (hi - lo) / 2;
        if (compare(vector->items[mid], element) <= 0)
            lo = mid + 1;
        else
            hi = mid;
    }
    return vector_insert(vector, lo, element) ? lo : -1;
}

/* Null means either a bad index or a stored null; use vector_size to tell them apart. */
void *vector_get(const Vector *vector, int32_t index)
{
    return valid_index(vector, index) ? vector->items[index] : NULL;
}

/* Exposes the live array, which stays valid only until the vector grows, is trimmed or is
   destroyed. */
void **vector_items(const Vector *vector)
{
    return vector ? vector->items : NULL;
}

/* The caller owns the returned array but not the elements in it. Null covers an empty vector as
   well as a failed allocation. */
void **vector_to_array(const Vector *vector)
{
    if (!vector || vector->count == 0)
        return NULL;
    void **copy = mem_alloc_array((size_t)vector->count, sizeof(void *));
    if (copy)
        memcpy(copy, vector->items, (size_t)vector->count * sizeof(void *));
    return copy;
}

/* First index in haystack holding an element that v's equality matches. */
static int32_t find_with(const Vector *v, const Vector *haystack, const void *value)
{
    for (int32_t i = 0; i < haystack->count; i++)
        if (same(v, haystack->items[i], value))
            return i;
    return -1;
}

int32_t vector_index_of(const Vector *vector, const void *value)
{
    return vector ? find_with(vector, vector, value) : -1;
}

int32_t vector_last_index_of(const Vector *vector, const void *value)
{
    if (!vector)
        return -1;
    /* The decrement happens in the test, so the body sees count - 1 down to 0 and an empty vector
       is skipped. */
    for (int32_t i = vector->count; i-- > 0;)
        if (same(vector, vector->items[i], value))
            return i;
    return -1;
}

/* Needs the order that compare defines; with several equal elements it may return one other than
   the first. */
int32_t vector_bsearch(const Vector *vector, const void *value, VectorCompareFunc compare)
{
    if (!vector)
        return -1;
    if (!compare)
        compare = address_order;
    int32_t lo = 0, hi = vector->count - 1;
    while (lo <= hi) {
        int32_t mid = lo + (hi - lo) / 2;
        int c = compare(vector->items[mid], value);
        if (c < 0)
            lo = mid + 1;
        else if (c > 0)
            hi = mid - 1;
        else
            return mid;
    }
    /* A miss encodes the insertion point as a negative number, keeping position 0 distinct from a
       hit. Searching 25 in [10, 20, 30] ends with lo 2 and returns -3; -(-3) - 1 gives 2 again. */
    return -lo - 1;
}

/* Ignores how often an element occurs: [a] contains all of [a, a]. An empty other gives true. */
bool vector_contains_all(const Vector *vector, const Vector *other)
{
    if (!vector || !other)
        return false;
    for (int32_t i = 0; i < other->count; i++)
        if (find_with(vector, vector, other->items[i]) < 0)
            return false;
    return true;
}

/* An empty other gives false. */
bool vector_contains_any(const Vector *vector, const Vector *other)
{
    if (!vector || !other)
        return false;
    for (int32_t i = 0; i < other->count; i++)
        if (find_with(vector, vector, other->items[i]) >= 0)
            return true;
    return false;
}

/* Order matters, and only the first vector's equality callback is consulted. */
bool vector_equal(const Vector *vector, const Vector *other)
{
    if (!vector || !other || vector->count != other->count)
        return false;
    for (int32_t i = 0; i < vector->count; i++)
        if (!same(vector, vector->items[i], other->items[i]))
            return false;
    return true;
}

/* Storing the pointer already in the slot must not free it, hence the comparison before the
   release. On false the new element stays with the caller. */
bool vector_set(Vector *vector, int32_t index, void *element)
{
    if (!valid_index(vector, index))
        return false;
    void *old = vector->items[index];
    vector->items[index] = element;
    if (old != element)
        release(vector, old);
    return true;
}

bool vector_swap(Vector *vector, int32_t i, int32_t j)
{
    if (!valid_index(vector, i) || !valid_index(vector, j))
        return false;
    void *t = vector->items[i];
    vector->items[i] = vector->items[j];
    vector->items[j] = t;
    return true;
}

/* Here to is the element's final index, and those in between shift by one: moving 0 to 2 in [a, b,
   c, d] gives [b, c, a, d]. */
bool vector_move(Vector *vector, int32_t from, int32_t to)
{
    if (!valid_index(vector, from) || !valid_index(vector, to))
        return false;
    void *e = vector->items[from];
    if (from < to)
        memmove(vector->items + from, vector->items + from + 1, (size_t)(to - from) * sizeof(void *));
    else
        memmove(vector->items + to + 1, vector->items + to, (size_t)(from - to) * sizeof(void *));
    vector->items[to] = e;
    return true;
}

/* A null vector has size 0, so j starts at -1 and the loop does not run. */
void vector_reverse(Vector *vector)
{
    for (int32_t i = 0, j = vector_size(vector) - 1; i < j; i++, j--)
        vector_swap(vector, i, j);
}

void vector_fill(Vector *vector, void *value)
{
    for (int32_t i = 0; i < vector_size(vector); i++)
        vector->items[i] = value;
}

/* Each step swaps the last slot of a shrinking prefix with a drawn index, fixing that slot for
   good. It stops at two because a single remaining element has nowhere to go. */
void vector_shuffle(Vector *vector, Random *random)
{
    if (!vector)
        return;
    if (!random)
        random = random_default();
    for (int32_t n = vector->count; n >= 2; n--)
        vector_swap(vector, n - 1, random_next_int(random, n));
}

/* Sorts the half-open range [start, end). The result tells whether anything moved, not whether the
   call succeeded: sorted input and an invalid range both give false. */
bool vector_sort_range(Vector *vector, int32_t start, int32_t end, VectorCompareFunc compare)
{
    if (!vector || start < 0 || end > vector->count || start > end)
        return false;
    if (!compare)
        compare = address_order;
    bool moved = false;
    /* Insertion sort: quick on nearly sorted data, quadratic in the worst case. Only strictly
       greater elements shift, so equal ones keep their order. [3, 1, 2] becomes [1, 3, 2], then
       [1, 2, 3]. */
    for (int32_t i = start + 1; i < end; i++) {
        void *e = vector->items[i];
        int32_t j = i;
        for (; j > start && compare(vector->items[j - 1], e) > 0; j--)
            vector->items[j] = vector->items[j - 1];
        vector->items[j] = e;
        moved |= j != i;
    }
    return moved;
}

bool vector_sort(Vector *vector, VectorCompareFunc compare)
{
    return vector_sort_range(vector, 0, vector_size(vector), compare);
}

/* The same stable insertion sort over the whole vector, passing context through to the comparator.
   Without a comparator it uses signed numeric order, not address order. */
bool vector_sort_with(Vector *vector, VectorCompareWithFunc compare, void *context)
{
    if (!vector)
        return false;
    if (!compare)
        compare = numeric_order;
    bool moved = false;
    for (int32_t i = 1; i < vector->count; i++) {
        void *e = vector->items[i];
        int32_t j = i;
        for (; j > 0 && compare(vector->items[j - 1], e, context) > 0; j--)
            vector->items[j] = vector->items[j - 1];
        vector->items[j] = e;
        moved |= j != i;
    }
    return moved;
}

/* Restores order after the key of one element changed; the others must still be sorted. Returns
   the element's new index. */
int32_t vector_resort(Vector *vector, int32_t index, VectorCompareFunc compare)
{
    if (!valid_index(vector, index))
        return -1;
    if (!compare)
        compare = address_order;
    void **items = vector->items;
    void *e = items[index];
    int32_t j = index;
    /* At most one direction applies, since the neighbours are in order. With 9 at index 1 of [1,
       9, 3, 5], 3 and 5 shift left and 9 lands at index 3. */
    if (j > 0 && compare(items[j - 1], e) > 0) {
        for (; j > 0 && compare(items[j - 1], e) > 0; j--)
            items[j] = items[j - 1];
    } else if (j + 1 < vector->count && compare(items[j + 1], e) < 0) {
        for (; j + 1 < vector->count && compare(items[j + 1], e) <= 0; j++)
            items[j] = items[j + 1];
    }
    items[j] = e;
    return j;
}

/* Drops [from, to) without calling the free callback. */
static void cut(Vector *v, int32_t from, int32_t to)
{
    memmove(v->items + from, v->items + to, (size_t)(v->count - to) * sizeof(void *));
    v->count -= to - from;
}

/* Ownership passes to the caller: the free callback is not run. */
void *vector_remove_at(Vector *vector, int32_t index)
{
    if (!valid_index(vector, index))
        return NULL;
    void *e = vector->items[index];
    cut(vector, index, index + 1);
    return e;
}

/* On an empty vector the index becomes -1, which vector_remove_at rejects with null. */
void *vector_pop(Vector *vector)
{
    return vector ? vector_remove_at(vector, vector->count - 1) : NULL;
}

/* Releases the elements of [from, to) before closing the gap, and returns how many went. An empty,
   reversed or out-of-bounds range removes nothing. */
int32_t vector_remove_range(Vector *vector, int32_t from, int32_t to)
{
    if (!vector || from < 0 || to > vector->count || from >= to)
        return 0;
    for (int32_t i = from; i < to; i++)
        release(vector, vector->items[i]);
    cut(vector, from, to);
    return to - from;
}

/* A from at or past the count leaves the vector unchanged. */
void vector_truncate(Vector *vector, int32_t from)
{
    if (vector && from >= 0)
        vector_remove_range(vector, from, vector->count);
}

/* Removes the first match only. If value is the stored pointer itself and the vector owns it, it
   is freed here and must not be used afterwards. */
bool vector_remove_value(Vector *vector, const void *value)
{
    int32_t i = vector_index_of(vector, value);
    return i >= 0 && vector_remove_range(vector, i, i + 1) == 1;
}

/* Each entry of other removes at most one match: [a, a, b] without [a] leaves [a, b]. */
int32_t vector_remove_all(Vector *vector, const Vector *other)
{
    if (!vector || !other)
        return 0;
    /* Clearing at once avoids walking a list that shrinks as its own elements are removed. */
    if (other == vector) {
        int32_t n = vector->count;
        vector_clear(vector);
        return n;
    }
    int32_t removed = 0;
    for (int32_t k = 0; k < other->count; k++) {
        int32_t i = find_with(vector, vector, other->items[k]);
        if (i >= 0)
            removed += vector_remove_range(vector, i, i + 1);
    }
    return removed;
}

/* Keeps elements that have a match in other, judged by this vector's equality. Retaining a vector
   against itself changes nothing. */
int32_t vector_retain_all(Vector *vector, const Vector *other)
{
    if (!vector || !other || other == vector)
        return 0;
    int32_t removed = 0;
    if (other->count == 0) {
        removed = vector->count;
        vector_clear(vector);
        return removed;
    }
    /* Runs backwards so that a removal shifts only elements already examined. */
    for (int32_t i = vector->count; i-- > 0;)
        if (find_with(vector, other, vector->items[i]) < 0)
            removed += vector_remove_range(vector, i, i + 1);
    return removed;
}

/* Keeps the first of each group of equal elements, in their original order, and returns how many
   were dropped. */
int32_t vector_remove_duplicates(Vector *vector)
{
    if (!vector)
        return 0;
    int32_t removed = 0;
    for (int32_t i = 0; i < vector->count; i++) {
        void *kept = vector->items[i];
        for (int32_t j = vector->count - 1; j > i; j--) {
            if (!same(vector, vector->items[j], kept))
                continue;
            /* Widens the match to a run of neighbours so that one shift removes them all. In [a,
               b, a, a] with i 0 and j 3, k drops to 2, two slots are cut and [a, b] remains. */
            int32_t k = j;
            while (k - 1 > i && same(vector, vector->items[k - 1], kept))
                k--;
            /* A duplicate that is the kept pointer itself must not be freed. */
            for (int32_t x = k; x <= j; x++)
                if (vector->items[x] != kept)
                    release(vector, vector->items[x]);
            cut(vector, k, j + 1);
            removed += j + 1 - k;
            j = k;
        }
    }
    return removed;
}

/* Replaces dest's contents with the range and returns its length, or -1. The pointers are shared,
   and dest keeps its own callbacks. */
int32_t vector_copy_range(const Vector *source, int32_t from, int32_t to, Vector *dest)
{
    if (!source || !dest || from < 0 || to > source->count || from > to)
        return -1;
    if (source == dest) {
        /* Copying a Vector onto itself keeps the range and drops the rest. */
        for (int32_t i = 0; i < source->count; i++)
            if (i < from || i >= to)
                release(dest, dest->items[i]);
        memmove(dest->items, dest->items + from, (size_t)(to - from) * sizeof(void *));
        dest->count = to - from;
        return dest->count;
    }
    /* The old contents of dest go before space is reserved, so a failed reservation leaves dest
       empty. */
    vector_clear(dest);
    if (!vector_reserve(dest, to - from))
        return -1;
    if (to > from)
        memcpy(dest->items, source->items + from, (size_t)(to - from) * sizeof(void *));
    dest->count = to - from;
    return dest->count;
}

bool vector_copy(const Vector *source, Vector *dest)
{
    return source && vector_copy_range(source, 0, source->count, dest) >= 0;
}

/* Uses the same equality as the original. Its pointers become stale once the original frees those
   elements. */
Vector *vector_sub(const Vector *vector, int32_t start, int32_t end)
{
    if (!vector || start < 0 || end > vector->count || start > end)
        return NULL;
    /* The sub-Vector shares the elements: only the original frees them. */
    Vector *sub = vector_new(end - start, vector->equal, NULL);
    if (!sub)
        return NULL;
    /* An empty range creates no array, so there is nothing to copy into. */
    if (end > start)
        memcpy(sub->items, vector->items + start, (size_t)(end - start) * sizeof(void *));
    sub->count = end - start;
    return sub;
}

/* Fits as the free callback for elements allocated with mem_alloc. */
void vector_free_element(void *element)
{
    mem_free(element);
}

typedef struct VectorIterator {
    /* Must stay first: the callbacks cast the Iterator pointer back to VectorIterator. */
    Iterator base;
    /* Borrowed; the vector must outlive the iterator. */
    Vector *vector;
    /* Index of the element to return next; the last one returned is at next - 1. */
    int32_t next;
} VectorIterator;

static bool vector_it_has_next(Iterator *base)
{
    VectorIterator *it = (VectorIterator *)base;
    return it->next < it->vector->count;
}

/* Makes no bounds check, so has_next must have returned true beforehand. */
static void *vector_it_next(Iterator *base)
{
    VectorIterator *it = (VectorIterator *)base;
    return it->vector->items[it->next++];
}

/* Drops the element last returned and runs the free callback on it. Before the first next() the
   range starts at -1, which is refused. */
static bool vector_it_remove(Iterator *base)
{
    VectorIterator *it = (VectorIterator *)base;
    if (vector_remove_range(it->vector, it->next - 1, it->next) != 1)
        return false;
    /* The later elements moved down by one. After returning index 2, next is 3; stepping back to 2
       reaches what used to be at 3. */
    it->next--;
    return true;
}

static void vector_it_free(Iterator *base)
{
    mem_free(base);
}

static const IteratorOps vector_it_ops = {
    .name = "Vector",
    .has_next = vector_it_has_next,
    .next = vector_it_next,
    .remove = vector_it_remove,
    .free = vector_it_free,
};

/* Leaves remove null, which marks iteration without removal. */
static const IteratorOps vector_const_it_ops = {
    .name = "ConstVector",
    .has_next = vector_it_has_next,
    .next = vector_it_next,
    .free = vector_it_free,
};

/* A null or empty vector gets iterator_empty() instead, so elements added afterwards are not seen
   through it. */
static Iterator *make_iterator(Vector *vector, const IteratorOps *ops)
{
    if (!vector || vector->count == 0)
        return iterator_empty();
    VectorIterator *it = mem_alloc(sizeof(*it));
    if (!it)
        return NULL;
    iterator_init(&it->base, ops);
    it->vector = vector;
    it->next = 0;
    return &it->base;
}

Iterator *vector_iterator(Vector *vector)
{
    return make_iterator(vector, &vector_it_ops);
}

Iterator *vector_iterator_const(Vector *vector)
{
    return make_iterator(vector, &vector_const_it_ops);
}
