/* IPv4 socket functions, readiness waits and name resolution. */
#include "clib/socket.h"

#include <ctype.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <poll.h>
#include <string.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include "clib/util.h"

/* Wraps the socket calls behind bool results, with the cause of a failure left in errno for
   socket_last_error. Addresses and ports cross this interface in host byte order;
   sockaddr_set_ipv4 swaps them on the way in and inet_resolve swaps back on the way out. Where a
   failure is traced or cleaned up after, errno is saved first and restored last, since those calls
   may change it. For a non-blocking connect, call socket_set_blocking, then socket_connect, then
   socket_wait for writability. */
void socket_init(void)
{
    util_init();
}

int socket_last_error(void)
{
    return errno;
}

bool socket_create(int type, int *socket_out)
{
    if (!socket_out)
        return false;
    *socket_out = -1;
    int fd = socket(AF_INET, type, 0);
    if (fd < 0) {
        int error = errno;
        trace_error("ERROR: cannot create socket, error %d\n", error);
        errno = error; /* for socket_last_error */
        return false;
    }
    *socket_out = fd;
    return true;
}

/* Fills the caller's record in place and returns it. The record must be at least as large as a
   sockaddr_in, which is cleared first so the padding is zero. */
struct sockaddr *sockaddr_set_ipv4(struct sockaddr *record, uint32_t address, uint16_t port)
{
    if (!record)
        return NULL;
    struct sockaddr_in *in = (struct sockaddr_in *)(void *)record;
    memset(in, 0, sizeof(*in));
    in->sin_family = AF_INET;
    /* Network byte order: port 80 (0x0050) is stored as the bytes 00 50 on any host. */
    in->sin_port = htons(port);
    in->sin_addr.s_addr = htonl(address);
    return record;
}

bool socket_bind(int socket, uint32_t address, uint16_t port)
{
    struct sockaddr_in in;
    sockaddr_set_ipv4((struct sockaddr *)&in, address, port);
    if (bind(socket, (struct sockaddr *)&in, sizeof(in)) == 0)
        return true;
    int error = errno;
    if (port != 0)
        trace_error("ERROR: cannot bind to port %hu, error %d\n", port, error);
    else
        trace_error("ERROR: cannot bind socket, error %d\n", error);
    errno = error;
    return false;
}

/* On success the caller owns the descriptor in *socket_out. If only the bind fails, the new socket
   is closed again and *socket_out goes back to -1. */
bool socket_create_bound(int type, uint32_t address, uint16_t port, int *socket_out)
{
    if (!socket_create(type, socket_out))
        return false;
    if (socket_bind(*socket_out, address, port))
        return true;
    /* close can overwrite errno, so the bind error is carried across it. */
    int saved = errno;
    close(*socket_out);
    *socket_out = -1;
    errno = saved;
    return false;
}

bool socket_connect(int socket, uint32_t address, uint16_t port)
{
    struct sockaddr_in in;
    sockaddr_set_ipv4((struct sockaddr *)&in, address, port);
    /* EINPROGRESS counts as success: on a non-blocking socket the connection is merely under way,
       so true doesn't yet mean connected. */
    if (connect(socket, (struct sockaddr *)&in, sizeof(in)) == 0 || errno == EINPROGRESS)
        return true;
    int error = errno;
    trace_debug("ERROR: cannot connect to %u.%u.%u.%u:%hu, error %d\n", address >> 24, (address >> 16) & 0xff,
                (address >> 8) & 0xff, address & 0xff, port, error);
    errno = error;
    return false;
}

bool socket_close(int socket)
{
    if (close(socket) == 0)
        return true;
    int error = errno;
    trace_warning("WARNING: failed to close socket %d, error %d\n", socket, error);
    errno = error;
    return false;
}

bool socket_set_blocking(int socket, bool blocking)
{
    /* FIONBIO takes the opposite sense, 1 for non-blocking, hence the negation. */
    int nonblocking = !blocking;
    return ioctl(socket, FIONBIO, &nonblocking) == 0;
}

/* Uses the monotonic clock so that a change of the system time can't stretch or shorten a wait. */
static int64_t monotonic_ms(void)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (int64_t)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

/* poll, not select: a descriptor of any number can be waited for. */
int socket_wait(int socket, int wanted, long milliseconds)
{
    struct pollfd p = {.fd = socket};
    if (wanted & SOCKET_READABLE)
        p.events |= POLLIN;
    if (wanted & SOCKET_WRITABLE)
        p.events |= POLLOUT;
    if (wanted & SOCKET_EXCEPTION)
        p.events |= POLLPRI;
    /* A timeout below 1, zero included, means no deadline, and poll then waits without limit. */
    int64_t deadline = milliseconds >= 1 ? monotonic_ms() + milliseconds : -1;
    int r;
    for (;;) {
        int timeout = -1;
        if (deadline >= 0) {
            /* Recomputed on each pass, so a signal doesn't restart the full wait: 500 ms
               interrupted after 200 leaves 300. */
            int64_t left = deadline - monotonic_ms();
            timeout = left <= 0 ? 0 : left > INT32_MAX ? INT32_MAX : (int)left;
        }
        r = poll(&p, 1, timeout);
        if (r >= 0 || errno != EINTR)
            break;
    }
    /* Zero is a timeout and -1 a failure with errno from poll. */
    if (r <= 0)
        return r;
    /* poll reports a closed or invalid descriptor as an event, not as a failure, so it is turned
       into one here. */
    if (p.revents & POLLNVAL) {
        errno = EBADF;
        return -1;
    }
    /* As select reports them: an error or hang-up makes the socket readable
     * and writable (the next call tells which). */
    int broken = p.revents & (POLLERR | POLLHUP);
    int ready = 0;
    if ((wanted & SOCKET_READABLE) && ((p.revents & POLLIN) || broken))
        ready |= SOCKET_READABLE;
    if ((wanted & SOCKET_WRITABLE) && ((p.revents & POLLOUT) || broken))
        ready |= SOCKET_WRITABLE;
    if ((wanted & SOCKET_EXCEPTION) && (p.revents & (POLLPRI | POLLERR)))
        ready |= SOCKET_EXCEPTION;
    return ready;
}

/* getaddrinfo, not gethostbyname: callers resolve from several threads. */
bool inet_resolve(const char *text, uint32_t *address)
{
    if (!text)
        return false;
    while (isspace((unsigned char)*text))
        text++;
    if (!*text)
        return false;
    in_addr_t dotted = inet_addr(text);
    if (dotted != INADDR_NONE) {
        if (address)
            *address = ntohl(dotted);
        return true;
    }
    /* Fixing one socket type keeps getaddrinfo from listing the same address once per type. */
    struct addrinfo hints = {.ai_family = AF_INET, .ai_socktype = SOCK_STREAM};
    struct addrinfo *list = NULL;
    if (getaddrinfo(text, NULL, &hints, &list) != 0)
        return false;
    bool found = false;
    /* The first IPv4 entry wins. address may be NULL when the caller only wants to know whether
       the name resolves. */
    for (struct addrinfo *a = list; a; a = a->ai_next) {
        if (a->ai_family == AF_INET && a->ai_addr && a->ai_addrlen >= sizeof(struct sockaddr_in)) {
            if (address)
                *address = ntohl(((struct sockaddr_in *)(void *)a->ai_addr)->sin_addr.s_addr);
            found = true;
            break;
        }
    }
    freeaddrinfo(list);
    return found;
}
