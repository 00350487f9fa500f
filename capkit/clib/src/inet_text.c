/* Text forms of IPv4 and IPv6 socket addresses. */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <string.h>

#include "clib/socket.h"

/* Writes IPv4 and IPv6 addresses, alone or with a port, as text into a caller's StrBuf. The two
   public socket-address calls share format_socket_address, which clears the buffer, has
   format_address choose the family, then adds the port. The plain IPv4 and IPv6 formatters append
   without clearing, which lets the IPv6 one put a prefix before dotted IPv4 text. IPv4 bytes are
   printed in memory order, which is already network order. A NULL result means failure. */
const char *inet_format_ipv4(StrBuf *sb, uint32_t network_address)
{
    const uint8_t *b = (const uint8_t *)&network_address;
    if (!strbuf_append_printf(sb, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]))
        return NULL;
    return strbuf_text(sb);
}

static bool all_zero(const uint8_t *bytes, size_t n)
{
    for (size_t i = 0; i < n; i++)
        if (bytes[i])
            return false;
    return true;
}

const char *inet_format_ipv6(StrBuf *sb, const uint8_t bytes[16])
{
    if (!sb || !bytes)
        return NULL;
    uint32_t last;
    memcpy(&last, bytes + 12, sizeof(last));
    if (all_zero(bytes, 8) && bytes[8] == 0 && bytes[9] == 0 && bytes[10] == 0xff && bytes[11] == 0xff)
        return strbuf_append(sb, "::ffff:") ? inet_format_ipv4(sb, last) : NULL;
    /* The host-order value decides, so ::1 is not written ::0.0.0.1. */
    if (all_zero(bytes, 12) && ntohl(last) >= 2)
        return strbuf_append(sb, "::") ? inet_format_ipv4(sb, last) : NULL;

    unsigned groups[8];
    for (int i = 0; i < 8; i++)
        groups[i] = (unsigned)bytes[2 * i] << 8 | bytes[2 * i + 1];
    /* Finds the longest run of zero groups, the one to shorten to "::". The strict comparison
       below keeps the first of equal runs, so 2001:db8:0:0:1:0:0:1 becomes 2001:db8::1:0:0:1. */
    int best = -1, best_length = 0;
    for (int i = 0; i < 8;) {
        if (groups[i] != 0) {
            i++;
            continue;
        }
        int j = i;
        while (j < 8 && groups[j] == 0)
            j++;
        if (j - i > best_length) {
            best = i;
            best_length = j - i;
        }
        i = j;
    }
    bool ok = true;
    for (int i = 0; i < 8 && ok; i++) {
        if (i == best) {
            ok = strbuf_append(sb, "::");
            /* Stops on the last group of the run, and the loop's own increment steps past it: a
               run of 2 at index 2 continues at 4. */
            i += best_length - 1;
            continue;
        }
        /* The "::" already ends in a colon, so the group after it must not add another. */
        bool after_gap = best >= 0 && i == best + best_length;
        ok = strbuf_append_printf(sb, "%s%x", i == 0 || after_gap ? "" : ":", groups[i]);
    }
    return ok ? strbuf_text(sb) : NULL;
}

/* The address part; false (nothing written) for another family or a short
 * length. */
static bool format_address(StrBuf *sb, const struct sockaddr *address, size_t length, uint16_t *port)
{
    if (!address)
        return false;
    if (address->sa_family == AF_INET && length > 15) {
        const struct sockaddr_in *in = (const struct sockaddr_in *)(const void *)address;
        *port = ntohs(in->sin_port);
        return inet_format_ipv4(sb, in->sin_addr.s_addr) != NULL;
    }
    if (address->sa_family == AF_INET6 && length > 27) {
        const struct sockaddr_in6 *in6 = (const struct sockaddr_in6 *)(const void *)address;
        *port = ntohs(in6->sin6_port);
        return inet_format_ipv6(sb, in6->sin6_addr.s6_addr) != NULL;
    }
    return false;
}

/* The address, with the port when asked for and not 0. */
static const char *format_socket_address(StrBuf *sb, const struct sockaddr *address, size_t length,
                                         bool with_port)
{
    if (!sb)
        return NULL;
    strbuf_clear(sb);
    uint16_t port;
    bool ok = format_address(sb, address, length, &port);
    /* ok is tested first because port is unset when format_address refuses the address. */
    if (ok && with_port && port != 0) {
        if (address->sa_family == AF_INET6)
            ok = strbuf_insert_char(sb, '[', 0) && strbuf_append_printf(sb, "]:%hu", port);
        else
            ok = strbuf_append_printf(sb, ":%hu", port);
    }
    /* Drops text that was partly written before a step failed. */
    if (!ok) {
        strbuf_clear(sb);
        return NULL;
    }
    return strbuf_text(sb);
}

const char *inet_format_addr(StrBuf *sb, const struct sockaddr *address, size_t length)
{
    return format_socket_address(sb, address, length, false);
}

const char *inet_format_endpoint(StrBuf *sb, const struct sockaddr *address, size_t length)
{
    return format_socket_address(sb, address, length, true);
}
