/* The renderer control point: SSDP client, device table, descriptions,
 * service descriptions, readiness and expiry. */
#define _GNU_SOURCE
#include "UPnPControlPointPrivate.h"
#include "UPnPNetwork.h"
#include "UtilsLog.h"
#include "UtilsSem.h"

#include <arpa/inet.h>
#include <ctype.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#define SSDP_GROUP_ADDRESS "239.255.255.250"
#define SSDP_PORT_NUMBER 1900
#define SSDP_SEARCH_TTL 4
/* Upper bound on datagrams ssdp_receive takes from one socket per call, so a burst of
   advertisements cannot keep the chain's other modules from their turn. */
#define SSDP_READS_PER_PASS 16
/* Ceiling for a max-age in seconds. It fits an int, so the cast in read_common_header cannot
   overflow. */
#define UPNP_MAX_AGE_LIMIT 1000000000

/* ---- records in flight ---- */

void cp_track(UPnPControlPoint *cp, CPTracked *record)
{
    record->prev = NULL;
    record->next = cp->tracked;
    if (cp->tracked)
        cp->tracked->prev = record;
    cp->tracked = record;
}

/* Takes the record out of the list without freeing it; the callers release it afterwards. Both
   links are cleared so the record holds no stale neighbours. */
void cp_untrack(UPnPControlPoint *cp, CPTracked *record)
{
    if (record->prev)
        record->prev->next = record->next;
    else
        cp->tracked = record->next;
    if (record->next)
        record->next->prev = record->prev;
    record->prev = record->next = NULL;
}

/* ---- URLs and requests ---- */

int UPnPParseURL(const char *url, char *host, unsigned short *port, const char **path)
{
    /* A null url and one without "://" both end here. Nothing has been written to the outputs yet. */
    const char *scheme = url ? strstr(url, "://") : NULL;
    if (!scheme)
        return -1;
    const char *start = scheme + 3;
    const char *end = start;
    while (*end && *end != ':' && *end != '/')
        end++;
    size_t hostLength = (size_t)(end - start);
    if (hostLength == 0 || hostLength >= 64)
        return -1;
    memcpy(host, start, hostLength);
    host[hostLength] = '\0';
    unsigned long number = 80;
    if (*end == ':') {
        const char *digits = end + 1;
        number = 0;
        for (end = digits; isdigit((unsigned char)*end); end++) {
            number = number * 10 + (unsigned long)(*end - '0');
            if (number > 65535)
                return -1;
        }
        /* A colon needs at least one digit, and just a "/" or the end of the text may follow the
           number. ":80a/" and ":/" both fail. */
        if (end == digits || (*end && *end != '/'))
            return -1;
    }
    if (number == 0)
        return -1;
    *port = (unsigned short)number;
    *path = end;
    /* The path points into url, so it lives no longer than the url does. It is an empty string
       when the URL stops after the host or port; UPnPCreateRequest turns that into "/". */
    return 0;
}

/* Accepts numeric IPv4 hosts alone: inet_pton does not resolve names, so this never waits for a
   DNS lookup. Address and port are stored in network byte order, which lets url_on_host compare
   the address directly with the sender of a datagram. */
int UPnPURLDestination(const char *url, struct sockaddr_in *destination, const char **path)
{
    char host[64];
    unsigned short port;
    memset(destination, 0, sizeof(*destination));
    if (UPnPParseURL(url, host, &port, path) < 0 || inet_pton(AF_INET, host, &destination->sin_addr) != 1)
        return -1;
    destination->sin_family = AF_INET;
    destination->sin_port = htons(port);
    return 0;
}

/* Builds a request with the Host and User-Agent headers set and hands it to the caller, or returns
   NULL after freeing a half-built packet. A host from UPnPParseURL has at most 63 characters, so
   with ":65535" and the nul it needs 70 of the 80 bytes in hostValue. */
HTTPPacket *UPnPCreateRequest(const char *host, unsigned short port, const char *path, const char *method)
{
    HTTPPacket *packet = HTTPPacketCreate();
    if (!packet)
        return NULL;
    if (!path || !*path)
        path = "/";
    char hostValue[80];
    int n = snprintf(hostValue, sizeof(hostValue), "%s:%u", host, (unsigned)port);
    if (HTTPPacketSetDirective(packet, method, (int)strlen(method), path, (int)strlen(path)) < 0 ||
        HTTPPacketAddHeader(packet, "Host", 4, hostValue, n) < 0 ||
        HTTPPacketAddHeader(packet, "User-Agent", 10, UPNP_CP_USER_AGENT, (int)strlen(UPNP_CP_USER_AGENT)) < 0) {
        HTTPPacketDestroy(packet);
        return NULL;
    }
    return packet;
}

/* A URL the control point may use: no blanks or control characters, and a
 * dotted host that is the one that announced the device. */
static int url_on_host(const char *url, uint32_t host)
{
    /* The path is later written into the request line, where a blank, CR or LF would split it. The
       test therefore covers the whole URL and not just the host. */
    for (const unsigned char *p = (const unsigned char *)url; *p; p++)
        if (*p <= ' ' || *p == 0x7f)
            return 0;
    struct sockaddr_in destination;
    const char *path;
    return UPnPURLDestination(url, &destination, &path) == 0 && destination.sin_addr.s_addr == host;
}

/* ---- device table ---- */

static CPEntry *find_entry(UPnPControlPoint *cp, int kind, const char *key)
{
    for (CPEntry *e = cp->table; key && e; e = e->next)
        if (e->kind == kind && strcmp(e->key, key) == 0)
            return e;
    return NULL;
}

/* Returns 0 when the key is in the table afterwards, whether it was added now or earlier; an
   existing entry keeps its first host. Returns -1 when the table is full or memory runs out. The
   key is copied and must not be null. */
int UPnPDeviceTableAddFromHost(UPnPControlPoint *cp, int kind, const char *key, uint32_t host)
{
    int result = 0;
    sem_lock(&cp->lock);
    if (!find_entry(cp, kind, key)) {
        /* A full table leaves e NULL, so it shares the failure branch below with a failed
           allocation; free accepts the null pointer. */
        CPEntry *e = cp->count < UPNP_CP_MAX_ENTRIES ? calloc(1, sizeof(*e)) : NULL;
        if (e && (e->key = strdup(key)) != NULL) {
            e->kind = kind;
            e->host = host;
            e->next = cp->table;
            if (cp->table)
                cp->table->prev = e;
            cp->table = e;
            cp->count++;
        } else {
            free(e);
            result = -1;
        }
    }
    sem_unlock(&cp->lock);
    return result;
}

/* Adds a key that belongs to no announcing host. With host 0 it is left out of the per-host count
   kept for real senders. */
int UPnPDeviceTableAdd(UPnPControlPoint *cp, int kind, const char *key)
{
    return UPnPDeviceTableAddFromHost(cp, kind, key, 0);
}

int UPnPDeviceTableHostCount(UPnPControlPoint *cp, int kind, uint32_t host)
{
    int count = 0;
    sem_lock(&cp->lock);
    /* Each comparison yields 0 or 1, so the sum is the number of entries of this kind recorded for
       the host. The host is in network byte order, as it came from recvfrom. */
    for (const CPEntry *e = cp->table; e; e = e->next)
        count += e->kind == kind && e->host == host;
    sem_unlock(&cp->lock);
    return count;
}

int UPnPDeviceTableHasKey(UPnPControlPoint *cp, int kind, const char *key)
{
    sem_lock(&cp->lock);
    int found = find_entry(cp, kind, key) != NULL;
    sem_unlock(&cp->lock);
    return found;
}

/* Replaces the entry's value with a copy, or clears it when value is null. An unknown key is
   silently ignored. For renderer UDN keys the value is the UDN of the tree's root, which is how an
   embedded renderer leads to its root. */
