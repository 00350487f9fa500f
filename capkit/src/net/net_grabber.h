/* The network backend's calls beyond the public API: opening by address,
 * automatic reconnection, the grabber's audio and text, traffic counters.
 * Each answers as for a missing handle when the handle is not a network
 * grabber. */
#ifndef NET_GRABBER_H
#define NET_GRABBER_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "capkit/capkit.h"

#ifdef __cplusplus
extern "C" {
#endif

/* How long a streamed grab waits for a frame, and a connect for its hello. */
#define CAPKIT_NET_FRAME_TIMEOUT_MS 10000
#define CAPKIT_NET_CONNECT_TIMEOUT_MS 10000
#define CAPKIT_NET_LOGIN_TIMEOUT_MS 5000
#define CAPKIT_NET_RECONNECT_PAUSE_MS 10000
#define CAPKIT_NET_QUEUE_MAX 100

/* The grabber's audio format as the SDK hands it on. */
typedef struct CapkitAudioFormat {
    int32_t kind; /* 0 PCM, -1 none */
    uint32_t length;
    uint16_t channels;
    uint16_t sample_size;
    uint32_t rate;
    uint32_t byte_order; /* 1 or 2 */
} CapkitAudioFormat;

typedef struct CapkitAudioRead CapkitAudioRead;
typedef struct CapkitAudioCallbacks {
    void (*data)(void *user, CapkitAudioRead *read, uint32_t length);
    void (*format)(void *user, const CapkitAudioFormat *format);
    void (*stopped)(void *user);
} CapkitAudioCallbacks;

/* Opening: address length 0 (or none) opens the first grabber discovery
 * finds; an IPv4 address 0 likewise; port 0 is 5557. */
CapkitGrabber *capkit_net_open_address(const struct sockaddr *address, size_t length);
CapkitGrabber *capkit_net_open_ipv4(uint32_t address, uint16_t port);
/* Opens and logs in; *result is the login's (2 when the open failed). The
 * handle only for 0 and 1. */
CapkitGrabber *capkit_net_open_login(uint32_t address, uint16_t port, CapkitCredentialsFunc credentials,
                                     void *user, int *result);
/* Opens every grabber of a network product type that answers a sweep and
 * hands it to the callback (which takes it over; 0 stops). Returns how
 * many were opened. */
int capkit_net_enumerate(int (*callback)(void *user, CapkitGrabber *grabber), void *user, int timeout_ms);

bool capkit_net_needs_login(CapkitGrabber *g);
bool capkit_net_set_auto_reconnect(CapkitGrabber *g, bool on);
bool capkit_net_traffic(CapkitGrabber *g, int64_t *written, int64_t *read);
bool capkit_net_address_ipv4(CapkitGrabber *g, struct sockaddr_in *address);
/* The peer address's bytes; 0 when the buffer is shorter. */
size_t capkit_net_address(CapkitGrabber *g, void *buffer, size_t length);

bool capkit_net_is_audio_capable(CapkitGrabber *g);
bool capkit_net_set_audio_callbacks(CapkitGrabber *g, const CapkitAudioCallbacks *callbacks, void *user);
/* Only inside the audio data callback, on the thread that runs it. */
bool capkit_net_read_audio(CapkitAudioRead *read, void *buffer, uint32_t length);
/* format null forgets it; on success *format holds the grabber's answer. */
bool capkit_net_set_audio_format(CapkitGrabber *g, CapkitAudioFormat *format);
bool capkit_net_stop_audio(CapkitGrabber *g);

/* An allocated copy (capkit_free), or null. */
char *capkit_net_get_text(CapkitGrabber *g);
bool capkit_net_set_text(CapkitGrabber *g, const char *text);

#ifdef __cplusplus
}
#endif

#endif /* NET_GRABBER_H */
