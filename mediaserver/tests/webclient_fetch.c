#define _GNU_SOURCE
/* Test tool: one GET through the web client, printed as the callbacks see it:
 *   webclient_fetch ADDRESS PORT PATH [TIMEOUT]
 * prints "STATUS <code> <reason>" once, then "DONE <bytes>" and "BODY" followed
 * by the body, or "FAILED"; exits 0 on success, 1 on failure. */
#include <arpa/inet.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "UPnPChain.h"
#include "UPnPWebClient.h"

static Chain *chain;
static char *body;
static size_t body_length;
static int status_shown;
static int result = 1;

static void on_response(WebClientSlot *slot, HTTPPacket *response, char *data, int *begin, int end,
                        int done, void *user1, void *user2)
{
    if (response && !status_shown) {
        printf("STATUS %d %.*s\n", response->statusCode, response->reasonLength, response->reason);
        status_shown = 1;
    }
    if (data && end > *begin) {
        body = realloc(body, body_length + (size_t)(end - *begin));
        memcpy(body + body_length, data + *begin, (size_t)(end - *begin));
        body_length += (size_t)(end - *begin);
        *begin = end;
    }
    if (done == -1) {
        if (response) {
            printf("DONE %zu\nBODY\n", body_length);
            fwrite(body, 1, body_length, stdout);
            result = 0;
        } else {
            printf("FAILED\n");
        }
        ChainStop(chain);
    }
}

int main(int argc, char **argv)
{
    if (argc < 4) {
        fprintf(stderr, "usage: %s ADDRESS PORT PATH [TIMEOUT]\n", argv[0]);
        return 2;
    }
    chain = ChainCreate();
    WebClient *client = WebClientCreate(chain, 5);
    if (argc > 4)
        WebClientSetTimeout(client, atoi(argv[4]));
    struct sockaddr_in to = {.sin_family = AF_INET, .sin_port = htons((uint16_t)atoi(argv[2]))};
    inet_pton(AF_INET, argv[1], &to.sin_addr);
    char *header = NULL;
    int n = asprintf(&header, "GET %s HTTP/1.0\r\nHost: %s:%s\r\nUser-Agent: webclient_fetch\r\n\r\n",
                     argv[3], argv[1], argv[2]);
    WebClientQueueRequest(client, header, n, NULL, 0, &to, on_response, NULL, NULL);
    ChainStart(chain);
    free(body);
    fflush(stdout);
    return result;
}
