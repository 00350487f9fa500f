/* HTTP web client over the select loop. */
#define _GNU_SOURCE
#include "UPnPWebClient.h"
#include "UPnPNetwork.h"
#include "UtilsLog.h"
#include "UtilsSem.h"

#include <errno.h>
#include <fcntl.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

/* Growth step for a body whose length is not known in advance. A body with a Content-Length gets
   its whole size at once in receive_head and does not grow after that. */
#define BODY_STEP 4096
/* Seconds one blocking send may stall the loop; connected() sets it as SO_SNDTIMEO. */
#define WEBCLIENT_SEND_TIMEOUT 5

/* Owns the malloc'd header and body. It waits in the client's doubly linked queue, then is copied
   by value into a slot, which takes over the two texts. */
typedef struct QueuedRequest {
    char *header;
    int headerLength;
    char *body;
    int bodyLength;
    struct sockaddr_in destination;
    WebClientOnResponse callback;
    /* Null means that the request starts without being asked about. */
    WebClientWanted wanted;
    void *user1;
    void *user2;
    struct QueuedRequest *prev;
    struct QueuedRequest *next;
} QueuedRequest;

/* One connection, reused for one request after another. The fields give its state: socket -1 is
   free, connected 0 is still connecting, connected without a response is reading the head, with a
   response is reading the body, and closing is waiting for the socket to go. */
struct WebClientSlot {
    WebClient *client;
    int socket; /* -1 when free */
    int connected;
    int closing;  /* answered; the socket goes after a second or when the peer leaves */
    int finished; /* the finishing callback has been made */
    QueuedRequest request;
    uint32_t localAddress;
    char header[WEBCLIENT_HEADER_SIZE + 1];
    int headerLength;
    HTTPPacket *response;
    long expected; /* -1: ends with the connection */
    char *buffer;
    size_t bufferSize;
    int begin;
    int end;
    /* Counts the body bytes read so far, whether consumed or not, while end shrinks as the
       callback consumes. Only this one can be compared with expected. */
    size_t received;
    /* A second key is needed because the slot's own address already keys the timer of close_later. */
    char timeoutKey; /* its address keys the request's time-out */
};

/* The module head comes first, so the pointer the chain hands to the handlers is also the pointer
   to the client. */
struct WebClient {
    ChainModule head;
    Chain *chain;
    /* Guards first, last and queued, which other threads change when they queue or cancel. The
       slots are not covered by it, as the loop's handlers are what works on them. */
    sem_t queueLock;
    int queued;
    QueuedRequest *first;
    QueuedRequest *last;
    int slotCount;
    WebClientSlot *slots;
    Lifetime *lifetime;
    int timeout;
};

/* The pointers are cleared so that a second call does no harm: connected() frees the texts once
   they are sent, and a later fail_request comes here again. */
static void free_texts(QueuedRequest *request)
{
    free(request->header);
    free(request->body);
    request->header = NULL;
    request->body = NULL;
}

/* Frees the slot for the next request. Both timers go as well, or one left over could fire on the
   request that uses the slot next. The response and the buffer stay; callers release the buffer
   themselves. */
static void close_socket(WebClientSlot *slot)
{
    if (slot->socket >= 0)
        close(slot->socket);
    slot->socket = -1;
    slot->connected = 0;
    slot->closing = 0;
    LifetimeRemove(slot->client->lifetime, slot);
    LifetimeRemove(slot->client->lifetime, &slot->timeoutKey);
}

static void release_buffer(WebClientSlot *slot)
{
    free(slot->buffer);
    slot->buffer = NULL;
    slot->bufferSize = 0;
    slot->begin = slot->end = 0;
}

/* Hands the unread data to the callback; while it consumes part but not all,
 * the rest moves to the front and it is called again. */
static void deliver(WebClientSlot *slot, HTTPPacket *packet, int done)
{
    QueuedRequest *r = &slot->request;
    /* Marked before the callback runs, so that a later failure on this slot makes no second
       finishing call and the time-out cannot fire any more. */
    if (done == -1) {
        slot->finished = 1;
        LifetimeRemove(slot->client->lifetime, &slot->timeoutKey);
    }
    for (;;) {
        int begin = slot->begin;
        r->callback(slot, packet, slot->buffer, &begin, slot->end, done, r->user1, r->user2);
        /* Nothing consumed, or an offset beyond the data: the bytes stay where they are and the
           next ones are added behind them. */
        if (begin <= 0 || begin > slot->end)
            return;
        if (begin == slot->end) {
            slot->begin = slot->end = 0;
            return;
        }
        /* With 100 bytes held and 30 consumed, the last 70 move to the front, end becomes 70 and
           the callback is asked again. */
        memmove(slot->buffer, slot->buffer + begin, (size_t)(slot->end - begin));
        slot->end -= begin;
        slot->begin = 0;
    }
}

