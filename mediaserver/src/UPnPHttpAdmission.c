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

/* A host's waiting connections stand in two lines, in order of arrival:
 * all of them, and those whose whole request is in their socket. */
enum { ALL, WHOLE, LINES };
/* Besides a queue of hosts for each line, one of the hosts with waiting
 * connections by who gives way first when the list is full. */
enum { GIVE = LINES, QUEUES };

/* Accepted while every slot was held; nothing is read until it has one. */
typedef struct WaitingConnection {
    int socket; /* -1: a free place */
    struct sockaddr_in peer;
    int host;                 /* its host's record */
    unsigned long long order; /* of arrival */
    int whole;                /* its whole request has come */
    int older, newer;         /* the list, in order of arrival (-1 at its ends) */
    int hostOlder[LINES], hostNewer[LINES]; /* its host's lines */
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
    int held;                     /* slots its connections hold */
    double served;                /* -HUGE_VAL: never given a slot */
    int count[LINES];             /* its connections in each line, ALL: in the list */
    int oldest[LINES], newest[LINES]; /* of each line (-1: none) */
    int queued[QUEUES];           /* its place in each queue of hosts, -1 while not there */
    int hashNext;                 /* the next record in its hash bucket, or -1 */
    int dispatched;       /* its connections in the dispatched set */
    size_t dispatchedBytes;
} HostRecord;

#define SERVED_HALF_LIFE_MS 60000.0
#define HOST_BUCKETS 1024 /* a power of two */

/* A slot as admission sees it. */
typedef struct SlotRecord {
    int held;
    int host; /* its host's record, or -1 */
    uint32_t address;
    unsigned long long grantOrder; /* a host's oldest slot is taken first */
    long long grantedMs;           /* monotonic clock, when the connection got the slot */
} SlotRecord;

/* A connection of the dispatched set. */
typedef struct DispatchedRecord {
    int host;                 /* its host's record, -1 when the id is not in the set */
    unsigned long long order; /* of joining: the oldest gives way first */
    size_t bytes;
} DispatchedRecord;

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
    /* For each line, the hosts with connections in it, and GIVE: the hosts
     * with connections waiting; heaps ordered as comes_before. */
    int *queue[QUEUES];
    int queueCount[QUEUES];
    DispatchedRecord *dispatched; /* by the server's connection ids */
    int dispatchedIds;
    int dispatchedCount;
    size_t dispatchedBytes;
    unsigned long long dispatches;
    HTTPDispatchBounds bounds;
    HTTPDispatchBounds boundsMax;
};

/* ---- the queues of hosts ---- */

/* Whether host a comes before host b in a line: the one holding the fewest
 * slots, then the one served least (a host never given a slot first), then
 * the one whose oldest connection in the line came first. In GIVE: the one
 * with the most waiting, then the one served most, then the one whose
 * newest connection came last. */
static int comes_before(const HTTPAdmission *admission, int line, int a, int b)
{
    const HostRecord *x = &admission->hosts[a], *y = &admission->hosts[b];
    if (line == GIVE) {
        if (x->count[ALL] != y->count[ALL])
            return x->count[ALL] > y->count[ALL];
        if (x->served != y->served)
            return x->served > y->served;
        return admission->waiting[x->newest[ALL]].order > admission->waiting[y->newest[ALL]].order;
    }
    if (x->held != y->held)
        return x->held < y->held;
    if (x->served != y->served)
        return x->served < y->served;
    return admission->waiting[x->oldest[line]].order < admission->waiting[y->oldest[line]].order;
}

static void queue_put(HTTPAdmission *admission, int line, int at, int host)
{
    admission->queue[line][at] = host;
    admission->hosts[host].queued[line] = at;
}

