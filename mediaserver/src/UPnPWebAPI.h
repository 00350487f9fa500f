/* The JSON web API on the media server's HTTP port: renderers listed and
 * driven through one GET per call, answered at once or when the
 * renderer's answer comes; the server's content listed and played on a
 * renderer; autoplay of the configured item. */
#ifndef UPNP_WEB_API_H
#define UPNP_WEB_API_H

#include <stdint.h>

#include "UPnPControlPoint.h"
#include "UPnPHttpServer.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Seconds a request waits for its renderer answers before it is answered
 * without them. */
#define UPNP_WEBAPI_TIMEOUT 15
/* Renderers contacted by one /getdevices. */
#define UPNP_WEBAPI_MAX_RENDERERS 32

struct upnp_server_t;

typedef struct url_instruction_t {
    char *instruction;
    int count;
    char **names;
    char **values; /* null for a variable without "=" */
} url_instruction_t;

/* The path URL-decoded, then split into the instruction and its
 * variables; null when memory runs out. */
url_instruction_t *url_instruction_parse(const char *path, int length);
void url_instruction_free(url_instruction_t *instruction);
/* The value of the first variable of that name (null without a value);
 * status 0 when found, -1 when not. */
const char *url_instruction_get(const url_instruction_t *instruction, const char *name, int *status);
/* The value read as a decimal number (blanks and a sign first, up to the
 * first other character); 0 when missing or without a value. */
unsigned int url_instruction_get_int(const url_instruction_t *instruction, const char *name, int *status);

typedef struct cp_request_t {
    HTTPReader *session;
    unsigned int generation; /* the connection the answer belongs to */
    int id;
    int expected;
    int devices; /* a /getdevices collection */
    char *text;
    struct upnp_server_t *server;
    struct cp_request_t *next;
} cp_request_t;

/* A new pending request at the head of the server's list, with its
 * time-out set; its id is new while the program runs. */
cp_request_t *cp_request_add(struct upnp_server_t *server, HTTPReader *session, int expected);
cp_request_t *cp_request_find(struct upnp_server_t *server, int id);
void cp_request_remove(struct upnp_server_t *server, cp_request_t *request);
/* Frees every pending request (after the loop). */
void cp_requests_clear(struct upnp_server_t *server);
/* The control point's check before an action goes out (user: the pending
 * request's id): 1 while that request waits and its client's connection
 * is still open, else 0. */
int cp_request_client_waits(UPnPControlPoint *cp, void *user);

/* "[...]" of the non-empty pieces of a comma-separated list, each a JSON
 * string; a new text (null when memory runs out). */
char *cp_csv_to_json_array(const char *list);

/* The interfaces the device serves: addresses and netmasks (network
 * order). */
typedef struct upnp_web_networks_t {
    const uint32_t *addresses;
    const uint32_t *masks;
    int count;
} upnp_web_networks_t;

/* Whether a peer (network order) may use the API: loopback, or a host of
 * the networks the device serves (the peers UPnP answers), narrowed to
 * the configured admin subnets when there are any. */
int upnp_web_access_allowed(const ServerConfig *config, const upnp_web_networks_t *networks, uint32_t peer);
/* Whether answers may allow that Origin (counted text): one on the
 * device's own host at any port, that is an address of a served interface,
 * the host the request was sent to (Host, counted text, may be null), or
 * for a loopback peer a loopback name. */
int upnp_web_origin_allowed(const char *origin, int length, const char *host, int hostLength,
                            const upnp_web_networks_t *networks, uint32_t peer);

/* /getcontent: a new JSON text. */
char *cp_get_content(struct upnp_server_t *server, const url_instruction_t *instruction);
/* The renderer handlers of the media server. */
void cp_autoplay(UPnPDevice *device);

#ifdef __cplusplus
}
#endif

#endif
