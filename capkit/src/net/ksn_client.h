/* KSNClient: one TCP connection to a network frame grabber. It owns the
 * socket and its streams, runs a reader thread that answers the grabber's
 * hello, challenge and keep-alive, matches replies to waiting requests and
 * hands requests, replies and notifications it does not handle itself to
 * its owner's handlers. A process-wide watchdog sends a keep-alive to every
 * open connection every 10 s. */
#ifndef KSN_CLIENT_H
#define KSN_CLIENT_H

#include <stdbool.h>
#include <stddef.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "clib/stream.h"
#include "clib/vector.h"
#include "ksn_protocol.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct KSNClient KSNClient;

/* The owner's handlers; any may be null. All run on the reader thread; a
 * zero result ends the reading. The lost handler runs once, when the
 * reader has ended; it must not close its own connection. */
typedef struct KsnHandlers {
    /* Request types the connection does not answer itself (null: status 3). */
    int (*request)(KSNClient *c, uint32_t id, uint32_t type, uint32_t length, Stream *payload);
    /* Replies whose id is not pending (null: ignored). */
    int (*reply)(KSNClient *c, uint32_t id, uint8_t status, uint32_t length, Stream *payload);
    /* Every notification but frames when a frame handler is installed. */
    int (*notification)(KSNClient *c, uint32_t type, uint32_t length, Stream *payload);
    /* Frame notifications: the header is read, the image follows. */
    int (*frame)(KSNClient *c, const KsnFrameHeader *header, uint32_t image_length, Stream *payload);
    void (*lost)(KSNClient *c);
} KsnHandlers;

/* Reply callbacks. A sync request's runs for status 0 before its caller
 * wakes, so it may fill the caller's records; its result is the request's.
 * An async request's runs whatever the status; its result is the reader's. */
typedef int (*KsnReplyFunc)(void *user, Stream *payload, uint32_t length);
typedef int (*KsnAsyncReplyFunc)(KSNClient *c, uint32_t id, uint8_t status, uint32_t length,
                                 Stream *payload, void *user);

/* Credentials of a login: a password text, or its 16-byte MD5 digest. */
typedef struct KsnCredentials {
    const char *user_name; /* null: none */
    const void *password;  /* null: none */
    bool is_digest;
} KsnCredentials;

/* Results of ksn_client_authorise. */
enum {
    KSN_AUTHORISE_GRANTED = 0,
    KSN_AUTHORISE_NOT_NEEDED = 1,
    KSN_AUTHORISE_REJECTED = 2,
    KSN_AUTHORISE_FAILED = 3
};

#define KSN_REPLY_TIMEOUT_MS 10000
#define KSN_KEEP_ALIVE_INTERVAL_MS 10000

/* Counted; the first creates the process-wide state. */
void ksn_client_module_init(void);
/* Counted; the last forgets the connections (they stay open) and stops
 * the watchdog. */
void ksn_client_module_deinit(void);

/* Connects to a socket address (at most 128 bytes are used; an IPv4 or
 * IPv6 address with port 0 gets 5557, or 5558 when compressed) and waits
 * for the hello: timeout_ms below 1 without limit. Returns the connection
 * once it answered the hello or its reader ended, else null. */
KSNClient *ksn_client_connect(const struct sockaddr *address, size_t length, bool compressed,
                              const KsnHandlers *handlers, void *owner, int timeout_ms);
/* Host-order IPv4 address and port. */
KSNClient *ksn_client_connect_ipv4(uint32_t address, uint16_t port, bool compressed,
                                   const KsnHandlers *handlers, void *owner, int timeout_ms);
/* Waits for one grabber to connect to the local port, then for its hello. */
KSNClient *ksn_client_accept(uint16_t port, bool compressed, const KsnHandlers *handlers,
                             void *owner, int timeout_ms);
/* Over a connected socket, which stays the caller's when this fails. */
KSNClient *ksn_client_create(int socket, bool compressed, const KsnHandlers *handlers, void *owner);
/* Ends the reader (after the lost handler returned) and frees everything. */
void ksn_client_close(KSNClient *c);
/* Shuts the socket down: the reader ends and the lost handler runs; the
 * connection stays until ksn_client_close. */
void ksn_client_shutdown(KSNClient *c);
/* True once the reader has ended (requests fail at once). */
bool ksn_client_is_closed(KSNClient *c);

/* 0 when it failed or timed out, else the reply callback's result (1
 * without a callback). */
int ksn_client_request(KSNClient *c, uint32_t type, const void *payload, size_t length,
                       KsnReplyFunc callback, void *user);
/* The request id, 0 when it was not written. */
uint32_t ksn_client_request_async(KSNClient *c, uint32_t type, const void *payload, size_t length,
                                  KsnAsyncReplyFunc callback, void *user);