void UPnPDeviceTableSetValue(UPnPControlPoint *cp, int kind, const char *key, const char *value)
{
    sem_lock(&cp->lock);
    CPEntry *e = find_entry(cp, kind, key);
    if (e) {
        free(e->value);
        e->value = value ? strdup(value) : NULL;
    }
    sem_unlock(&cp->lock);
}

/* Binds a device to an existing key and takes one reference for the table. Returns -1, taking no
   reference, if the key is gone or already has a device, so the first tree to arrive under a UDN
   keeps it. */
int UPnPDeviceTableSetDevice(UPnPControlPoint *cp, int kind, const char *key, UPnPDevice *device)
{
    int result = -1;
    sem_lock(&cp->lock);
    CPEntry *e = find_entry(cp, kind, key);
    if (e && !e->device) {
        e->device = device;
        UPnPRootOf(device)->refs++;
        result = 0;
    }
    sem_unlock(&cp->lock);
    return result;
}

/* Hands out a copy, since the entry and its value can be freed as soon as the lock is released.
   The caller frees it. NULL means no such key, no value yet or no memory. */
char *UPnPDeviceTableGetValue(UPnPControlPoint *cp, int kind, const char *key)
{
    sem_lock(&cp->lock);
    CPEntry *e = find_entry(cp, kind, key);
    char *value = e && e->value ? strdup(e->value) : NULL;
    sem_unlock(&cp->lock);
    return value;
}

/* The reference is taken under the same lock as the lookup, so the tree cannot be destroyed
   between finding it and returning it. The caller must give it back with UPnPRelease. */
UPnPDevice *UPnPDeviceTableGetDevice(UPnPControlPoint *cp, int kind, const char *key)
{
    sem_lock(&cp->lock);
    CPEntry *e = find_entry(cp, kind, key);
    UPnPDevice *device = e ? e->device : NULL;
    if (device)
        UPnPRootOf(device)->refs++;
    sem_unlock(&cp->lock);
    return device;
}

void UPnPDeviceTableRemove(UPnPControlPoint *cp, int kind, const char *key)
{
    sem_lock(&cp->lock);
    CPEntry *e = find_entry(cp, kind, key);
    UPnPDevice *device = NULL;
    if (e) {
        if (e->prev)
            e->prev->next = e->next;
        else
            cp->table = e->next;
        if (e->next)
            e->next->prev = e->prev;
        cp->count--;
        device = e->device;
        free(e->key);
        free(e->value);
        free(e);
    }
    sem_unlock(&cp->lock);
    /* UPnPRelease takes cp->lock itself and the semaphore has a count of one, so calling it before
       the unlock above would deadlock. This may free the whole tree. */
    if (device)
        UPnPRelease(device);
}

int UPnPDeviceTableCount(UPnPControlPoint *cp)
{
    sem_lock(&cp->lock);
    int count = cp->count;
    sem_unlock(&cp->lock);
    return count;
}

/* ---- device trees ---- */

UPnPDevice *UPnPRootOf(UPnPDevice *device)
{
    while (device && device->parent)
        device = device->parent;
    return device;
}

/* Removes a tree from cp->roots without freeing it. The head is changed only when it really is
   this root, so a tree that was never linked, or was unlinked before, leaves the list as it is. */
static void unlink_root(UPnPControlPoint *cp, UPnPDevice *root)
{
    if (root->allPrev)
        root->allPrev->allNext = root->allNext;
    else if (cp->roots == root)
        cp->roots = root->allNext;
    if (root->allNext)
        root->allNext->allPrev = root->allPrev;
    root->allPrev = root->allNext = NULL;
}

/* Holding any device holds its whole tree, because the count raised is the root's. */
void UPnPAddRef(UPnPDevice *device)
{
    UPnPControlPoint *cp = device->cp;
    sem_lock(&cp->lock);
    UPnPRootOf(device)->refs++;
    sem_unlock(&cp->lock);
}

/* Drops one reference and destroys the whole tree with the last one, so no pointer into the tree
   may be used afterwards unless another reference is held. */
void UPnPRelease(UPnPDevice *device)
{
    UPnPControlPoint *cp = device->cp;
    UPnPDevice *root = UPnPRootOf(device);
    sem_lock(&cp->lock);
    if (--root->refs <= 0) {
        unlink_root(cp, root);
        /* Destruction runs with cp->lock held. Code reached from UPnPDestroyDevice must therefore
           not take that lock, for instance through the device table functions. */
        UPnPDestroyDevice(root);
    }
    sem_unlock(&cp->lock);
}

static void free_names(UPnPNameList *list)
{
    while (list) {
        UPnPNameList *next = list->next;
        free(list->name);
        free(list);
        list = next;
    }
}

/* Frees the parsed actions and state variables and resets both lists, so the service can be filled
   again by UPnPParseSCPD or destroyed later without a double free. */
static void free_service_lists(UPnPService *service)
{
    free_names(service->actions);
    service->actions = NULL;
    UPnPStateVariable *v = service->variables;
    while (v) {
        UPnPStateVariable *next = v->next;
        free(v->name);
        free_names(v->allowedValues);
        free(v->minimum);
        free(v->maximum);
        free(v->step);
        free(v);
        v = next;
    }
    service->variables = NULL;
}

/* Frees the service but does not take it out of its device's list; the caller must do that or be
   freeing the device too. */
void UPnPDestroyService(UPnPService *service)
{
    UPnPControlPoint *cp = service->device ? service->device->cp : NULL;
    /* A SID means the service has an event subscription. Its timer and its entry in the SID tree
       both refer to this service and must go before the memory does. A service that parse_service
       rejects has no device yet, so cp is NULL for it. */
    if (service->SID && cp) {
        LifetimeRemove(cp->lifetime, service);
        HashTreeDeleteEntry(cp->sids, service->SID, (int)strlen(service->SID));
    }
    free_service_lists(service);
    free(service->serviceType);
    free(service->SCPDURL);
    free(service->controlURL);
    free(service->eventSubURL);
    free(service->SID);
    free(service);
}

/* Frees a device with everything below it, regardless of the reference count. A root must be out
   of cp->roots before this call, since the list is not touched here. */
void UPnPDestroyDevice(UPnPDevice *device)
{
    if (!device)
        return;
    UPnPDevice *child = device->embedded;
    while (child) {
        /* The next pointer is read first because the child is gone after the recursive call. The
           services below are walked the same way. */
        UPnPDevice *next = child->next;
        UPnPDestroyDevice(child);
        child = next;
    }
    UPnPService *service = device->services;
    while (service) {
        UPnPService *next = service->next;
        UPnPDestroyService(service);
        service = next;
    }
    /* Expiry timers are set on roots. The timer carries the bare device pointer, so leaving it
       behind would let on_device_expired run on freed memory. */
    if (!device->parent && device->cp)
        LifetimeRemove(device->cp->lifetime, device);
    free(device->deviceType);
    free(device->UDN);
    free(device->friendlyName);
    free(device->manufacturer);
    free(device->manufacturerURL);
    free(device->modelName);
    free(device->modelDescription);
    free(device->modelNumber);
    free(device->modelURL);
    free(device->presentationURL);
    free(device->LOCATION);
    free(device->localAddress);
    free(device);
}

/* Compares the whole type string, unlike UPnPPruneRendererServices, which accepts any type that
   starts with the wanted one. A null device gives NULL. */
UPnPService *UPnPGetService(UPnPDevice *device, const char *type)
{
    for (UPnPService *s = device ? device->services : NULL; s; s = s->next)
        if (s->serviceType && strcmp(s->serviceType, type) == 0)
            return s;
    return NULL;
}

UPnPService *UPnPGetAVTransportService(UPnPDevice *device)
{
    return UPnPGetService(device, UPNP_AVTRANSPORT_TYPE);
}

UPnPService *UPnPGetRenderingControlService(UPnPDevice *device)
{
    return UPnPGetService(device, UPNP_RENDERING_CONTROL_TYPE);
}

