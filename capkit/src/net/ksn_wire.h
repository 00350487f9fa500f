/* The network grabber protocol's bytes: the message reader, the message
 * writers, and the readers and writers of the records and reply payloads.
 * Plain functions over Streams and Buffers, shared by the client, the test
 * grabber and the reader's fuzz target. */
#ifndef KSN_WIRE_H
#define KSN_WIRE_H

#include <stdbool.h>
#include <stddef.h>

#include "clib/buffer.h"
#include "clib/stream.h"
#include "clib/vector.h"
#include "ksn_protocol.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Message reader --------------------------------------------------- */

/* Why reading ended. */
enum {
    KSN_READ_END = 0,       /* end of stream or a failed read or skip */
    KSN_READ_MALFORMED = 1, /* a body shorter than its kind's fixed part */
    KSN_READ_HANDLER_FAILED = 2,
    KSN_READ_NO_MEMORY = 3,
    KSN_READ_OVERSIZED = 4  /* a body longer than KSN_BODY_MAX, whatever its kind */
};

/* Each handler reads its payload (length bytes) through a window it cannot
 * read past; what it leaves is skipped. A zero result ends the reading. A
 * missing handler skips the body. */
typedef struct KsnDispatch {
    int (*request)(void *user, uint32_t id, uint32_t type, uint32_t length, Stream *payload);
    int (*reply)(void *user, uint32_t id, uint8_t status, uint32_t length, Stream *payload);
    int (*notification)(void *user, uint32_t type, uint32_t length, Stream *payload);
    /* When set: a message's first byte came, and its last was read. */
    void (*begun)(void *user);
    void (*ended)(void *user);
} KsnDispatch;

/* Reads messages until the stream ends or a message or handler fails;
 * returns why (KSN_READ_...). Bodies of unknown kinds are skipped. */
int ksn_read_messages(Stream *input, const KsnDispatch *dispatch, void *user);

/* ---- Message writers -------------------------------------------------- */

/* One whole message in one write; false when the body would exceed
 * KSN_BODY_MAX or the stream refused it. Nothing is flushed. */
bool ksn_write_request(Stream *out, uint32_t id, uint32_t type, const void *payload, size_t length);
bool ksn_write_reply(Stream *out, uint32_t id, uint8_t status, const void *payload, size_t length);
bool ksn_write_notification(Stream *out, uint32_t type, const void *payload, size_t length);

/* ---- Payload building (Buffers in big-endian order) ------------------- */

void ksn_payload_init(Buffer *payload);
bool ksn_put_u8(Buffer *payload, uint8_t value);
bool ksn_put_u16(Buffer *payload, uint16_t value);
bool ksn_put_u32(Buffer *payload, uint32_t value);
bool ksn_put_bytes(Buffer *payload, const void *bytes, size_t n);
bool ksn_put_video_mode(Buffer *payload, const CapkitMode *mode);
bool ksn_put_rect(Buffer *payload, const CapkitRect *rect);
bool ksn_put_frame_header(Buffer *payload, const KsnFrameHeader *header);
/* Null: the "no format" record (kind 0xFFFF, length 0). */
bool ksn_put_audio_format(Buffer *payload, const KsnAudioFormat *format);
/* Null: an absent entry (24 zero bytes). */
bool ksn_put_mode_entry(Buffer *payload, const CapkitModeEntry *entry);
bool ksn_put_params_request(Buffer *payload, const CapkitGrabParams *params);
bool ksn_put_params_reply(Buffer *payload, const CapkitGrabParams *params,
                          const CapkitGrabParamsEx *extended);
bool ksn_put_name_entry(Buffer *payload, const KsnNameEntry *entry);

/* ---- Record readers --------------------------------------------------- */

bool ksn_read_video_mode(Stream *payload, CapkitMode *mode);
bool ksn_read_rect(Stream *payload, CapkitRect *rect);
bool ksn_read_frame_header(Stream *payload, KsnFrameHeader *header);
bool ksn_read_mode_entry(Stream *payload, CapkitModeEntry *entry);
bool ksn_read_params_request(Stream *payload, CapkitGrabParams *params);
/* An audio format record of the left bytes (taken from *left): 1 a PCM
 * record with byte order 1 or 2; 0 a record of another kind, skipped (only
 * kind and length are set); -1 cut short or not accepted. */
int ksn_read_audio_format(Stream *payload, uint32_t *left, KsnAudioFormat *format);
/* The hello's payload: false when cut short or its zero byte is not 0. */
bool ksn_read_hello(Stream *payload, uint32_t length, uint32_t *flags, uint16_t values[3]);

/* ---- Reply payloads (status 0) ---------------------------------------- */

/* Each answers false when the payload is shorter than its table's minimum,
 * a read fails, or a length or count exceeds its ceiling; nothing is
 * allocated before the sizes are checked. */
bool ksn_decode_u32(Stream *payload, uint32_t length, uint32_t *value);
/* Mode, then the stream state: with state_required the payload must hold
 * more than 12 bytes; otherwise the state is read when present. */
bool ksn_decode_mode_state(Stream *payload, uint32_t length, bool state_required, CapkitMode *mode,
                           uint8_t *state);
bool ksn_decode_params(Stream *payload, uint32_t length, CapkitGrabParams *params,
                       CapkitGrabParamsEx *extended);
/* 32 bytes of NUL-padded text into a terminated copy. */
bool ksn_decode_serial(Stream *payload, uint32_t length, char serial[KSN_SERIAL_SIZE + 1]);
/* Start stream: status byte, mode, stream state. */
bool ksn_decode_start(Stream *payload, uint32_t length, uint8_t *status, CapkitMode *mode,
                      uint8_t *state);
/* Grab: frame->data and frame->size name the caller's buffer; without one
 * (data null) a buffer of the image's size comes from mem_alloc. An image
 * that does not fit the caller's buffer is skipped with status 3; a failed
 * image read gives status 1. */
bool ksn_decode_grab(Stream *payload, uint32_t length, CapkitFrame *frame);
/* Mode-table entries: the Vector gets allocated CapkitModeEntry copies. */
bool ksn_decode_mode_entries(Stream *payload, uint32_t length, Vector *entries);
/* The whole payload as an allocated, terminated text. */
bool ksn_decode_text(Stream *payload, uint32_t length, char **text);
/* Audio formats up to the end or the first record of another kind; the
 * Vector gets allocated KsnAudioFormat copies. */
bool ksn_decode_audio_formats(Stream *payload, uint32_t length, Vector *formats);
/* Set audio format: a byte, then a record (of another kind: kind and
 * length set, accepted). */
bool ksn_decode_audio_reply(Stream *payload, uint32_t length, uint8_t *value,
                            KsnAudioFormat *format);
/* Name list: the Vector gets allocated KsnNameEntry copies. */
bool ksn_decode_name_list(Stream *payload, uint32_t length, Vector *entries);

/* ---- Values ----------------------------------------------------------- */

/* A frame rate in 16.16 fixed point (0 for a rate of 0 or less). */
uint32_t ksn_rate_to_wire(double rate);
double ksn_rate_from_wire(uint32_t value);

/* D = MD5(challenge, P, user name) with P = MD5(password text) or the
 * password's own 16 bytes when is_digest; null texts count as empty. */
void ksn_auth_digest(const void *challenge, size_t challenge_length, const char *user_name,
                     const void *password, bool is_digest, uint8_t digest[16]);

#ifdef __cplusplus
}
#endif

#endif /* KSN_WIRE_H */
