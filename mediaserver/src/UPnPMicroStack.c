/* The device stack: creation, the device and service descriptions, the
 * module slots and the HTTP dispatch into SOAP and GENA. */
#define _GNU_SOURCE
#include "UPnPMicroStackPrivate.h"
#include "UPnPNetwork.h"
#include "UtilsCommon.h"
#include "UtilsLog.h"

#include <arpa/inet.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

/* Builds the UPnP device and ties its SSDP, GENA, SOAP and HTTP parts to one select loop. Creation
   collects the interface addresses, opens SSDP, renders the descriptions once, opens the HTTP port
   and then puts the stack on the chain. From there the select hooks pass control to SSDP and GENA,
   while a callback table serves the rendered texts or forwards requests to SOAP, subscriptions and
   the web API. They all work on one MicroStack record, which a failed creation releases by a
   different path than a registered stack. Times taken here are monotonic, so wall clock changes do
   not shift them. */
long UPnPMonotonicSeconds(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long)ts.tv_sec;
}

/* ---- descriptions ---- */

static void element(text_buf *out, const char *name, const char *value)
{
    text_buf_printf(out, "<%s>", name);
    text_buf_xml(out, value);
    text_buf_printf(out, "</%s>", name);
}

/* Elements of values that are set; device.conf values are escaped, so a
 * name with "&" or "<" cannot break the document. */
static void optional_element(text_buf *out, const char *name, const char *value)
{
    if (value && *value)
        element(out, name, value);
}

/* Renders the device description into one text that the stack keeps until free_texts. friendlyName
   and UDN are written even when unset, while the optional elements vanish when null or empty. The
   strings of the service table go in unescaped, unlike the configured ones. */
static char *build_description(const UPnPConf *conf, int *length)
{
    const DeviceConfig *d = conf->device;
    const ServerConfig *s = conf->server;
    text_buf out = TEXT_BUF_INIT;
    text_buf_string(&out, "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
                          "<root xmlns=\"urn:schemas-upnp-org:device-1-0\""
                          " xmlns:dlna=\"urn:schemas-dlna-org:device-1-0\">"
                          "<specVersion><major>1</major><minor>0</minor></specVersion><device>"
                          "<deviceType>" UPNP_DEVICE_TYPE "</deviceType>"
                          "<dlna:X_DLNACAP></dlna:X_DLNACAP>"
                          "<dlna:X_DLNADOC>" UPNP_DLNA_VERSION "</dlna:X_DLNADOC>"
                          "<dlna:X_DLNADOC>M-" UPNP_DLNA_VERSION "</dlna:X_DLNADOC>");
    element(&out, "friendlyName", d->friendlyName ? d->friendlyName : "");
    text_buf_string(&out, "<UDN>uuid:");
    text_buf_xml(&out, d->UDN ? d->UDN : "");
    text_buf_string(&out, "</UDN>");
    optional_element(&out, "manufacturer", d->manufacturer);
    optional_element(&out, "manufacturerURL", d->manufacturerURL);
    optional_element(&out, "modelDescription", d->modelDescription);
    optional_element(&out, "modelName", d->modelName);
    optional_element(&out, "modelNumber", d->modelNumber);
    optional_element(&out, "modelURL", d->modelURL);
    optional_element(&out, "serialNumber", d->serialNumber);
    optional_element(&out, "presentationURL", s->presentationURL);
    if (s->iconCount > 0) {
        text_buf_string(&out, "<iconList>");
        for (int i = 0; i < s->iconCount; i++) {
            const UPnPIconConfig *icon = &s->icons[i];
            text_buf_string(&out, "<icon>");
            element(&out, "mimetype", icon->mimetype ? icon->mimetype : "image/jpeg");
            /* The slash that starts the icon's path is written here, so a configured url of
               "icon.png" is published as "/icon.png" and one with its own slash would get two. */
            text_buf_printf(&out, "<width>%d</width><height>%d</height><depth>24</depth><url>/", (int)icon->width,
                            (int)icon->height);
            text_buf_xml(&out, icon->url ? icon->url : "");
            text_buf_string(&out, "</url></icon>");
        }
        text_buf_string(&out, "</iconList>");
    }
    text_buf_string(&out, "<serviceList>");
    for (int i = 0; i < UPNP_SERVICE_COUNT; i++) {
        const UPnPServiceDef *service = &UPnPServices[i];
        text_buf_printf(&out,
                        "<service><serviceType>%s</serviceType><serviceId>%s</serviceId>"
                        "<controlURL>%s</controlURL><eventSubURL>%s</eventSubURL><SCPDURL>%s</SCPDURL></service>",
                        service->serviceType, service->serviceId, service->controlURL, service->eventSubURL,
                        service->SCPDURL);
    }
    text_buf_string(&out, "</serviceList></device></root>");
    size_t n;
    /* A null text is not handled here; the ok check in UPnPCreateMicroStack turns it into a failed
       creation. */
    char *text = text_buf_take(&out, &n);
    *length = (int)n;
    return text;
}

