/* KSNClient: one TCP connection to a network grabber, its reader thread,
 * the process-wide keep-alive watchdog, and one call per request type. */
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>

#include "capkit_backend.h"
#include "clib/hash.h"
#include "clib/mem.h"
#include "clib/queue.h"
#include "clib/socket.h"
#include "clib/thread.h"
#include "clib/util.h"
#include "clib/zipstream.h"
#include "ksn_client.h"
#include "ksn_wire.h"

/* Carries requests, replies and notifications between callers and one grabber. A request stores a
   pending record under its id and is written under the connection's lock; the reader thread takes
   the record out when the reply arrives and wakes the caller or runs its callback. Authorisation
   adds a queue of waiters that the reader answers step by step. One watchdog thread serves all
   listed connections and shuts down those that stay silent. Locks are taken in the order
   module_guard, module_lock, connection lock. Closing unlists the connection, shuts the socket
   down and joins the reader before anything is freed. */
#define ADDRESS_MAX 128
#define PENDING_KEY(id) ((HashKey)(uintptr_t)(id))

/* Shared by the callers' threads, the reader and the watchdog. Only the reader reads from input;
   output is written by several threads and therefore only under lock. The record lives until
   ksn_client_close has joined the reader. */
struct KSNClient {
    int socket;
    Stream *input;      /* read-only */
    Stream *raw_output; /* the socket, for writing */
    Stream *output;     /* what messages are written to: raw_output or a zip over it */
    bool compressed;
    uint32_t hello_flags;
    KsnHandlers handlers;
    void *owner;
    Mutex lock; /* everything below, and every write on output */
    Event ready;
    /* Set once by end_reading and never cleared; from then on no request is stored or written. */
    int closed;
    uint32_t last_request_id;
    QueueEntry watchdog_link;
    HashTable pending; /* id -> KsnPending */
    /* KsnAuthWaiter records on the stacks of threads inside ksn_client_authorise, oldest first. */
    Queue auth_waiters;
    pthread_t reader;
    /* In milliseconds. It limits the wait for a reply, the time a started message may take, and
       the wait for a keep-alive's answer. */
    int reply_timeout;
    uint16_t hello_values[3];
    /* When the watchdog's keep-alive left (µs), 0 once it was answered. */
    int64_t keep_alive_sent;
    /* Set when the watchdog dropped the connection and said why. */
    bool dropped;
};

/* A request whose reply is outstanding. Taking it out of the pending table, under the lock,
   decides who finishes it. A waiting record belongs to the thread in ksn_client_request; an
   asynchronous one is on the heap and is freed by whoever took it out. */
typedef struct KsnPending {
    uint32_t id;
    int waiting; /* 1: a thread waits (the record is on its stack) */
    KsnReplyFunc sync_callback;
    KsnAsyncReplyFunc async_callback;
    void *user;
    Event event;
    int result;
} KsnPending;

/* One call of ksn_client_authorise. The two ids tie the replies of its two requests to it, since
   several threads may authorise on the same connection. */
typedef struct KsnAuthWaiter {
    QueueEntry link;
    int result;
    Event event;
    uint32_t request20;
    uint32_t request21; /* 0 until a challenge was answered */
    const KsnCredentials *credentials;
} KsnAuthWaiter;

/* The queue holds only the link inside the client, so stepping back by the link's offset gives the
   client. */
static KSNClient *client_of_link(QueueEntry *e)
{
    return (KSNClient *)(void *)((char *)e - offsetof(KSNClient, watchdog_link));
}

static KsnAuthWaiter *waiter_of_link(QueueEntry *e)
{
    return (KsnAuthWaiter *)(void *)((char *)e - offsetof(KsnAuthWaiter, link));
}

/* Connect and accept deadlines: the monotonic clock, so a clock set while
 * waiting neither cuts a wait short nor stretches it. */
static int64_t now_us(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (int64_t)t.tv_sec * 1000000 + t.tv_nsec / 1000;
}

/* Milliseconds left until a deadline, rounded up so no wait ends early. */
static int64_t ms_until(int64_t deadline_us)
{
    int64_t left = deadline_us - now_us();
    /* 1500 µs left gives 2 ms, and a deadline already passed gives 0, never a negative wait. */
    return left > 0 ? (left + 999) / 1000 : 0;
}

/* ---- Module: the connection list and the watchdog ---------------------- */

/* Guards the count and the watchdog's start and stop (taken before
 * module_lock); joins happen under it, never under module_lock. */
static pthread_mutex_t module_guard = PTHREAD_MUTEX_INITIALIZER;
/* Number of users, from ksn_client_module_init or from a first connection made without it.
   module_lock and watchdog_stop exist only while it is above 0. */
static int module_count;
static Mutex module_lock; /* the list; taken before a connection's lock */
static Queue connections;
/* Tells the watchdog to end. It stays set afterwards, so list_add resets it before starting a new
   thread. */
static Event watchdog_stop;
static pthread_t watchdog;
static bool watchdog_running;

static uint32_t send_async_locked(KSNClient *c, uint32_t type, const void *payload, size_t length,
                                  KsnAsyncReplyFunc callback, void *user);

/* The caller holds module_guard. Only the step from 0 to 1 sets anything up. */
static void module_init_locked(void)
{
    if (module_count++ > 0)
        return;
    util_init();
    mutex_init(&module_lock);
    event_init(&watchdog_stop);
    queue_init(&connections);
    watchdog_running = false;
}

void ksn_client_module_init(void)
{
    pthread_mutex_lock(&module_guard);
    module_init_locked();
    pthread_mutex_unlock(&module_guard);
}

