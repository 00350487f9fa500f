/* One call per request type of the network grabber protocol: each builds
 * its payload big-endian and decodes the reply into the caller's records. */
#include <string.h>

#include "capkit_backend.h"
#include "clib/mem.h"
#include "ksn_client.h"
#include "ksn_wire.h"

/* A sync request with a payload built in a Buffer (null: none). */
static int request_with(KSNClient *c, uint32_t type, Buffer *payload, KsnReplyFunc callback,
                        void *user)
{
    /* A null payload and an empty Buffer both go out as a null pointer with length 0.
       buffer_access is asked only when there are bytes, so its null result always means failure
       here, and nothing is sent. */
    const void *bytes = NULL;
    size_t n = payload ? buffer_size(payload) : 0;
    if (n > 0 && !(bytes = buffer_access(payload)))
        return 0;
    return ksn_client_request(c, type, bytes, n, callback, user);
}

/* Passes no reply callback, so the answer's payload reaches nobody here. The caller gets only the
   request id, and 0 means that the payload could not be read or the request was not made. */
static uint32_t async_with(KSNClient *c, uint32_t type, Buffer *payload)
{
    const void *bytes = NULL;
    size_t n = payload ? buffer_size(payload) : 0;
    if (n > 0 && !(bytes = buffer_access(payload)))
        return 0;
    return ksn_client_request_async(c, type, bytes, n, NULL, NULL);
}

/* ---- Region, values, stream -------------------------------------------- */

uint32_t ksn_client_set_region(KSNClient *c, const CapkitRect *region)
{
    /* Static storage starts zeroed, so a null region is sent as an all-zero rectangle. */
    static const CapkitRect whole;
    Buffer b;
    ksn_payload_init(&b);
    /* The id stays 0 when the rectangle cannot be encoded. The Buffer is initialised before this
       step and destroyed after it on both paths, a pattern the other Buffer-built requests repeat. */
    uint32_t id = ksn_put_rect(&b, region ? region : &whole) ? async_with(c, KSN_REQ_SET_REGION, &b) : 0;
    buffer_destroy(&b);
    return id;
}

/* Shared by the requests answered with a single 32-bit value. user must point to a uint32_t, which
   the void pointer keeps the compiler from checking. */
static int u32_reply(void *user, Stream *payload, uint32_t length)
{
    return ksn_decode_u32(payload, length, user);
}

int ksn_client_query_value4(KSNClient *c, uint32_t value, uint32_t *answer)
{
    /* The reply is decoded into a local and copied out only on success, so a failed request leaves
       *answer as it was. A null answer is accepted and the value is dropped. */
    uint32_t v = 0;
    Buffer b;
    ksn_payload_init(&b);
    int ok = ksn_put_u32(&b, value) && request_with(c, KSN_REQ_QUERY_VALUE4, &b, u32_reply, &v);
    buffer_destroy(&b);
    if (ok && answer)
        *answer = v;
    return ok;
}

int ksn_client_query_value5(KSNClient *c, uint32_t *answer)
{
    uint32_t v = 0;
    int ok = request_with(c, KSN_REQ_QUERY_VALUE5, NULL, u32_reply, &v);
    if (ok && answer)
        *answer = v;
    return ok;
}

/* Travels through the one user pointer in both directions: state_required goes in to the decoder,
   mode and state come back out. */
typedef struct ModeState {
    bool state_required;
    CapkitMode mode;
    uint8_t state;
} ModeState;

static int mode_state_reply(void *user, Stream *payload, uint32_t length)
{
    ModeState *m = user;
    return ksn_decode_mode_state(payload, length, m->state_required, &m->mode, &m->state);
}

static int mode_state_request(KSNClient *c, uint32_t type, bool state_required, CapkitMode *mode,
                              uint8_t *state)
{
    /* state starts from the caller's byte, so if the decoder leaves it unwritten the copy below
       puts the same value back instead of 0. A non-null state must therefore point to an
       initialised byte. mode is not named here and starts zeroed. */
    ModeState m = {.state_required = state_required, .state = state ? *state : 0};
    int ok = request_with(c, type, NULL, mode_state_reply, &m);
    if (ok && mode)
        *mode = m.mode;
    if (ok && state)
        *state = m.state;
    return ok;
}

int ksn_client_query_value6(KSNClient *c, CapkitMode *mode, uint8_t *state)
{
    return mode_state_request(c, KSN_REQ_QUERY_VALUE6, true, mode, state);
}

