/* Select loop and one-shot timers. */
#define _GNU_SOURCE
#include "UPnPChain.h"
#include "UtilsSem.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <semaphore.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

typedef struct ChainLink {
    ChainModule *module;
    struct ChainLink *next;
} ChainLink;

struct Chain {
    ChainLink *first;
    ChainLink *last;
    /* An eventfd: writing it is async-signal-safe and needs no lock, so a
     * wake-up from any thread is one write, never a lost one. */
    int wake_fd;
    atomic_int stop;
    /* The thread running the loop, once it runs: a wake-up asked from it
     * needs no write, since the loop asks every module again before it
     * waits. */
    pthread_t loop_thread;
    atomic_int looping;
    /* Asked from the loop's thread while the modules were being asked:
     * the wait must not block, as a written wake-up would not. */
    int again;
    /* Held by wake-ups from other threads; the teardown takes it once, so a
     * ChainStop that set the flag finishes its write before the chain goes. */
    sem_t lock;
};

/* Process-wide stop request written by signal handlers; never closed, so a
 * handler can never write into a descriptor that was reused. */
static int stop_pipe[2] = {-1, -1};
static pthread_once_t stop_pipe_once = PTHREAD_ONCE_INIT;

static void stop_pipe_init(void)
{
    if (pipe2(stop_pipe, O_CLOEXEC | O_NONBLOCK) < 0)
        stop_pipe[0] = stop_pipe[1] = -1;
}

void ChainStopFromSignal(void)
{
    int saved = errno;
    if (stop_pipe[1] >= 0) {
        ssize_t n = write(stop_pipe[1], "s", 1);
        (void)n;
    }
    errno = saved;
}

int ChainWatch(int fd, fd_set *set)
{
    if (fd < 0 || fd >= FD_SETSIZE)
        return 0;
    FD_SET(fd, set);
    return 1;
}

int ChainAcceptDescriptor(int fd)
{
    if (fd < 0)
        return 0;
    if (fd >= FD_SETSIZE) {
        close(fd);
        return 0;
    }
    return 1;
}

long long ChainMonotonicMs(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

Chain *ChainCreate(void)
{
    pthread_once(&stop_pipe_once, stop_pipe_init);
    Chain *chain = calloc(1, sizeof(*chain));
    if (!chain)
        return NULL;
    chain->wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (!ChainAcceptDescriptor(chain->wake_fd)) {
        free(chain);
        return NULL;
    }
    atomic_init(&chain->stop, 0);
    sem_init(&chain->lock, 0, 1);
    return chain;
}

void ChainAddModule(Chain *chain, void *module)
{
    ChainLink *link = calloc(1, sizeof(*link));
    if (!link)
        abort(); /* a module that is not run would silently break the server */
    link->module = module;
    if (chain->last)
        chain->last->next = link;
    else
        chain->first = link;
    chain->last = link;
}

static void wake(Chain *chain)
{
    uint64_t one = 1;
    ssize_t n = write(chain->wake_fd, &one, sizeof(one));
    (void)n; /* EAGAIN means the counter is already non-zero: the loop wakes anyway */
}

void ChainForceUnblock(Chain *chain)
{
    if (atomic_load(&chain->looping) && pthread_equal(pthread_self(), chain->loop_thread)) {
        chain->again = 1;
        return;
    }
    sem_lock(&chain->lock);
    wake(chain);
    sem_unlock(&chain->lock);
}

void ChainStop(Chain *chain)
{
    sem_lock(&chain->lock);
    atomic_store(&chain->stop, 1);
    wake(chain);
    sem_unlock(&chain->lock);
}

void ChainStart(Chain *chain)
{
    srand((unsigned)time(NULL));
    chain->loop_thread = pthread_self();
    atomic_store(&chain->looping, 1);
    fd_set readset, writeset, errorset;
    while (!atomic_load(&chain->stop)) {
        FD_ZERO(&readset);
        FD_ZERO(&writeset);
        FD_ZERO(&errorset);
        int blocktime = 2000000000;
        chain->again = 0;
        ChainWatch(chain->wake_fd, &readset);
        ChainWatch(stop_pipe[0], &readset);
        for (ChainLink *l = chain->first; l; l = l->next)
            if (l->module->PreSelect)
                l->module->PreSelect(l->module, &readset, &writeset, &errorset, &blocktime);
        struct timeval tv = {.tv_sec = blocktime > 0 && !chain->again ? blocktime : 0, .tv_usec = 0};
        int slct = select(FD_SETSIZE, &readset, &writeset, &errorset, &tv);
        if (slct == -1) {
            FD_ZERO(&readset);
            FD_ZERO(&writeset);
            FD_ZERO(&errorset);
        }
        if (FD_ISSET(chain->wake_fd, &readset)) {
            uint64_t count;
            ssize_t n = read(chain->wake_fd, &count, sizeof(count));
            (void)n;
        }
        if (stop_pipe[0] >= 0 && FD_ISSET(stop_pipe[0], &readset))
            atomic_store(&chain->stop, 1);
        for (ChainLink *l = chain->first; l; l = l->next)
            if (l->module->PostSelect)
                l->module->PostSelect(l->module, slct, &readset, &writeset, &errorset);
    }
    ChainDestroy(chain);
}

void ChainDestroy(Chain *chain)
{
    if (!chain)
        return;
    sem_lock(&chain->lock);
    sem_unlock(&chain->lock);
    ChainLink *l = chain->first;
    while (l) {
        ChainLink *next = l->next;
        if (l->module->Destroy)
            l->module->Destroy(l->module);
        free(l->module);
        free(l);
        l = next;
    }
    close(chain->wake_fd);
    sem_destroy(&chain->lock);
    free(chain);
}

/* ---- Lifetime ---- */

typedef struct LifetimeEntry {
    long expiry;
    void *object;
    LifetimeCallback expire;
    LifetimeCallback destroy;
    struct LifetimeEntry *next;
} LifetimeEntry;

struct Lifetime {
    ChainModule head;
    LifetimeEntry *entries; /* by expiry */
    /* Entries detached for firing in this pass; a LifetimeRemove from a
     * callback still finds them, so they never fire after their removal. */
    LifetimeEntry *firing;
    sem_t lock;
    Chain *chain;
};

static long now_seconds(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long)ts.tv_sec;
}

