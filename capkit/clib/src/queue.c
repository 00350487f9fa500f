/* Queue: a circular doubly linked list through a head entry. */
#include "clib/queue.h"

#include "clib/mem.h"

/* Keeps caller-owned entries in a ring closed by the queue's own head, so linking and unlinking
   need no special case at either end. An entry's queue pointer names the queue that holds it and
   is NULL when there is none; pushes and inserts refuse an entry that is already held. Insertions
   go through link_between and single removals through unlink_entry, which keep links, owner and
   count in step. Visitors and iterators walk the same ring in place. */
void queue_init(Queue *queue)
{
    if (!queue)
        return;
    queue->count = 0;
    /* The ring holds the address of its own head, so an initialised Queue must not be copied or
       moved. */
    queue->head.next = queue->head.prev = &queue->head;
    /* Makes the head pass in_queue, so inserting before it appends at the tail and
       queue_entry_next on it gives the first entry. */
    queue->head.queue = queue;
}

void queue_entry_init(QueueEntry *entry)
{
    if (!entry)
        return;
    entry->next = entry->prev = entry;
    entry->queue = NULL;
}

/* prev and next must already be neighbours in q, or both the head when the queue is empty; nothing
   here checks it. */
static void link_between(Queue *q, QueueEntry *entry, QueueEntry *prev, QueueEntry *next)
{
    entry->prev = prev;
    entry->next = next;
    prev->next = entry;
    next->prev = entry;
    entry->queue = q;
    q->count++;
}

static void unlink_entry(QueueEntry *entry)
{
    /* Read first, because queue_entry_init at the end clears the entry's owner. */
    Queue *q = entry->queue;
    entry->prev->next = entry->next;
    entry->next->prev = entry->prev;
    q->count--;
    queue_entry_init(entry);
}

static bool in_queue(const QueueEntry *entry)
{
    return entry && entry->queue;
}

int32_t queue_clear(Queue *queue)
{
    if (!queue)
        return 0;
    int32_t old = queue->count;
    for (QueueEntry *e = queue->head.next, *next; e != &queue->head; e = next) {
        /* Saved before the entry is reset to point at itself, otherwise the loop would never get
           back to the head. */
        next = e->next;
        queue_entry_init(e);
    }
    queue_init(queue);
    return old;
}

bool queue_is_empty(const Queue *queue)
{
    return !queue || queue->count == 0;
}

QueueEntry *queue_first(const Queue *queue)
{
    return queue_is_empty(queue) ? NULL : queue->head.next;
}

QueueEntry *queue_last(const Queue *queue)
{
    return queue_is_empty(queue) ? NULL : queue->head.prev;
}

QueueEntry *queue_get(const Queue *queue, int32_t position)
{
    if (!queue || position < 0 || position >= queue->count)
        return NULL;
    QueueEntry *e;
    /* Walks from the nearer end. With 7 entries, position 2 takes two steps from the front and
       position 5 takes one step from the back. */
    if (position < queue->count / 2) {
        e = queue->head.next;
        for (int32_t i = 0; i < position; i++)
            e = e->next;
    } else {
        e = queue->head.prev;
        for (int32_t i = queue->count - 1; i > position; i--)
            e = e->prev;
    }
    return e;
}

int32_t queue_push(Queue *queue, QueueEntry *entry)
{
    if (!queue || !entry || in_queue(entry))
        return -1;
    /* Between the last entry and the head is the tail position; in an empty queue both neighbours
       are the head. */
    link_between(queue, entry, queue->head.prev, &queue->head);
    return queue->count;
}

int32_t queue_push_front(Queue *queue, QueueEntry *entry)
{
    if (!queue || !entry || in_queue(entry))
        return -1;
    link_between(queue, entry, &queue->head, queue->head.next);
    return queue->count;
}

