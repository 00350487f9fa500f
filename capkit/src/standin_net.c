/* Link-time stand-in for the network backend until it is built: no network
 * grabber opens, and no handle is one. The client and discovery modules it
 * will use are built (src/net/). */
#include "capkit_backend.h"

CapkitGrabber *capkit_net_open_text(const char *address)
{
    (void)address;
    return NULL;
}

CapkitGrabber *capkit_net_open_serial(const char *serial)
{
    (void)serial;
    return NULL;
}

bool capkit_net_backend_is_protected(CapkitGrabber *g)
{
    (void)g;
    return false;
}

int capkit_net_backend_auth(CapkitGrabber *g, CapkitCredentialsFunc credentials, void *user)
{
    (void)g;
    (void)credentials;
    (void)user;
    return CAPKIT_AUTH_FAILED;
}

bool capkit_net_backend_set_callbacks(CapkitGrabber *g, const CapkitNetCallbacks *callbacks,
                                      void *user)
{
    (void)g;
    (void)callbacks;
    (void)user;
    return false;
}
