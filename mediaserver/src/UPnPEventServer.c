/* The renderers' events: SUBSCRIBE and its renewals, and the small HTTP
 * server that takes the NOTIFY messages and acknowledges them. */
#define _GNU_SOURCE
#include "UPnPControlPointPrivate.h"
#include "UPnPNetwork.h"
#include "UtilsLog.h"

#include <arpa/inet.h>
#include <errno.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

/* A request head must end within these 2048 bytes; receive_header refuses a longer one with 400. */
#define EVENT_HEADER_SIZE 2048
#define EVENT_BODY_SIZE 4096
/* Seconds from accept in which the whole head must arrive. */
#define EVENT_IDLE_TIMEOUT 3
#define EVENT_BODY_TIMEOUT 5
/* Seconds a connection may last in all, whatever state its request is in. */
#define EVENT_SESSION_DEADLINE 30
#define EVENT_SEND_TIMEOUT 5

/* One connection slot. The slots are an array that is reused, so a closed session is reset rather
   than freed, and headerDone picks the reader that gets its next bytes. */
struct UPnPEventSession {
    int socket; /* -1 when free */
    char header[EVENT_HEADER_SIZE + 1];
    int headerLength;
    int headerDone;
    HTTPPacket *request;
    char *body;
    int bodySize;
    /* begin..end is the unread part of body. deliver moves it to the front, so begin is 0 again
       between reads. */
    int begin;
    int end;
    /* Body bytes taken since the head. Unlike end it does not shrink when the handler consumes
       data, so it can be compared with expected. */
    long received;
    long expected; /* -1 without Content-Length */
    UPnPEventServer *server;
    /* The lifetime finds timers by object pointer. The session's own address already keys the head
       or body timer, so the deadline needs a second address to be removable separately. */
    char deadlineKey; /* its address keys the session's overall deadline */
};

struct UPnPEventServer {
    /* Kept first: the chain hands its callbacks the module pointer, which they convert straight
       back to the server. */
    ChainModule head;
    UPnPEventSession *sessions;
    int count;
    int listenSocket;
    /* 0 until the first successful listen; event_pre_select also uses it to tell that the socket
       was opened. */
    unsigned short port;
    Lifetime *lifetime;
    UPnPEventHandler handler;
    void *user;
};

/* ---- sessions ---- */

static void reset_session(UPnPEventSession *session)
{
    /* Leaves the socket and the timers to the caller. The pointers are nulled because a slot can
       be reset several times in a row, on close, on the next accept and on teardown. */
    HTTPPacketDestroy(session->request);
    session->request = NULL;
    free(session->body);
    session->body = NULL;
    session->bodySize = session->begin = session->end = 0;
    session->headerLength = session->headerDone = 0;
    session->received = session->expected = 0;
}

/* Marks the slot free with socket -1, which deliver and receive_body test after a handler has run.
   Both timers must go as well, or they would fire on the next connection that takes this slot. A
   second close is expected: complete closes a session its handler may have closed already. */
void UPnPEventSessionClose(UPnPEventSession *session)
{
    if (session->socket >= 0)
        close(session->socket);
    session->socket = -1;
    LifetimeRemove(session->server->lifetime, session);
    LifetimeRemove(session->server->lifetime, &session->deadlineKey);
    reset_session(session);
}

/* Returns -1 when the text cannot be built or the session is closed. The packet stays the caller's
   to destroy; only the text made from it is freed here. */
int UPnPEventSessionSend(UPnPEventSession *session, HTTPPacket *packet)
{
    char *text;
    int length = HTTPPacketToString(packet, &text);
    if (length < 0)
        return -1;
    int result = session->socket >= 0 ? SendAll(session->socket, text, (size_t)length) : -1;
    free(text);
    return result;
}

/* Despite the name it counts from accept: receive_header does not restart the timer when more
   bytes come, so a slowly sent head ends here too. */
static void idle_expired(void *object)
{
    UPnPEventSessionClose(object);
}