int ksn_client_get_video_mode(KSNClient *c, CapkitMode *mode, uint8_t *state)
{
    return mode_state_request(c, KSN_REQ_GET_VIDEO_MODE, true, mode, state);
}

int ksn_client_detect_video_mode(KSNClient *c, CapkitMode *mode, uint8_t *state)
{
    /* Passes false where the two requests above pass true: the decoder is told that the state byte
       is not required in this answer. */
    return mode_state_request(c, KSN_REQ_DETECT_VIDEO_MODE, false, mode, state);
}

int ksn_client_stop_stream(KSNClient *c)
{
    return request_with(c, KSN_REQ_STOP_STREAM, NULL, NULL, NULL);
}

uint32_t ksn_client_stop_stream_async(KSNClient *c)
{
    return async_with(c, KSN_REQ_STOP_STREAM, NULL);
}

typedef struct StartReply {
    uint8_t status;
    CapkitMode mode;
    uint8_t state;
} StartReply;

static int start_reply(void *user, Stream *payload, uint32_t length)
{
    StartReply *s = user;
    return ksn_decode_start(payload, length, &s->status, &s->mode, &s->state);
}

/* The return value and *status are separate results: the first tells whether the request and its
   decoding succeeded, the second is the grabber's own byte, passed on without being judged here. A
   caller needs to look at both. Each output may be null. */
int ksn_client_start_stream(KSNClient *c, uint32_t format, uint8_t *status, CapkitMode *mode,
                            uint8_t *state)
{
    StartReply s = {0};
    Buffer b;
    ksn_payload_init(&b);
    int ok = ksn_put_u32(&b, format) && request_with(c, KSN_REQ_START_STREAM, &b, start_reply, &s);
    buffer_destroy(&b);
    if (ok) {
        if (status)
            *status = s.status;
        if (mode)
            *mode = s.mode;
        if (state)
            *state = s.state;
    }
    return ok;
}

/* user is the caller's own frame, not a local copy, so the decoder writes straight into it.
   Nothing here restores the frame when the request fails, so its contents should be used only
   after success. */
static int grab_reply(void *user, Stream *payload, uint32_t length)
{
    return ksn_decode_grab(payload, length, user);
}

/* The format is sent with two bits cleared: 0x00300005 goes out as 0x00000005. A null crop becomes
   an all-zero rectangle, and a null frame is refused before anything is encoded. */
int ksn_client_grab_frame(KSNClient *c, uint32_t format, const CapkitRect *crop, CapkitFrame *frame)
{
    static const CapkitRect whole;
    if (!frame)
        return 0;
    Buffer b;
    ksn_payload_init(&b);
    /* The grabber never rotates: bits 20 and 21 stay ours. */
    int ok = ksn_put_u32(&b, format & ~0x00300000u) && ksn_put_rect(&b, crop ? crop : &whole) &&
             request_with(c, KSN_REQ_GRAB_FRAME, &b, grab_reply, frame);
    buffer_destroy(&b);
    return ok;
}

/* ---- Parameters, serial, product ------------------------------------- */

typedef struct ParamsReply {
    CapkitGrabParams params;
    CapkitGrabParamsEx extended;
} ParamsReply;

static int params_reply(void *user, Stream *payload, uint32_t length)
{
    ParamsReply *p = user;
    return ksn_decode_params(payload, length, &p->params, &p->extended);
}

int ksn_client_get_params(KSNClient *c, CapkitGrabParams *params, CapkitGrabParamsEx *extended)
{
    /* Both outputs are cleared before the request, so a failure leaves them zeroed. This differs
       from the value queries above, which leave the caller's data alone when they fail. */
    if (params)
        memset(params, 0, sizeof(*params));
    if (extended)
        memset(extended, 0, sizeof(*extended));
    ParamsReply p;
    memset(&p, 0, sizeof(p));
    int ok = request_with(c, KSN_REQ_GET_PARAMS, NULL, params_reply, &p);
    if (ok && params)
        *params = p.params;
    if (ok && extended)
        *extended = p.extended;
    return ok;
}

int ksn_client_set_params(KSNClient *c, const CapkitGrabParams *params)
{
    if (!params)
        return 0;
    Buffer b;
    ksn_payload_init(&b);
    int ok = ksn_put_params_request(&b, params) && request_with(c, KSN_REQ_SET_PARAMS, &b, NULL, NULL);
    buffer_destroy(&b);
    return ok;
}