/* The one finishing call of a request that failed; the slot is freed. */
static void fail_request(WebClientSlot *slot)
{
    /* Everything is released before the callback is made, so the slot is already free when the
       caller's code runs. Only the texts of the request are gone; its callback and user pointers
       are still there for the call. */
    free_texts(&slot->request);
    close_socket(slot);
    release_buffer(slot);
    /* The request has had its finishing call, so this was only the clean-up. */
    if (slot->finished)
        return;
    slot->finished = 1;
    QueuedRequest *r = &slot->request;
    int begin = 0;
    r->callback(slot, NULL, NULL, &begin, 0, -1, r->user1, r->user2);
}

static void close_later_expired(void *object)
{
    close_socket(object);
}

/* Ends an answered request while its socket stays open for up to a second, which gives the peer
   time to close first. Until then the slot counts as taken and its destination as busy, so no
   other request to that peer starts. */
static void close_later(WebClientSlot *slot)
{
    release_buffer(slot);
    slot->closing = 1;
    LifetimeAdd(slot->client->lifetime, slot, 1, close_later_expired, NULL);
}

static void timeout_expired(void *object)
{
    /* The timer was keyed by the address of a member, so the slot is found by going back that
       member's offset. */
    WebClientSlot *slot = (WebClientSlot *)((char *)object - offsetof(WebClientSlot, timeoutKey));
    log_debug("WebClient: request timed out");
    fail_request(slot);
}

/* Both sides are in network order, so they can be compared as they stand. */
static int same_destination(const struct sockaddr_in *a, const struct sockaddr_in *b)
{
    return a->sin_addr.s_addr == b->sin_addr.s_addr && a->sin_port == b->sin_port;
}

/* Moves a request that is already unlinked into a free slot and begins its connect. Only the node
   is freed here; its texts now belong to the slot. */
static void start_request(WebClient *client, WebClientSlot *slot, QueuedRequest *request)
{
    /* The last response was kept after its request ended and goes only now that the slot is used
       again. */
    HTTPPacketDestroy(slot->response);
    slot->response = NULL;
    slot->request = *request;
    slot->request.prev = slot->request.next = NULL;
    free(request);
    slot->connected = 0;
    slot->closing = 0;
    slot->finished = 0;
    slot->headerLength = 0;
    slot->expected = 0;
    slot->received = 0;
    release_buffer(slot);
    /* Set before the connect, so the limit covers connecting, sending and the whole answer. */
    LifetimeAdd(client->lifetime, &slot->timeoutKey, client->timeout, timeout_expired, NULL);

    int fd;
    if (OpenStreamSocket(htonl(INADDR_ANY), &fd) < 0) {
        fail_request(slot);
        return;
    }
    slot->socket = fd;
    /* A non-blocking connect normally reports EINPROGRESS. Its outcome shows later, when select
       finds the socket writable and connected() reads it. */
    if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) < 0 ||
        (connect(fd, (const struct sockaddr *)&slot->request.destination,
                 sizeof(slot->request.destination)) < 0 &&
         errno != EINPROGRESS))
        fail_request(slot);
}

/* A slot that is only waiting to close still holds its socket and counts as busy, which keeps
   requests to one peer strictly one after another. */
static int destination_busy(const WebClient *client, const struct sockaddr_in *destination)
{
    for (int i = 0; i < client->slotCount; i++)
        if (client->slots[i].socket != -1 &&
            same_destination(&client->slots[i].request.destination, destination))
            return 1;
    return 0;
}

/* The caller must hold queueLock. The request's own links keep their old values, so callers that
   build a new list set them again. */
static void unlink_request(WebClient *client, QueuedRequest *request)
{
    if (request->prev)
        request->prev->next = request->next;
    else
        client->first = request->next;
    if (request->next)
        request->next->prev = request->prev;
    else
        client->last = request->prev;
    client->queued--;
}