/* A prefix match, so whatever follows UPNP_RENDERER_TYPE in the device type is accepted. */
static int is_renderer(const UPnPDevice *device)
{
    return device->deviceType && strncmp(device->deviceType, UPNP_RENDERER_TYPE, strlen(UPNP_RENDERER_TYPE)) == 0;
}

/* Visits a device, then its embedded devices, then its next sibling. The counter is shared through
   the pointer by all levels of the recursion and drops just when a renderer is met: with index 1,
   the first renderer lowers it to 0 and the second is returned. */
static UPnPDevice *renderer_walk(UPnPDevice *device, int *index)
{
    for (; device; device = device->next) {
        if (is_renderer(device) && (*index)-- == 0)
            return device;
        UPnPDevice *found = renderer_walk(device->embedded, index);
        if (found)
            return found;
    }
    return NULL;
}

/* Callers list the renderers of a tree by raising index from 0 until NULL comes back. Each call
   walks again from the top, so the tree's shape must not change during such a loop. */
UPnPDevice *UPnPGetRendererDevice(UPnPDevice *device, int index)
{
    if (!device || index < 0)
        return NULL;
    /* The top device is tested here and not in renderer_walk, which would also go on to its
       siblings when this is called on an embedded device. */
    if (is_renderer(device) && index-- == 0)
        return device;
    return renderer_walk(device->embedded, &index);
}

static int prefix_is(const char *text, const char *prefix)
{
    return text && strncmp(text, prefix, strlen(prefix)) == 0;
}

/* Drops the services of renderers that are none of the three kinds tested below, throughout the
   tree. Devices that are not renderers keep all of theirs. It has to run before UPnPServiceCount,
   so that pending counts just the services that will be fetched. */
void UPnPPruneRendererServices(UPnPDevice *device)
{
    for (UPnPDevice *child = device->embedded; child; child = child->next)
        UPnPPruneRendererServices(child);
    if (!is_renderer(device))
        return;
    /* link points at whichever pointer leads to the current service, the list head or a
       predecessor's next, so removing the first service needs no special case. After a removal
       link stays put, as it already leads to the following service. */
    UPnPService **link = &device->services;
    while (*link) {
        UPnPService *s = *link;
        if (prefix_is(s->serviceType, UPNP_RENDERER_CMS_TYPE) || prefix_is(s->serviceType, UPNP_AVTRANSPORT_TYPE) ||
            prefix_is(s->serviceType, UPNP_RENDERING_CONTROL_TYPE)) {
            link = &s->next;
        } else {
            *link = s->next;
            UPnPDestroyService(s);
        }
    }
}

/* Counts the services of the whole tree. fetch_scpds visits the same set and
   on_description_response uses this number as root->pending, so both walks must keep covering the
   same services. */
int UPnPServiceCount(const UPnPDevice *device)
{
    int count = 0;
    for (const UPnPService *s = device->services; s; s = s->next)
        count++;
    for (const UPnPDevice *child = device->embedded; child; child = child->next)
        count += UPnPServiceCount(child);
    return count;
}

static void cancel_walk(WebClient *client, UPnPDevice *device)
{
    for (; device; device = device->next) {
        for (UPnPService *s = device->services; s; s = s->next)
            WebClientCancelRequests(client, s);
        cancel_walk(client, device->embedded);
    }
}

/* Cancels the requests filed under the services of this device and its embedded devices. The
   device's siblings are left alone, which is why its own services are handled before cancel_walk,
   which follows the next pointers. Service description fetches are filed under devices instead;
   see cancel_scpd_walk. */
void UPnPCancelDeviceRequests(UPnPDevice *device)
{
    if (!device)
        return;
    for (UPnPService *s = device->services; s; s = s->next)
        WebClientCancelRequests(device->cp->client, s);
    cancel_walk(device->cp->client, device->embedded);
}

/* ---- XML helpers ---- */

XmlNode *UPnPXmlFirstChild(XmlNode *node)
{
    /* The nodes form one flat list in document order, so a child is simply the next node, provided
       that it is a start tag and not this element's own closing tag. Empty and text-only elements
       give NULL. Further children are reached through peer. */
    if (!node || !node->startTag || !node->next || node->next == node->closingTag || !node->next->startTag)
        return NULL;
    return node->next;
}

/* The name in a node is a slice of the document without a nul, so lengths are compared before the
   bytes. The match is case-sensitive. */
int UPnPXmlNameIs(const XmlNode *node, const char *name)
{
    size_t n = strlen(name);
    return (size_t)node->nameLength == n && memcmp(node->name, name, n) == 0;
}

/* Returns the element's text as a new string for the caller to free, with outer blanks removed and
   entities resolved. Blank or missing text gives NULL and not an empty string, so callers test for
   presence with a single null check. */
char *UPnPXmlText(const XmlNode *node)
{
    char *text;
    int length = XmlReadInnerText(node, &text);
    while (length > 0 && isspace((unsigned char)*text)) {
        text++;
        length--;
    }
    while (length > 0 && isspace((unsigned char)text[length - 1]))
        length--;
    if (length <= 0)
        return NULL;
    /* The text stands in a received buffer that need not end in a nul. */
    char *copy = malloc((size_t)length + 1);
    if (copy) {
        memcpy(copy, text, (size_t)length);
        copy[length] = '\0';
        XmlUnescape(copy);
    }
    return copy;
}

/* ---- descriptions ---- */

typedef struct DescriptionContext {
    UPnPControlPoint *cp;
    const char *base;
    uint32_t host;
    int maxAge;
    const char *localAddress;
    int devices;
} DescriptionContext;

/* url made absolute against the base: a text that names its own scheme
 * is kept (when it is long enough), any other is appended to the base
 * without its leading "/". */
static char *absolute_url(const char *base, char *url, int keepAbsolute)
{
    if (!url)
        return NULL;
    /* With keepAbsolute set, only text starting with "http:/" and at least 7 characters long
       counts as absolute; any other scheme is appended to the base like a relative path. Without
       it, "://" anywhere is enough. */
    int absolute = keepAbsolute ? (strlen(url) >= 7 && strncmp(url, "http:/", 6) == 0) : strstr(url, "://") != NULL;
    if (absolute)
        return url;
    char *joined = NULL;
    /* The content of joined is undefined after a failed asprintf, so it is reset before being
       returned. */
    if (asprintf(&joined, "%s%s", base, url[0] == '/' ? url + 1 : url) < 0)
        joined = NULL;
    free(url);
    return joined;
}

static UPnPService *parse_service(DescriptionContext *ctx, XmlNode *element)
{
    UPnPService *s = calloc(1, sizeof(*s));
    if (!s)
        return NULL;
    for (XmlNode *c = UPnPXmlFirstChild(element); c; c = c->peer) {
        char **field = UPnPXmlNameIs(c, "serviceType") ? &s->serviceType
                       : UPnPXmlNameIs(c, "SCPDURL")   ? &s->SCPDURL
                       : UPnPXmlNameIs(c, "controlURL") ? &s->controlURL
                       : UPnPXmlNameIs(c, "eventSubURL") ? &s->eventSubURL
                                                          : NULL;
        /* The first non-empty element of each name wins; a repeated one is not even read, so
           nothing leaks. */
        if (field && !*field)
            *field = UPnPXmlText(c);
    }
    s->SCPDURL = absolute_url(ctx->base, s->SCPDURL, 1);
    s->controlURL = absolute_url(ctx->base, s->controlURL, 1);
    s->eventSubURL = absolute_url(ctx->base, s->eventSubURL, 1);
    /* Every URL must lead back to the announcing host: a description cannot
     * send the control point's requests anywhere else. */
    if (!s->serviceType || !s->SCPDURL || !url_on_host(s->SCPDURL, ctx->host) || !s->controlURL ||
        !url_on_host(s->controlURL, ctx->host) || !s->eventSubURL || !url_on_host(s->eventSubURL, ctx->host)) {
        log_debug("Service %s dropped: its URLs do not name the announcing host\r\n",
                  s->serviceType ? s->serviceType : "(none)");
        UPnPDestroyService(s);
        return NULL;
    }
    return s;
}