bool ksn_client_reply_status(KSNClient *c, uint32_t id, uint8_t status);
/* One of KSN_AUTHORISE_...; null credentials log in without any. */
int ksn_client_authorise(KSNClient *c, const KsnCredentials *credentials, int timeout_ms);

/* Accessors. */
size_t ksn_client_peer_address(KSNClient *c, void *address, size_t length);
bool ksn_client_peer_address_ipv4(KSNClient *c, struct sockaddr_in *address);
uint32_t ksn_client_hello_flags(KSNClient *c);
void ksn_client_hello_values(KSNClient *c, uint16_t values[3]);
int64_t ksn_client_bytes_written(KSNClient *c);
int64_t ksn_client_bytes_read(KSNClient *c);
void *ksn_client_owner(KSNClient *c);
void ksn_client_set_owner(KSNClient *c, void *owner);
void ksn_client_set_reply_timeout(KSNClient *c, int milliseconds);

/* ---- One call per request type (sync: 1 done, 0 failed; async: the
 * request id, 0 when not written) --------------------------------------- */

uint32_t ksn_client_set_region(KSNClient *c, const CapkitRect *region); /* null: whole image */
int ksn_client_query_value4(KSNClient *c, uint32_t value, uint32_t *answer);
int ksn_client_query_value5(KSNClient *c, uint32_t *answer);
int ksn_client_query_value6(KSNClient *c, CapkitMode *mode, uint8_t *state);
int ksn_client_stop_stream(KSNClient *c);
uint32_t ksn_client_stop_stream_async(KSNClient *c);
int ksn_client_get_video_mode(KSNClient *c, CapkitMode *mode, uint8_t *state);
int ksn_client_detect_video_mode(KSNClient *c, CapkitMode *mode, uint8_t *state);
/* Both records are cleared first; either may be null. */
int ksn_client_get_params(KSNClient *c, CapkitGrabParams *params, CapkitGrabParamsEx *extended);
int ksn_client_set_params(KSNClient *c, const CapkitGrabParams *params);
int ksn_client_get_serial(KSNClient *c, char serial[KSN_SERIAL_SIZE + 1]);
/* By the property's id; property 14 goes as request 22 with its index. */
int ksn_client_get_property(KSNClient *c, CapkitProperty *property);
int ksn_client_set_property(KSNClient *c, const CapkitProperty *property);
/* 1 when the grabber answered; status is its start status (0 = started). */
int ksn_client_start_stream(KSNClient *c, uint32_t format, uint8_t *status, CapkitMode *mode,
                            uint8_t *state);
/* frame->data and ->size name the caller's buffer, or data is null and the
 * image comes in a buffer of mem_alloc (frame->size bytes). */
int ksn_client_grab_frame(KSNClient *c, uint32_t format, const CapkitRect *crop,
                          CapkitFrame *frame);
int ksn_client_get_product_id(KSNClient *c, uint32_t *product_id);
/* The rate in effect comes back in *in_effect (may be null). */
int ksn_client_set_max_rate(KSNClient *c, double rate, double *in_effect);
int ksn_client_keep_alive(KSNClient *c);
uint32_t ksn_client_keep_alive_async(KSNClient *c);
/* Request 21: 1 authorisation required (or credentials rejected), 2 granted. */
int ksn_client_authorisation_state(KSNClient *c, uint32_t *state);
/* Allocated CapkitModeEntry copies are added to entries. */
int ksn_client_get_mode_entries(KSNClient *c, Vector *entries);
/* count entries; a null entry is sent as an absent one. */
int ksn_client_set_mode_entries(KSNClient *c, const CapkitModeEntry *const *entries, size_t count);
uint32_t ksn_client_send_ps2(KSNClient *c, const CapkitPs2 *record);
/* *text: an allocated, terminated copy (mem_free). */
int ksn_client_get_text(KSNClient *c, char **text);
int ksn_client_set_text(KSNClient *c, const char *text); /* null: empty */
/* Allocated KsnAudioFormat copies are added to formats. */
int ksn_client_get_audio_formats(KSNClient *c, Vector *formats);
/* on is the switch (0 or 1); format null sends no format. The answer's
 * byte and record come back when the pointers are given. */
int ksn_client_set_audio_format(KSNClient *c, uint32_t on, const KsnAudioFormat *format,
                                uint8_t *value, KsnAudioFormat *answer);
uint32_t ksn_client_set_audio_format_async(KSNClient *c, uint32_t on, const KsnAudioFormat *format);
int ksn_client_stop_audio(KSNClient *c);
uint32_t ksn_client_stop_audio_async(KSNClient *c);
/* Allocated KsnNameEntry copies are added to entries. */
int ksn_client_get_name_list(KSNClient *c, Vector *entries);

#ifdef __cplusplus
}
#endif

#endif /* KSN_CLIENT_H */
