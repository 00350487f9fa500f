/* HTTP server connections: accept, read a request with its body, dispatch,
 * answer. */
#define _GNU_SOURCE
#include "UPnPHttpServer.h"
#include "UPnPHttpAdmission.h"
#include "UPnPNetwork.h"
#include "UtilsLog.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <linux/sockios.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <syslog.h>
#include <unistd.h>

#define FILE_CHUNK 32768

typedef struct Looked Looked;

struct HTTPServer {
    ChainModule head;
    Chain *chain;
    Lifetime *lifetime;
    int listenSocket;
    int port;
    /* The connections: those of the slots and the dispatched ones. */
    HTTPReader *readers;
    int readerCount;
    int *freeReaders; /* ids of the readers without a connection, the latest freed last */
    int freeCount;
    int *watched; /* each reader's socket as select was asked about it */
    HTTPReader *slots[HTTP_SLOT_COUNT]; /* the connection holding each slot, or null */
    int makingRoom; /* dispatched connections give way: no nested round */
    const ServerConfig *config;
    const HTTPServerOps *ops;
    void *owner;
    void *user;
    int deadline;
    int sendTimeout;
    /* A timerfd: wakes the loop when a slot may be taken for a waiting
     * connection, or when the listen socket is to be read again. */
    int wakeTimer;
    HTTPAdmission *admission;
    /* An epoll instance, edge-triggered on the waiting connections: each
     * time input comes to one, it is read into its place (looked) to tell
     * a whole request from one still arriving. -1 without. */
    int arrivals;
    Looked *looked;
    long long acceptPausedUntilMs; /* monotonic clock */
    /* The connection held at accept (HTTP_HOLD_MS), -1 without; closed at
     * heldUntilMs unless its request is whole by then. */
    int heldSocket;
    struct sockaddr_in heldPeer;
    long long heldUntilMs;
    int outOfDescriptors; /* the last accept found none: rest until the pause ends */
};

static const HTTPServerOps no_ops;

/* What was read of a waiting connection, by its place in the list: the
 * look at it reads its input here, and its slot starts from it. */
struct Looked {
    int length;
    int whole; /* its whole request, or what decides its answer, is here */
    char data[HTTP_HEADER_SIZE + 1];
};

/* ---- sending ---- */

static void leave_slot(HTTPReader *connection);
static void hold(HTTPReader *connection);
static void reset_connection(HTTPReader *connection);

static int output_pending(const HTTPReader *connection)
{
    return connection->answerHeadSent < connection->answerHeadLength ||
           connection->outputSent < connection->outputLength || connection->fileLeft > 0;
}

static void release_output(HTTPReader *connection)
{
    if (!connection->outputLent)
        free(connection->output);
    connection->output = NULL;
    connection->outputLent = 0;
    connection->outputLength = 0;
    connection->outputSent = 0;
    connection->outputHeld = 0;
}

/* Frees what the connection still had to send. */
static void drop_output(HTTPReader *connection)
{
    release_output(connection);
    connection->answerHeadLength = 0;
    connection->answerHeadSent = 0;
    if (connection->outputFile >= 0)
        close(connection->outputFile);
    connection->outputFile = -1;
    connection->fileLeft = 0;
    connection->closeAfterOutput = 0;
    connection->lingering = 0;
}

/* The next piece of the file into the emptied output; -1 when the file
 * ends early or cannot be read (the announced length shows the cut). */
static int refill_from_file(HTTPReader *connection)
{
    size_t want = connection->fileLeft < FILE_CHUNK ? (size_t)connection->fileLeft : FILE_CHUNK;
    if (connection->outputLent || connection->outputHeld < FILE_CHUNK) {
        release_output(connection);
        connection->output = malloc(FILE_CHUNK);
        if (!connection->output)
            return -1;
        connection->outputHeld = FILE_CHUNK;
    }
    ssize_t got;
    do
        got = read(connection->outputFile, connection->output, want);
    while (got < 0 && errno == EINTR);
    if (got <= 0)
        return -1;
    connection->outputLength = (size_t)got;
    connection->outputSent = 0;
    connection->fileLeft -= got;
    if (connection->fileLeft == 0) {
        close(connection->outputFile);
        connection->outputFile = -1;
    }
    return 0;
}

/* Counts as progress only what the peer acknowledged: the socket may take
 * nothing new for a long while (it wakes writers once a third of its
 * buffer is free) while a slow reader still takes the answer. */
static void note_progress(HTTPReader *connection)
{
    long long taken = connection->queuedBytes;
    int unacknowledged = 0;
    if (ioctl(connection->socket, SIOCOUTQ, &unacknowledged) == 0)
        taken -= unacknowledged;
    if (taken > connection->takenBytes) {
        connection->takenBytes = taken;
        connection->progressMs = ChainMonotonicMs();
    }
}

static void send_check(void *key);

static void arm_send_check(HTTPReader *connection)
{
    if (connection->sendCheckArmed)
        return;
    connection->sendCheckArmed = 1;
    connection->timersArmed = 1;
    LifetimeAdd(connection->server->lifetime, &connection->sendKey, 1, send_check, NULL);
}

static void linger_expired(void *object)
{
    HTTPReaderClose(object);
}

/* The answer is out. A close with input unread (or still coming, when the
 * request was not read whole) would reset the connection, and the peer's
 * kernel would drop the answer: shut the sending side first and read what
 * still comes for a while. inputEmpty spares the look only for an answer
 * that leaves in the pass of the read that found the socket empty. */
static void finish_connection(HTTPReader *connection)
{
    int unread = 0;
    if (connection->complete &&
        (connection->inputEmpty || (ioctl(connection->socket, FIONREAD, &unread) == 0 && unread == 0))) {
        HTTPReaderClose(connection);
        return;
    }
    shutdown(connection->socket, SHUT_WR);
    connection->lingering = 1;
    connection->lingerLeft = HTTP_LINGER_BYTES;
    connection->timersArmed = 1;
    LifetimeRemove(connection->server->lifetime, connection);
    LifetimeAdd(connection->server->lifetime, connection, HTTP_LINGER_TIME, linger_expired, NULL);
}

/* Sends what the socket takes now; the rest waits for the connection's next
 * write readiness. */