/* The finishing call of a request that never started; it is freed. */
static void drop_request(QueuedRequest *request)
{
    /* A null slot tells the callback that no connection was ever used. */
    int begin = 0;
    request->callback(NULL, NULL, NULL, &begin, 0, -1, request->user1, request->user2);
    free_texts(request);
    free(request);
}

/* The first queued request whose destination is free, unlinked; those no
 * longer wanted are dropped on the way. */
static QueuedRequest *next_request(WebClient *client)
{
    for (;;) {
        sem_lock(&client->queueLock);
        QueuedRequest *request = client->first;
        /* Requests to a busy peer are passed over, not waited for: with A busy and the queue A, A,
           B, the one to B starts now, and the two to A keep their order. */
        while (request && destination_busy(client, &request->destination))
            request = request->next;
        if (request)
            unlink_request(client, request);
        /* Unlocked before wanted and drop_request run the caller's code, since a callback that
           queues a new request takes this same lock. */
        sem_unlock(&client->queueLock);
        if (!request || !request->wanted || request->wanted(request->user1, request->user2))
            return request;
        /* Nobody waits for it any more: it never reaches the peer. */
        drop_request(request);
    }
}

/* Runs before each select: fills the free slots from the queue first, so that new connections are
   watched in this very pass, then registers the open sockets. */
static void web_pre_select(void *module, fd_set *readset, fd_set *writeset, fd_set *errorset,
                           int *blocktime)
{
    WebClient *client = module;
    for (int i = 0; i < client->slotCount; i++) {
        WebClientSlot *slot = &client->slots[i];
        if (slot->socket != -1)
            continue;
        QueuedRequest *request = next_request(client);
        /* What cannot start in this slot cannot start in a later one either, so the search ends. */
        if (!request)
            break;
        start_request(client, slot, request);
    }
    for (int i = 0; i < client->slotCount; i++) {
        WebClientSlot *slot = &client->slots[i];
        if (slot->socket == -1)
            continue;
        /* A connect reports its end by making the socket writable; after that only incoming data
           matters. */
        if (slot->connected)
            ChainWatch(slot->socket, readset);
        else
            ChainWatch(slot->socket, writeset);
        ChainWatch(slot->socket, errorset);
    }
}

/* Finishes the connect, then sends the whole request in one go before returning to the loop. */
static void connected(WebClientSlot *slot)
{
    int error = 0;
    socklen_t length = sizeof(error);
    /* Writable also means a failed connect: only SO_ERROR tells them apart. */
    if (getsockopt(slot->socket, SOL_SOCKET, SO_ERROR, &error, &length) < 0 || error != 0) {
        fail_request(slot);
        return;
    }
    struct sockaddr_in local;
    socklen_t localLength = sizeof(local);
    if (getsockname(slot->socket, (struct sockaddr *)&local, &localLength) == 0)
        slot->localAddress = local.sin_addr.s_addr;
    slot->connected = 1;
    slot->headerLength = 0;
    /* Sending goes back to blocking mode so that SendAll can push out a large text without keeping
       its state between passes. Reads stay non-blocking through MSG_DONTWAIT. */
    int flags = fcntl(slot->socket, F_GETFL);
    fcntl(slot->socket, F_SETFL, flags & ~O_NONBLOCK);
    /* Blocking sends stall the whole loop: a peer that never reads must not hold it. */
    struct timeval sendTimeout = {.tv_sec = WEBCLIENT_SEND_TIMEOUT};
    setsockopt(slot->socket, SOL_SOCKET, SO_SNDTIMEO, &sendTimeout, sizeof(sendTimeout));
    QueuedRequest *r = &slot->request;
    /* The header goes first and the body only if that worked; a negative length counts as nothing
       to send. */
    int ok = SendAll(slot->socket, r->header, (size_t)(r->headerLength > 0 ? r->headerLength : 0)) == 0 &&
             (!r->body || r->bodyLength <= 0 || SendAll(slot->socket, r->body, (size_t)r->bodyLength) == 0);
    free_texts(r);
    if (!ok)
        fail_request(slot);
}

/* Only ever grows. When realloc fails the old buffer is still valid and stays with the slot, to be
   released by fail_request. */
static int ensure_buffer(WebClientSlot *slot, size_t size)
{
    if (slot->bufferSize >= size)
        return 0;
    char *bigger = realloc(slot->buffer, size);
    if (!bigger)
        return -1;
    slot->buffer = bigger;
    slot->bufferSize = size;
    return 0;
}

