/* Discovery of network grabbers over UDP: a 45-byte request broadcast on
 * port 5557, 55-byte answers collected until a time-out, a stop or a
 * callback's refusal. */
#ifndef KSN_DISCOVERY_H
#define KSN_DISCOVERY_H

#include <pthread.h>
#include <stdbool.h>
#include <stdint.h>

#include "clib/vector.h"
#include "ksn_protocol.h"

#ifdef __cplusplus
extern "C" {
#endif

/* One answer, host byte order. name is the 32 bytes as received (not
 * always terminated): ksn_discovery_reply_name gives a terminated copy. */
typedef struct KsnDiscoveryReply {
    uint32_t address; /* the datagram's source */
    uint16_t port;
    uint16_t last_value;
    uint32_t product_type;
    uint32_t value;
    char name[KSN_DISCOVERY_NAME_SIZE];
    uint16_t values[3];
} KsnDiscoveryReply;

/* What collect returns: one allocation (mem_free). */
typedef struct KsnDiscoveryList {
    uint32_t count;
    KsnDiscoveryReply replies[];
} KsnDiscoveryList;

/* Called with each new answer; zero ends the discovery. */
typedef int (*KsnDiscoveryFunc)(void *user, const KsnDiscoveryReply *reply);

typedef struct KsnDiscovery {
    int wake_socket;
    int *sockets;
    int socket_count;
    uint32_t target; /* also sent to on each sweep; 0: broadcast only */
    uint32_t cookie;
    uint32_t reserved;
    uint32_t product_filter;
    uint8_t name_filter[KSN_DISCOVERY_NAME_SIZE];
    Vector answers; /* KsnDiscoveryReply copies, no duplicates */
    KsnDiscoveryFunc callback;
    void *user;
    pthread_t thread;
    int stop; /* set from any thread */
} KsnDiscovery;

#define KSN_DISCOVERY_RESEND_MS 2000

void ksn_discovery_module_init(void);
void ksn_discovery_module_deinit(void);

/* A name filter over 32 characters, no random cookie or no answer socket
 * fails the creation. */
bool ksn_discovery_create(KsnDiscovery *d, uint32_t reserved, uint32_t product_filter,
                          const char *name_filter, KsnDiscoveryFunc callback, void *user);
void ksn_discovery_destroy(KsnDiscovery *d);
/* One sweep: true when any send went out whole. */
bool ksn_discovery_send(KsnDiscovery *d);
void ksn_discovery_wait(KsnDiscovery *d, int milliseconds);
/* Sweeps every 2000 ms until stop, or for milliseconds when that is 1 or more. */
void ksn_discovery_run(KsnDiscovery *d, int milliseconds);

bool ksn_discovery_reply_equal(const KsnDiscoveryReply *a, const KsnDiscoveryReply *b);
/* The answer's name as a terminated text of at most 32 characters. */
void ksn_discovery_reply_name(const KsnDiscoveryReply *reply, char name[KSN_DISCOVERY_NAME_SIZE + 1]);
/* Checks one datagram: true for a 55-byte (or longer) answer with the
 * marker and the cookie; the source fills the address. */
bool ksn_discovery_parse(const uint8_t *datagram, size_t length, uint32_t cookie, uint32_t source,
                         KsnDiscoveryReply *reply);

/* The first answer within the time-out. */
bool ksn_discovery_find_first(uint32_t reserved, uint32_t product_filter, const char *name_filter,
                              KsnDiscoveryReply *reply, int timeout_ms);
/* Sweeps for the time-out; returns how many answers came. */
int ksn_discovery_enumerate(uint32_t reserved, uint32_t product_filter, KsnDiscoveryFunc callback,
                            void *user, int timeout_ms);
/* Every answer within the time-out, or null when none came. */
KsnDiscoveryList *ksn_discovery_collect(uint32_t reserved, uint32_t product_filter,
                                        const char *name_filter, int timeout_ms);
/* Asks one address (host order). */
bool ksn_discovery_query(uint32_t address, KsnDiscoveryReply *reply, int timeout_ms);
KsnDiscovery *ksn_discovery_start_background(uint32_t reserved, uint32_t product_filter,
                                             const char *name_filter, KsnDiscoveryFunc callback,
                                             uint32_t target, void *user);
void ksn_discovery_stop_background(KsnDiscovery *d);

#ifdef __cplusplus
}
#endif

#endif /* KSN_DISCOVERY_H */