void ksn_client_module_deinit(void)
{
    pthread_mutex_lock(&module_guard);
    /* A surplus call leaves the count at 0, and only the last user goes on to the teardown. */
    if (module_count == 0 || --module_count > 0) {
        pthread_mutex_unlock(&module_guard);
        return;
    }
    mutex_lock(&module_lock);
    /* Connections still open are merely unlisted. While the count stays 0, their later list_remove
       does nothing and so keeps off the destroyed lock. */
    queue_clear(&connections);
    bool running = watchdog_running;
    watchdog_running = false;
    event_set(&watchdog_stop);
    mutex_unlock(&module_lock);
    /* Joined after module_lock is released, because the watchdog needs that lock once more to see
       the stop. */
    if (running)
        thread_join(watchdog);
    mutex_destroy(&module_lock);
    event_destroy(&watchdog_stop);
    pthread_mutex_unlock(&module_guard);
    util_deinit();
}

void capkit_net_client_init(void)
{
    ksn_client_module_init();
}

void capkit_net_client_deinit(void)
{
    ksn_client_module_deinit();
}

/* Any answer will do: the grabber is alive. */
static int keep_alive_answered(KSNClient *c, uint32_t id, uint8_t status, uint32_t length,
                               Stream *payload, void *user)
{
    (void)id;
    (void)status;
    (void)length;
    (void)payload;
    (void)user;
    /* Runs on the reader thread, and on_reply has released the lock before calling, so it can be
       taken here. */
    mutex_lock(&c->lock);
    c->keep_alive_sent = 0;
    mutex_unlock(&c->lock);
    return 1;
}

/* Under the connection's lock, for every listed connection: sends its
 * keep-alive when one is due, or drops it when the last one went
 * unanswered for the reply time-out; returns when it next needs a look. */
static int64_t watch_connection(KSNClient *c, int64_t now, bool tick)
{
    if (c->closed)
        return INT64_MAX;
    /* While a keep-alive is unanswered no second one is sent. With a time-out of 5000 ms, one sent
       at 20 s is due at 25 s. */
    if (c->keep_alive_sent) {
        int64_t due = c->keep_alive_sent + (int64_t)c->reply_timeout * 1000;
        if (now < due)
            return due;
        if (!c->dropped) {
            c->dropped = true;
            trace_error("KSNClient: keep-alive not answered within %d ms, connection dropped\n",
                        c->reply_timeout);
            /* Shutting down, not closing, makes the reader's blocked read end; the reader then
               fails the outstanding requests itself. The descriptor stays valid until
               ksn_client_close. */
            shutdown(c->socket, SHUT_RDWR);
        }
        return INT64_MAX;
    }
    /* If the send fails, keep_alive_sent stays 0 and the next tick tries again, unless the reader
       has closed the connection by then. */
    if (tick && send_async_locked(c, KSN_REQ_KEEP_ALIVE, NULL, 0, keep_alive_answered, NULL))
        c->keep_alive_sent = now;
    return c->keep_alive_sent ? c->keep_alive_sent + (int64_t)c->reply_timeout * 1000 : INT64_MAX;
}

static void *watchdog_main(void *arg)
{
    (void)arg;
    /* The first keep-alive goes out one full interval after the thread starts, not at once. */
    int64_t next_tick = now_us() + (int64_t)KSN_KEEP_ALIVE_INTERVAL_MS * 1000;
    int64_t next_look = next_tick;
    mutex_lock(&module_lock);
    while (!queue_is_empty(&connections)) {
        /* Not held during the wait, so connections can be added and removed meanwhile. */
        mutex_unlock(&module_lock);
        int64_t until = next_look < next_tick ? next_look : next_tick;
        int64_t wait = ms_until(until);
        if (wait > 0)
            event_timed_wait(&watchdog_stop, (long)wait);
        mutex_lock(&module_lock);
        /* Checked under module_lock, where both list_remove and the module's teardown set it,
           before the list is touched again. */
        if (event_state(&watchdog_stop))
            break;
        int64_t now = now_us();
        bool tick = now >= next_tick;
        /* Counted from now and not from the missed tick, so a late wake-up sends one keep-alive
           instead of several in a row. */
        if (tick)
            next_tick = now + (int64_t)KSN_KEEP_ALIVE_INTERVAL_MS * 1000;
        /* Ends up as the earliest time any connection asks for: with answers due at 12 s and 15 s
           the next look is at 12 s, or at the next tick if that is sooner. */
        next_look = INT64_MAX;
        for (QueueEntry *e = queue_first(&connections); e; e = queue_entry_next(e)) {
            KSNClient *c = client_of_link(e);
            mutex_lock(&c->lock);
            int64_t look = watch_connection(c, now, tick);
            mutex_unlock(&c->lock);
            if (look < next_look)
                next_look = look;
        }
    }
    mutex_unlock(&module_lock);
    return NULL;
}

static void list_add(KSNClient *c)
{
    pthread_mutex_lock(&module_guard);
    /* Lets a connection work without a prior module init; that set-up then counts as one user. */
    if (module_count == 0)
        module_init_locked();
    mutex_lock(&module_lock);
    queue_push(&connections, &c->watchdog_link);
    /* The first listed connection starts the thread. If that fails, the flag stays false and the
       next list_add tries again; the connection itself goes on without keep-alives. */
    if (!watchdog_running) {
        event_reset(&watchdog_stop);
        watchdog_running = thread_create(&watchdog, watchdog_main, NULL);
    }
    mutex_unlock(&module_lock);
    pthread_mutex_unlock(&module_guard);
}

