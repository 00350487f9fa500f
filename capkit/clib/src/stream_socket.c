/* The socket kind of Stream. */
#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "clib/mem.h"
#include "clib/parse.h"
#include "clib/socket.h"
#include "stream_kind.h"

/* Carries a stream over a connected TCP socket. A connection comes from host and port text through
   stream_open, from a numeric address through stream_open_tcp, or from the caller's own socket,
   which is marked as attached and can be detached. Reads and writes loop until the full count is
   done, the connection ends or fails, or, for reads, an optional deadline passes. Failures and
   timeouts set the error field, which flush and eof report. */
typedef struct SocketStream {
    Stream stream;
    /* Is -1 once closed, detached or after a failed reopen; the read and write hooks then refuse. */
    int32_t socket;
    /* Stays set until socket_reopen, so a caller can write several times and check once with a
       flush. */
    int32_t error;
    /* Written and read by the one thread that reads the Stream. */
    int64_t deadline_us;
    int32_t timed_out;
} SocketStream;

static SocketStream *socket_of(Stream *s)
{
    return s && s->ops == &stream_socket_ops ? (SocketStream *)s : NULL;
}

static void shut_and_close(int fd)
{
    /* shutdown ends the connection itself, even if another descriptor still refers to the same
       socket; closing alone would not. */
    shutdown(fd, SHUT_RDWR);
    socket_close(fd);
}

/* A connected TCP socket, or -1. */
static int tcp_connect(uint32_t address, uint16_t port)
{
    int fd;
    if (!socket_create_bound(SOCKET_STREAM, 0, 0, &fd))
        return -1;
    if (!socket_connect(fd, address, port)) {
        socket_close(fd);
        return -1;
    }
    return fd;
}

/* Host text and port text ("1".."65535") to a connected socket, or -1. */
static int tcp_connect_text(const char *host, const char *port_text)
{
    uint16_t port;
    uint32_t address;
    /* Port 0 parses as a number but names no port to connect to; "65536" already fails to fit in
       16 bits. */
    if (!port_text || !parse_u16(port_text, &port, 10) || port == 0)
        return -1;
    if (!inet_resolve(host, &address))
        return -1;
    return tcp_connect(address, port);
}

static SocketStream *new_record(int fd)
{
    SocketStream *s = mem_alloc_zeroed(sizeof(*s));
    if (s)
        s->socket = fd;
    return s;
}

/* Here the name is the host and the mode is the port text. Only the socket field is filled;
   stream_open sets ops afterwards, and until then socket_of does not recognise the record. */
static Stream *socket_open(const char *name, const char *mode, const StreamOps *ops)
{
    (void)ops;
    int fd = tcp_connect_text(name, mode);
    if (fd < 0)
        return NULL;
    SocketStream *s = new_record(fd);
    if (!s) {
        shut_and_close(fd);
        return NULL;
    }
    return &s->stream;
}

static bool socket_reopen(Stream *stream, const char *name, const char *mode)
{
    SocketStream *s = socket_of(stream);
    if (!s)
        return false;
    /* The old connection is given up before the new one is tried, so a failure leaves the stream
       with no socket at all. */
    if (s->socket >= 0)
        shut_and_close(s->socket);
    s->socket = tcp_connect_text(name, mode);
    s->error = 0;
    return s->socket >= 0;
}

static int64_t monotonic_us(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    /* 5 seconds and 250000000 nanoseconds give 5250000. Deadlines are compared with this clock, so
       they must be taken from CLOCK_MONOTONIC and not from the time of day. */
    return (int64_t)t.tv_sec * 1000000 + t.tv_nsec / 1000;
}

/* With a deadline: whether bytes came before it (a signal's interruption
 * waits again for what is left). */
static bool readable_in_time(SocketStream *s)
{
    for (;;) {
        int64_t left = s->deadline_us - monotonic_us();
        /* Once the deadline has passed the answer is no, without looking for bytes that may be
           waiting. */
        if (left <= 0)
            return false;
        struct pollfd p = {.fd = s->socket, .events = POLLIN};
        /* Rounds up to whole milliseconds: 1500 microseconds wait 2 ms. Rounding down would turn
           the last fraction into a wait of 0 and a busy loop. */
        int r = poll(&p, 1, (int)((left + 999) / 1000));
        if (r > 0)
            return true;
        if (r < 0 && errno != EINTR)
            return true; /* the recv reports it */
    }
}

