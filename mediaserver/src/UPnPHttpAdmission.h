/* Who gets one of the HTTP port's connection slots, and a place in its
 * waiting list: connections accepted while every slot is held wait here
 * unread, and what each host was served decides which of them a slot that
 * frees goes to, whether a held slot is taken for one, and which gives way
 * when the list is full. The server does the connections' I/O and tells
 * this what happens to its slots. */
#ifndef UPNP_HTTP_ADMISSION_H
#define UPNP_HTTP_ADMISSION_H

#include <netinet/in.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct HTTPAdmission HTTPAdmission;

/* An accepted connection that waits for a slot. */
typedef struct HTTPWaiting {
    int socket;
    struct sockaddr_in peer;
} HTTPWaiting;

/* For slots numbered 0 to slots - 1 and a list of places (at most
 * HTTP_WAIT_COUNT); null without memory. */
HTTPAdmission *HTTPAdmissionCreate(int slots, int places);
/* Closes the waiting connections. */
void HTTPAdmissionDestroy(HTTPAdmission *admission);
/* Fewer places (for tests), never more than it was created with. */
void HTTPAdmissionSetPlaces(HTTPAdmission *admission, int places);
int HTTPAdmissionPlaces(const HTTPAdmission *admission);
int HTTPAdmissionWaitingCount(const HTTPAdmission *admission);
int HTTPAdmissionFull(const HTTPAdmission *admission);

/* A connection accepted while no slot is free (or others wait already)
 * goes to the end of the list; 1 when it waits, 0 when it was closed at
 * accept (the list full, and no waiting connection gives way to it). */
int HTTPAdmissionQueue(HTTPAdmission *admission, int fd, const struct sockaddr_in *peer);

/* The slot is held from now by a connection of address (network order). */
void HTTPAdmissionGrant(HTTPAdmission *admission, int slot, uint32_t address, long long nowMs);
/* Its whole request came: the slot is its handler's and is never taken. */
void HTTPAdmissionWhole(HTTPAdmission *admission, int slot);
/* The slot's connection ended: its time goes to its host. */
void HTTPAdmissionRelease(HTTPAdmission *admission, int slot, long long nowMs);
/* The first slot no connection holds, or -1. */
int HTTPAdmissionFreeSlot(const HTTPAdmission *admission);

/* The waiting connection to serve next and the slot it gets: 1 with
 * *waiting and *slot set, *take when the slot is first to be taken from
 * the connection holding it; 0 when none is to be served now, *waitMs then
 * the milliseconds until a slot may be taken, or -1. */
int HTTPAdmissionNext(HTTPAdmission *admission, long long nowMs, int *waiting, int *slot, int *take,
                      long long *waitMs);
/* Where that connection comes from. */
const struct sockaddr_in *HTTPAdmissionWaitingPeer(const HTTPAdmission *admission, int waiting);
/* Takes that connection (the handle of HTTPAdmissionNext) off the list. */
HTTPWaiting HTTPAdmissionTake(HTTPAdmission *admission, int waiting);

#ifdef __cplusplus
}
#endif

#endif