/* Answered as a NOTIFY is, then the session ends. */
static void refuse(UPnPEventSession *session, int status, const char *reason)
{
    /* The session is closed even when no response could be built or sent, so callers must not use
       its request or body afterwards. */
    HTTPPacket *response = HTTPPacketCreate();
    if (response && HTTPPacketSetStatus(response, status, reason, (int)strlen(reason)) == 0 &&
        HTTPPacketAddHeader(response, "Server", 6, UPNP_CP_USER_AGENT, (int)strlen(UPNP_CP_USER_AGENT)) == 0)
        UPnPEventSessionSend(session, response);
    HTTPPacketDestroy(response);
    UPnPEventSessionClose(session);
}

/* A NOTIFY whose body trickles must not keep a real one waiting. */
static void body_expired(void *object)
{
    refuse(object, 408, "Request Timeout");
}

static void deadline_expired(void *object)
{
    /* The timer's object is the address of deadlineKey, so stepping back by that field's offset
       gives the session. No answer is sent. */
    UPnPEventSessionClose((UPnPEventSession *)((char *)object - offsetof(UPnPEventSession, deadlineKey)));
}

/* Hands the unread body to the handler until it consumes nothing more;
 * unconsumed data moves to the front of the area. */
static void deliver(UPnPEventSession *session, int done)
{
    UPnPEventServer *server = session->server;
    for (;;) {
        /* The handler moves a copy, so its result can be checked before the session takes it over. */
        int begin = session->begin;
        server->handler(session, session->request, session->body, &begin, session->end, done, server->user);
        /* Tested before anything else is touched: the handler may have closed the session, which
           frees the body. The final call is made just once, whatever it leaves unread. */
        if (session->socket < 0 || done)
            return;
        /* No progress, or a position outside the data: the bytes stay where they are until more
           arrive. */
        if (begin <= session->begin || begin > session->end) {
            return;
        }
        session->begin = begin;
        if (session->begin == session->end) {
            session->begin = session->end = 0;
            return;
        }
        /* With begin 100 and end 250, 150 bytes move to the front and end becomes 150; the loop
           then offers them again. */
        memmove(session->body, session->body + session->begin, (size_t)(session->end - session->begin));
        session->end -= session->begin;
        session->begin = 0;
    }
}

static void complete(UPnPEventSession *session)
{
    /* The last call carries done = 1, on which UPnPOnEventNotify answers and closes. The close
       below covers a handler that left the session open. */
    deliver(session, 1);
    UPnPEventSessionClose(session);
}

static int would_block(ssize_t n)
{
    /* An interrupted call counts too: the socket is simply read again on a later round of the
       loop. */
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
}

static void receive_header(UPnPEventSession *session)
{
    /* MSG_DONTWAIT keeps the shared select loop from stalling on one peer. */
    int room = EVENT_HEADER_SIZE - session->headerLength;
    ssize_t n = room > 0 ? recv(session->socket, session->header + session->headerLength, (size_t)room, MSG_DONTWAIT)
                         : 0;
    if (would_block(n))
        return;
    if (n <= 0) {
        UPnPEventSessionClose(session); /* peer gone, or a header too long */
        return;
    }
    session->headerLength += (int)n;
    if (session->headerLength < 5)
        return;
    /* The head may come in several pieces, so the whole buffer is searched again after each read. */
    char *end = HTTPFindHeadEnd(session->header, session->headerLength);
    if (!end) {
        if (session->headerLength >= EVENT_HEADER_SIZE)
            refuse(session, 400, "Bad Request");
        return;
    }
    /* The 4 covers the blank line's CR LF CR LF. An end found at offset 180 gives a head of 184
       bytes; if 300 bytes were read, 116 of them already belong to the body. */
    int headLength = (int)(end - session->header) + 4;
    session->request = HTTPPacketParse(session->header, 0, headLength);
    unsigned long length = 0;
    /* Negative means a bad request, 0 no Content-Length, positive a length. A head that does not
       parse is folded into the negative case. */
    int framing = session->request ? HTTPPacketContentLength(session->request, &length) : -1;
    if (framing < 0) {
        refuse(session, 400, "Bad Request");
        return;
    }
    session->headerDone = 1;
    /* The body timer replaces the head timer under the same key. receive_body does not restart it,
       so the 5 seconds cover the whole rest of the body. */
    LifetimeRemove(session->server->lifetime, session);
    LifetimeAdd(session->server->lifetime, session, EVENT_BODY_TIMEOUT, body_expired, NULL);
    session->expected = framing ? (long)length : -1;
    /* The body goes through an area of at most 4096 bytes, consumed by
     * the handler as it comes. */
    session->bodySize = framing && length < EVENT_BODY_SIZE ? (int)length : EVENT_BODY_SIZE;
    if (session->bodySize > 0 && !(session->body = malloc((size_t)session->bodySize + 1))) {
        UPnPEventSessionClose(session);
        return;
    }
    int available = session->headerLength - headLength;
    /* Bytes that came with the head but lie beyond the announced length are dropped. */
    if (available > session->bodySize)
        available = session->bodySize;
    if (session->expected >= 0 && available > session->expected)
        available = (int)session->expected;
    /* The test also keeps memcpy away from the null body of an empty request. */
    if (available > 0)
        memcpy(session->body, session->header + headLength, (size_t)available);
    session->end = available;
    session->received = available;
    /* Without Content-Length, expected is -1 and the request ends with whatever came along with
       the head. receive_body therefore runs only while a positive number of bytes is outstanding. */
    if (session->expected <= 0 || session->received >= session->expected) {
        complete(session);
        return;
    }
    deliver(session, 0);
}

