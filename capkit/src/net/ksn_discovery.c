/* Discovery of network grabbers over UDP. */
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <time.h>

#include "capkit_backend.h"
#include "clib/mem.h"
#include "clib/socket.h"
#include "clib/thread.h"
#include "clib/util.h"
#include "ksn_discovery.h"

/* Finds grabbers by sending a cookie-stamped request over UDP, as broadcast and optionally to one
   target, and collecting the answers that carry the same cookie. A KsnDiscovery holds the cookie,
   the filters, the sockets and the distinct answers so far; create must succeed before send, wait
   or run, and destroy comes last. Run alternates sweeps with waits, and wait filters each answer,
   drops repeats and passes new ones to the callback. The calls on top do this on the caller's
   thread, or on a background thread that is stopped through a flag and a datagram to the wake
   socket. A query to a single address uses its own short-lived socket instead. */
#define LOOPBACK 0x7F000001u
/* Addresses are handled in host order here and converted where a sockaddr is filled or read. */
#define BROADCAST 0xFFFFFFFFu
/* Bounds the poll set on the stack in ksn_discovery_wait; create asserts at compile time that its
   address list fits. */
#define SOCKETS_MAX 8

_Static_assert(sizeof(KsnDiscoveryReply) == 56, "the collected records are 56 bytes");

/* Guards module_count, which records how many inits are still unmatched. */
static pthread_mutex_t module_guard = PTHREAD_MUTEX_INITIALIZER;
static int module_count;

void ksn_discovery_module_init(void)
{
    pthread_mutex_lock(&module_guard);
    module_count++;
    pthread_mutex_unlock(&module_guard);
    util_init();
}

/* Each counted init is paired with one util_deinit; a surplus call finds the count at 0 and does
   nothing, so the count cannot go negative. The decision is taken under the lock and acted on
   after it. */
void ksn_discovery_module_deinit(void)
{
    pthread_mutex_lock(&module_guard);
    bool was_up = module_count > 0;
    if (was_up)
        module_count--;
    pthread_mutex_unlock(&module_guard);
    if (was_up)
        util_deinit();
}

void capkit_net_discovery_init(void)
{
    ksn_discovery_module_init();
}

void capkit_net_discovery_deinit(void)
{
    ksn_discovery_module_deinit();
}

/* Sweep deadlines on the monotonic clock: a clock set while sweeping
 * neither ends the sweep early nor keeps it going. */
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
    return left > 0 ? (left + 999) / 1000 : 0;
}

/* The flag may be set by another thread in ksn_discovery_stop_background while the sweeping thread
   reads it, hence the atomic access here and in set_stop. */
static bool stopped(KsnDiscovery *d)
{
    return __atomic_load_n(&d->stop, __ATOMIC_ACQUIRE) != 0;
}

static void set_stop(KsnDiscovery *d)
{
    __atomic_store_n(&d->stop, 1, __ATOMIC_RELEASE);
}

/* The cookie is all that ties an answer to our request: not guessable. */
static bool random_cookie(uint32_t *cookie)
{
    uint32_t v;
    ssize_t n;
    /* A signal may interrupt the call before it delivers bytes, so that case is retried; other
       errors and short reads fail, and the cookie is left unset. */
    do
        n = getrandom(&v, sizeof(v), 0);
    while (n < 0 && errno == EINTR);
    if (n != (ssize_t)sizeof(v))
        return false;
    *cookie = v;
    return true;
}

/* Returns the position after the four bytes so that calls can be chained; 0x7F000001 is written as
   7F 00 00 01. */
static uint8_t *put_be32(uint8_t *p, uint32_t v)
{
    p[0] = (uint8_t)(v >> 24);
    p[1] = (uint8_t)(v >> 16);
    p[2] = (uint8_t)(v >> 8);
    p[3] = (uint8_t)v;
    return p + 4;
}

