/* The media server object. */
#define _GNU_SOURCE
#include "UPnPServer.h"
#include "UPnPArchive.h"
#include "UPnPBrowse.h"
#include "UPnPControlPoint.h"
#include "UPnPLiveStreams.h"
#include "UPnPNetwork.h"
#include "UPnPPortFile.h"
#include "UtilsCommon.h"
#include "UtilsLog.h"
#include "UPnPWebAPI.h"

#include <arpa/inet.h>
#include <assert.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <syslog.h>
#include <time.h>

/* Runs the media server object: its network chain, its content directories, the eventing of their
   changes and the answers to UPnP actions. The calls go in order: upnp_server_init,
   upnp_server_create, upnp_server_start, which blocks until upnp_server_stop is called, and
   upnp_server_destroy. The mutex guards the directory list, the stack pointer and the update
   state, which the watcher thread and the loop thread share. A directory change goes through
   upnp_server_content_directory_updated, which events it at once or leaves it for
   server_pre_select to send later. Browse and Search meet in query, which works on a copy of the
   directory list. */
int upnp_server_init(upnp_server_t *server)
{
    memset(server, 0, sizeof(*server));
    return pthread_mutex_init(&server->mutex, NULL) == 0 ? 0 : -1;
}

/* A failed write is only logged, so the server runs on without the file. */
static void write_port_file(int port)
{
    log_printf(LOG_NOTICE, "Create file " UPNP_PORT_FILE);
    if (upnp_port_file_write(port) < 0)
        log_printf(LOG_WARNING, "Failed to write server information file: %s/%s",
                   upnp_runtime_dir(), UPNP_PORT_FILE);
}

/* A missing link anywhere on the way to the configuration gives "", but actualIP itself is
   returned as it is. */
const char *upnp_server_get_ip(const upnp_server_t *server)
{
    return server && server->conf && server->conf->server ? server->conf->server->actualIP : "";
}

/* Copies the pointers so that callers can work on directories without holding the server mutex.
   The array must have room for UPNP_MAX_CONTENT_DIRECTORIES entries, and the directories still
   belong to the server. */
int upnp_server_directories(upnp_server_t *server, content_directory_t **directories)
{
    pthread_mutex_lock(&server->mutex);
    int count = server->contentDirectoryCount;
    memcpy(directories, server->contentDirectories, sizeof(*directories) * (size_t)count);
    pthread_mutex_unlock(&server->mutex);
    return count;
}

static void add_directory(upnp_server_t *server, content_directory_t *cd)
{
    /* The watcher thread is already running when directories are loaded, so the entry and the
       count must change together under the lock. */
    pthread_mutex_lock(&server->mutex);
    server->contentDirectories[server->contentDirectoryCount++] = cd;
    pthread_mutex_unlock(&server->mutex);
}

/* A new folder in the top-level archive directory (watcher thread). */
static void archive_directory_handler(void *user, const char *name, uint32_t mask)
{
    upnp_server_t *server = user;
    log_printf(LOG_DEBUG, "Debug: '%s' chenged, file name = '%s', event mask = %d", server->archiveDirectory,
               name, (int)mask);
    char path[PATH_MAX];
    int n = snprintf(path, sizeof(path), "%s/%s", server->archiveDirectory, name);
    /* A path that does not fit is dropped, since a cut one would name a different folder. */
    if (n < 0 || (size_t)n >= sizeof(path))
        return;
    content_directory_t *directories[UPNP_MAX_CONTENT_DIRECTORIES];
    int count = upnp_server_directories(server, directories);
    for (int i = 0; i < count; i++) {
        if (directories[i]->type == CD_TYPE_ARCHIVE) {
            log_printf(LOG_DEBUG, "... Found archive content directory");
            update_channel_notify(directories[i], path);
        }
    }
}

/* Null until upnp_server_create has stored the stack and again after server_module_destroy. It
   takes the mutex, so the caller must not hold it. */
static MicroStack *current_stack(upnp_server_t *server)
{
    pthread_mutex_lock(&server->mutex);
    MicroStack *stack = server->microStack;
    pthread_mutex_unlock(&server->mutex);
    return stack;
}