static int64_t socket_read(Stream *stream, void *buffer, int64_t n)
{
    SocketStream *s = socket_of(stream);
    if (!s || s->socket < 0)
        return -1;
    uint8_t *p = buffer;
    int64_t got = 0;
    while (got < n) {
        /* Checked before each recv, so the deadline covers the whole read and not each piece of
           it. Bytes that came in time are still returned. */
        if (s->deadline_us && !readable_in_time(s)) {
            s->timed_out = 1;
            s->error = 1;
            return got > 0 ? got : -1;
        }
        ssize_t r = recv(s->socket, p + got, (size_t)(n - got), 0);
        if (r > 0) {
            got += r;
            continue;
        }
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0) {
            s->error = 1;
            /* What came before the error is still handed out. */
            return got > 0 ? got : -1;
        }
        /* recv gave 0: the peer has finished sending. The result is what was gathered, or 0 when
           there was nothing. */
        break;
    }
    return got;
}

/* The whole of n unless the peer is gone; never SIGPIPE. */
static int64_t socket_write(Stream *stream, const void *bytes, int64_t n)
{
    SocketStream *s = socket_of(stream);
    if (!s || s->socket < 0)
        return -1;
    const uint8_t *p = bytes;
    int64_t sent = 0;
    while (sent < n) {
        /* A send may take only part: of 10000 bytes perhaps 6000, and the loop then offers the
           other 4000. MSG_NOSIGNAL turns a vanished peer into an error result instead of a signal
           that would end the process. */
        ssize_t r = send(s->socket, p + sent, (size_t)(n - sent), MSG_NOSIGNAL);
        if (r >= 0) {
            sent += r;
            continue;
        }
        if (errno == EINTR)
            continue;
        s->error = 1;
        return sent > 0 ? sent : -1;
    }
    return sent;
}

static bool socket_flush(Stream *stream)
{
    SocketStream *s = socket_of(stream);
    /* Nothing is buffered on this side, so a flush only tells whether an error has occurred. */
    return s && !s->error;
}

static bool socket_eof(Stream *stream)
{
    SocketStream *s = socket_of(stream);
    return !s || s->error;
}

static int socket_descriptor(Stream *stream)
{
    SocketStream *s = socket_of(stream);
    return s ? s->socket : -1;
}

static void socket_detach(Stream *stream)
{
    SocketStream *s = socket_of(stream);
    /* Forgetting the number keeps socket_close_stream from closing a socket that now belongs to
       the caller. */
    if (s)
        s->socket = -1;
}

static void socket_close_stream(Stream *stream)
{
    SocketStream *s = socket_of(stream);
    if (s && s->socket >= 0) {
        shut_and_close(s->socket);
        /* The system may soon reuse the number, so it must not be closed a second time. */
        s->socket = -1;
    }
}

static void socket_free(Stream *stream)
{
    mem_free(socket_of(stream));
}

const StreamOps stream_socket_ops = {
    .open = socket_open,
    .reopen = socket_reopen,
    .read = socket_read,
    .write = socket_write,
    .flush = socket_flush,
    .eof = socket_eof,
    .descriptor = socket_descriptor,
    .detach = socket_detach,
    .close = socket_close_stream,
    .free = socket_free,
};

/* On failure the descriptor stays open and remains the caller's: stream_open_tcp closes it, while
   stream_open_socket leaves it to whoever passed it in. */
static Stream *wrap(int fd, const char *name, bool attached)
{
    SocketStream *s = (SocketStream *)stream_new_record(sizeof(SocketStream), name, attached, &stream_socket_ops);
    if (!s)
        return NULL;
    s->socket = fd;
    return &s->stream;
}

Stream *stream_open_tcp(uint32_t address, uint16_t port)
{
    int fd = tcp_connect(address, port);
    if (fd < 0)
        return NULL;
    char name[32];
    /* The high byte of the address is printed first. The longest text is 15 + 1 + 5 = 21
       characters, which fits with its terminator. */
    snprintf(name, sizeof(name), "%u.%u.%u.%u:%hu", address >> 24, (address >> 16) & 0xff,
             (address >> 8) & 0xff, address & 0xff, port);
    Stream *s = wrap(fd, name, false);
    if (!s)
        shut_and_close(fd);
    return s;
}

Stream *stream_open_socket(int socket)
{
    if (socket < 0)
        return NULL;
    return wrap(socket, "socket", true);
}

bool stream_socket_set_deadline(Stream *stream, int64_t deadline_us)
{
    SocketStream *s = socket_of(stream);
    if (!s)
        return false;
    /* The deadline is a point in time, not a duration; 0 or less removes it, and reads then wait
       without limit. */
    s->deadline_us = deadline_us > 0 ? deadline_us : 0;
    return true;
}

bool stream_socket_timed_out(Stream *stream)
{
    SocketStream *s = socket_of(stream);
    return s && s->timed_out;
}
