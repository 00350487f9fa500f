/* The one media server object: it owns the select loop and what runs on it
 * (the device stack), the directory watcher and the content directories,
 * answers the actions the stack decodes and events content changes. */
#ifndef UPNP_SERVER_H
#define UPNP_SERVER_H

#include <pthread.h>
#include <stdint.h>

#include "UPnPChain.h"
#include "UPnPConfig.h"
#include "UPnPContentDirectory.h"
#include "UPnPHttpServer.h"
#include "UPnPMicroStack.h"
#include "UtilsFileNotify.h"

#ifdef __cplusplus
extern "C" {
#endif

#define UPNP_MAX_CONTENT_DIRECTORIES 2
#define UPNP_CONTAINER_UPDATE_IDS_SIZE 1024
/* Content changes closer together than this are evented as one. */
#define UPNP_EVENT_INTERVAL_MS 2000

struct UPnPControlPoint;
struct cp_request_t;

typedef struct upnp_server_t {
    Chain *microStackChain;
    MicroStack *microStack; /* null when no stack runs (tools, or after the loop) */
    /* The renderer control point and the web API (loop thread only). */
    struct UPnPControlPoint *controlPoint;
    struct cp_request_t *requests; /* pending web-API requests, newest first */
    int deviceUpdateId;            /* grows whenever a renderer comes or goes */
    int autoplayDone;
    int lastRequestId;
    /* The top-level archive directory (owned by the entry point; empty
     * text means no watch) and its watch for new sub-directories. */
    notify_data_t *archiveDirectoryWatch;
    char *archiveDirectory;
    /* Live streams first, then the archive. */
    content_directory_t *contentDirectories[UPNP_MAX_CONTENT_DIRECTORIES];
    int contentDirectoryCount;
    unsigned int systemUpdateID;
    uint64_t lastEventTime; /* ms of the monotonic clock */
    /* The ContainerUpdateIDs text of the last event. */
    char containerUpdateIDs[UPNP_CONTAINER_UPDATE_IDS_SIZE];
    /* A change within the event gap waits here until the gap is over. */
    int eventPending;
    char pendingContainerUpdateIDs[UPNP_CONTAINER_UPDATE_IDS_SIZE];
    UPnPConf *conf;
    /* Guards systemUpdateID, the event state, the directory list and
     * microStack. */
    pthread_mutex_t mutex;
} upnp_server_t;

int upnp_server_init(upnp_server_t *server);
/* 0; -2 without a Chain, -3 when the device stack fails, -4 when the
 * renderer control point fails. The stack sets the server's address for
 * URLs (ServerConfig actualIP) from the first configured interface. */
int upnp_server_create(upnp_server_t *server, UPnPConf *conf);
/* The directory watcher and the content directories alone, without a loop
 * or a network (test tools); upnp_server_destroy ends them. */
int upnp_server_create_directories(upnp_server_t *server, UPnPConf *conf);
/* Runs the loop until it is stopped; -1 without a Chain. */
int upnp_server_start(upnp_server_t *server);
int upnp_server_stop(upnp_server_t *server);
void upnp_server_destroy(upnp_server_t *server);
int upnp_server_get_system_update_id(upnp_server_t *server);
/* Recomputes SystemUpdateID from the directories' update counts; 1 when
 * the change is to be evented, else 0. Called by the directories after
 * their content changed, with none of their locks held. */
int upnp_server_content_directory_updated(upnp_server_t *server);
/* The content directories in the server's order; returns their count. */
int upnp_server_directories(upnp_server_t *server, content_directory_t **directories);
/* The server's address text for URLs; "" without a configuration. */
const char *upnp_server_get_ip(const upnp_server_t *server);
/* A copy of the ContainerUpdateIDs text of the last event. */
void upnp_server_get_container_update_ids(upnp_server_t *server, char *text, size_t size);

#ifdef __cplusplus
}
#endif

#endif