/* Builds one device and, recursively, its embedded devices. NULL means the device limit was
   reached or memory ran out, and the parent then just goes on without that child. The counter is
   never lowered, so services dropped later do not make room for devices. */
static UPnPDevice *parse_device(DescriptionContext *ctx, XmlNode *element, UPnPDevice *parent, int depth)
{
    if (ctx->devices >= UPNP_CP_MAX_DEVICES)
        return NULL;
    UPnPDevice *d = calloc(1, sizeof(*d));
    if (!d)
        return NULL;
    ctx->devices++;
    d->cp = ctx->cp;
    d->parent = parent;
    d->maxAge = ctx->maxAge;
    d->localAddress = strdup(ctx->localAddress);
    int services = 0;
    for (XmlNode *c = UPnPXmlFirstChild(element); c; c = c->peer) {
        if (UPnPXmlNameIs(c, "deviceList")) {
            /* The root has depth 0. At UPNP_CP_MAX_DEPTH a device is still built but its
               deviceList is skipped, which bounds the recursion. */
            for (XmlNode *e = UPnPXmlFirstChild(c); e && depth < UPNP_CP_MAX_DEPTH; e = e->peer) {
                if (!UPnPXmlNameIs(e, "device"))
                    continue;
                UPnPDevice *child = parse_device(ctx, e, d, depth + 1);
                if (child) {
                    /* Children and services are put at the head of their lists, so both end up in
                       the reverse of the description's order. */
                    child->next = d->embedded;
                    d->embedded = child;
                }
            }
        } else if (UPnPXmlNameIs(c, "serviceList")) {
            for (XmlNode *e = UPnPXmlFirstChild(c); e; e = e->peer) {
                /* The service limit holds for each device separately and counts accepted services,
                   not rejected ones. */
                if (!UPnPXmlNameIs(e, "service") || services >= UPNP_CP_MAX_SERVICES)
                    continue;
                UPnPService *s = parse_service(ctx, e);
                if (s) {
                    s->device = d;
                    s->next = d->services;
                    d->services = s;
                    services++;
                }
            }
        } else if (UPnPXmlNameIs(c, "UDN")) {
            char *udn = UPnPXmlText(c);
            /* Six characters are "uuid:" and at least one more. The prefix is cut off, so
               "uuid:4D69" is stored as "4D69", the same form read_common_header gives an
               advertised UDN; both serve as keys of one table. */
            if (udn && strlen(udn) >= 6) {
                free(d->UDN);
                d->UDN = strncasecmp(udn, "uuid:", 5) == 0 ? strdup(udn + 5) : strdup(udn);
            }
            free(udn);
        } else if (UPnPXmlNameIs(c, "presentationURL")) {
            free(d->presentationURL);
            /* Passing 0 keeps a page address of any scheme, where service URLs must be http. */
            d->presentationURL = absolute_url(ctx->base, UPnPXmlText(c), 0);
        } else {
            static const struct {
                const char *name;
                size_t offset;
            } texts[] = {
                {"deviceType", offsetof(UPnPDevice, deviceType)},
                {"friendlyName", offsetof(UPnPDevice, friendlyName)},
                {"manufacturer", offsetof(UPnPDevice, manufacturer)},
                {"manufacturerURL", offsetof(UPnPDevice, manufacturerURL)},
                {"modelDescription", offsetof(UPnPDevice, modelDescription)},
                {"modelName", offsetof(UPnPDevice, modelName)},
                {"modelNumber", offsetof(UPnPDevice, modelNumber)},
                {"modelURL", offsetof(UPnPDevice, modelURL)},
            };
            for (size_t i = 0; i < sizeof(texts) / sizeof(texts[0]); i++) {
                if (UPnPXmlNameIs(c, texts[i].name)) {
                    /* The table pairs element names with field offsets in UPnPDevice, so a further
                       text field needs just another row. Here the last element of a name wins,
                       hence the free of the earlier text. */
                    char **field = (char **)((char *)d + texts[i].offset);
                    free(*field);
                    *field = UPnPXmlText(c);
                }
            }
        }
    }
    return d;
}

/* Turns a description into a tree owned by the caller, not yet in cp->roots and without
   references. The nodes point into body, so body must stay in place during the call, while the
   tree keeps copies. The result is NULL for unreadable XML, a missing device element, no usable
   base or a root without UDN. */
UPnPDevice *UPnPParseDescription(UPnPControlPoint *cp, char *body, int length, const char *location,
                                 uint32_t host, int maxAge, const char *localAddress)
{
    XmlNode *nodes = XmlParse(body, 0, length);
    if (!nodes)
        return NULL;
    UPnPDevice *root = NULL;
    char *base = NULL;
    if (XmlProcessNodeList(nodes) == 0) {
        XmlNode *deviceElement = NULL;
        for (XmlNode *c = UPnPXmlFirstChild(nodes); c; c = c->peer) {
            if (UPnPXmlNameIs(c, "URLBase") && !base) {
                char *text = UPnPXmlText(c);
                /* A base on another host is not taken: the URLs fall back to
                 * the LOCATION's host. */
                if (text && url_on_host(text, host) &&
                    asprintf(&base, "%s%s", text, text[strlen(text) - 1] == '/' ? "" : "/") < 0)
                    base = NULL;
                free(text);
            } else if (UPnPXmlNameIs(c, "device") && !deviceElement) {
                deviceElement = c;
            }
        }
        char hostText[64];
        unsigned short port;
        const char *path;
        if (!base && UPnPParseURL(location, hostText, &port, &path) == 0 &&
            asprintf(&base, "http://%s:%u/", hostText, (unsigned)port) < 0)
            base = NULL;
        if (deviceElement && base) {
            DescriptionContext ctx = {cp, base, host, maxAge, localAddress ? localAddress : "", 0};
            root = parse_device(&ctx, deviceElement, NULL, 0);
        }
    }
    XmlFreeNodeList(nodes);
    free(base);
    /* The UDN is the key under which the tree is stored, and later code uses it without a null
       check, so a root lacking one cannot be kept. */
    if (root && !root->UDN) {
        UPnPDestroyDevice(root);
        root = NULL;
    }
    if (root)
        root->host = host;
    return root;
}

/* Replaces the service's actions and state variables with those in the document. On unreadable XML
   it returns -1 and leaves the earlier lists in place, because they are freed after the parse has
   succeeded. */
