/* GENA eventing: SUBSCRIBE, renewal and UNSUBSCRIBE, the evented values
 * and their NOTIFY messages through the stack's web client. */
#define _GNU_SOURCE
#include "UPnPMicroStackPrivate.h"
#include "UPnPNetwork.h"
#include "UPnPXml.h"
#include "UtilsCommon.h"
#include "UtilsLog.h"
#include "UtilsSem.h"

#include <arpa/inet.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/random.h>
#include <sys/timerfd.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

/* Keeps the event subscribers of each service and sends them NOTIFY messages when an evented value
   changes. A SUBSCRIBE creates a record with a random SID and builds a first NOTIFY with the
   current values; later set_value calls store a new value and build one NOTIFY per live
   subscriber. New subscribers have their messages held until a timer fires, after which the
   messages go straight to the web client. Lists, values and reference counts are shared under the
   stack lock. A record holds one reference for its list and one per outstanding NOTIFY, and is
   freed when the last goes. */
static const struct {
    /* Used as the XML element name around the value in a NOTIFY body. */
    const char *name;
    /* Index into stack->subscribers: a change of this value is sent to the subscribers on that
       list. */
    int service;
} value_names[UPNP_VALUE_COUNT] = {
    [UPNP_VALUE_TRANSFER_IDS] = {"TransferIDs", UPNP_SERVICE_CDS},
    [UPNP_VALUE_CONTAINER_UPDATE_IDS] = {"ContainerUpdateIDs", UPNP_SERVICE_CDS},
    [UPNP_VALUE_SYSTEM_UPDATE_ID] = {"SystemUpdateID", UPNP_SERVICE_CDS},
    [UPNP_VALUE_SOURCE_PROTOCOL_INFO] = {"SourceProtocolInfo", UPNP_SERVICE_CMS},
    [UPNP_VALUE_SINK_PROTOCOL_INFO] = {"SinkProtocolInfo", UPNP_SERVICE_CMS},
    [UPNP_VALUE_CURRENT_CONNECTION_IDS] = {"CurrentConnectionIDs", UPNP_SERVICE_CMS},
};

static MicroStack *stack_of(HTTPReader *connection)
{
    return HTTPServerGetOwner(connection->server);
}

/* The service whose event URL the path is, or -1. */
static int event_service(const HTTPPacket *request)
{
    /* Guards the pathLength - 1 below, which would wrap to a huge size_t for an empty path. */
    if (request->pathLength < 1)
        return -1;
    for (int i = 0; i < UPNP_SERVICE_COUNT; i++) {
        const char *url = UPnPServices[i].eventSubURL;
        /* The table's URLs have no leading slash, so the path's first byte is skipped. The length
           must match too, so a longer path that merely starts with an event URL is not accepted. */
        if ((size_t)request->pathLength - 1 == strlen(url) && memcmp(request->path + 1, url, strlen(url)) == 0)
            return i;
    }
    return -1;
}

static void notify_done_callback(WebClientSlot *slot, HTTPPacket *response, char *data, int *begin, int end,
                                 int done, void *user1, void *user2);

/* ---- records ---- */

/* Frees the NOTIFYs still held for a new subscriber; their count. */
static int drop_held(GenaSubscriber *s)
{
    /* The count matters because each held NOTIFY owns one reference to the subscriber. This
       function leaves refs alone; a caller that keeps the record must subtract the result. */
    int count = 0;
    while (s->held) {
        GenaHeldNotify *next = s->held->next;
        free(s->held->text);
        free(s->held);
        s->held = next;
        count++;
    }
    /* The tail pointed into a node that is now freed, so it goes back to the head before anything
       can be appended. */
    s->heldTail = &s->held;
    s->holdUntil = 0;
    return count;
}

/* Takes a subscriber off its service list without freeing it. The caller holds the stack lock and
   still owns the list's reference, which it must release afterwards. Must run once per record,
   since it lowers the list's count; the dead flag lets notify_done_callback tell that it has
   already happened. */