static void send_output(HTTPReader *connection)
{
    for (;;) {
        if (connection->answerHeadSent == connection->answerHeadLength &&
            connection->outputSent == connection->outputLength && connection->fileLeft > 0 &&
            refill_from_file(connection) < 0) {
            log_debug("HTTP connection from %s: file ended before its length", connection->peer);
            HTTPReaderClose(connection);
            return;
        }
        size_t headLeft = connection->answerHeadLength - connection->answerHeadSent;
        size_t bodyLeft = connection->outputLength - connection->outputSent;
        if (headLeft + bodyLeft == 0)
            break;
        /* Head and body in one call: they leave in one segment, not a small
         * one ahead. */
        struct iovec part[2] = {{connection->answerHead + connection->answerHeadSent, headLeft},
                                {connection->output + connection->outputSent, bodyLeft}};
        struct msghdr message = {.msg_iov = headLeft ? part : part + 1, .msg_iovlen = headLeft ? 2 : 1};
        ssize_t n = sendmsg(connection->socket, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!connection->sendCheckArmed)
                log_debug("HTTP connection from %s: the answer waits for the peer to read, %lld bytes out",
                          connection->peer, connection->queuedBytes);
            note_progress(connection);
            arm_send_check(connection);
            return;
        }
        if (n <= 0) {
            log_debug("HTTP connection from %s: send failed: %s", connection->peer, strerror(errno));
            HTTPReaderClose(connection);
            return;
        }
        size_t ofHead = (size_t)n < headLeft ? (size_t)n : headLeft;
        connection->answerHeadSent += ofHead;
        connection->outputSent += (size_t)n - ofHead;
        connection->queuedBytes += n;
    }
    release_output(connection);
    connection->answerHeadLength = 0;
    connection->answerHeadSent = 0;
    if (connection->dispatched)
        HTTPAdmissionHold(connection->server->admission, connection->id, 0);
    if (connection->sendCheckArmed) {
        connection->sendCheckArmed = 0;
        LifetimeRemove(connection->server->lifetime, &connection->sendKey);
    }
    if (connection->closeAfterOutput)
        finish_connection(connection);
}

static void send_check(void *key)
{
    HTTPReader *connection = (HTTPReader *)((char *)key - offsetof(HTTPReader, sendKey));
    connection->sendCheckArmed = 0;
    if (connection->socket < 0 || !output_pending(connection))
        return;
    note_progress(connection);
    int timeout = connection->server->sendTimeout;
    if (ChainMonotonicMs() - connection->progressMs < timeout * 1000LL) {
        arm_send_check(connection);
        return;
    }
    log_debug("HTTP connection from %s: answer not taken for %d s, closed with %lld bytes out", connection->peer,
              timeout, connection->queuedBytes);
    /* A reset, not a FIN after the queued bytes: the peer takes nothing, and
     * the answer is cut anyway. */
    reset_connection(connection);
}

/* After an answer that left the connection open and is still going out:
 * the new one (head and body) follows the unsent rest in one buffer. */
static int append_answer(HTTPReader *connection, const char *head, size_t headLength, const char *body,
                         size_t bodyLength)
{
    size_t headLeft = connection->answerHeadLength - connection->answerHeadSent;
    size_t bodyLeft = connection->outputLength - connection->outputSent;
    size_t total = headLeft + bodyLeft + headLength + bodyLength;
    char *joined = malloc(total ? total : 1);
    if (!joined)
        return -1;
    char *at = joined;
    const struct {
        const char *data;
        size_t length;
    } pieces[] = {{connection->answerHead + connection->answerHeadSent, headLeft},
                  {connection->output + connection->outputSent, bodyLeft},
                  {head, headLength},
                  {body, bodyLength}};
    for (size_t i = 0; i < sizeof(pieces) / sizeof(pieces[0]); i++) {
        if (pieces[i].length)
            memcpy(at, pieces[i].data, pieces[i].length);
        at += pieces[i].length;
    }
    release_output(connection);
    connection->answerHeadLength = 0;
    connection->answerHeadSent = 0;
    connection->output = joined;
    connection->outputLength = total;
    connection->outputHeld = total;
    return 0;
}

/* Queues an answer (head, body, then the rest of file) and sends what the
 * socket takes now. The body is taken over when taken is set (freed once
 * sent); otherwise it is sent from the caller's buffer, and only what the
 * socket did not take is copied. */
static int queue_answer(HTTPReader *connection, const char *head, size_t headLength, const char *body,
                        size_t bodyLength, char *taken, int file, long long fileLength, int closeAfter)
{
    if (connection->socket < 0 || connection->closeAfterOutput || connection->lingering ||
        connection->fileLeft > 0)
        goto err_refused;
    if (output_pending(connection)) {
        if (append_answer(connection, head, headLength, body, bodyLength) < 0)
            goto err_close;
        free(taken);
        taken = NULL;
    } else {
        /* Progress is read from the socket only once an answer has to
         * wait: queuedBytes counts all the connection sent, so what is
         * still unacknowledged of an earlier answer is no progress. */
        connection->progressMs = ChainMonotonicMs();
        if (headLength > sizeof(connection->answerHead))
            goto err_close;
        memcpy(connection->answerHead, head, headLength);
        connection->answerHeadLength = headLength;
        connection->answerHeadSent = 0;
        connection->output = taken ? taken : (char *)body;
        connection->outputLent = !taken;
        connection->outputLength = bodyLength;
        connection->outputSent = 0;
        connection->outputHeld = taken ? bodyLength : 0;
    }
    if (file >= 0 && fileLength > 0) {
        connection->outputFile = file;
        connection->fileLeft = fileLength;
    } else if (file >= 0) {
        close(file);
    }
    if (closeAfter) {
        /* The request's timers are done with; the send check bounds the rest. */
        connection->closeAfterOutput = 1;
        LifetimeRemove(connection->server->lifetime, connection);
        LifetimeRemove(connection->server->lifetime, &connection->deadlineKey);
    }
    send_output(connection);
    if (connection->socket >= 0 && connection->outputLent) {
        /* The caller's buffer is its own again: what the socket did not
         * take now stays here. */
        size_t left = connection->outputLength - connection->outputSent;
        char *rest = left ? malloc(left) : NULL;
        if (left && !rest) {
            HTTPReaderClose(connection);
            return -1;
        }
        if (left)
            memcpy(rest, connection->output + connection->outputSent, left);
        connection->output = rest;
        connection->outputLent = 0;
        connection->outputLength = left;
        connection->outputSent = 0;
        connection->outputHeld = left;
    }
    if (connection->socket >= 0 && connection->slot >= 0 && closeAfter && !connection->closing)
        leave_slot(connection);
    else if (connection->socket >= 0)
        hold(connection);
    return 0;

err_close:
    free(taken);
    if (file >= 0)
        close(file);
    HTTPReaderClose(connection);
    return -1;
err_refused:
    free(taken);
    if (file >= 0)
        close(file);
    return -1;
}

/* The full head of a 200 or other answer with a body, then the body. */
static int send_response(HTTPReader *connection, int status, const char *reason, const char *contentType,
                         const char *body, size_t bodyLength, char *taken, int closeAfter)
{
    char origin[HTTP_MAX_ORIGIN + 64] = "";
    if (connection->allowOrigin)
        snprintf(origin, sizeof(origin), "Access-Control-Allow-Origin: %s\r\nVary: Origin\r\n",
                 connection->allowOrigin);
    char head[256 + sizeof(origin)];
    int n = snprintf(head, sizeof(head),
                     "HTTP/1.1 %d %s\r\n"
                     "%s"
                     "Content-Type: %s\r\n"
                     "Connection: close\r\n"
                     "Content-Length: %zu\r\n"
                     "Server: " HTTP_SERVER_HEADER "\r\n"
                     "\r\n",
                     status, reason, origin, contentType, bodyLength);
    if (n <= 0 || (size_t)n >= sizeof(head)) {
        free(taken);
        if (closeAfter)
            HTTPReaderClose(connection);
        return -1;
    }
    return queue_answer(connection, head, (size_t)n, body, bodyLength, taken, -1, 0, closeAfter);
}