static void receive_body(UPnPEventSession *session)
{
    /* deliver has already moved unread data to the front, so a full area means the handler will
       not consume it and no read could make progress. */
    if (session->end == session->bodySize) {
        UPnPEventSessionClose(session); /* the handler keeps a full area */
        return;
    }
    size_t room = (size_t)(session->bodySize - session->end);
    /* Never reads past the announced body: with 5000 expected, 4096 received and an empty area,
       room is 904. It is at least 1 here, so a recv of 0 can only mean that the peer closed. */
    if ((size_t)(session->expected - session->received) < room)
        room = (size_t)(session->expected - session->received);
    ssize_t n = recv(session->socket, session->body + session->end, room, MSG_DONTWAIT);
    if (would_block(n))
        return;
    if (n < 0) {
        UPnPEventSessionClose(session);
        return;
    }
    if (n == 0) {
        complete(session); /* the peer ended the body */
        return;
    }
    session->end += (int)n;
    session->received += n;
    deliver(session, 0);
    /* The socket is tested first because the handler may have closed the session, which also
       zeroes both counters. */
    if (session->socket >= 0 && session->received >= session->expected)
        complete(session);
}

/* ---- module ---- */

static void event_pre_select(void *module, fd_set *readset, fd_set *writeset, fd_set *errorset, int *blocktime)
{
    (void)writeset;
    UPnPEventServer *server = module;
    /* The socket is opened on the loop's first round, not at creation. If listen fails the
       descriptor is closed and port stays 0, so the next round tries again. */
    if (server->listenSocket < 0 && server->port == 0) {
        int fd;
        int port = OpenStreamSocket(htonl(INADDR_ANY), &fd);
        if (port > 0 && listen(fd, 4) == 0) {
            server->listenSocket = fd;
            server->port = (unsigned short)port;
        } else if (port > 0) {
            close(fd);
        }
    }
    int idleSlots = 0;
    for (int i = 0; i < server->count; i++) {
        UPnPEventSession *session = &server->sessions[i];
        if (session->socket < 0) {
            idleSlots++;
            continue;
        }
        ChainWatch(session->socket, readset);
        ChainWatch(session->socket, errorset);
    }
    /* With every slot taken the listener is not watched, and new connections wait in its backlog.
       The loop's wait is then capped at 1, so a freed slot or a listener still to be opened is
       noticed soon. */
    if (server->listenSocket >= 0 && idleSlots > 0)
        ChainWatch(server->listenSocket, readset);
    else if (*blocktime > 1)
        *blocktime = 1;
}

static void accept_session(UPnPEventServer *server)
{
    /* Takes the first free slot and one connection per round; others waiting are picked up on
       later rounds. */
    for (int i = 0; i < server->count; i++) {
        UPnPEventSession *session = &server->sessions[i];
        if (session->socket >= 0)
            continue;
        int fd;
        do {
            fd = accept4(server->listenSocket, NULL, NULL, SOCK_CLOEXEC);
        } while (fd >= 0 && !ChainAcceptDescriptor(fd));
        if (fd < 0)
            return;
        /* Answers are sent from the select loop, so a peer that does not read must not hold a send
           for long. */
        struct timeval sendTimeout = {.tv_sec = EVENT_SEND_TIMEOUT};
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &sendTimeout, sizeof(sendTimeout));
        reset_session(session);
        session->socket = fd;
        LifetimeAdd(server->lifetime, session, EVENT_IDLE_TIMEOUT, idle_expired, NULL);
        LifetimeAdd(server->lifetime, &session->deadlineKey, EVENT_SESSION_DEADLINE, deadline_expired, NULL);
        return;
    }
}