static void start_watcher(upnp_server_t *server)
{
    create_notify();
    /* Without an archive directory nothing is watched, though the notifier is still set up and
       stop_watcher still takes it down. */
    if (server->archiveDirectory && *server->archiveDirectory)
        server->archiveDirectoryWatch = notify_start(server->archiveDirectory, server, archive_directory_handler,
                                                     NOTIFY_DIRECTORY_CREATION);
}

/* Must be called without the server mutex: archive_directory_handler takes it, so a stop that
   waits for the watcher thread would never end. */
static void stop_watcher(upnp_server_t *server)
{
    destroy_notify();
    server->archiveDirectoryWatch = NULL;
}

/* Live streams are added before the archive, and snapshots keep that order. A directory that
   cannot be created is left out and the server carries on without it. */
static void load_directories(upnp_server_t *server, UPnPConf *conf)
{
    if (conf->livestreamFile) {
        content_directory_t *cd =
            livestreams_cd_create(server, conf->server->titleLive, CD_LIVESTREAMS_BASE_ID, conf->livestreamFile);
        if (cd) {
            add_directory(server, cd);
            log_printf(LOG_INFO, "Created content directory for live streams");
        }
    }
    if (conf->archiveFile) {
        log_printf(LOG_DEBUG, "Archive path: '%s'", conf->archiveFile);
        content_directory_t *cd =
            archive_cd_create(server, conf->server->titleArchive, CD_ARCHIVE_BASE_ID, conf->archiveFile);
        if (cd) {
            add_directory(server, cd);
            log_printf(LOG_INFO, "Created content directory for archive channel(s)");
        }
    }
}

/* The monotonic clock keeps the event gap right when the system time is changed. */
static uint64_t monotonic_ms(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u;
}

/* Call without the mutex, which current_stack takes. It runs on the loop thread for delayed events
   and on the reporting thread for immediate ones. */
static void send_event(upnp_server_t *server, unsigned int total, const char *containers)
{
    log_printf(LOG_INFO, "SystemUpdateID changed to %d", (int)total);
    MicroStack *stack = current_stack(server);
    UPnPSetState_SystemUpdateID(stack, total);
    UPnPSetState_ContainerUpdateIDs(stack, containers);
}

/* ---- the server's own module: first on the chain ---- */

typedef struct ServerModule {
    /* Stays the first member, so that one pointer serves both as the chain's module and as the
       ServerModule the callbacks cast to. */
    ChainModule head;
    upnp_server_t *server;
} ServerModule;

/* A change that came within the event gap is evented once the gap is
 * over, so the last change is never left unsent. */
static void server_pre_select(void *module, fd_set *readset, fd_set *writeset, fd_set *errorset, int *blocktime)
{
    (void)readset;
    (void)writeset;
    (void)errorset;
    upnp_server_t *server = ((ServerModule *)module)->server;
    char text[UPNP_CONTAINER_UPDATE_IDS_SIZE];
    unsigned int total = 0;
    int event = 0;
    pthread_mutex_lock(&server->mutex);
    if (server->eventPending) {
        uint64_t now = monotonic_ms();
        uint64_t elapsed = now - server->lastEventTime;
        /* The test is strict, as in upnp_server_content_directory_updated, so a gap that is
           exactly reached still waits. */
        if (elapsed > UPNP_EVENT_INTERVAL_MS) {
            event = 1;
            server->eventPending = 0;
            server->lastEventTime = now;
            total = server->systemUpdateID;
            memcpy(server->containerUpdateIDs, server->pendingContainerUpdateIDs, sizeof(text));
            /* Copied to the stack so the event can be sent after unlocking; by then another thread
               may have replaced the pending text. */
            memcpy(text, server->pendingContainerUpdateIDs, sizeof(text));
        } else {
            /* Rounds up so the loop neither wakes early nor spins with a zero timeout: 200 ms left
               gives 1 second, 1500 gives 2. The wait is only ever shortened, as other modules may
               need an earlier wake. */
            int seconds = (int)((UPNP_EVENT_INTERVAL_MS - elapsed) / 1000 + 1);
            if (seconds < *blocktime)
                *blocktime = seconds;
        }
    }
    pthread_mutex_unlock(&server->mutex);
    if (event)
        send_event(server, total, text);
}