int HTTPSendGenericResponse(HTTPReader *connection, int status, const char *reason,
                            const char *contentType, const char *body, size_t bodyLength, int closeAfter)
{
    return send_response(connection, status, reason, contentType, body, bodyLength, NULL, closeAfter);
}

int HTTPSendResponseTaking(HTTPReader *connection, int status, const char *reason, const char *contentType,
                           char *body, size_t bodyLength, int closeAfter)
{
    return send_response(connection, status, reason, contentType, body, bodyLength, body, closeAfter);
}

int HTTPSendOKResponse(HTTPReader *connection, const char *contentType, const char *body,
                       size_t bodyLength, int closeAfter)
{
    return HTTPSendGenericResponse(connection, 200, "OK", contentType, body, bodyLength, closeAfter);
}

int HTTPSendError(HTTPReader *connection, int status, const char *reason, int closeAfter)
{
    /* A 200 (an UNSUBSCRIBE's) says it has no body, as every 200 says its length. */
    char head[256];
    int n = snprintf(head, sizeof(head), "HTTP/1.0 %d %s\r\n%s\r\n", status, reason,
                     status == 200 ? "Content-Length: 0\r\n" : "");
    if (n <= 0 || (size_t)n >= sizeof(head)) {
        if (closeAfter)
            HTTPReaderClose(connection);
        return -1;
    }
    return queue_answer(connection, head, (size_t)n, NULL, 0, NULL, -1, 0, closeAfter);
}

int HTTPSendFile(HTTPReader *connection, const char *path, const char *contentType, int closeAfter)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    struct stat st;
    if (fd >= 0 && (fstat(fd, &st) < 0 || !S_ISREG(st.st_mode))) {
        close(fd);
        fd = -1;
    }
    if (fd < 0)
        return HTTPSendError(connection, 404, "File not found", closeAfter);
    char head[512];
    int n = snprintf(head, sizeof(head),
                     "HTTP/1.1 200 OK\r\n"
                     "Content-Type: %s\r\n"
                     "Connection: close\r\n"
                     "Content-Length: %lld\r\n"
                     "Server: " HTTP_SERVER_HEADER "\r\n"
                     "\r\n",
                     contentType, (long long)st.st_size);
    if (n <= 0 || (size_t)n >= sizeof(head)) {
        close(fd);
        if (closeAfter)
            HTTPReaderClose(connection);
        return -1;
    }
    return queue_answer(connection, head, (size_t)n, NULL, 0, NULL, fd, (long long)st.st_size, closeAfter);
}

int HTTPSendJSONResponse(HTTPReader *connection, const char *body, int closeAfter)
{
    if (!body)
        body = "[]";
    return HTTPSendOKResponse(connection, HTTP_CONTENT_TYPE_JSON, body, strlen(body), closeAfter);
}

int HTTPSendJSONTaking(HTTPReader *connection, char *body, int closeAfter)
{
    if (!body)
        return HTTPSendJSONResponse(connection, NULL, closeAfter);
    return HTTPSendResponseTaking(connection, 200, "OK", HTTP_CONTENT_TYPE_JSON, body, strlen(body), closeAfter);
}

int HTTPSendJSONErrorCode(HTTPReader *connection, int errorCode, int closeAfter)
{
    char body[64];
    snprintf(body, sizeof(body), "{\"ErrorCode\":%d}", errorCode);
    return HTTPSendJSONResponse(connection, body, closeAfter);
}

int HTTPSendSIDResponse(HTTPReader *connection, const char *sid, long timeout, int closeAfter)
{
    char head[512];
    int n = snprintf(head, sizeof(head),
                     "HTTP/1.1 200 OK\r\n"
                     "SERVER: " HTTP_SERVER_HEADER "\r\n"
                     "SID: %s\r\n"
                     "TIMEOUT: Second-%ld\r\n"
                     "Content-Length: 0\r\n"
                     "\r\n",
                     sid, timeout);
    if (n <= 0 || (size_t)n >= sizeof(head)) {
        if (closeAfter)
            HTTPReaderClose(connection);
        return -1;
    }
    return queue_answer(connection, head, (size_t)n, NULL, 0, NULL, -1, 0, closeAfter);
}

/* ---- dispatch ---- */

void *UPnPGetServer(const HTTPReader *connection)
{
    return connection->server->user;
}

static int text_is(const char *text, int length, const char *expected)
{
    size_t n = strlen(expected);
    return (size_t)length == n && memcmp(text, expected, n) == 0;
}

static void process_get(HTTPServer *server, HTTPPacket *request, HTTPReader *connection)
{
    const char *name = request->path + 1;
    int nameLength = request->pathLength - 1;
    if (request->path[0] == '/' && server->ops->document) {
        int length = 0;
        const char *document = server->ops->document(server->owner, name, &length);
        if (document) {
            HTTPSendOKResponse(connection, HTTP_CONTENT_TYPE_XML, document, (size_t)length, 1);
            return;
        }
    }
    const ServerConfig *config = server->config;
    for (int i = 0; config && nameLength > 0 && i < config->iconCount; i++) {
        const UPnPIconConfig *icon = &config->icons[i];
        if (icon->url && text_is(name, nameLength, icon->url)) {
            HTTPSendFile(connection, icon->path, icon->mimetype ? icon->mimetype : "image/jpeg", 1);
            return;
        }
    }
    if (server->ops->web && server->ops->web(connection, request))
        return;
    log_printf(LOG_INFO, "UPnPProcessHTTPPacket. File not found");
    HTTPSendError(connection, 404, "File Not Found", 1);
}

/* Every request is answered: one left waiting would hold its place among
 * the dispatched connections until the deadline. */
void UPnPProcessHTTPPacket(HTTPPacket *request, HTTPReader *connection)
{
    HTTPServer *server = connection->server;
    if (text_is(request->method, request->methodLength, "GET")) {
        process_get(server, request, connection);
    } else if (text_is(request->method, request->methodLength, "POST")) {
        if (server->ops->post)
            server->ops->post(connection, request);
        else
            HTTPSendError(connection, 404, "File Not Found", 1);
    } else if (text_is(request->method, request->methodLength, "SUBSCRIBE")) {
        if (server->ops->subscribe)
            server->ops->subscribe(connection, request);
        else
            HTTPSendError(connection, 412, "Invalid Service Name", 1);
    } else if (text_is(request->method, request->methodLength, "UNSUBSCRIBE")) {
        if (server->ops->unsubscribe)
            server->ops->unsubscribe(connection, request);
        else
            HTTPSendError(connection, 412, "Invalid Service Name", 1);
    } else {
        log_printf(LOG_INFO, "UPnPProcessHTTPPacket. Bad Request");
        HTTPSendError(connection, 400, "Bad Request", 1);
    }
}