static void list_remove(KSNClient *c)
{
    pthread_mutex_lock(&module_guard);
    /* With a count of 0 module_lock is already destroyed and the list empty. */
    if (module_count > 0) {
        mutex_lock(&module_lock);
        queue_entry_remove(&c->watchdog_link);
        bool stop = watchdog_running && queue_is_empty(&connections);
        if (stop) {
            watchdog_running = false;
            event_set(&watchdog_stop);
        }
        mutex_unlock(&module_lock);
        /* Still under module_guard, so no list_add can reset the stop event or start a second
           watchdog while the old one is ending. The watchdog must therefore never take
           module_guard. */
        if (stop)
            thread_join(watchdog);
    }
    pthread_mutex_unlock(&module_guard);
}

/* ---- Requests ---------------------------------------------------------- */

static uint32_t next_request_id(KSNClient *c)
{
    /* Id 0 is never handed out, as it means failure to callers and "no request yet" in a waiter.
       After UINT32_MAX the count restarts at 1, passing over ids that still wait for a reply. */
    do
        c->last_request_id = c->last_request_id == UINT32_MAX ? 1 : c->last_request_id + 1;
    while (hash_contains(&c->pending, PENDING_KEY(c->last_request_id)));
    return c->last_request_id;
}

/* Under the lock. */
static uint32_t send_async_locked(KSNClient *c, uint32_t type, const void *payload, size_t length,
                                  KsnAsyncReplyFunc callback, void *user)
{
    if (c->closed)
        return 0;
    uint32_t id = next_request_id(c);
    KsnPending *p = NULL;
    /* Without a callback nothing is stored, and the reply goes to the connection's general reply
       handler if there is one. */
    if (callback) {
        p = mem_alloc_zeroed(sizeof(*p));
        if (!p)
            return 0;
        p->id = id;
        p->async_callback = callback;
        p->user = user;
        /* Stored before the bytes leave, and the lock is held throughout, so the reader cannot
           look for the record too early. */
        if (!hash_put(&c->pending, PENDING_KEY(id), p)) {
            mem_free(p);
            return 0;
        }
    }
    if (ksn_write_request(c->output, id, type, payload, length) && stream_flush(c->output))
        return id;
    /* The record is withdrawn when writing fails, so a return of 0 means the callback will not
       run. */
    if (p) {
        hash_remove(&c->pending, PENDING_KEY(id));
        mem_free(p);
    }
    return 0;
}

uint32_t ksn_client_request_async(KSNClient *c, uint32_t type, const void *payload, size_t length,
                                  KsnAsyncReplyFunc callback, void *user)
{
    if (!c)
        return 0;
    mutex_lock(&c->lock);
    uint32_t id = send_async_locked(c, type, payload, length, callback, user);
    mutex_unlock(&c->lock);
    return id;
}

/* Sends a request and waits for its reply. The result is the callback's, or 1 without a callback,
   if the status is OK; a refusal, time-out or lost connection gives 0. Called on the reader
   thread, from a handler or callback, it would wait for a reply that only this thread can read. */
int ksn_client_request(KSNClient *c, uint32_t type, const void *payload, size_t length,
                       KsnReplyFunc callback, void *user)
{
    if (!c)
        return 0;
    KsnPending p = {.waiting = 1, .sync_callback = callback, .user = user};
    if (!event_init(&p.event))
        return 0;
    mutex_lock(&c->lock);
    if (c->closed) {
        mutex_unlock(&c->lock);
        event_destroy(&p.event);
        return 0;
    }
    p.id = next_request_id(c);
    bool stored = hash_put(&c->pending, PENDING_KEY(p.id), &p);
    bool written = stored && ksn_write_request(c->output, p.id, type, payload, length) &&
                   stream_flush(c->output);
    /* Copied while the lock is held, since ksn_client_set_reply_timeout may change it at any time. */
    int timeout = c->reply_timeout;
    mutex_unlock(&c->lock);
    if (written)
        event_timed_wait(&p.event, timeout);
    mutex_lock(&c->lock);
    /* Still in the table means the reader never took it: withdrawing it here makes sure the reader
       cannot touch this stack record after the return. */
    bool still_pending = stored && hash_get(&c->pending, PENDING_KEY(p.id)) == &p;
    if (still_pending)
        hash_remove(&c->pending, PENDING_KEY(p.id));
    mutex_unlock(&c->lock);
    /* The reader took it: its callback may still be filling our records.
     * The reply must end within the reply time-out of its first byte, or
     * the reader drops the connection: either way this wait ends. */
    if (stored && !still_pending)
        event_wait(&p.event);
    event_destroy(&p.event);
    return p.result;
}

/* The lock keeps the reply's bytes from mixing with a request that another thread is writing. */
bool ksn_client_reply_status(KSNClient *c, uint32_t id, uint8_t status)
{
    if (!c)
        return false;
    mutex_lock(&c->lock);
    bool ok = ksn_write_reply(c->output, id, status, NULL, 0) && stream_flush(c->output);
    mutex_unlock(&c->lock);
    return ok;
}

/* ---- Authorisation ----------------------------------------------------- */

static KsnAuthWaiter *find_waiter(KSNClient *c, uint32_t id, bool by_request21)
{
    for (QueueEntry *e = queue_first(&c->auth_waiters); e; e = queue_entry_next(e)) {
        KsnAuthWaiter *w = waiter_of_link(e);
        if ((by_request21 ? w->request21 : w->request20) == id)
            return w;
    }
    return NULL;
}

/* Under the lock: the waiter's caller removes it only under the lock. */
static void wake_waiter(KsnAuthWaiter *w, int result)
{
    w->result = result;
    event_set(&w->event);
}

