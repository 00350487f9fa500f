/* Thin IPv4 socket functions, text forms of IPv4 and IPv6 socket addresses
 * and the socket kind of Stream. Addresses passed as integers are 32-bit
 * values in host order; ports are host-order 16-bit values. Failures are
 * traced (errno as "%d") and returned as false, -1 or null. */
#ifndef CLIB_SOCKET_H
#define CLIB_SOCKET_H

#include <sys/socket.h>

#include "clib/stream.h"
#include "clib/strbuf.h"

CLIB_BEGIN_DECLS

/* Socket types. */
#define SOCKET_STREAM 1
#define SOCKET_DATAGRAM 2

/* Readiness bits of socket_wait. */
#define SOCKET_READABLE 1
#define SOCKET_WRITABLE 2
#define SOCKET_EXCEPTION 4

void socket_init(void);
int socket_last_error(void);
bool socket_create(int type, int *socket_out);
bool socket_bind(int socket, uint32_t address, uint16_t port);
bool socket_create_bound(int type, uint32_t address, uint16_t port, int *socket_out);
/* EINPROGRESS (a non-blocking connect) counts as success. */
bool socket_connect(int socket, uint32_t address, uint16_t port);
bool socket_close(int socket);
bool socket_set_blocking(int socket, bool blocking);
/* The wanted bits that are ready, 0 on time-out, negative on error;
 * milliseconds below 1 wait without limit. */
int socket_wait(int socket, int wanted, long milliseconds);
/* A dotted IPv4 address or a host name (its first IPv4 address), leading
 * blanks skipped. */
bool inet_resolve(const char *text, uint32_t *address);
struct sockaddr *sockaddr_set_ipv4(struct sockaddr *record, uint32_t address, uint16_t port);

/* Address text: the StrBuf is cleared first; its text is returned, or null
 * (the StrBuf left empty) for another family or a short length. */
const char *inet_format_addr(StrBuf *sb, const struct sockaddr *address, size_t length);
/* With ":port" when the port is not 0 ("[addr]:port" for IPv6). */
const char *inet_format_endpoint(StrBuf *sb, const struct sockaddr *address, size_t length);
/* These append. */
const char *inet_format_ipv4(StrBuf *sb, uint32_t network_address);
const char *inet_format_ipv6(StrBuf *sb, const uint8_t bytes[16]);

/* The socket kind: reads wait until all n bytes came or the peer stopped,
 * writes send everything they can; both block on a blocking socket. */
extern const StreamOps stream_socket_ops;
/* Connects over TCP; named "a.b.c.d:port". */
Stream *stream_open_tcp(uint32_t address, uint16_t port);
/* An attached Stream named "socket" over the caller's socket. */
Stream *stream_open_socket(int socket);
/* Reads of a socket Stream fail, and keep failing, once the deadline
 * (microseconds of CLOCK_MONOTONIC; 0: none) has passed without the bytes
 * they wait for; false for a Stream of another kind. */
bool stream_socket_set_deadline(Stream *stream, int64_t deadline_us);
/* True once a read failed for its deadline. */
bool stream_socket_timed_out(Stream *stream);

CLIB_END_DECLS

#endif