/* The watcher thread events through the stack: it ends before the chain
 * frees the stack and the other modules after this one. */
static void server_module_destroy(void *module)
{
    upnp_server_t *server = ((ServerModule *)module)->server;
    stop_watcher(server);
    pthread_mutex_lock(&server->mutex);
    /* Cleared under the lock once the watcher is gone, so current_stack cannot hand out a stack
       the chain is about to free. */
    server->microStack = NULL;
    server->eventPending = 0;
    pthread_mutex_unlock(&server->mutex);
    server->controlPoint = NULL; /* goes with the chain; renderers are not reached any more */
}

/* ---- renderers (loop thread) ---- */

static void renderer_added(UPnPDevice *device)
{
    log_debug("RND Device Added: %s (%s), support AVTransport = %d, support Rendering Control = %d\r\n",
              device->friendlyName ? device->friendlyName : "", device->UDN,
              UPnPGetAVTransportService(device) != NULL, UPnPGetRenderingControlService(device) != NULL);
    cp_increment_device_update_id(device);
    /* Covers the added device and those linked behind it through next, asking for the events of
       each service before cp_autoplay is called. */
    for (UPnPDevice *d = device; d; d = d->next)
        for (UPnPService *s = d->services; s; s = s->next)
            UPnPSubscribeServiceEvents(s);
    cp_autoplay(device);
}

static void renderer_removed(UPnPDevice *device)
{
    log_debug("RND Device Removed: %s\r\n", device->friendlyName ? device->friendlyName : "");
    cp_increment_device_update_id(device);
}

/* Runs before the chain is started, so the server and the request check are in place before the
   loop can report a renderer. */
static int create_control_point(upnp_server_t *server)
{
    server->controlPoint = UPnPCreateRendererControlPoint(server->microStackChain, server->conf->server,
                                                          renderer_added, renderer_removed);
    if (!server->controlPoint)
        return -1;
    cp_set_server(server->controlPoint, server);
    cp_set_request_check(server->controlPoint, cp_request_client_waits);
    return 0;
}

/* Needs a server fresh from upnp_server_init, as the assert on the chain relies on its zeroed
   fields. Returns -2 when the chain or its module cannot be allocated, -3 for the stack and -4 for
   the control point. Whatever was built by then stays in the server for upnp_server_destroy to
   take down. */
int upnp_server_create(upnp_server_t *server, UPnPConf *conf)
{
    assert(server != NULL);
    assert(server->microStackChain == NULL && "server->microStackChain == NULL");
    assert(conf != NULL);
    log_printf(LOG_DEBUG, "UPnP server create");
    start_watcher(server);
    server->conf = conf;
    server->microStackChain = ChainCreate();
    if (!server->microStackChain)
        return -2;
    ServerModule *module = calloc(1, sizeof(*module));
    if (!module)
        return -2;
    module->head.PreSelect = server_pre_select;
    module->head.Destroy = server_module_destroy;
    module->server = server;
    /* Added before the stack is created, which puts it first on the chain; server_module_destroy
       depends on that to run while the stack still exists. */
    ChainAddModule(server->microStackChain, module);
    MicroStack *stack = UPnPCreateMicroStack(server->microStackChain, conf, server);
    if (!stack)
        return -3;
    /* Locked because the watcher was started above and may already be reading the pointer. */
    pthread_mutex_lock(&server->mutex);
    server->microStack = stack;
    pthread_mutex_unlock(&server->mutex);
    if (create_control_point(server) < 0) {
        log_debug("Error: cannot create control point\r\n");
        return -4;
    }

    UPnPSetState_SourceProtocolInfo(stack, conf->server->sourceInfo ? conf->server->sourceInfo : "");
    UPnPSetState_SinkProtocolInfo(stack, "");
    UPnPSetState_CurrentConnectionIDs(stack, "0");
    UPnPSetState_TransferIDs(stack, "0");
    /* These starting values come before load_directories; set afterwards, they would overwrite any
       update evented while loading. */
    UPnPSetState_ContainerUpdateIDs(stack, "0");
    UPnPSetState_SystemUpdateID(stack, 0);

    load_directories(server, conf);
    /* Written last, so the file appears only once the port is known and the directories have been
       loaded. */
    write_port_file(UPnPGetHTTPPort(stack));
    return 0;
}