static uint32_t be32(const uint8_t *p)
{
    /* The casts come before the shifts because a byte of 0x80 or more, promoted to int and shifted
       by 24, would overflow the sign bit. */
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

static uint16_t be16(const uint8_t *p)
{
    /* The bytes 15 B5 give 0x15B5, which is 5557. */
    return (uint16_t)(p[0] << 8 | p[1]);
}

/* Lays out the marker byte, then three big-endian words at offsets 1, 5 and 9, then the name field
   from offset 13. The name is copied at its full fixed size, so it must be zero-padded by the
   caller. */
static void build_request(uint8_t out[KSN_DISCOVERY_REQUEST_SIZE], uint32_t cookie,
                          uint32_t reserved, uint32_t product_filter,
                          const uint8_t name[KSN_DISCOVERY_NAME_SIZE])
{
    uint8_t *p = out;
    *p++ = KSN_DISCOVERY_MARKER_REQUEST;
    p = put_be32(p, cookie);
    p = put_be32(p, reserved);
    p = put_be32(p, product_filter);
    memcpy(p, name, KSN_DISCOVERY_NAME_SIZE);
}

/* Checks length, marker and cookie before any other field is read, and leaves *reply untouched
   when it returns false. The source address is taken from the caller, since the datagram's own
   fields do not supply it. */
bool ksn_discovery_parse(const uint8_t *datagram, size_t length, uint32_t cookie, uint32_t source,
                         KsnDiscoveryReply *reply)
{
    if (!datagram || length < KSN_DISCOVERY_ANSWER_SIZE ||
        datagram[0] != KSN_DISCOVERY_MARKER_ANSWER || be32(datagram + 1) != cookie)
        return false;
    KsnDiscoveryReply r;
    memset(&r, 0, sizeof(r));
    r.address = source;
    r.product_type = be32(datagram + 5);
    r.value = be32(datagram + 9);
    /* The name fills offsets 13 to 44 and may use all of them, leaving no terminator;
       ksn_discovery_reply_name makes a terminated copy. */
    memcpy(r.name, datagram + 13, KSN_DISCOVERY_NAME_SIZE);
    /* The three values lie at offsets 45, 47 and 49, the port at 51 and the last value at 53,
       which ends the answer at 55 bytes. */
    for (int i = 0; i < 3; i++)
        r.values[i] = be16(datagram + 45 + 2 * i);
    r.port = be16(datagram + 51);
    r.last_value = be16(datagram + 53);
    *reply = r;
    return true;
}

/* Compares field by field, so any padding in the record plays no part. A grabber that answers
   again with one changed field counts as a new reply. */
bool ksn_discovery_reply_equal(const KsnDiscoveryReply *a, const KsnDiscoveryReply *b)
{
    return a->address == b->address && a->port == b->port && a->last_value == b->last_value &&
           a->product_type == b->product_type && a->value == b->value &&
           memcmp(a->name, b->name, sizeof(a->name)) == 0 && a->values[0] == b->values[0] &&
           a->values[1] == b->values[1] && a->values[2] == b->values[2];
}

/* The length is bounded by the field size because a full-length name has no terminator; the rest
   of the output, at least one byte, is zeroed. */
void ksn_discovery_reply_name(const KsnDiscoveryReply *reply, char name[KSN_DISCOVERY_NAME_SIZE + 1])
{
    size_t n = strnlen(reply->name, KSN_DISCOVERY_NAME_SIZE);
    memcpy(name, reply->name, n);
    memset(name + n, 0, KSN_DISCOVERY_NAME_SIZE + 1 - n);
}

static bool equal_replies(const void *a, const void *b)
{
    return ksn_discovery_reply_equal(a, b);
}

/* One datagram: 1 an answer in *reply, 0 not one (ignored), -1 a receive
 * error. Longer datagrams are read for their 55 bytes. */
static int receive_answer(int fd, uint32_t cookie, KsnDiscoveryReply *reply)
{
    uint8_t datagram[KSN_DISCOVERY_ANSWER_SIZE];
    struct sockaddr_in source;
    socklen_t source_length = sizeof(source);
    memset(&source, 0, sizeof(source));
    ssize_t n = recvfrom(fd, datagram, sizeof(datagram), MSG_DONTWAIT, (struct sockaddr *)&source,
                         &source_length);
    /* Having nothing to read after all, or being interrupted, is no reason to end a discovery, so
       these count as no answer. */
    if (n < 0)
        return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? 0 : -1;
    if (source.sin_family != AF_INET)
        return 0;
    return ksn_discovery_parse(datagram, (size_t)n, cookie, ntohl(source.sin_addr.s_addr), reply);
}

/* On failure whatever was obtained is released again, so the caller must not destroy a discovery
   that was not created. The target starts at 0, meaning broadcast only; a caller that wants
   another sets it afterwards. */
bool ksn_discovery_create(KsnDiscovery *d, uint32_t reserved, uint32_t product_filter,
                          const char *name_filter, KsnDiscoveryFunc callback, void *user)
{
    if (!d)
        return false;
    memset(d, 0, sizeof(*d));
    d->wake_socket = -1;
    size_t name_length = name_filter ? strlen(name_filter) : 0;
    /* A cut name would ask for another grabber. */
    if (name_length > KSN_DISCOVERY_NAME_SIZE)
        return false;
    /* The field was cleared above, so a shorter name is zero-padded, as name_matches needs, and a
       null filter leaves it all zero, which matches any name. */
    memcpy(d->name_filter, name_filter ? name_filter : "", name_length);
    d->reserved = reserved;
    d->product_filter = product_filter;
    d->callback = callback;
    d->user = user;
    if (!random_cookie(&d->cookie))
        return false;
    if (!vector_init(&d->answers, 4, equal_replies, vector_free_element))
        return false;
    /* Bound to a loopback port chosen by the system; ksn_discovery_stop_background looks that port
       up and sends to it. */
    if (!socket_create_bound(SOCKET_DATAGRAM, LOOPBACK, 0, &d->wake_socket))
        goto err_wake;
    /* One local address to answer on: any. */
    static const uint32_t local_addresses[] = {0};
    size_t count = sizeof(local_addresses) / sizeof(local_addresses[0]);
    _Static_assert(sizeof(local_addresses) / sizeof(local_addresses[0]) <= SOCKETS_MAX, "poll set");
    d->sockets = mem_alloc_array(count, sizeof(int));
    if (!d->sockets)
        goto err_sockets;
    for (size_t i = 0; i < count; i++) {
        int fd, one = 1;
        if (!socket_create(SOCKET_DATAGRAM, &fd))
            continue;
        /* Sending to the broadcast address is refused without SO_BROADCAST. SO_DONTROUTE is asked
           for only with a specific local address, so the entry 0 skips it. A socket that fails a
           step is closed and passed over; create fails only if none is left. */
        bool ok = setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof(one)) == 0 &&
                  (local_addresses[i] == 0 ||
                   setsockopt(fd, SOL_SOCKET, SO_DONTROUTE, &one, sizeof(one)) == 0) &&
                  socket_bind(fd, local_addresses[i], 0);
        if (ok)
            d->sockets[d->socket_count++] = fd;
        else
            socket_close(fd);
    }
    if (d->socket_count == 0)
        goto err_sockets;
    return true;

err_sockets:
    mem_free(d->sockets);
    d->sockets = NULL;
    socket_close(d->wake_socket);
    d->wake_socket = -1;
err_wake:
    vector_destroy(&d->answers);
    return false;
}