static int serial_reply(void *user, Stream *payload, uint32_t length)
{
    return ksn_decode_serial(payload, length, user);
}

int ksn_client_get_serial(KSNClient *c, char serial[KSN_SERIAL_SIZE + 1])
{
    /* Left uninitialised because it is read only after success, when all 33 bytes (32 and the
       terminator) are copied. A null serial returns 0 without sending a request. */
    char s[KSN_SERIAL_SIZE + 1];
    int ok = serial && request_with(c, KSN_REQ_GET_SERIAL, NULL, serial_reply, s);
    if (ok)
        memcpy(serial, s, sizeof(s));
    return ok;
}

int ksn_client_get_product_id(KSNClient *c, uint32_t *product_id)
{
    uint32_t v = 0;
    int ok = request_with(c, KSN_REQ_GET_PRODUCT_ID, NULL, u32_reply, &v);
    if (ok && product_id)
        *product_id = v;
    return ok;
}

int ksn_client_set_max_rate(KSNClient *c, double rate, double *in_effect)
{
    uint32_t v = 0;
    Buffer b;
    ksn_payload_init(&b);
    int ok = ksn_put_u32(&b, ksn_rate_to_wire(rate)) &&
             request_with(c, KSN_REQ_SET_MAX_RATE, &b, u32_reply, &v);
    buffer_destroy(&b);
    /* Reports the value from the grabber's reply, converted back from its wire form, rather than
       the rate that was asked for. */
    if (ok && in_effect)
        *in_effect = ksn_rate_from_wire(v);
    return ok;
}

int ksn_client_keep_alive(KSNClient *c)
{
    return request_with(c, KSN_REQ_KEEP_ALIVE, NULL, NULL, NULL);
}

uint32_t ksn_client_keep_alive_async(KSNClient *c)
{
    return async_with(c, KSN_REQ_KEEP_ALIVE, NULL);
}

/* Success only says that an answer was decoded. Whether access is granted is in *state, to be
   compared with the KSN_AUTH_STATE constants. */
int ksn_client_authorisation_state(KSNClient *c, uint32_t *state)
{
    uint32_t v = 0;
    int ok = request_with(c, KSN_REQ_AUTH_STATE, NULL, u32_reply, &v);
    if (ok && state)
        *state = v;
    return ok;
}

/* ---- Properties -------------------------------------------------------- */

typedef struct PropertyReply {
    /* Chosen from the property id before the request is sent. The reply handler uses it both to
       check the type code and to decode the value. */
    const CapkitPropertyCodec *codec;
    CapkitPropertyValue value;
} PropertyReply;

/* Status byte, type code, encoded value; a value of another type is left
 * as it was. */
static int get_property_reply(void *user, Stream *payload, uint32_t length)
{
    PropertyReply *p = user;
    /* Each byte is read only when length covers it, and -1 marks a missing one. An empty reply
       fails on status; a one-byte reply with status 0 fails on the type. */
    int status = length >= 1 ? stream_getc(payload) : -1;
    int type = length >= 2 ? stream_getc(payload) : -1;
    if (status != 0 || type < 0)
        return 0;
    /* Counts as success although nothing is decoded: the caller gets 1 and finds its value
       unchanged. */
    if (type != p->codec->type)
        return 1;
    /* Decoding works on a copy, so a codec that fails halfway cannot leave p->value partly
       overwritten. */
    CapkitPropertyValue v = p->value;
    /* length - 2 cannot wrap, because a type of 0 or more was read only if length was at least 2.
       A 6-byte reply leaves 4 bytes for the codec. */
    if (!p->codec->read(payload, &v, length - 2))
        return 0;
    p->value = v;
    return 1;
}

/* id, type code and encoded value into area; the length, 0 when the
 * encoder refused the value. */
static size_t encode_property(uint8_t *area, size_t size, uint32_t id,
                              const CapkitPropertyCodec *codec, const CapkitPropertyValue *value)
{
    Stream *s = stream_open_memout_fixed(area, size);
    if (!s)
        return 0;
    /* The id takes 4 bytes and the type code 1, so a value of 4 bytes gives a length of 9. A
       successful result is at least 5, which leaves 0 free to mean failure. */
    bool ok = stream_write_be32(s, id) && stream_write_byte(s, codec->type) &&
              codec->write(s, value) >= 0;
    /* The size has to be taken while the stream still exists, before the delete below. */
    size_t n = ok ? (size_t)memstream_size(s) : 0;
    stream_delete(s);
    return n;
}

