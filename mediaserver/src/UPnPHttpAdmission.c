/* Admission to the HTTP port's slots: the waiting list, the host records
 * and the rules that order them. */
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
    int socket;
    struct sockaddr_in peer;
    int host; /* its host's record */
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
    int waiting;   /* its connections in the list */
    double served; /* -HUGE_VAL: never given a slot */
} HostRecord;

#define SERVED_HALF_LIFE_MS 60000.0

/* A slot as admission sees it. */
typedef struct SlotRecord {
    int held;
    int whole; /* its request came whole */
    uint32_t address;
    int host;                      /* its host's record, or -1 */
    unsigned long long grantOrder; /* a host's oldest slot is taken first */
    long long grantedMs;           /* monotonic clock, when the connection got the slot */
} SlotRecord;

struct HTTPAdmission {
    int slotCount;
    SlotRecord *slots;
    unsigned long long granted;
    WaitingConnection *waiting; /* oldest first */
    int waitingCount;
    int places;
    int placesMax;
    /* Every host with a connection here has a record, and some more. */
    HostRecord *hosts;
    int hostCount;
    int hostMax;
};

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
    admission->slotCount = slots;
    for (int i = 0; i < slots; i++)
        admission->slots[i].host = -1;
    admission->places = admission->placesMax = places;
    return admission;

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
    for (int i = 0; i < admission->waitingCount; i++)
        close(admission->waiting[i].socket);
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

/* ---- hosts ---- */

static int slots_held(const HTTPAdmission *admission, uint32_t address)
{
    int n = 0;
    for (int i = 0; i < admission->slotCount; i++)
        n += admission->slots[i].held && admission->slots[i].address == address;
    return n;
}

static int find_host(const HTTPAdmission *admission, uint32_t address)
{
    for (int i = 0; i < admission->hostCount; i++)
        if (admission->hosts[i].address == address)
            return i;
    return -1;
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
            if (host->waiting == 0 && slots_held(admission, host->address) == 0 &&
                (index < 0 || host->served < admission->hosts[index].served))
                index = i;
        }
        if (index < 0)
            return -1;
    }
    admission->hosts[index] = (HostRecord){.address = address, .served = -HUGE_VAL};
    return index;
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
    if (admission->waiting[index].host >= 0)
        admission->hosts[admission->waiting[index].host].waiting--;
    admission->waitingCount--;
    memmove(&admission->waiting[index], &admission->waiting[index + 1],
            (size_t)(admission->waitingCount - index) * sizeof(admission->waiting[0]));
}

static int waiting_of(const HTTPAdmission *admission, int index)
{
    int host = admission->waiting[index].host;
    return host >= 0 ? admission->hosts[host].waiting : 0;
}

static double served_of(const HTTPAdmission *admission, int index)
{
    int host = admission->waiting[index].host;
    return host >= 0 ? admission->hosts[host].served : -HUGE_VAL;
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
    for (int i = admission->waitingCount - 1; i >= 0; i--) {
        int n = waiting_of(admission, i);
        if (n > most) {
            most = n;
            chosen = i;
        }
    }
    if (chosen >= 0)
        return chosen;
    double latest = served(admission, address);
    for (int i = admission->waitingCount - 1; i >= 0; i--) {
        if (waiting_of(admission, i) == own + 1 && served_of(admission, i) > latest) {
            latest = served_of(admission, i);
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
        WaitingConnection evicted = admission->waiting[other];
        char otherText[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &evicted.peer.sin_addr, otherText, sizeof(otherText));
        log_debug("HTTP connection from %s: closed while waiting, for a connection of %s", otherText, text);
        close(evicted.socket);
        drop_waiting(admission, other);
    }
    int host = host_record(admission, peer->sin_addr.s_addr);
    if (host < 0) {
        log_debug("HTTP connection from %s: closed at accept, no host record", text);
        close(fd);
        return 0;
    }
    admission->hosts[host].waiting++;
    admission->waiting[admission->waitingCount] = (WaitingConnection){fd, *peer, host};
    admission->waitingCount++;
    log_debug("HTTP connection from %s: waiting for a slot (%d waiting)", text, admission->waitingCount);
    return 1;
}

/* The waiting connection the next slot goes to: of the hosts waiting, the
 * one holding the fewest slots, then the one served least (a host never
 * given a slot first); its oldest connection. -1 when none waits. */
static int next_waiting(const HTTPAdmission *admission)
{
    int chosen = -1, chosenHeld = 0;
    double chosenServed = 0;
    for (int i = 0; i < admission->waitingCount; i++) {
        int held = slots_held(admission, admission->waiting[i].peer.sin_addr.s_addr);
        double given = served_of(admission, i);
        if (chosen < 0 || held < chosenHeld || (held == chosenHeld && given < chosenServed)) {
            chosen = i;
            chosenHeld = held;
            chosenServed = given;
        }
    }
    return chosen;
}

/* The slot to take for a waiting connection of address: of the hosts that
 * hold at least two slots more than address does, the oldest slot held for
 * HTTP_TAKE_AFTER_MS without a whole request (the most-holding host first);
 * one whose request was dispatched is its handler's. -1 when there is
 * none yet; *wait is then the milliseconds until one may be, or left alone
 * when none can be. */
static int slot_to_take(const HTTPAdmission *admission, uint32_t address, long long now, long long *wait)
{
    int own = slots_held(admission, address);
    int chosen = -1;
    int chosenHeld = 0;
    for (int i = 0; i < admission->slotCount; i++) {
        const SlotRecord *slot = &admission->slots[i];
        if (!slot->held || slot->whole)
            continue;
        int held = slots_held(admission, slot->address);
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

/* Free slots go to the waiting connections in the order of next_waiting;
 * then slots are taken from hosts holding more than their share. The first
 * host in that order holds the fewest slots: when no slot may be taken for
 * it, none may be for any other. */
int HTTPAdmissionNext(HTTPAdmission *admission, long long nowMs, int *waiting, int *slot, int *take,
                      long long *waitMs)
{
    *waitMs = -1;
    int w = next_waiting(admission);
    if (w < 0)
        return 0;
    int free = HTTPAdmissionFreeSlot(admission);
    int taken = free >= 0 ? -1 : slot_to_take(admission, admission->waiting[w].peer.sin_addr.s_addr, nowMs, waitMs);
    if (free < 0 && taken < 0)
        return 0;
    *waiting = w;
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
    WaitingConnection connection = admission->waiting[waiting];
    drop_waiting(admission, waiting);
    return (HTTPWaiting){connection.socket, connection.peer};
}