/* Turns one entry of the service table into its SCPD, the actions first and then the state
   variables. Nothing is escaped, so the table's strings must not contain XML markup characters. */
static char *build_scpd(const UPnPServiceDef *service, int *length)
{
    text_buf out = TEXT_BUF_INIT;
    text_buf_string(&out, "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
                          "<scpd xmlns=\"urn:schemas-upnp-org:service-1-0\">"
                          "<specVersion><major>1</major><minor>0</minor></specVersion><actionList>");
    for (int a = 0; a < service->actionCount; a++) {
        const UPnPActionDef *action = &service->actions[a];
        text_buf_printf(&out, "<action><name>%s</name><argumentList>", action->name);
        for (int i = 0; i < action->argumentCount; i++) {
            const UPnPArgumentDef *arg = &action->arguments[i];
            text_buf_printf(&out,
                            "<argument><name>%s</name><direction>%s</direction>"
                            "<relatedStateVariable>%s</relatedStateVariable></argument>",
                            arg->name, arg->out ? "out" : "in", arg->relatedStateVariable);
        }
        text_buf_string(&out, "</argumentList></action>");
    }
    text_buf_string(&out, "</actionList><serviceStateTable>");
    for (int v = 0; v < service->variableCount; v++) {
        const UPnPStateVariableDef *var = &service->variables[v];
        text_buf_printf(&out, "<stateVariable sendEvents=\"%s\"><name>%s</name><dataType>%s</dataType>",
                        var->sendEvents ? "yes" : "no", var->name, var->dataType);
        if (var->allowedValues) {
            text_buf_string(&out, "<allowedValueList>");
            for (const char *const *value = var->allowedValues; *value; value++)
                text_buf_printf(&out, "<allowedValue>%s</allowedValue>", *value);
            text_buf_string(&out, "</allowedValueList>");
        }
        text_buf_string(&out, "</stateVariable>");
    }
    text_buf_string(&out, "</serviceStateTable></scpd>");
    size_t n;
    char *text = text_buf_take(&out, &n);
    *length = (int)n;
    return text;
}

/* ---- HTTP dispatch ---- */

static const char *document(void *owner, const char *name, int *length)
{
    MicroStack *stack = owner;
    /* The empty name stands for the device description. Any other name must equal a SCPDURL
       exactly, the same string that the description publishes. The returned text still belongs to
       the stack, so the caller must not free it. */
    if (name[0] == '\0') {
        *length = stack->descriptionLength;
        return stack->description;
    }
    for (int i = 0; i < UPNP_SERVICE_COUNT; i++) {
        if (strcmp(name, UPnPServices[i].SCPDURL) == 0) {
            *length = stack->scpdLength[i];
            return stack->scpd[i];
        }
    }
    return NULL;
}

static void post(HTTPReader *connection, HTTPPacket *request)
{
    /* The server's callbacks take the connection first and the SOAP entry point takes the request
       first; this wrapper, like web below, only swaps them. */
    UPnPProcessSOAPRequest(request, connection);
}

static int web(HTTPReader *connection, HTTPPacket *request)
{
    return UPnPProcessJSONRequest(request, connection);
}

static const HTTPServerOps stack_http_ops = {
    .document = document,
    .post = post,
    .subscribe = UPnPProcessSubscribe,
    .unsubscribe = UPnPProcessUnsubscribe,
    .web = web,
};

/* ---- module slots ---- */

static void UPnPMasterPreSelect(void *module, fd_set *readset, fd_set *writeset, fd_set *errorset, int *blocktime)
{
    (void)writeset;
    (void)errorset;
    /* The chain's module pointer is used directly as the stack, which works because head is the
       first member of MicroStack. Only SSDP gets blocktime; GENA's held NOTIFYs wait on a timer
       descriptor in the read set instead. */
    UPnPSsdpPreSelect(module, readset, blocktime);
    UPnPGenaPreSelect(module, readset);
}

static void UPnPMasterPostSelect(void *module, int slct, fd_set *readset, fd_set *writeset, fd_set *errorset)
{
    (void)writeset;
    (void)errorset;
    /* After a timeout or a failed select no descriptor is ready, so the sets hold nothing to act
       on. */
    if (slct <= 0)
        return;
    UPnPSsdpPostSelect(module, readset);
    UPnPGenaPostSelect(module, readset);
}

static void free_texts(MicroStack *stack)
{
    /* Closing SSDP has to come before the frees, since it still works with the stack's fields. On
       a half-built stack the remaining pointers are null from calloc, and free ignores those. */
    UPnPSsdpClose(stack);
    free(stack->description);
    for (int i = 0; i < UPNP_SERVICE_COUNT; i++)
        free(stack->scpd[i]);
    for (int i = 0; i < UPNP_VALUE_COUNT; i++)
        free(stack->values[i]);
    free(stack->udn);
    free(stack->uuid);
    free(stack->addresses);
    free(stack->masks);
    free(stack->ssdpSend);
}

static void UPnPMicroStackDestroy(void *module)
{
    MicroStack *stack = module;
    /* The record itself is not freed here, in contrast to free_unregistered. */
    free_texts(stack); /* byebye first, while the sockets are open */
    UPnPGenaFreeLists(stack);
    sem_destroy(&stack->lock);
}