int ksn_client_get_property(KSNClient *c, CapkitProperty *property)
{
    if (!c || !property)
        return 0;
    const CapkitPropertyCodec *codec = capkit_property_codec(property->id);
    if (!codec)
        return 0;
    /* The value starts as the caller's own, so a reply of another type copies the same value back
       at the end. */
    PropertyReply p = {.codec = codec, .value = property->value};
    int ok;
    /* Property 14 asks with its argument (the table index) when it encodes. */
    uint8_t area[4 + 1 + CAPKIT_PROPERTY_VALUE_SIZE]; /* the value in at most 256 bytes */
    /* 0 covers two cases: any other property, and a table entry whose value could not be encoded.
       Both fall through to the plain request, which carries only the id. */
    size_t n = property->id == CAPKIT_PROPERTY_MODE_TABLE_ENTRY
                   ? encode_property(area, sizeof(area), property->id, codec, &property->value)
                   : 0;
    if (n > 0) {
        ok = ksn_client_request(c, KSN_REQ_GET_PROPERTY_ARG, area, n, get_property_reply, &p);
    } else {
        Buffer b;
        ksn_payload_init(&b);
        ok = ksn_put_u32(&b, property->id) &&
             request_with(c, KSN_REQ_GET_PROPERTY, &b, get_property_reply, &p);
        buffer_destroy(&b);
    }
    if (ok)
        property->value = p.value;
    return ok;
}

static int status_byte_reply(void *user, Stream *payload, uint32_t length)
{
    (void)user;
    /* Only the first byte decides: 0 is success, while any other status or an empty reply is
       failure. Bytes after it are not read. */
    return length >= 1 && stream_getc(payload) == 0;
}

int ksn_client_set_property(KSNClient *c, const CapkitProperty *property)
{
    if (!c || !property)
        return 0;
    const CapkitPropertyCodec *codec = capkit_property_codec(property->id);
    if (!codec)
        return 0;
    uint8_t area[4 + 1 + CAPKIT_PROPERTY_VALUE_SIZE]; /* 261 */
    /* A value that cannot be encoded ends the call here, unlike in ksn_client_get_property, which
       can still ask by id alone. */
    size_t n = encode_property(area, sizeof(area), property->id, codec, &property->value);
    if (n == 0)
        return 0;
    return ksn_client_request(c, KSN_REQ_SET_PROPERTY, area, n, status_byte_reply, NULL);
}

/* ---- Mode table, PS/2, text ------------------------------------------- */

static int mode_entries_reply(void *user, Stream *payload, uint32_t length)
{
    return ksn_decode_mode_entries(payload, length, user);
}

int ksn_client_get_mode_entries(KSNClient *c, Vector *entries)
{
    /* The decoder fills the caller's Vector directly, and nothing here empties or restores it if
       the request fails. A null entries returns 0 without sending. */
    return entries && request_with(c, KSN_REQ_GET_MODE_TABLE, NULL, mode_entries_reply, entries);
}

int ksn_client_set_mode_entries(KSNClient *c, const CapkitModeEntry *const *entries, size_t count)
{
    /* A count of 0 is allowed, even with null entries, and sends the request with an empty
       payload. At 24 bytes an entry, the limit of 4096 makes 98304 bytes, well under KSN_BODY_MAX. */
    if (count > KSN_MODE_ENTRIES_MAX || (count > 0 && !entries))
        return 0;
    Buffer b;
    ksn_payload_init(&b);
    int ok = 1;
    /* Stops at the first entry that cannot be added, and the request is then skipped, so a partly
       built table is never sent. */
    for (size_t i = 0; i < count && ok; i++)
        ok = ksn_put_mode_entry(&b, entries[i]);
    ok = ok && request_with(c, KSN_REQ_SET_MODE_TABLE, &b, NULL, NULL);
    buffer_destroy(&b);
    return ok;
}

