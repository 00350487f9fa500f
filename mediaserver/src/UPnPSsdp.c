/* SSDP: alive and byebye announcements on every interface, and the
 * delayed answers to M-SEARCH requests. */
#define _GNU_SOURCE
#include "UPnPMicroStackPrivate.h"
#include "UPnPNetwork.h"
#include "UtilsLog.h"

#include <arpa/inet.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

/* Goes into alive notifications and search replies alike; the byebye text has no SERVER line. */
#define SSDP_SERVER "POSIX, UPnP/1.0, Morvane/1.0"
/* Sizes the target table and bounds the loops over it, and "ssdp:all" takes the last row from it.
   Raising it without adding a row would leave a row of null pointers, whose null suffix would then
   be printed. */
#define SSDP_TARGET_COUNT 5
#define SSDP_RECEIVE_SIZE 4096

/* The five targets: NT/ST text (after an optional "uuid:" + UDN for the
 * second) and the USN suffix. */
static const struct {
    /* A null target stands for stack->uuid, which target_text puts in its place. */
    const char *target;
    /* Appended to stack->uuid to form the USN; the empty suffix of the second row makes the USN
       the bare uuid text. */
    const char *suffix;
} targets[SSDP_TARGET_COUNT] = {
    {"upnp:rootdevice", "::upnp:rootdevice"},
    {NULL, ""}, /* "uuid:" + UDN */
    {UPNP_DEVICE_TYPE, "::" UPNP_DEVICE_TYPE},
    {UPNP_CMS_TYPE, "::" UPNP_CMS_TYPE},
    {UPNP_CDS_TYPE, "::" UPNP_CDS_TYPE},
};

/* An accepted search waiting out its delay. It is linked in stack->replyJobs and registered with
   the stack's lifetime at the same time; send_replies or free_job ends it, and both unlink it
   before freeing it. */
struct ReplyJob {
    /* The job's own terminated copy of the ST value, because the packet it came from is destroyed
       before the reply is due. */
    char *st;
    int stLength;
    MicroStack *stack;
    /* Where the replies go, kept in network byte order as received; asker_pending compares the
       address in that same form. */
    struct sockaddr_in asker;
    ReplyJob *next; /* the stack's pending jobs */
};

/* The returned text belongs to the table or the stack and must not be freed. No prefix is added
   here, so stack->uuid has to hold the complete NT/ST text, the same form send_replies compares a
   search with. */
static const char *target_text(const MicroStack *stack, int i)
{
    return targets[i].target ? targets[i].target : stack->uuid;
}

/* Takes the address in network byte order; text needs room for INET_ADDRSTRLEN bytes. */
static void dotted(uint32_t address, char *text)
{
    struct in_addr a = {address};
    inet_ntop(AF_INET, &a, text, INET_ADDRSTRLEN);
}

/* Drops a length of zero or less, which covers a failed snprintf. A truncated text has to be
   caught by the caller: snprintf then reports more than the buffer holds, and sending that length
   would read past its end. */
static void send_text(int fd, const char *text, int length, const struct sockaddr_in *to)
{
    /* A send counts when it was whole; nothing is done about a failure. */
    if (length > 0)
        sendto(fd, text, (size_t)length, MSG_NOSIGNAL, (const struct sockaddr *)to, sizeof(*to));
}

static struct sockaddr_in group_address(void)
{
    struct sockaddr_in to = {.sin_family = AF_INET, .sin_port = htons(SSDP_PORT)};
    inet_pton(AF_INET, SSDP_GROUP, &to.sin_addr);
    return to;
}

/* Returns what snprintf returns, the length the whole text needs, so the caller must compare it
   with size. The address appears only as LOCATION in the alive text, so that each network is told
   an address of its own; byebye has no LOCATION and ignores it. */
