/* Outgoing HTTP requests: a Chain module that sends queued requests over a
 * fixed number of connection slots and hands each response, in pieces, to a
 * callback. At most one request per destination runs at a time. */
#ifndef UPNP_WEB_CLIENT_H
#define UPNP_WEB_CLIENT_H

#include <netinet/in.h>

#include "UPnPChain.h"
#include "UPnPHttp.h"

#ifdef __cplusplus
extern "C" {
#endif

#define WEBCLIENT_HEADER_SIZE 2048
#define WEBCLIENT_TIMEOUT 20            /* seconds from start to the last piece */
#define WEBCLIENT_MAX_BODY (1024 * 1024) /* larger answers fail */

typedef struct WebClient WebClient;
typedef struct WebClientSlot WebClientSlot;

/* Called in the loop thread with the response (null on failure), the data
 * buffer, the offset of its unread part (advance it by what was consumed),
 * the end of the data, and done: 0 more to come, -1 finished (failed when
 * there is no response). Every started or cancelled request gets exactly one
 * finishing call, unless the callback leaves part of the final data
 * unconsumed after consuming some, which repeats the call with the rest. */
typedef void (*WebClientOnResponse)(WebClientSlot *slot, HTTPPacket *response, char *data,
                                    int *begin, int end, int done, void *user1, void *user2);
/* Asked in the loop thread just before a queued request starts: 0 drops it
 * unsent, with the one finishing call of a cancelled request. */
typedef int (*WebClientWanted)(void *user1, void *user2);

WebClient *WebClientCreate(Chain *chain, int slotCount);
/* Any thread. The client takes over header and body (malloc'd; body may
 * be null); -1 when memory runs out (the texts are freed then too). */
int WebClientQueueRequest(WebClient *client, char *header, int headerLength, char *body,
                          int bodyLength, const struct sockaddr_in *destination,
                          WebClientOnResponse callback, void *user1, void *user2);
/* The same, with a check made just before the request starts (null: none). */
int WebClientQueueCheckedRequest(WebClient *client, char *header, int headerLength, char *body,
                                 int bodyLength, const struct sockaddr_in *destination,
                                 WebClientOnResponse callback, WebClientWanted wanted, void *user1,
                                 void *user2);
/* Any thread. How many requests to that destination wait, not yet started. */
int WebClientQueuedTo(WebClient *client, const struct sockaddr_in *destination);
/* Loop thread. Drops the queued, not yet started requests to that
 * destination whose check says they are no longer wanted (asked with the
 * queue locked: a check must not call into the client), each with the
 * finishing call of a cancelled request; returns how many. */
int WebClientDropUnwanted(WebClient *client, const struct sockaddr_in *destination);
/* Any thread. Serialises and destroys the packet, then queues the text. */
int WebClientQueuePacket(WebClient *client, HTTPPacket *packet, const struct sockaddr_in *destination,
                         WebClientOnResponse callback, void *user1, void *user2);
/* Any thread. Removes the queued, not yet started requests of user1 and
 * calls each one's callback with no response. */
void WebClientCancelRequests(WebClient *client, void *user1);
/* Seconds a started request may take in all (WEBCLIENT_TIMEOUT). */
void WebClientSetTimeout(WebClient *client, int seconds);

/* The local IPv4 address (network order) of the slot's connection. */
uint32_t WebClientSlotLocalAddress(const WebClientSlot *slot);

#ifdef __cplusplus
}
#endif

#endif