/* Frees what the discovery holds but not the record itself, which may be on the stack. No thread
   may still be using it. */
void ksn_discovery_destroy(KsnDiscovery *d)
{
    if (!d)
        return;
    if (d->wake_socket >= 0)
        socket_close(d->wake_socket);
    d->wake_socket = -1;
    for (int i = 0; i < d->socket_count; i++)
        socket_close(d->sockets[i]);
    mem_free(d->sockets);
    d->sockets = NULL;
    d->socket_count = 0;
    vector_destroy(&d->answers);
}

static bool send_to(int fd, const uint8_t *request, uint32_t address)
{
    struct sockaddr_in to;
    sockaddr_set_ipv4((struct sockaddr *)&to, address, KSN_DISCOVERY_PORT);
    ssize_t n = sendto(fd, request, KSN_DISCOVERY_REQUEST_SIZE, 0, (struct sockaddr *)&to, sizeof(to));
    return n == KSN_DISCOVERY_REQUEST_SIZE;
}

/* A target of 0 gives broadcast only, a host address gives both sends, and a target equal to
   BROADCAST is sent to once. True means at least one send on one socket went out whole, not that
   anyone received it. */
bool ksn_discovery_send(KsnDiscovery *d)
{
    uint8_t request[KSN_DISCOVERY_REQUEST_SIZE];
    build_request(request, d->cookie, d->reserved, d->product_filter, d->name_filter);
    bool any = false;
    for (int i = 0; i < d->socket_count; i++) {
        if (d->target != 0)
            any |= send_to(d->sockets[i], request, d->target);
        if (d->target != BROADCAST)
            any |= send_to(d->sockets[i], request, BROADCAST);
    }
    return any;
}

