/* The JSON web API: path parsing, dispatch, pending requests and their
 * answers, the content list, playback and autoplay. */
#define _GNU_SOURCE
#include "UPnPWebAPI.h"
#include "UPnPRendererActions.h"
#include "UPnPServer.h"
#include "UtilsCommon.h"
#include "UtilsLog.h"

#include <arpa/inet.h>
#include <ctype.h>
#include <errno.h>
#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <syslog.h>

/* ---- paths ---- */

static int hex_value(char c)
{
    /* Returns 0 to 15, or -1 for any other character, which url_decode uses to tell a real escape
       from a stray percent sign. */
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

/* "+" to a blank and "%XX" to its byte, in place; a "%" without two hex
 * digits stays. Returns the new length. */
static int url_decode(char *text, int length)
{
    /* The write position never passes the read position, which is what makes decoding in place
       possible. */
    int o = 0;
    for (int i = 0; i < length; i++) {
        if (text[i] == '+') {
            /* Each "+" stands for one blank, as in form-encoded queries. */
            text[o++] = ' ';
        } else if (text[i] == '%' && i + 2 < length && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
            /* "a%20b" shrinks from five characters to three. The bound i + 2 < length in the
               condition keeps both digits inside the text. */
            text[o++] = (char)(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            text[o++] = text[i];
        }
    }
    /* Needs one byte beyond length when nothing was shortened; url_instruction_parse allocates it. */
    text[o] = '\0';
    return o;
}

/* Splits a request path into the instruction before "?" and the variables after it. Decoding comes
   before splitting, so an escaped "&" or "=" separates like a plain one. Null means that memory
   ran out; the result is freed with url_instruction_free. */
url_instruction_t *url_instruction_parse(const char *path, int length)
{
    url_instruction_t *in = calloc(1, sizeof(*in));
    char *text = malloc((size_t)(length > 0 ? length : 0) + 1);
    if (!in || !text) {
        free(in);
        free(text);
        return NULL;
    }
    if (length > 0)
        memcpy(text, path, (size_t)length);
    length = url_decode(text, length > 0 ? length : 0);
    in->instruction = text;
    char *query = memchr(text, '?', (size_t)length);
    /* Without a query, count stays 0 and both arrays stay null, which the getters and
       url_instruction_free handle because their loops do not run. */
    if (!query)
        return in;
    *query = '\0';
    char *rest = query + 1;
    /* An upper bound, one more than the number of "&". Empty pieces are skipped later, so "a=1&&b"
       reserves three slots and uses two. */
    int pieces = 1;
    for (char *p = rest; *p; p++)
        pieces += *p == '&';
    in->names = calloc((size_t)pieces, sizeof(char *));
    in->values = calloc((size_t)pieces, sizeof(char *));
    if (!in->names || !in->values) {
        url_instruction_free(in);
        return NULL;
    }
    for (char *piece = rest; piece;) {
        char *amp = strchr(piece, '&');
        if (amp)
            *amp = '\0';
        if (*piece) {
            /* Only the first "=" separates, so "a=b=c" has the value "b=c". A name without "="
               gets a null value, while "a=" gets an empty one. */
            char *eq = strchr(piece, '=');
            if (eq)
                *eq = '\0';
            in->names[in->count] = strdup(piece);
            in->values[in->count] = eq ? strdup(eq + 1) : NULL;
            if (!in->names[in->count] || (eq && !in->values[in->count])) {
                free(in->names[in->count]);
                url_instruction_free(in);
                return NULL;
            }
            /* Counted only when name and value are in place, so the getters and
               url_instruction_free see no half-filled slot. */
            in->count++;
        }
        piece = amp ? amp + 1 : NULL;
    }
    return in;
}

/* Also used on a partly built object: only counted slots are visited, and freeing null arrays does
   nothing. */
void url_instruction_free(url_instruction_t *in)
{
    if (!in)
        return;
    for (int i = 0; i < in->count; i++) {
        free(in->names[i]);
        free(in->values[i]);
    }
    free(in->names);
    free(in->values);
    free(in->instruction);
    free(in);
}

/* Returns the first variable of that name; the text still belongs to in. The result is null both
   for an absent variable and for one without a value, and status tells them apart: -1 for absent,
   0 for present. */
const char *url_instruction_get(const url_instruction_t *in, const char *name, int *status)
{
    for (int i = 0; in && i < in->count; i++) {
        if (strcmp(in->names[i], name) == 0) {
            if (status)
                *status = 0;
            return in->values[i];
        }
    }
    if (status)
        *status = -1;
    return NULL;
}

/* Reads a decimal number the lenient way: leading blanks and a sign are accepted and reading stops
   at the first other character, so "12ab" gives 12. A missing value or no digits give 0; status
   only says whether the name was there. */
unsigned int url_instruction_get_int(const url_instruction_t *in, const char *name, int *status)
{
    const char *value = url_instruction_get(in, name, status);
    if (!value)
        return 0;
    const char *p = value;
    while (isspace((unsigned char)*p))
        p++;
    int negative = *p == '-';
    if (*p == '-' || *p == '+')
        p++;
    unsigned int number = 0;
    for (; isdigit((unsigned char)*p); p++)
        number = number * 10u + (unsigned int)(*p - '0'); /* wraps like the C conversion would */
    /* A negative number wraps around, so "-1" becomes the largest unsigned int and turns back into
       -1 when a caller casts it to int. */
    return negative ? 0u - number : number;
}

/* ---- access ---- */

static int is_loopback(uint32_t address)
{
    /* The whole 127 block counts as loopback, not just its first host. */
    return (ntohl(address) >> 24) == 127;
}

/* Decides from the peer's address, in network byte order, who may use the web API. Loopback is
   always let in; others must share a network with one of the interfaces, and configured admin
   subnets narrow that further, never widen it. */
int upnp_web_access_allowed(const ServerConfig *config, const upnp_web_networks_t *networks, uint32_t peer)
{
    if (is_loopback(peer))
        return 1;
    int served = 0;
    /* The list holds the interfaces' own addresses, not network addresses, so both sides are
       masked before comparing. */
    for (int i = 0; networks && i < networks->count && !served; i++)
        served = (peer & networks->masks[i]) == (networks->addresses[i] & networks->masks[i]);
    /* Without a configuration or admin subnets, being on a served network is enough. */
    if (!served || !config || config->adminSubnetCount == 0)
        return served;
    /* Only the peer's side is masked here, so adminNetwork must be stored with its host bits
       already cleared or it would never match. */
    for (int i = 0; i < config->adminSubnetCount; i++)
        if ((peer & config->adminMask[i]) == config->adminNetwork[i])
            return 1;
    return 0;
}

/* The host part of "host[:port]" (an IPv6 literal keeps its brackets). */
static int host_part(const char *text, int length)
{
    /* "[::1]:80" gives 5, brackets included; a missing closing bracket gives -1. */
    if (length > 0 && text[0] == '[') {
        const char *close = memchr(text, ']', (size_t)length);
        return close ? (int)(close - text) + 1 : -1;
    }
    const char *colon = memchr(text, ':', (size_t)length);
    int n = colon ? (int)(colon - text) : length;
    /* All that follows the first colon must be digits: "host:80" gives 4, while "host:8x" and a
       bare IPv6 address with several groups give -1. */
    for (int i = n + 1; colon && i < length; i++)
        if (!isdigit((unsigned char)text[i]))
            return -1;
    return n;
}

int upnp_web_origin_allowed(const char *origin, int length, const char *host, int hostLength,
                            const upnp_web_networks_t *networks, uint32_t peer)
{
    /* A missing, empty or overlong Origin is simply not allowed; the request itself is still
       served, only without the header. */
    if (!origin || length <= 0 || length > HTTP_MAX_ORIGIN)
        return 0;
    for (int i = 0; i < length; i++)
        if ((unsigned char)origin[i] <= ' ' || (unsigned char)origin[i] >= 0x7f)
            return 0; /* it goes back in a header: printable text only */
    /* The lengths must exceed the scheme's own 7 or 8 characters, so that at least one character
       of host follows. Any other scheme, and the literal "null" that browsers send, leave skip at
       0. */
    int skip = length > 7 && strncasecmp(origin, "http://", 7) == 0    ? 7
               : length > 8 && strncasecmp(origin, "https://", 8) == 0 ? 8
                                                                       : 0;
    if (!skip)
        return 0;
    const char *name = origin + skip;
    int nameLength = host_part(name, length - skip);
    /* An Origin consists of scheme, host and port; a slash after the scheme means it is something
       else. */
    if (nameLength <= 0 || memchr(name, '/', (size_t)(length - skip)))
        return 0;
    char text[INET_ADDRSTRLEN];
    struct in_addr address;
    /* INET_ADDRSTRLEN covers the longest dotted address and its terminator, so a longer name
       cannot be an IPv4 literal and goes straight to the name checks. */
    if (nameLength < (int)sizeof(text)) {
        memcpy(text, name, (size_t)nameLength);
        text[nameLength] = '\0';
        if (inet_pton(AF_INET, text, &address) == 1) {
            if (is_loopback(address.s_addr))
                return is_loopback(peer);
            /* Compared without a mask, unlike in upnp_web_access_allowed: a neighbour on the same
               network may use the API, but its pages are not the device's own. */
            for (int i = 0; networks && i < networks->count; i++)
                if (networks->addresses[i] == address.s_addr)
                    return 1;
        }
    }
    /* A loopback name means the device itself only to a browser on it. */
    if ((nameLength == 9 && strncasecmp(name, "localhost", 9) == 0) ||
        (nameLength == 5 && memcmp(name, "[::1]", 5) == 0))
        return is_loopback(peer);
    /* What is left is a host name, accepted when it equals the one the request was addressed to.
       Ports are cut off on both sides and case is ignored, so a page served from another port of
       the same host passes. Without a Host header nothing matches. */
    int hostName = host ? host_part(host, hostLength) : -1;
    return hostName > 0 && hostName == nameLength && strncasecmp(host, name, (size_t)nameLength) == 0;
}

/* ---- pending requests ---- */

static void request_timed_out(void *object);

/* Registers a client that waits for expected renderer answers and starts its timeout. The request
   belongs to the server's list. Callers pass its id to the actions, not the pointer, because an
   answer or the timeout may free it at any time. */
cp_request_t *cp_request_add(upnp_server_t *server, HTTPReader *session, int expected)
{
    cp_request_t *request = calloc(1, sizeof(*request));
    if (!request)
        return NULL;
    /* Ids are never reused while the program runs, so a late answer of a
     * request that timed out cannot reach a newer one. */
    server->lastRequestId = server->lastRequestId >= INT_MAX ? 1 : server->lastRequestId + 1;
    /* The id must not be 0: it travels as the action's user pointer, and respond takes a null
       pointer to mean that nobody waits. */
    request->id = server->lastRequestId;
    request->session = session;
    /* The HTTPReader can serve another connection later; the recorded generation shows whether it
       is still the one that asked. */
    request->generation = session->generation;
    request->expected = expected;
    request->server = server;
    request->next = server->requests;
    server->requests = request;
    /* No callback for disposal is given, so the memory is released by cp_request_remove or
       cp_requests_clear. */
    LifetimeAdd(cp_get_lifetime(server->controlPoint), request, UPNP_WEBAPI_TIMEOUT, request_timed_out, NULL);
    return request;
}

/* Null means that the request was already answered or timed out, which is normal for a late
   renderer answer. */
cp_request_t *cp_request_find(upnp_server_t *server, int id)
{
    log_debug("Finding process:\n");
    for (cp_request_t *r = server->requests; r; r = r->next) {
        log_debug("... Current request_id = %d\n", r->id);
        if (r->id == id)
            return r;
    }
    return NULL;
}

/* Unlinks the request, cancels its timeout and frees it. The pointer is invalid afterwards. */
void cp_request_remove(upnp_server_t *server, cp_request_t *request)
{
    for (cp_request_t **link = &server->requests; *link; link = &(*link)->next) {
        if (*link == request) {
            *link = request->next;
            break;
        }
    }
    /* The timeout has to be cancelled before the memory goes, or it would fire on a freed request. */
    if (server->controlPoint)
        LifetimeRemove(cp_get_lifetime(server->controlPoint), request);
    free(request->text);
    free(request);
}

/* Frees all requests without answering them. Their timeouts are not cancelled here, so none of
   them may be able to fire any more when this is called. */
void cp_requests_clear(upnp_server_t *server)
{
    while (server->requests) {
        cp_request_t *next = server->requests->next;
        free(server->requests->text);
        free(server->requests);
        server->requests = next;
    }
}

/* Tells whether the client behind an action is still there to hear its result. The user value is
   the request id, looked up afresh since the request may have ended in the meantime. */
int cp_request_client_waits(UPnPControlPoint *cp, void *user)
{
    upnp_server_t *server = cp_get_server(cp);
    cp_request_t *request = server ? cp_request_find(server, (int)(intptr_t)user) : NULL;
    if (!request)
        return 0; /* answered already (timed out) */
    const HTTPReader *session = request->session;
    /* Either the connection was closed or its slot now serves another one. */
    if (session->socket < 0 || session->generation != request->generation)
        return 0;
    /* The server may not have read the peer's close yet. */
    char byte;
    /* Peeking leaves the byte for the normal reader. A result of 0 means that the peer closed its
       side, and EAGAIN means an open connection with nothing to read, which is the usual case
       while a client waits. */
    ssize_t n = recv(session->socket, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        log_debug("Request ID = %d: its client has gone, its action is not sent\n", request->id);
        return 0;
    }
    return 1;
}

/* The answer goes to the connection that asked, never to a later one in
 * the same slot; then the request is done. */
static void answer(upnp_server_t *server, cp_request_t *request, const char *text)
{
    HTTPReader *session = request->session;
    if (session->socket >= 0 && session->generation == request->generation)
        HTTPSendJSONResponse(session, text, 1);
    else
        log_debug("Request ID = %d: its client has gone\n", request->id);
    /* Removed whether or not anything was sent, so callers must not use the request after answer
       returns. */
    cp_request_remove(server, request);
}

/* Ends a request whose renderers did not all answer in time. A device list is sent with the
   entries that did arrive; any other request gets error -1. */
static void request_timed_out(void *object)
{
    cp_request_t *request = object;
    log_debug("Request ID = %d timed out\n", request->id);
    if (request->devices) {
        text_buf text = TEXT_BUF_INIT;
        /* While answers are outstanding the collected text has no closing bracket. If one of three
           renderers answered, the client gets a list of one; if none did, the two pieces make
           "[]". */
        text_buf_string(&text, request->text ? request->text : "[");
        text_buf_string(&text, "]");
        char *body = text_buf_take(&text, NULL);
        answer(request->server, request, body ? body : "[]");
        free(body);
    } else {
        answer(request->server, request, "{\"ErrorCode\":-1}");
    }
}

/* Takes the text collected so far, including this answer, and not just the new piece, because it
   replaces what was stored. With two answers expected, the first call stores its text and the
   second one sends. */
static void request_processing_internal(upnp_server_t *server, cp_request_t *request, const char *text)
{
    request->expected--;
    log_debug("cp_request_processing_internal. Counter: %d\n", request->expected);
    if (request->expected > 0) {
        /* If the copy fails the earlier text is kept, so one entry is lost but the count still
           goes down and the request can finish. */
        char *copy = strdup(text);
        if (copy) {
            free(request->text);
            request->text = copy;
        }
        return;
    }
    /* Frees the request as well. */
    answer(server, request, text);
}

/* Null when the service or its device is missing, so callers that got a server may follow
   service->device. */
static upnp_server_t *server_of(UPnPService *service)
{
    return service && service->device ? cp_get_server(service->device->cp) : NULL;
}

/* One renderer answer for the request whose id the action carried. */
static void request_processing(UPnPService *service, void *user, text_buf *json)
{
    int id = (int)(intptr_t)user;
    size_t length;
    char *text = text_buf_take(json, &length);
    /* With no text to send, the request stays registered and its timeout answers the client. */
    if (!text)
        return;
    log_debug("JSON response: '%s'\n", text);
    log_debug("Request ID = %d\n", id);
    upnp_server_t *server = server_of(service);
    cp_request_t *request = NULL;
    /* The lookup takes place inside the last condition; request stays null in all three cases, and
       the answer is then dropped. */
    if (!service)
        log_debug("cp_request_processing. Invalid service (Request ID = %d)", id);
    else if (!server)
        log_debug("cp_request_processing. Server context not found\n");
    else if (!(request = cp_request_find(server, id)))
        log_debug("cp_request_processing. Request UPnPInit data not found\n");
    if (request)
        request_processing_internal(server, request, text);
    free(text);
}

/* The id goes along instead of the pointer: a late answer then finds no request, where a pointer
   would lead to freed memory. */
static void *request_user(const cp_request_t *request)
{
    return (void *)(intptr_t)request->id;
}

/* ---- JSON pieces ---- */

static void json_error_start(text_buf *out, int result)
{
    /* Leaves the object open. The json_ helpers add members with a leading comma and respond
       closes it, giving for example {"ErrorCode":0,"CurrentMute":1}. */
    text_buf_printf(out, "{\"ErrorCode\":%d", result);
}

/* The value is escaped but the key is written as it stands, so keys have to be plain literals. */
static void json_text(text_buf *out, const char *key, const char *value, int result)
{
    if (result != 0)
        return; /* values not delivered are left out */
    text_buf_printf(out, ",\"%s\":", key);
    text_buf_json(out, value);
}

/* long long holds the full range of the unsigned values passed in. */
static void json_number(text_buf *out, const char *key, long long value, int result)
{
    if (result == 0)
        text_buf_printf(out, ",\"%s\":%lld", key, value);
}

/* Turns a comma-separated list into a JSON array member. A failed conversion becomes an empty
   array, so that the document stays well formed. */
static void json_list(text_buf *out, const char *key, const char *list, int result)
{
    if (result != 0)
        return;
    char *array = cp_csv_to_json_array(list);
    text_buf_printf(out, ",\"%s\":%s", key, array ? array : "[]");
    free(array);
}

/* "a,,b" becomes ["a","b"]: empty pieces are dropped, while blanks around a piece are kept. A null
   list gives "[]". The caller frees the result. */
char *cp_csv_to_json_array(const char *list)
{
    text_buf out = TEXT_BUF_INIT;
    text_buf_string(&out, "[");
    int first = 1;
    const char *p = list ? list : "";
    while (*p) {
        const char *comma = strchr(p, ',');
        size_t n = comma ? (size_t)(comma - p) : strlen(p);
        if (n > 0) {
            char *piece = strndup(p, n);
            if (!first)
                text_buf_string(&out, ",");
            text_buf_json(&out, piece ? piece : "");
            free(piece);
            first = 0;
        }
        /* Steps over the piece and its comma; at the last piece there is no comma and p lands on
           the terminator, which ends the loop. */
        p += n + (comma ? 1 : 0);
    }
    text_buf_string(&out, "]");
    return text_buf_take(&out, NULL);
}

/* Closes the object and uses up the buffer in either case. Without a user value nobody waits for
   the answer, as with autoplay, and the text is discarded. */
static void respond(UPnPService *service, void *user, text_buf *json)
{
    text_buf_string(json, "}");
    if (user)
        request_processing(service, user, json);
    else
        text_buf_free(json);
}

/* ---- renderer answers ---- */

static const char *shown(const char *text)
{
    /* Passing a null pointer for %s is undefined, so the traces replace it. */
    return text ? text : "(null)";
}

/* Answers /gettransportinfo. As in the other callbacks here, a nonzero r leaves just the ErrorCode
   in the answer, because the values are only valid on success. */
static void on_transport_info(UPnPService *s, int r, void *user, const char *state, const char *status,
                              const char *speed)
{
    log_debug("RND Invoke Response: AVTransport/GetTransportInfo (Single) [ErrorCode:%d](%s,%s,%s)\r\n", r,
              shown(state), shown(status), shown(speed));
    text_buf json = TEXT_BUF_INIT;
    json_error_start(&json, r);
    json_text(&json, "CurrentTransportState", state, r);
    json_text(&json, "CurrentTransportStatus", status, r);
    respond(s, user, &json);
}

/* The renderer delivers the actions as one comma-separated text; the client gets them as an array. */
static void on_transport_actions(UPnPService *s, int r, void *user, const char *actions)
{
    log_debug("RND Invoke Response: AVTransport/GetCurrentTransportActions[ErrorCode:%d](%s)\r\n", r,
              shown(actions));
    text_buf json = TEXT_BUF_INIT;
    json_error_start(&json, r);
    json_list(&json, "Actions", actions, r);
    respond(s, user, &json);
}

static void on_transport_settings(UPnPService *s, int r, void *user, const char *mode, const char *quality)
{
    log_debug("RND Invoke Response: AVTransport/GetTransportSettings[ErrorCode:%d](%s,%s)\r\n", r, shown(mode),
              shown(quality));
    text_buf json = TEXT_BUF_INIT;
    json_error_start(&json, r);
    json_text(&json, "PlayMode", mode, r);
    json_text(&json, "RecQualityMode", quality, r);
    respond(s, user, &json);
}

/* Only the playable media reach the client; the recording values are merely traced. */
static void on_device_caps(UPnPService *s, int r, void *user, const char *play, const char *rec,
                           const char *modes)
{
    log_debug("RND Invoke Response: AVTransport/pabilities[ErrorCode:%d](%s,%s,%s)\r\n", r, shown(play),
              shown(rec), shown(modes));
    text_buf json = TEXT_BUF_INIT;
    json_error_start(&json, r);
    json_list(&json, "PlayMedia", play, r);
    respond(s, user, &json);
}

/* The client gets track number, duration and URI; metadata, positions and counters go no further
   than the trace. */
static void on_position_info(UPnPService *s, int r, void *user, unsigned int track, const char *duration,
                             const char *metadata, const char *uri, const char *rel, const char *abs, int relCount,
                             int absCount)
{
    log_debug("RND Invoke Response: AVTransport/GetPositionInfo[ErrorCode:%d](%u,%s,%s,%s,%s,%s,%d,%d)\r\n", r, track,
              shown(duration), shown(metadata), shown(uri), shown(rel), shown(abs), relCount, absCount);
    text_buf json = TEXT_BUF_INIT;
    json_error_start(&json, r);
    json_number(&json, "Track", track, r);
    json_text(&json, "TrackDuration", duration, r);
    json_text(&json, "TrackURI", uri, r);
    respond(s, user, &json);
}

/* The flag is normalised, so the client sees 0 or 1 whatever nonzero value arrives. */
static void on_get_mute(UPnPService *s, int r, void *user, int mute)
{
    log_debug("RND Invoke Response: RenderingControl/GetMute[ErrorCode:%d](%d)\r\n", r, mute);
    text_buf json = TEXT_BUF_INIT;
    json_error_start(&json, r);
    json_number(&json, "CurrentMute", mute ? 1 : 0, r);
    respond(s, user, &json);
}

/* A failed call leaves the volume out, so a client cannot mistake the parameter's value for a real
   level of 0. */
static void on_get_volume(UPnPService *s, int r, void *user, unsigned short volume)
{
    log_debug("RND Invoke Response: RenderingControl/GetVolume[ErrorCode:%d](%u)\r\n", r, (unsigned)volume);
    text_buf json = TEXT_BUF_INIT;
    json_error_start(&json, r);
    json_number(&json, "CurrentVolume", volume, r);
    respond(s, user, &json);
}

static void on_list_presets(UPnPService *s, int r, void *user, const char *list)
{
    log_debug("RND Invoke Response: RenderingControl/ListPresets[ErrorCode:%d](%s)\r\n", r, shown(list));
    text_buf json = TEXT_BUF_INIT;
    json_error_start(&json, r);
    json_list(&json, "CurrentPresetNameList", list, r);
    respond(s, user, &json);
}

/* Stop and Play answer their caller; the others are only traced. */
#define DONE_HANDLER(name, trace, answers)                                \
    static void name(UPnPService *s, int r, void *user)                   \
    {                                                                     \
        log_debug("RND Invoke Response: " trace "[ErrorCode:%d]()\r\n", r); \
        if (answers) {                                                    \
            text_buf json = TEXT_BUF_INIT;                                \
            json_error_start(&json, r);                                   \
            respond(s, user, &json);                                      \
        }                                                                 \
    }

/* The last argument is 1 just for Play and Stop, whose clients wait. SetAVTransportURI carries the
   same request id as the Play that follows it; if it answered too, it would end the request before
   the result of Play is known. */
DONE_HANDLER(on_play, "AVTransport/Play", 1)
DONE_HANDLER(on_stop, "AVTransport/Stop", 1)
DONE_HANDLER(on_next, "AVTransport/Next", 0)
DONE_HANDLER(on_previous, "AVTransport/Previous", 0)
DONE_HANDLER(on_set_uri, "AVTransport/SetAVTransportURI", 0)
DONE_HANDLER(on_set_play_mode, "AVTransport/SetPlayMode", 0)
DONE_HANDLER(on_set_volume, "RenderingControl/SetVolume", 0)
DONE_HANDLER(on_set_mute, "RenderingControl/SetMute", 0)
DONE_HANDLER(on_select_preset, "RenderingControl/SelectPreset", 0)

/* ---- /getdevices ---- */

static void on_transport_info_multi(UPnPService *s, int r, void *user, const char *state, const char *status,
                                    const char *speed)
{
    /* One renderer's answer to /getdevices. It extends the list kept in request->text, and
       whichever answer comes last sends the whole list, so the order follows the renderers' speed. */
    int id = (int)(intptr_t)user;
    log_debug("RND Invoke Response: AVTransport/GetTransportInfo (Multi) [ErrorCode:%d](%s,%s,%s)\r\n", r,
              shown(state), shown(status), shown(speed));
    log_debug("Request ID = %d\n", id);
    upnp_server_t *server = server_of(s);
    if (!server) {
        log_debug("Server context not found\n");
        return;
    }
    cp_request_t *request = cp_request_find(server, id);
    /* An answer arriving after the timeout ends here, since the client already got the shorter
       list. */
    if (!request) {
        log_debug("Request UPnPInit data not found\n");
        return;
    }
    /* server_of returned a server, so s and its device are known to be there. */
    UPnPDevice *device = s->device;
    text_buf json = TEXT_BUF_INIT;
    /* Starts from a copy of the text so far. With two renderers the first answer stores "[{A}" and
       the second one sends "[{A},{B}]". */
    text_buf_string(&json, request->text ? request->text : "[");
    if (request->text)
        text_buf_string(&json, ",");
    text_buf_string(&json, "{\"FriendlyName\":");
    text_buf_json(&json, device->friendlyName);
    text_buf_string(&json, ",\"UDN\":");
    text_buf_json(&json, device->UDN);
    /* A renderer that reported an error stays in the list, merely without its state. */
    json_text(&json, "CurrentTransportState", state, r);
    text_buf_string(&json, "}");
    /* expected is lowered only in request_processing_internal, so 1 still means that this is the
       last answer and the array has to be closed now. */
    if (request->expected == 1)
        text_buf_string(&json, "]");
    char *text = text_buf_take(&json, NULL);
    /* The count is not lowered here, so the timeout finishes the request with what was collected
       before. */
    if (!text)
        return;
    log_debug("Previous buffer: '%s'\n", request->text ? request->text : "");
    log_debug("New buffer: '%s'\n", text);
    request_processing_internal(server, request, text);
    free(text);
}

/* Asks all known renderers for their state and returns how many were asked. 0 means that no
   request is pending and the caller has to answer itself. */
static int get_devices(upnp_server_t *server, HTTPReader *session)
{
    UPnPDevice *devices[UPNP_WEBAPI_MAX_RENDERERS];
    int count = cp_list_renderers(server->controlPoint, devices, UPNP_WEBAPI_MAX_RENDERERS);
    if (count == 0)
        return 0;
    /* The full count is set before the first action goes out. An action may fail and answer inside
       the loop below, and a smaller count would close the list too early. */
    cp_request_t *request = cp_request_add(server, session, count);
    if (!request)
        return 0;
    /* Tells request_timed_out to send the partial array and not an error object. */
    request->devices = 1;
    /* Taken once, before the loop, because the request may already be answered and freed while the
       later actions are still being queued. */
    void *user = request_user(request);
    /* References keep the trees while the actions are queued: a failed
     * queueing answers at once and may remove a renderer's last one. */
    for (int i = 0; i < count; i++)
        UPnPAddRef(devices[i]);
    for (int i = 0; i < count; i++) {
        log_debug("Device UDN = '%s'\n", devices[i]->UDN);
        UPnPInvoke_AVTransport_GetTransportInfo(UPnPGetAVTransportService(devices[i]), on_transport_info_multi, user,
                                                0);
    }
    for (int i = 0; i < count; i++)
        UPnPRelease(devices[i]);
    return count;
}

/* ---- checks ---- */

static const char *text_variable(const url_instruction_t *in, const char *name)
{
    /* A variable without a value counts as missing too, since both cases give null here. */
    return url_instruction_get(in, name, NULL);
}

/* The renderer named by the device variable (with a reference), or the
 * check code of what is missing. */
static UPnPDevice *renderer_named(upnp_server_t *server, const url_instruction_t *in, int missing, int unknown,
                                  int *code)
{
    const char *udn = text_variable(in, "device");
    if (!udn) {
        *code = missing;
        return NULL;
    }
    /* Code is left alone on success, so callers have to start it at 0. */
    UPnPDevice *device = cp_find_renderer(server->controlPoint, udn);
    if (!device)
        *code = unknown;
    return device;
}

/* Check set A: exactly the device variable and an AVTransport service. */
static UPnPService *find_avtransport(upnp_server_t *server, const url_instruction_t *in, UPnPDevice **device,
                                     int *code)
{
    *device = NULL;
    /* The codes of this set: -2 wrong number of variables, -3 no device, -4 unknown renderer, -5
       no AVTransport service. */
    if (in->count != 1) {
        *code = -2;
        return NULL;
    }
    *device = renderer_named(server, in, -3, -4, code);
    /* When the renderer exists but lacks the service, null is returned while *device still holds a
       reference. The caller has to release it in every case. */
    UPnPService *service = *device ? UPnPGetAVTransportService(*device) : NULL;
    if (*device && !service)
        *code = -5;
    return service;
}

/* Check set B: exactly device and channel, and a RenderingControl service. */
static UPnPService *find_rendering_control(upnp_server_t *server, const url_instruction_t *in, UPnPDevice **device,
                                           int *code)
{
    *device = NULL;
    /* The codes of this set: -2 wrong number of variables, -3 no device, -4 no channel, -5 unknown
       renderer, -6 no RenderingControl service. */
    if (in->count != 2) {
        *code = -2;
        return NULL;
    }
    if (!text_variable(in, "device")) {
        *code = -3;
        return NULL;
    }
    /* Checked before the renderer is looked up, so a missing channel is reported even if the
       renderer is unknown too. */
    if (!text_variable(in, "channel")) {
        *code = -4;
        return NULL;
    }
    *device = renderer_named(server, in, -3, -5, code);
    UPnPService *service = *device ? UPnPGetRenderingControlService(*device) : NULL;
    if (*device && !service)
        *code = -6;
    return service;
}

/* Accepts null, because the check functions leave the device null when they fail early. */
static void release(UPnPDevice *device)
{
    if (device)
        UPnPRelease(device);
}

/* ---- the calls ---- */

/* The "later" calls of check set A and B: one action, one answer. */
static int later_call(upnp_server_t *server, HTTPReader *session, const url_instruction_t *in, const char *path)
{
    /* Set by either check function before anything else, so release can rely on it on every path. */
    UPnPDevice *device;
    int code = 0;
    int rendering = strcmp(path, "/getmute") == 0 || strcmp(path, "/getvolume") == 0;
    UPnPService *service = rendering ? find_rendering_control(server, in, &device, &code)
                                     : find_avtransport(server, in, &device, &code);
    /* No request exists yet, so the code goes back to UPnPProcessJSONRequest, which answers at
       once. */
    if (!service) {
        release(device);
        return code;
    }
    /* Created after all checks. A negative return therefore means that nothing is pending, and the
       client cannot be answered twice. */
    cp_request_t *request = cp_request_add(server, session, 1);
    if (!request) {
        release(device);
        return -1;
    }
    void *user = request_user(request);
    /* Null for the AVTransport calls, which do not use it; check set B has made sure of it for the
       other two. */
    const char *channel = text_variable(in, "channel");
    /* The last branch takes whatever is left, which is /getvolume. A new route of this kind needs
       its own branch before it, or it would ask for the volume. */
    if (strcmp(path, "/gettransportinfo") == 0)
        UPnPInvoke_AVTransport_GetTransportInfo(service, on_transport_info, user, 0);
    else if (strcmp(path, "/getcurrenttransportactions") == 0)
        UPnPInvoke_AVTransport_GetCurrentTransportActions(service, on_transport_actions, user, 0);
    else if (strcmp(path, "/gettransportsettings") == 0)
        UPnPInvoke_AVTransport_GetTransportSettings(service, on_transport_settings, user, 0);
    else if (strcmp(path, "/getdevicecaps") == 0)
        UPnPInvoke_AVTransport_GetDeviceCapabilities(service, on_device_caps, user, 0);
    else if (strcmp(path, "/getpositioninfo") == 0)
        UPnPInvoke_AVTransport_GetPositionInfo(service, on_position_info, user, 0);
    else if (strcmp(path, "/stop") == 0)
        UPnPInvoke_AVTransport_Stop(service, on_stop, user, 0);
    else if (strcmp(path, "/getmute") == 0)
        UPnPInvoke_RenderingControl_GetMute(service, on_get_mute, user, 0, channel);
    else
        UPnPInvoke_RenderingControl_GetVolume(service, on_get_volume, user, 0, channel);
    release(device);
    return 0;
}

/* Works like later_call but does not check the number of variables, so extra ones are ignored. The
   codes are -3 no device, -4 unknown renderer, -5 no RenderingControl service and -1 when no
   request could be created. */
static int list_presets(upnp_server_t *server, HTTPReader *session, const url_instruction_t *in)
{
    int code = 0;
    UPnPDevice *device = renderer_named(server, in, -3, -4, &code);
    UPnPService *service = device ? UPnPGetRenderingControlService(device) : NULL;
    if (device && !service)
        code = -5;
    cp_request_t *request = service ? cp_request_add(server, session, 1) : NULL;
    if (request)
        UPnPInvoke_RenderingControl_ListPresets(service, on_list_presets, request_user(request), 0);
    release(device);
    /* 0 once the action is on its way; otherwise the code of the failed check, or -1 if the checks
       passed but the request could not be made. */
    return request ? 0 : code ? code : -1;
}

/* The calls answered ErrorCode 0 at once once their action is sent. */
static int immediate_call(upnp_server_t *server, const url_instruction_t *in, const char *path)
{
    UPnPDevice *device = NULL;
    UPnPService *service = NULL;
    int code = 0;
    if (strcmp(path, "/next") == 0 || strcmp(path, "/prev") == 0) {
        service = find_avtransport(server, in, &device, &code);
        /* These clients hear 0 without waiting for the renderer, so a full queue has to be noticed
           before the action is handed over. */
        if (service && UPnPActionQueueFull(service)) {
            service = NULL;
            code = -1;
        }
        /* The second character tells "/next" from "/prev". A null service, from a failed check or
           a full queue, sends neither. */
        if (service && path[1] == 'n')
            UPnPInvoke_AVTransport_Next(service, on_next, NULL, 0);
        else if (service)
            UPnPInvoke_AVTransport_Previous(service, on_previous, NULL, 0);
        release(device);
        return code;
    }
    /* device, then the call's own variables, then the renderer and its service. */
    const char *second = strcmp(path, "/setplaymode") == 0 ? "mode" : strcmp(path, "/selectpreset") == 0 ? "preset"
                                                                                                        : "channel";
    /* Null for /setplaymode and /selectpreset, which need just one variable besides the device. */
    const char *third = strcmp(path, "/setmute") == 0 ? "mute" : strcmp(path, "/setvolume") == 0 ? "volume" : NULL;
    /* The code for the next check, lowered as the checks go on, so its meaning depends on the
       call. For /setvolume: -2 device, -3 channel, -4 volume, -5 unknown renderer, -6 no service.
       /setplaymode has no third variable, so its last two are -4 and -5. */
    int next = -2;
    if (!text_variable(in, "device"))
        return next;
    next--;
    if (!text_variable(in, second))
        return next;
    next--;
    int status = 0;
    unsigned int number = third ? url_instruction_get_int(in, third, &status) : 0;
    /* Only an absent variable fails; one that is present without digits counts as 0. */
    if (third && status < 0)
        return next;
    if (third)
        next--;
    /* The device variable was checked above, so what can fail here is the lookup, reported as
       next. */
    device = renderer_named(server, in, -2, next, &code);
    if (!device)
        return code;
    next--;
    int avt = strcmp(path, "/setplaymode") == 0;
    service = avt ? UPnPGetAVTransportService(device) : UPnPGetRenderingControlService(device);
    if (!service) {
        release(device);
        return next;
    }
    /* The same check as for /next, with the same code -1. */
    if (UPnPActionQueueFull(service)) {
        release(device);
        return -1;
    }
    /* The mode, the preset or the channel, depending on the call; the checks above made sure that
       it is not null. */
    const char *value = text_variable(in, second);
    if (strcmp(path, "/setplaymode") == 0) {
        UPnPInvoke_AVTransport_SetPlayMode(service, on_set_play_mode, NULL, 0, value);
    } else if (strcmp(path, "/selectpreset") == 0) {
        UPnPInvoke_RenderingControl_SelectPreset(service, on_select_preset, NULL, 0, value);
    } else if (strcmp(path, "/setmute") == 0) {
        /* Any nonzero number mutes. */
        UPnPInvoke_RenderingControl_SetMute(service, on_set_mute, NULL, 0, value, number != 0);
    } else {
        log_debug("channel = %s, value = %d\n", value, (int)number);
        UPnPInvoke_RenderingControl_SetVolume(service, on_set_volume, NULL, 0, value, (unsigned short)number);
    }
    release(device);
    return 0;
}

/* ---- content and playback ---- */

char *cp_get_content(upnp_server_t *server, const url_instruction_t *in)
{
    /* 0 means no filter, so without the from variable the items of all directories are listed. */
    int type = 0;
    if (in->count > 1) {
        log_debug("Get content error: invalid parameter count = %d. Must be 0 or 1 (from)\n", in->count);
        return NULL;
    }
    if (in->count == 1) {
        if (strcmp(in->names[0], "from") != 0) {
            log_debug("Get content error: invalid parameter = '%s'\n", in->names[0]);
            return NULL;
        }
        /* Null when the query has the name without "=", hence the checks before each strcmp. */
        const char *from = in->values[0];
        if (from && strcmp(from, "livestreams") == 0) {
            type = CD_TYPE_LIVESTREAMS;
        } else if (from && strcmp(from, "archive") == 0) {
            type = CD_TYPE_ARCHIVE;
        } else {
            log_debug("Get content error: invalid parameter value = '%s'\n", shown(from));
            return NULL;
        }
    }
    content_directory_t *directories[UPNP_MAX_CONTENT_DIRECTORIES];
    int count = upnp_server_directories(server, directories);
    text_buf text = TEXT_BUF_INIT;
    text_buf_string(&text, "[");
    int items = 0;
    for (int i = 0; i < count; i++) {
        content_directory_t *cd = directories[i];
        if (type && cd->type != type)
            continue;
        /* The lock is held while the items are written out, so the list cannot change underneath.
           It is released before the next directory is locked, so two are never held together here. */
        cd->lock(cd);
        /* The counter runs on across the directories and ends up as the total in the trace. */
        cd_items_to_json_buf(cd->get_items(cd), &text, &items);
        cd->unlock(cd);
    }
    text_buf_string(&text, "]");
    /* The caller owns the text; null stands for a rejected variable or a text that could not be
       built. */
    char *json = text_buf_take(&text, NULL);
    log_debug("Items count = %d\n", items);
    log_debug("JSON buffer: '%s'\n", shown(json));
    return json;
}

/* Runs while the item's directory is locked, so the item must not be kept for later. It has to
   return a nonzero value, even on failure, because cp_find_item uses 0 for "no item found". */
typedef int (*ItemAction)(const content_directory_t *cd, cd_item_t *item, void *ctx);

/* Finds the item (kind 1 by id, 2 by title) in the server's directories
 * and runs the action on it while its directory is locked; 0 when no
 * item is found, else the action's result. */
static int cp_find_item(upnp_server_t *server, int kind, const char *text, ItemAction action, void *ctx)
{
    content_directory_t *directories[UPNP_MAX_CONTENT_DIRECTORIES];
    int count = upnp_server_directories(server, directories);
    /* Text that is not a number gives 0, which is then looked up like any other id. */
    long id = kind == 1 ? strtol(text, NULL, 10) : 0;
    for (int i = 0; i < count; i++) {
        content_directory_t *cd = directories[i];
        cd->lock(cd);
        /* The first directory with a matching item wins. A container that matches does not end the
           search; the next directory is tried. */
        cd_item_t *root = cd->get_items(cd);
        /* The range is checked before the cast: where long has 64 bits, 4294967297 would otherwise
           turn into id 1 and play the wrong item. */
        cd_item_t *item = kind == 2 ? cd_find_item_by_title(root, text)
                          : id >= INT_MIN && id <= INT_MAX ? cd_find_item_by_id(root, (int)id)
                                                           : NULL;
        /* Only items can be played: a container has no resource. */
        int result = item && item->type == CD_ITEM_ITEM ? action(cd, item, ctx) : 0;
        cd->unlock(cd);
        if (item && item->type == CD_ITEM_ITEM)
            return result;
    }
    return 0;
}

/* An archive item in another container than MPEG-TS carries the type its
 * file name gave it, as Browse announces it, without a DLNA profile; every
 * other item is described as MPEG-TS. */
static const char *play_mime_type(const content_directory_t *cd, const cd_item_t *item)
{
    /* Null tells cp_play_item to describe the item as MPEG-TS. The text belongs to the item and is
       valid while the directory is locked. */
    return cd->type == CD_TYPE_ARCHIVE ? item->mime_type : NULL;
}

/* Describes the item in DIDL-Lite, then sends SetAVTransportURI and Play. Returns 1 once both were
   handed over and 0 if the renderer has no AVTransport service. A null user means that no client
   waits for the result. */
static int cp_play_item(UPnPDevice *device, cd_item_t *item, const char *mime_type, void *user)
{
    log_debug("Play item. Device UDN: '%s', item URI: '%s'\n", device->UDN, shown(item->url));
    /* cp_play has checked this beforehand, but autoplay comes here without that check. */
    UPnPService *service = UPnPGetAVTransportService(device);
    if (!service) {
        log_debug("Error: Service 'AVTransport' not found\n");
        return 0;
    }
    /* The DIDL-Lite is written plain with its texts escaped; the action
     * escapes the whole document once more as its argument. */
    text_buf didl = TEXT_BUF_INIT;
    text_buf_printf(&didl,
                    "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" "
                    "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
                    "xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\">"
                    "<item id=\"%d\" parentID=\"%d\" restricted=\"0\"><dc:title>",
                    item->id, item->parent_id);
    text_buf_xml(&didl, item->title ? item->title : "");
    text_buf_string(&didl, "</dc:title><dc:date>2013-01-01T00:00:00</dc:date>"
                           "<upnp:class>object.item.videoItem</upnp:class><dc:creator>");
    text_buf_xml(&didl, item->creator ? item->creator : "");
    text_buf_string(&didl, "</dc:creator><upnp:genre></upnp:genre><upnp:album></upnp:album><res protocolInfo=\"");
    /* Both branches stop right before the DLNA flags added below. The first leaves the profile
       out, as in "http-get:*:video/mp4:DLNA.ORG_OP=00", and the second names one. */
    if (mime_type) {
        text_buf_string(&didl, "http-get:*:");
        text_buf_xml(&didl, mime_type);
        text_buf_string(&didl, ":");
    } else {
        text_buf_string(&didl, "http-get:*:video/mpeg:DLNA.ORG_PN=AVC_TS_MP_HD;");
    }
    text_buf_string(&didl, "DLNA.ORG_OP=00;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=01700000000000000000000000000000\">");
    text_buf_xml(&didl, item->url ? item->url : "");
    text_buf_string(&didl, "</res></item></DIDL-Lite>");
    char *metadata = text_buf_take(&didl, NULL);
    log_debug("Current URI metadata: '%s'\n", shown(metadata));
    /* Both carry the request, so neither goes out once its client left. */
    UPnPInvoke_AVTransport_SetAVTransportURI(service, on_set_uri, user, 0, item->url ? item->url : "",
                                             metadata ? metadata : "");
    /* Play must follow SetAVTransportURI, or the renderer would start what it had loaded before.
       Its callback is the one that answers the client; "1" is normal speed. */
    UPnPInvoke_AVTransport_Play(service, on_play, user, 0, "1");
    free(metadata);
    return 1;
}

/* Carries what play_found_item needs through the void pointer of cp_find_item. It lives on the
   stack of cp_play and owns nothing, which suffices because the search runs the action before it
   returns. */
typedef struct PlayContext {
    upnp_server_t *server;
    HTTPReader *session;
    UPnPDevice *device;
} PlayContext;

/* Creates the request only when the item was found; a failed search leaves nothing pending and can
   be answered at once. */
static int play_found_item(const content_directory_t *cd, cd_item_t *item, void *user)
{
    PlayContext *ctx = user;
    log_debug("Play: Video item found, call play function...\n");
    cp_request_t *request = cp_request_add(ctx->server, ctx->session, 1);
    /* Negative rather than 0, which would be reported as an item not found. */
    if (!request)
        return -1;
    /* The result can be ignored, because cp_play made sure of the AVTransport service before
       searching. */
    cp_play_item(ctx->device, item, play_mime_type(cd, item), request_user(request));
    return 1;
}

/* Returns 0 when the answer will come from the callback of Play, otherwise a code to be sent at
   once: -1 no request, -2 no device, -3 unknown renderer, -4 neither title nor id, -5 no such
   item, -6 no AVTransport service. */
static int cp_play(upnp_server_t *server, HTTPReader *session, const url_instruction_t *in)
{
    if (!text_variable(in, "device")) {
        log_debug("Error: Invalid device UDN\n");
        return -2;
    }
    int code = 0;
    UPnPDevice *device = renderer_named(server, in, -2, -3, &code);
    if (!device) {
        log_debug("Error: Invalid getting device by UDN (device not found?)\n");
        return code;
    }
    const char *title = text_variable(in, "title");
    const char *id = text_variable(in, "id");
    if (!title && !id) {
        log_debug("Error: 'title' or 'id' argument not found\n");
        release(device);
        return -4;
    }
    if (!UPnPGetAVTransportService(device)) {
        /* Nothing could be played there: say so now rather than never. */
        log_debug("Error: Service 'AVTransport' not found\n");
        release(device);
        return -6;
    }
    PlayContext ctx = {server, session, device};
    /* The title wins when both are given, and the id is then not looked at. */
    int found = cp_find_item(server, title ? 2 : 1, title ? title : id, play_found_item, &ctx);
    /* The reference is held until the search is over, as the action uses the device through ctx. */
    release(device);
    if (found == 0) {
        log_debug("Error: Video item not found in device\n");
        return -5;
    }
    return found < 0 ? -1 : 0;
}

/* Here the context is the renderer itself. Passing a null user makes the callbacks drop their
   results, as there is no client. The result is turned into 1 or -1 to stay clear of the 0 for
   "not found". */
static int autoplay_found_item(const content_directory_t *cd, cd_item_t *item, void *user)
{
    return cp_play_item(user, item, play_mime_type(cd, item), NULL) ? 1 : -1;
}

/* Starts the configured title on the configured renderer, and does nothing once autoplayDone is
   set. */
void cp_autoplay(UPnPDevice *device)
{
    upnp_server_t *server = cp_get_server(device->cp);
    const ServerConfig *config = server && server->conf ? server->conf->server : NULL;
    if (!config || server->autoplayDone > 0 || !config->autoPlay.deviceUDN)
        return;
    /* Another renderer, or a configuration without a title, leaves autoplay open for a later call. */
    if (!device->UDN || strcmp(device->UDN, config->autoPlay.deviceUDN) != 0 || !config->autoPlay.title)
        return;
    log_printf(LOG_INFO, "Starting autoplay...\n");
    /* If the title is not found, autoplayDone stays unset, so the next call for this renderer
       searches again. */
    if (cp_find_item(server, 2, config->autoPlay.title, autoplay_found_item, device) == 0) {
        log_printf(LOG_INFO, "Video item with title '%s' not found!\n", config->autoPlay.title);
        return;
    }
    server->autoplayDone = 1;
    log_printf(LOG_INFO, "Ok.\n");
}

/* Raises the number that /deviceupdateid reports, by which a polling client can tell that its
   device list is out of date. */
void cp_increment_device_update_id(UPnPDevice *device)
{
    upnp_server_t *server = cp_get_server(device->cp);
    if (server)
        server->deviceUpdateId++;
}

/* ---- dispatch ---- */

typedef enum { ANSWER_SELF, ANSWER_LATER, ANSWER_AT_ONCE } AnswerKind;

/* Maps a path to the way it is answered. ANSWER_SELF handlers send their response themselves,
   ANSWER_LATER ones return a negative code to send now or 0 for a pending request, and the code of
   ANSWER_AT_ONCE ones is sent as it is. Paths are compared whole and with case, so the order of
   the rows does not matter. */
static const struct {
    const char *path;
    AnswerKind kind;
} routes[] = {
    {"/getdevices", ANSWER_SELF},
    {"/getip", ANSWER_SELF},
    {"/deviceupdateid", ANSWER_SELF},
    {"/getcontent", ANSWER_SELF},
    {"/gettransportinfo", ANSWER_LATER},
    {"/getcurrenttransportactions", ANSWER_LATER},
    {"/gettransportsettings", ANSWER_LATER},
    {"/getdevicecaps", ANSWER_LATER},
    {"/getpositioninfo", ANSWER_LATER},
    {"/stop", ANSWER_LATER},
    {"/getmute", ANSWER_LATER},
    {"/getvolume", ANSWER_LATER},
    {"/listpresets", ANSWER_LATER},
    {"/play", ANSWER_LATER},
    {"/next", ANSWER_AT_ONCE},
    {"/prev", ANSWER_AT_ONCE},
    {"/setplaymode", ANSWER_AT_ONCE},
    {"/setmute", ANSWER_AT_ONCE},
    {"/setvolume", ANSWER_AT_ONCE},
    {"/selectpreset", ANSWER_AT_ONCE},
};

/* The last branch serves /getcontent, so a new route of this kind needs its own branch before it. */
static void answer_self(upnp_server_t *server, HTTPReader *session, const url_instruction_t *in, const char *path)
{
    if (strcmp(path, "/getdevices") == 0) {
        /* Any other result means that the renderers' answers or the timeout will complete the
           response. */
        if (get_devices(server, session) == 0)
            HTTPSendJSONResponse(session, "[]", 1);
    } else if (strcmp(path, "/getip") == 0) {
        HTTPSendJSONResponse(session, upnp_server_get_ip(server), 1);
    } else if (strcmp(path, "/deviceupdateid") == 0) {
        /* The longest int takes 11 characters with its sign, so 16 bytes are enough. */
        char text[16];
        snprintf(text, sizeof(text), "%d", server->deviceUpdateId);
        HTTPSendJSONResponse(session, text, 1);
    } else {
        /* The text is not freed here, because the call takes it over. */
        HTTPSendJSONTaking(session, cp_get_content(server, in), 1);
    }
}

/* Returns 1 when the request was dealt with, answered or left pending, and 0 when nothing was sent
   and the caller still has to respond. The order is route, access, allowed origin, then the
   handler. */
int UPnPProcessJSONRequest(HTTPPacket *packet, HTTPReader *session)
{
    upnp_server_t *server = UPnPGetServer(session);
    url_instruction_t *in = url_instruction_parse(packet->path, packet->pathLength);
    if (!in)
        return 0;
    int route = -1;
    for (int i = 0; i < (int)(sizeof(routes) / sizeof(routes[0])) && route < 0; i++)
        if (strcmp(in->instruction, routes[i].path) == 0)
            route = i;
    /* A path that is not in the table is left to the caller before any access check, so it gets no
       403 from here. */
    if (route < 0 || !server || !server->controlPoint) {
        url_instruction_free(in);
        return 0;
    }
    /* Starts empty: without a stack to ask, only loopback peers pass the access check. */
    upnp_web_networks_t networks = {NULL, NULL, 0};
    MicroStack *stack = HTTPServerGetOwner(session->server);
    if (stack)
        networks.count = UPnPGetInterfaceNetworks(stack, &networks.addresses, &networks.masks);
    if (!upnp_web_access_allowed(server->conf ? server->conf->server : NULL, &networks, session->peerAddress)) {
        log_printf(LOG_INFO, "Web API request from %s refused", session->peer);
        HTTPSendError(session, 403, "Forbidden", 1);
        url_instruction_free(in);
        return 1;
    }
    /* Browsers may hand the answers to pages of the device's own host
     * only, never to another site's. */
    const HTTPHeaderLine *origin = HTTPPacketFindHeader(packet, "Origin");
    const HTTPHeaderLine *host = HTTPPacketFindHeader(packet, "Host");
    /* The session can carry several requests, so the origin allowed for the previous one must not
       leak into this answer. It is set before the handler runs, since some handlers send at once. */
    free(session->allowOrigin);
    session->allowOrigin = NULL;
    if (origin && upnp_web_origin_allowed(origin->value, origin->valueLength, host ? host->value : NULL,
                                          host ? host->valueLength : 0, &networks, session->peerAddress))
        session->allowOrigin = strndup(origin->value, (size_t)origin->valueLength);
    /* The table's own literal, equal to the instruction that was matched. */
    const char *path = routes[route].path;
    int code = 0;
    switch (routes[route].kind) {
    case ANSWER_SELF:
        answer_self(server, session, in, path);
        break;
    case ANSWER_LATER:
        code = strcmp(path, "/play") == 0          ? cp_play(server, session, in)
               : strcmp(path, "/listpresets") == 0 ? list_presets(server, session, in)
                                                   : later_call(server, session, in, path);
        /* 0 means that a request is pending and its callback will answer; sending here as well
           would give the client two responses. */
        if (code < 0)
            HTTPSendJSONErrorCode(session, code, 1);
        break;
    case ANSWER_AT_ONCE:
        code = immediate_call(server, in, path);
        /* Sent for success as well, so the client gets ErrorCode 0 as soon as the action was
           handed over, whatever the renderer makes of it. */
        HTTPSendJSONErrorCode(session, code, 1);
        break;
    }
    /* Requests may still be pending at this point; they hold none of the parsed variables, so
       these can go. */
    url_instruction_free(in);
    return 1;
}
