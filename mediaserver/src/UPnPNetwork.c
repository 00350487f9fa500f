/* Local interfaces, random-port sockets and number parsing. */
#define _GNU_SOURCE
#include "UPnPNetwork.h"
#include "UPnPChain.h"
#include "UtilsLog.h"

#include <arpa/inet.h>
#include <ctype.h>
#include <errno.h>
#include <net/if.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <syslog.h>
#include <unistd.h>

/* Finds the IPv4 interfaces the device may use, opens sockets on random high ports, parses counted
   numbers and sends whole buffers. The public functions are mostly thin wrappers: the address
   listing, the two socket openers, the two parsers and SendAll each call one shared routine with a
   fixed choice. Failure is handled in two ways: an interface listing that cannot be done ends the
   process, while the other routines return -1 to their caller. */
#define IFCONF_BUFFER 640 /* 16 records */
#define BIND_ATTEMPTS 1000

/* Interfaces must be named in the configuration. A null configuration or an empty list admits
   none, and the listing then returns a count of 0. */
static int interface_allowed(const ServerConfig *config, const char *name)
{
    for (int i = 0; config && i < config->networkInterfaceCount; i++)
        if (config->networkInterface[i] && strcmp(config->networkInterface[i], name) == 0)
            return 1;
    return 0;
}

static void interface_listing_failed(const char *what)
{
    log_printf(LOG_ERR, "Network interfaces cannot be listed (%s): %s", what, strerror(errno));
    exit(1);
}

/* Returns the number of usable addresses and gives the caller ownership of the arrays, which are
   allocated even when the count is 0. masks may be null when netmasks are not wanted. */
int GetLocalInterfaceNetworks(const ServerConfig *config, uint32_t **addresses, uint32_t **masks)
{
    int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock < 0)
        interface_listing_failed("socket");
    char buffer[IFCONF_BUFFER];
    struct ifconf conf = {.ifc_len = sizeof(buffer), .ifc_buf = buffer};
    if (ioctl(sock, SIOCGIFCONF, &conf) < 0)
        interface_listing_failed("SIOCGIFCONF");
    /* The kernel has replaced ifc_len with the bytes it filled in, so this division gives the
       number of records. */
    int records = conf.ifc_len / (int)sizeof(struct ifreq);
    /* At least one element is requested, because calloc of zero elements may return null and would
       look like running out of memory. Skipped records only make the count smaller, so the arrays
       cannot overflow. */
    uint32_t *list = calloc((size_t)(records > 0 ? records : 1), sizeof(uint32_t));
    uint32_t *mask_list = masks ? calloc((size_t)(records > 0 ? records : 1), sizeof(uint32_t)) : NULL;
    if (!list || (masks && !mask_list))
        interface_listing_failed("memory");
    int count = 0;
    for (int i = 0; i < records; i++) {
        struct ifreq *record = &conf.ifc_req[i];
        /* The flags go into a separate ifreq: within one, flags and address share a union, so
           querying with the record itself would overwrite the address read below. */
        struct ifreq flags;
        memset(&flags, 0, sizeof(flags));
        memcpy(flags.ifr_name, record->ifr_name, IFNAMSIZ);
        if (ioctl(sock, SIOCGIFFLAGS, &flags) < 0)
            interface_listing_failed("SIOCGIFFLAGS");
        /* A name that fills all IFNAMSIZ bytes has no terminator, hence the extra byte. */
        char name[IFNAMSIZ + 1];
        memcpy(name, record->ifr_name, IFNAMSIZ);
        name[IFNAMSIZ] = '\0';
        if ((flags.ifr_flags & IFF_LOOPBACK) || !(flags.ifr_flags & IFF_UP) ||
            !interface_allowed(config, name))
            continue;
        if (record->ifr_addr.sa_family == AF_INET) {
            uint32_t address = ((struct sockaddr_in *)&record->ifr_addr)->sin_addr.s_addr;
            if (address == htonl(INADDR_LOOPBACK))
                continue;
            log_printf(LOG_INFO, "Use network interface: %s", name);
            if (mask_list) {
                struct ifreq netmask;
                memset(&netmask, 0, sizeof(netmask));
                memcpy(netmask.ifr_name, record->ifr_name, IFNAMSIZ);
                /* Without a mask the interface's network is its address alone. */
                mask_list[count] = ioctl(sock, SIOCGIFNETMASK, &netmask) == 0
                                       ? ((struct sockaddr_in *)&netmask.ifr_netmask)->sin_addr.s_addr
                                       : 0xffffffffu;
            }
            list[count++] = address;
        } else {
            log_printf(LOG_INFO, "Skip network interface (3): %s", name);
        }
    }
    close(sock);
    *addresses = list;
    if (masks)
        *masks = mask_list;
    return count;
}