static int begin_auth_reply(KSNClient *c, uint32_t id, uint8_t status, uint32_t length,
                            Stream *payload, void *user)
{
    (void)status;
    (void)user;
    /* An empty reply becomes -1, which counts as a failure below. */
    int byte = length >= 1 ? stream_getc(payload) : -1;
    mutex_lock(&c->lock);
    /* Null when the caller has already timed out; the reply then changes nothing. */
    KsnAuthWaiter *w = find_waiter(c, id, false);
    /* If a challenge follows, the waiter is left asleep: its outcome arrives with the reply to its
       second request. */
    if (w && byte == KSN_AUTH_NO_AUTH_NEEDED)
        wake_waiter(w, KSN_AUTHORISE_NOT_NEEDED);
    else if (w && byte != KSN_AUTH_CHALLENGE_FOLLOWS)
        wake_waiter(w, KSN_AUTHORISE_FAILED);
    mutex_unlock(&c->lock);
    return byte >= 0;
}

static int auth_state_reply(KSNClient *c, uint32_t id, uint8_t status, uint32_t length,
                            Stream *payload, void *user)
{
    (void)user;
    uint32_t value = 0;
    bool have = status == KSN_STATUS_OK && ksn_decode_u32(payload, length, &value);
    /* "Required" after the credentials were sent means they were not accepted, hence rejected. An
       error status or an unknown value is a failure, not a rejection. */
    int result = !have                              ? KSN_AUTHORISE_FAILED
                 : value == KSN_AUTH_STATE_REQUIRED ? KSN_AUTHORISE_REJECTED
                 : value == KSN_AUTH_STATE_GRANTED  ? KSN_AUTHORISE_GRANTED
                                                    : KSN_AUTHORISE_FAILED;
    mutex_lock(&c->lock);
    KsnAuthWaiter *w = find_waiter(c, id, true);
    if (w)
        wake_waiter(w, result);
    mutex_unlock(&c->lock);
    return 1;
}

/* Starts the exchange and sleeps; the reader does the rest through begin_auth_reply,
   answer_challenge and auth_state_reply. The credentials are borrowed, so they must stay valid
   until the return. The time-out covers the whole exchange. */
int ksn_client_authorise(KSNClient *c, const KsnCredentials *credentials, int timeout_ms)
{
    static const KsnCredentials none = {NULL, NULL, false};
    if (!c)
        return KSN_AUTHORISE_FAILED;
    mutex_lock(&c->lock);
    uint32_t flags = c->hello_flags;
    mutex_unlock(&c->lock);
    if (flags & KSN_HELLO_NO_AUTH)
        return KSN_AUTHORISE_NOT_NEEDED;
    /* The result starts as failed, so a time-out needs no extra step. */
    KsnAuthWaiter w = {.result = KSN_AUTHORISE_FAILED, .credentials = credentials ? credentials : &none};
    queue_entry_init(&w.link);
    if (!event_init(&w.event))
        return KSN_AUTHORISE_FAILED;
    mutex_lock(&c->lock);
    /* Sent and queued under one hold of the lock, so the reply cannot be handled before the waiter
       can be found. */
    w.request20 = send_async_locked(c, KSN_REQ_BEGIN_AUTH, NULL, 0, begin_auth_reply, NULL);
    if (w.request20 == 0) {
        mutex_unlock(&c->lock);
        event_destroy(&w.event);
        return KSN_AUTHORISE_FAILED;
    }
    queue_push(&c->auth_waiters, &w.link);
    mutex_unlock(&c->lock);
    event_timed_wait(&w.event, timeout_ms);
    mutex_lock(&c->lock);
    /* Once unlinked under the lock, the reader can no longer find this stack record, and the event
       can be destroyed. */
    queue_entry_remove(&w.link);
    int result = w.result;
    mutex_unlock(&c->lock);
    event_destroy(&w.event);
    return result;
}

/* ---- The reader -------------------------------------------------------- */

static int answer_hello(KSNClient *c, uint32_t id, uint32_t length, Stream *payload)
{
    static const uint8_t answer[KSN_HELLO_REPLY_SIZE] = {0, 1, 0, 0, 1};
    uint32_t flags;
    uint16_t values[3];
    if (!ksn_read_hello(payload, length, &flags, values))
        return 0;
    mutex_lock(&c->lock);
    bool ok = ksn_write_reply(c->output, id, KSN_STATUS_OK, answer, sizeof(answer)) &&
              stream_flush(c->output);
    /* The values are kept only if the answer was written, and before ready is set, so whoever
       waits for the hello finds them in place. */
    if (ok) {
        c->hello_flags = flags;
        memcpy(c->hello_values, values, sizeof(values));
    }
    mutex_unlock(&c->lock);
    if (ok)
        event_set(&c->ready);
    return ok;
}

static void wipe(void *p, size_t n)
{
    /* Through a volatile pointer the compiler must keep these writes, though nobody reads the
       memory afterwards. */
    volatile uint8_t *v = p;
    while (n--)
        *v++ = 0;
}

