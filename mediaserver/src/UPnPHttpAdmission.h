/* Who gets one of the HTTP port's connection slots, a place in its
 * waiting list, or one in its set of dispatched connections: connections
 * accepted while every slot is held wait here unread, and what each host
 * was served decides which of them a slot that frees goes to, whether a
 * held slot is taken for one, and which gives way when the list is full.
 * A connection whose request was read and dispatched (its answer going
 * out, or the request waiting for its handler) leaves its slot for the
 * dispatched set; at its bounds, the host with the most there gives way
 * its oldest. The server does the connections' I/O and tells this what
 * happens to its slots and its dispatched connections. */
#ifndef UPNP_HTTP_ADMISSION_H
#define UPNP_HTTP_ADMISSION_H

#include <netinet/in.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct HTTPAdmission HTTPAdmission;

/* An accepted connection that waits for a slot. */
typedef struct HTTPWaiting {
    int socket;
    struct sockaddr_in peer;
    int whole; /* its whole request has come (HTTPAdmissionWhole) */
} HTTPWaiting;

/* The dispatched set's bounds: connections in all and per host, and bytes
 * of answers held for them in all and per host. */
typedef struct HTTPDispatchBounds {
    int connections;
    int hostConnections;
    size_t bytes;
    size_t hostBytes;
} HTTPDispatchBounds;

/* For slots numbered 0 to slots - 1, a list of places (at most
 * HTTP_WAIT_COUNT) and dispatched connections with ids 0 to
 * dispatchedIds - 1; null without memory. */
HTTPAdmission *HTTPAdmissionCreate(int slots, int places, int dispatchedIds, const HTTPDispatchBounds *bounds);
/* Closes the waiting connections. */
void HTTPAdmissionDestroy(HTTPAdmission *admission);
/* Fewer places (for tests), never more than it was created with. */
void HTTPAdmissionSetPlaces(HTTPAdmission *admission, int places);
int HTTPAdmissionPlaces(const HTTPAdmission *admission);
int HTTPAdmissionWaitingCount(const HTTPAdmission *admission);
int HTTPAdmissionFull(const HTTPAdmission *admission);
/* Connections of address (network order) in the list. */
int HTTPAdmissionWaitingOf(const HTTPAdmission *admission, uint32_t address);

/* A connection accepted while no slot is free (or others wait already)
 * goes to the end of the list: its handle (0 or more) when it waits, -1
 * when it does not (the list full, and no waiting connection gives way to
 * it), the caller then keeping fd. */
int HTTPAdmissionQueue(HTTPAdmission *admission, int fd, const struct sockaddr_in *peer);
/* The waiting connection's whole request is in its socket: a free slot
 * goes to such a connection before any whose request is still coming. */
void HTTPAdmissionWhole(HTTPAdmission *admission, int waiting);
/* The socket of a waiting connection, or -1 when the handle holds none. */
int HTTPAdmissionWaitingSocket(const HTTPAdmission *admission, int waiting);

/* The slot is held from now by a connection of address (network order). */
void HTTPAdmissionGrant(HTTPAdmission *admission, int slot, uint32_t address, long long nowMs);
/* The slot's connection ended: its time goes to its host. */
void HTTPAdmissionRelease(HTTPAdmission *admission, int slot, long long nowMs);
/* The first slot no connection holds, or -1. */
int HTTPAdmissionFreeSlot(const HTTPAdmission *admission);

/* The waiting connection to serve next and the slot it gets (of the
 * hosts' rules, first among whole requests when a slot is free): 1 with
 * *waiting and *slot set, *take when the slot is first to be taken from
 * the connection holding it; 0 when none is to be served now, *waitMs then
 * the milliseconds until a slot may be taken, or -1. */
int HTTPAdmissionNext(HTTPAdmission *admission, long long nowMs, int *waiting, int *slot, int *take,
                      long long *waitMs);
/* Where that connection comes from. */
const struct sockaddr_in *HTTPAdmissionWaitingPeer(const HTTPAdmission *admission, int waiting);
/* Takes that connection (the handle of HTTPAdmissionNext) off the list. */
HTTPWaiting HTTPAdmissionTake(HTTPAdmission *admission, int waiting);

/* Narrower bounds (for tests), never wider than at creation; a bound
 * below 1 is left as it was. */
void HTTPAdmissionSetBounds(HTTPAdmission *admission, const HTTPDispatchBounds *bounds);
/* The dispatched connection that must give way before one more of address
 * joins the set, or -1: at the host's bound, its own oldest; at the bound
 * in all, the oldest of the host with the most there. */
int HTTPAdmissionRoomFor(const HTTPAdmission *admission, uint32_t address);
/* Connection id, of address, joins the set (holding no bytes yet). */
void HTTPAdmissionDispatch(HTTPAdmission *admission, int id, uint32_t address);
/* The dispatched connection that must give way before id holds `bytes`
 * (more than it did), or -1: at its host's bound, the oldest of the host's
 * connections that hold any, id among them; at the bound in all, that of
 * the host holding the most. */
int HTTPAdmissionRoomForBytes(const HTTPAdmission *admission, int id, size_t bytes);
void HTTPAdmissionHold(HTTPAdmission *admission, int id, size_t bytes);
/* Connection id leaves the set. */
void HTTPAdmissionLeave(HTTPAdmission *admission, int id);

#ifdef __cplusplus
}
#endif

#endif