/* Body bytes arrived (or the peer left, closed = 1): deliver them. */
static void body_progress(WebClientSlot *slot, int closed)
{
    /* With a Content-Length of 1000 and only 400 bytes read when the peer closes, the request
       fails. */
    if (closed && slot->expected >= 0 && slot->received < (size_t)slot->expected) {
        fail_request(slot); /* cut short: never report a partial body as complete */
        return;
    }
    /* Without a length the end of the connection is the end of the body; with one, the last byte
       counted ends it even while the connection stays open. */
    int done = (closed || (slot->expected >= 0 && slot->received >= (size_t)slot->expected)) ? -1 : 0;
    deliver(slot, slot->response, done);
    if (done == -1) {
        if (closed) {
            close_socket(slot);
            release_buffer(slot);
        } else {
            close_later(slot);
        }
    }
}

static void receive_head(WebClientSlot *slot)
{
    /* Never zero here, because a full buffer without the end of the head fails further down. */
    int room = WEBCLIENT_HEADER_SIZE - slot->headerLength;
    ssize_t n = recv(slot->socket, slot->header + slot->headerLength, (size_t)room, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return;
    if (n <= 0) {
        fail_request(slot); /* the peer left (or failed) before a whole head */
        return;
    }
    slot->headerLength += (int)n;
    char *end = slot->headerLength >= 4 ? HTTPFindHeadEnd(slot->header, slot->headerLength) : NULL;
    if (!end) {
        /* The head must fit into the buffer as a whole; there is no growing for it. */
        if (slot->headerLength >= WEBCLIENT_HEADER_SIZE)
            fail_request(slot);
        return;
    }
    /* The 4 counts the CR LF CR LF that ends the head: found at offset 196, the head is 200 bytes
       long and the body starts there. */
    int headLength = (int)(end - slot->header) + 4;
    slot->response = HTTPPacketParse(slot->header, 0, headLength);
    if (!slot->response) {
        QueuedRequest *r = &slot->request;
        int begin = 0;
        /* The finishing call is made here and not by fail_request, as the connection itself works
           and is closed through close_later. */
        slot->finished = 1;
        LifetimeRemove(slot->client->lifetime, &slot->timeoutKey);
        r->callback(slot, NULL, NULL, &begin, 0, -1, r->user1, r->user2);
        close_later(slot);
        return;
    }
    slot->response->localAddress = slot->localAddress;
    unsigned long length;
    int framing = HTTPPacketContentLength(slot->response, &length);
    /* The length is checked before anything is allocated from it. */
    if (framing < 0 || length > WEBCLIENT_MAX_BODY) {
        fail_request(slot);
        return;
    }
    slot->expected = framing ? (long)length : -1;
    /* One step is enough for the first bytes of a body of unknown length: the header buffer holds
       2048 bytes at most, so what follows the head fits into 4096. */
    size_t size = slot->expected < 0 ? BODY_STEP : (size_t)slot->expected;
    if (size > 0 && ensure_buffer(slot, size) < 0) {
        fail_request(slot);
        return;
    }
    /* Body bytes that came in the same read as the head. With 700 bytes read, a head of 200 and a
       Content-Length of 300, the 500 left are cut to 300, which is also the size of the buffer. */
    int available = slot->headerLength - headLength;
    if (slot->expected >= 0 && available > slot->expected)
        available = (int)slot->expected;
    /* No body byte has come yet. The callback still learns of the response now, with done 0, or
       with -1 when the length is zero and nothing will follow. */
    if (available == 0 || slot->expected == 0) {
        if (slot->expected != 0) {
            deliver(slot, slot->response, 0);
        } else {
            deliver(slot, slot->response, -1);
            close_later(slot);
        }
        return;
    }
    memcpy(slot->buffer, slot->header + headLength, (size_t)available);
    slot->end = available;
    slot->received = (size_t)available;
    body_progress(slot, 0);
}

static void receive_body(WebClientSlot *slot)
{
    /* Full only when the length is unknown and the callback has left data unread. The cap applies
       to those held bytes: the buffer grows in steps up to exactly WEBCLIENT_MAX_BODY, and the
       next step fails the request. */
    if ((size_t)slot->end == slot->bufferSize) {
        if (slot->bufferSize + BODY_STEP > WEBCLIENT_MAX_BODY ||
            ensure_buffer(slot, slot->bufferSize + BODY_STEP) < 0) {
            fail_request(slot);
            return;
        }
    }
    size_t room = slot->bufferSize - (size_t)slot->end;
    /* Reads no further than the body: of 1000 bytes with 900 received, at most 100 more are taken. */
    if (slot->expected >= 0 && room > (size_t)slot->expected - slot->received)
        room = (size_t)slot->expected - slot->received;
    ssize_t n = recv(slot->socket, slot->buffer + slot->end, room, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return;
    if (n < 0) {
        fail_request(slot);
        return;
    }
    slot->end += (int)n;
    slot->received += (size_t)n;
    /* A read of zero bytes means the peer closed; body_progress decides whether that completes the
       body or cuts it short. */
    body_progress(slot, n == 0);
}

/* Runs after each select and takes one step per slot, chosen by the slot's state. A socket that
   has just connected was not watched for reading in this pass, so its answer is read in a later
   one. */
static void web_post_select(void *module, int slct, fd_set *readset, fd_set *writeset,
                            fd_set *errorset)
{
    WebClient *client = module;
    for (int i = 0; i < client->slotCount; i++) {
        WebClientSlot *slot = &client->slots[i];
        int fd = slot->socket;
        if (fd == -1 || slct <= 0)
            continue;
        int readable = FD_ISSET(fd, readset), writable = FD_ISSET(fd, writeset);
        int failed = FD_ISSET(fd, errorset);
        if (!slot->connected) {
            if (writable || failed)
                connected(slot);
        } else if (slot->closing) {
            /* The answer is complete, so anything more from the peer is read and thrown away; only
               its close or an error matters. */
            if (readable || failed) {
                char scratch[512];
                ssize_t n = recv(fd, scratch, sizeof(scratch), MSG_DONTWAIT);
                if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
                    close_socket(slot); /* the peer went first: free the slot now */
            }
        } else if (readable) {
            if (!slot->response)
                receive_head(slot);
            else
                receive_body(slot);
        } else if (failed) {
            if (slot->response && slot->expected < 0) {
                body_progress(slot, 1);
            } else {
                fail_request(slot);
            }
        }
    }
}

static void web_destroy(void *module)
{
    WebClient *client = module;
    /* The loop is ending and the callbacks' owners go with it: no calls. */
    for (int i = 0; i < client->slotCount; i++) {
        WebClientSlot *slot = &client->slots[i];
        if (slot->socket >= 0)
            close(slot->socket);
        free_texts(&slot->request);
        HTTPPacketDestroy(slot->response);
        free(slot->buffer);
    }
    free(client->slots);
    QueuedRequest *r = client->first;
    while (r) {
        QueuedRequest *next = r->next;
        free_texts(r);
        free(r);
        r = next;
    }
    sem_destroy(&client->queueLock);
}

WebClient *WebClientCreate(Chain *chain, int slotCount)
{
    srand((unsigned)time(NULL));
    WebClient *client = calloc(1, sizeof(*client));
    if (!client)
        return NULL;
    /* At least one element, because calloc may return null for a size of zero, which would look
       like a failure. */
    client->slots = calloc((size_t)(slotCount > 0 ? slotCount : 1), sizeof(WebClientSlot));
    client->lifetime = client->slots ? LifetimeCreate(chain) : NULL;
    /* Covers both failures, since no lifetime is created without slots and free accepts null. */
    if (!client->lifetime) {
        free(client->slots);
        free(client);
        return NULL;
    }
    client->slotCount = slotCount;
    for (int i = 0; i < slotCount; i++) {
        /* Must be set, as the zero from calloc is a valid descriptor and would make the slot look
           taken. */
        client->slots[i].socket = -1;
        client->slots[i].client = client;
    }
    client->chain = chain;
    client->timeout = WEBCLIENT_TIMEOUT;
    /* Starts at 1 and so works as a mutex between the threads of this process. */
    sem_init(&client->queueLock, 0, 1);
    client->head.PreSelect = web_pre_select;
    client->head.PostSelect = web_post_select;
    client->head.Destroy = web_destroy;
    ChainAddModule(chain, client);
    return client;
}

/* Applies to requests started from now on; timers already running keep their old limit. */
void WebClientSetTimeout(WebClient *client, int seconds)
{
    client->timeout = seconds;
}

uint32_t WebClientSlotLocalAddress(const WebClientSlot *slot)
{
    return slot->localAddress;
}

int WebClientQueueRequest(WebClient *client, char *header, int headerLength, char *body,
                          int bodyLength, const struct sockaddr_in *destination,
                          WebClientOnResponse callback, void *user1, void *user2)
{
    return WebClientQueueCheckedRequest(client, header, headerLength, body, bodyLength, destination, callback,
                                        NULL, user1, user2);
}

int WebClientQueueCheckedRequest(WebClient *client, char *header, int headerLength, char *body,
                                 int bodyLength, const struct sockaddr_in *destination,
                                 WebClientOnResponse callback, WebClientWanted wanted, void *user1,
                                 void *user2)
{
    /* Both texts belong to the client from the call on, so they are freed on failure too. The
       destination is copied and need not outlive the call. */
    QueuedRequest *request = calloc(1, sizeof(*request));
    if (!request) {
        free(header);
        free(body);
        return -1;
    }
    request->header = header;
    request->headerLength = headerLength;
    request->body = body;
    request->bodyLength = bodyLength;
    request->destination = *destination;
    request->callback = callback;
    request->wanted = wanted;
    request->user1 = user1;
    request->user2 = user2;
    sem_lock(&client->queueLock);
    request->prev = client->last;
    if (client->last)
        client->last->next = request;
    else
        client->first = request;
    client->last = request;
    client->queued++;
    sem_unlock(&client->queueLock);
    /* Wakes the loop out of its select, so the request can start now and not only when the wait
       runs out. */
    ChainForceUnblock(client->chain);
    return 0;
}

int WebClientQueuePacket(WebClient *client, HTTPPacket *packet, const struct sockaddr_in *destination,
                         WebClientOnResponse callback, void *user1, void *user2)
{
    char *text;
    int length = HTTPPacketToString(packet, &text);
    /* The packet goes whether or not it could be serialised; the caller must not use it again. The
       text is queued as the header, with no separate body. */
    HTTPPacketDestroy(packet);
    if (length < 0)
        return -1;
    return WebClientQueueRequest(client, text, length, NULL, 0, destination, callback, user1, user2);
}

int WebClientDropUnwanted(WebClient *client, const struct sockaddr_in *destination)
{
    QueuedRequest *dropped = NULL, *last = NULL;
    int count = 0;
    sem_lock(&client->queueLock);
    QueuedRequest *r = client->first;
    while (r) {
        /* Read before the request is unlinked, because its next link is then used for the list of
           dropped ones. */
        QueuedRequest *next = r->next;
        if (r->wanted && same_destination(&r->destination, destination) && !r->wanted(r->user1, r->user2)) {
            unlink_request(client, r);
            r->next = NULL;
            /* Added at the tail, so the finishing calls come in queue order. */
            if (last)
                last->next = r;
            else
                dropped = r;
            last = r;
            count++;
        }
        r = next;
    }
    sem_unlock(&client->queueLock);
    /* Outside the lock, as a callback may queue again. */
    while (dropped) {
        QueuedRequest *next = dropped->next;
        drop_request(dropped);
        dropped = next;
    }
    return count;
}

int WebClientQueuedTo(WebClient *client, const struct sockaddr_in *destination)
{
    int count = 0;
    sem_lock(&client->queueLock);
    for (const QueuedRequest *r = client->first; r; r = r->next)
        count += same_destination(&r->destination, destination);
    sem_unlock(&client->queueLock);
    return count;
}

/* Requests already running in a slot are not touched: their callbacks still come with this user1. */
void WebClientCancelRequests(WebClient *client, void *user1)
{
    QueuedRequest *cancelled = NULL;
    sem_lock(&client->queueLock);
    QueuedRequest *r = client->first;
    while (r) {
        QueuedRequest *next = r->next;
        if (r->user1 == user1) {
            unlink_request(client, r);
            r->prev = NULL;
            r->next = cancelled;
            cancelled = r;
        }
        r = next;
    }
    sem_unlock(&client->queueLock);
    /* In queue order: the list above was built newest first. */
    QueuedRequest *ordered = NULL;
    /* A queue of 1, 2, 3 was collected as 3, 2, 1 and is turned back here. The callbacks run
       without the lock, as they may queue again. */
    while (cancelled) {
        QueuedRequest *next = cancelled->next;
        cancelled->next = ordered;
        ordered = cancelled;
        cancelled = next;
    }
    while (ordered) {
        QueuedRequest *next = ordered->next;
        drop_request(ordered);
        ordered = next;
    }
}