static int answer_challenge(KSNClient *c, uint32_t id, uint32_t length, Stream *payload)
{
    uint8_t challenge[KSN_CHALLENGE_MAX];
    /* The payload is a zero byte followed by the challenge, so a length of 17 carries 16 challenge
       bytes. Another first byte or a challenge longer than the buffer is turned down. */
    int zero = length >= 1 ? stream_getc(payload) : -1;
    uint32_t n = length >= 1 ? length - 1 : 0;
    if (zero != 0 || n > sizeof(challenge) || !stream_read_all(payload, challenge, n))
        return 0;
    mutex_lock(&c->lock);
    KsnAuthWaiter *w = NULL;
    /* The challenge names no waiter, so it goes to the oldest one not yet answered. */
    for (QueueEntry *e = queue_first(&c->auth_waiters); e && !w; e = queue_entry_next(e))
        if (waiter_of_link(e)->request21 == 0)
            w = waiter_of_link(e);
    /* Nobody is waiting any more, for instance after a time-out. The grabber gets a refusal, and
       the connection goes on if that could be written. */
    if (!w) {
        bool ok = ksn_write_reply(c->output, id, KSN_STATUS_REFUSED, NULL, 0) &&
                  stream_flush(c->output);
        mutex_unlock(&c->lock);
        return ok;
    }
    /* The lock is held until the answer is written, because the waiter and its credentials belong
       to a thread that may time out and return. */
    const KsnCredentials *cr = w->credentials;
    const char *user = cr->user_name ? cr->user_name : "";
    size_t user_length = strlen(user);
    Buffer answer;
    ksn_payload_init(&answer);
    uint8_t digest[16];
    ksn_auth_digest(challenge, n, user, cr->password, cr->is_digest, digest);
    /* User name, a zero byte, then the 16-byte digest: "admin" makes 5 + 1 + 16 = 22 bytes. */
    bool ok = ksn_put_bytes(&answer, user, user_length) && ksn_put_u8(&answer, 0) &&
              ksn_put_bytes(&answer, digest, sizeof(digest));
    void *bytes = ok ? buffer_access(&answer) : NULL;
    /* The answer leaves with request 21: one flush for both. */
    ok = bytes && ksn_write_reply(c->output, id, KSN_STATUS_OK, bytes, buffer_size(&answer));
    uint32_t id21 = ok ? send_async_locked(c, KSN_REQ_AUTH_STATE, NULL, 0, auth_state_reply, NULL) : 0;
    /* Marks the waiter as answered: the next challenge goes to the one behind it, and
       auth_state_reply finds this one by the id. */
    if (id21)
        w->request21 = id21;
    mutex_unlock(&c->lock);
    wipe(digest, sizeof(digest));
    if (bytes)
        wipe(bytes, buffer_size(&answer));
    buffer_destroy(&answer);
    return id21 != 0;
}

/* Hello, challenge and keep-alive are answered here and never reach the owner's handler. For other
   types a handler takes over the reply as well; without one the grabber is told that the request
   is unhandled. */
static int on_request(void *user, uint32_t id, uint32_t type, uint32_t length, Stream *payload)
{
    KSNClient *c = user;
    switch (type) {
    case KSN_REQ_HELLO:
        return answer_hello(c, id, length, payload);
    case KSN_REQ_CHALLENGE:
        return answer_challenge(c, id, length, payload);
    case KSN_REQ_KEEP_ALIVE:
        return ksn_client_reply_status(c, id, KSN_STATUS_OK);
    default:
        if (c->handlers.request)
            return c->handlers.request(c, id, type, length, payload);
        return ksn_client_reply_status(c, id, KSN_STATUS_UNHANDLED);
    }
}

static int on_reply(void *user, uint32_t id, uint8_t status, uint32_t length, Stream *payload)
{
    KSNClient *c = user;
    mutex_lock(&c->lock);
    /* Looked up and removed in one hold of the lock, so a reply and a time-out cannot both claim
       the record. */
    KsnPending *p = hash_get(&c->pending, PENDING_KEY(id));
    if (p)
        hash_remove(&c->pending, PENDING_KEY(id));
    mutex_unlock(&c->lock);
    /* No record: the request was sent without a callback, or its caller gave up. Without a general
       handler the reply is ignored. */
    if (!p)
        return c->handlers.reply ? c->handlers.reply(c, id, status, length, payload) : 1;
    if (p->waiting) {
        /* The callback runs on the reader thread without the lock while the caller still waits, so
           it may fill the caller's records. Another status leaves the result at 0. */
        if (status == KSN_STATUS_OK)
            p->result = p->sync_callback ? p->sync_callback(p->user, payload, length) : 1;
        event_set(&p->event); /* p belongs to its caller from here on */
        return 1;
    }
    /* Called without the lock, so it may send further requests. It sees every status, not just OK,
       and must not keep the record, which is freed right after. */
    int result = p->async_callback(c, id, status, length, payload, p->user);
    mem_free(p);
    return result;
}

static int on_notification(void *user, uint32_t type, uint32_t length, Stream *payload)
{
    KSNClient *c = user;
    /* The header is read here and the handler gets only the length behind it. Without a frame
       handler the notification handler gets the message whole, header included. */
    if (type == KSN_NOTIFY_VIDEO_FRAME && c->handlers.frame) {
        KsnFrameHeader header;
        if (length < KSN_FRAME_HEADER_SIZE || !ksn_read_frame_header(payload, &header))
            return 0;
        return c->handlers.frame(c, &header, length - KSN_FRAME_HEADER_SIZE, payload);
    }
    return c->handlers.notification ? c->handlers.notification(c, type, length, payload) : 1;
}

/* Ends one outstanding request when the connection is gone. A waiting thread is woken with result
   0; an asynchronous record is only freed and its callback is not called, so its owner learns of
   the loss through the lost handler. */
static bool fail_pending(HashKey key, void *value, void *user)
{
    HashTable *table = user;
    KsnPending *p = value;
    hash_remove(table, key);
    if (p->waiting) {
        p->result = 0;
        event_set(&p->event);
    } else {
        mem_free(p);
    }
    return true;
}