/* ---- connection slots ---- */

static void remove_timers(HTTPReader *connection)
{
    if (!connection->timersArmed)
        return;
    connection->timersArmed = 0;
    connection->sendCheckArmed = 0;
    LifetimeRemove(connection->server->lifetime, connection);
    LifetimeRemove(connection->server->lifetime, &connection->deadlineKey);
    LifetimeRemove(connection->server->lifetime, &connection->sendKey);
}

/* The connection no longer holds its slot; with waiting connections, the
 * loop looks at them again at once (a slot freed after the loop's look at
 * the slots would otherwise wait for the next wake-up). */
static void release_slot(HTTPReader *connection)
{
    HTTPServer *server = connection->server;
    HTTPAdmissionRelease(server->admission, connection->slot, ChainMonotonicMs());
    server->slots[connection->slot] = NULL;
    connection->slot = -1;
    if (HTTPAdmissionWaitingCount(server->admission) > 0)
        ChainForceUnblock(server->chain);
}

void HTTPReaderClose(HTTPReader *connection)
{
    HTTPServer *server = connection->server;
    if (connection->socket >= 0) {
        close(connection->socket);
        connection->socket = -1;
        drop_output(connection);
        if (connection->slot >= 0)
            release_slot(connection);
        if (connection->dispatched) {
            HTTPAdmissionLeave(server->admission, connection->id);
            connection->dispatched = 0;
        }
        server->freeReaders[server->freeCount++] = connection->id;
    }
    remove_timers(connection);
}

static void head_timer_expired(void *object)
{
    HTTPReader *connection = object;
    log_debug("HTTP connection from %s: no complete head in time", connection->peer);
    HTTPReaderClose(connection);
}

static void body_timer_expired(void *object)
{
    HTTPReader *connection = object;
    log_debug("HTTP connection from %s: body not complete in time", connection->peer);
    HTTPSendError(connection, 408, "Request Timeout", 1);
}

static void deadline_expired(void *object)
{
    HTTPReader *connection =
        (HTTPReader *)((char *)object - offsetof(HTTPReader, deadlineKey));
    log_debug("HTTP connection from %s: deadline reached", connection->peer);
    HTTPReaderClose(connection);
}

static void reset_slot(HTTPReader *connection)
{
    drop_output(connection);
    free(connection->body);
    connection->body = NULL;
    free(connection->allowOrigin);
    connection->allowOrigin = NULL;
    HTTPPacketDestroy(connection->request);
    connection->request = NULL;
    connection->headerLength = 0;
    connection->bodyExpected = 0;
    connection->bodyReceived = 0;
    connection->complete = 0;
    connection->closing = 0;
    connection->inputEmpty = 0;
    connection->queuedBytes = 0;
    connection->takenBytes = 0;
}

/* ---- the dispatched set ---- */

static size_t held_bytes(const HTTPReader *connection)
{
    /* A file goes out through a buffer of one piece. */
    size_t held = connection->outputHeld;
    return connection->fileLeft > 0 && held < FILE_CHUNK ? FILE_CHUNK : held;
}

/* Ends the connection with a reset: an answer cut short shows as one. */
static void reset_connection(HTTPReader *connection)
{
    struct linger reset = {.l_onoff = 1, .l_linger = 0};
    setsockopt(connection->socket, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
    HTTPReaderClose(connection);
}

/* At a bound of the dispatched set: an answer going out is cut with a
 * reset; a request waiting for its handler (a renderer's answer, for the
 * web API) is answered as one that got none, and one whose answer is out
 * is closed. */
static void give_way(HTTPReader *connection)
{
    log_debug("HTTP connection from %s: gives way to other answers", connection->peer);
    if (output_pending(connection)) {
        reset_connection(connection);
        return;
    }
    connection->closing = 1;
    if (!connection->closeAfterOutput && !connection->lingering)
        HTTPSendJSONErrorCode(connection, -1, 1);
    HTTPReaderClose(connection);
}

/* The request was read and dispatched: the connection leaves its slot for
 * the dispatched set, once those that must give way for it have. */
static void leave_slot(HTTPReader *connection)
{
    HTTPServer *server = connection->server;
    if (connection->slot < 0 || connection->socket < 0)
        return;
    /* Its close comes later: input may arrive meanwhile. */
    connection->inputEmpty = 0;
    release_slot(connection);
    if (!server->makingRoom) {
        server->makingRoom = 1;
        int victim;
        while ((victim = HTTPAdmissionRoomFor(server->admission, connection->peerAddress)) >= 0)
            give_way(&server->readers[victim]);
        server->makingRoom = 0;
    }
    HTTPAdmissionDispatch(server->admission, connection->id, connection->peerAddress);
    connection->dispatched = 1;
    hold(connection);
}

/* Counts what the connection's answer holds; more than before may first
 * make others give way, or cut this one when it alone is over a bound. */
static void hold(HTTPReader *connection)
{
    HTTPServer *server = connection->server;
    if (!connection->dispatched)
        return;
    size_t bytes = held_bytes(connection);
    if (!server->makingRoom) {
        server->makingRoom = 1;
        int victim;
        while (connection->socket >= 0 &&
               (victim = HTTPAdmissionRoomForBytes(server->admission, connection->id, bytes)) >= 0)
            give_way(&server->readers[victim]);
        server->makingRoom = 0;
    }
    if (connection->socket >= 0)
        HTTPAdmissionHold(server->admission, connection->id, bytes);
}

/* ---- slots and the waiting list ---- */

/* A free reader takes the connection into the slot. There is always one:
 * the readers are as many as the slots and the dispatched set hold, and a
 * slot is free. */
static HTTPReader *take_slot(HTTPServer *server, int slot, int fd, const struct sockaddr_in *peer)
{
    if (server->freeCount == 0) {
        close(fd);
        return NULL;
    }
    HTTPReader *connection = &server->readers[server->freeReaders[--server->freeCount]];
    remove_timers(connection);
    reset_slot(connection);
    connection->socket = fd;
    connection->generation++;
    connection->slot = slot;
    server->slots[slot] = connection;
    inet_ntop(AF_INET, &peer->sin_addr, connection->peer, sizeof(connection->peer));
    connection->peerAddress = peer->sin_addr.s_addr;
    HTTPAdmissionGrant(server->admission, slot, connection->peerAddress, ChainMonotonicMs());
    LifetimeAdd(server->lifetime, connection, HTTP_HEAD_TIMEOUT, head_timer_expired, NULL);
    LifetimeAdd(server->lifetime, &connection->deadlineKey, server->deadline, deadline_expired, NULL);
    connection->timersArmed = 1;
    return connection;
}

static int request_arrived(int fd);
static int look_at(HTTPServer *server, int waiting, int fd);
static void head_arrived(HTTPReader *connection);

/* Input that comes to a waiting connection is looked at (look_at_arrivals). */
static void watch_arrival(HTTPServer *server, int fd, int waiting)
{
    if (server->arrivals < 0)
        return;
    struct epoll_event event = {.events = EPOLLIN | EPOLLET,
                                .data.u64 = (uint64_t)(uint32_t)fd << 32 | (uint32_t)waiting};
    if (epoll_ctl(server->arrivals, EPOLL_CTL_ADD, fd, &event) < 0)
        log_debug("HTTP waiting connection: %s; its request is taken for one still arriving", strerror(errno));
}

/* The next connection in the listen queue, or -1. */
static int accept_one(HTTPServer *server, struct sockaddr_in *peer)
{
    int fd;
    do {
        socklen_t peerLength = sizeof(*peer);
        fd = accept4(server->listenSocket, (struct sockaddr *)peer, &peerLength, SOCK_CLOEXEC);
        /* select cannot carry a descriptor this high: refuse that connection */
    } while (fd >= 0 && !ChainAcceptDescriptor(fd));
    return fd;
}

/* Milliseconds since the peer last sent anything; for a connection that has
 * sent nothing, since it was made, however long it waited to be accepted. */
static long long silent_ms(int fd)
{
    struct tcp_info info;
    socklen_t length = sizeof(info);
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) < 0)
        return 0;
    return info.tcpi_last_data_recv;
}

