/* The renderer control point: finds MediaRenderer:1 devices through SSDP,
 * fetches their descriptions, keeps them in a table with reference counts,
 * expires them, subscribes to their events and receives the NOTIFYs. It
 * runs on the media server's select loop. */
#ifndef UPNP_CONTROL_POINT_H
#define UPNP_CONTROL_POINT_H

#include <netinet/in.h>
#include <stdint.h>

#include "UPnPChain.h"
#include "UPnPConfig.h"
#include "UPnPHttp.h"
#include "UPnPWebClient.h"

#ifdef __cplusplus
extern "C" {
#endif

#define UPNP_RENDERER_TYPE "urn:schemas-upnp-org:device:MediaRenderer:1"
#define UPNP_AVTRANSPORT_TYPE "urn:schemas-upnp-org:service:AVTransport:1"
#define UPNP_RENDERING_CONTROL_TYPE "urn:schemas-upnp-org:service:RenderingControl:1"
#define UPNP_RENDERER_CMS_TYPE "urn:schemas-upnp-org:service:ConnectionManager:1"
#define UPNP_CP_USER_AGENT "POSIX, UPnP/1.0, Intel MicroStack/1.0.1189"

/* Device-table entries in all (UDN and LOCATION keys): announcements of
 * new devices past this are ignored. */
#define UPNP_CP_MAX_ENTRIES 128
/* Devices (LOCATION keys) one announcing host may hold, so a host that
 * announces hundreds cannot keep other hosts' renderers out. */
#define UPNP_CP_MAX_DEVICES_PER_HOST 8
/* What one description may hold: deeper or larger trees are cut there. */
#define UPNP_CP_MAX_DEPTH 4
#define UPNP_CP_MAX_DEVICES 16
#define UPNP_CP_MAX_SERVICES 16
/* The least delay before a subscription is renewed, in seconds. */
#define UPNP_CP_MIN_RENEWAL 10
/* The renewal delay of a subscription granted for no number of seconds. */
#define UPNP_CP_INFINITE_RENEWAL 900
#define UPNP_CP_SUBSCRIBE_TIMEOUT "Second-180"

typedef struct UPnPControlPoint UPnPControlPoint;
typedef struct UPnPDevice UPnPDevice;
typedef struct UPnPService UPnPService;

typedef struct UPnPNameList {
    char *name;
    struct UPnPNameList *next;
} UPnPNameList;

typedef struct UPnPStateVariable {
    char *name;
    UPnPNameList *allowedValues;
    char *minimum;
    char *maximum;
    char *step;
    struct UPnPStateVariable *next;
} UPnPStateVariable;

struct UPnPService {
    char *serviceType;
    char *SCPDURL;
    char *controlURL;
    char *eventSubURL;
    char *SID;
    UPnPNameList *actions;         /* reverse document order */
    UPnPStateVariable *variables;  /* reverse document order */
    UPnPDevice *device;
    UPnPService *next;
    int subscribing; /* a SUBSCRIBE is on its way */
    int renewal;     /* a renewal timer is set (it holds a reference) */
};

struct UPnPDevice {
    UPnPControlPoint *cp;
    char *deviceType;
    char *UDN; /* without "uuid:" */
    char *friendlyName;
    char *manufacturer;
    char *manufacturerURL;
    char *modelName;
    char *modelDescription;
    char *modelNumber;
    char *modelURL;
    char *presentationURL;
    char *LOCATION; /* root only */
    int pending;    /* root only: service descriptions still to come */
    int refs;       /* root only */
    int maxAge;
    char *localAddress; /* dotted address of the description's connection */
    UPnPDevice *parent;
    UPnPDevice *embedded; /* reverse document order */
    UPnPService *services; /* reverse document order */
    UPnPDevice *next;
    int announced; /* device_added was called for it */
    /* Root only. */
    uint32_t host;  /* the announcing host (network order) */
    int failed;     /* a service description failed: the tree is dropped */
    int busy;       /* a handler of the tree runs: it is finished afterwards */
    int removed;    /* left the table: its subscriptions are not renewed */
    UPnPDevice *allPrev, *allNext; /* every live tree of the control point */
};

typedef void (*UPnPDeviceHandler)(UPnPDevice *device);

/* Creates the control point and its modules on the chain, sending the
 * first search at once; config names the interfaces. Null on failure. */
UPnPControlPoint *UPnPCreateRendererControlPoint(Chain *chain, const ServerConfig *config,
                                                 UPnPDeviceHandler device_added,
                                                 UPnPDeviceHandler device_removed);
void cp_set_server(UPnPControlPoint *cp, void *server);
/* Whether the caller that sent an action with this user value still waits
 * for its answer; asked just before the action goes out, which it does
 * only on 1. Actions without a user value always go. */
typedef int (*UPnPRequestWanted)(UPnPControlPoint *cp, void *user);
void cp_set_request_check(UPnPControlPoint *cp, UPnPRequestWanted wanted);
void *cp_get_server(const UPnPControlPoint *cp);
WebClient *cp_get_web_client(const UPnPControlPoint *cp);
Lifetime *cp_get_lifetime(const UPnPControlPoint *cp);
/* The port of the event-callback server (0 before the loop first ran). */
unsigned short cp_get_event_port(const UPnPControlPoint *cp);

void UPnPAddRef(UPnPDevice *device);
void UPnPRelease(UPnPDevice *device);

/* Device table: keys are UDNs (without "uuid:") or LOCATION URLs, each
 * kind matched whole. Every function takes the table lock. */
enum { UPNP_KEY_UDN, UPNP_KEY_LOCATION };
/* 0 added or already there; -1 when the table is full or memory runs out. */
int UPnPDeviceTableAdd(UPnPControlPoint *cp, int kind, const char *key);
/* The same for a key a host announced (network order), counted for it. */
int UPnPDeviceTableAddFromHost(UPnPControlPoint *cp, int kind, const char *key, uint32_t host);
/* How many keys of the kind that host announced. */
int UPnPDeviceTableHostCount(UPnPControlPoint *cp, int kind, uint32_t host);
int UPnPDeviceTableHasKey(UPnPControlPoint *cp, int kind, const char *key);
void UPnPDeviceTableSetValue(UPnPControlPoint *cp, int kind, const char *key, const char *value);
/* Stores the device in the entry (adding the table's reference); -1 when
 * there is no entry or it holds a device already. */
int UPnPDeviceTableSetDevice(UPnPControlPoint *cp, int kind, const char *key, UPnPDevice *device);
/* A copy of the entry's value, or null; the caller frees it. */
char *UPnPDeviceTableGetValue(UPnPControlPoint *cp, int kind, const char *key);
/* The entry's device with one reference added, or null. */
UPnPDevice *UPnPDeviceTableGetDevice(UPnPControlPoint *cp, int kind, const char *key);
void UPnPDeviceTableRemove(UPnPControlPoint *cp, int kind, const char *key);
int UPnPDeviceTableCount(UPnPControlPoint *cp);

/* The MediaRenderer device of that UDN in a ready tree, with one
 * reference added (release it), or null. */
UPnPDevice *cp_find_renderer(UPnPControlPoint *cp, const char *udn);
/* Up to max renderer devices of the ready trees that have an AVTransport
 * service, newest first; no references are added. */
int cp_list_renderers(UPnPControlPoint *cp, UPnPDevice **devices, int max);

UPnPService *UPnPGetService(UPnPDevice *device, const char *type);
UPnPService *UPnPGetAVTransportService(UPnPDevice *device);
UPnPService *UPnPGetRenderingControlService(UPnPDevice *device);
/* The index-th MediaRenderer device of the tree in pre-order, or null. */
UPnPDevice *UPnPGetRendererDevice(UPnPDevice *device, int index);
UPnPDevice *UPnPRootOf(UPnPDevice *device);
void cp_increment_device_update_id(UPnPDevice *device);

/* Splits "scheme://host[:port]path": 0, or -1 when the URL has no "://",
 * its host is empty or too long, or its port is not 1..65535. host has
 * room for 64 bytes; path points into url (empty when there is none). */
int UPnPParseURL(const char *url, char *host, unsigned short *port, const char **path);
/* The IPv4 destination of a URL: 0, or -1 when it has no dotted host. */
int UPnPURLDestination(const char *url, struct sockaddr_in *destination, const char **path);
HTTPPacket *UPnPCreateRequest(const char *host, unsigned short port, const char *path, const char *method);
void UPnPCancelDeviceRequests(UPnPDevice *device);

/* Events: subscribe to a service of a ready renderer. */
void UPnPSubscribeServiceEvents(UPnPService *service);

#ifdef __cplusplus
}
#endif

#endif
