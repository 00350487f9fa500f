/* The library allocator: every heap block of the library comes from here.
 * A chain of hook records decides where a call goes; the chain can only be
 * changed before the first allocation. */
#ifndef CLIB_MEM_H
#define CLIB_MEM_H

#include "clib/defs.h"

CLIB_BEGIN_DECLS

typedef struct MemHooks {
    bool (*init)(void *user);
    void *(*alloc)(void *user, size_t size);
    void *(*realloc)(void *user, void *ptr, size_t size);
    void (*free)(void *user, void *ptr);
    void *user;
    struct MemHooks *next;
} MemHooks;

void *mem_alloc(size_t size);
void *mem_alloc_zeroed(size_t size);
/* Null when count * size does not fit; no hook is called then. */
void *mem_alloc_array(size_t count, size_t size);
void *mem_alloc_array_zeroed(size_t count, size_t size);
void *mem_realloc(void *ptr, size_t size);
void *mem_realloc_array(void *ptr, size_t count, size_t size);
void mem_free(void *ptr);

/* Puts a copy of the record's functions (with user) at the head of the chain.
 * Null for a null record, after any allocation, or when its init refuses. */
MemHooks *mem_push_hooks(const MemHooks *hooks, void *user);
MemHooks *mem_hooks_next(const MemHooks *hooks);

bool mem_equal(const void *a, const void *b, size_t n);

CLIB_END_DECLS

#endif