static void close_at_accept(HTTPServer *server, int fd, const struct sockaddr_in *peer)
{
    if (log_debug_enabled()) {
        char text[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &peer->sin_addr, text, sizeof(text));
        log_debug("HTTP connection from %s: closed at accept, %d of its connections wait", text,
                  HTTPAdmissionWaitingOf(server->admission, peer->sin_addr.s_addr));
    }
    close(fd);
    /* Those closed reconnect at once, and would be closed again: let them
     * queue in the kernel a while. */
    server->acceptPausedUntilMs = ChainMonotonicMs() + HTTP_ACCEPT_PAUSE_MS;
}

/* The accepted connection waits in the list, is held until a place frees,
 * or is closed at accept. */
static void admit(HTTPServer *server, int fd, const struct sockaddr_in *peer)
{
    int waiting = HTTPAdmissionQueue(server->admission, fd, peer);
    if (waiting >= 0) {
        server->looked[waiting].length = 0;
        server->looked[waiting].whole = 0;
        /* A request that came while it sat in the listen queue. */
        if (look_at(server, waiting, fd))
            HTTPAdmissionWhole(server->admission, waiting);
        else
            watch_arrival(server, fd, waiting);
        return;
    }
    int whole = request_arrived(fd);
    long long left = whole ? HTTP_HOLD_MS : HTTP_HOLD_MS - silent_ms(fd);
    if (!HTTPAdmissionFull(server->admission) || left <= 0) {
        close_at_accept(server, fd, peer);
        return;
    }
    server->heldSocket = fd;
    server->heldPeer = *peer;
    server->heldUntilMs = whole ? -1 : ChainMonotonicMs() + left;
    if (log_debug_enabled()) {
        char text[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &peer->sin_addr, text, sizeof(text));
        log_debug("HTTP connection from %s: held at accept until a place frees", text);
    }
}

/* The held connection takes a place once one frees; one whose request is
 * not whole when its hold ends is closed. The milliseconds until then, or
 * -1. */
static long long place_held(HTTPServer *server)
{
    int fd = server->heldSocket;
    if (fd < 0)
        return -1;
    if (!HTTPAdmissionFull(server->admission)) {
        server->heldSocket = -1;
        admit(server, fd, &server->heldPeer);
        return server->heldSocket >= 0 ? 0 : -1;
    }
    if (server->heldUntilMs < 0)
        return -1;
    long long left = server->heldUntilMs - ChainMonotonicMs();
    if (left > 0)
        return left;
    if (request_arrived(fd)) {
        server->heldUntilMs = -1;
        return -1;
    }
    server->heldSocket = -1;
    close_at_accept(server, fd, &server->heldPeer);
    return -1;
}

static void accept_connections(HTTPServer *server)
{
    /* Bounded, so a host that reconnects as fast as it is closed cannot
     * keep the loop here; nothing more is taken while one is held. */
    for (int n = 0; n < HTTP_SLOT_COUNT + HTTPAdmissionPlaces(server->admission) && server->heldSocket < 0; n++) {
        struct sockaddr_in peer;
        int fd = accept_one(server, &peer);
        if (fd < 0 && (errno == EMFILE || errno == ENFILE)) {
            /* The connection stays queued and the socket readable: trying
             * again at once would keep the loop busy until one frees. */
            log_debug("HTTP accept: %s; the listen socket rests", strerror(errno));
            server->outOfDescriptors = 1;
            server->acceptPausedUntilMs = ChainMonotonicMs() + HTTP_ACCEPT_PAUSE_MS;
        }
        if (fd < 0)
            break;
        int i = HTTPAdmissionFreeSlot(server->admission);
        /* Those waiting already come first. */
        if (i < 0 || HTTPAdmissionWaitingCount(server->admission) > 0) {
            admit(server, fd, &peer);
            continue;
        }
        HTTPReader *connection = take_slot(server, i, fd, &peer);
        if (connection)
            log_debug("HTTP connection from %s: slot %d", connection->peer, i);
    }
}

/* Free slots go to the waiting connections, then, with take set, slots are
 * taken from hosts holding more than their share, in admission's order.
 * Returns the milliseconds until a slot may be taken (0: one may be now),
 * or -1. */
static long long serve_waiting(HTTPServer *server, int take)
{
    for (;;) {
        int waiting, slot, taking;
        long long wait;
        if (!HTTPAdmissionNext(server->admission, ChainMonotonicMs(), &waiting, &slot, &taking, &wait))
            return wait;
        if (taking && !take)
            return 0;
        if (taking) {
            HTTPReader *connection = server->slots[slot];
            char waitingText[INET_ADDRSTRLEN] = "";
            if (log_debug_enabled())
                inet_ntop(AF_INET, &HTTPAdmissionWaitingPeer(server->admission, waiting)->sin_addr, waitingText,
                          sizeof(waitingText));
            log_debug("HTTP connection from %s: slot %d taken for a waiting connection of %s", connection->peer,
                      slot, waitingText);
            /* As its own timer would end it: a body that stopped coming is
             * told, with no wait for the peer to take the answer. */
            if (connection->request) {
                connection->closing = 1;
                HTTPSendError(connection, 408, "Request Timeout", 1);
            }
            HTTPReaderClose(connection);
        }
        HTTPWaiting given = HTTPAdmissionTake(server->admission, waiting);
        /* A whole request's input is done with; one still arriving would
         * wake the epoll instance for nothing. */
        if (server->arrivals >= 0 && !given.whole)
            epoll_ctl(server->arrivals, EPOLL_CTL_DEL, given.socket, NULL);
        HTTPReader *connection = take_slot(server, slot, given.socket, &given.peer);
        if (!connection)
            continue;
        log_debug("HTTP connection from %s: slot %d given to a waiting connection", connection->peer, slot);
        /* inputEmpty stays 0: the look may be long past, and input that
         * follows a whole request is not watched. */
        const Looked *looked = &server->looked[waiting];
        if (looked->length > 0) {
            memcpy(connection->header, looked->data, (size_t)looked->length);
            connection->headerLength = looked->length;
            head_arrived(connection);
        }
    }
}