static void event_post_select(void *module, int slct, fd_set *readset, fd_set *writeset, fd_set *errorset)
{
    (void)writeset;
    UPnPEventServer *server = module;
    /* After a timeout or an error of select the sets say nothing about the sockets. */
    if (slct <= 0)
        return;
    for (int i = 0; i < server->count; i++) {
        UPnPEventSession *session = &server->sessions[i];
        /* Copied because handling the session may set its socket to -1. */
        int fd = session->socket;
        if (fd < 0)
            continue;
        if (FD_ISSET(fd, errorset))
            UPnPEventSessionClose(session);
        else if (FD_ISSET(fd, readset))
            session->headerDone ? receive_body(session) : receive_header(session);
    }
    /* Accepting comes after the sessions, so a new descriptor is not tested against sets filled
       before it existed. */
    if (server->listenSocket >= 0 && FD_ISSET(server->listenSocket, readset))
        accept_session(server);
}

static void event_destroy(void *module)
{
    UPnPEventServer *server = module;
    /* Closes the sockets directly instead of through UPnPEventSessionClose, so the lifetime is not
       touched during teardown. */
    for (int i = 0; i < server->count; i++) {
        UPnPEventSession *session = &server->sessions[i];
        if (session->socket >= 0)
            close(session->socket);
        session->socket = -1;
        reset_session(session);
    }
    free(server->sessions);
    if (server->listenSocket >= 0)
        close(server->listenSocket);
}

/* count is the number of connections served at once. user is passed to the handler unchanged; with
   UPnPOnEventNotify it must be the control point. Returns null when memory or the lifetime cannot
   be had. */
UPnPEventServer *UPnPCreateEventServer(Chain *chain, int count, UPnPEventHandler handler, void *user)
{
    UPnPEventServer *server = calloc(1, sizeof(*server));
    if (!server || !(server->sessions = calloc((size_t)count, sizeof(UPnPEventSession)))) {
        free(server);
        return NULL;
    }
    server->lifetime = LifetimeCreate(chain);
    if (!server->lifetime) {
        free(server->sessions);
        free(server);
        return NULL;
    }
    server->count = count;
    server->listenSocket = -1;
    server->handler = handler;
    server->user = user;
    for (int i = 0; i < count; i++) {
        /* calloc left 0 here, which is a valid descriptor, so each slot has to be marked free. */
        server->sessions[i].socket = -1;
        server->sessions[i].server = server;
    }
    server->head.PreSelect = event_pre_select;
    server->head.PostSelect = event_post_select;
    server->head.Destroy = event_destroy;
    ChainAddModule(chain, server);
    return server;
}

unsigned short UPnPEventServerGetPort(const UPnPEventServer *server)
{
    return server ? server->port : 0;
}

/* ---- NOTIFY ---- */

static const HTTPHeaderLine *header_named(const HTTPPacket *packet, const char *name)
{
    /* Compares by length and without regard to case, and returns the first match. A null packet
       has no headers. */
    size_t n = strlen(name);
    for (const HTTPHeaderLine *h = packet ? packet->first : NULL; h; h = h->next)
        if ((size_t)h->nameLength == n && strncasecmp(h->name, name, n) == 0)
            return h;
    return NULL;
}