/* Loads the directories without any network part. The chain stays null, so upnp_server_start and
   upnp_server_stop return -1 for such a server. */
int upnp_server_create_directories(upnp_server_t *server, UPnPConf *conf)
{
    start_watcher(server);
    server->conf = conf;
    load_directories(server, conf);
    return 0;
}

/* Occupies the calling thread for as long as the server runs, and returns -1 at once when no chain
   was created. */
int upnp_server_start(upnp_server_t *server)
{
    if (!server->microStackChain)
        return -1;
    Chain *chain = server->microStackChain;
    ChainStart(chain); /* frees the chain and its modules when it returns */
    /* The chain is already freed here; a pointer left in place would make upnp_server_destroy free
       it again. */
    server->microStackChain = NULL;
    return 0;
}

/* Only asks the loop to end. The teardown happens in the thread that is inside upnp_server_start,
   so wait for that call to return before destroying the server. */
int upnp_server_stop(upnp_server_t *server)
{
    if (!server->microStackChain)
        return -1;
    ChainStop(server->microStackChain);
    return 0;
}

/* Call after upnp_server_start has returned, or when it was never called. It releases what the
   server holds but not the struct itself, which needs upnp_server_init before it is used again. */
void upnp_server_destroy(upnp_server_t *server)
{
    /* A chain that never ran still holds its modules. */
    ChainDestroy(server->microStackChain);
    server->microStackChain = NULL;
    cp_requests_clear(server);
    log_printf(LOG_DEBUG, "Removing %s/%s", upnp_runtime_dir(), UPNP_PORT_FILE);
    upnp_port_file_remove();
    /* The watcher's callbacks reach every directory: it ends first (the
     * chain's teardown has stopped it already when the chain was made). */
    stop_watcher(server);
    log_printf(LOG_NOTICE, "Server: destroy content directories:");
    pthread_mutex_lock(&server->mutex);
    int count = server->contentDirectoryCount;
    /* With the count at 0 later snapshots are empty, so the directories can be destroyed outside
       the lock. */
    server->contentDirectoryCount = 0;
    pthread_mutex_unlock(&server->mutex);
    for (int i = 0; i < count; i++) {
        content_directory_destroy(server->contentDirectories[i]);
        server->contentDirectories[i] = NULL;
    }
    log_printf(LOG_NOTICE, "Thread mutex destroy (server)");
    /* Comes last, because the earlier steps still lock the mutex. */
    pthread_mutex_destroy(&server->mutex);
}

int upnp_server_get_system_update_id(upnp_server_t *server)
{
    pthread_mutex_lock(&server->mutex);
    /* The cast keeps the bits, and callers cast back to unsigned, so values above INT_MAX survive
       the trip. */
    int id = (int)server->systemUpdateID;
    pthread_mutex_unlock(&server->mutex);
    return id;
}

/* Gives the text that was last evented. While a change is waiting, systemUpdateID is already newer
   than this text. Output longer than size is cut but still terminated. */
void upnp_server_get_container_update_ids(upnp_server_t *server, char *text, size_t size)
{
    pthread_mutex_lock(&server->mutex);
    snprintf(text, size, "%s", server->containerUpdateIDs);
    pthread_mutex_unlock(&server->mutex);
}

/* Recomputes the total and the container list from all directories. Returns 1 when an event was
   sent now, and 0 when nothing changed or the event has to wait. */
