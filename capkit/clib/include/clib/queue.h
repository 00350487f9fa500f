/* Queue: an intrusive, circular doubly linked list. Entries live in the
 * caller's records and know which Queue holds them; the Queue owns nothing. */
#ifndef CLIB_QUEUE_H
#define CLIB_QUEUE_H

#include "clib/defs.h"
#include "clib/iterator.h"

CLIB_BEGIN_DECLS

typedef struct Queue Queue;

typedef struct QueueEntry {
    struct QueueEntry *next;
    struct QueueEntry *prev;
    Queue *queue; /* null when in no Queue */
} QueueEntry;

struct Queue {
    int32_t count;
    QueueEntry head; /* next: first entry, prev: last entry */
};

void queue_init(Queue *queue);
/* An entry in no Queue; a zero-filled entry counts as one too. */
void queue_entry_init(QueueEntry *entry);
int32_t queue_clear(Queue *queue);
bool queue_is_empty(const Queue *queue);
QueueEntry *queue_first(const Queue *queue);
QueueEntry *queue_last(const Queue *queue);
QueueEntry *queue_get(const Queue *queue, int32_t position);

/* New count, or -1 when the entry is already in a Queue. */
int32_t queue_push(Queue *queue, QueueEntry *entry);
int32_t queue_push_front(Queue *queue, QueueEntry *entry);
int32_t queue_insert_before(QueueEntry *position, QueueEntry *entry);
int32_t queue_insert_after(QueueEntry *position, QueueEntry *entry);

QueueEntry *queue_pop(Queue *queue);
QueueEntry *queue_pop_back(Queue *queue);
bool queue_entry_remove(QueueEntry *entry);
int32_t queue_move_all(Queue *dest, Queue *source);

QueueEntry *queue_entry_next(const QueueEntry *entry);
QueueEntry *queue_entry_prev(const QueueEntry *entry);
int32_t queue_index_of(const Queue *queue, const QueueEntry *entry);
int32_t queue_entry_index(const QueueEntry *entry);

int32_t queue_entry_move_toward_head(QueueEntry *entry, int32_t n);
int32_t queue_entry_move_toward_tail(QueueEntry *entry, int32_t n);

/* The visit may unlink the entry it is given; false stops the walk. */
typedef bool (*QueueVisit)(QueueEntry *entry, void *user);
typedef bool (*QueueVisitWith)(QueueEntry *entry, void *a, void *b);
bool queue_examine(Queue *queue, QueueVisit visit, void *user);
bool queue_examine_with(Queue *queue, QueueVisitWith visit, void *a, void *b);
bool queue_examine_reverse(Queue *queue, QueueVisit visit, void *user);
bool queue_examine_reverse_with(Queue *queue, QueueVisitWith visit, void *a, void *b);

Iterator *queue_iterator(Queue *queue);
Iterator *queue_iterator_const(Queue *queue);

CLIB_END_DECLS

#endif
