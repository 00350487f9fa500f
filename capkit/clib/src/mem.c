/* The library allocator and its hook chain. */
#include "clib/mem.h"

#include <stdlib.h>
#include <string.h>

/* Routes the library's allocations through a linked chain of hook sets, newest first, ending in
   defaults over malloc, realloc and free. Each operation walks from the head and uses the first
   set that supplies its callback, so a set may leave a callback NULL and let an older one serve.
   The array variants check their product for overflow and then use the plain functions. Hook sets
   can be pushed only while no allocation has yet succeeded, which keeps a block from being freed
   through a different chain than the one that made it. */
static void *default_alloc(void *user, size_t size)
{
    (void)user;
    return malloc(size);
}

static void *default_realloc(void *user, void *ptr, size_t size)
{
    (void)user;
    return realloc(ptr, size);
}

static void default_free(void *user, void *ptr)
{
    (void)user;
    free(ptr);
}

static MemHooks default_hooks = {
    .alloc = default_alloc,
    .realloc = default_realloc,
    .free = default_free,
};

/* Set up before the first allocation and read without locks afterwards. */
static MemHooks *hooks_head = &default_hooks;

/* Counts successful allocations; once it is non-zero the chain is frozen.
 * Allocations come from any thread, hence the atomic increment. */
static uint64_t alloc_counter;

static void count_allocation(void)
{
    __atomic_add_fetch(&alloc_counter, 1, __ATOMIC_RELAXED);
}

/* Tests by division because the product itself could wrap. With a 64-bit size_t and size 16, count
   may be at most 2^60 - 1. A zero size passes and gives 0 bytes. */
static bool array_bytes(size_t count, size_t size, size_t *bytes)
{
    if (size != 0 && count > SIZE_MAX / size)
        return false;
    *bytes = count * size;
    return true;
}

void *mem_alloc(size_t size)
{
    for (MemHooks *h = hooks_head; h; h = h->next) {
        if (h->alloc) {
            void *p = h->alloc(h->user, size);
            if (p)
                count_allocation();
            return p;
        }
    }
    return NULL;
}

void *mem_alloc_zeroed(size_t size)
{
    void *p = mem_alloc(size);
    if (p)
        memset(p, 0, size);
    return p;
}

void *mem_alloc_array(size_t count, size_t size)
{
    size_t bytes;
    return array_bytes(count, size, &bytes) ? mem_alloc(bytes) : NULL;
}

void *mem_alloc_array_zeroed(size_t count, size_t size)
{
    size_t bytes;
    return array_bytes(count, size, &bytes) ? mem_alloc_zeroed(bytes) : NULL;
}

void *mem_realloc(void *ptr, size_t size)
{
    /* The first set with a realloc callback decides: its NULL is returned as the failure, and
       older sets are not tried. */
    for (MemHooks *h = hooks_head; h; h = h->next) {
        if (h->realloc) {
            void *p = h->realloc(h->user, ptr, size);
            if (p)
                count_allocation();
            return p;
        }
    }
    return NULL;
}

void *mem_realloc_array(void *ptr, size_t count, size_t size)
{
    size_t bytes;
    return array_bytes(count, size, &bytes) ? mem_realloc(ptr, bytes) : NULL;
}

void mem_free(void *ptr)
{
    if (!ptr)
        return;
    for (MemHooks *h = hooks_head; h; h = h->next) {
        if (h->free) {
            h->free(h->user, ptr);
            return;
        }
    }
}

MemHooks *mem_push_hooks(const MemHooks *hooks, void *user)
{
    if (!hooks || __atomic_load_n(&alloc_counter, __ATOMIC_RELAXED) != 0)
        return NULL;
    /* Not through the chain: the chain is what is being built. */
    MemHooks *copy = calloc(1, sizeof(*copy));
    if (!copy)
        return NULL;
    /* The callbacks are copied, so the caller's struct need not outlive the call; user is kept as
       the bare pointer. */
    copy->init = hooks->init;
    copy->alloc = hooks->alloc;
    copy->realloc = hooks->realloc;
    copy->free = hooks->free;
    copy->user = user;
    copy->next = hooks_head;
    /* Runs before the copy becomes the head, so a refused init leaves the chain as it was. */
    if (copy->init && !copy->init(user)) {
        free(copy);
        return NULL;
    }
    hooks_head = copy;
    return copy;
}

MemHooks *mem_hooks_next(const MemHooks *hooks)
{
    return hooks ? hooks->next : NULL;
}

bool mem_equal(const void *a, const void *b, size_t n)
{
    if (a == b || n == 0)
        return true;
    if (!a || !b)
        return false;
    return memcmp(a, b, n) == 0;
}