static int notify_text(const MicroStack *stack, int alive, int i, uint32_t address, char *text, size_t size)
{
    char ip[INET_ADDRSTRLEN];
    dotted(address, ip);
    if (alive)
        return snprintf(text, size,
                        "NOTIFY * HTTP/1.1\r\n"
                        "LOCATION: http://%s:%d/\r\n"
                        "HOST: " SSDP_GROUP ":1900\r\n"
                        "SERVER: " SSDP_SERVER "\r\n"
                        "NTS: ssdp:alive\r\n"
                        "USN: %s%s\r\n"
                        "CACHE-CONTROL: max-age=%ld\r\n"
                        "NT: %s\r\n"
                        "\r\n",
                        ip, stack->port, stack->uuid, targets[i].suffix, stack->notifyCycle,
                        target_text(stack, i));
    /* USN and NT are built exactly as in the alive text, since they are what a receiver matches to
       find the entry it should drop. */
    return snprintf(text, size,
                    "NOTIFY * HTTP/1.0\r\n"
                    "HOST: " SSDP_GROUP ":1900\r\n"
                    "NTS: ssdp:byebye\r\n"
                    "USN: %s%s\r\n"
                    "NT: %s\r\n"
                    "Content-Length: 0\r\n"
                    "\r\n",
                    stack->uuid, targets[i].suffix, target_text(stack, i));
}

/* Sends the five targets twice on every usable interface, ten datagrams for each. The alive flag
   picks between ssdp:alive and ssdp:byebye. */
static void announce(MicroStack *stack, int alive)
{
    struct sockaddr_in to = group_address();
    char text[1024];
    for (int a = 0; a < stack->addressCount; a++) {
        int fd = stack->ssdpSend[a];
        struct in_addr address = {stack->addresses[a]};
        /* A slot of -1 is an interface whose socket could not be set up. If the outgoing interface
           cannot be selected it is skipped too, as the datagrams might leave through another
           network with a LOCATION that does not belong there. */
        if (fd < 0 || setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &address, sizeof(address)) < 0)
            continue;
        /* UDP gives no delivery guarantee, so the whole set is repeated once. */
        for (int round = 0; round < 2; round++) {
            for (int i = 0; i < SSDP_TARGET_COUNT; i++) {
                int n = notify_text(stack, alive, i, stack->addresses[a], text, sizeof(text));
                /* A result of sizeof(text) or more means the text was cut and lacks its closing
                   blank line; such a message is left out instead of being sent incomplete. */
                if (n > 0 && (size_t)n < sizeof(text))
                    send_text(fd, text, n, &to);
            }
        }
    }
}

/* ---- sockets ---- */

static int set_reuse(int fd)
{
    int on = 1;
    /* Lets the listen socket and the per-interface sockets share the SSDP port, also with other
       SSDP programs that set the same option. It has to be set before bind to have an effect. */
    return setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
}

/* Returns -1 when the listen socket cannot be set up, but tolerates the failure of single
   interfaces, whose slots stay -1. Descriptors opened before a failure remain in the stack, where
   UPnPSsdpClose finds them. */
