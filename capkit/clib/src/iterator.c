/* The common Iterator operations and the shared empty Iterator. */
#include "clib/iterator.h"

#include <stddef.h>

/* Gives callers one way to walk any container: each call checks the iterator's state, then
   dispatches through its ops table. iterator_next must succeed before iterator_current or
   iterator_remove has an element to act on. The flags record whether there is one and whether it
   was removed. */
void iterator_init(Iterator *it, const IteratorOps *ops)
{
    if (!it)
        return;
    it->ops = ops;
    it->current = NULL;
    it->flags = 0;
}

bool iterator_has_next(Iterator *it)
{
    return it && it->ops && it->ops->has_next(it);
}

void *iterator_next(Iterator *it)
{
    if (!iterator_has_next(it))
        return NULL;
    /* Plain assignment also clears ITERATOR_REMOVED, so each new element can be removed once. */
    it->flags = ITERATOR_CURRENT;
    it->current = it->ops->next(it);
    return it->current;
}

void *iterator_current(Iterator *it)
{
    if (!it || (it->flags & (ITERATOR_CURRENT | ITERATOR_REMOVED)) != ITERATOR_CURRENT)
        return NULL;
    return it->current;
}

int iterator_remove(Iterator *it)
{
    if (!it || !it->ops || !it->ops->remove ||
        (it->flags & (ITERATOR_CURRENT | ITERATOR_REMOVED)) != ITERATOR_CURRENT)
        return 0;
    /* Set before the call, so a failed removal is not retried on the same element. */
    it->flags |= ITERATOR_REMOVED;
    return it->ops->remove(it) ? 1 : 0;
}

void iterator_delete(Iterator *it)
{
    if (!it || !it->ops)
        return;
    if (it->ops->finish)
        it->ops->finish(it);
    /* Runs last, since it may release the iterator itself. */
    it->ops->free(it);
}

static bool empty_has_next(Iterator *it)
{
    (void)it;
    return false;
}

static void *empty_next(Iterator *it)
{
    (void)it;
    return NULL;
}

static void empty_free(Iterator *it)
{
    (void)it;
}

static const IteratorOps empty_ops = {
    .name = "Empty",
    .has_next = empty_has_next,
    .next = empty_next,
    .free = empty_free,
};

/* Never written: every operation on it returns before touching it. */
static Iterator empty_iterator = {.ops = &empty_ops};

Iterator *iterator_empty(void)
{
    return &empty_iterator;
}