int UPnPParseSCPD(UPnPService *service, char *body, int length)
{
    XmlNode *nodes = XmlParse(body, 0, length);
    if (!nodes || XmlProcessNodeList(nodes) != 0) {
        XmlFreeNodeList(nodes);
        return -1;
    }
    free_service_lists(service);
    for (XmlNode *c = UPnPXmlFirstChild(nodes); c; c = c->peer) {
        if (UPnPXmlNameIs(c, "actionList")) {
            for (XmlNode *a = UPnPXmlFirstChild(c); a; a = a->peer) {
                /* Testing the name of a inside the loop condition skips elements that are not
                   actions. Only direct children are looked at, so the names of an action's
                   arguments, which lie deeper, are not taken for action names. */
                for (XmlNode *n = UPnPXmlFirstChild(a); UPnPXmlNameIs(a, "action") && n; n = n->peer) {
                    /* item stays NULL for other elements, and the free below then does nothing.
                       When the name is empty, the new item itself is freed. */
                    UPnPNameList *item = UPnPXmlNameIs(n, "name") ? calloc(1, sizeof(*item)) : NULL;
                    if (item && (item->name = UPnPXmlText(n)) != NULL) {
                        item->next = service->actions;
                        service->actions = item;
                    } else {
                        free(item);
                    }
                }
            }
        } else if (UPnPXmlNameIs(c, "serviceStateTable")) {
            for (XmlNode *v = UPnPXmlFirstChild(c); v; v = v->peer) {
                UPnPStateVariable *var = UPnPXmlNameIs(v, "stateVariable") ? calloc(1, sizeof(*var)) : NULL;
                if (!var)
                    continue;
                for (XmlNode *n = UPnPXmlFirstChild(v); n; n = n->peer) {
                    if (UPnPXmlNameIs(n, "name") && !var->name) {
                        var->name = UPnPXmlText(n);
                    } else if (UPnPXmlNameIs(n, "allowedValueList")) {
                        for (XmlNode *a = UPnPXmlFirstChild(n); a; a = a->peer) {
                            UPnPNameList *item = UPnPXmlNameIs(a, "allowedValue") ? calloc(1, sizeof(*item)) : NULL;
                            if (item && (item->name = UPnPXmlText(a)) != NULL) {
                                item->next = var->allowedValues;
                                var->allowedValues = item;
                            } else {
                                free(item);
                            }
                        }
                    } else if (UPnPXmlNameIs(n, "allowedValueRange")) {
                        for (XmlNode *r = UPnPXmlFirstChild(n); r; r = r->peer) {
                            char **field = UPnPXmlNameIs(r, "minimum")   ? &var->minimum
                                           : UPnPXmlNameIs(r, "maximum") ? &var->maximum
                                           : UPnPXmlNameIs(r, "step")    ? &var->step
                                                                         : NULL;
                            if (field && !*field)
                                *field = UPnPXmlText(r);
                        }
                    }
                }
                /* A variable is kept even when it has no name, so readers of the list must expect
                   name, minimum, maximum and step to be NULL. */
                var->next = service->variables;
                service->variables = var;
            }
        }
    }
    XmlFreeNodeList(nodes);
    return 0;
}

/* ---- fetching and readiness ---- */

typedef struct CPFetch {
    CPTracked link; /* first */
    int maxAge;
    uint32_t host;
    char *location;
} CPFetch;

static void release_fetch(CPTracked *record)
{
    CPFetch *fetch = (CPFetch *)record;
    free(fetch->location);
    free(fetch);
}

/* Sends a GET for url and returns a negative value on failure. The URL is parsed twice because the
   two results differ: the socket address to connect to, and the host text for the Host header. The
   path points into url, which must live until the request has been built. */
static int queue_get(UPnPControlPoint *cp, const char *url, WebClientOnResponse handler, void *user1, void *user2)
{
    struct sockaddr_in destination;
    const char *path;
    char host[64];
    unsigned short port;
    if (UPnPURLDestination(url, &destination, &path) < 0 || UPnPParseURL(url, host, &port, &path) < 0)
        return -1;
    HTTPPacket *request = UPnPCreateRequest(host, port, path, "GET");
    if (!request)
        return -1;
    return WebClientQueuePacket(cp->client, request, &destination, handler, user1, user2);
}

static void on_device_expired(void *object);

static void set_expiry(UPnPControlPoint *cp, UPnPDevice *root, int maxAge)
{
    /* The old timer goes first so that a root has a single one. Otherwise a device that
       re-advertised in time would still expire on its earlier deadline. */
    LifetimeRemove(cp->lifetime, root);
    LifetimeAdd(cp->lifetime, root, maxAge, on_device_expired, NULL);
}

/* Publishes a complete tree: binds it to its UDN key, makes each renderer findable, calls the
   added handler and starts the expiry timer. The tree may be gone when this returns. */
static void device_ready(UPnPControlPoint *cp, UPnPDevice *root)
{
    root->refs = 0;
    if (UPnPDeviceTableSetDevice(cp, UPNP_KEY_UDN, root->UDN, root) < 0) {
        /* The key went, or another tree holds it. */
        unlink_root(cp, root);
        UPnPDestroyDevice(root);
        return;
    }
    /* The table holds the first reference and this is the second. A handler that causes the device
       to be removed then cannot free the tree while the loop still walks it. */
    UPnPAddRef(root); /* held across the handlers */
    UPnPDevice *d;
    for (int i = 0; (d = UPnPGetRendererDevice(root, i)) != NULL; i++) {
        /* Each renderer gets its own UDN key, whose value is the root's UDN. For a root that is
           itself a renderer the key exists already and the value is its own UDN. A renderer
           without UDN or without room in the table is skipped and not announced. */
        if (!d->UDN || UPnPDeviceTableAdd(cp, UPNP_KEY_UDN, d->UDN) < 0)
            continue;
        UPnPDeviceTableSetValue(cp, UPNP_KEY_UDN, d->UDN, root->UDN);
        d->announced = 1;
        if (cp->device_added)
            cp->device_added(d);
    }
    /* This must come before the release, which may destroy the root. In that case
       UPnPDestroyDevice takes the timer away again. */
    set_expiry(cp, root, root->maxAge);
    UPnPRelease(root);
}

/* Service description fetches are queued with the device as their first user pointer, so they are
   cancelled by device and not by service as in cancel_walk. */
static void cancel_scpd_walk(WebClient *client, UPnPDevice *device)
{
    for (; device; device = device->next) {
        WebClientCancelRequests(client, device);
        cancel_scpd_walk(client, device->embedded);
    }
}

/* Every service description answered or failed: the tree is ready, or
 * dropped when one failed. */
static void scpd_finished(UPnPControlPoint *cp, UPnPDevice *root)
{
    if (root->failed) {
        log_debug("Device %s dropped: a service description failed\r\n", root->UDN);
        unlink_root(cp, root);
        UPnPDestroyDevice(root);
    } else {
        device_ready(cp, root);
    }
}

static void on_scpd_response(WebClientSlot *slot, HTTPPacket *response, char *data, int *begin, int end, int done,
                             void *user1, void *user2)
{
    (void)slot;
    /* The handler can be called while data is still arriving; -1 marks the final call, and pending
       must go down once per request. */
    if (done != -1)
        return;
    UPnPDevice *device = user1;
    UPnPService *service = user2;
    UPnPControlPoint *cp = device->cp;
    UPnPDevice *root = UPnPRootOf(device);
    int ok = response && response->statusCode == 200;
    /* The parse result is not looked at: a 200 answer with an unreadable or empty body leaves the
       service without lists but does not fail the device. */
    if (ok && data && end > *begin)
        UPnPParseSCPD(service, data + *begin, end - *begin);
    root->pending--;
    if (!ok && !root->failed) {
        /* The other fetches of the tree are not needed any more; each
         * cancelled one comes back here and counts down. */
        root->failed = 1;
        /* busy stops the nested calls from finishing the tree under the walk. With three fetches
           open and one failing, pending drops to 2, the two cancelled ones bring it to 0 while
           busy is 1, and then this outer call, with busy back at 0, finishes the tree once. */
        root->busy++;
        cancel_scpd_walk(cp->client, root);
        root->busy--;
    }
    if (root->pending == 0 && root->busy == 0)
        scpd_finished(cp, root);
}

/* Queues one fetch per service, embedded devices first. Once one cannot be queued, the rest are
   just counted down, so pending still equals the number of requests in flight and the tree is
   dropped when these have come back. */
static void fetch_scpds(UPnPControlPoint *cp, UPnPDevice *root, UPnPDevice *device)
{
    for (UPnPDevice *child = device->embedded; child; child = child->next)
        fetch_scpds(cp, root, child);
    for (UPnPService *s = device->services; s; s = s->next) {
        if (root->failed) {
            root->pending--;
        } else if (queue_get(cp, s->SCPDURL, on_scpd_response, device, s) < 0) {
            root->pending--;
            root->failed = 1;
        }
    }
}

/* Final stage of a LOCATION fetch: parses the tree, links it into cp->roots and starts the service
   description fetches. The fetch record is released on success and on failure alike. */