void UPnPOnEventNotify(UPnPEventSession *session, HTTPPacket *request, char *body, int *begin, int end, int done,
                       void *user)
{
    (void)body;
    *begin = end; /* the event's content is not used */
    /* Everything was consumed above, so the area never fills; the answer waits for the final call. */
    if (!done)
        return;
    UPnPControlPoint *cp = user;
    const HTTPHeaderLine *sid = header_named(request, "SID");
    /* The SID is the only thing checked: it must be one that on_subscribe_response stored. Others
       get 412, as does a NOTIFY without a SID. */
    int known = sid && HashTreeGetEntry(cp->sids, sid->value, sid->valueLength) != NULL;
    HTTPPacket *response = HTTPPacketCreate();
    if (response) {
        if (known)
            HTTPPacketSetStatus(response, 200, "OK", 2);
        else
            HTTPPacketSetStatus(response, 412, "Failed", 6);
        HTTPPacketAddHeader(response, "Server", 6, UPNP_CP_USER_AGENT, (int)strlen(UPNP_CP_USER_AGENT));
        UPnPEventSessionSend(session, response);
        HTTPPacketDestroy(response);
    }
    log_debug("Event NOTIFY %s: %s\r\n", sid ? sid->value : "(no SID)", known ? "200" : "412");
    UPnPEventSessionClose(session);
}

/* ---- subscriptions ---- */

int UPnPRenewalDelay(const char *timeout, int length)
{
    if (!timeout || length <= 0)
        return -1;
    /* "Second-180" yields 180 and a delay of 90, half the grant, so the renewal goes out well
       before it expires. "Second-12" yields 6, raised to 10. "Second-infinite" has no number and
       keeps 900. Without a dash the whole value is read as the number. */
    const char *dash = memrchr(timeout, '-', (size_t)length);
    const char *seconds = dash ? dash + 1 : timeout;
    unsigned long granted;
    int delay = UPNP_CP_INFINITE_RENEWAL;
    /* The cap keeps a huge grant within an int. */
    if (ParseULong(seconds, (int)(timeout + length - seconds), &granted) == 0)
        delay = granted / 2 > 100000000 ? 100000000 : (int)(granted / 2);
    return delay < UPNP_CP_MIN_RENEWAL ? UPNP_CP_MIN_RENEWAL : delay;
}

static void renew_service_events(void *object);

static void on_subscribe_response(WebClientSlot *slot, HTTPPacket *response, char *data, int *begin, int end,
                                  int done, void *user1, void *user2)
{
    (void)slot;
    (void)data;
    (void)begin;
    (void)end;
    /* Only the call with done -1 is acted on; it gives back the reference the request held. */
    if (done != -1)
        return;
    UPnPService *service = user1;
    UPnPControlPoint *cp = user2;
    UPnPDevice *device = service->device;
    service->subscribing = 0;
    if (response && response->statusCode == 200) {
        const HTTPHeaderLine *sid = header_named(response, "SID");
        const HTTPHeaderLine *timeout = header_named(response, "TIMEOUT");
        /* A SID is stored once, so the answer to a renewal keeps the first one and adds no second
           entry to the table. */
        if (sid && sid->valueLength > 0 && !service->SID && (service->SID = strndup(sid->value, (size_t)sid->valueLength)))
            HashTreeAddEntry(cp->sids, service->SID, sid->valueLength, service);
        /* Without a SID there is nothing to renew. */
        int delay = timeout ? UPnPRenewalDelay(timeout->value, timeout->valueLength) : -1;
        /* At most one timer per service, and none for a tree that has left the table. */
        if (delay >= 0 && service->SID && !service->renewal && !UPnPRootOf(device)->removed) {
            /* The timer holds its own reference, since the one of this request is released at the
               end. */
            UPnPAddRef(device);
            service->renewal = 1;
            LifetimeAdd(cp->lifetime, service, delay, renew_service_events, NULL);
            log_debug("Subscribed to %s (%s), renewal in %d s\r\n", service->serviceType, service->SID, delay);
        }
    } else {
        log_debug("SUBSCRIBE to %s failed (%d)\r\n", service->eventSubURL, response ? response->statusCode : -1);
    }
    UPnPRelease(device);
}

/* On 0 the caller's device reference passes to on_subscribe_response; on -1 the caller still holds
   it and must release it. */