/* The request's name filter is a courtesy the grabber may ignore: any host
 * that saw the broadcast cookie can answer, so the name is checked here. */
static bool name_matches(const KsnDiscovery *d, const KsnDiscoveryReply *reply)
{
    static const uint8_t any[KSN_DISCOVERY_NAME_SIZE];
    /* The whole field is compared, including the bytes after a short name, so an answer must pad
       its name with zeros to match. */
    return memcmp(d->name_filter, any, sizeof(any)) == 0 ||
           memcmp(d->name_filter, reply->name, sizeof(d->name_filter)) == 0;
}

/* Waits for one round of poll and reads at most one datagram per socket; further ones stay queued
   and make the next call return at once. Failures are reported through the stop flag rather than a
   result. */
void ksn_discovery_wait(KsnDiscovery *d, int milliseconds)
{
    struct pollfd fds[1 + SOCKETS_MAX];
    int n = d->socket_count;
    fds[0] = (struct pollfd){.fd = d->wake_socket, .events = POLLIN};
    for (int i = 0; i < n; i++)
        fds[1 + i] = (struct pollfd){.fd = d->sockets[i], .events = POLLIN};
    /* A negative time would make poll block without limit, so it is treated as 0. */
    if (poll(fds, (nfds_t)(1 + n), milliseconds < 0 ? 0 : milliseconds) <= 0)
        return;
    /* The byte's value does not matter, but it must be taken off the socket, or each later poll
       would return immediately. */
    if (fds[0].revents & POLLIN) {
        uint8_t byte;
        (void)recv(d->wake_socket, &byte, sizeof(byte), MSG_DONTWAIT);
    }
    for (int i = 0; i < n; i++) {
        short ev = fds[1 + i].revents;
        if (ev & (POLLERR | POLLNVAL)) {
            set_stop(d);
            continue;
        }
        if (!(ev & POLLIN))
            continue;
        KsnDiscoveryReply reply;
        int r = receive_answer(d->sockets[i], d->cookie, &reply);
        if (r < 0) {
            set_stop(d);
            continue;
        }
        /* Every sweep asks the grabbers again, so the same answer can arrive many times; the
           lookup in answers lets the callback see it once. */
        if (r == 0 || (d->product_filter != 0 && reply.product_type != d->product_filter) ||
            !name_matches(d, &reply) || vector_index_of(&d->answers, &reply) >= 0)
            continue;
        /* The reply is on this stack frame, so a callback that wants to keep it must copy it. A
           zero result stops the discovery before the reply is stored, so that last reply is not
           among the answers. */
        if (d->callback && d->callback(d->user, &reply) == 0) {
            set_stop(d);
            break;
        }
        KsnDiscoveryReply *copy = mem_alloc(sizeof(reply));
        if (copy)
            *copy = reply;
        /* An answer that cannot be recorded would be reported again after the next sweep, so the
           discovery ends instead. */
        if (!copy || !vector_add_or_free(&d->answers, copy))
            set_stop(d);
    }
}