int32_t queue_insert_before(QueueEntry *position, QueueEntry *entry)
{
    if (!in_queue(position) || !entry || in_queue(entry))
        return -1;
    Queue *q = position->queue;
    link_between(q, entry, position->prev, position);
    return q->count;
}

int32_t queue_insert_after(QueueEntry *position, QueueEntry *entry)
{
    if (!in_queue(position) || !entry || in_queue(entry))
        return -1;
    Queue *q = position->queue;
    link_between(q, entry, position, position->next);
    return q->count;
}

QueueEntry *queue_pop(Queue *queue)
{
    QueueEntry *e = queue_first(queue);
    if (e)
        unlink_entry(e);
    return e;
}

QueueEntry *queue_pop_back(Queue *queue)
{
    QueueEntry *e = queue_last(queue);
    if (e)
        unlink_entry(e);
    return e;
}

bool queue_entry_remove(QueueEntry *entry)
{
    /* The head carries an owner too, so it has to be excluded by address; unlinking it would cut
       the ring off from its queue. */
    if (!in_queue(entry) || entry == &entry->queue->head)
        return false;
    unlink_entry(entry);
    return true;
}

int32_t queue_move_all(Queue *dest, Queue *source)
{
    if (!dest || !source || dest == source)
        return 0;
    int32_t moved = 0;
    /* Popping at the front and pushing at the back keeps the order. The entries are moved one by
       one because each one's owner has to change, so the cost grows with the length of source. */
    for (QueueEntry *e; (e = queue_pop(source)); moved++)
        queue_push(dest, e);
    return moved;
}

QueueEntry *queue_entry_next(const QueueEntry *entry)
{
    if (!in_queue(entry) || entry->next == &entry->queue->head)
        return NULL;
    return entry->next;
}

QueueEntry *queue_entry_prev(const QueueEntry *entry)
{
    if (!in_queue(entry) || entry->prev == &entry->queue->head)
        return NULL;
    return entry->prev;
}

int32_t queue_index_of(const Queue *queue, const QueueEntry *entry)
{
    /* The owner test rejects foreign entries without a walk. The -1 at the end is reached for the
       head, which has the right owner but is not visited by the loop. */
    if (!queue || !entry || entry->queue != queue)
        return -1;
    int32_t i = 0;
    for (const QueueEntry *e = queue->head.next; e != &queue->head; e = e->next, i++)
        if (e == entry)
            return i;
    return -1;
}

int32_t queue_entry_index(const QueueEntry *entry)
{
    return in_queue(entry) ? queue_index_of(entry->queue, entry) : -1;
}

int32_t queue_entry_move_toward_head(QueueEntry *entry, int32_t n)
{
    if (!in_queue(entry) || n <= 0)
        return 0;
    Queue *q = entry->queue;
    QueueEntry *before = entry->prev;
    int32_t moved = 0;
    /* In A B C D, moving D by 2 steps before from C to B to A, and D is linked after A, giving A D
       B C. A larger n stops at the head, and the return value tells how far the entry really went. */
    while (moved < n && before != &q->head) {
        before = before->prev;
        moved++;
    }
    if (moved == 0)
        return 0;
    unlink_entry(entry);
    link_between(q, entry, before, before->next);
    return moved;
}

int32_t queue_entry_move_toward_tail(QueueEntry *entry, int32_t n)
{
    if (!in_queue(entry) || n <= 0)
        return 0;
    Queue *q = entry->queue;
    QueueEntry *after = entry->next;
    int32_t moved = 0;
    /* Mirrors the move toward the head: the entry ends up just in front of after, which is the
       queue's head when it becomes last. */
    while (moved < n && after != &q->head) {
        after = after->next;
        moved++;
    }
    if (moved == 0)
        return 0;
    unlink_entry(entry);
    link_between(q, entry, after->prev, after);
    return moved;
}

/* Lets one walk serve both callback shapes. Exactly one of the two callbacks is meant to be set; b
   reaches only the two-argument form. */
struct visitor {
    QueueVisit one;
    QueueVisitWith two;
    void *a;
    void *b;
};

