/* The network grabber handle, shared by the backend's files: the handle and
 * its slots (net_backend.c), streaming and grabs (net_stream.c), connection
 * loss, reconnection and login (net_reconnect.c). */
#ifndef NET_BACKEND_PRIV_H
#define NET_BACKEND_PRIV_H

#include "capkit_backend.h"
#include "clib/queue.h"
#include "clib/thread.h"
#include "kslcom.h"
#include "ksl_decoder.h"
#include "ksn_client.h"
#include "net_grabber.h"

#define NET_ADDRESS_MAX 128
#define NET_DEFAULT_NAME "KESTRELNET"

/* flags */
#define NET_RECONNECT 0x01u
#define NET_LOGGED_IN 0x02u
#define NET_AUDIO_CAPABLE 0x04u
#define NET_AUDIO_KNOWN 0x08u
#define NET_STREAM_MODE 0x10u

typedef struct CapkitNetGrabber CapkitNetGrabber;

typedef struct NetReconnector {
    CapkitNetGrabber *owner;
    pthread_t thread;
    Event event;
    int stop; /* under the handle's lock */
} NetReconnector;

struct CapkitAudioRead {
    Stream *payload;
    pthread_t reader;
    uint32_t left;
};

struct CapkitNetGrabber {
    CapkitGrabber common;
    CritSect request_lock; /* before common.lock */
    KSNClient *connection;
    int lost;
    uint32_t hello_flags;
    Event frame_event;
    uint32_t product_id;
    char *device_name;
    char *address_text;
    uint8_t address[NET_ADDRESS_MAX];
    size_t address_length;
    NetReconnector *reconnector;
    KslDecoder *decoder;
    kslcom_scaler *scaler;
    /* Streamed frames scaled before a 90-degree turn; grows, never shrinks. */
    uint8_t *work_buffer;
    uint32_t work_size;
    int single_grabs;
    int ask_nv12;
    uint32_t flags;
    char user_name[CAPKIT_NET_USER_NAME_SIZE];
    uint8_t password_digest[16];
    uint32_t stream_format;
    /* A frame's buffers are out with the reader (between its two locked
     * steps): a stop waits for it, so no buffer outlives the stream. */
    bool frame_in_flight;
    uint16_t requested_format;
    CapkitRect region;
    CapkitMode mode;
    int stream_state;
    CapkitAllocRecord alloc;
    void *alloc_user;
    CapkitGrabCallbacks grab;
    void *grab_user;
    CapkitAudioCallbacks audio;
    void *audio_user;
    CapkitNetCallbacks net;
    void *net_user;
    CapkitAudioFormat audio_format;
    CapkitAudioRead *audio_read; /* while the audio data callback runs */
    int frame_timeout;
    Queue frames;
    /* Refused frames' line: when last said (µs), how many since. */
    int64_t refused_said_us;
    uint32_t refused_unsaid;
};

/* A delivered frame: the public header, then what giving it back needs. */
typedef struct NetFrame {
    CapkitFrame frame;
    QueueEntry link;
    CapkitNetGrabber *owner;
    CapkitFreeFunc free;
    CapkitFreeSizedFunc free_sized;
    void *free_user;
    uint32_t buffer_size;
} NetFrame;

/* A buffer from an allocation record, with the release callbacks of the
 * record it came from. */
typedef struct NetBuffer {
    uint8_t *data;
    uint32_t size;
    CapkitFreeFunc free;
    CapkitFreeSizedFunc free_sized;
    void *user;
} NetBuffer;

extern const CapkitBackendOps capkit_net_ops;

CapkitNetGrabber *net_of(CapkitGrabber *g);

/* Operations that send requests take the request lock through these; on
 * the handle's own reader thread (inside its callbacks) they fail at once,
 * since the reply would have to come through that very thread. */
bool net_begin_request(CapkitNetGrabber *n);
void net_end_request(CapkitNetGrabber *n);
/* The handlers installed on every connection of the backend. */
extern const KsnHandlers net_handlers;
/* Marks the calling thread as delivering for n (null: none). */
void net_set_delivering(CapkitNetGrabber *n);
bool net_is_delivering(const CapkitNetGrabber *n);

/* Allocation through a record (copied under the lock by the caller). */
bool net_buffer_alloc(const CapkitAllocRecord *record, void *user, uint32_t size, NetBuffer *out);
void net_buffer_release(const NetBuffer *b);
uint32_t net_buffer_size(const CapkitAllocRecord *record, void *user, const CapkitRect *crop, int32_t width,
                         int32_t height, uint32_t format);
void net_library_buffer(uint8_t *data, uint32_t size, NetBuffer *out);

/* Frames (net_stream.c). */
NetFrame *net_frame_new(CapkitNetGrabber *n, const NetBuffer *b);
void net_frame_release(NetFrame *f);
/* Under the lock. */
void net_release_queued(CapkitNetGrabber *n);
int net_on_frame(KSNClient *c, const KsnFrameHeader *header, uint32_t length, Stream *payload);
uint32_t net_stream_format_for(uint32_t code);
/* Request 15: true when the grabber started the stream, which counts as
 * running (stream_format) from the moment its reply is read. */
bool net_start_stream(CapkitNetGrabber *n, KSNClient *c, uint32_t format);
bool net_start(CapkitGrabber *g, uint32_t format, const CapkitRect *crop);
void net_stop(CapkitGrabber *g);
CapkitFrame *net_grab_frame(CapkitGrabber *g, uint32_t format, const CapkitRect *crop);
void net_release_frame(CapkitGrabber *g, CapkitFrame *frame);
bool net_flush_frames(CapkitGrabber *g);

/* Loss, reconnection, login (net_reconnect.c). */
void net_on_lost(KSNClient *c);
/* Under the lock: stops the thread's work and hands it over (join with
 * net_reconnector_finish outside every lock). */
NetReconnector *net_reconnector_take(CapkitNetGrabber *n);
void net_reconnector_finish(NetReconnector *r);
/* Logs c in with the kept user name and password digest. */
int net_login_with_digest(KSNClient *c, const char *user_name, const uint8_t digest[16]);

/* Teardown of a handle whose connection has been detached or closed. */
void net_teardown(CapkitNetGrabber *n);

#endif /* NET_BACKEND_PRIV_H */