int upnp_server_content_directory_updated(upnp_server_t *server)
{
    content_directory_t *directories[UPNP_MAX_CONTENT_DIRECTORIES];
    int count = upnp_server_directories(server, directories);
    unsigned int total = 0;
    char text[UPNP_CONTAINER_UPDATE_IDS_SIZE];
    text[0] = '\0';
    text_out out = {text, sizeof(text), 0, 0};
    int cut = 0;
    for (int i = 0; i < count; i++) {
        content_directory_t *cd = directories[i];
        /* The state belongs to the directory, so it is read under that directory's lock. The
           server mutex is not held meanwhile, so the two locks are never nested here. */
        cd->lock(cd);
        const cd_update_state_t *state = cd->get_update_state(cd);
        total += (unsigned int)state->update_id;
        /* After a cut no more pairs are added, but the outer loop goes on, because the total must
           still count every directory. */
        for (int c = 0; c < state->count && !cut; c++) {
            /* Containers with update id 0 are left out. Ids 3 and 7 with updates 5 and 2 build
               "3,5,7,2,", and the last comma is removed after the loop. */
            if (state->containers[c].update_id == 0)
                continue;
            size_t mark = out.len;
            text_out_printf(&out, "%d,%u,", state->containers[c].id, state->containers[c].update_id);
            if (out.full) { /* whole pairs only */
                text_out_rollback(&out, mark);
                cut = 1;
            }
        }
        cd->unlock(cd);
    }
    if (out.len)
        text[out.len - 1] = '\0';

    int event = 0, wake = 0;
    pthread_mutex_lock(&server->mutex);
    /* Tested for difference, not growth, so a total that wraps around or drops is still noticed. */
    if (total != server->systemUpdateID) {
        server->systemUpdateID = total;
        uint64_t now = monotonic_ms();
        /* lastEventTime starts at 0, so the first change normally goes out at once. */
        if (now - server->lastEventTime > UPNP_EVENT_INTERVAL_MS) {
            event = 1;
            server->eventPending = 0;
            server->lastEventTime = now;
            memcpy(server->containerUpdateIDs, text, sizeof(text));
        } else {
            /* Only the first change in a gap wakes the loop; later ones find its timer already set
               and just replace the pending text. Without a chain there is nothing to wake. */
            wake = !server->eventPending && server->microStackChain;
            server->eventPending = 1;
            memcpy(server->pendingContainerUpdateIDs, text, sizeof(text));
        }
    }
    Chain *chain = server->microStackChain;
    pthread_mutex_unlock(&server->mutex);
    if (event)
        send_event(server, total, text);
    else if (wake)
        ChainForceUnblock(chain); /* the loop sets its timer for the pending event */
    return event;
}

/* ---- action handlers (loop thread) ---- */

static const char *protocol_source(const upnp_server_t *server)
{
    const char *info = server->conf && server->conf->server ? server->conf->server->sourceInfo : NULL;
    return info ? info : "";
}

/* No connections are tracked, so every ConnectionID gets the same answer and unknown ones are not
   refused. */
void UPnPConnectionManager_GetCurrentConnectionInfo(HTTPReader *connection, int ConnectionID)
{
    log_debug("Call UPnPConnectionManager_GetCurrentConnectionInfo(%d);\r\n", ConnectionID);
    UPnPResponse_ConnectionManager_GetCurrentConnectionInfo(connection, -1, -1, "", "", -1, "Output", "Unknown");
}

/* The arguments are only logged: the reply is fixed and nothing is kept for ConnectionComplete to
   release. */
void UPnPConnectionManager_PrepareForConnection(HTTPReader *connection, char *RemoteProtocolInfo,
                                                char *PeerConnectionManager, int PeerConnectionID,
                                                char *Direction)
{
    log_debug("Call UPnPConnectionManager_PrepareForConnection(%s,%s,%d,%s);\r\n", RemoteProtocolInfo,
              PeerConnectionManager, PeerConnectionID, Direction);
    UPnPResponse_ConnectionManager_PrepareForConnection(connection, 25000, 25000, 25000);
}

void UPnPConnectionManager_ConnectionComplete(HTTPReader *connection, int ConnectionID)
{
    log_debug("Call UPnPConnectionManager_ConnectionComplete(%d);\r\n", ConnectionID);
    UPnPResponse_ConnectionManager_ConnectionComplete(connection);
}

/* Source and sink match the state variables set in upnp_server_create; the sink list is empty in
   both. */
void UPnPConnectionManager_GetProtocolInfo(HTTPReader *connection)
{
    log_debug("Call UPnPConnectionManager_GetProtocolInfo();\r\n");
    UPnPResponse_ConnectionManager_GetProtocolInfo(connection, protocol_source(UPnPGetServer(connection)), "");
}