int UPnPSsdpOpen(MicroStack *stack)
{
    stack->ssdpSend = malloc(sizeof(int) * (size_t)stack->addressCount);
    if (!stack->ssdpSend)
        return -1;
    /* Filled before any socket is opened, so that UPnPSsdpClose cannot take an uninitialised slot
       for a descriptor when opening stops halfway. */
    for (int a = 0; a < stack->addressCount; a++)
        stack->ssdpSend[a] = -1;
    stack->ssdpListen = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (!ChainAcceptDescriptor(stack->ssdpListen)) {
        /* The rest of the code takes any value from zero up as an open socket, so a refused
           descriptor must not stay in the field. */
        stack->ssdpListen = -1;
        return -1;
    }
    if (set_reuse(stack->ssdpListen) < 0) {
        log_printf(LOG_ERR, "Setting SockOpt SO_REUSEADDR failed");
        return -1;
    }
    /* Bound to the wildcard address because datagrams sent to the multicast group would not be
       delivered to a socket bound to one interface's unicast address. */
    struct sockaddr_in any = {.sin_family = AF_INET, .sin_port = htons(SSDP_PORT),
                              .sin_addr.s_addr = htonl(INADDR_ANY)};
    if (bind(stack->ssdpListen, (struct sockaddr *)&any, sizeof(any)) < 0) {
        log_printf(LOG_ERR, "Could not bind to UPnP Listen Port");
        return -1;
    }
    for (int a = 0; a < stack->addressCount; a++) {
        int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (!ChainAcceptDescriptor(fd))
            continue;
        unsigned char ttl = SSDP_TTL;
        /* Binding to the interface's own address gives the announcements that source address and
           also lets the socket receive searches sent directly to it. */
        struct sockaddr_in local = {.sin_family = AF_INET, .sin_port = htons(SSDP_PORT),
                                    .sin_addr.s_addr = stack->addresses[a]};
        if (set_reuse(fd) < 0 || setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof(ttl)) < 0 ||
            bind(fd, (struct sockaddr *)&local, sizeof(local)) < 0) {
            close(fd);
            continue;
        }
        /* Stored only after every step succeeded; the failure path above closes the descriptor and
           leaves the slot at -1. */
        stack->ssdpSend[a] = fd;
        struct ip_mreq join;
        inet_pton(AF_INET, SSDP_GROUP, &join.imr_multiaddr);
        join.imr_interface.s_addr = stack->addresses[a];
        /* The listen socket joins the group once per interface, as membership belongs to a socket
           and interface pair. If a join fails, announcements still go out there, but group
           searches from that network are not received through it. */
        setsockopt(stack->ssdpListen, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof(join));
    }
    return 0;
}

/* Says byebye first, while the send sockets are still open, and only if something was announced.
   It copes with a half-finished UPnPSsdpOpen, and resetting the descriptors to -1 keeps a second
   call from closing numbers that may be in use elsewhere by then. */
void UPnPSsdpClose(MicroStack *stack)
{
    if (stack->announced)
        announce(stack, 0);
    for (int a = 0; stack->ssdpSend && a < stack->addressCount; a++) {
        if (stack->ssdpSend[a] >= 0)
            close(stack->ssdpSend[a]);
        stack->ssdpSend[a] = -1;
    }
    if (stack->ssdpListen >= 0)
        close(stack->ssdpListen);
    stack->ssdpListen = -1;
}

/* ---- loop ---- */

void UPnPSsdpPreSelect(MicroStack *stack, fd_set *readset, int *blocktime)
{
    /* On the first pass a byebye goes out before the alive, so control points that still hold
       entries for these USNs discard them before they learn the current ones. */
    if (!stack->announced) {
        announce(stack, 0);
        announce(stack, 1);
        stack->announced = 1;
    }
    ChainWatch(stack->ssdpListen, readset);
    for (int a = 0; stack->ssdpSend && a < stack->addressCount; a++)
        ChainWatch(stack->ssdpSend[a], readset);
    long now = UPnPMonotonicSeconds();
    if (now >= stack->nextAnnouncement) {
        /* Repeats at a third of the advertised max-age, so an entry outlives two lost
           announcements: with a cycle of 1800 seconds the next one is due after 600. A cycle below
           3 would divide to 0 and announce on every pass. */
        stack->nextAnnouncement = now + stack->notifyCycle / 3;
        announce(stack, 1);
    }
    long left = stack->nextAnnouncement - now;
    /* The block time is only ever lowered here, so other users of the loop keep their earlier
       deadlines. The cast fits, since left is smaller than an int at this point. */
    if (left < *blocktime)
        *blocktime = (int)left;
}

/* Unlinks the job without freeing it. The counter drops only when the job was found, which keeps
   pendingReplies equal to the length of the list. */
static void forget_job(ReplyJob *job)
{
    MicroStack *stack = job->stack;
    for (ReplyJob **p = &stack->replyJobs; *p; p = &(*p)->next) {
        if (*p == job) {
            *p = job->next;
            stack->pendingReplies--;
            break;
        }
    }
}