static void arm_wake_timer(HTTPServer *server, long long ms)
{
    if (ms < 1)
        ms = 1;
    struct itimerspec when = {.it_value = {.tv_sec = ms / 1000, .tv_nsec = (ms % 1000) * 1000000L}};
    timerfd_settime(server->wakeTimer, 0, &when, NULL);
}

static void complete_request(HTTPReader *connection, char *body, int length)
{
    connection->request->body = body;
    connection->request->bodyLength = length;
    connection->complete = 1;
    LifetimeRemove(connection->server->lifetime, connection);
    UPnPProcessHTTPPacket(connection->request, connection);
    /* Answered and going out, or waiting for its handler: either way the
     * slot is for requests being read. */
    if (connection->socket >= 0)
        leave_slot(connection);
}

/* 0 without a body, 1 with its length, -1 when the length is not a number,
 * -2 when it is too large. */
static int content_length(const HTTPPacket *request, size_t *length)
{
    unsigned long value;
    int found = HTTPPacketContentLength(request, &value);
    if (found == 1 && value > HTTP_MAX_BODY)
        return -2;
    *length = found == 1 ? value : 0;
    return found;
}

/* The framing of a head in head[0, n): -1 while its end has not come, 1
 * when it decides its answer already (a line that is no header, a length
 * that is no number or is not allowed), else 0 with the head's and the
 * body's lengths. A look at the lines, not a parse: the head is parsed
 * once, when its connection has a slot. */
static int look_at_head(char *head, int n, int *headLength, size_t *bodyLength)
{
    char *end = HTTPFindHeadEnd(head, n);
    if (!end)
        return -1;
    *headLength = (int)(end - head) + 4;
    *bodyLength = 0;
    char *stop = end + 2; /* after the last line's CR LF */
    char *line = (char *)memmem(head, (size_t)(stop - head), "\r\n", 2) + 2;
    while (line < stop) {
        char *lineEnd = memmem(line, (size_t)(stop - line), "\r\n", 2);
        char *colon = memchr(line, ':', (size_t)(lineEnd - line));
        if (!colon)
            return 1;
        if (colon - line == 14 && strncasecmp(line, "content-length", 14) == 0) {
            char *v = colon + 1, *e = lineEnd;
            while (v < e && (*v == ' ' || *v == '\t'))
                v++;
            while (e > v && (e[-1] == ' ' || e[-1] == '\t'))
                e--;
            unsigned long value;
            if (v == e || ParseULong(v, (int)(e - v), &value) < 0 || value > HTTP_MAX_BODY)
                return 1;
            *bodyLength = value;
            return 0;
        }
        line = lineEnd + 2;
    }
    return 0;
}

/* Whether what the socket holds is a whole request (its head, and the
 * body its Content-Length announces), or decides its answer already;
 * nothing is consumed. */
static int request_arrived(int fd)
{
    char head[HTTP_HEADER_SIZE];
    ssize_t n = recv(fd, head, sizeof(head), MSG_PEEK | MSG_DONTWAIT);
    if (n < 4)
        return 0;
    int headLength;
    size_t length;
    int framing = look_at_head(head, (int)n, &headLength, &length);
    if (framing < 0)
        return 0;
    if (framing > 0 || (size_t)n >= (size_t)headLength + length)
        return 1;
    int queued = 0;
    return ioctl(fd, FIONREAD, &queued) == 0 && (size_t)queued >= (size_t)headLength + length;
}

/* Reads what came to a waiting connection into its place: whether its
 * whole request is there (or what decides its answer, or the peer's end).
 * Its slot starts from what was read, so nothing is read or looked at
 * twice. */
static int receive_error(ssize_t n);

static int look_at(HTTPServer *server, int waiting, int fd)
{
    Looked *looked = &server->looked[waiting];
    size_t asked = (size_t)(HTTP_HEADER_SIZE - looked->length);
    ssize_t n = asked ? recv(fd, looked->data + looked->length, asked, MSG_DONTWAIT) : 0;
    if (n > 0)
        looked->length += (int)n;
    int headLength;
    size_t length;
    int framing = looked->length >= 4 ? look_at_head(looked->data, looked->length, &headLength, &length) : -1;
    if ((asked && receive_error(n)) || (framing < 0 && looked->length >= HTTP_HEADER_SIZE) || framing > 0)
        looked->whole = 1; /* its slot answers or closes it at once */
    else if (framing == 0 && (size_t)looked->length >= (size_t)headLength + length)
        looked->whole = 1;
    else if (framing == 0) {
        int queued = 0;
        looked->whole = ioctl(fd, FIONREAD, &queued) == 0 &&
                        (size_t)queued + (size_t)looked->length >= (size_t)headLength + length;
    }
    return looked->whole;
}

/* The waiting connections that input came to since the last look. One
 * whose whole request is there stays registered (its input is done with)
 * until it is closed; an event of one that no longer waits is passed by. */
static void look_at_arrivals(HTTPServer *server)
{
    struct epoll_event events[64];
    int n;
    do {
        n = epoll_wait(server->arrivals, events, 64, 0);
        for (int i = 0; i < n; i++) {
            int fd = (int)(events[i].data.u64 >> 32);
            int waiting = (int)(uint32_t)events[i].data.u64;
            if (HTTPAdmissionWaitingSocket(server->admission, waiting) == fd && !server->looked[waiting].whole &&
                look_at(server, waiting, fd))
                HTTPAdmissionWhole(server->admission, waiting);
        }
    } while (n == 64);
}

