/* Inside the device stack: the record shared by its SOAP, SSDP and GENA
 * parts, the service tables and the parts' entry points. */
#ifndef UPNP_MICRO_STACK_PRIVATE_H
#define UPNP_MICRO_STACK_PRIVATE_H

#include <netinet/in.h>
#include <semaphore.h>
#include <stdint.h>

#include "UPnPHttp.h"
#include "UPnPMicroStack.h"
#include "UPnPWebClient.h"

#ifdef __cplusplus
extern "C" {
#endif

#define UPNP_DLNA_VERSION "DMS-1.50"
#define UPNP_NOTIFY_CYCLE 1810

#define SSDP_GROUP "239.255.255.250"
#define SSDP_PORT 1900
#define SSDP_TTL 4
#define SSDP_MAX_MX 10
/* Reply jobs waiting at once, per asker, and searches taken per second. */
#define SSDP_MAX_PENDING_REPLIES 32
#define SSDP_MAX_PENDING_PER_ASKER 8
#define SSDP_MAX_SEARCHES_PER_SECOND 20
/* Each asker's own share of the searches taken, checked before the one
 * allowance of all: searches a second and at most at once. One host's
 * flood then leaves the rest of the allowance to the others. */
#define SSDP_ASKER_SEARCHES_PER_SECOND 5
#define SSDP_ASKER_BURST 10
#define SSDP_ASKER_SLOTS 64

#define GENA_MAX_SUBSCRIBERS 10
#define GENA_MAX_SUBSCRIBERS_PER_HOST 4
#define GENA_DEFAULT_TIMEOUT 7200
#define GENA_MAX_CALLBACK_PATH 1024
/* A new subscriber's events wait this long, so the control point has read
 * the SID from the answer before the initial NOTIFY reaches it. */
#define GENA_INITIAL_DELAY_MS 300

/* Argument kinds: what is checked, and whether entities are turned back. */
enum {
    UPNP_ARG_TEXT,        /* any text, unescaped */
    UPNP_ARG_URI,         /* one "://", not unescaped */
    UPNP_ARG_UINT,        /* unsigned decimal within 32 bits */
    UPNP_ARG_INT,         /* signed decimal within 32 bits */
    UPNP_ARG_BROWSE_FLAG, /* BrowseMetadata or BrowseDirectChildren */
    UPNP_ARG_DIRECTION,   /* Input or Output */
};

#define UPNP_MAX_ARGUMENTS 10

typedef struct UPnPArgumentDef {
    const char *name;
    int out;
    const char *relatedStateVariable;
    int kind; /* in arguments */
} UPnPArgumentDef;

/* The values of an action's in arguments, by their place among them. */
typedef struct UPnPArgumentValues {
    char *text[UPNP_MAX_ARGUMENTS];
    long number[UPNP_MAX_ARGUMENTS];
} UPnPArgumentValues;

typedef struct UPnPActionDef {
    const char *name;
    const UPnPArgumentDef *arguments;
    int argumentCount;
    void (*invoke)(HTTPReader *connection, const UPnPArgumentValues *values);
} UPnPActionDef;

typedef struct UPnPStateVariableDef {
    const char *name;
    int sendEvents;
    const char *dataType;
    const char *const *allowedValues; /* null-terminated, or null */
} UPnPStateVariableDef;

/* Evented values, in their order in the stack. */
enum {
    UPNP_VALUE_TRANSFER_IDS,
    UPNP_VALUE_CONTAINER_UPDATE_IDS,
    UPNP_VALUE_SYSTEM_UPDATE_ID,
    UPNP_VALUE_SOURCE_PROTOCOL_INFO,
    UPNP_VALUE_SINK_PROTOCOL_INFO,
    UPNP_VALUE_CURRENT_CONNECTION_IDS,
    UPNP_VALUE_COUNT
};

enum { UPNP_SERVICE_CDS, UPNP_SERVICE_CMS, UPNP_SERVICE_COUNT };

typedef struct UPnPServiceDef {
    const char *serviceType;
    const char *serviceId;
    const char *controlURL;
    const char *eventSubURL;
    const char *SCPDURL;
    const UPnPActionDef *actions;
    int actionCount;
    const UPnPStateVariableDef *variables;
    int variableCount;
    int evented[3]; /* the values of its initial NOTIFY, in order */
} UPnPServiceDef;

extern const UPnPServiceDef UPnPServices[UPNP_SERVICE_COUNT];

typedef struct ReplyJob ReplyJob;

/* One asker's share of the searches; a slot unused for long is reused. */
typedef struct SsdpAsker {
    uint32_t address; /* network order; 0 for a free slot */
    long allowance;   /* thousandths of a search */
    long time;        /* ms of the monotonic clock */
} SsdpAsker;

typedef struct GenaHeldNotify {
    char *text;
    int length;
    struct GenaHeldNotify *next;
} GenaHeldNotify;

typedef struct GenaSubscriber {
    char sid[48];
    uint32_t seq;
    struct sockaddr_in callback;
    char *path;
    int refs; /* the list's, plus one per NOTIFY in flight */
    int dead; /* left its list */
    long expiry; /* seconds of the monotonic clock */
    int service;
    struct GenaSubscriber *prev;
    struct GenaSubscriber *next;
    struct GenaSubscriber *allPrev;
    struct GenaSubscriber *allNext;
    long long holdUntil; /* ms of the monotonic clock; 0 once its NOTIFYs flow */
    GenaHeldNotify *held; /* built in order while held */
    GenaHeldNotify **heldTail;
} GenaSubscriber;

typedef struct GenaList {
    GenaSubscriber *first; /* newest first */
    int count;
} GenaList;

struct MicroStack {
    ChainModule head;
    WebClient *webClient;
    Chain *chain;
    char *udn;
    char *uuid; /* "uuid:" + UDN */
    char *description;
    int descriptionLength;
    char *scpd[UPNP_SERVICE_COUNT];
    int scpdLength[UPNP_SERVICE_COUNT];
    char *values[UPNP_VALUE_COUNT]; /* escaped texts */
    int announced;
    Lifetime *lifetime;
    uint32_t *addresses;
    uint32_t *masks; /* each address's netmask */
    int addressCount;
    HTTPServer *http;
    int port;
    int *ssdpSend; /* per interface, -1 when it did not bind */
    int ssdpListen;
    ReplyJob *replyJobs; /* waiting M-SEARCH answers */
    int pendingReplies;
    long searchAllowance; /* thousandths of a search */
    long searchAllowanceTime; /* ms of the monotonic clock */
    SsdpAsker askers[SSDP_ASKER_SLOTS];
    GenaList subscribers[UPNP_SERVICE_COUNT];
    GenaSubscriber *records; /* every record, listed or held by a NOTIFY */
    int genaTimer; /* timerfd for held NOTIFYs, -1 without one */
    long notifyCycle;
    long nextAnnouncement;
    ServerConfig *config;
    void *server;
    sem_t lock;
};

long UPnPMonotonicSeconds(void);

/* SOAP (UPnPSoap.c). */
void UPnPProcessSOAPRequest(HTTPPacket *request, HTTPReader *connection);
/* Reads the in arguments of the action from the body (changed in place);
 * 0, or -1 when one is missing or fails its check. */
int UPnPReadActionArguments(char *body, const UPnPActionDef *action, UPnPArgumentValues *values);
/* The action name of a SOAPACTION value (the last such header); null
 * without one. Points into the packet. */
char *UPnPSoapActionName(const HTTPPacket *request, int *length);

/* SSDP (UPnPSsdp.c). */
int UPnPSsdpOpen(MicroStack *stack);
void UPnPSsdpPreSelect(MicroStack *stack, fd_set *readset, int *blocktime);
void UPnPSsdpPostSelect(MicroStack *stack, fd_set *readset);
void UPnPSsdpClose(MicroStack *stack);

/* GENA (UPnPGena.c). */
void UPnPProcessSubscribe(HTTPReader *connection, HTTPPacket *request);
void UPnPProcessUnsubscribe(HTTPReader *connection, HTTPPacket *request);
int UPnPGenaOpen(MicroStack *stack);
void UPnPGenaPreSelect(MicroStack *stack, fd_set *readset);
void UPnPGenaPostSelect(MicroStack *stack, fd_set *readset);
void UPnPGenaFreeLists(MicroStack *stack);

#ifdef __cplusplus
}
#endif

#endif
