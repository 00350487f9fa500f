/* Admission to the HTTP port's slots: the waiting list, the host records
 * and the rules that order them. Choosing whom a slot goes to costs a look
 * at the first of a queue of hosts, not a pass over the list. */
#include "UPnPHttpAdmission.h"
#include "UPnPHttpServer.h"
#include "UtilsLog.h"

#include <arpa/inet.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* Accepted while every slot was held; nothing is read until it has one. */
typedef struct WaitingConnection {
    int socket; /* -1: a free place */
    struct sockaddr_in peer;
    int host;                 /* its host's record */
    unsigned long long order; /* of arrival */
    int older, newer;         /* the list, in order of arrival (-1 at its ends) */
    int hostOlder, hostNewer; /* its host's connections in the list */
} WaitingConnection;

/* What a host was served: the milliseconds its connections held slots,
 * halved every SERVED_HALF_LIFE_MS, so a host given long slots lately ranks
 * after one given short ones or none for a while. Kept as log2 of that
 * time at the clock's zero (see HTTPAdmissionRelease): hosts then rank
 * alike whenever they are compared, and the rank changes only when a slot
 * of the host ends. Kept past the host's connections: one that reconnects
 * is not taken for a newcomer. */
typedef struct HostRecord {
    uint32_t address;
    int waiting;          /* its connections in the list */
    int held;             /* slots its connections hold */
    double served;        /* -HUGE_VAL: never given a slot */
    int oldest, newest;   /* its connections in the list (-1: none) */
    int queued;           /* its place in the queue of hosts, -1 while none of it waits */
    int hashNext;         /* the next record in its hash bucket, or -1 */
} HostRecord;

#define SERVED_HALF_LIFE_MS 60000.0
#define HOST_BUCKETS 1024 /* a power of two */

/* A slot as admission sees it. */
typedef struct SlotRecord {
    int held;
    int whole; /* its request came whole */
    int host;  /* its host's record, or -1 */
    uint32_t address;
    unsigned long long grantOrder; /* a host's oldest slot is taken first */
    long long grantedMs;           /* monotonic clock, when the connection got the slot */
} SlotRecord;

struct HTTPAdmission {
    int slotCount;
    SlotRecord *slots;
    unsigned long long granted;
    WaitingConnection *waiting;
    int oldest, newest; /* of the list */
    int freePlace;      /* a free entry of waiting, linked through newer */
    int waitingCount;
    unsigned long long arrivals;
    int places;
    int placesMax;
    /* Every host with a connection here has a record, and some more. */
    HostRecord *hosts;
    int hostCount;
    int hostMax;
    int buckets[HOST_BUCKETS];
    /* The hosts with connections waiting, a heap ordered as next_host. */
    int *queue;
    int queueCount;
};

/* ---- the queue of hosts ---- */

/* Whether host a comes before host b: the one holding the fewest slots,
 * then the one served least (a host never given a slot first), then the
 * one whose oldest waiting connection came first. */
static int comes_before(const HTTPAdmission *admission, int a, int b)
{
    const HostRecord *x = &admission->hosts[a], *y = &admission->hosts[b];
    if (x->held != y->held)
        return x->held < y->held;
    if (x->served != y->served)
        return x->served < y->served;
    return admission->waiting[x->oldest].order < admission->waiting[y->oldest].order;
}

static void queue_put(HTTPAdmission *admission, int at, int host)
{
    admission->queue[at] = host;
    admission->hosts[host].queued = at;
}

static void queue_sift(HTTPAdmission *admission, int at)
{
    int host = admission->queue[at];
    while (at > 0 && comes_before(admission, host, admission->queue[(at - 1) / 2])) {
        queue_put(admission, at, admission->queue[(at - 1) / 2]);
        at = (at - 1) / 2;
    }
    for (;;) {
        int child = 2 * at + 1;
        if (child >= admission->queueCount)
            break;
        if (child + 1 < admission->queueCount &&
            comes_before(admission, admission->queue[child + 1], admission->queue[child]))
            child++;
        if (!comes_before(admission, admission->queue[child], host))
            break;
        queue_put(admission, at, admission->queue[child]);
        at = child;
    }
    queue_put(admission, at, host);
}