static void lifetime_pre_select(void *module, fd_set *readset, fd_set *writeset, fd_set *errorset,
                                int *blocktime)
{
    Lifetime *lt = module;
    sem_lock(&lt->lock);
    long now = now_seconds();
    LifetimeEntry **tail = &lt->firing;
    while (*tail)
        tail = &(*tail)->next;
    while (lt->entries && lt->entries->expiry <= now) {
        LifetimeEntry *e = lt->entries;
        lt->entries = e->next;
        e->next = NULL;
        *tail = e;
        tail = &e->next;
    }
    sem_unlock(&lt->lock);

    for (;;) {
        sem_lock(&lt->lock);
        LifetimeEntry *e = lt->firing;
        if (e)
            lt->firing = e->next;
        sem_unlock(&lt->lock);
        if (!e)
            break;
        e->expire(e->object);
        free(e);
    }

    sem_lock(&lt->lock);
    if (lt->entries) {
        long left = lt->entries->expiry - now_seconds();
        if (left < 0)
            left = 0;
        if (left < *blocktime)
            *blocktime = (int)left;
    }
    sem_unlock(&lt->lock);
}

static void lifetime_destroy(void *module)
{
    Lifetime *lt = module;
    LifetimeEntry *lists[2] = {lt->firing, lt->entries};
    for (int i = 0; i < 2; i++) {
        LifetimeEntry *e = lists[i];
        while (e) {
            LifetimeEntry *next = e->next;
            if (e->destroy)
                e->destroy(e->object);
            free(e);
            e = next;
        }
    }
    sem_destroy(&lt->lock);
}

Lifetime *LifetimeCreate(Chain *chain)
{
    Lifetime *lt = calloc(1, sizeof(*lt));
    if (!lt)
        return NULL;
    lt->head.PreSelect = lifetime_pre_select;
    lt->head.Destroy = lifetime_destroy;
    lt->chain = chain;
    sem_init(&lt->lock, 0, 1);
    ChainAddModule(chain, lt);
    return lt;
}

void LifetimeAdd(Lifetime *lt, void *object, int seconds, LifetimeCallback expire,
                 LifetimeCallback destroy)
{
    LifetimeEntry *e = calloc(1, sizeof(*e));
    if (!e)
        abort(); /* a lost timer would leave a connection or request forever */
    e->object = object;
    e->expire = expire;
    e->destroy = destroy;
    sem_lock(&lt->lock);
    e->expiry = now_seconds() + seconds;
    LifetimeEntry **p = &lt->entries;
    while (*p && (*p)->expiry < e->expiry)
        p = &(*p)->next;
    e->next = *p;
    *p = e;
    int first = lt->entries == e;
    sem_unlock(&lt->lock);
    if (first)
        ChainForceUnblock(lt->chain);
}

static LifetimeEntry *take_object(LifetimeEntry **list, void *object, LifetimeEntry *removed)
{
    LifetimeEntry **p = list;
    while (*p) {
        LifetimeEntry *e = *p;
        if (e->object == object) {
            *p = e->next;
            e->next = removed;
            removed = e;
        } else {
            p = &e->next;
        }
    }
    return removed;
}

void LifetimeRemove(Lifetime *lt, void *object)
{
    sem_lock(&lt->lock);
    LifetimeEntry *removed = take_object(&lt->entries, object, NULL);
    removed = take_object(&lt->firing, object, removed);
    sem_unlock(&lt->lock);
    while (removed) {
        LifetimeEntry *next = removed->next;
        if (removed->destroy)
            removed->destroy(removed->object);
        free(removed);
        removed = next;
    }
}