/* The fixed list repeats the CurrentConnectionIDs value set at creation, so the two must be
   changed together. */
void UPnPConnectionManager_GetCurrentConnectionIDs(HTTPReader *connection)
{
    log_debug("Call UPnPConnectionManager_GetCurrentConnectionIDs();\r\n");
    UPnPResponse_ConnectionManager_GetCurrentConnectionIDs(connection, "0");
}

void UPnPContentDirectory_GetSearchCapabilities(HTTPReader *connection)
{
    log_debug("Call UPnPContentDirectory_GetSearchCapabilities();\r\n");
    UPnPResponse_ContentDirectory_GetSearchCapabilities(connection, "dc:title,@refID");
}

void UPnPContentDirectory_GetSortCapabilities(HTTPReader *connection)
{
    log_debug("Call UPnPContentDirectory_GetSortCapabilities();\r\n");
    UPnPResponse_ContentDirectory_GetSortCapabilities(connection, "dc:title,dc:date");
}

void UPnPContentDirectory_GetSystemUpdateID(HTTPReader *connection)
{
    log_debug("Call UPnPContentDirectory_GetSystemUpdateID();\r\n");
    upnp_server_t *server = UPnPGetServer(connection);
    UPnPResponse_ContentDirectory_GetSystemUpdateID(connection,
                                                    (unsigned int)upnp_server_get_system_update_id(server));
}

/* The object id of an ObjectID or ContainerID text: its leading digits
 * (0 when there are none); too many digits name no object. */
static int leading_object_id(const char *text)
{
    long id = 0;
    for (const char *p = text; *p >= '0' && *p <= '9'; p++) {
        id = id * 10 + (*p - '0');
        /* Tested after each digit, so a 64-bit long cannot overflow however many digits follow.
           2147483648 passes the limit on its last digit and gives INT_MAX; "12abc" gives 12. */
        if (id > INT_MAX)
            return INT_MAX;
    }
    return (int)id;
}

/* A plain cast could turn a large request negative; 4294967295 becomes 2147483647 instead. */
static int clamp_count(unsigned int value)
{
    return value > INT_MAX ? INT_MAX : (int)value;
}

/* The common path of Browse and Search. The action name only labels the log and the response,
   while mode decides what upnp_search_escaped looks for. */
static void query(HTTPReader *connection, const char *action, const char *object, int mode, const char *criteria,
                  const char *filter, unsigned int starting, unsigned int requested, const char *sort)
{
    upnp_server_t *server = UPnPGetServer(connection);
    /* The system-wide id is the starting value; the search receives its address and may replace it
       before the reply is sent. */
    unsigned int update_id = (unsigned int)upnp_server_get_system_update_id(server);
    content_directory_t *directories[UPNP_MAX_CONTENT_DIRECTORIES];
    int count = upnp_server_directories(server, directories);
    int returned = 0, total = 0, code = 0;
    size_t length = 0;
    /* Written escaped for the envelope at once: no second pass over it. */
    char *result = upnp_search_escaped(directories, count, leading_object_id(object), clamp_count(starting),
                                       clamp_count(requested), mode, criteria, filter, sort, UPNP_RESULT_SIZE,
                                       &length, &returned, &total, &update_id, &code);
    /* Exactly one response is sent on either branch. The result is freed after both, which also
       covers a null one. */
    if (code != UPNP_CD_OK) {
        log_debug("%s Action Response: error %d\r\n", action, code);
        UPnPSendSOAPErrorCode(connection, code);
    } else {
        log_debug("%s Action Response: '%s'\r\nnumberReturned = %d\r\ntotalMatches = %d\r\n", action, result,
                  returned, total);
        UPnPSendSOAPResultResponse(connection, action, result, length, (unsigned int)returned, (unsigned int)total,
                                   update_id);
    }
    free(result);
}