static int queue_subscribe(UPnPService *service, int renewal)
{
    UPnPControlPoint *cp = service->device->cp;
    char host[64];
    unsigned short port;
    const char *path;
    struct sockaddr_in destination;
    /* The first call gives the host text for the HOST header, the second the numeric address to
       connect to, so an event URL without a dotted host fails here. */
    if (UPnPParseURL(service->eventSubURL, host, &port, &path) < 0 ||
        UPnPURLDestination(service->eventSubURL, &destination, &path) < 0)
        return -1;
    if (!*path)
        path = "/";
    HTTPPacket *packet = HTTPPacketCreate();
    if (!packet)
        return -1;
    char value[1200];
    /* Once a step fails, ok skips the rest, and a single exit destroys the packet. */
    int ok = HTTPPacketSetDirective(packet, "SUBSCRIBE", 9, path, (int)strlen(path)) == 0;
    int n = snprintf(value, sizeof(value), "%s:%u", host, (unsigned)port);
    ok = ok && HTTPPacketAddHeader(packet, "HOST", 4, value, n) == 0;
    /* A renewal names the subscription by its SID; a first request sends NT and CALLBACK instead,
       as UPnP eventing requires. */
    if (renewal) {
        ok = ok && HTTPPacketAddHeader(packet, "SID", 3, service->SID, (int)strlen(service->SID)) == 0;
    } else {
        ok = ok && HTTPPacketAddHeader(packet, "NT", 2, "upnp:event", 10) == 0;
    }
    ok = ok && HTTPPacketAddHeader(packet, "TIMEOUT", 7, UPNP_CP_SUBSCRIBE_TIMEOUT,
                                   (int)strlen(UPNP_CP_SUBSCRIBE_TIMEOUT)) == 0;
    ok = ok && HTTPPacketAddHeader(packet, "User-Agent", 10, UPNP_CP_USER_AGENT, (int)strlen(UPNP_CP_USER_AGENT)) == 0;
    if (!renewal) {
        /* The renderer is called back on the local address its description was fetched over, which
           it can reach. The path repeats the event URL's; incoming events are told apart by SID,
           not by path. */
        n = snprintf(value, sizeof(value), "<http://%s:%u%s>", service->device->localAddress,
                     (unsigned)cp_get_event_port(cp), path);
        /* A CALLBACK that did not fit into value fails the request instead of going out cut short. */
        ok = ok && n > 0 && (size_t)n < sizeof(value) && HTTPPacketAddHeader(packet, "CALLBACK", 8, value, n) == 0;
    }
    if (!ok) {
        HTTPPacketDestroy(packet);
        return -1;
    }
    service->subscribing = 1;
    if (WebClientQueuePacket(cp->client, packet, &destination, on_subscribe_response, service, cp) < 0) {
        service->subscribing = 0;
        return -1;
    }
    return 0;
}

void UPnPSubscribeServiceEvents(UPnPService *service)
{
    /* One subscription per service: nothing is sent while a request is under way or a SID is held,
       nor without a local address for the CALLBACK. */
    if (!service || service->subscribing || service->SID || !service->device->localAddress)
        return;
    UPnPAddRef(service->device);
    if (queue_subscribe(service, 0) < 0)
        UPnPRelease(service->device);
}

/* The timer's reference goes with the renewal request. */
static void renew_service_events(void *object)
{
    UPnPService *service = object;
    UPnPDevice *device = service->device;
    /* Cleared first, so that the answer to this renewal may set the next timer. */
    service->renewal = 0;
    if (UPnPRootOf(device)->removed || !service->SID || queue_subscribe(service, 1) < 0)
        UPnPRelease(device);
}

void UPnPStopRenewals(UPnPDevice *root)
{
    int released = 0;
    /* An explicit stack walks the tree. Pushing stops once depth reaches 17, so the last index
       used is 16. */
    UPnPDevice *stack[UPNP_CP_MAX_DEVICES + 1];
    int depth = 0;
    stack[depth++] = root;
    while (depth > 0) {
        UPnPDevice *device = stack[--depth];
        for (UPnPService *s = device->services; s; s = s->next) {
            if (s->renewal) {
                /* The cancelled timer will not run, so its reference has to be released here.
                   References are counted at the root, hence one release of root per timer, made
                   after the walk. */
                LifetimeRemove(device->cp->lifetime, s);
                s->renewal = 0;
                released++;
            }
        }
        for (UPnPDevice *child = device->embedded; child && depth <= UPNP_CP_MAX_DEVICES; child = child->next)
            stack[depth++] = child;
    }
    /* The caller holds references of its own: none of these frees the tree. */
    while (released-- > 0)
        UPnPRelease(root);
}