static void queue_sift(HTTPAdmission *admission, int line, int at)
{
    int *queue = admission->queue[line];
    int count = admission->queueCount[line];
    int host = queue[at];
    while (at > 0 && comes_before(admission, line, host, queue[(at - 1) / 2])) {
        queue_put(admission, line, at, queue[(at - 1) / 2]);
        at = (at - 1) / 2;
    }
    for (;;) {
        int child = 2 * at + 1;
        if (child >= count)
            break;
        if (child + 1 < count && comes_before(admission, line, queue[child + 1], queue[child]))
            child++;
        if (!comes_before(admission, line, queue[child], host))
            break;
        queue_put(admission, line, at, queue[child]);
        at = child;
    }
    queue_put(admission, line, at, host);
}

/* After a change of the host's slots, service or lines. */
static void queue_update(HTTPAdmission *admission, int host)
{
    HostRecord *record = &admission->hosts[host];
    for (int line = 0; line < QUEUES; line++) {
        int count = record->count[line == GIVE ? ALL : line];
        if (count > 0 && record->queued[line] < 0) {
            queue_put(admission, line, admission->queueCount[line]++, host);
            queue_sift(admission, line, record->queued[line]);
        } else if (count == 0 && record->queued[line] >= 0) {
            int at = record->queued[line];
            record->queued[line] = -1;
            int last = admission->queue[line][--admission->queueCount[line]];
            if (last != host) {
                queue_put(admission, line, at, last);
                queue_sift(admission, line, at);
            }
        } else if (record->queued[line] >= 0) {
            queue_sift(admission, line, record->queued[line]);
        }
    }
}

/* A connection joins the end of its host's line (a line is in order of
 * arrival, and a connection joins ALL as it arrives), or leaves it. */
static void line_join(HTTPAdmission *admission, int line, int index)
{
    WaitingConnection *connection = &admission->waiting[index];
    HostRecord *host = &admission->hosts[connection->host];
    int after = host->newest[line];
    while (after >= 0 && admission->waiting[after].order > connection->order)
        after = admission->waiting[after].hostOlder[line];
    int before = after >= 0 ? admission->waiting[after].hostNewer[line] : host->oldest[line];
    connection->hostOlder[line] = after;
    connection->hostNewer[line] = before;
    if (after >= 0)
        admission->waiting[after].hostNewer[line] = index;
    else
        host->oldest[line] = index;
    if (before >= 0)
        admission->waiting[before].hostOlder[line] = index;
    else
        host->newest[line] = index;
    host->count[line]++;
}

static void line_leave(HTTPAdmission *admission, int line, int index)
{
    WaitingConnection *connection = &admission->waiting[index];
    HostRecord *host = &admission->hosts[connection->host];
    if (connection->hostOlder[line] >= 0)
        admission->waiting[connection->hostOlder[line]].hostNewer[line] = connection->hostNewer[line];
    else
        host->oldest[line] = connection->hostNewer[line];
    if (connection->hostNewer[line] >= 0)
        admission->waiting[connection->hostNewer[line]].hostOlder[line] = connection->hostOlder[line];
    else
        host->newest[line] = connection->hostOlder[line];
    host->count[line]--;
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
    return i >= 0 ? admission->hosts[i].count[ALL] : 0;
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
            if (host->count[ALL] == 0 && host->held == 0 && host->dispatched == 0 &&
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
                                           .oldest = {-1, -1},
                                           .newest = {-1, -1},
                                           .queued = {-1, -1, -1},
                                           .hashNext = admission->buckets[bucket]};
    admission->buckets[bucket] = index;
    return index;
}

/* ---- life of the record ---- */