/* ---- creation ---- */

static void free_unregistered(MicroStack *stack)
{
    /* For a stack that never reached the chain: the semaphore and GENA are not set up yet at that
       point, so neither is torn down, and the record is freed here. */
    free_texts(stack);
    free(stack);
}

MicroStack *UPnPCreateMicroStack(Chain *chain, UPnPConf *conf, void *server)
{
    log_printf(LOG_DEBUG, "Create micro stack");
    MicroStack *stack = calloc(1, sizeof(*stack));
    if (!stack)
        return NULL;
    /* Seeds the rand() from which the random-port sockets draw; without it each run would try the
       same sequence of ports. */
    srand((unsigned)time(NULL));
    stack->chain = chain;
    stack->config = conf->server;
    stack->server = server;
    /* Zero from calloc would be a valid descriptor number, so unopened ones are marked with -1. */
    stack->ssdpListen = -1;
    stack->genaTimer = -1;
    stack->notifyCycle = UPNP_NOTIFY_CYCLE;
    /* The first repeat announcement is due after half a cycle: 1810 / 2 = 905 seconds from now. */
    stack->nextAnnouncement = UPnPMonotonicSeconds() + UPNP_NOTIFY_CYCLE / 2;

    stack->addressCount = GetLocalInterfaceNetworks(conf->server, &stack->addresses, &stack->masks);
    if (stack->addressCount == 0)
        log_printf(LOG_ERR, "No availale network interfaces");
    /* The count is tested first, so SSDP is never opened without an interface. */
    if (stack->addressCount == 0 || UPnPSsdpOpen(stack) < 0) {
        log_printf(LOG_ERR, "Error UPnP initialize.");
        free_unregistered(stack);
        return NULL;
    }
    /* At least one address exists past the check above. It is already in network order, as in_addr
       expects. */
    struct in_addr first = {stack->addresses[0]};
    inet_ntop(AF_INET, &first, conf->server->actualIP, sizeof(conf->server->actualIP));
    log_printf(LOG_DEBUG, "Set actual IP (string format): %s", conf->server->actualIP);

    /* A missing UDN does not stop the creation; the identifier then becomes just "uuid:". */
    const char *udn = conf->device->UDN ? conf->device->UDN : "";
    stack->udn = strdup(udn);
    /* The pointer is undefined after a failed asprintf, so it is reset for the check below and for
       free. */
    if (asprintf(&stack->uuid, "uuid:%s", udn) < 0)
        stack->uuid = NULL;
    /* The texts must exist before the HTTP server is created, because its document callback hands
       them out directly. */
    stack->description = build_description(conf, &stack->descriptionLength);
    for (int i = 0; i < UPNP_SERVICE_COUNT; i++)
        stack->scpd[i] = build_scpd(&UPnPServices[i], &stack->scpdLength[i]);
    /* All allocations are checked together; a single missing text gives up the whole stack. */
    int ok = stack->udn && stack->uuid && stack->description;
    for (int i = 0; i < UPNP_SERVICE_COUNT; i++)
        ok = ok && stack->scpd[i];
    if (!ok) {
        log_printf(LOG_ERR, "Error UPnP initialize.");
        free_unregistered(stack);
        return NULL;
    }

    /* The HTTP port after SSDP: a port already taken fails the creation
     * before anything is on the chain. */
    stack->lifetime = LifetimeCreate(chain);
    if (!stack->lifetime) {
        free_unregistered(stack);
        return NULL;
    }
    stack->http = HTTPServerCreate(chain, stack->lifetime, conf->server->port, conf->server, &stack_http_ops,
                                   stack, server);
    if (!stack->http) {
        log_printf(LOG_ERR, "Error UPnP initialize.");
        free_unregistered(stack);
        return NULL;
    }
    /* The port is read back from the server, and this is the value UPnPGetHTTPPort reports. */
    stack->port = HTTPServerGetPort(stack->http);
    /* The hooks and the lock are set before ChainAddModule, so the chain never sees a half-filled
       module. */
    stack->head.PreSelect = UPnPMasterPreSelect;
    stack->head.PostSelect = UPnPMasterPostSelect;
    stack->head.Destroy = UPnPMicroStackDestroy;
    /* Starting at 1 makes the semaphore a mutex between the threads of this process. */
    sem_init(&stack->lock, 0, 1);
    UPnPGenaOpen(stack);
    ChainAddModule(chain, stack);
    stack->webClient = WebClientCreate(chain, 5);
    return stack;
}

int UPnPGetHTTPPort(const MicroStack *stack)
{
    return stack->port;
}

/* Both arrays are lent, not copied: they run in parallel, entry i of one belonging to entry i of
   the other, and last until the stack is destroyed. */
int UPnPGetInterfaceNetworks(const MicroStack *stack, const uint32_t **addresses, const uint32_t **masks)
{
    *addresses = stack->addresses;
    *masks = stack->masks;
    return stack->addressCount;
}