/* Runs when a job's delay is over and consumes the job. It opens one fresh socket per interface
   and answers only if all of them could be opened, then closes them and frees the job on every
   path. */
static void send_replies(void *object)
{
    ReplyJob *job = object;
    MicroStack *stack = job->stack;
    /* Unlinked first, so the job no longer counts against the pending limits and the list never
       refers to freed memory. */
    forget_job(job);
    int *sockets = calloc((size_t)stack->addressCount, sizeof(int));
    int opened = 0;
    for (; sockets && opened < stack->addressCount; opened++) {
        sockets[opened] = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        /* No port is given, so the system picks a free one. The bound address makes the source of
           a reply agree with the LOCATION it carries. */
        struct sockaddr_in local = {.sin_family = AF_INET, .sin_addr.s_addr = stack->addresses[opened]};
        if (sockets[opened] < 0 || bind(sockets[opened], (struct sockaddr *)&local, sizeof(local)) < 0) {
            if (sockets[opened] >= 0)
                close(sockets[opened]);
            log_printf(LOG_ERR, "create response socket failed");
            /* Leaves opened at the number of good sockets, because the failed one was closed just
               above. A failure at index 2 leaves 2, and the cleanup loop closes sockets 0 and 1. */
            break;
        }
    }
    if (sockets && opened == stack->addressCount) {
        /* The range of table rows to answer with; -1 means the search target is not one of ours,
           and nothing is sent. */
        int first = -1, last = -1;
        if (strcmp(job->st, "upnp:rootdevice") == 0) {
            first = last = 0;
        } else if (strcmp(job->st, "ssdp:all") == 0) {
            first = 0;
            last = SSDP_TARGET_COUNT - 1;
        } else if (strcmp(job->st, stack->uuid) == 0) {
            first = last = 1;
        } else {
            /* Starts at 2 because row 1 has a null target. Only the beginning of the ST value has
               to match, so a value with extra text behind a known type is answered with the
               table's own text. */
            for (int i = 2; i < SSDP_TARGET_COUNT; i++)
                if (strncmp(job->st, targets[i].target, strlen(targets[i].target)) == 0)
                    first = last = i;
        }
        char text[1024];
        /* Every interface answers with its own LOCATION, so "ssdp:all" on a device with two
           addresses produces ten datagrams. */
        for (int a = 0; first >= 0 && a < stack->addressCount; a++) {
            char ip[INET_ADDRSTRLEN];
            dotted(stack->addresses[a], ip);
            for (int i = first; i <= last; i++) {
                int n = snprintf(text, sizeof(text),
                                 "HTTP/1.1 200 OK\r\n"
                                 "LOCATION: http://%s:%u/\r\n"
                                 "EXT:\r\n"
                                 "SERVER: " SSDP_SERVER "\r\n"
                                 "USN: %s%s\r\n"
                                 "CACHE-CONTROL: max-age=%ld\r\n"
                                 "ST: %s\r\n"
                                 "\r\n",
                                 ip, (unsigned)stack->port, stack->uuid, targets[i].suffix, stack->notifyCycle,
                                 target_text(stack, i));
                if (n > 0 && (size_t)n < sizeof(text))
                    send_text(sockets[a], text, n, &job->asker);
            }
        }
    }
    for (int a = 0; sockets && a < opened && a < stack->addressCount; a++)
        close(sockets[a]);
    free(sockets);
    free(job->st);
    free(job);
}

/* Ends a job without answering it; this is the second callback handed to LifetimeAdd. */
static void free_job(void *object)
{
    ReplyJob *job = object;
    forget_job(job);
    free(job->st);
    free(job);
}

/* Compares addresses and ignores ports, so searches from several programs on one host count
   together. */
static int asker_pending(const MicroStack *stack, uint32_t address)
{
    int count = 0;
    for (const ReplyJob *job = stack->replyJobs; job; job = job->next)
        count += job->asker.sin_addr.s_addr == address;
    return count;
}

