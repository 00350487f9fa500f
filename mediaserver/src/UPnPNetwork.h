/* Socket helpers and the number readers of the protocol parsers. */
#ifndef UPNP_NETWORK_H
#define UPNP_NETWORK_H

#include <stddef.h>
#include <stdint.h>

#include "UPnPConfig.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Usable IPv4 addresses (network byte order) of the interfaces that are up,
 * not loopback and named in the configuration's networkInterface list, in
 * interface order. Returns the count and a new array (free it). A failure
 * of the interface listing ends the process with status 1. */
int GetLocalInterfaceAddresses(const ServerConfig *config, uint32_t **addresses);
/* The same with each address's netmask (network order) in *masks (a new
 * array as well; masks may be null). */
int GetLocalInterfaceNetworks(const ServerConfig *config, uint32_t **addresses, uint32_t **masks);

/* A TCP or UDP socket bound to the address (network byte order) on a random
 * port 50000-64999; returns the port, or -1 (socket -1) when none binds. */
int OpenStreamSocket(uint32_t local_address, int *sock);
int OpenDatagramSocket(uint32_t local_address, int *sock);

/* Decimal numbers from counted texts; blanks before and a sign allowed,
 * nothing after. 0 or -1; *value holds what was read either way. */
int ParseLong(const char *text, int length, long *value);
int ParseULong(const char *text, int length, unsigned long *value);

/* Sends everything, never raising SIGPIPE; 0 or -1. */
int SendAll(int fd, const char *data, size_t length);
/* Two pieces sent as one, the second after the first (either may be
 * empty): a response's head and body in one segment when they fit. */
int SendAllTwo(int fd, const char *first, size_t firstLength, const char *second, size_t secondLength);

#ifdef __cplusplus
}
#endif

#endif