static void on_description_response(WebClientSlot *slot, HTTPPacket *response, char *data, int *begin, int end,
                                    int done, void *user1, void *user2)
{
    (void)slot;
    if (done != -1)
        return;
    CPFetch *fetch = user1;
    UPnPControlPoint *cp = user2;
    if (response && data && end > *begin) {
        char local[INET_ADDRSTRLEN] = "";
        struct in_addr address = {response->localAddress};
        inet_ntop(AF_INET, &address, local, sizeof(local));
        UPnPDevice *root = UPnPParseDescription(cp, data + *begin, end - *begin, fetch->location, fetch->host,
                                                fetch->maxAge, local);
        /* The advertised UDN may be that of an embedded renderer, so the root's own UDN may not be
           a key yet. device_ready needs that key. The tree is not in cp->roots here and can be
           destroyed directly. */
        if (root && UPnPDeviceTableAdd(cp, UPNP_KEY_UDN, root->UDN) < 0) {
            UPnPDestroyDevice(root);
            root = NULL;
        }
        if (root) {
            /* Kept so that remove_device can delete the LOCATION key, without which the same
               address would never be fetched again. */
            root->LOCATION = strdup(fetch->location);
            UPnPPruneRendererServices(root);
            root->allNext = cp->roots;
            if (cp->roots)
                cp->roots->allPrev = root;
            cp->roots = root;
            /* pending is set to the full count before anything is queued, because fetch_scpds and
               the responses count down from it. */
            root->pending = UPnPServiceCount(root);
            fetch_scpds(cp, root, root);
            /* With no services, or with none that could be queued, no response will come to finish
               the tree, so it is finished here. */
            if (root->pending == 0)
                scpd_finished(cp, root);
        }
    } else {
        log_debug("Description %s could not be fetched\r\n", fetch->location);
    }
    cp_untrack(cp, &fetch->link);
    release_fetch(&fetch->link);
}

/* ---- advertisements ---- */

static void remove_device(UPnPControlPoint *cp, const char *udn, int checkSource, uint32_t source)
{
    UPnPDevice *root = UPnPDeviceTableGetDevice(cp, UPNP_KEY_UDN, udn);
    if (!root)
        return;
    if (checkSource && root->host != source) {
        /* Only the host that announced a device can take it back. */
        UPnPRelease(root);
        return;
    }
    /* The reference from the lookup keeps the tree alive through these steps, including the
       handlers, which may release references of their own. */
    LifetimeRemove(cp->lifetime, root);
    if (root->LOCATION)
        UPnPDeviceTableRemove(cp, UPNP_KEY_LOCATION, root->LOCATION);
    root->removed = 1;
    UPnPStopRenewals(root);
    UPnPCancelDeviceRequests(root);
    UPnPDevice *d;
    for (int i = 0; (d = UPnPGetRendererDevice(root, i)) != NULL; i++) {
        /* The handler is called for renderers that were announced. Clearing the flag keeps a
           renderer from being reported as removed twice. */
        if (d->announced && cp->device_removed)
            cp->device_removed(d);
        d->announced = 0;
        /* The keys of embedded renderers go too, so the device is found
         * again when it comes back. */
        if (strcmp(d->UDN ? d->UDN : "", root->UDN) != 0)
            UPnPDeviceTableRemove(cp, UPNP_KEY_UDN, d->UDN);
    }
    /* The key is copied because root must not be used after the release. Removing it from the
       table drops the table's reference, which frees the tree unless somebody else still holds it.
       If the copy fails, the null key matches nothing. */
    char *key = strdup(root->UDN);
    UPnPRelease(root);
    UPnPDeviceTableRemove(cp, UPNP_KEY_UDN, key);
    free(key);
}

static void fetch_description(UPnPControlPoint *cp, const UPnPAdvertisement *adv, uint32_t source)
{
    CPFetch *fetch = calloc(1, sizeof(*fetch));
    if (!fetch || !(fetch->location = strdup(adv->location))) {
        free(fetch);
        return;
    }
    fetch->maxAge = adv->maxAge;
    fetch->host = source;
    fetch->link.release = release_fetch;
    /* Tracked before it is queued, so that cp_destroy can free the record if the program stops
       before an answer arrives. From a successful queueing on, on_description_response releases
       it. */
    cp_track(cp, &fetch->link);
    if (queue_get(cp, adv->location, on_description_response, fetch, cp) < 0) {
        cp_untrack(cp, &fetch->link);
        release_fetch(&fetch->link);
    }
}

/* Entry point for each usable SSDP message. A goodbye removes the device, an unknown LOCATION
   starts a fetch, and a known one restarts the expiry timer. source is the sender's address in
   network byte order. */
void UPnPOnSSDPAdvertisement(UPnPControlPoint *cp, const UPnPAdvertisement *adv, uint32_t source)
{
    if (!adv->udn[0])
        return;
    if (!adv->alive) {
        remove_device(cp, adv->udn, 1, source);
        return;
    }
    if (!adv->location[0] || !url_on_host(adv->location, source)) {
        log_debug("Advertisement of %s ignored: its LOCATION does not name its sender\r\n", adv->udn);
        return;
    }
    if (!UPnPDeviceTableHasKey(cp, UPNP_KEY_LOCATION, adv->location)) {
        /* A known device under another LOCATION waits for its expiry. */
        if (UPnPDeviceTableHasKey(cp, UPNP_KEY_UDN, adv->udn))
            return;
        /* Two keys are added below, LOCATION and UDN. Checking for both together avoids storing
           one without the other: with a single free place the device is refused. */
        if (UPnPDeviceTableCount(cp) + 2 > UPNP_CP_MAX_ENTRIES) {
            log_debug("Renderer %s ignored: the device table is full\r\n", adv->udn);
            return;
        }
        if (UPnPDeviceTableHostCount(cp, UPNP_KEY_LOCATION, source) >= UPNP_CP_MAX_DEVICES_PER_HOST) {
            log_debug("Renderer %s ignored: its host holds %d devices already\r\n", adv->udn,
                      UPNP_CP_MAX_DEVICES_PER_HOST);
            return;
        }
        /* The keys go in before the description is requested, so repeated advertisements during
           the fetch find them and do not start a second one. */
        UPnPDeviceTableAddFromHost(cp, UPNP_KEY_LOCATION, adv->location, source);
        UPnPDeviceTableAddFromHost(cp, UPNP_KEY_UDN, adv->udn, source);
        fetch_description(cp, adv, source);
        return;
    }
    /* Goes from the renderer's UDN to the root's UDN and then to the tree, as the timer belongs to
       the root. The value is set in device_ready, so an advertisement that arrives while the
       device is still being fetched changes nothing. */
    char *rootUDN = UPnPDeviceTableGetValue(cp, UPNP_KEY_UDN, adv->udn);
    UPnPDevice *root = rootUDN ? UPnPDeviceTableGetDevice(cp, UPNP_KEY_UDN, rootUDN) : NULL;
    if (root) {
        /* Only the host that supplied the device can extend its life. */
        if (root->host == source)
            set_expiry(cp, root, adv->maxAge);
        UPnPRelease(root);
    }
    free(rootUDN);
}

static void on_device_expired(void *object)
{
    UPnPDevice *root = object;
    UPnPControlPoint *cp = root->cp;
    log_debug("Device[%s] failed to re-advertise in a timely manner\r\n",
              root->friendlyName ? root->friendlyName : "");
    UPnPCancelDeviceRequests(root);
    /* remove_device may free the tree and its UDN, so it works on a copy. The source check is off,
       because no sender is involved in an expiry. */
    char *udn = strdup(root->UDN);
    if (udn)
        remove_device(cp, udn, 0, 0);
    free(udn);
}

/* ---- SSDP messages ---- */

static int begins_with_nocase(const char *text, int length, const char *prefix)
{
    size_t n = strlen(prefix);
    return (size_t)length >= n && strncasecmp(text, prefix, n) == 0;
}

static int name_is(const HTTPHeaderLine *h, const char *name)
{
    return h->nameLength == (int)strlen(name) && strncasecmp(h->name, name, (size_t)h->nameLength) == 0;
}