static void end_reading(KSNClient *c, Stream *zip)
{
    mutex_lock(&c->lock);
    /* Set before the sweep and under the same lock, so no request can be stored behind it and wait
       for a reply that will not come. */
    c->closed = 1;
    hash_foreach(&c->pending, fail_pending, &c->pending);
    QueueEntry *e;
    while ((e = queue_pop(&c->auth_waiters)) != NULL) {
        KsnAuthWaiter *w = waiter_of_link(e);
        /* A waiter already answered keeps its answer. */
        if (!event_state(&w->event))
            wake_waiter(w, KSN_AUTHORISE_FAILED);
    }
    mutex_unlock(&c->lock);
    /* Also wakes an opener still waiting for a hello, so a set event alone does not prove that one
       arrived. */
    event_set(&c->ready);
    stream_detach(c->input);
    if (zip) {
        stream_detach(zip);
        stream_delete(zip);
    }
    /* The last step of the reader thread. The handler must not call ksn_client_close, which joins
       this very thread; ksn_client_shutdown does not join. */
    if (c->handlers.lost)
        c->handlers.lost(c);
}

/* A started message must end within the reply time-out. */
static void message_begun(void *user)
{
    KSNClient *c = user;
    mutex_lock(&c->lock);
    int timeout = c->reply_timeout;
    mutex_unlock(&c->lock);
    /* 5000 ms becomes 5000000 µs from now. A time-out of 0 or less counts as 1 ms, since a
       deadline of 0 would mean none. It is set on the socket's stream even when a zip lies over
       it. */
    stream_socket_set_deadline(c->input, now_us() + (int64_t)(timeout > 0 ? timeout : 1) * 1000);
}

static void message_ended(void *user)
{
    KSNClient *c = user;
    /* Between messages there is no limit: a quiet connection is the watchdog's concern. */
    stream_socket_set_deadline(c->input, 0);
}

/* One line for a connection that ends through the grabber's fault. */
static void tell_why(KSNClient *c, int why)
{
    mutex_lock(&c->lock);
    bool told = c->dropped;
    int timeout = c->reply_timeout;
    mutex_unlock(&c->lock);
    /* The watchdog has already traced its reason; a second line would blame the wrong cause. */
    if (told)
        return;
    if (why == KSN_READ_OVERSIZED)
        trace_error("KSNClient: message longer than %u bytes, connection dropped\n", KSN_BODY_MAX);
    else if (why == KSN_READ_MALFORMED)
        trace_error("KSNClient: message shorter than its kind's fixed part, connection dropped\n");
    else if (stream_socket_timed_out(c->input))
        trace_error("KSNClient: message not finished within %d ms, connection dropped\n", timeout);
}

static void *reader_main(void *arg)
{
    KSNClient *c = arg;
    Stream *in = c->input;
    Stream *zip = NULL;
    if (c->compressed) {
        /* The zip for reading belongs to this thread alone and is taken down in end_reading, while
           the one for writing belongs to the client. */
        zip = in = stream_open_zip(c->input, KSN_ZIP_OPTIONS);
        /* Still ends as every reader does, so nobody waits for a hello. */
        if (!zip)
            trace_error("KSNClient: cannot open compressed socket\n");
    }
    if (in) {
        static const KsnDispatch dispatch = {.request = on_request,
                                             .reply = on_reply,
                                             .notification = on_notification,
                                             .begun = message_begun,
                                             .ended = message_ended};
        stream_clear_flags(in, STREAM_WRITABLE);
        tell_why(c, ksn_read_messages(in, &dispatch, c));
    }
    end_reading(c, zip);
    return NULL;
}

/* ---- Opening and closing ---------------------------------------------- */

static void set_keep_alive(int fd)
{
    /* The system's own probing: after 15 s of silence a probe every 10 s, and after 3 unanswered
       ones, about 45 s in all, the connection counts as dead. An option that cannot be set costs a
       warning, not the connection. */
    static const struct {
        const char *name;
        int level;
        int option;
        int value;
    } options[] = {
        {"TCP_KEEPIDLE", IPPROTO_TCP, TCP_KEEPIDLE, 15},
        {"TCP_KEEPINTVL", IPPROTO_TCP, TCP_KEEPINTVL, 10},
        {"TCP_KEEPCNT", IPPROTO_TCP, TCP_KEEPCNT, 3},
        {"SO_KEEPALIVE", SOL_SOCKET, SO_KEEPALIVE, 1},
    };
    for (size_t i = 0; i < sizeof(options) / sizeof(options[0]); i++)
        if (setsockopt(fd, options[i].level, options[i].option, &options[i].value, sizeof(int)) != 0)
            trace_warning("KSNClient: failed to set %s option, error %d\n", options[i].name, errno);
}

/* Takes over the socket only on success, when ksn_client_close will close it; after a NULL return
   the caller still has to. The handlers are copied, and owner is stored as it is. */
KSNClient *ksn_client_create(int socket, bool compressed, const KsnHandlers *handlers, void *owner)
{
    KSNClient *c = mem_alloc_zeroed(sizeof(*c));
    if (!c)
        return NULL;
    c->socket = socket;
    c->compressed = compressed;
    c->reply_timeout = KSN_REPLY_TIMEOUT_MS;
    c->input = stream_open_socket(socket);
    c->raw_output = stream_open_socket(socket);
    if (!c->input || !c->raw_output)
        goto err_streams;
    stream_clear_flags(c->input, STREAM_WRITABLE);
    /* Without compression output and raw_output are the same stream, so each teardown compares
       them before deleting output. */
    c->output = compressed ? stream_open_zip(c->raw_output, KSN_ZIP_OPTIONS) : c->raw_output;
    if (!c->output)
        goto err_streams;
    stream_clear_flags(c->output, STREAM_READABLE);
    if (!mutex_init(&c->lock))
        goto err_lock;
    if (!event_init(&c->ready))
        goto err_event;
    if (!hash_init(&c->pending, 16, NULL, NULL, NULL))
        goto err_pending;
    queue_init(&c->auth_waiters);
    queue_entry_init(&c->watchdog_link);
    if (handlers)
        c->handlers = *handlers;
    c->owner = owner;
    /* Everything the reader uses must be set by now, since it may call handlers before
       thread_create returns. */
    if (!thread_create(&c->reader, reader_main, c))
        goto err_reader;
    list_add(c);
    return c;

/* The labels undo the steps in reverse order, each falling through to those before it. */
err_reader:
    hash_destroy(&c->pending);
err_pending:
    event_destroy(&c->ready);
err_event:
    mutex_destroy(&c->lock);
err_lock:
err_streams:
    if (c->output && c->output != c->raw_output) {
        stream_detach(c->output);
        stream_delete(c->output);
    }
    stream_detach(c->raw_output);
    stream_delete(c->raw_output);
    stream_detach(c->input);
    stream_delete(c->input);
    mem_free(c);
    return NULL;
}