static int receive_error(ssize_t n)
{
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

static void receive_head(HTTPReader *connection)
{
    size_t asked = (size_t)(HTTP_HEADER_SIZE - connection->headerLength);
    ssize_t n = recv(connection->socket, connection->header + connection->headerLength, asked, MSG_DONTWAIT);
    if (receive_error(n)) {
        HTTPReaderClose(connection);
        return;
    }
    if (n < 0)
        return;
    /* A stream socket fills a read while it holds more. */
    connection->inputEmpty = (size_t)n < asked;
    connection->headerLength += (int)n;
    head_arrived(connection);
}

/* What the header buffer holds: a whole head starts the request. */
static void head_arrived(HTTPReader *connection)
{
    if (connection->headerLength < 4)
        return;
    char *end = HTTPFindHeadEnd(connection->header, connection->headerLength);
    if (!end) {
        if (connection->headerLength >= HTTP_HEADER_SIZE)
            HTTPSendError(connection, 400, "Bad Request", 1);
        return;
    }
    int headLength = (int)(end - connection->header) + 4;
    connection->request = HTTPPacketParse(connection->header, 0, headLength);
    if (!connection->request) {
        HTTPSendError(connection, 400, "Bad Request", 1);
        return;
    }
    size_t length;
    int framing = content_length(connection->request, &length);
    if (framing == -1) {
        HTTPSendError(connection, 400, "Bad Request", 1);
        return;
    }
    if (framing == -2) {
        HTTPSendError(connection, 413, "Request Entity Too Large", 1);
        return;
    }
    int available = connection->headerLength - headLength;
    if (length == 0) {
        complete_request(connection, NULL, 0);
    } else if ((size_t)available >= length) {
        char *body = connection->header + headLength;
        body[length] = '\0'; /* the buffer has a byte to spare after its 2048 */
        complete_request(connection, body, (int)length);
    } else {
        connection->body = malloc(length + 1);
        if (!connection->body) {
            HTTPReaderClose(connection);
            return;
        }
        memcpy(connection->body, connection->header + headLength, (size_t)available);
        connection->bodyExpected = (int)length;
        connection->bodyReceived = available;
        /* The head arrived in time; the body has a few seconds of its own,
         * so a peer trickling it cannot hold the slot to the deadline. */
        LifetimeRemove(connection->server->lifetime, connection);
        LifetimeAdd(connection->server->lifetime, connection, HTTP_BODY_TIMEOUT, body_timer_expired, NULL);
    }
}

static void receive_body(HTTPReader *connection)
{
    ssize_t n = recv(connection->socket, connection->body + connection->bodyReceived,
                     (size_t)(connection->bodyExpected - connection->bodyReceived), MSG_DONTWAIT);
    if (receive_error(n)) {
        HTTPReaderClose(connection);
        return;
    }
    if (n < 0)
        return;
    connection->inputEmpty = 0; /* the read asked for no more than the body */
    connection->bodyReceived += (int)n;
    if (connection->bodyReceived == connection->bodyExpected) {
        connection->body[connection->bodyExpected] = '\0';
        complete_request(connection, connection->body, connection->bodyExpected);
    }
}

/* Input after an answered request, read and dropped until the close. */
static void discard_input(HTTPReader *connection)
{
    char scratch[4096];
    ssize_t n = recv(connection->socket, scratch, sizeof(scratch), MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return;
    if (n <= 0 || (connection->lingerLeft -= (int)n) <= 0)
        HTTPReaderClose(connection);
}

/* A dispatched request that waits for its answer: notice the peer leaving,
 * drop anything it sends after the request. */
static void watch_waiting(HTTPReader *connection)
{
    char scratch[512];
    ssize_t n = recv(connection->socket, scratch, sizeof(scratch), MSG_DONTWAIT);
    if (receive_error(n))
        HTTPReaderClose(connection);
}

static void http_pre_select(void *module, fd_set *readset, fd_set *writeset, fd_set *errorset,
                            int *blocktime)
{
    HTTPServer *server = module;
    for (int i = 0; i < server->readerCount; i++) {
        if (server->readers[i].socket == -1)
            remove_timers(&server->readers[i]); /* closed by a handler outside the loop's view */
    }
    /* Slots are taken after select, once what their peers sent is read. */
    long long wake = serve_waiting(server, 0);
    long long held = place_held(server);
    if (held >= 0 && (wake < 0 || held < wake))
        wake = held;
    for (int i = 0; i < server->readerCount; i++) {
        HTTPReader *connection = &server->readers[i];
        if (connection->socket == -1)
            continue;
        /* An answer going out waits for room, not for input. */
        if (output_pending(connection)) {
            ChainWatch(connection->socket, writeset);
            continue;
        }
        ChainWatch(connection->socket, readset);
        if (!connection->complete && !connection->lingering)
            ChainWatch(connection->socket, errorset);
    }
    /* Watched with the slots full too: a waiting connection's host decides
     * whether it may take a slot, and that is known only once accepted.
     * After closes at accept, only once a place frees or the pause ends. */
    long long paused = HTTPAdmissionFull(server->admission) || server->outOfDescriptors
                           ? server->acceptPausedUntilMs - ChainMonotonicMs()
                           : 0;
    if (paused <= 0)
        server->outOfDescriptors = 0;
    if (server->heldSocket >= 0) {
        /* The listen queue holds the rest until a place frees. */
    } else if (paused > 0) {
        if (wake < 0 || paused < wake)
            wake = paused;
    } else {
        ChainWatch(server->listenSocket, readset);
    }
    if (wake >= 0 && server->wakeTimer >= 0) {
        arm_wake_timer(server, wake);
        ChainWatch(server->wakeTimer, readset);
    }
    if (server->arrivals >= 0 && HTTPAdmissionWaitingCount(server->admission) > 0)
        ChainWatch(server->arrivals, readset);
    if (HTTPAdmissionFreeSlot(server->admission) < 0 && *blocktime > 1)
        *blocktime = 1;
}

static void serve_ready(HTTPServer *server, fd_set *readset, fd_set *writeset, fd_set *errorset)
{
    /* Readiness seen by select belongs to the sockets it watched, not to ones
     * given a slot in this pass that may reuse a closed descriptor's number. */
    int *watched = server->watched;
    for (int i = 0; i < server->readerCount; i++)
        watched[i] = server->readers[i].socket;
    if (server->wakeTimer >= 0 && FD_ISSET(server->wakeTimer, readset)) {
        uint64_t expirations;
        if (read(server->wakeTimer, &expirations, sizeof(expirations)) < 0)
            log_debug("HTTP wake timer: %s", strerror(errno));
    }
    if (FD_ISSET(server->listenSocket, readset))
        accept_connections(server);
    if (server->arrivals >= 0 && FD_ISSET(server->arrivals, readset))
        look_at_arrivals(server);
    for (int i = 0; i < server->readerCount; i++) {
        HTTPReader *connection = &server->readers[i];
        int fd = connection->socket;
        if (fd == -1 || fd != watched[i])
            continue;
        if (output_pending(connection)) {
            if (FD_ISSET(fd, writeset))
                send_output(connection);
        } else if (connection->lingering) {
            if (FD_ISSET(fd, readset))
                discard_input(connection);
        } else if (FD_ISSET(fd, errorset) && !connection->complete) {
            HTTPReaderClose(connection);
        } else if (FD_ISSET(fd, readset)) {
            if (connection->complete)
                watch_waiting(connection);
            else if (connection->request)
                receive_body(connection);
            else
                receive_head(connection);
        }
    }
}

static void http_post_select(void *module, int slct, fd_set *readset, fd_set *writeset,
                             fd_set *errorset)
{
    HTTPServer *server = module;
    if (slct > 0)
        serve_ready(server, readset, writeset, errorset);
    serve_waiting(server, 1);
    place_held(server);
}

static void http_destroy(void *module)
{
    HTTPServer *server = module;
    for (int i = 0; i < server->readerCount; i++) {
        HTTPReader *connection = &server->readers[i];
        if (connection->socket >= 0)
            close(connection->socket);
        connection->socket = -1;
        reset_slot(connection);
    }
    free(server->watched);
    free(server->freeReaders);
    free(server->readers);
    free(server->looked);
    HTTPAdmissionDestroy(server->admission);
    server->admission = NULL;
    if (server->listenSocket >= 0)
        close(server->listenSocket);
    if (server->wakeTimer >= 0)
        close(server->wakeTimer);
    if (server->arrivals >= 0)
        close(server->arrivals);
    if (server->heldSocket >= 0)
        close(server->heldSocket);
}

static int open_listen_socket(int port, int *boundPort)
{
    int fd = -1;
    if (port != 0) {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (!ChainAcceptDescriptor(fd))
            return -1;
        int on = 1;
        if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) < 0) {
            log_printf(LOG_ERR, "Setting SockOpt SO_REUSEADDR failed (HTTP)");
            close(fd);
            return -1;
        }
        struct sockaddr_in addr = {.sin_family = AF_INET, .sin_addr.s_addr = htonl(INADDR_ANY)};
        addr.sin_port = htons((uint16_t)port);
        if (port < 0 || port > 65535 || bind(fd, (struct sockaddr *)&addr, sizeof(addr)) < 0) {
            log_printf(LOG_ERR, "WebSocket bind failed");
            close(fd);
            return -1;
        }
        *boundPort = port;
    } else {
        *boundPort = OpenStreamSocket(htonl(INADDR_ANY), &fd);
        if (*boundPort < 0 || fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) < 0) {
            log_printf(LOG_ERR, "WebSocket bind failed");
            if (fd >= 0)
                close(fd);
            return -1;
        }
    }
    /* Connections are taken off this queue into the slots and the waiting
     * list at every pass, but a burst, or those that come while the socket
     * rests after closes at accept, wait here; a short queue would drop
     * their SYNs, which cost a second each. */
    if (listen(fd, SOMAXCONN) < 0) {
        log_printf(LOG_ERR, "WebSocket listen failed");
        close(fd);
        return -1;
    }
    return fd;
}