static void unlink_subscriber(MicroStack *stack, GenaSubscriber *s)
{
    GenaList *list = &stack->subscribers[s->service];
    if (s->prev)
        s->prev->next = s->next;
    else
        list->first = s->next;
    if (s->next)
        s->next->prev = s->prev;
    s->prev = s->next = NULL;
    s->dead = 1;
    list->count--;
    /* Events it has not been sent yet go with it (the list's reference
     * still keeps the record). */
    s->refs -= drop_held(s);
}

/* Every record, listed or not, is also on the stack's record list, so the
 * stack can free the ones still held by NOTIFYs when the loop ends. */
static void free_record(MicroStack *stack, GenaSubscriber *s)
{
    if (s->allPrev)
        s->allPrev->allNext = s->allNext;
    else
        stack->records = s->allNext;
    if (s->allNext)
        s->allNext->allPrev = s->allPrev;
    /* The returned count is ignored here because the record itself goes away, whatever its refs
       say. */
    drop_held(s);
    free(s->path);
    free(s);
}

/* Gives back one reference, with the stack lock held. The record may be gone on return, so callers
   must not touch s afterwards unless they hold another reference. */
static void release(MicroStack *stack, GenaSubscriber *s)
{
    if (--s->refs == 0)
        free_record(stack, s);
}

/* Drops the expired subscribers of a service (stack lock held). */
static void purge_expired(MicroStack *stack, int service, long now)
{
    GenaSubscriber *s = stack->subscribers[service].first;
    while (s) {
        /* Read before release, which may free s. A record with NOTIFYs still at the web client
           outlives this loop, but its next pointer has been cleared by then. */
        GenaSubscriber *next = s->next;
        if (s->expiry < now) {
            unlink_subscriber(stack, s);
            release(stack, s);
        }
        s = next;
    }
}

/* Uses the same clock as the timer descriptor, so holdUntil can serve directly as an absolute
   expiry, and changes to the wall clock do not shift a hold. */