/* After a change of the host's slots, service or oldest connection. */
static void queue_update(HTTPAdmission *admission, int host)
{
    HostRecord *record = &admission->hosts[host];
    if (record->waiting > 0 && record->queued < 0) {
        queue_put(admission, admission->queueCount++, host);
        queue_sift(admission, record->queued);
    } else if (record->waiting == 0 && record->queued >= 0) {
        int at = record->queued;
        record->queued = -1;
        int last = admission->queue[--admission->queueCount];
        if (last != host) {
            queue_put(admission, at, last);
            queue_sift(admission, at);
        }
    } else if (record->queued >= 0) {
        queue_sift(admission, record->queued);
    }
}

/* ---- hosts ---- */

static unsigned bucket_of(uint32_t address)
{
    return (address * 2654435761u) >> 22; /* the top 10 bits */
}

static int find_host(const HTTPAdmission *admission, uint32_t address)
{
    for (int i = admission->buckets[bucket_of(address)]; i >= 0; i = admission->hosts[i].hashNext)
        if (admission->hosts[i].address == address)
            return i;
    return -1;
}

static void unhash_host(HTTPAdmission *admission, int index)
{
    for (int *link = &admission->buckets[bucket_of(admission->hosts[index].address)]; *link >= 0;
         link = &admission->hosts[*link].hashNext) {
        if (*link == index) {
            *link = admission->hosts[index].hashNext;
            return;
        }
    }
}

static int connections_waiting(const HTTPAdmission *admission, uint32_t address)
{
    int i = find_host(admission, address);
    return i >= 0 ? admission->hosts[i].waiting : 0;
}

/* -HUGE_VAL for a host never given a slot, or forgotten. */
static double served(const HTTPAdmission *admission, uint32_t address)
{
    int i = find_host(admission, address);
    return i >= 0 ? admission->hosts[i].served : -HUGE_VAL;
}

/* The record of address, made when missing; in a full table it takes the
 * place of the host served least of those with no connection here (there
 * is one: the table has more records than connections). -1 if none. */
static int host_record(HTTPAdmission *admission, uint32_t address)
{
    int index = find_host(admission, address);
    if (index >= 0)
        return index;
    if (admission->hostCount < admission->hostMax) {
        index = admission->hostCount++;
    } else {
        for (int i = 0; i < admission->hostMax; i++) {
            const HostRecord *host = &admission->hosts[i];
            if (host->waiting == 0 && host->held == 0 &&
                (index < 0 || host->served < admission->hosts[index].served))
                index = i;
        }
        if (index < 0)
            return -1;
        unhash_host(admission, index);
    }
    unsigned bucket = bucket_of(address);
    admission->hosts[index] = (HostRecord){.address = address,
                                           .served = -HUGE_VAL,
                                           .oldest = -1,
                                           .newest = -1,
                                           .queued = -1,
                                           .hashNext = admission->buckets[bucket]};
    admission->buckets[bucket] = index;
    return index;
}

/* ---- life of the record ---- */

HTTPAdmission *HTTPAdmissionCreate(int slots, int places)
{
    HTTPAdmission *admission = calloc(1, sizeof(*admission));
    if (!admission)
        goto err_admission;
    admission->slots = calloc((size_t)slots, sizeof(admission->slots[0]));
    if (!admission->slots)
        goto err_slots;
    admission->waiting = calloc((size_t)places, sizeof(admission->waiting[0]));
    if (!admission->waiting)
        goto err_waiting;
    admission->hostMax = slots + HTTP_WAIT_COUNT + HTTP_HOST_MEMORY;
    admission->hosts = calloc((size_t)admission->hostMax, sizeof(admission->hosts[0]));
    if (!admission->hosts)
        goto err_hosts;
    admission->queue = calloc((size_t)places, sizeof(admission->queue[0]));
    if (!admission->queue)
        goto err_queue;
    admission->slotCount = slots;
    for (int i = 0; i < slots; i++)
        admission->slots[i].host = -1;
    for (int i = 0; i < places; i++) {
        admission->waiting[i].socket = -1;
        admission->waiting[i].newer = i + 1 < places ? i + 1 : -1;
    }
    admission->freePlace = 0;
    admission->oldest = admission->newest = -1;
    for (int i = 0; i < HOST_BUCKETS; i++)
        admission->buckets[i] = -1;
    admission->places = admission->placesMax = places;
    return admission;

err_queue:
    free(admission->hosts);
err_hosts:
    free(admission->waiting);
err_waiting:
    free(admission->slots);
err_slots:
    free(admission);
err_admission:
    return NULL;
}

void HTTPAdmissionDestroy(HTTPAdmission *admission)
{
    if (!admission)
        return;
    for (int i = admission->oldest; i >= 0; i = admission->waiting[i].newer)
        close(admission->waiting[i].socket);
    free(admission->queue);
    free(admission->hosts);
    free(admission->waiting);
    free(admission->slots);
    free(admission);
}