void UPnPContentDirectory_Browse(HTTPReader *connection, char *ObjectID, char *BrowseFlag, char *Filter,
                                 unsigned int StartingIndex, unsigned int RequestedCount, char *SortCriteria)
{
    log_debug("Call UPnPContentDirectory_Browse(%s,%s,%s,%u,%u,%s);\r\n", ObjectID, BrowseFlag, Filter,
              StartingIndex, RequestedCount, SortCriteria);
    /* Case is ignored, and any flag other than BrowseMetadata lists the children instead of being
       refused. */
    int mode = strcasecmp(BrowseFlag, "BrowseMetadata") == 0 ? UPNP_BROWSE_METADATA : UPNP_BROWSE_DIRECT_CHILDREN;
    query(connection, "Browse", ObjectID, mode, NULL, Filter, StartingIndex, RequestedCount, SortCriteria);
}

void UPnPContentDirectory_Search(HTTPReader *connection, char *ContainerID, char *SearchCriteria, char *Filter,
                                 unsigned int StartingIndex, unsigned int RequestedCount, char *SortCriteria)
{
    log_debug("Call UPnPContentDirectory_Search(%s,%s,%s,%u,%u,%s);\r\n", ContainerID, SearchCriteria, Filter,
              StartingIndex, RequestedCount, SortCriteria);
    /* The criteria goes on as received; one that cannot be used comes back to query as an error
       code. */
    query(connection, "Search", ContainerID, UPNP_SEARCH, SearchCriteria, Filter, StartingIndex, RequestedCount,
          SortCriteria);
}

/* The actions this server does not offer. */
static void not_implemented(HTTPReader *connection)
{
    /* 602 is the UPnP code for an optional action that is not implemented, so the caller gets a
       proper SOAP error and not silence. */
    UPnPSendSOAPErrorCode(connection, 602);
}

/* This handler and those after it log their arguments and refuse, leaving the server's state
   untouched. */
void UPnPContentDirectory_StopTransferResource(HTTPReader *connection, unsigned int TransferID)
{
    log_debug("Call UPnPContentDirectory_StopTransferResource(%u);\r\n", TransferID);
    not_implemented(connection);
}

void UPnPContentDirectory_DestroyObject(HTTPReader *connection, char *ObjectID)
{
    log_debug("Call UPnPContentDirectory_DestroyObject(%s);\r\n", ObjectID);
    not_implemented(connection);
}

void UPnPContentDirectory_UpdateObject(HTTPReader *connection, char *ObjectID, char *CurrentTagValue,
                                       char *NewTagValue)
{
    log_debug("Call UPnPContentDirectory_UpdateObject(%s,%s,%s);\r\n", ObjectID, CurrentTagValue, NewTagValue);
    not_implemented(connection);
}

void UPnPContentDirectory_ExportResource(HTTPReader *connection, char *SourceURI, char *DestinationURI)
{
    log_debug("Call UPnPContentDirectory_ExportResource(%s,%s);\r\n", SourceURI, DestinationURI);
    not_implemented(connection);
}

/* No transfers are tracked, which agrees with the fixed TransferIDs value, so any TransferID is
   refused alike. */
void UPnPContentDirectory_GetTransferProgress(HTTPReader *connection, unsigned int TransferID)
{
    log_debug("Call UPnPContentDirectory_GetTransferProgress(%u);\r\n", TransferID);
    not_implemented(connection);
}

void UPnPContentDirectory_CreateObject(HTTPReader *connection, char *ContainerID, char *Elements)
{
    log_debug("Call UPnPContentDirectory_CreateObject(%s,%s);\r\n", ContainerID, Elements);
    not_implemented(connection);
}

void UPnPContentDirectory_ImportResource(HTTPReader *connection, char *SourceURI, char *DestinationURI)
{
    log_debug("Call UPnPContentDirectory_ImportResource(%s,%s);\r\n", SourceURI, DestinationURI);
    not_implemented(connection);
}

void UPnPContentDirectory_CreateReference(HTTPReader *connection, char *ContainerID, char *ObjectID)
{
    log_debug("Call UPnPContentDirectory_CreateReference(%s,%s);\r\n", ContainerID, ObjectID);
    not_implemented(connection);
}

/* The URI is only logged; no file or directory entry is removed. */
void UPnPContentDirectory_DeleteResource(HTTPReader *connection, char *ResourceURI)
{
    log_debug("Call UPnPContentDirectory_DeleteResource(%s);\r\n", ResourceURI);
    not_implemented(connection);
}