static long long monotonic_ms(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

/* Arms the timer for the earliest held subscriber (stack lock held). */
static void arm_timer(MicroStack *stack)
{
    long long first = 0;
    for (const GenaSubscriber *s = stack->records; s; s = s->allNext)
        if (s->holdUntil && (!first || s->holdUntil < first))
            first = s->holdUntil;
    /* Splits milliseconds into seconds and nanoseconds: 12345 becomes 12 s and 345000000 ns. If no
       subscriber is held, first stays 0, and an all-zero time disarms the timer. */
    struct itimerspec when = {{0, 0}, {first / 1000, (long)(first % 1000) * 1000000}};
    timerfd_settime(stack->genaTimer, TFD_TIMER_ABSTIME, &when, NULL);
}

int UPnPGenaOpen(MicroStack *stack)
{
    stack->genaTimer = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (!ChainAcceptDescriptor(stack->genaTimer))
        stack->genaTimer = -1; /* NOTIFYs then go at once */
    return 0;
}

void UPnPGenaPreSelect(MicroStack *stack, fd_set *readset)
{
    ChainWatch(stack->genaTimer, readset);
}

/* Passes one finished NOTIFY to the web client. The caller has already counted a reference for it,
   which notify_done_callback gives back later. If queueing fails no callback will do so, hence the
   decrement here; it cannot reach zero because the subscriber is still listed and the list holds
   its own reference. */
static void queue_notify(MicroStack *stack, GenaSubscriber *s, char *text, int length)
{
    if (WebClientQueueRequest(stack->webClient, text, length, NULL, 0, &s->callback, notify_done_callback, s,
                              stack) < 0)
        s->refs--;
}

/* Hands the NOTIFYs of subscribers whose wait is over to the web client. */
void UPnPGenaPostSelect(MicroStack *stack, fd_set *readset)
{
    if (stack->genaTimer < 0 || !FD_ISSET(stack->genaTimer, readset))
        return;
    uint64_t expirations;
    /* Reading clears the expiration count; without it the descriptor would stay readable and
       select would return at once each time. */
    if (read(stack->genaTimer, &expirations, sizeof(expirations)) < 0) {
        /* a spurious wake-up: the list is checked anyway */
    }
    long long now = monotonic_ms();
    sem_lock(&stack->lock);
    for (GenaSubscriber *s = stack->records; s; s = s->allNext) {
        if (!s->holdUntil || s->holdUntil > now)
            continue;
        /* Ends the hold, so later events skip the held list. The lock is kept until the whole list
           is queued, so no newer event can overtake the held ones. */
        s->holdUntil = 0;
        GenaHeldNotify *held = s->held;
        s->held = NULL;
        s->heldTail = &s->held;
        while (held) {
            GenaHeldNotify *next = held->next;
            queue_notify(stack, s, held->text, held->length);
            /* Only the node is freed; its text was handed over to the web client. */
            free(held);
            held = next;
        }
    }
    arm_timer(stack);
    sem_unlock(&stack->lock);
}

void UPnPGenaFreeLists(MicroStack *stack)
{
    /* The loop has ended: the web client drops its requests without
     * calling back, so every reference goes now. */
    while (stack->records)
        free_record(stack, stack->records);
    if (stack->genaTimer >= 0)
        close(stack->genaTimer);
    stack->genaTimer = -1;
    for (int i = 0; i < UPNP_SERVICE_COUNT; i++) {
        stack->subscribers[i].first = NULL;
        stack->subscribers[i].count = 0;
    }
}

/* A random version 4 UUID. */
static int make_sid(char *sid, size_t size)
{
    unsigned char b[16];
    /* A failed or short read is an error, so a SID is never built from partly filled bytes. */
    if (getrandom(b, sizeof(b), 0) != (ssize_t)sizeof(b))
        return -1;
    /* Sets the version and variant bits of the UUID and keeps the other bits random: a b[6] of
       0x9f becomes 0x4f, and a b[8] of 0xff becomes 0xbf. */
    b[6] = (unsigned char)((b[6] & 0x0f) | 0x40);
    b[8] = (unsigned char)((b[8] & 0x3f) | 0x80);
    snprintf(sid, size, "uuid:%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
             b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return 0;
}

/* ---- NOTIFY ---- */

static void notify_done_callback(WebClientSlot *slot, HTTPPacket *response, char *data, int *begin, int end, int done,
                        void *user1, void *user2)
{
    (void)slot;
    (void)data;
    GenaSubscriber *s = user1;
    MicroStack *stack = user2;
    *begin = end; /* the body of the answer does not matter */
    /* Earlier calls only consume body data. The reference of this NOTIFY is given back once, on
       the call with done at -1. */
    if (done != -1)
        return;
    log_debug("GENA: NOTIFY to %s answered %d\r\n", s->sid, response ? response->statusCode : -1);
    int cancel = 0;
    sem_lock(&stack->lock);
    /* Any HTTP answer, even an error status, keeps the subscription; only a missing answer ends
       it. The dead check stops a second failure, or one after an UNSUBSCRIBE, from unlinking the
       record again. */
    if (!response && !s->dead) {
        /* Undeliverable: the subscriber leaves its list; its other queued
         * NOTIFYs are cancelled below, each dropping its own reference.
         * The list's reference becomes the one held meanwhile. */
        unlink_subscriber(stack, s);
        cancel = 1;
    }
    /* Gives back this NOTIFY's reference. Take a list reference and two queued NOTIFYs, refs 3:
       the first failure leaves 2 here, cancelling the other leaves 1, and the final release below
       frees the record. */
    release(stack, s);
    sem_unlock(&stack->lock);
    if (!cancel)
        return;
    log_printf(LOG_INFO, "GENA: subscriber %s dropped", s->sid);
    /* Called without the stack lock, because the callbacks of the cancelled requests take it
       themselves. The list's reference, not yet released, keeps s valid through the log line and
       this call. */
    WebClientCancelRequests(stack->webClient, s);
    sem_lock(&stack->lock);
    release(stack, s);
    sem_unlock(&stack->lock);
}

/* Queues one NOTIFY with the property text (stack lock held). */
static void send_notify(MicroStack *stack, GenaSubscriber *s, const char *properties)
{
    /* Returning here, or on a failed buffer below, leaves seq and refs untouched, so an event that
       was never built uses up no sequence number. */
    if (!stack->webClient)
        return;
    text_buf body = TEXT_BUF_INIT;
    text_buf_printf(&body, "<e:propertyset xmlns:e=\"urn:schemas-upnp-org:event-1-0\">%s</e:propertyset>",
                    properties);
    if (body.failed) {
        text_buf_free(&body);
        return;
    }
    char ip[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &s->callback.sin_addr, ip, sizeof(ip));
    text_buf out = TEXT_BUF_INIT;
    text_buf_printf(&out,
                    "NOTIFY %s HTTP/1.0\r\n"
                    "HOST: %s:%d\r\n"
                    "Content-Type: text/xml\r\n"
                    "NT: upnp:event\r\n"
                    "NTS: upnp:propchange\r\n"
                    "SID: %s\r\n"
                    "SEQ: %u\r\n"
                    "Content-Length: %zu\r\n"
                    "\r\n",
                    s->path, ip, ntohs(s->callback.sin_port), s->sid, s->seq, body.len);
    text_buf_bytes(&out, body.data, body.len);
    text_buf_free(&body);
    size_t length;
    char *text = text_buf_take(&out, &length);
    if (!text)
        return;
    /* The message just built carries the old value, so the first NOTIFY of a zeroed record has SEQ
       0. The reference is taken before queueing, since queue_notify gives it back on failure. */
    s->seq++;
    s->refs++;
    /* Without a hold the message goes out now. Otherwise it is appended at the tail, which keeps
       the SEQ numbers in ascending order when the timer releases them. */
    if (!s->holdUntil) {
        queue_notify(stack, s, text, (int)length);
        return;
    }
    GenaHeldNotify *held = malloc(sizeof(*held));
    if (!held) {
        free(text);
        s->refs--;
        return;
    }
    held->text = text;
    held->length = (int)length;
    held->next = NULL;
    *s->heldTail = held;
    s->heldTail = &held->next;
}

/* Appends one value as a property element. The stored text is inserted as it is, so it must
   already be fit for XML; set_value takes care of that when storing. A value that was never set
   gives an empty element. */
static void add_property(text_buf *out, const MicroStack *stack, int value)
{
    const char *name = value_names[value].name;
    text_buf_printf(out, "<e:property><%s>%s</%s></e:property>", name,
                    stack->values[value] ? stack->values[value] : "", name);
}

/* Stores a value and notifies the subscribers of its service, all under one lock. Two threads
   changing values therefore cannot interleave, and each subscriber's SEQ order matches the order
   of the changes. The message carries only the changed property, unlike the initial one. */
static void set_value(MicroStack *stack, int value, const char *text, int escape)
{
    if (!stack)
        return;
    text_buf properties = TEXT_BUF_INIT;
    sem_lock(&stack->lock);
    if (escape)
        AssingXmlEscapedString(&stack->values[value], text);
    else
        assign_copy(&stack->values[value], text);
    add_property(&properties, stack, value);
    long now = UPnPMonotonicSeconds();
    int service = value_names[value].service;
    for (GenaSubscriber *s = stack->subscribers[service].first; s && !properties.failed; s = s->next)
        if (s->expiry >= now)
            send_notify(stack, s, properties.data);
    sem_unlock(&stack->lock);
    text_buf_free(&properties);
}

void UPnPSetState_SourceProtocolInfo(MicroStack *stack, const char *value)
{
    set_value(stack, UPNP_VALUE_SOURCE_PROTOCOL_INFO, value, 1);
}

void UPnPSetState_SinkProtocolInfo(MicroStack *stack, const char *value)
{
    set_value(stack, UPNP_VALUE_SINK_PROTOCOL_INFO, value, 1);
}

void UPnPSetState_CurrentConnectionIDs(MicroStack *stack, const char *value)
{
    set_value(stack, UPNP_VALUE_CURRENT_CONNECTION_IDS, value, 1);
}

void UPnPSetState_TransferIDs(MicroStack *stack, const char *value)
{
    set_value(stack, UPNP_VALUE_TRANSFER_IDS, value, 1);
}

void UPnPSetState_ContainerUpdateIDs(MicroStack *stack, const char *value)
{
    set_value(stack, UPNP_VALUE_CONTAINER_UPDATE_IDS, value, 1);
}

void UPnPSetState_SystemUpdateID(MicroStack *stack, unsigned int value)
{
    char text[16];
    snprintf(text, sizeof(text), "%u", value);
    /* Decimal digits contain nothing that XML needs escaped, so the text is stored directly. */
    set_value(stack, UPNP_VALUE_SYSTEM_UPDATE_ID, text, 0);
}

/* ---- requests ---- */

static const HTTPHeaderLine *header(const HTTPPacket *request, const char *name)
{
    return HTTPPacketFindHeader(request, name);
}

/* Seconds asked for by a Timeout header ("Second-1800", "Second-infinite"),
 * or the default, at most cap. */
static long requested_timeout(const HTTPPacket *request, long cap)
{
    const HTTPHeaderLine *h = header(request, "Timeout");
    long seconds = GENA_DEFAULT_TIMEOUT;
    if (h) {
        const char *dash = memchr(h->value, '-', (size_t)h->valueLength);
        /* A value with no dash, with a second dash, or with "infinite" after the dash keeps the
           default. If default and cap were both 300, "Second-120" would give 120, while
           "Second-1800" and "Second-infinite" would give 300. */
        if (dash && !memchr(dash + 1, '-', (size_t)(h->value + h->valueLength - dash - 1)) &&
            strcasecmp(dash + 1, "INFINITE") != 0) {
            /* The leading digits; none, or 0, leave the default. */
            long value = 0;
            for (const char *p = dash + 1; *p >= '0' && *p <= '9'; p++) {
                value = value * 10 + (*p - '0');
                /* Clamps and stops scanning, so a long run of digits ends up as a large number
                   that the cap then trims. */
                if (value > INT_MAX / 2) {
                    value = INT_MAX / 2;
                    break;
                }
            }
            if (value > 0)
                seconds = value;
        }
    }
    return seconds > cap ? cap : seconds;
}

/* The Callback URL of a new subscription: "<http://a.b.c.d[:port]/path>".
 * It must name the subscriber's own address, so no one can aim NOTIFYs at
 * another host; the path must be safe to put into a request line. */
static int parse_callback(const HTTPPacket *request, const char *peer, struct sockaddr_in *address, char **path)
{
    const HTTPHeaderLine *h = header(request, "Callback");
    if (!h)
        return -1;
    const char *value = h->value, *stop = h->value + h->valueLength;
    const char *scheme = NULL;
    /* Keeps the last "://" found, so if the header lists several URLs the last one is used. The
       scheme's name is not looked at. */
    for (const char *p = value; p + 3 <= stop; p++)
        if (memcmp(p, "://", 3) == 0)
            scheme = p;
    if (!scheme)
        return -1;
    const char *host = scheme + 3;
    if (stop > host && stop[-1] == '>')
        stop--;
    const char *slash = memchr(host, '/', (size_t)(stop - host));
    const char *hostEnd = slash ? slash : stop;
    const char *colon = memchr(host, ':', (size_t)(hostEnd - host));
    char text[INET_ADDRSTRLEN];
    size_t hostLength = (size_t)((colon ? colon : hostEnd) - host);
    /* Leaves room for the terminator in text, and bounds the copy below. Only a dotted IPv4
       address can pass the inet_pton check; a host name is refused. */
    if (hostLength == 0 || hostLength >= sizeof(text))
        return -1;
    memcpy(text, host, hostLength);
    text[hostLength] = '\0';
    memset(address, 0, sizeof(*address));
    address->sin_family = AF_INET;
    struct in_addr source;
    if (inet_pton(AF_INET, text, &address->sin_addr) != 1 || inet_pton(AF_INET, peer, &source) != 1 ||
        source.s_addr != address->sin_addr.s_addr)
        return -1;
    unsigned long port = 80;
    /* An empty port, as in "host:/path", is refused rather than read as 80. The first character is
       checked as well, so a sign or a space before the digits is not accepted. */
    if (colon && (colon + 1 == hostEnd || ParseULong(colon + 1, (int)(hostEnd - colon - 1), &port) < 0 ||
                  port == 0 || port > 65535 || colon[1] == '-' || colon[1] == '+' || colon[1] == ' '))
        return -1;
    address->sin_port = htons((uint16_t)port);
    const char *pathStart = slash ? slash : "/";
    size_t pathLength = slash ? (size_t)(stop - slash) : 1;
    if (pathLength > GENA_MAX_CALLBACK_PATH)
        return -1;
    /* Refuses spaces and control characters. A CR or LF would end the NOTIFY request line early
       and let the path add header lines of its own; a space would split the request line. */
    for (size_t i = 0; i < pathLength; i++)
        if ((unsigned char)pathStart[i] <= ' ' || pathStart[i] == 0x7f)
            return -1;
    *path = strndup(pathStart, pathLength);
    return *path ? 0 : -1;
}

/* Counts the subscriptions one IPv4 address has on a service, whatever their ports. Expired ones
   count too, so the caller purges first. */
static int host_count(const GenaList *list, uint32_t address)
{
    int n = 0;
    for (const GenaSubscriber *s = list->first; s; s = s->next)
        n += s->callback.sin_addr.s_addr == address;
    return n;
}

/* Finds a subscriber by exact SID within one service, so a SID used with another service's URL is
   not found. The header value is compared by its length. The result is valid only while the stack
   lock is held. */
static GenaSubscriber *find_sid(const MicroStack *stack, int service, const HTTPHeaderLine *sid)
{
    for (GenaSubscriber *s = stack->subscribers[service].first; s; s = s->next)
        if (strlen(s->sid) == (size_t)sid->valueLength && memcmp(s->sid, sid->value, (size_t)sid->valueLength) == 0)
            return s;
    return NULL;
}

static void renew(MicroStack *stack, HTTPReader *connection, const HTTPPacket *request, const HTTPHeaderLine *sid)
{
    int service = event_service(request);
    /* Capped as a new subscription is: long renewals would let a few hosts
     * keep every place of a service for good. */
    long timeout = requested_timeout(request, GENA_DEFAULT_TIMEOUT);
    /* The SID is copied out under the lock, because another thread may free the record once it is
       unlocked. An empty string doubles as "not found", which covers both an unknown event URL and
       an unknown SID. */
    char found[sizeof(((GenaSubscriber *)0)->sid)] = "";
    if (service >= 0) {
        sem_lock(&stack->lock);
        GenaSubscriber *s = find_sid(stack, service, sid);
        if (s) {
            s->expiry = UPnPMonotonicSeconds() + timeout;
            memcpy(found, s->sid, sizeof(found));
        }
        sem_unlock(&stack->lock);
    }
    if (found[0])
        HTTPSendSIDResponse(connection, found, timeout, 1);
    else
        HTTPSendError(connection, 412, "Precondition Failed", 1);
}

void UPnPProcessSubscribe(HTTPReader *connection, HTTPPacket *request)
{
    MicroStack *stack = stack_of(connection);
    const HTTPHeaderLine *sid = header(request, "SID");
    /* A SID header marks the request as a renewal of an existing subscription, so no new record is
       made and no initial NOTIFY is sent. */
    if (sid) {
        renew(stack, connection, request, sid);
        return;
    }
    long timeout = requested_timeout(request, GENA_DEFAULT_TIMEOUT);
    int service = event_service(request);
    if (service < 0) {
        HTTPSendError(connection, 412, "Invalid Service Name", 1);
        return;
    }
    struct sockaddr_in callback;
    char *path = NULL;
    int parsed = parse_callback(request, connection->peer, &callback, &path);

    const char *refusal = NULL;
    char sidText[sizeof(((GenaSubscriber *)0)->sid)];
    sem_lock(&stack->lock);
    GenaList *list = &stack->subscribers[service];
    long now = UPnPMonotonicSeconds();
    /* Runs before the limits are checked, so places held by expired subscriptions become free for
       this request. */
    purge_expired(stack, service, now);
    GenaSubscriber *s = NULL;
    if (list->count >= GENA_MAX_SUBSCRIBERS ||
        (parsed == 0 && host_count(list, callback.sin_addr.s_addr) >= GENA_MAX_SUBSCRIBERS_PER_HOST))
        refusal = "Too Many Subscribers";
    else if (parsed < 0)
        refusal = "Precondition Failed";
    else if (!(s = calloc(1, sizeof(*s))) || make_sid(s->sid, sizeof(s->sid)) < 0)
        refusal = "Precondition Failed";
    if (refusal) {
        sem_unlock(&stack->lock);
        log_debug("GENA: subscription from %s refused: %s\r\n", connection->peer, refusal);
        /* s is set here if the record was allocated but make_sid failed. It is on no list yet, so
           a plain free is enough; free also accepts the NULL of the other cases. */
        free(s);
        free(path);
        HTTPSendError(connection, 412, refusal, 1);
        return;
    }
    s->callback = callback;
    /* The record now owns path, and free_record frees it. */
    s->path = path;
    /* This reference belongs to the service list; send_notify adds one per message. */
    s->refs = 1;
    s->allNext = stack->records;
    if (stack->records)
        stack->records->allPrev = s;
    stack->records = s;
    s->expiry = now + timeout;
    s->service = service;
    s->next = list->first;
    if (list->first)
        list->first->prev = s;
    list->first = s;
    list->count++;
    /* Copied while locked, since after the unlock an UNSUBSCRIBE or a failed NOTIFY may free the
       record before the log line and the answer use the SID. */
    memcpy(sidText, s->sid, sizeof(sidText));
    s->heldTail = &s->held;
    if (stack->genaTimer >= 0) {
        /* Must be set before send_notify below, which decides by holdUntil whether to hold the
           message. The delay gives the answer carrying the SID time to reach the subscriber before
           its first event. Without a timer holdUntil stays 0 and the NOTIFY is queued at once. */
        s->holdUntil = monotonic_ms() + GENA_INITIAL_DELAY_MS;
        arm_timer(stack);
    }
    /* The initial NOTIFY is built now, with the values of this moment, and
     * goes once the hold is over; later events follow it in order. */
    text_buf properties = TEXT_BUF_INIT;
    for (int i = 0; i < 3; i++)
        add_property(&properties, stack, UPnPServices[service].evented[i]);
    if (!properties.failed)
        send_notify(stack, s, properties.data);
    text_buf_free(&properties);
    sem_unlock(&stack->lock);
    log_debug("GENA: %s subscribed to %s for %ld s\r\n", sidText, UPnPServices[service].eventSubURL, timeout);
    HTTPSendSIDResponse(connection, sidText, timeout, 1);
}

void UPnPProcessUnsubscribe(HTTPReader *connection, HTTPPacket *request)
{
    MicroStack *stack = stack_of(connection);
    int service = event_service(request);
    if (service < 0) {
        HTTPSendError(connection, 412, "Invalid Service Name", 1);
        return;
    }
    const HTTPHeaderLine *sid = header(request, "SID");
    int found = 0;
    sem_lock(&stack->lock);
    /* Without a SID header there is nothing to look up, and the request ends in the same 412 as an
       unknown SID. */
    GenaSubscriber *s = sid ? find_sid(stack, service, sid) : NULL;
    if (s) {
        unlink_subscriber(stack, s);
        /* Frees the record at once if no NOTIFY is outstanding. Messages already with the web
           client are not cancelled; each keeps its reference until its callback. The answer
           therefore depends on found, not on s. */
        release(stack, s);
        found = 1;
    }
    sem_unlock(&stack->lock);
    if (found)
        HTTPSendError(connection, 200, "OK", 1);
    else
        HTTPSendError(connection, 412, "Invalid SID", 1);
}
