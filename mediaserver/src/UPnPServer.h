/* The one media server object: it owns the select loop and what runs on it.
 * So far the loop carries the HTTP server only (icons and the error
 * answers); the device stack, the content directories and the renderer
 * control point join it later. */
#ifndef UPNP_SERVER_H
#define UPNP_SERVER_H

#include <pthread.h>

#include "UPnPChain.h"
#include "UPnPConfig.h"
#include "UPnPHttpServer.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct upnp_server_t {
    Chain *microStackChain;
    HTTPServer *httpServer;
    /* Owned by the entry point; empty text means no watch. */
    char *archiveDirectory;
    unsigned int systemUpdateID;
    UPnPConf *conf;
    pthread_mutex_t mutex;
} upnp_server_t;

int upnp_server_init(upnp_server_t *server);
/* 0; -2 without a Chain, -3 when the HTTP port cannot be opened. */
int upnp_server_create(upnp_server_t *server, UPnPConf *conf);
/* Runs the loop until it is stopped; -1 without a Chain. */
int upnp_server_start(upnp_server_t *server);
int upnp_server_stop(upnp_server_t *server);
void upnp_server_destroy(upnp_server_t *server);
int upnp_server_get_system_update_id(upnp_server_t *server);

#ifdef __cplusplus
}
#endif

#endif
