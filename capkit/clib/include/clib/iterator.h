/* Iterator: the common iteration object of the containers. */
#ifndef CLIB_ITERATOR_H
#define CLIB_ITERATOR_H

#include "clib/defs.h"

CLIB_BEGIN_DECLS

typedef struct Iterator Iterator;

typedef struct IteratorOps {
    const char *name;
    bool (*has_next)(Iterator *it);
    void *(*next)(Iterator *it);
    bool (*remove)(Iterator *it); /* may be null */
    void (*finish)(Iterator *it); /* may be null */
    void (*free)(Iterator *it);
} IteratorOps;

#define ITERATOR_CURRENT 1u
#define ITERATOR_REMOVED 2u

/* A kind's own fields follow this head. */
struct Iterator {
    const IteratorOps *ops;
    void *current;
    uint32_t flags;
};

void iterator_init(Iterator *it, const IteratorOps *ops);
void *iterator_next(Iterator *it);
void *iterator_current(Iterator *it);
bool iterator_has_next(Iterator *it);
/* 0 without a current element, after it was removed, or for a kind that
 * cannot remove. */
int iterator_remove(Iterator *it);
void iterator_delete(Iterator *it);

/* The shared iterator over nothing; deleting it does nothing. */
Iterator *iterator_empty(void);

CLIB_END_DECLS

#endif