static void read_common_header(const HTTPHeaderLine *h, UPnPAdvertisement *adv)
{
    /* From a USN such as "uuid:4D69::urn:x", the text before "::" is 9 characters long; skipping
       the 5 of "uuid:" leaves "4D69". Without "::" the whole value is used. A result that is empty
       or too long clears udn, and the advertisement is then ignored. */
    if (begins_with_nocase(h->name, h->nameLength, "USN")) {
        const char *value = h->value;
        const char *cut = strstr(value, "::");
        size_t length = cut ? (size_t)(cut - value) : strlen(value);
        if (length > 5 && length - 5 < sizeof(adv->udn)) {
            memcpy(adv->udn, value + 5, length - 5);
            adv->udn[length - 5] = '\0';
        } else {
            adv->udn[0] = '\0';
        }
    } else if (begins_with_nocase(h->name, h->nameLength, "LOCATION")) {
        /* The extra byte copied is the terminating nul. An address that does not fit is cleared
           and not cut short, since a truncated URL would name something else. */
        if ((size_t)h->valueLength < sizeof(adv->location))
            memcpy(adv->location, h->value, (size_t)h->valueLength + 1);
        else
            adv->location[0] = '\0';
    } else if (begins_with_nocase(h->name, h->nameLength, "CACHE-CONTROL")) {
        /* Takes the number after the last "=", so "max-age=1800" and "max-age = 1800" both give
           1800. Without "=" or digits the age is 0. The loop ends once the limit is reached and
           the result is cut to it. */
        const char *equals = strrchr(h->value, '=');
        long age = 0;
        if (equals) {
            const char *p = equals + 1;
            while (*p == ' ' || *p == '\t')
                p++;
            for (; isdigit((unsigned char)*p) && age < UPNP_MAX_AGE_LIMIT; p++)
                age = age * 10 + (*p - '0');
        }
        adv->maxAge = (int)(age < UPNP_MAX_AGE_LIMIT ? age : UPNP_MAX_AGE_LIMIT);
    }
}

/* Returns 1 when adv holds something to act on: an alive notice for the target type, a goodbye for
   a root device, or a 200 answer to a search. adv is zeroed first, so missing headers leave empty
   strings and an age of 0. */
int UPnPSSDPReadMessage(char *data, int length, const char *target, UPnPAdvertisement *adv)
{
    memset(adv, 0, sizeof(*adv));
    HTTPPacket *packet = HTTPPacketParse(data, 0, length);
    if (!packet)
        return 0;
    int act = 0;
    if (packet->statusCode < 0 && begins_with_nocase(packet->method, packet->methodLength, "NOTIFY")) {
        int isTarget = 0, isRoot = 0, alive = 0, nts = 0, ignored = 0;
        for (const HTTPHeaderLine *h = packet->first; h && !ignored; h = h->next) {
            /* NT needs an exact match, because the prefix test used for the other headers would
               also take NTS for it. */
            if (name_is(h, "NT")) {
                if (begins_with_nocase(h->value, h->valueLength, target))
                    isTarget = 1;
                else if (begins_with_nocase(h->value, h->valueLength, "upnp:rootdevice"))
                    isRoot = 1;
                else
                    ignored = 1;
            } else if (begins_with_nocase(h->name, h->nameLength, "NTS")) {
                nts = 1;
                /* Alive notices count with the target type and goodbyes with upnp:rootdevice; the
                   flag that does not apply is cleared. The final conditions test alive again, so
                   NT and NTS may come in either order. */
                alive = begins_with_nocase(h->value, h->valueLength, "ssdp:alive");
                if (alive)
                    isRoot = 0;
                else
                    isTarget = 0;
            } else {
                read_common_header(h, adv);
            }
        }
        if (!ignored && alive && isTarget) {
            adv->alive = 1;
            act = 1;
        } else if (!ignored && nts && !alive && isRoot) {
            adv->alive = 0;
            act = 1;
        }
    } else if (packet->statusCode == 200) {
        for (const HTTPHeaderLine *h = packet->first; h; h = h->next)
            read_common_header(h, adv);
        adv->alive = 1;
        act = 1;
    }
    HTTPPacketDestroy(packet);
    return act;
}

/* ---- SSDP client ---- */

struct SSDPClient {
    ChainModule head;
    char *target;
    int targetLength;
    UPnPControlPoint *cp;
    uint32_t *addresses;
    int addressCount;
    int listenSocket;
    int sendSocket;
};

static void ssdp_pre_select(void *module, fd_set *readset, fd_set *writeset, fd_set *errorset, int *blocktime)
{
    (void)writeset;
    (void)errorset;
    (void)blocktime;
    SSDPClient *client = module;
    ChainWatch(client->listenSocket, readset);
    ChainWatch(client->sendSocket, readset);
}

static void ssdp_receive(SSDPClient *client, int fd)
{
    for (int i = 0; i < SSDP_READS_PER_PASS; i++) {
        /* The extra byte is for the nul added after the received data. Longer datagrams are
           truncated to UPNP_SSDP_DATAGRAM. */
        char buffer[UPNP_SSDP_DATAGRAM + 1];
        struct sockaddr_in from;
        socklen_t fromLength = sizeof(from);
        ssize_t n = recvfrom(fd, buffer, UPNP_SSDP_DATAGRAM, MSG_DONTWAIT, (struct sockaddr *)&from, &fromLength);
        /* Ends the pass when nothing is waiting, which MSG_DONTWAIT reports as an error instead of
           blocking. An empty datagram ends it too. */
        if (n <= 0)
            return;
        buffer[n] = '\0';
        UPnPAdvertisement adv;
        if (UPnPSSDPReadMessage(buffer, (int)n, client->target, &adv))
            UPnPOnSSDPAdvertisement(client->cp, &adv, from.sin_addr.s_addr);
    }
}

static void ssdp_post_select(void *module, int slct, fd_set *readset, fd_set *writeset, fd_set *errorset)
{
    (void)writeset;
    (void)errorset;
    SSDPClient *client = module;
    /* After a timeout or an error the descriptor sets hold nothing to act on. */
    if (slct <= 0)
        return;
    if (client->listenSocket >= 0 && FD_ISSET(client->listenSocket, readset))
        ssdp_receive(client, client->listenSocket);
    if (client->sendSocket >= 0 && FD_ISSET(client->sendSocket, readset))
        ssdp_receive(client, client->sendSocket);
}

/* Closes the sockets and frees what the client owns, but not the client structure itself. */
static void ssdp_destroy(void *module)
{
    SSDPClient *client = module;
    if (client->listenSocket >= 0)
        close(client->listenSocket);
    if (client->sendSocket >= 0)
        close(client->sendSocket);
    free(client->target);
    free(client->addresses);
}

static void ssdp_search(SSDPClient *client)
{
    char text[512];
    int n = snprintf(text, sizeof(text),
                     "M-SEARCH * HTTP/1.1\r\nMX: 3\r\nST: %s\r\nHOST: " SSDP_GROUP_ADDRESS
                     ":1900\r\nMAN: \"ssdp:discover\"\r\n\r\n",
                     client->target);
    struct sockaddr_in group = {.sin_family = AF_INET, .sin_port = htons(SSDP_PORT_NUMBER)};
    inet_pton(AF_INET, SSDP_GROUP_ADDRESS, &group.sin_addr);
    /* A multicast datagram leaves by one interface, so the search is repeated with each local
       address selected in turn. An interface that cannot be selected is skipped. */
    for (int i = 0; i < client->addressCount; i++) {
        struct in_addr address = {client->addresses[i]};
        if (setsockopt(client->sendSocket, IPPROTO_IP, IP_MULTICAST_IF, &address, sizeof(address)) == 0)
            sendto(client->sendSocket, text, (size_t)n, MSG_NOSIGNAL, (struct sockaddr *)&group, sizeof(group));
    }
}