/* Below 1 millisecond there is no deadline: the run ends only when the stop flag is set or a sweep
   cannot be sent at all. The first sweep goes out at once because next_sweep starts at the current
   time. */
void ksn_discovery_run(KsnDiscovery *d, int milliseconds)
{
    int64_t end = now_us() + (int64_t)milliseconds * 1000;
    int64_t next_sweep = now_us();
    while (!stopped(d)) {
        int64_t now = now_us();
        if (milliseconds >= 1 && now >= end)
            break;
        if (now >= next_sweep) {
            if (!ksn_discovery_send(d))
                break;
            next_sweep = now + KSN_DISCOVERY_RESEND_MS * 1000;
        }
        /* Sleeps until whichever comes first, the end or the next sweep; an answer or a wake
           datagram cuts the wait short and the loop checks again. */
        int64_t until = milliseconds >= 1 && end < next_sweep ? end : next_sweep;
        ksn_discovery_wait(d, (int)ms_until(until));
    }
}

/* ---- Calls on top ------------------------------------------------------ */

typedef struct FirstFound {
    KsnDiscoveryReply reply;
    bool found;
} FirstFound;

/* Returning 0 sets the stop flag, so the first reply that passes the filters ends the search. */
static int take_first(void *user, const KsnDiscoveryReply *reply)
{
    FirstFound *f = user;
    f->reply = *reply;
    f->found = true;
    return 0;
}

/* Sends a single sweep without repeats. A timeout below 1 sends the request but reads no answer,
   and *reply is written only on success. */
bool ksn_discovery_find_first(uint32_t reserved, uint32_t product_filter, const char *name_filter,
                              KsnDiscoveryReply *reply, int timeout_ms)
{
    FirstFound f = {.found = false};
    KsnDiscovery d;
    if (!ksn_discovery_create(&d, reserved, product_filter, name_filter, take_first, &f))
        return false;
    if (ksn_discovery_send(&d) && timeout_ms > 0) {
        int64_t deadline = now_us() + (int64_t)timeout_ms * 1000;
        /* A wait can return early on a datagram that is filtered out, so the remaining time is
           recomputed from the fixed deadline rather than starting over. */
        for (int64_t left = timeout_ms; !f.found && !stopped(&d) && left > 0; left = ms_until(deadline))
            ksn_discovery_wait(&d, (int)left);
    }
    ksn_discovery_destroy(&d);
    if (f.found && reply)
        *reply = f.reply;
    return f.found;
}

/* The callback runs on the caller's thread. With a timeout below 1 it has to end the run by
   returning 0. The result counts the distinct stored answers, without the one on which the
   callback stopped; it is 0 when creation fails. */
int ksn_discovery_enumerate(uint32_t reserved, uint32_t product_filter, KsnDiscoveryFunc callback,
                            void *user, int timeout_ms)
{
    KsnDiscovery d;
    if (!ksn_discovery_create(&d, reserved, product_filter, NULL, callback, user))
        return 0;
    ksn_discovery_run(&d, timeout_ms);
    int count = vector_size(&d.answers);
    ksn_discovery_destroy(&d);
    return count;
}

/* Returns null both when nothing answered and when something failed; otherwise the caller owns the
   list. */
KsnDiscoveryList *ksn_discovery_collect(uint32_t reserved, uint32_t product_filter,
                                        const char *name_filter, int timeout_ms)
{
    KsnDiscovery d;
    if (!ksn_discovery_create(&d, reserved, product_filter, name_filter, NULL, NULL))
        return NULL;
    /* Without a callback nothing would stop an endless run: no time means
     * one sweep and what is already there. */
    if (timeout_ms >= 1)
        ksn_discovery_run(&d, timeout_ms);
    else if (ksn_discovery_send(&d))
        ksn_discovery_wait(&d, 0);
    KsnDiscoveryList *list = NULL;
    int32_t count = vector_size(&d.answers);
    /* Header and records share one block: three answers take the header plus 3 * 56 = 168 bytes.
       The records are copied by value because the vector is destroyed before the list is returned. */
    if (count > 0 && (list = mem_alloc(sizeof(*list) + (size_t)count * sizeof(KsnDiscoveryReply)))) {
        list->count = (uint32_t)count;
        for (int32_t i = 0; i < count; i++)
            list->replies[i] = *(const KsnDiscoveryReply *)vector_get(&d.answers, i);
    }
    ksn_discovery_destroy(&d);
    return list;
}

