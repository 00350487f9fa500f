/* The server side of the device's HTTP port: the listen socket, five
 * connection slots for requests being read and handled, the set of
 * dispatched connections (answers going out, requests waiting for their
 * handler), request reading and dispatch, and the response senders every
 * handler uses. Every answer closes its connection; sending one never
 * blocks the loop. */
#ifndef UPNP_HTTP_SERVER_H
#define UPNP_HTTP_SERVER_H

#include <stddef.h>
#include <stdint.h>

#include "UPnPChain.h"
#include "UPnPConfig.h"
#include "UPnPHttp.h"

#ifdef __cplusplus
extern "C" {
#endif

#define HTTP_SLOT_COUNT 5
#define HTTP_HEADER_SIZE 2048
#define HTTP_HEAD_TIMEOUT 3         /* seconds for a whole request head */
/* Connections accepted while every slot is held wait unread, in a list of
 * this many places at most: a burst of a busy LAN waits rather than being
 * closed. The list gets fewer places when half the descriptors the process
 * may open (and select can carry) do not cover it. While the list is full,
 * a new connection takes the place of the newest waiting connection of the
 * host with the most waiting when its own host has at least two fewer, or
 * of the host served most among those with one more waiting when its own
 * host was served less; otherwise it is held (HTTP_HOLD_MS). */
#define HTTP_WAIT_COUNT 500
/* Hosts remembered, besides those with a connection here, with the slot
 * time they were given; the one served least is forgotten first. */
#define HTTP_HOST_MEMORY 256
/* A connection accepted while the list is full, that no waiting connection
 * gives way to, is held, and the listen socket is not read meanwhile (the
 * kernel's queue holds the rest of a burst), until a place frees. One whose
 * request has not come whole by the time it has been silent this long
 * since it last sent anything (or since it was made) is closed at accept:
 * a host reconnecting idle connections as fast as they are closed cannot
 * keep the queue behind it, and other hosts, out. */
#define HTTP_HOLD_MS 100
/* After a pass that closed connections at accept, the listen socket is read
 * again only once this pause is over or a place in the list frees, so a
 * host reconnecting as fast as it is closed cannot keep the loop busy. */
#define HTTP_ACCEPT_PAUSE_MS 50
/* A slot without a whole request (head and body), held this long by a host
 * with two slots more than a waiting connection's host has, goes to that
 * connection. */
#define HTTP_TAKE_AFTER_MS 1000
#define HTTP_BODY_TIMEOUT 5         /* seconds for the body after the head */
#define HTTP_CONNECTION_DEADLINE 30 /* seconds a connection may take in all before its answer */
#define HTTP_MAX_BODY 65536         /* larger request bodies are answered 413 */
/* An answer goes out as its peer takes it, the loop never waiting on the
 * peer; a peer that takes none of it for this many seconds is cut off.
 * A sending connection holds no slot, so the wait is as long as a slow
 * reader's kernel may keep its window closed while the reader reads. */
#define HTTP_SEND_TIMEOUT 60
/* After an answer to a request not read whole (or with more input unread),
 * the sending side is shut and what the peer still sends is read and
 * dropped for up to this many seconds and bytes before the close, so the
 * close does not reset the connection over the answer. */
#define HTTP_LINGER_TIME 2
#define HTTP_LINGER_BYTES 65536
/* Once its request has been read and dispatched (its answer going out, or
 * the request waiting for its handler), a connection leaves its slot for
 * a set of its own, served by the same loop: at most this many in all
 * (fewer when an eighth of the descriptors the process may open below
 * FD_SETSIZE is fewer) and per host, holding at most this many bytes of
 * answers in all and per host. A connection that would pass a bound makes
 * the host with the most there (its own host at the host's bound) give way
 * its oldest connection: an answer going out is cut with a reset, a request
 * waiting for its handler is answered {"ErrorCode":-1}. */
#define HTTP_DISPATCHED_COUNT 128
#define HTTP_DISPATCHED_HOST_COUNT 32
#define HTTP_DISPATCHED_BYTES ((size_t)64 << 20)
#define HTTP_DISPATCHED_HOST_BYTES ((size_t)16 << 20)
#define HTTP_SERVER_HEADER "POSIX, UPnP/1.0, Morvane/1.0"
#define HTTP_MAX_ORIGIN 255         /* longer Origin values are never allowed */
#define HTTP_ANSWER_HEAD_SIZE 1024  /* room for the longest head of an answer */

typedef struct HTTPServer HTTPServer;

/* One connection: in a slot while its request is read and handled, then
 * in the dispatched set until it closes. */
typedef struct HTTPReader {
    char header[HTTP_HEADER_SIZE + 1];
    int headerLength;
    HTTPPacket *request;
    char *body;       /* only when the body did not come with the head */
    int bodyExpected;
    int bodyReceived;
    int complete;
    int socket;       /* -1 without a connection */
    HTTPServer *server;
    int id;           /* of the server's readers */
    int slot;         /* the slot it holds, or -1 */
    int dispatched;   /* in the dispatched set */
    int closing;      /* answered as it closes: it joins no set, nobody gives way */
    int inputEmpty;   /* this pass's read found the socket empty */
    char peer[33];
    uint32_t peerAddress; /* network order */
    /* Counts the connections the reader has carried, so a handler that
     * answers later can tell its connection from a newer one. */
    unsigned int generation;
    int timersArmed;
    char deadlineKey; /* its address keys the connection's overall deadline */
    /* The Origin its answers allow, or null (set by the web API). */
    char *allowOrigin;
    /* The answer going out, as the peer takes it, the connection watched
     * for writing: its head, kept here; its body, from the buffer the sender
     * composed it in (or what the socket did not take of it at once); then
     * the rest of a file, a piece at a time through that buffer. */
    char answerHead[HTTP_ANSWER_HEAD_SIZE];
    size_t answerHeadLength;
    size_t answerHeadSent;
    char *output;
    size_t outputLength;
    size_t outputSent;
    size_t outputHeld; /* bytes of memory output holds */
    int outputLent;    /* output is the sender's, for the first send only */
    int outputFile; /* -1 without one */
    long long fileLeft;
    int closeAfterOutput; /* the answer ends the connection */
    long long queuedBytes;  /* handed to the kernel since the connection began */
    long long takenBytes;   /* of those, acknowledged by the peer */
    long long progressMs;   /* monotonic clock, when the peer last took some */
    int sendCheckArmed;
    char sendKey;  /* its address keys the check of the peer's progress */
    int lingering; /* the answer is out; input is read and dropped until the close */
    int lingerLeft;
} HTTPReader;

/* What the owner of the port serves; absent slots mean "nothing here". */
typedef struct HTTPServerOps {
    /* GET "/" (name "") or "/" + name: a text/xml document, or null. */
    const char *(*document)(void *owner, const char *name, int *length);
    void (*post)(HTTPReader *connection, HTTPPacket *request);
    void (*subscribe)(HTTPReader *connection, HTTPPacket *request);
    void (*unsubscribe)(HTTPReader *connection, HTTPPacket *request);
    /* Any other GET; 1 when it took the request (it answers now or later). */
    int (*web)(HTTPReader *connection, HTTPPacket *request);
} HTTPServerOps;

/* Listens on 0.0.0.0 and port (0: a random port 50000-64999). The lifetime
 * carries the connection timers; null makes one of the server's own. Icons
 * of config are served at "/" + their URL name. */
HTTPServer *HTTPServerCreate(Chain *chain, Lifetime *lifetime, int port, const ServerConfig *config,
                             const HTTPServerOps *ops, void *owner, void *user);
int HTTPServerGetPort(const HTTPServer *server);
void *HTTPServerGetOwner(const HTTPServer *server);
/* Overall seconds a connection may take before its answer starts
 * (HTTP_CONNECTION_DEADLINE). */
void HTTPServerSetDeadline(HTTPServer *server, int seconds);
/* Seconds an answer may go without the peer taking any of it
 * (HTTP_SEND_TIMEOUT). */
void HTTPServerSetSendTimeout(HTTPServer *server, int seconds);
/* Places in the waiting list, at most the ones it was created with (for
 * tests that fill it); before the loop runs. */
void HTTPServerSetWaitPlaces(HTTPServer *server, int places);
/* Narrower bounds of the dispatched set (for tests); a bound below 1 stays
 * as it was. Before the loop runs. */
void HTTPServerSetDispatchBounds(HTTPServer *server, int connections, int hostConnections, size_t bytes,
                                 size_t hostBytes);

/* The server object (user) of the stack that owns the connection. */
void *UPnPGetServer(const HTTPReader *connection);
void UPnPProcessHTTPPacket(HTTPPacket *request, HTTPReader *connection);

/* Closes the connection at once (dropping any answer not yet sent) and
 * frees its slot, or its place among the dispatched ones. */
void HTTPReaderClose(HTTPReader *connection);

/* The senders send from the caller's buffer what the socket takes at once
 * and keep a copy of the rest, which goes out as the peer reads; with
 * closeAfter the connection closes once all is out. 0 when the answer is
 * sent or queued, -1 when the connection is gone or already has its final
 * answer. */
int HTTPSendGenericResponse(HTTPReader *connection, int status, const char *reason,
                            const char *contentType, const char *body, size_t bodyLength,
                            int closeAfter);
/* The same with the body taken over (malloc'd): it goes out from there and
 * is freed once sent, or at once when it cannot be. */
int HTTPSendResponseTaking(HTTPReader *connection, int status, const char *reason, const char *contentType,
                           char *body, size_t bodyLength, int closeAfter);
int HTTPSendOKResponse(HTTPReader *connection, const char *contentType, const char *body,
                       size_t bodyLength, int closeAfter);
int HTTPSendError(HTTPReader *connection, int status, const char *reason, int closeAfter);
int HTTPSendFile(HTTPReader *connection, const char *path, const char *contentType, int closeAfter);
int HTTPSendJSONResponse(HTTPReader *connection, const char *body, int closeAfter);
/* The body taken over (null: "[]"). */
int HTTPSendJSONTaking(HTTPReader *connection, char *body, int closeAfter);
int HTTPSendJSONErrorCode(HTTPReader *connection, int errorCode, int closeAfter);
int HTTPSendSIDResponse(HTTPReader *connection, const char *sid, long timeout, int closeAfter);

#define HTTP_CONTENT_TYPE_XML "text/xml; charset=\"utf-8\""
#define HTTP_CONTENT_TYPE_JSON "application/json; charset=\"utf-8\""

#ifdef __cplusplus
}
#endif

#endif