uint32_t ksn_client_send_ps2(KSNClient *c, const CapkitPs2 *record)
{
    /* The count comes from the caller's record: never past its data. */
    if (!record || record->count > sizeof(record->data))
        return 0;
    Buffer b;
    ksn_payload_init(&b);
    /* The code goes first, then exactly count bytes of data. If either cannot be added, no request
       is made and the id is 0. */
    uint32_t id = ksn_put_u16(&b, record->code) && ksn_put_bytes(&b, record->data, record->count)
                      ? async_with(c, KSN_REQ_SEND_PS2, &b)
                      : 0;
    buffer_destroy(&b);
    return id;
}

static int text_reply(void *user, Stream *payload, uint32_t length)
{
    return ksn_decode_text(payload, length, user);
}

int ksn_client_get_text(KSNClient *c, char **text)
{
    /* Receives the pointer stored by the decoder. On success it is handed to the caller without
       being copied or freed here; on failure *text is not written. */
    char *t = NULL;
    if (!text || !request_with(c, KSN_REQ_GET_TEXT, NULL, text_reply, &t))
        return 0;
    *text = t;
    return 1;
}

int ksn_client_set_text(KSNClient *c, const char *text)
{
    /* Scanning one byte past the limit is enough to tell a text that fits from one that does not:
       65536 characters pass, while 65537 or more give 65537 and are refused. A null text is sent
       as an empty payload, and the terminator is never counted. */
    size_t n = text ? strnlen(text, KSN_TEXT_MAX + 1) : 0;
    if (n > KSN_TEXT_MAX)
        return 0;
    return ksn_client_request(c, KSN_REQ_SET_TEXT, text, n, NULL, NULL);
}

/* ---- Audio and names --------------------------------------------------- */

static int audio_formats_reply(void *user, Stream *payload, uint32_t length)
{
    return ksn_decode_audio_formats(payload, length, user);
}

int ksn_client_get_audio_formats(KSNClient *c, Vector *formats)
{
    return formats && request_with(c, KSN_REQ_GET_AUDIO_FORMATS, NULL, audio_formats_reply, formats);
}

typedef struct AudioReply {
    uint8_t value;
    KsnAudioFormat format;
} AudioReply;

static int audio_reply(void *user, Stream *payload, uint32_t length)
{
    AudioReply *a = user;
    return ksn_decode_audio_reply(payload, length, &a->value, &a->format);
}

/* Initialises the Buffer itself, before any step that can fail, so both callers must destroy it
   even when this returns false. The on value precedes the format in the payload. */
static bool audio_payload(Buffer *b, uint32_t on, const KsnAudioFormat *format)
{
    ksn_payload_init(b);
    return ksn_put_u32(b, on) && ksn_put_audio_format(b, format);
}

int ksn_client_set_audio_format(KSNClient *c, uint32_t on, const KsnAudioFormat *format,
                                uint8_t *value, KsnAudioFormat *answer)
{
    AudioReply a;
    memset(&a, 0, sizeof(a));
    Buffer b;
    /* The answer has its own format record, kept apart from the one sent, so format and answer may
       point to the same record: format is encoded before answer is written. */
    int ok = audio_payload(&b, on, format) &&
             request_with(c, KSN_REQ_SET_AUDIO_FORMAT, &b, audio_reply, &a);
    buffer_destroy(&b);
    if (ok && value)
        *value = a.value;
    if (ok && answer)
        *answer = a.format;
    return ok;
}

uint32_t ksn_client_set_audio_format_async(KSNClient *c, uint32_t on, const KsnAudioFormat *format)
{
    Buffer b;
    /* Sends the same payload as the call above, but the value and format in the answer are not
       returned. A caller that needs them must use the synchronous form. */
    uint32_t id = audio_payload(&b, on, format) ? async_with(c, KSN_REQ_SET_AUDIO_FORMAT, &b) : 0;
    buffer_destroy(&b);
    return id;
}

int ksn_client_stop_audio(KSNClient *c)
{
    return request_with(c, KSN_REQ_STOP_AUDIO, NULL, NULL, NULL);
}

uint32_t ksn_client_stop_audio_async(KSNClient *c)
{
    return async_with(c, KSN_REQ_STOP_AUDIO, NULL);
}

static int name_list_reply(void *user, Stream *payload, uint32_t length)
{
    return ksn_decode_name_list(payload, length, user);
}

int ksn_client_get_name_list(KSNClient *c, Vector *entries)
{
    /* As with the other lists, a null Vector is refused before sending, and the decoder works
       directly on the caller's one. */
    return entries && request_with(c, KSN_REQ_GET_NAME_LIST, NULL, name_list_reply, entries);
}
