/* The network grabber protocol: ports, message kinds, request and
 * notification types, hello flags and the sizes of its records. The SDK's
 * client and discovery and the test grabber are written from these. Every
 * integer on the wire is big-endian. */
#ifndef KSN_PROTOCOL_H
#define KSN_PROTOCOL_H

#include <stdint.h>

#include "kestrel_ioctl.h"

#ifdef __cplusplus
extern "C" {
#endif

#define KSN_PORT 5557
#define KSN_PORT_COMPRESSED 5558
#define KSN_DISCOVERY_PORT 5557

/* The compressed transport: a zip stream each way (readable, writable,
 * gzip header). */
#define KSN_ZIP_OPTIONS 11

/* Message header: body length (after the kind field), then the kind. */
#define KSN_HEADER_SIZE 8
enum {
    KSN_KIND_REQUEST = 0,
    KSN_KIND_REPLY = 1,
    KSN_KIND_NOTIFICATION = 2
};
/* Fixed parts of the bodies: request id and type; reply id and status;
 * notification type. */
#define KSN_REQUEST_FIXED 8
#define KSN_REPLY_FIXED 5
#define KSN_NOTIFICATION_FIXED 4

/* Reply status. */
enum {
    KSN_STATUS_OK = 0,
    KSN_STATUS_REFUSED = 1, /* a challenge nobody waits to answer */
    KSN_STATUS_UNHANDLED = 3
};

/* Request types. 0, 1 and 19 come from the grabber too. */
enum {
    KSN_REQ_HELLO = 0,
    KSN_REQ_CHALLENGE = 1,
    KSN_REQ_SET_REGION = 2,
    KSN_REQ_QUERY_VALUE4 = 4,
    KSN_REQ_QUERY_VALUE5 = 5,
    KSN_REQ_QUERY_VALUE6 = 6,
    KSN_REQ_STOP_STREAM = 7,
    KSN_REQ_GET_VIDEO_MODE = 8,
    KSN_REQ_DETECT_VIDEO_MODE = 9,
    KSN_REQ_GET_PARAMS = 10,
    KSN_REQ_SET_PARAMS = 11,
    KSN_REQ_GET_SERIAL = 12,
    KSN_REQ_GET_PROPERTY = 13,
    KSN_REQ_SET_PROPERTY = 14,
    KSN_REQ_START_STREAM = 15,
    KSN_REQ_GRAB_FRAME = 16,
    KSN_REQ_GET_PRODUCT_ID = 17,
    KSN_REQ_SET_MAX_RATE = 18,
    KSN_REQ_KEEP_ALIVE = 19,
    KSN_REQ_BEGIN_AUTH = 20,
    KSN_REQ_AUTH_STATE = 21,
    KSN_REQ_GET_PROPERTY_ARG = 22,
    KSN_REQ_GET_MODE_TABLE = 23,
    KSN_REQ_SET_MODE_TABLE = 24,
    KSN_REQ_SEND_PS2 = 25,
    KSN_REQ_GET_TEXT = 26,
    KSN_REQ_SET_TEXT = 27,
    KSN_REQ_GET_AUDIO_FORMATS = 28,
    KSN_REQ_SET_AUDIO_FORMAT = 29,
    KSN_REQ_STOP_AUDIO = 30,
    KSN_REQ_GET_NAME_LIST = 31
};

/* Notification types (grabber to SDK). */
enum {
    KSN_NOTIFY_STREAM_STATE = 0,
    KSN_NOTIFY_VIDEO_MODE = 1,
    KSN_NOTIFY_VIDEO_FRAME = 2,
    KSN_NOTIFY_AUDIO_DATA = 5,
    KSN_NOTIFY_AUDIO_FORMAT = 6,
    KSN_NOTIFY_AUDIO_STOPPED = 7
};

/* Hello flags. */
#define KSN_HELLO_NO_AUTH 0x01u
#define KSN_HELLO_NO_USER_NAME 0x02u
#define KSN_HELLO_SINGLE_GRABS 0x04u
#define KSN_HELLO_KIND3 0x08u
#define KSN_HELLO_AUDIO 0x10u

/* Hello payload: 4 ignored bytes, flags, three values, a zero byte and an
 * ignored byte; the answer is u16 1, u16 0, u8 1. */
#define KSN_HELLO_SIZE 16
#define KSN_HELLO_REPLY_SIZE 5

/* Stream state: a signal is present and frames can be streamed. */
#define KSN_STREAM_STATE_SIGNAL 3

/* Authorisation: the answer to request 20, and to request 21. */
#define KSN_AUTH_CHALLENGE_FOLLOWS 0
#define KSN_AUTH_NO_AUTH_NEEDED 1
#define KSN_AUTH_STATE_REQUIRED 1
#define KSN_AUTH_STATE_GRANTED 2

/* Record sizes on the wire. */
#define KSN_VIDEO_MODE_SIZE 12
#define KSN_FRAME_HEADER_SIZE 32
#define KSN_AUDIO_FORMAT_SIZE 12
#define KSN_AUDIO_FORMAT_NONE_SIZE 4
#define KSN_AUDIO_KIND_PCM 0
#define KSN_AUDIO_KIND_NONE 0xFFFFu
#define KSN_MODE_ENTRY_SIZE 24
#define KSN_PARAMS_REPLY_SIZE 82
#define KSN_PARAMS_REQUEST_SIZE 38
#define KSN_SERIAL_SIZE 32
#define KSN_GRAB_REPLY_FIXED 36 /* frame header and grab status */
#define KSN_NAME_ENTRY_KIND 2
#define KSN_NAME_ENTRY_SIZE 8

/* Discovery: a 45-byte request, a 55-byte answer. */
#define KSN_DISCOVERY_REQUEST_SIZE 45
#define KSN_DISCOVERY_ANSWER_SIZE 55
#define KSN_DISCOVERY_MARKER_REQUEST 0
#define KSN_DISCOVERY_MARKER_ANSWER 1
#define KSN_DISCOVERY_NAME_SIZE 32

/* Ceilings on what a peer may make the other side hold: nothing larger is
 * allocated, copied or written. A body (after the kind field) never
 * exceeds KSN_BODY_MAX, which keeps length + 8 far from wrapping. */
#define KSN_IMAGE_MAX (64u * 1024u * 1024u)
#define KSN_BODY_MAX (KSN_IMAGE_MAX + 1024u)
#define KSN_TEXT_MAX 65536u
#define KSN_CHALLENGE_MAX 1024u
#define KSN_MODE_ENTRIES_MAX 4096u
#define KSN_LIST_MAX 4096u
#define KSN_NAME_MAX 255u
/* The widest and tallest picture a frame header may describe: the most a
 * frame of any consumer of the SDK holds. */
#define KSN_DIMENSION_MAX 16384

/* The frame header as the connection hands it over: format, crop, mode
 * (the wire order is format, mode, crop). */
typedef struct KsnFrameHeader {
    uint32_t format;
    CapkitRect crop;
    CapkitMode mode;
} KsnFrameHeader;

/* An audio format record as it travels. */
typedef struct KsnAudioFormat {
    uint16_t kind;
    uint16_t length;
    uint8_t channels;
    uint8_t byte_order; /* 1 or 2 */
    uint16_t sample_size;
    uint32_t rate;
} KsnAudioFormat;

/* One entry of the reply to request 31. */
typedef struct KsnNameEntry {
    uint32_t values[3];
    char name[KSN_NAME_MAX + 1];
    uint16_t kind; /* always 2 */
    uint16_t size; /* always 8 */
    uint16_t extra;
    uint32_t last;
} KsnNameEntry;

#ifdef __cplusplus
}
#endif

#endif /* KSN_PROTOCOL_H */