static SSDPClient *create_ssdp_client(Chain *chain, const ServerConfig *config, const char *target,
                                      UPnPControlPoint *cp)
{
    SSDPClient *client = calloc(1, sizeof(*client));
    if (!client || !(client->target = strdup(target))) {
        free(client);
        return NULL;
    }
    client->targetLength = (int)strlen(target);
    client->cp = cp;
    client->addressCount = GetLocalInterfaceAddresses(config, &client->addresses);
    client->listenSocket = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    /* Failing to open the send socket is tolerated: no search is sent, but devices are still found
       from their own notices. Failures of the listen socket below end the process. */
    if (OpenDatagramSocket(htonl(INADDR_ANY), &client->sendSocket) < 0)
        client->sendSocket = -1;
    unsigned char ttl = SSDP_SEARCH_TTL;
    if (client->sendSocket >= 0)
        setsockopt(client->sendSocket, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof(ttl));
    int on = 1;
    if (!ChainAcceptDescriptor(client->listenSocket) ||
        setsockopt(client->listenSocket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) < 0)
        exit(1);
    struct sockaddr_in any = {.sin_family = AF_INET, .sin_port = htons(SSDP_PORT_NUMBER),
                              .sin_addr.s_addr = htonl(INADDR_ANY)};
    if (bind(client->listenSocket, (struct sockaddr *)&any, sizeof(any)) < 0) {
        printf("SSDPListenSocket bind");
        fflush(stdout);
        exit(1);
    }
    /* Group membership belongs to an interface, so without one per address, notices on the other
       networks would not be received. */
    for (int i = 0; i < client->addressCount; i++) {
        struct ip_mreq mreq;
        inet_pton(AF_INET, SSDP_GROUP_ADDRESS, &mreq.imr_multiaddr);
        mreq.imr_interface.s_addr = client->addresses[i];
        if (setsockopt(client->listenSocket, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof(mreq)) < 0) {
            printf("SSDPListenSocket setsockopt mreq");
            fflush(stdout);
            exit(1);
        }
    }
    client->head.PreSelect = ssdp_pre_select;
    client->head.PostSelect = ssdp_post_select;
    client->head.Destroy = ssdp_destroy;
    /* The hooks are in place before the module joins the chain. Answers to the search sent next
       are read in PostSelect, so they wait until the loop runs. */
    ChainAddModule(chain, client);
    if (client->sendSocket >= 0)
        ssdp_search(client);
    return client;
}

/* ---- the control point ---- */

static void cp_destroy(void *module)
{
    UPnPControlPoint *cp = module;
    /* The loop is over: the web client and the timers call nobody now, so
     * what they still point to goes here. */
    CPEntry *e = cp->table;
    while (e) {
        CPEntry *next = e->next;
        UPnPDevice *d;
        /* Just root entries carry a device, so each tree is walked once here although its embedded
           renderers have keys of their own. */
        for (int i = 0; e->device && cp->device_removed && (d = UPnPGetRendererDevice(e->device, i)) != NULL; i++)
            if (d->announced)
                cp->device_removed(d);
        free(e->key);
        free(e->value);
        free(e);
        e = next;
    }
    cp->table = NULL;
    /* cp->roots also holds trees still waiting for service descriptions, which the table does not
       point to. They are destroyed whatever their reference count says, so nobody may use a device
       after this. */
    while (cp->roots) {
        UPnPDevice *root = cp->roots;
        cp->roots = root->allNext;
        UPnPDestroyDevice(root);
    }
    while (cp->tracked) {
        CPTracked *record = cp->tracked;
        cp_untrack(cp, record);
        record->release(record);
    }
    /* Comes after the trees, because UPnPDestroyService deletes its SID from this tree. */
    HashTreeDestroy(cp->sids);
    sem_destroy(&cp->lock);
}

/* Sets up the control point and its helpers on the chain and sends the first search. The handlers
   may be null. Returns NULL if a part could not be created. */
UPnPControlPoint *UPnPCreateRendererControlPoint(Chain *chain, const ServerConfig *config,
                                                 UPnPDeviceHandler device_added,
                                                 UPnPDeviceHandler device_removed)
{
    UPnPControlPoint *cp = calloc(1, sizeof(*cp));
    if (!cp)
        return NULL;
    cp->chain = chain;
    cp->device_added = device_added;
    cp->device_removed = device_removed;
    sem_init(&cp->lock, 0, 1);
    cp->events = UPnPCreateEventServer(chain, 5, UPnPOnEventNotify, cp);
    cp->sids = HashTreeCreate();
    /* Up to here cp is not in the chain, so it is freed by hand. After ChainAddModule a failure
       just returns NULL and leaves cp to the chain, whose Destroy hook cleans up. */
    if (!cp->events || !cp->sids) {
        HashTreeDestroy(cp->sids);
        sem_destroy(&cp->lock);
        free(cp);
        return NULL;
    }
    cp->head.Destroy = cp_destroy;
    ChainAddModule(chain, cp);
    cp->lifetime = LifetimeCreate(chain);
    /* Each step runs only if the one before succeeded, so testing client at the end covers all
       three. */
    cp->ssdp = cp->lifetime ? create_ssdp_client(chain, config, UPNP_RENDERER_TYPE, cp) : NULL;
    cp->client = cp->ssdp ? WebClientCreate(chain, 5) : NULL;
    return cp->client ? cp : NULL;
}

void cp_set_server(UPnPControlPoint *cp, void *server)
{
    cp->server = server;
}

void cp_set_request_check(UPnPControlPoint *cp, UPnPRequestWanted wanted)
{
    cp->request_wanted = wanted;
}

/* Without a user pointer or an installed check, a request counts as wanted; otherwise the check
   decides. */
int cp_request_wanted(UPnPControlPoint *cp, void *user)
{
    return !user || !cp->request_wanted || cp->request_wanted(cp, user);
}

void *cp_get_server(const UPnPControlPoint *cp)
{
    return cp ? cp->server : NULL;
}

WebClient *cp_get_web_client(const UPnPControlPoint *cp)
{
    return cp->client;
}

Lifetime *cp_get_lifetime(const UPnPControlPoint *cp)
{
    return cp->lifetime;
}

unsigned short cp_get_event_port(const UPnPControlPoint *cp)
{
    return UPnPEventServerGetPort(cp->events);
}

/* ---- renderers for the web API ---- */

UPnPDevice *cp_find_renderer(UPnPControlPoint *cp, const char *udn)
{
    if (!udn || !*udn)
        return NULL;
    char *rootUDN = UPnPDeviceTableGetValue(cp, UPNP_KEY_UDN, udn);
    UPnPDevice *root = rootUDN ? UPnPDeviceTableGetDevice(cp, UPNP_KEY_UDN, rootUDN) : NULL;
    free(rootUDN);
    if (!root)
        return NULL;
    UPnPDevice *d;
    for (int i = 0; (d = UPnPGetRendererDevice(root, i)) != NULL; i++)
        if (d->UDN && strcmp(d->UDN, udn) == 0)
            return d; /* the lookup's reference stays on the root */
    UPnPRelease(root);
    return NULL;
}

/* Fills devices with up to max renderers that have an AVTransport service and returns their
   number. No references are taken, unlike in cp_find_renderer, so the pointers hold only while
   their trees stay in place. */
int cp_list_renderers(UPnPControlPoint *cp, UPnPDevice **devices, int max)
{
    int count = 0;
    sem_lock(&cp->lock);
    for (CPEntry *e = cp->table; e && count < max; e = e->next) {
        /* Skips LOCATION keys and the keys of embedded renderers, which have no device bound. Each
           tree is thus visited through its root alone and no renderer is listed twice. */
        if (e->kind != UPNP_KEY_UDN || !e->device)
            continue;
        UPnPDevice *d;
        for (int i = 0; count < max && (d = UPnPGetRendererDevice(e->device, i)) != NULL; i++)
            if (UPnPGetAVTransportService(d))
                devices[count++] = d;
    }
    sem_unlock(&cp->lock);
    return count;
}
