/* The media server object. */
#include "UPnPServer.h"
#include "UPnPPortFile.h"
#include "UtilsLog.h"

#include <assert.h>
#include <string.h>
#include <syslog.h>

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

int upnp_server_create(upnp_server_t *server, UPnPConf *conf)
{
    assert(server != NULL);
    assert(server->microStackChain == NULL && "server->microStackChain == NULL");
    assert(conf != NULL);
    log_printf(LOG_DEBUG, "UPnP server create");
    server->conf = conf;
    server->microStackChain = ChainCreate();
    if (!server->microStackChain)
        return -2;
    server->httpServer = HTTPServerCreate(server->microStackChain, NULL, conf->server->port,
                                          conf->server, NULL, server, server);
    if (!server->httpServer)
        return -3;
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
    log_printf(LOG_NOTICE, "Server: destroy content directories:");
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