/* Must not run on the reader thread, nor while another thread is still using the client. Requests
   waiting for a reply are failed by the reader as it ends. */
void ksn_client_close(KSNClient *c)
{
    if (!c)
        return;
    /* First, so the watchdog cannot lock or shut down a client that is being freed. */
    list_remove(c);
    shutdown(c->socket, SHUT_RDWR);
    /* The shutdown above ends the reader's blocking read; after the join no other thread of this
       module touches the client. */
    thread_join(c->reader);
    /* The zip writes to raw_output, so it has to go first. */
    if (c->output != c->raw_output) {
        stream_detach(c->output);
        stream_delete(c->output);
    }
    stream_detach(c->raw_output);
    stream_delete(c->raw_output);
    stream_detach(c->input);
    stream_delete(c->input);
    socket_close(c->socket);
    hash_destroy(&c->pending);
    event_destroy(&c->ready);
    mutex_destroy(&c->lock);
    mem_free(c);
}

/* Ends the connection without freeing or joining, so it can be called from a handler on the reader
   thread. ksn_client_close is still needed afterwards. */
void ksn_client_shutdown(KSNClient *c)
{
    if (c)
        shutdown(c->socket, SHUT_RDWR);
}

bool ksn_client_is_closed(KSNClient *c)
{
    if (!c)
        return true;
    mutex_lock(&c->lock);
    bool closed = c->closed != 0;
    mutex_unlock(&c->lock);
    return closed;
}

/* deadline (µs) 0: without limit; one already passed: no wait. */
static bool wait_ready(KSNClient *c, int64_t deadline)
{
    if (deadline == 0)
        return event_wait(&c->ready) == EVENT_SIGNALLED;
    int64_t left = ms_until(deadline);
    /* With no time left it only looks whether the event is set already. */
    if (left <= 0)
        return event_state(&c->ready) == 1;
    return event_timed_wait(&c->ready, (long)left) == EVENT_SIGNALLED;
}

/* The connection once its hello came (or its reader ended), else null
 * with the connection closed. */
static KSNClient *open_over(int fd, bool compressed, const KsnHandlers *handlers, void *owner,
                            int64_t deadline)
{
    /* Owns the descriptor from here: it is closed on both failure paths, directly or by
       ksn_client_close. */
    KSNClient *c = ksn_client_create(fd, compressed, handlers, owner);
    if (!c) {
        socket_close(fd);
        return NULL;
    }
    if (!wait_ready(c, deadline)) {
        ksn_client_close(c);
        return NULL;
    }
    return c;
}

/* Fills in a port only where the caller left it 0. The length checks make sure the address is long
   enough to hold the port that is read. */
static void default_port(struct sockaddr_storage *sa, size_t length, bool compressed)
{
    uint16_t port = htons(compressed ? KSN_PORT_COMPRESSED : KSN_PORT);
    if (sa->ss_family == AF_INET && length >= sizeof(struct sockaddr_in)) {
        struct sockaddr_in *in = (struct sockaddr_in *)(void *)sa;
        if (in->sin_port == 0)
            in->sin_port = port;
    } else if (sa->ss_family == AF_INET6 && length >= sizeof(struct sockaddr_in6)) {
        struct sockaddr_in6 *in6 = (struct sockaddr_in6 *)(void *)sa;
        if (in6->sin6_port == 0)
            in6->sin6_port = port;
    }
}

KSNClient *ksn_client_connect(const struct sockaddr *address, size_t length, bool compressed,
                              const KsnHandlers *handlers, void *owner, int timeout_ms)
{
    if (!address || length < sizeof(sa_family_t))
        return NULL;
    struct sockaddr_storage sa;
    memset(&sa, 0, sizeof(sa));
    if (length > ADDRESS_MAX)
        length = ADDRESS_MAX;
    memcpy(&sa, address, length);
    default_port(&sa, length, compressed);
    /* One deadline for connecting and for the hello: with 5000 ms and a connect that took 1200,
       3800 ms are left for the hello. Below 1 ms there is no limit, shown by 0. */
    int64_t deadline = timeout_ms >= 1 ? now_us() + (int64_t)timeout_ms * 1000 : 0;
    int fd = socket(sa.ss_family, SOCK_STREAM, 0);
    if (fd < 0) {
        trace_error("ERROR: cannot create socket, error %d\n", errno);
        return NULL;
    }
    set_keep_alive(fd);
    if (timeout_ms < 1) {
        if (connect(fd, (struct sockaddr *)&sa, (socklen_t)length) != 0 && errno != EINPROGRESS)
            goto fail;
    } else {
        /* Non-blocking, so that connect returns at once and socket_wait can limit the time. It is
           set back before the reader starts, whose stream expects blocking reads. */
        if (!socket_set_blocking(fd, false))
            goto fail;
        if (connect(fd, (struct sockaddr *)&sa, (socklen_t)length) != 0 && errno != EINPROGRESS)
            goto fail;
        int ready = socket_wait(fd, SOCKET_WRITABLE | SOCKET_EXCEPTION, timeout_ms);
        struct sockaddr_storage peer;
        socklen_t peer_length = sizeof(peer);
        /* Writable is not enough: only a readable peer address means connected. */
        if (ready <= 0 || !(ready & SOCKET_WRITABLE) ||
            getpeername(fd, (struct sockaddr *)&peer, &peer_length) != 0 ||
            !socket_set_blocking(fd, true))
            goto fail;
    }
    return open_over(fd, compressed, handlers, owner, deadline);

fail:
    socket_close(fd);
    return NULL;
}