void HTTPAdmissionSetPlaces(HTTPAdmission *admission, int places)
{
    if (places >= 1 && places < admission->placesMax)
        admission->places = places;
}

int HTTPAdmissionPlaces(const HTTPAdmission *admission)
{
    return admission->places;
}

int HTTPAdmissionWaitingCount(const HTTPAdmission *admission)
{
    return admission->waitingCount;
}

int HTTPAdmissionFull(const HTTPAdmission *admission)
{
    return admission->waitingCount >= admission->places;
}

/* ---- slots ---- */

void HTTPAdmissionGrant(HTTPAdmission *admission, int slot, uint32_t address, long long nowMs)
{
    SlotRecord *record = &admission->slots[slot];
    record->held = 1;
    record->whole = 0;
    record->address = address;
    record->grantOrder = ++admission->granted;
    record->grantedMs = nowMs;
    record->host = host_record(admission, address);
    if (record->host >= 0) {
        admission->hosts[record->host].held++;
        queue_update(admission, record->host);
    }
}

void HTTPAdmissionWhole(HTTPAdmission *admission, int slot)
{
    admission->slots[slot].whole = 1;
}

/* The slot's time goes to its host (a millisecond at least, so quick
 * requests count too): what the host was served until now, halved for each
 * half-life since, and this slot's time, seen from the clock's zero. */
void HTTPAdmissionRelease(HTTPAdmission *admission, int slot, long long nowMs)
{
    SlotRecord *record = &admission->slots[slot];
    int index = record->host;
    record->held = 0;
    record->host = -1;
    if (index < 0)
        return;
    double age = (double)nowMs / SERVED_HALF_LIFE_MS;
    double held = (double)(nowMs > record->grantedMs ? nowMs - record->grantedMs : 0) + 1;
    HostRecord *host = &admission->hosts[index];
    host->served = log2(exp2(host->served - age) + held) + age;
    host->held--;
    queue_update(admission, index);
}

int HTTPAdmissionFreeSlot(const HTTPAdmission *admission)
{
    for (int i = 0; i < admission->slotCount; i++)
        if (!admission->slots[i].held)
            return i;
    return -1;
}

/* ---- the waiting list ---- */

static void drop_waiting(HTTPAdmission *admission, int index)
{
    WaitingConnection *connection = &admission->waiting[index];
    HostRecord *host = &admission->hosts[connection->host];
    if (connection->older >= 0)
        admission->waiting[connection->older].newer = connection->newer;
    else
        admission->oldest = connection->newer;
    if (connection->newer >= 0)
        admission->waiting[connection->newer].older = connection->older;
    else
        admission->newest = connection->older;
    if (connection->hostOlder >= 0)
        admission->waiting[connection->hostOlder].hostNewer = connection->hostNewer;
    else
        host->oldest = connection->hostNewer;
    if (connection->hostNewer >= 0)
        admission->waiting[connection->hostNewer].hostOlder = connection->hostOlder;
    else
        host->newest = connection->hostOlder;
    host->waiting--;
    admission->waitingCount--;
    connection->socket = -1;
    connection->newer = admission->freePlace;
    admission->freePlace = index;
    queue_update(admission, connection->host);
}

/* With the list full, the waiting connection that gives way to one of
 * address, or -1: the newest of the host with the most waiting, when that
 * host has at least two more waiting than address; else the newest of the
 * host served most recently of those with one more waiting, when address
 * was served less. Each exchange narrows the gap between two hosts or
 * moves a place to a host served less without widening it, so hosts never
 * take places from each other in turn. */
static int waiting_to_give_way(const HTTPAdmission *admission, uint32_t address)
{
    int own = connections_waiting(admission, address);
    int chosen = -1, most = own + 1;
    for (int i = admission->newest; i >= 0; i = admission->waiting[i].older) {
        int n = admission->hosts[admission->waiting[i].host].waiting;
        if (n > most) {
            most = n;
            chosen = i;
        }
    }
    if (chosen >= 0)
        return chosen;
    double latest = served(admission, address);
    for (int i = admission->newest; i >= 0; i = admission->waiting[i].older) {
        const HostRecord *host = &admission->hosts[admission->waiting[i].host];
        if (host->waiting == own + 1 && host->served > latest) {
            latest = host->served;
            chosen = i;
        }
    }
    return chosen;
}