HTTPAdmission *HTTPAdmissionCreate(int slots, int places, int dispatchedIds, const HTTPDispatchBounds *bounds)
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
    admission->hostMax = slots + HTTP_WAIT_COUNT + dispatchedIds + HTTP_HOST_MEMORY;
    admission->hosts = calloc((size_t)admission->hostMax, sizeof(admission->hosts[0]));
    if (!admission->hosts)
        goto err_hosts;
    for (int line = 0; line < QUEUES; line++) {
        admission->queue[line] = calloc((size_t)places, sizeof(admission->queue[line][0]));
        if (!admission->queue[line])
            goto err_queue;
    }
    admission->dispatched = calloc((size_t)dispatchedIds, sizeof(admission->dispatched[0]));
    if (!admission->dispatched)
        goto err_dispatched;
    for (int i = 0; i < dispatchedIds; i++)
        admission->dispatched[i].host = -1;
    admission->dispatchedIds = dispatchedIds;
    admission->bounds = admission->boundsMax = *bounds;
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

err_dispatched:
err_queue:
    for (int line = 0; line < QUEUES; line++)
        free(admission->queue[line]);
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
    free(admission->dispatched);
    for (int line = 0; line < QUEUES; line++)
        free(admission->queue[line]);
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

int HTTPAdmissionWaitingOf(const HTTPAdmission *admission, uint32_t address)
{
    return connections_waiting(admission, address);
}

/* ---- slots ---- */

void HTTPAdmissionGrant(HTTPAdmission *admission, int slot, uint32_t address, long long nowMs)
{
    SlotRecord *record = &admission->slots[slot];
    record->held = 1;
    record->address = address;
    record->grantOrder = ++admission->granted;
    record->grantedMs = nowMs;
    record->host = host_record(admission, address);
    if (record->host >= 0) {
        admission->hosts[record->host].held++;
        queue_update(admission, record->host);
    }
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
    if (connection->older >= 0)
        admission->waiting[connection->older].newer = connection->newer;
    else
        admission->oldest = connection->newer;
    if (connection->newer >= 0)
        admission->waiting[connection->newer].older = connection->older;
    else
        admission->newest = connection->older;
    line_leave(admission, ALL, index);
    if (connection->whole)
        line_leave(admission, WHOLE, index);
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
    if (admission->queueCount[GIVE] == 0)
        return -1;
    int own = connections_waiting(admission, address);
    const HostRecord *first = &admission->hosts[admission->queue[GIVE][0]];
    if (first->count[ALL] >= own + 2 || (first->count[ALL] == own + 1 && first->served > served(admission, address)))
        return first->newest[ALL];
    return -1;
}

int HTTPAdmissionQueue(HTTPAdmission *admission, int fd, const struct sockaddr_in *peer)
{
    char text[INET_ADDRSTRLEN] = "";
    if (log_debug_enabled())
        inet_ntop(AF_INET, &peer->sin_addr, text, sizeof(text));
    if (admission->waitingCount >= admission->places) {
        int other = waiting_to_give_way(admission, peer->sin_addr.s_addr);
        if (other < 0)
            return -1;
        char otherText[INET_ADDRSTRLEN] = "";
        if (log_debug_enabled())
            inet_ntop(AF_INET, &admission->waiting[other].peer.sin_addr, otherText, sizeof(otherText));
        log_debug("HTTP connection from %s: closed while waiting, for a connection of %s", otherText, text);
        close(admission->waiting[other].socket);
        drop_waiting(admission, other);
    }
    int host = host_record(admission, peer->sin_addr.s_addr);
    if (host < 0) {
        log_debug("HTTP connection from %s: no host record", text);
        return -1;
    }
    int index = admission->freePlace;
    WaitingConnection *connection = &admission->waiting[index];
    admission->freePlace = connection->newer;
    *connection = (WaitingConnection){.socket = fd,
                                      .peer = *peer,
                                      .host = host,
                                      .order = ++admission->arrivals,
                                      .older = admission->newest,
                                      .newer = -1};
    if (admission->newest >= 0)
        admission->waiting[admission->newest].newer = index;
    else
        admission->oldest = index;
    admission->newest = index;
    line_join(admission, ALL, index);
    admission->waitingCount++;
    queue_update(admission, host);
    log_debug("HTTP connection from %s: waiting for a slot (%d waiting)", text, admission->waitingCount);
    return index;
}

