/* Inside the renderer control point: its record, the records of requests
 * in flight, the SSDP and description readers and the event server. */
#ifndef UPNP_CONTROL_POINT_PRIVATE_H
#define UPNP_CONTROL_POINT_PRIVATE_H

#include <semaphore.h>

#include "UPnPControlPoint.h"
#include "UPnPXml.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct CPEntry {
    char *key;
    int kind;
    uint32_t host; /* the announcing host, 0 when none was given */
    char *value;
    UPnPDevice *device;
    struct CPEntry *prev;
    struct CPEntry *next;
} CPEntry;

/* A record that a request in flight owns: freed by its handler, or by the
 * control point's teardown when the loop ends first. */
typedef struct CPTracked {
    struct CPTracked *prev;
    struct CPTracked *next;
    void (*release)(struct CPTracked *record);
} CPTracked;

typedef struct SSDPClient SSDPClient;
typedef struct UPnPEventServer UPnPEventServer;
typedef struct UPnPEventSession UPnPEventSession;

struct UPnPControlPoint {
    ChainModule head;
    UPnPDeviceHandler device_added;
    UPnPDeviceHandler device_removed;
    CPEntry *table; /* newest first */
    int count;
    Lifetime *lifetime;
    WebClient *client;
    SSDPClient *ssdp;
    UPnPEventServer *events;
    void *server;
    sem_t lock;
    HashTree *sids;
    Chain *chain;
    UPnPDevice *roots;   /* every tree alive, ready or not */
    CPTracked *tracked;  /* records of requests in flight */
    UPnPRequestWanted request_wanted;
};

/* The check set by cp_set_request_check (1 without one or a user value). */
int cp_request_wanted(UPnPControlPoint *cp, void *user);

void cp_track(UPnPControlPoint *cp, CPTracked *record);
void cp_untrack(UPnPControlPoint *cp, CPTracked *record);

/* One SSDP message as the control point reads it. */
typedef struct UPnPAdvertisement {
    int alive;
    char udn[256];
    char location[1024];
    int maxAge;
} UPnPAdvertisement;

#define UPNP_SSDP_DATAGRAM 4096

/* Reads a datagram (changed in place); 1 when it is an advertisement or a
 * search response the control point acts on, with adv filled, else 0. */
int UPnPSSDPReadMessage(char *data, int length, const char *target, UPnPAdvertisement *adv);
/* The advertisement handling, with the host the datagram came from. */
void UPnPOnSSDPAdvertisement(UPnPControlPoint *cp, const UPnPAdvertisement *adv, uint32_t source);

/* A new device tree from a description body (changed in place), its
 * URLs made absolute and checked against the announcing host; null when
 * it is not a usable description. */
UPnPDevice *UPnPParseDescription(UPnPControlPoint *cp, char *body, int length, const char *location,
                                 uint32_t host, int maxAge, const char *localAddress);
/* Fills the service's action and state-variable lists; -1 when the text
 * is not XML. */
int UPnPParseSCPD(UPnPService *service, char *body, int length);
void UPnPDestroyDevice(UPnPDevice *device);
void UPnPDestroyService(UPnPService *service);
/* Removes the MediaRenderer services other than the three standard ones. */
void UPnPPruneRendererServices(UPnPDevice *device);
int UPnPServiceCount(const UPnPDevice *device);

/* XML helpers over a processed node list. */
XmlNode *UPnPXmlFirstChild(XmlNode *node);
int UPnPXmlNameIs(const XmlNode *node, const char *name);
/* A new copy of the element's text, unescaped and trimmed; null when it
 * is empty or memory runs out. */
char *UPnPXmlText(const XmlNode *node);

/* Event-callback server. */
typedef void (*UPnPEventHandler)(UPnPEventSession *session, HTTPPacket *request, char *body, int *begin,
                                 int end, int done, void *user);
UPnPEventServer *UPnPCreateEventServer(Chain *chain, int count, UPnPEventHandler handler, void *user);
unsigned short UPnPEventServerGetPort(const UPnPEventServer *server);
int UPnPEventSessionSend(UPnPEventSession *session, HTTPPacket *packet);
void UPnPEventSessionClose(UPnPEventSession *session);
void UPnPOnEventNotify(UPnPEventSession *session, HTTPPacket *request, char *body, int *begin, int end, int done,
                       void *user);
/* Stops the renewals of every service of the tree (device removed). */
void UPnPStopRenewals(UPnPDevice *root);
/* The delay before the renewal of a subscription granted with this
 * TIMEOUT value; -1 when there is none. */
int UPnPRenewalDelay(const char *timeout, int length);

#ifdef __cplusplus
}
#endif

#endif