/* The next entry is read before the call, so the visit may unlink its own. */
static bool walk(Queue *q, bool reverse, const struct visitor *v)
{
    /* A missing queue or callback counts as a completed walk. False means that a visit returned
       false and stopped it. */
    if (!q || (!v->one && !v->two))
        return true;
    for (QueueEntry *e = reverse ? q->head.prev : q->head.next, *next; e != &q->head; e = next) {
        /* The visit must leave this saved entry in the queue, since an unlinked entry points to
           itself and the walk could not reach the head from there. */
        next = reverse ? e->prev : e->next;
        if (!(v->one ? v->one(e, v->a) : v->two(e, v->a, v->b)))
            return false;
    }
    return true;
}

bool queue_examine(Queue *queue, QueueVisit visit, void *user)
{
    struct visitor v = {.one = visit, .a = user};
    return walk(queue, false, &v);
}

bool queue_examine_with(Queue *queue, QueueVisitWith visit, void *a, void *b)
{
    struct visitor v = {.two = visit, .a = a, .b = b};
    return walk(queue, false, &v);
}

bool queue_examine_reverse(Queue *queue, QueueVisit visit, void *user)
{
    struct visitor v = {.one = visit, .a = user};
    return walk(queue, true, &v);
}

bool queue_examine_reverse_with(Queue *queue, QueueVisitWith visit, void *a, void *b)
{
    struct visitor v = {.two = visit, .a = a, .b = b};
    return walk(queue, true, &v);
}

/* base has to stay the first member, because the callbacks cast the Iterator pointer back to this
   type. */
typedef struct QueueIterator {
    Iterator base;
    Queue *queue;
    QueueEntry *last;
    QueueEntry *next;
} QueueIterator;

static bool queue_it_has_next(Iterator *base)
{
    QueueIterator *it = (QueueIterator *)base;
    return it->next != &it->queue->head;
}

/* Does not test for the end, so it must follow a true has_next; past the last entry it would hand
   out the head. Stepping on before returning lets the caller remove the returned entry without
   losing the place. */
static void *queue_it_next(Iterator *base)
{
    QueueIterator *it = (QueueIterator *)base;
    it->last = it->next;
    it->next = it->last->next;
    return it->last;
}

static bool queue_it_remove(Iterator *base)
{
    QueueIterator *it = (QueueIterator *)base;
    /* Needs an earlier next call, since last is NULL until then. A second remove of the same entry
       finds its owner cleared and returns false. */
    if (it->last->queue != it->queue)
        return false;
    unlink_entry(it->last);
    return true;
}

static void queue_it_free(Iterator *base)
{
    mem_free(base);
}

static const IteratorOps queue_it_ops = {
    .name = "Queue",
    .has_next = queue_it_has_next,
    .next = queue_it_next,
    .remove = queue_it_remove,
    .free = queue_it_free,
};

/* Shares the walking callbacks but leaves remove unset, so the iterator offers no way to change
   the queue. */
static const IteratorOps queue_const_it_ops = {
    .name = "ConstQueue",
    .has_next = queue_it_has_next,
    .next = queue_it_next,
    .free = queue_it_free,
};

static Iterator *make_iterator(Queue *queue, const IteratorOps *ops)
{
    /* An absent or empty queue gets the empty iterator, so NULL from here means that the
       allocation failed. */
    if (queue_is_empty(queue))
        return iterator_empty();
    QueueIterator *it = mem_alloc(sizeof(*it));
    if (!it)
        return NULL;
    iterator_init(&it->base, ops);
    it->queue = queue;
    it->last = NULL;
    it->next = queue->head.next;
    return &it->base;
}

Iterator *queue_iterator(Queue *queue)
{
    return make_iterator(queue, &queue_it_ops);
}

Iterator *queue_iterator_const(Queue *queue)
{
    return make_iterator(queue, &queue_const_it_ops);
}