/* An allowance of searches that refills at rate per second up to burst;
 * in thousandths of a search. */
static long refilled(long allowance, long since, long now, long rate, long burst)
{
    /* Milliseconds times searches per second gives thousandths of a search: 250 ms at a rate of 4
       adds 1000, one whole search. A since of 0 marks an allowance never used before, which starts
       full. */
    long value = allowance + (now - since) * rate;
    return since == 0 || value > burst * 1000 ? burst * 1000 : value;
}

/* The asker's share: its own slot, else a free one, else the one of the
 * asker seen least recently. */
static SsdpAsker *asker_share(MicroStack *stack, uint32_t address)
{
    SsdpAsker *reuse = &stack->askers[0];
    for (int i = 0; i < SSDP_ASKER_SLOTS; i++) {
        SsdpAsker *a = &stack->askers[i];
        if (a->address == address)
            return a;
        /* Once reuse points to a free slot it stays there; until then a free or older slot
           replaces it. With times 500, 200 and 900 and no free slot, the second one is taken over.
           The scan must go on after finding a candidate, since the asker's own slot may come
           later. */
        if (reuse->address != 0 && (a->address == 0 || a->time < reuse->time))
            reuse = a;
    }
    reuse->address = address;
    reuse->time = 0; /* a new asker starts with its whole share */
    return reuse;
}

/* Only a real unicast asker is answered, and only so often: a forged
 * source must not turn the device into an amplifier, and one asker must
 * not use up what the others are given. */