void HTTPAdmissionWhole(HTTPAdmission *admission, int waiting)
{
    WaitingConnection *connection = &admission->waiting[waiting];
    if (connection->socket < 0 || connection->whole)
        return;
    connection->whole = 1;
    line_join(admission, WHOLE, waiting);
    queue_update(admission, connection->host);
    if (log_debug_enabled()) {
        char text[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &connection->peer.sin_addr, text, sizeof(text));
        log_debug("HTTP connection from %s: its whole request waits", text);
    }
}

int HTTPAdmissionWaitingSocket(const HTTPAdmission *admission, int waiting)
{
    return waiting >= 0 && waiting < admission->placesMax ? admission->waiting[waiting].socket : -1;
}

/* The slot to take for a waiting connection of host: of the hosts that
 * hold at least two slots more than it does, the oldest slot held for
 * HTTP_TAKE_AFTER_MS (the most-holding host first); a request that came
 * whole has left its slot. -1 when there is none yet; *wait is then the
 * milliseconds until one may be, or left alone when none can be. */
static int slot_to_take(const HTTPAdmission *admission, int host, long long now, long long *wait)
{
    int own = admission->hosts[host].held;
    int chosen = -1;
    int chosenHeld = 0;
    for (int i = 0; i < admission->slotCount; i++) {
        const SlotRecord *slot = &admission->slots[i];
        if (!slot->held || slot->host < 0)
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

/* A free slot goes to the oldest whole request of the first host of that
 * line, or without one to the oldest connection of the first host of all:
 * telling a request still arriving from a whole one needs no turn. Then
 * slots are taken from hosts holding more than their share for the first
 * host of all, which holds the fewest slots: when no slot may be taken for
 * it, none may be for any other. */
int HTTPAdmissionNext(HTTPAdmission *admission, long long nowMs, int *waiting, int *slot, int *take,
                      long long *waitMs)
{
    *waitMs = -1;
    if (admission->queueCount[ALL] == 0)
        return 0;
    int free = HTTPAdmissionFreeSlot(admission);
    if (free >= 0 && admission->queueCount[WHOLE] > 0) {
        *waiting = admission->hosts[admission->queue[WHOLE][0]].oldest[WHOLE];
    } else {
        const HostRecord *host = &admission->hosts[admission->queue[ALL][0]];
        *waiting = host->count[WHOLE] > 0 ? host->oldest[WHOLE] : host->oldest[ALL];
    }
    int taken = free >= 0 ? -1 : slot_to_take(admission, admission->queue[ALL][0], nowMs, waitMs);
    if (free < 0 && taken < 0)
        return 0;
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
    const WaitingConnection *taken = &admission->waiting[waiting];
    HTTPWaiting connection = {taken->socket, taken->peer, taken->whole};
    drop_waiting(admission, waiting);
    return connection;
}

/* ---- the dispatched set ---- */

void HTTPAdmissionSetBounds(HTTPAdmission *admission, const HTTPDispatchBounds *bounds)
{
    HTTPDispatchBounds *now = &admission->bounds;
    const HTTPDispatchBounds *max = &admission->boundsMax;
    now->connections = bounds->connections >= 1 && bounds->connections < max->connections ? bounds->connections
                                                                                        : max->connections;
    now->hostConnections = bounds->hostConnections >= 1 && bounds->hostConnections < max->hostConnections
                               ? bounds->hostConnections
                               : max->hostConnections;
    now->bytes = bounds->bytes >= 1 && bounds->bytes < max->bytes ? bounds->bytes : max->bytes;
    now->hostBytes = bounds->hostBytes >= 1 && bounds->hostBytes < max->hostBytes ? bounds->hostBytes : max->hostBytes;
}

/* The oldest connection of host in the set, of those holding bytes when
 * holding is set; id, about to hold `bytes`, counts as holding them. */
static int oldest_of(const HTTPAdmission *admission, int host, int holding, int id, size_t bytes)
{
    int chosen = -1;
    for (int i = 0; i < admission->dispatchedIds; i++) {
        const DispatchedRecord *record = &admission->dispatched[i];
        size_t held = i == id ? bytes : record->bytes;
        if (record->host != host || (holding && held == 0))
            continue;
        if (chosen < 0 || record->order < admission->dispatched[chosen].order)
            chosen = i;
    }
    return chosen;
}

/* The host with the most in the set (connections, or bytes with `holding`;
 * of hosts alike, the one whose oldest connection joined first), with
 * `host` counted as having `extra` more. */
static int host_with_most(const HTTPAdmission *admission, int holding, int host, size_t extra)
{
    int chosen = -1;
    size_t most = 0;
    unsigned long long oldest = 0;
    for (int i = 0; i < admission->dispatchedIds; i++) {
        const DispatchedRecord *record = &admission->dispatched[i];
        if (record->host < 0 || (holding && record->bytes == 0 && record->host != host))
            continue;
        const HostRecord *h = &admission->hosts[record->host];
        size_t amount = (holding ? h->dispatchedBytes : (size_t)h->dispatched) + (record->host == host ? extra : 0);
        if (chosen < 0 || amount > most || (amount == most && record->order < oldest)) {
            chosen = record->host;
            most = amount;
            oldest = record->order;
        }
    }
    return chosen;
}

int HTTPAdmissionRoomFor(const HTTPAdmission *admission, uint32_t address)
{
    int host = find_host(admission, address);
    int own = host >= 0 ? admission->hosts[host].dispatched : 0;
    if (host >= 0 && own + 1 > admission->bounds.hostConnections)
        return oldest_of(admission, host, 0, -1, 0);
    if (admission->dispatchedCount + 1 > admission->bounds.connections)
        return oldest_of(admission, host_with_most(admission, 0, host, 1), 0, -1, 0);
    return -1;
}

void HTTPAdmissionDispatch(HTTPAdmission *admission, int id, uint32_t address)
{
    DispatchedRecord *record = &admission->dispatched[id];
    record->host = host_record(admission, address);
    if (record->host < 0)
        return;
    record->order = ++admission->dispatches;
    record->bytes = 0;
    admission->hosts[record->host].dispatched++;
    admission->dispatchedCount++;
}

int HTTPAdmissionRoomForBytes(const HTTPAdmission *admission, int id, size_t bytes)
{
    const DispatchedRecord *record = &admission->dispatched[id];
    if (record->host < 0 || bytes <= record->bytes)
        return -1;
    size_t more = bytes - record->bytes;
    const HostRecord *host = &admission->hosts[record->host];
    if (host->dispatchedBytes + more > admission->bounds.hostBytes)
        return oldest_of(admission, record->host, 1, id, bytes);
    if (admission->dispatchedBytes + more > admission->bounds.bytes)
        return oldest_of(admission, host_with_most(admission, 1, record->host, more), 1, id, bytes);
    return -1;
}

void HTTPAdmissionHold(HTTPAdmission *admission, int id, size_t bytes)
{
    DispatchedRecord *record = &admission->dispatched[id];
    if (record->host < 0)
        return;
    HostRecord *host = &admission->hosts[record->host];
    host->dispatchedBytes = host->dispatchedBytes - record->bytes + bytes;
    admission->dispatchedBytes = admission->dispatchedBytes - record->bytes + bytes;
    record->bytes = bytes;
}

void HTTPAdmissionLeave(HTTPAdmission *admission, int id)
{
    HTTPAdmissionHold(admission, id, 0);
    DispatchedRecord *record = &admission->dispatched[id];
    if (record->host < 0)
        return;
    admission->hosts[record->host].dispatched--;
    admission->dispatchedCount--;
    record->host = -1;
}