/* Sends one request with no filters and no repeats, and takes the first answer with the right
   cookie. The socket needs no bind, since sending gives it a local port. */
bool ksn_discovery_query(uint32_t address, KsnDiscoveryReply *reply, int timeout_ms)
{
    static const uint8_t no_name[KSN_DISCOVERY_NAME_SIZE];
    uint32_t cookie;
    int fd;
    if (!random_cookie(&cookie) || !socket_create(SOCKET_DATAGRAM, &fd))
        return false;
    uint8_t request[KSN_DISCOVERY_REQUEST_SIZE];
    build_request(request, cookie, 0, 0, no_name);
    bool found = false;
    if (send_to(fd, request, address)) {
        /* Anything that is not our answer is ignored until the time runs out. */
        int64_t deadline = now_us() + (timeout_ms > 0 ? (int64_t)timeout_ms * 1000 : 0);
        while (!found) {
            int64_t left = ms_until(deadline);
            struct pollfd p = {.fd = fd, .events = POLLIN};
            /* A timeout or a poll error ends the query; with no time left this still picks up what
               has already arrived. */
            if (poll(&p, 1, left > 0 ? (int)left : 0) <= 0)
                break;
            KsnDiscoveryReply r;
            int got = receive_answer(fd, cookie, &r);
            if (got < 0)
                break;
            if (got > 0) {
                found = true;
                if (reply)
                    *reply = r;
            }
        }
    }
    socket_close(fd);
    return found;
}

static void *background_main(void *arg)
{
    ksn_discovery_run(arg, 0);
    return NULL;
}

/* The callback runs on the new thread. Even if the run ends by itself, because the callback
   returned 0 or a send failed, ksn_discovery_stop_background is still needed to join the thread
   and free the record. */
KsnDiscovery *ksn_discovery_start_background(uint32_t reserved, uint32_t product_filter,
                                             const char *name_filter, KsnDiscoveryFunc callback,
                                             uint32_t target, void *user)
{
    KsnDiscovery *d = mem_alloc(sizeof(*d));
    if (!d)
        return NULL;
    if (!ksn_discovery_create(d, reserved, product_filter, name_filter, callback, user)) {
        mem_free(d);
        return NULL;
    }
    /* Set after create, which clears the record, and before the thread starts, which reads it in
       its first sweep. */
    d->target = target;
    if (!thread_create(&d->thread, background_main, d)) {
        ksn_discovery_destroy(d);
        mem_free(d);
        return NULL;
    }
    return d;
}

/* Must not be called from the discovery's callback, as the thread would then wait for itself. Once
   it returns, no callback is running and d is gone. */
void ksn_discovery_stop_background(KsnDiscovery *d)
{
    if (!d)
        return;
    /* The flag goes first: a thread woken before it was set would find nothing to stop for and
       sleep again until its next sweep. */
    set_stop(d);
    struct sockaddr_in self;
    socklen_t n = sizeof(self);
    memset(&self, 0, sizeof(self));
    if (getsockname(d->wake_socket, (struct sockaddr *)&self, &n) == 0) {
        /* A socket bound to any address reports 0, which is not a destination, so loopback is used
           with the reported port. */
        if (self.sin_addr.s_addr == 0)
            self.sin_addr.s_addr = htonl(LOOPBACK);
        const uint8_t wake = 0xFF;
        (void)sendto(d->wake_socket, &wake, 1, 0, (struct sockaddr *)&self, sizeof(self));
    }
    /* The thread uses the sockets and the answers until it ends, so they may be released only
       after the join. */
    thread_join(d->thread);
    ksn_discovery_destroy(d);
    mem_free(d);
}
