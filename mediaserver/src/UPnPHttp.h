/* HTTP messages: the packet record with its parser and writer, and the
 * token splitter all text parsing of the stack rests on. */
#ifndef UPNP_HTTP_H
#define UPNP_HTTP_H

#include <netinet/in.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct HTTPHeaderLine {
    char *name;
    int nameLength;
    char *value;
    int valueLength;
    int owned;
    struct HTTPHeaderLine *next;
} HTTPHeaderLine;

typedef struct HTTPPacket {
    char *method;
    int methodLength;
    char *path;
    int pathLength;
    int statusCode; /* -1 for a request */
    char *reason;
    int reasonLength;
    char *version; /* without "HTTP/" */
    int versionLength;
    char *body;    /* never freed by the packet */
    int bodyLength;
    int owned;     /* HTTP_OWNS_* bits: which texts are the packet's own copies */
    HTTPHeaderLine *first;
    HTTPHeaderLine *last;
    struct sockaddr_in source; /* sender of a received datagram */
    uint32_t localAddress;     /* local IPv4 address (network order) of the connection */
} HTTPPacket;

enum { HTTP_OWNS_METHOD = 1, HTTP_OWNS_PATH = 2, HTTP_OWNS_REASON = 4, HTTP_OWNS_VERSION = 8 };

typedef struct Token {
    char *data;
    int length;
} Token;

typedef struct TokenList {
    int count;
    int capacity;
    Token *tokens;
} TokenList;

/* The pieces of [offset, end) between every occurrence of the delimiter;
 * empty pieces are kept, so there are occurrences + 1. Nothing is copied. */
TokenList *SplitString(char *text, int offset, int end, const char *delimiter, int delimiterLength);
void FreeTokenList(TokenList *list);

HTTPPacket *HTTPPacketCreate(void);
int HTTPPacketSetDirective(HTTPPacket *packet, const char *method, int methodLength,
                           const char *path, int pathLength);
int HTTPPacketSetStatus(HTTPPacket *packet, int status, const char *reason, int reasonLength);
int HTTPPacketAddHeader(HTTPPacket *packet, const char *name, int nameLength, const char *value,
                        int valueLength);
/* Parses the head in buffer[offset, offset + length) in place: texts point
 * into the buffer, method, path, header names and values are nul-terminated
 * there (never outside the range). Only lines ended by CR LF count. Null for
 * a malformed head. */
HTTPPacket *HTTPPacketParse(char *buffer, int offset, int length);
/* A new nul-terminated text of the message in *text; returns its length, or
 * -1 when memory runs out. */
int HTTPPacketToString(const HTTPPacket *packet, char **text);
void HTTPPacketDestroy(HTTPPacket *packet);

/* The first header whose name equals name ignoring case over its whole
 * length, or null. */
HTTPHeaderLine *HTTPPacketFindHeader(const HTTPPacket *packet, const char *name);

/* The first CR LF CR LF in data[0, length), or null. */
char *HTTPFindHeadEnd(char *data, int length);
/* The value of the first header named "Content-Length" (any case, the
 * whole name): 1 with *length set, 0 without one, -1 when it is not an
 * unsigned number. */
int HTTPPacketContentLength(const HTTPPacket *packet, unsigned long *length);

#ifdef __cplusplus
}
#endif

#endif