int HTTPAdmissionQueue(HTTPAdmission *admission, int fd, const struct sockaddr_in *peer)
{
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &peer->sin_addr, text, sizeof(text));
    if (admission->waitingCount >= admission->places) {
        int other = waiting_to_give_way(admission, peer->sin_addr.s_addr);
        if (other < 0) {
            log_debug("HTTP connection from %s: closed at accept, %d of its connections wait", text,
                      connections_waiting(admission, peer->sin_addr.s_addr));
            close(fd);
            return 0;
        }
        char otherText[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &admission->waiting[other].peer.sin_addr, otherText, sizeof(otherText));
        log_debug("HTTP connection from %s: closed while waiting, for a connection of %s", otherText, text);
        close(admission->waiting[other].socket);
        drop_waiting(admission, other);
    }
    int host = host_record(admission, peer->sin_addr.s_addr);
    if (host < 0) {
        log_debug("HTTP connection from %s: closed at accept, no host record", text);
        close(fd);
        return 0;
    }
    int index = admission->freePlace;
    WaitingConnection *connection = &admission->waiting[index];
    admission->freePlace = connection->newer;
    HostRecord *record = &admission->hosts[host];
    *connection = (WaitingConnection){.socket = fd,
                                      .peer = *peer,
                                      .host = host,
                                      .order = ++admission->arrivals,
                                      .older = admission->newest,
                                      .newer = -1,
                                      .hostOlder = record->newest,
                                      .hostNewer = -1};
    if (admission->newest >= 0)
        admission->waiting[admission->newest].newer = index;
    else
        admission->oldest = index;
    admission->newest = index;
    if (record->newest >= 0)
        admission->waiting[record->newest].hostNewer = index;
    else
        record->oldest = index;
    record->newest = index;
    record->waiting++;
    admission->waitingCount++;
    queue_update(admission, host);
    log_debug("HTTP connection from %s: waiting for a slot (%d waiting)", text, admission->waitingCount);
    return 1;
}

/* The slot to take for a waiting connection of host: of the hosts that
 * hold at least two slots more than it does, the oldest slot held for
 * HTTP_TAKE_AFTER_MS without a whole request (the most-holding host
 * first); one whose request was dispatched is its handler's. -1 when there
 * is none yet; *wait is then the milliseconds until one may be, or left
 * alone when none can be. */
static int slot_to_take(const HTTPAdmission *admission, int host, long long now, long long *wait)
{
    int own = admission->hosts[host].held;
    int chosen = -1;
    int chosenHeld = 0;
    for (int i = 0; i < admission->slotCount; i++) {
        const SlotRecord *slot = &admission->slots[i];
        if (!slot->held || slot->host < 0 || slot->whole)
            continue;
        int held = admission->hosts[slot->host].held;
        if (held < own + 2)
            continue;
        long long left = slot->grantedMs + HTTP_TAKE_AFTER_MS - now;
        if (left > 0) {
            if (*wait < 0 || left < *wait)
                *wait = left;
            continue;
        }
        if (chosen < 0 || held > chosenHeld ||
            (held == chosenHeld && slot->grantOrder < admission->slots[chosen].grantOrder)) {
            chosen = i;
            chosenHeld = held;
        }
    }
    return chosen;
}

/* Free slots go to the oldest connection of the first host in the queue;
 * then slots are taken from hosts holding more than their share. That host
 * holds the fewest slots: when no slot may be taken for it, none may be
 * for any other. */
int HTTPAdmissionNext(HTTPAdmission *admission, long long nowMs, int *waiting, int *slot, int *take,
                      long long *waitMs)
{
    *waitMs = -1;
    if (admission->queueCount == 0)
        return 0;
    int host = admission->queue[0];
    int free = HTTPAdmissionFreeSlot(admission);
    int taken = free >= 0 ? -1 : slot_to_take(admission, host, nowMs, waitMs);
    if (free < 0 && taken < 0)
        return 0;
    *waiting = admission->hosts[host].oldest;
    *slot = free >= 0 ? free : taken;
    *take = free < 0;
    return 1;
}

const struct sockaddr_in *HTTPAdmissionWaitingPeer(const HTTPAdmission *admission, int waiting)
{
    return &admission->waiting[waiting].peer;
}

HTTPWaiting HTTPAdmissionTake(HTTPAdmission *admission, int waiting)
{
    HTTPWaiting connection = {admission->waiting[waiting].socket, admission->waiting[waiting].peer};
    drop_waiting(admission, waiting);
    return connection;
}