static int asker_acceptable(MicroStack *stack, const struct sockaddr_in *asker)
{
    /* IN_MULTICAST works on host byte order, while the shares and jobs keep the address in network
       order. Refusing address 0 here also matters to asker_share, where 0 marks a free slot. */
    uint32_t address = ntohl(asker->sin_addr.s_addr);
    if (asker->sin_port == 0 || address == 0 || address == 0xffffffffu || IN_MULTICAST(address))
        return 0;
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    long now = (long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
    SsdpAsker *share = asker_share(stack, asker->sin_addr.s_addr);
    share->allowance = refilled(share->allowance, share->time, now, SSDP_ASKER_SEARCHES_PER_SECOND, SSDP_ASKER_BURST);
    share->time = now;
    stack->searchAllowance = refilled(stack->searchAllowance, stack->searchAllowanceTime, now,
                                      SSDP_MAX_SEARCHES_PER_SECOND, SSDP_MAX_SEARCHES_PER_SECOND);
    /* Both allowances are refilled and stamped even if the search is refused below; the time
       already credited must not be counted again. */
    stack->searchAllowanceTime = now;
    /* The asker's own share first: an asker past it takes nothing from
     * the allowance of all. */
    if (share->allowance < 1000 || stack->searchAllowance < 1000 ||
        stack->pendingReplies >= SSDP_MAX_PENDING_REPLIES ||
        asker_pending(stack, asker->sin_addr.s_addr) >= SSDP_MAX_PENDING_PER_ASKER)
        return 0;
    /* 1000 thousandths are one search. Both allowances are charged only once every limit has been
       passed. */
    share->allowance -= 1000;
    stack->searchAllowance -= 1000;
    return 1;
}

/* Checks an M-SEARCH and queues one ReplyJob for it. Anything malformed or over a limit is dropped
   without an answer. */
static void handle_search(MicroStack *stack, HTTPPacket *packet)
{
    if (packet->pathLength < 1 || packet->path[0] != '*' || packet->versionLength != 3 ||
        memcmp(packet->version, "1.1", 3) != 0)
        return;
    const HTTPHeaderLine *st = NULL;
    int man = 0, haveMx = 0;
    unsigned long mx = 0;
    /* When a header appears more than once, its last occurrence decides. */
    for (const HTTPHeaderLine *h = packet->first; h; h = h->next) {
        if (h->nameLength == 2 && strncasecmp(h->name, "ST", 2) == 0) {
            st = h;
        } else if (h->nameLength == 3 && strncasecmp(h->name, "MAN", 3) == 0) {
            /* The 15 characters include the quotation marks, which are part of the required value. */
            man = h->valueLength >= 15 && memcmp(h->value, "\"ssdp:discover\"", 15) == 0;
        } else if (h->nameLength == 2 && strncasecmp(h->name, "MX", 2) == 0) {
            haveMx = h->valueLength > 0 && ParseULong(h->value, h->valueLength, &mx) == 0;
            /* Bounds how long a job can stay pending. The delay chosen below is a random number
               modulo mx, so an MX of 3 gives 0, 1 or 2. */
            if (mx > SSDP_MAX_MX)
                mx = SSDP_MAX_MX;
        }
    }
    /* asker_acceptable comes last because it charges the allowances; an incomplete search costs
       its sender nothing. */
    if (!man || !haveMx || !st || !asker_acceptable(stack, &packet->source))
        return;
    ReplyJob *job = calloc(1, sizeof(*job));
    if (!job)
        return;
    job->st = strndup(st->value, (size_t)st->valueLength);
    if (!job->st) {
        free(job);
        return;
    }
    job->stLength = st->valueLength;
    job->stack = stack;
    job->asker = packet->source;
    /* MX 0 asks for no wait at all. */
    int delay = mx ? (int)((unsigned)(rand() & 0xffff) % mx) : 0;
    /* Linked and counted before LifetimeAdd, so that whichever callback ends the job finds it in
       the list. */
    job->next = stack->replyJobs;
    stack->replyJobs = job;
    stack->pendingReplies++;
    /* From here on the lifetime's callbacks free the job, so it must not be touched afterwards. */
    LifetimeAdd(stack->lifetime, job, delay, send_replies, free_job);
}

/* Reads one datagram and passes it on if it is an M-SEARCH request. */
static void receive_search(MicroStack *stack, int fd)
{
    char buffer[SSDP_RECEIVE_SIZE + 1];
    struct sockaddr_in from;
    socklen_t fromLength = sizeof(from);
    /* A descriptor reported as readable can still have nothing to deliver, for example after a bad
       checksum; MSG_DONTWAIT keeps the loop from blocking then. */
    ssize_t n = recvfrom(fd, buffer, SSDP_RECEIVE_SIZE, MSG_DONTWAIT, (struct sockaddr *)&from, &fromLength);
    if (n < 0) {
        log_printf(LOG_WARNING, "UPnPMasterPostSelect: recvfrom failed");
        return;
    }
    /* At most SSDP_RECEIVE_SIZE bytes were read and the buffer has one more, so the terminator
       fits. */
    buffer[n] = '\0';
    HTTPPacket *packet = HTTPPacketParse(buffer, 0, (int)n);
    if (!packet)
        return;
    /* The parser sees only the text, so the sender is added here for the limits and the reply
       address. */
    packet->source = from;
    if (packet->statusCode == -1 && packet->methodLength >= 8 && memcmp(packet->method, "M-SEARCH", 8) == 0)
        handle_search(stack, packet);
    HTTPPacketDestroy(packet);
}

/* Searches sent to the group reach the listen socket; those sent straight
 * to an interface's address and port 1900 reach that interface's socket,
 * which is read and answered the same way. */
void UPnPSsdpPostSelect(MicroStack *stack, fd_set *readset)
{
    /* The descriptor is tested first because FD_ISSET is undefined for a negative one. */
    if (stack->ssdpListen >= 0 && FD_ISSET(stack->ssdpListen, readset))
        receive_search(stack, stack->ssdpListen);
    for (int a = 0; stack->ssdpSend && a < stack->addressCount; a++)
        if (stack->ssdpSend[a] >= 0 && FD_ISSET(stack->ssdpSend[a], readset))
            receive_search(stack, stack->ssdpSend[a]);
}
