/* The media server object. */
#define _GNU_SOURCE
#include "UPnPServer.h"
#include "UPnPArchive.h"
#include "UPnPLiveStreams.h"
#include "UPnPNetwork.h"
#include "UPnPPortFile.h"
#include "UtilsCommon.h"
#include "UtilsLog.h"

#include <arpa/inet.h>
#include <assert.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>
#include <time.h>

int upnp_server_init(upnp_server_t *server)
{
    memset(server, 0, sizeof(*server));
    return pthread_mutex_init(&server->mutex, NULL) == 0 ? 0 : -1;
}

static void write_port_file(int port)
{
    log_printf(LOG_NOTICE, "Create file " UPNP_PORT_FILE);
    if (upnp_port_file_write(port) < 0)
        log_printf(LOG_WARNING, "Failed to write server information file: %s/%s",
                   upnp_runtime_dir(), UPNP_PORT_FILE);
}

const char *upnp_server_get_ip(const upnp_server_t *server)
{
    return server && server->conf && server->conf->server ? server->conf->server->actualIP : "";
}

/* The address the URLs carry: the first usable configured interface. */
static void set_actual_ip(ServerConfig *config)
{
    uint32_t *addresses = NULL;
    int count = GetLocalInterfaceAddresses(config, &addresses);
    if (count > 0) {
        struct in_addr address = {addresses[0]};
        inet_ntop(AF_INET, &address, config->actualIP, sizeof(config->actualIP));
        log_printf(LOG_DEBUG, "Set actual IP (string format): %s", config->actualIP);
    }
    free(addresses);
}

static int directory_snapshot(upnp_server_t *server, content_directory_t **directories)
{
    pthread_mutex_lock(&server->mutex);
    int count = server->contentDirectoryCount;
    memcpy(directories, server->contentDirectories, sizeof(*directories) * (size_t)count);
    pthread_mutex_unlock(&server->mutex);
    return count;
}

static void add_directory(upnp_server_t *server, content_directory_t *cd)
{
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
    if (n < 0 || (size_t)n >= sizeof(path))
        return;
    content_directory_t *directories[UPNP_MAX_CONTENT_DIRECTORIES];
    int count = directory_snapshot(server, directories);
    for (int i = 0; i < count; i++) {
        if (directories[i]->type == CD_TYPE_ARCHIVE) {
            log_printf(LOG_DEBUG, "... Found archive content directory");
            update_channel_notify(directories[i], path);
        }
    }
}

int upnp_server_create(upnp_server_t *server, UPnPConf *conf)
{
    assert(server != NULL);
    assert(server->microStackChain == NULL && "server->microStackChain == NULL");
    assert(conf != NULL);
    log_printf(LOG_DEBUG, "UPnP server create");
    create_notify();
    server->conf = conf;
    if (server->archiveDirectory && *server->archiveDirectory)
        server->archiveDirectoryWatch = notify_start(server->archiveDirectory, server, archive_directory_handler,
                                                     NOTIFY_DIRECTORY_CREATION);
    server->microStackChain = ChainCreate();
    if (!server->microStackChain)
        return -2;
    server->httpServer = HTTPServerCreate(server->microStackChain, NULL, conf->server->port,
                                          conf->server, NULL, server, server);
    if (!server->httpServer)
        return -3;
    if (!conf->server->actualIP[0])
        set_actual_ip(conf->server);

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
    write_port_file(HTTPServerGetPort(server->httpServer));
    return 0;
}

int upnp_server_start(upnp_server_t *server)
{
    if (!server->microStackChain)
        return -1;
    Chain *chain = server->microStackChain;
    ChainStart(chain); /* frees the chain and its modules when it returns */
    server->microStackChain = NULL;
    server->httpServer = NULL;
    return 0;
}

int upnp_server_stop(upnp_server_t *server)
{
    if (!server->microStackChain)
        return -1;
    ChainStop(server->microStackChain);
    return 0;
}

void upnp_server_destroy(upnp_server_t *server)
{
    /* A chain that never ran still holds its modules. */
    ChainDestroy(server->microStackChain);
    server->microStackChain = NULL;
    server->httpServer = NULL;
    log_printf(LOG_DEBUG, "Removing %s/%s", upnp_runtime_dir(), UPNP_PORT_FILE);
    upnp_port_file_remove();
    /* The watcher's callbacks reach every directory: it ends first. */
    destroy_notify();
    server->archiveDirectoryWatch = NULL;
    log_printf(LOG_NOTICE, "Server: destroy content directories:");
    pthread_mutex_lock(&server->mutex);
    int count = server->contentDirectoryCount;
    server->contentDirectoryCount = 0;
    pthread_mutex_unlock(&server->mutex);
    for (int i = 0; i < count; i++) {
        content_directory_destroy(server->contentDirectories[i]);
        server->contentDirectories[i] = NULL;
    }
    log_printf(LOG_NOTICE, "Thread mutex destroy (server)");
    pthread_mutex_destroy(&server->mutex);
}

int upnp_server_get_system_update_id(upnp_server_t *server)
{
    pthread_mutex_lock(&server->mutex);
    int id = (int)server->systemUpdateID;
    pthread_mutex_unlock(&server->mutex);
    return id;
}

void upnp_server_get_container_update_ids(upnp_server_t *server, char *text, size_t size)
{
    pthread_mutex_lock(&server->mutex);
    snprintf(text, size, "%s", server->containerUpdateIDs);
    pthread_mutex_unlock(&server->mutex);
}

static uint64_t monotonic_ms(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u;
}

int upnp_server_content_directory_updated(upnp_server_t *server)
{
    content_directory_t *directories[UPNP_MAX_CONTENT_DIRECTORIES];
    int count = directory_snapshot(server, directories);
    unsigned int total = 0;
    char text[UPNP_CONTAINER_UPDATE_IDS_SIZE];
    text[0] = '\0';
    text_out out = {text, sizeof(text), 0, 0};
    int cut = 0;
    for (int i = 0; i < count; i++) {
        content_directory_t *cd = directories[i];
        cd->lock(cd);
        const cd_update_state_t *state = cd->get_update_state(cd);
        total += (unsigned int)state->update_id;
        for (int c = 0; c < state->count && !cut; c++) {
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

    int event = 0;
    pthread_mutex_lock(&server->mutex);
    if (total != server->systemUpdateID) {
        server->systemUpdateID = total;
        uint64_t now = monotonic_ms();
        if (now - server->lastEventTime > UPNP_EVENT_INTERVAL_MS) {
            event = 1;
            server->lastEventTime = now;
            memcpy(server->containerUpdateIDs, text, sizeof(text));
        }
    }
    pthread_mutex_unlock(&server->mutex);
    if (event)
        log_printf(LOG_INFO, "SystemUpdateID changed to %d", (int)total);
    return event;
}