int GetLocalInterfaceAddresses(const ServerConfig *config, uint32_t **addresses)
{
    return GetLocalInterfaceNetworks(config, addresses, NULL);
}

static int open_random_port(int type, uint32_t local_address, int *sock)
{
    *sock = -1;
    int s = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (!ChainAcceptDescriptor(s))
        return -1;
    /* Random ports until one binds; only a port in use is worth another try. */
    for (int attempt = 0; attempt < BIND_ATTEMPTS; attempt++) {
        /* Yields 50000 to 64999. If the low 16 bits of rand() are 40000, then 40000 % 15000 =
           10000 and the port is 60000. */
        int port = 50000 + (rand() & 0xffff) % 15000;
        struct sockaddr_in addr = {.sin_family = AF_INET, .sin_port = htons((uint16_t)port)};
        addr.sin_addr.s_addr = local_address;
        if (bind(s, (struct sockaddr *)&addr, sizeof(addr)) == 0) {
            *sock = s;
            return port;
        }
        /* EACCES counts as a reason to try another port as well; other errors would only repeat. */
        if (errno != EADDRINUSE && errno != EACCES)
            break;
    }
    close(s);
    return -1;
}

int OpenStreamSocket(uint32_t local_address, int *sock)
{
    return open_random_port(SOCK_STREAM, local_address, sock);
}

int OpenDatagramSocket(uint32_t local_address, int *sock)
{
    return open_random_port(SOCK_DGRAM, local_address, sock);
}

/* Copies a counted text for strtol; null when memory runs out. */
static char *counted_copy(const char *text, int length, char *small, size_t small_size)
{
    if (length < 0)
        length = 0;
    /* With the 32-byte buffer of parse_counted, up to 31 characters fit beside the terminator and
       longer texts go to the heap. The caller frees the copy only when it is not the small buffer. */
    char *copy = (size_t)length < small_size ? small : malloc((size_t)length + 1);
    if (!copy)
        return NULL;
    if (length > 0)
        memcpy(copy, text, (size_t)length);
    copy[length] = '\0';
    return copy;
}

/* strtol or strtoul over a nul-terminated copy of the counted text. */
static int parse_counted(const char *text, int length, int is_unsigned, long *svalue,
                         unsigned long *uvalue)
{
    char small[32];
    char *copy = counted_copy(text, length, small, sizeof(small));
    if (!copy) {
        if (svalue)
            *svalue = 0;
        else
            *uvalue = 0;
        return -1;
    }
    char *end;
    /* strtol reports overflow only through errno and never clears it, so an old ERANGE would spoil
       a good number. */
    errno = 0;
    if (is_unsigned)
        *uvalue = strtoul(copy, &end, 10);
    else
        *svalue = strtol(copy, &end, 10);
    const char *first = copy;
    while (isspace((unsigned char)*first))
        first++;
    /* strtoul would turn "-1" into a huge value. */
    int result = (*end != '\0' || errno == ERANGE || (is_unsigned && *first == '-')) ? -1 : 0;
    if (copy != small)
        free(copy);
    return result;
}

int ParseLong(const char *text, int length, long *value)
{
    return parse_counted(text, length, 0, value, NULL);
}

int ParseULong(const char *text, int length, unsigned long *value)
{
    return parse_counted(text, length, 1, NULL, value);
}

int SendAll(int fd, const char *data, size_t length)
{
    return SendAllTwo(fd, data, length, NULL, 0);
}

/* Sends both buffers in order as one stream of bytes, so a header and its body need no joining.
   Returns 0 once all is sent; after -1 a part may already have gone out. */
int SendAllTwo(int fd, const char *first, size_t firstLength, const char *second, size_t secondLength)
{
    struct iovec part[2] = {{(void *)first, firstLength}, {(void *)second, secondLength}};
    struct msghdr msg = {.msg_iov = part, .msg_iovlen = 2};
    while (part[0].iov_len + part[1].iov_len > 0) {
        /* MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that could
           end the process. */
        ssize_t n = sendmsg(fd, &msg, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return -1;
        /* Moves past what was sent. With parts of 10 and 20 bytes and n = 15, the first takes 10,
           the second 5, and the next round sends the last 15. */
        for (int i = 0; i < 2; i++) {
            size_t took = (size_t)n < part[i].iov_len ? (size_t)n : part[i].iov_len;
            part[i].iov_base = (char *)part[i].iov_base + took;
            part[i].iov_len -= took;
            n -= (ssize_t)took;
        }
    }
    return 0;
}