KSNClient *ksn_client_connect_ipv4(uint32_t address, uint16_t port, bool compressed,
                                   const KsnHandlers *handlers, void *owner, int timeout_ms)
{
    struct sockaddr_in in;
    sockaddr_set_ipv4((struct sockaddr *)&in, address, port);
    return ksn_client_connect((struct sockaddr *)&in, sizeof(in), compressed, handlers, owner,
                              timeout_ms);
}

/* Takes a single connection: the listener is closed whether or not one arrived, which does not
   affect the accepted socket. The time spent waiting for it counts against the hello's deadline. */
KSNClient *ksn_client_accept(uint16_t port, bool compressed, const KsnHandlers *handlers,
                             void *owner, int timeout_ms)
{
    int64_t deadline = timeout_ms >= 1 ? now_us() + (int64_t)timeout_ms * 1000 : 0;
    int listener;
    if (!socket_create(SOCKET_STREAM, &listener))
        return NULL;
    /* Allows binding the port again while connections of an earlier run linger in TIME_WAIT. */
    int one = 1;
    if (setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0)
        trace_warning("KSNClient: failed to set SO_REUSEADDR option, error %d\n", errno);
    int fd = -1;
    if (!socket_bind(listener, 0, port))
        goto done;
    if (listen(listener, 128) != 0) {
        trace_error("KSNClient: failed to listen on port %hu, error %d\n", port, errno);
        goto done;
    }
    if (socket_wait(listener, SOCKET_READABLE, timeout_ms) <= 0)
        goto done;
    fd = accept(listener, NULL, NULL);
    if (fd < 0)
        trace_error("KSNClient: failed to accept connection, error %d\n", errno);
    else
        set_keep_alive(fd);
done:
    socket_close(listener);
    return fd < 0 ? NULL : open_over(fd, compressed, handlers, owner, deadline);
}

/* ---- Accessors --------------------------------------------------------- */

size_t ksn_client_peer_address(KSNClient *c, void *address, size_t length)
{
    if (!address)
        return 0;
    memset(address, 0, length);
    struct sockaddr_storage sa;
    socklen_t n = sizeof(sa);
    /* A buffer too small for the whole address gets none of it: it stays zeroed and 0 is returned. */
    if (!c || getpeername(c->socket, (struct sockaddr *)&sa, &n) != 0 || n > length)
        return 0;
    memcpy(address, &sa, n);
    return n;
}

bool ksn_client_peer_address_ipv4(KSNClient *c, struct sockaddr_in *address)
{
    struct sockaddr_storage sa;
    size_t n = ksn_client_peer_address(c, &sa, sizeof(sa));
    if (!address || n < sizeof(*address) || sa.ss_family != AF_INET)
        return false;
    memcpy(address, &sa, sizeof(*address));
    return true;
}

/* 0 until a hello was answered, and also for a null client. */
uint32_t ksn_client_hello_flags(KSNClient *c)
{
    if (!c)
        return 0;
    mutex_lock(&c->lock);
    uint32_t flags = c->hello_flags;
    mutex_unlock(&c->lock);
    return flags;
}

void ksn_client_hello_values(KSNClient *c, uint16_t values[3])
{
    if (!values)
        return;
    memset(values, 0, 3 * sizeof(uint16_t));
    if (!c)
        return;
    mutex_lock(&c->lock);
    memcpy(values, c->hello_values, sizeof(c->hello_values));
    mutex_unlock(&c->lock);
}

/* Counted on the stream below any zip, so with compression these are the compressed bytes. */
int64_t ksn_client_bytes_written(KSNClient *c)
{
    if (!c)
        return 0;
    mutex_lock(&c->lock);
    int64_t n = stream_bytes_written(c->raw_output);
    mutex_unlock(&c->lock);
    return n;
}

int64_t ksn_client_bytes_read(KSNClient *c)
{
    /* Read without the lock, because the reader advances the counter while it reads. The atomic
       load gives a whole value, and relaxed order is enough as nothing else depends on it. */
    return c ? __atomic_load_n(&c->input->bytes_read, __ATOMIC_RELAXED) : 0;
}

void *ksn_client_owner(KSNClient *c)
{
    if (!c)
        return NULL;
    mutex_lock(&c->lock);
    void *owner = c->owner;
    mutex_unlock(&c->lock);
    return owner;
}

/* The pointer is only stored and handed back; nothing here frees it. */
void ksn_client_set_owner(KSNClient *c, void *owner)
{
    if (!c)
        return;
    mutex_lock(&c->lock);
    c->owner = owner;
    mutex_unlock(&c->lock);
}

void ksn_client_set_reply_timeout(KSNClient *c, int milliseconds)
{
    if (!c)
        return;
    mutex_lock(&c->lock);
    /* Applies to waits and messages that start later. The watchdog is not woken, so a shorter
       limit for its keep-alive takes effect at its next look. */
    c->reply_timeout = milliseconds;
    mutex_unlock(&c->lock);
}