/* Waiting and dispatched connections hold descriptors select must carry:
 * the list has at most half of those the process may open below
 * FD_SETSIZE, the rest kept for the slots, the dispatched set and
 * everything else the process opens. */
static long descriptor_budget(void)
{
    long budget = FD_SETSIZE;
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
        limit.rlim_cur < (rlim_t)budget)
        budget = (long)limit.rlim_cur;
    return budget;
}

static int wait_places(long budget)
{
    long places = budget / 2 - HTTP_SLOT_COUNT;
    if (places > HTTP_WAIT_COUNT)
        places = HTTP_WAIT_COUNT;
    return places < 1 ? 1 : (int)places;
}

/* A dispatched connection may hold a file's descriptor too: the set has at
 * most an eighth of the budget, a quarter with its files. */
static int dispatched_places(long budget)
{
    long places = budget / 8;
    if (places > HTTP_DISPATCHED_COUNT)
        places = HTTP_DISPATCHED_COUNT;
    return places < 1 ? 1 : (int)places;
}

HTTPServer *HTTPServerCreate(Chain *chain, Lifetime *lifetime, int port, const ServerConfig *config,
                             const HTTPServerOps *ops, void *owner, void *user)
{
    HTTPServer *server = calloc(1, sizeof(*server));
    if (!server)
        goto err_server;
    server->listenSocket = open_listen_socket(port, &server->port);
    if (server->listenSocket < 0)
        goto err_listen;
    if (!lifetime)
        lifetime = LifetimeCreate(chain);
    if (!lifetime)
        goto err_lifetime;
    long budget = descriptor_budget();
    int dispatched = dispatched_places(budget);
    server->readerCount = HTTP_SLOT_COUNT + dispatched;
    server->readers = calloc((size_t)server->readerCount, sizeof(server->readers[0]));
    server->freeReaders = calloc((size_t)server->readerCount, sizeof(server->freeReaders[0]));
    server->watched = calloc((size_t)server->readerCount, sizeof(server->watched[0]));
    if (!server->readers || !server->freeReaders || !server->watched)
        goto err_readers;
    HTTPDispatchBounds bounds = {dispatched, dispatched < HTTP_DISPATCHED_HOST_COUNT ? dispatched
                                                                                   : HTTP_DISPATCHED_HOST_COUNT,
                                 HTTP_DISPATCHED_BYTES, HTTP_DISPATCHED_HOST_BYTES};
    server->admission = HTTPAdmissionCreate(HTTP_SLOT_COUNT, wait_places(budget), server->readerCount, &bounds);
    server->looked = calloc((size_t)wait_places(budget), sizeof(server->looked[0]));
    if (!server->admission || !server->looked)
        goto err_readers;
    server->head.PreSelect = http_pre_select;
    server->head.PostSelect = http_post_select;
    server->head.Destroy = http_destroy;
    server->chain = chain;
    server->lifetime = lifetime;
    server->config = config;
    server->ops = ops ? ops : &no_ops;
    server->owner = owner;
    server->user = user;
    server->deadline = HTTP_CONNECTION_DEADLINE;
    server->sendTimeout = HTTP_SEND_TIMEOUT;
    /* Without it, a slot to take or the listen socket is looked at again on
     * the loop's next pass. */
    server->wakeTimer = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (server->wakeTimer >= 0 && !ChainAcceptDescriptor(server->wakeTimer))
        server->wakeTimer = -1;
    /* Without it, every waiting connection is taken for one whose request
     * is still arriving. */
    server->heldSocket = -1;
    server->arrivals = epoll_create1(EPOLL_CLOEXEC);
    if (server->arrivals >= 0 && !ChainAcceptDescriptor(server->arrivals))
        server->arrivals = -1;
    for (int i = 0; i < server->readerCount; i++) {
        HTTPReader *connection = &server->readers[i];
        connection->socket = -1;
        connection->server = server;
        connection->outputFile = -1;
        connection->slot = -1;
        connection->id = i;
        /* The first taken is reader 0. */
        server->freeReaders[server->freeCount++] = server->readerCount - 1 - i;
    }
    ChainAddModule(chain, server);
    return server;

err_readers:
    HTTPAdmissionDestroy(server->admission);
    free(server->looked);
    free(server->watched);
    free(server->freeReaders);
    free(server->readers);
err_lifetime:
    close(server->listenSocket);
err_listen:
    free(server);
err_server:
    return NULL;
}

int HTTPServerGetPort(const HTTPServer *server)
{
    return server->port;
}

void *HTTPServerGetOwner(const HTTPServer *server)
{
    return server->owner;
}

void HTTPServerSetDeadline(HTTPServer *server, int seconds)
{
    server->deadline = seconds;
}

void HTTPServerSetSendTimeout(HTTPServer *server, int seconds)
{
    server->sendTimeout = seconds;
}

void HTTPServerSetWaitPlaces(HTTPServer *server, int places)
{
    HTTPAdmissionSetPlaces(server->admission, places);
}

void HTTPServerSetDispatchBounds(HTTPServer *server, int connections, int hostConnections, size_t bytes,
                                 size_t hostBytes)
{
    HTTPDispatchBounds bounds = {connections, hostConnections, bytes, hostBytes};
    HTTPAdmissionSetBounds(server->admission, &bounds);
}
