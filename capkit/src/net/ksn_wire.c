/* The network grabber protocol's bytes: the message reader and writers, the
 * record codecs and the reply payload decoders. Everything that a grabber's
 * bytes reach is here, so one fuzz target covers it. */
#include <string.h>

#include "clib/md5.h"
#include "clib/mem.h"
#include "kslcom.h"
#include "ksn_wire.h"

/* ---- Message reader --------------------------------------------------- */

static uint32_t be32_at(const uint8_t *p)
{
    /* The cast comes before the shift because a byte promotes to a signed int, where a value of
       0x80 or more shifted by 24 would overflow. The bytes 00 00 01 2C give 0x100 + 0x2C = 300 on
       a host of either byte order. */
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

static void put_be32_at(uint8_t *p, uint32_t v)
{
    p[0] = (uint8_t)(v >> 24);
    p[1] = (uint8_t)(v >> 16);
    p[2] = (uint8_t)(v >> 8);
    p[3] = (uint8_t)v;
}

/* The byte stays in an int until a negative result, which means that none could be read, is ruled
   out; on failure *v keeps its old value. */
static bool read_u8(Stream *s, uint8_t *v)
{
    int c = stream_getc(s);
    if (c < 0)
        return false;
    *v = (uint8_t)c;
    return true;
}

/* One body through the window; 1 to go on, else the KSN_READ_ reason. */
static int dispatch_body(Stream *window, uint32_t kind, uint32_t length,
                         const KsnDispatch *d, void *user)
{
    uint32_t a, b;
    uint8_t status;
    int ok = 1;
    switch (kind) {
    case KSN_KIND_REQUEST:
        /* length covers the whole body and the handler gets what follows the fixed part, here two
           32-bit words: a body of 20 bytes leaves a payload of 12. Checking first keeps the
           subtraction below from wrapping to a huge payload length; the other kinds do the same. */
        if (length < KSN_REQUEST_FIXED)
            return -KSN_READ_MALFORMED;
        if (!stream_read_be32(window, &a) || !stream_read_be32(window, &b))
            return -KSN_READ_END;
        if (d->request)
            ok = d->request(user, a, b, length - KSN_REQUEST_FIXED, window);
        break;
    case KSN_KIND_REPLY:
        if (length < KSN_REPLY_FIXED)
            return -KSN_READ_MALFORMED;
        if (!stream_read_be32(window, &a) || !read_u8(window, &status))
            return -KSN_READ_END;
        if (d->reply)
            ok = d->reply(user, a, status, length - KSN_REPLY_FIXED, window);
        break;
    case KSN_KIND_NOTIFICATION:
        if (length < KSN_NOTIFICATION_FIXED)
            return -KSN_READ_MALFORMED;
        if (!stream_read_be32(window, &a))
            return -KSN_READ_END;
        if (d->notification)
            ok = d->notification(user, a, length - KSN_NOTIFICATION_FIXED, window);
        break;
    default:
        break;
    }
    /* ok starts at 1, so an unknown kind or a missing handler counts as handled, and its unread
       bytes are left to the caller's skip. */
    return ok ? 1 : -KSN_READ_HANDLER_FAILED;
}

int ksn_read_messages(Stream *input, const KsnDispatch *dispatch, void *user)
{
    /* A null dispatch becomes one without handlers, so the loop below can test its members freely
       and still walks through the messages, dropping their bodies. */
    static const KsnDispatch none = {0};
    if (!dispatch)
        dispatch = &none;
    /* One window serves the whole connection: it opens with a limit of 0 and is given each body's
       length by a reset. Handlers get this window and not input, so reading too much cannot eat
       into the next header. The loop is left by break, not return, so that the window is deleted
       on every way out. */
    Stream *window = stream_open_limited(input, 0);
    if (!window)
        return KSN_READ_NO_MEMORY;
    int why = KSN_READ_END;
    for (;;) {
        uint8_t header[KSN_HEADER_SIZE];
        /* Between messages a grabber may be silent for as long as it likes;
         * from a message's first byte its end is due. */
        if (!stream_read_all(input, header, 1))
            break;
        if (dispatch->begun)
            dispatch->begun(user);
        if (!stream_read_all(input, header + 1, sizeof(header) - 1))
            break;
        uint32_t length = be32_at(header);
        uint32_t kind = be32_at(header + 4);
        /* The limit is tested before the kind is looked at. Otherwise an unknown kind with a
           length near 4 GiB would keep the reader skipping bytes for a very long time. */
        if (length > KSN_BODY_MAX) {
            why = KSN_READ_OVERSIZED;
            break;
        }
        stream_limited_reset(window, length);
        window->pushback_count = 0; /* nothing a handler pushed back outlives its message */
        int r = dispatch_body(window, kind, length, dispatch, user);
        if (r < 0) {
            why = -r;
            break;
        }
        /* What the handler left is drained so that input stands at the next header; without this,
           payload bytes would be taken for a length and a kind. ended follows the skip, so a
           message that is cut short or whose handler fails gets begun but no ended. */
        if (!stream_limited_skip_rest(window))
            break;
        if (dispatch->ended)
            dispatch->ended(user);
    }
    stream_delete(window);
    return why;
}

/* ---- Message writers -------------------------------------------------- */

static bool write_message(Stream *out, uint32_t kind, const uint8_t *fixed, size_t fixed_length,
                          const void *payload, size_t length)
{
    /* The limit is written as a subtraction from the constant because fixed_length + length could
       wrap for a huge length and pass the test. A null payload is accepted when length is 0. */
    if (!out || (length > 0 && !payload) || length > KSN_BODY_MAX - fixed_length)
        return false;
    size_t body = fixed_length + length;
    size_t total = KSN_HEADER_SIZE + body;
    uint8_t stack_area[512];
    /* A message of up to 512 bytes, header included, is put together on the stack; a longer one
       needs the heap. The pointer comparison after the write tells which case it was, so only a
       heap area is freed. */
    uint8_t *m = total <= sizeof(stack_area) ? stack_area : mem_alloc(total);
    if (!m)
        return false;
    put_be32_at(m, (uint32_t)body);
    put_be32_at(m + 4, kind);
    memcpy(m + KSN_HEADER_SIZE, fixed, fixed_length);
    if (length > 0)
        memcpy(m + KSN_HEADER_SIZE + fixed_length, payload, length);
    /* One write: the message never leaves in pieces that wait on each other. */
    bool ok = stream_write_all(out, m, (int64_t)total);
    if (m != stack_area)
        mem_free(m);
    return ok;
}

bool ksn_write_request(Stream *out, uint32_t id, uint32_t type, const void *payload, size_t length)
{
    uint8_t fixed[KSN_REQUEST_FIXED];
    put_be32_at(fixed, id);
    put_be32_at(fixed + 4, type);
    return write_message(out, KSN_KIND_REQUEST, fixed, sizeof(fixed), payload, length);
}

bool ksn_write_reply(Stream *out, uint32_t id, uint8_t status, const void *payload, size_t length)
{
    uint8_t fixed[KSN_REPLY_FIXED];
    put_be32_at(fixed, id);
    /* The status is the single byte after the 4-byte id, so the payload of a reply starts at an
       odd offset. That is why the parts are placed by byte writes and memcpy and not through a
       struct. */
    fixed[4] = status;
    return write_message(out, KSN_KIND_REPLY, fixed, sizeof(fixed), payload, length);
}

bool ksn_write_notification(Stream *out, uint32_t type, const void *payload, size_t length)
{
    uint8_t fixed[KSN_NOTIFICATION_FIXED];
    put_be32_at(fixed, type);
    return write_message(out, KSN_KIND_NOTIFICATION, fixed, sizeof(fixed), payload, length);
}

/* ---- Payload building ------------------------------------------------- */

void ksn_payload_init(Buffer *payload)
{
    buffer_init(payload);
    /* The order set here makes the 16-bit and 32-bit writers below produce network order. They do
       not set it themselves, so a Buffer has to pass through this function before they are used on
       it. */
    payload->byte_order = BYTE_ORDER_BIG;
}

bool ksn_put_u8(Buffer *payload, uint8_t value)
{
    /* The cast changes the type the Buffer call wants, not the bits: 200 is passed as -56 and
       stored as 0xC8. The 16-bit and 32-bit writers rely on the same conversion. */
    return buffer_put_i8(payload, (int8_t)value);
}

bool ksn_put_u16(Buffer *payload, uint16_t value)
{
    return buffer_put_i16(payload, (int16_t)value);
}

bool ksn_put_u32(Buffer *payload, uint32_t value)
{
    return buffer_put_i32(payload, (int32_t)value);
}

bool ksn_put_bytes(Buffer *payload, const void *bytes, size_t n)
{
    /* Nothing to add is a success and leaves the Buffer alone, so bytes may be null when n is 0. */
    return n == 0 || buffer_put(payload, bytes, n, 1) == n;
}

bool ksn_put_video_mode(Buffer *payload, const CapkitMode *mode)
{
    /* The chain stops at the first failed write, which can leave part of a record in the Buffer;
       after a false result the payload must not be sent. Signed fields travel as their 32-bit
       pattern, -1 as 0xFFFFFFFF, and read_i32 turns them back. */
    return ksn_put_u32(payload, (uint32_t)mode->width) &&
           ksn_put_u32(payload, (uint32_t)mode->height) && ksn_put_u32(payload, (uint32_t)mode->rate);
}

bool ksn_put_rect(Buffer *payload, const CapkitRect *rect)
{
    return ksn_put_u32(payload, (uint32_t)rect->x) && ksn_put_u32(payload, (uint32_t)rect->y) &&
           ksn_put_u32(payload, (uint32_t)rect->width) && ksn_put_u32(payload, (uint32_t)rect->height);
}

bool ksn_put_frame_header(Buffer *payload, const KsnFrameHeader *header)
{
    return ksn_put_u32(payload, header->format) && ksn_put_video_mode(payload, &header->mode) &&
           ksn_put_rect(payload, &header->crop);
}

bool ksn_put_audio_format(Buffer *payload, const KsnAudioFormat *format)
{
    /* The second 16-bit value counts the bytes after it: none for the absent format, and 1 + 1 + 2
       + 4 = 8 for PCM. The kind and length members of the given format are not consulted, so a
       caller need not fill them. */
    if (!format)
        return ksn_put_u16(payload, KSN_AUDIO_KIND_NONE) && ksn_put_u16(payload, 0);
    return ksn_put_u16(payload, KSN_AUDIO_KIND_PCM) && ksn_put_u16(payload, 8) &&
           ksn_put_u8(payload, format->channels) && ksn_put_u8(payload, format->byte_order) &&
           ksn_put_u16(payload, format->sample_size) && ksn_put_u32(payload, format->rate);
}

bool ksn_put_mode_entry(Buffer *payload, const CapkitModeEntry *entry)
{
    /* A static object starts as zeros, so an absent entry takes the same path as a real one and
       has the same size: 4 + 2 + 6 + 2 + 6 + 4 = 24 bytes. The reply decoder depends on that fixed
       size to count entries. */
    static const CapkitModeEntry absent;
    const CapkitModeEntry *e = entry ? entry : &absent;
    bool ok = ksn_put_u32(payload, e->frequency) && ksn_put_u16(payload, e->width);
    for (int i = 0; i < 3; i++)
        ok = ok && ksn_put_u16(payload, e->h_timing[i]);
    ok = ok && ksn_put_u16(payload, e->height);
    for (int i = 0; i < 3; i++)
        ok = ok && ksn_put_u16(payload, e->v_timing[i]);
    return ok && ksn_put_u32(payload, e->flags);
}

/* The grab-parameter record seen as fields: C1, C2 (32-bit), B1..B7
 * (bytes 8 to 14), C3..C6 (32-bit, from byte 16); host order. */
static const uint8_t c_offsets[6] = {0, 4, 16, 20, 24, 28};
/* Seven bytes from here end at byte 14. Byte 15 belongs to no field: it is not sent, and the
   readers leave it 0. */
#define B_OFFSET 8

static uint32_t c_field(const CapkitGrabParams *p, int i)
{
    uint32_t v;
    /* memcpy reads the field without needing the byte array to be aligned for a uint32_t. The
       value is in host order here; turning it into wire order is left to ksn_put_u32. */
    memcpy(&v, p->bytes + c_offsets[i], sizeof(v));
    return v;
}

static void set_c_field(CapkitGrabParams *p, int i, uint32_t v)
{
    memcpy(p->bytes + c_offsets[i], &v, sizeof(v));
}

/* The wire groups fields by width, not by their place in the record: six 32-bit values, then the
   seven single bytes widened to 16 bits, 24 + 14 = 38 bytes in all. ksn_read_params_request has to
   keep the same order. After a failed write, ok turns the remaining rounds into no-ops. */
bool ksn_put_params_request(Buffer *payload, const CapkitGrabParams *params)
{
    bool ok = true;
    for (int i = 0; i < 6; i++)
        ok = ok && ksn_put_u32(payload, c_field(params, i));
    for (int i = 0; i < 7; i++)
        ok = ok && ksn_put_u16(payload, params->bytes[B_OFFSET + i]);
    return ok;
}

/* The reply to request 10: which field each wire value fills. Entries
 * 'C' n, 'B' n (n from 1), 'L' n and 'M' n. */
typedef struct ParamSlot {
    /* The letter selects the array and n the element, counted from 1, so param_get and param_set
       subtract 1 before indexing. An n of 0 in the tables would index before the array. */
    char field;
    uint8_t n;
} ParamSlot;

/* Table order is wire order, and both ksn_put_params_reply and ksn_decode_params walk these two
   tables, so the two directions stay in step. The 27 slots name every field once (2 L, 6 C, 12 M,
   7 B) and take 14 * 4 + 13 * 2 = 82 bytes. Moving an entry changes the protocol. */
static const ParamSlot params_words[14] = {
    {'L', 1}, {'L', 2}, {'C', 1}, {'M', 1}, {'M', 2},  {'C', 2}, {'M', 9},
    {'M', 10}, {'C', 3}, {'M', 11}, {'M', 12}, {'C', 4}, {'C', 5}, {'C', 6},
};
static const ParamSlot params_halves[13] = {
    {'M', 3}, {'M', 4}, {'B', 1}, {'M', 7}, {'M', 8}, {'B', 2}, {'B', 3},
    {'B', 4}, {'M', 5}, {'M', 6}, {'B', 5}, {'B', 6}, {'B', 7},
};

static uint32_t param_get(const ParamSlot *s, const CapkitGrabParams *p, const CapkitGrabParamsEx *x)
{
    switch (s->field) {
    case 'C':
        return c_field(p, s->n - 1);
    case 'B':
        return p->bytes[B_OFFSET + s->n - 1];
    case 'L':
        return x->words[s->n - 1];
    default:
        return x->values[s->n - 1];
    }
}

/* Wider wire values keep their low bits in narrower fields. */
static void param_set(const ParamSlot *s, CapkitGrabParams *p, CapkitGrabParamsEx *x, uint32_t v)
{
    switch (s->field) {
    case 'C':
        set_c_field(p, s->n - 1, v);
        break;
    case 'B':
        p->bytes[B_OFFSET + s->n - 1] = (uint8_t)v;
        break;
    case 'L':
        x->words[s->n - 1] = v;
        break;
    default:
        /* Six of the M fields come from the 32-bit table but are stored in 16 bits: 0x00012345 is
           kept as 0x2345. */
        x->values[s->n - 1] = (uint16_t)v;
        break;
    }
}

bool ksn_put_params_reply(Buffer *payload, const CapkitGrabParams *params,
                          const CapkitGrabParamsEx *extended)
{
    bool ok = true;
    for (int i = 0; i < 14; i++)
        ok = ok && ksn_put_u32(payload, param_get(&params_words[i], params, extended));
    for (int i = 0; i < 13; i++)
        ok = ok && ksn_put_u16(payload, (uint16_t)param_get(&params_halves[i], params, extended));
    return ok;
}

bool ksn_put_name_entry(Buffer *payload, const KsnNameEntry *entry)
{
    bool ok = true;
    for (int i = 0; i < 3; i++)
        ok = ok && ksn_put_u32(payload, entry->values[i]);
    /* The length is bounded, so a name that fills its array without a terminator is still written
       correctly; the zero byte is added separately below. An entry with an empty name takes 12 + 1
       + 2 + 2 + 4 = 21 bytes, the figure ksn_decode_name_list uses. */
    size_t n = strnlen(entry->name, KSN_NAME_MAX);
    return ok && ksn_put_bytes(payload, entry->name, n) && ksn_put_u8(payload, 0) &&
           ksn_put_u16(payload, entry->kind) && ksn_put_u16(payload, entry->extra) &&
           ksn_put_u32(payload, entry->last);
}

/* ---- Record readers --------------------------------------------------- */

static bool read_i32(Stream *s, int32_t *v)
{
    uint32_t u;
    if (!stream_read_be32(s, &u))
        return false;
    *v = (int32_t)u;
    return true;
}

bool ksn_read_video_mode(Stream *payload, CapkitMode *mode)
{
    /* The record is read into a local and copied out once complete, so a payload that ends midway
       leaves the caller's record as it was. The readers below follow the same pattern. */
    CapkitMode m;
    if (!read_i32(payload, &m.width) || !read_i32(payload, &m.height) || !read_i32(payload, &m.rate))
        return false;
    *mode = m;
    return true;
}

bool ksn_read_rect(Stream *payload, CapkitRect *rect)
{
    CapkitRect r;
    if (!read_i32(payload, &r.x) || !read_i32(payload, &r.y) || !read_i32(payload, &r.width) ||
        !read_i32(payload, &r.height))
        return false;
    *rect = r;
    return true;
}

bool ksn_read_frame_header(Stream *payload, KsnFrameHeader *header)
{
    KsnFrameHeader h;
    if (!stream_read_be32(payload, &h.format) || !ksn_read_video_mode(payload, &h.mode) ||
        !ksn_read_rect(payload, &h.crop))
        return false;
    *header = h;
    return true;
}

bool ksn_read_mode_entry(Stream *payload, CapkitModeEntry *entry)
{
    CapkitModeEntry e;
    bool ok = stream_read_be32(payload, &e.frequency) && stream_read_be16(payload, &e.width);
    for (int i = 0; i < 3; i++)
        ok = ok && stream_read_be16(payload, &e.h_timing[i]);
    ok = ok && stream_read_be16(payload, &e.height);
    for (int i = 0; i < 3; i++)
        ok = ok && stream_read_be16(payload, &e.v_timing[i]);
    ok = ok && stream_read_be32(payload, &e.flags);
    if (ok)
        *entry = e;
    return ok;
}

bool ksn_read_params_request(Stream *payload, CapkitGrabParams *params)
{
    /* Starting from zeros matters for byte 15, which no wire value fills; otherwise it would hand
       stack contents to the caller. */
    CapkitGrabParams p = {{0}};
    for (int i = 0; i < 6; i++) {
        uint32_t v;
        if (!stream_read_be32(payload, &v))
            return false;
        set_c_field(&p, i, v);
    }
    for (int i = 0; i < 7; i++) {
        uint16_t v;
        if (!stream_read_be16(payload, &v))
            return false;
        /* A byte field arrives as 16 bits and keeps its low 8, so 0x0123 becomes 0x23. */
        p.bytes[B_OFFSET + i] = (uint8_t)v;
    }
    *params = p;
    return true;
}

int ksn_read_audio_format(Stream *payload, uint32_t *left, KsnAudioFormat *format)
{
    uint16_t kind, length;
    /* left is the budget of a list of records, lowered as bytes are consumed. For a PCM record of
       length 12 with 16 bytes left, the 4-byte head leaves 12; 8 bytes are read, 4 skipped, and
       left ends at 0. Checking length against left before going on keeps a record from reaching
       into what follows it. */
    if (*left < 4 || !stream_read_be16(payload, &kind) || !stream_read_be16(payload, &length))
        return -1;
    *left -= 4;
    if (length > *left)
        return -1;
    /* A record of another kind is stepped over by its own length, so the stream stands at its end,
       and the remaining members are zeroed rather than left unset. */
    if (kind != KSN_AUDIO_KIND_PCM) {
        if (!stream_skip_all(payload, length))
            return -1;
        *left -= length;
        memset(format, 0, sizeof(*format));
        format->kind = kind;
        format->length = length;
        return 0;
    }
    KsnAudioFormat f = {.kind = kind, .length = length};
    /* length < 8 is tested first, so the skip count length - 8 cannot go below 0. A longer record
       is accepted and its extra bytes are dropped. */
    if (length < 8 || !read_u8(payload, &f.channels) || !read_u8(payload, &f.byte_order) ||
        !stream_read_be16(payload, &f.sample_size) || !stream_read_be32(payload, &f.rate) ||
        !stream_skip_all(payload, length - 8))
        return -1;
    *left -= length;
    if (f.byte_order != 1 && f.byte_order != 2) {
        kslcom_log(3, "Unexpected PCM byte order %d\n", f.byte_order);
        return -1;
    }
    *format = f;
    return 1;
}

bool ksn_read_hello(Stream *payload, uint32_t length, uint32_t *flags, uint16_t values[3])
{
    uint32_t ignored, f;
    uint16_t v[3];
    uint8_t zero, last;
    /* The first word is consumed to reach the flags, but its value is not used. In the same way
       the final byte must be present, though it is not handed back. */
    if (length < KSN_HELLO_SIZE || !stream_read_be32(payload, &ignored) ||
        !stream_read_be32(payload, &f))
        return false;
    for (int i = 0; i < 3; i++)
        if (!stream_read_be16(payload, &v[i]))
            return false;
    if (!read_u8(payload, &zero) || zero != 0 || !read_u8(payload, &last))
        return false;
    *flags = f;
    memcpy(values, v, sizeof(v));
    return true;
}

/* ---- Reply payloads --------------------------------------------------- */

bool ksn_decode_u32(Stream *payload, uint32_t length, uint32_t *value)
{
    /* Extra bytes beyond the first four are accepted; they stay in the payload unread, and the
       message reader skips them. */
    return length >= 4 && stream_read_be32(payload, value);
}

bool ksn_decode_mode_state(Stream *payload, uint32_t length, bool state_required, CapkitMode *mode,
                           uint8_t *state)
{
    if (length < KSN_VIDEO_MODE_SIZE || (state_required && length <= KSN_VIDEO_MODE_SIZE))
        return false;
    CapkitMode m;
    /* The caller's value is the starting point, so a payload without a state byte writes the same
       state back. *state must therefore be set before the call, even when state_required is true. */
    uint8_t s = *state;
    if (!ksn_read_video_mode(payload, &m) || (length > KSN_VIDEO_MODE_SIZE && !read_u8(payload, &s)))
        return false;
    *mode = m;
    *state = s;
    return true;
}

bool ksn_decode_params(Stream *payload, uint32_t length, CapkitGrabParams *params,
                       CapkitGrabParamsEx *extended)
{
    if (length < KSN_PARAMS_REPLY_SIZE)
        return false;
    CapkitGrabParams p = {{0}};
    CapkitGrabParamsEx x = {{0}, {0}};
    for (int i = 0; i < 14; i++) {
        uint32_t v;
        if (!stream_read_be32(payload, &v))
            return false;
        param_set(&params_words[i], &p, &x, v);
    }
    for (int i = 0; i < 13; i++) {
        uint16_t v;
        if (!stream_read_be16(payload, &v))
            return false;
        param_set(&params_halves[i], &p, &x, v);
    }
    /* Either output may be null. The whole reply is decoded all the same, because the fields of
       both records are interleaved on the wire. */
    if (params)
        *params = p;
    if (extended)
        *extended = x;
    return true;
}

bool ksn_decode_serial(Stream *payload, uint32_t length, char serial[KSN_SERIAL_SIZE + 1])
{
    char text[KSN_SERIAL_SIZE + 1];
    if (length < KSN_SERIAL_SIZE || !stream_read_all(payload, text, KSN_SERIAL_SIZE))
        return false;
    text[KSN_SERIAL_SIZE] = '\0';
    /* The text may fill all 32 bytes without a NUL, hence the terminator set above. Whatever
       follows the first NUL is replaced by zeros: "AB", NUL and leftovers come out as "AB" and 31
       zero bytes, so copies of equal serials are equal byte for byte. */
    size_t n = strnlen(text, KSN_SERIAL_SIZE);
    memcpy(serial, text, n);
    memset(serial + n, 0, KSN_SERIAL_SIZE + 1 - n);
    return true;
}

bool ksn_decode_start(Stream *payload, uint32_t length, uint8_t *status, CapkitMode *mode,
                      uint8_t *state)
{
    /* One status byte, 12 bytes of mode and one state byte make 14. The three outputs are set
       together at the end, or not at all. */
    uint8_t st, ss;
    CapkitMode m;
    if (length < 1 + KSN_VIDEO_MODE_SIZE + 1 || !read_u8(payload, &st) ||
        !ksn_read_video_mode(payload, &m) || !read_u8(payload, &ss))
        return false;
    *status = st;
    *mode = m;
    *state = ss;
    return true;
}

bool ksn_decode_grab(Stream *payload, uint32_t length, CapkitFrame *frame)
{
    KsnFrameHeader h;
    uint32_t grab_status;
    if (length < KSN_GRAB_REPLY_FIXED || !ksn_read_frame_header(payload, &h) ||
        !stream_read_be32(payload, &grab_status))
        return false;
    /* The length check above keeps this from wrapping. The image size is then held against its
       ceiling before any memory is asked for, since it comes from the other side. */
    uint32_t n = length - KSN_GRAB_REPLY_FIXED;
    if (n > KSN_IMAGE_MAX)
        return false;
    frame->format = h.format;
    frame->crop = h.crop;
    frame->mode = h.mode;
    frame->status = (int32_t)grab_status;
    /* length stays 0 until the whole image has arrived, so a caller can tell a frame with only its
       header from one with pixels. A reply without image bytes is a success that carries the mode,
       crop and status. */
    frame->length = 0;
    if (n == 0)
        return true;
    if (frame->data) {
        /* A caller's buffer takes only what fits it. */
        if (n > frame->size) {
            /* The result is still true after a successful skip: the reply was well formed and the
               connection can go on. The caller has to look at status and not at the return value
               alone. */
            frame->status = 3;
            return stream_skip_all(payload, n);
        }
        if (!stream_read_all(payload, frame->data, n)) {
            frame->status = 1;
            return true;
        }
        frame->length = n;
        return true;
    }
    uint8_t *image = mem_alloc(n);
    if (!image)
        return false;
    /* The half-filled buffer is freed and frame->data stays null, so there is nothing for the
       caller to release. The header was good, so the answer is true and status tells of the failed
       image. */
    if (!stream_read_all(payload, image, n)) {
        mem_free(image);
        frame->status = 1;
        return true;
    }
    frame->data = image;
    frame->size = n;
    frame->length = n;
    return true;
}

bool ksn_decode_mode_entries(Stream *payload, uint32_t length, Vector *entries)
{
    /* The payload must be a whole number of entries: at 24 bytes each, 48 bytes give two and 50
       are refused. The count is limited before the reservation and the narrowing to int32_t below. */
    if (length % KSN_MODE_ENTRY_SIZE != 0 || length / KSN_MODE_ENTRY_SIZE > KSN_MODE_ENTRIES_MAX)
        return false;
    uint32_t count = length / KSN_MODE_ENTRY_SIZE;
    if (!vector_reserve(entries, vector_size(entries) + (int32_t)count))
        return false;
    for (uint32_t i = 0; i < count; i++) {
        CapkitModeEntry *e = mem_alloc(sizeof(*e));
        /* An entry belongs to the Vector only once vector_add succeeds; until then it is freed
           here. A failure empties the Vector completely, including elements that were in it before
           the call. */
        if (!e || !ksn_read_mode_entry(payload, e) || !vector_add(entries, e)) {
            mem_free(e);
            vector_clear(entries);
            return false;
        }
    }
    return true;
}

bool ksn_decode_text(Stream *payload, uint32_t length, char **text)
{
    if (length > KSN_TEXT_MAX)
        return false;
    /* The cast widens length before the byte for the terminator is added. */
    char *t = mem_alloc((size_t)length + 1);
    if (!t)
        return false;
    if (!stream_read_all(payload, t, length)) {
        mem_free(t);
        return false;
    }
    t[length] = '\0';
    *text = t;
    return true;
}

bool ksn_decode_audio_formats(Stream *payload, uint32_t length, Vector *formats)
{
    uint32_t left = length;
    while (left > 0) {
        KsnAudioFormat f;
        if (ksn_read_audio_format(payload, &left, &f) != 1)
            break;
        /* A null copy stands for two cases, a list that has reached its ceiling and a failed
           allocation; both clear the list and fail. */
        KsnAudioFormat *copy = vector_size(formats) < (int32_t)KSN_LIST_MAX ? mem_alloc(sizeof(f)) : NULL;
        if (!copy) {
            vector_clear(formats);
            return false;
        }
        *copy = f;
        if (!vector_add_or_free(formats, copy)) {
            vector_clear(formats);
            return false;
        }
    }
    return true;
}

bool ksn_decode_audio_reply(Stream *payload, uint32_t length, uint8_t *value,
                            KsnAudioFormat *format)
{
    uint8_t v;
    if (length < 1 || !read_u8(payload, &v))
        return false;
    uint32_t left = length - 1;
    KsnAudioFormat f;
    /* Only a negative result is a failure: 0, a record of another kind, is passed on with its kind
       and length, so the caller must check kind before using the other members. */
    if (ksn_read_audio_format(payload, &left, &f) < 0)
        return false;
    *value = v;
    *format = f;
    return true;
}

/* 1 an entry, 0 the list ends here, -1 malformed. */
static int read_name_entry(Stream *s, uint32_t *left, KsnNameEntry *e)
{
    /* The clearing also ends the name, since no terminator is stored by the loop below. */
    memset(e, 0, sizeof(*e));
    if (*left < 12)
        return -1;
    for (int i = 0; i < 3; i++)
        if (!stream_read_be32(s, &e->values[i]))
            return -1;
    *left -= 12;
    size_t n = 0;
    for (;;) {
        uint8_t c;
        if (*left == 0 || !read_u8(s, &c))
            return -1;
        (*left)--;
        if (c == 0)
            break;
        /* The test comes after the one for the zero byte, so a name of exactly KSN_NAME_MAX
           characters is accepted when its NUL follows at once, and one character more is
           malformed. */
        if (n == KSN_NAME_MAX)
            return -1;
        e->name[n++] = (char)c;
    }
    uint16_t kind;
    if (*left < 2 || !stream_read_be16(s, &kind))
        return -1;
    *left -= 2;
    /* Another kind marks the end of the list, not an error. The values and name read so far are
       dropped by the caller. */
    if (kind != KSN_NAME_ENTRY_KIND)
        return 0;
    if (*left < 6 || !stream_read_be16(s, &e->extra) || !stream_read_be32(s, &e->last))
        return -1;
    *left -= 6;
    e->kind = KSN_NAME_ENTRY_KIND;
    e->size = KSN_NAME_ENTRY_SIZE;
    return 1;
}

bool ksn_decode_name_list(Stream *payload, uint32_t length, Vector *entries)
{
    uint16_t hint;
    if (length < 2 || !stream_read_be16(payload, &hint))
        return false;
    uint32_t left = length - 2;
    /* The count is only a hint: never reserve more than the payload holds. */
    uint32_t room = left / 21;
    /* The smallest entry takes 21 bytes. A payload of 212 bytes has 210 after the count, room for
       10, so a count of 5000 still reserves just 10 places. */
    uint32_t reserve = hint < room ? hint : room;
    if (reserve > KSN_LIST_MAX)
        reserve = KSN_LIST_MAX;
    if (!vector_reserve(entries, vector_size(entries) + (int32_t)reserve))
        return false;
    while (left > 0) {
        KsnNameEntry e;
        int r = read_name_entry(payload, &left, &e);
        if (r == 0)
            break;
        KsnNameEntry *copy = r > 0 && vector_size(entries) < (int32_t)KSN_LIST_MAX
                                 ? mem_alloc(sizeof(e))
                                 : NULL;
        if (!copy) {
            vector_clear(entries);
            return false;
        }
        *copy = e;
        if (!vector_add_or_free(entries, copy)) {
            vector_clear(entries);
            return false;
        }
    }
    return true;
}

/* ---- Values ----------------------------------------------------------- */

uint32_t ksn_rate_to_wire(double rate)
{
    /* Written as a negation so that a NaN, for which every comparison is false, also gives 0. The
       upper test then keeps the conversion to uint32_t within range. */
    if (!(rate > 0))
        return 0;
    if (rate >= 65536.0)
        return 0xFFFFFFFFu;
    /* For 59.94 the whole part is 59 (0x3B) and 0.94 * 65536 is cut to 61603 (0xF0A3), giving
       0x003BF0A3. The fraction is truncated, not rounded, so a rate read back can be lower by less
       than 1/65536. */
    uint32_t whole = (uint32_t)rate;
    uint32_t fraction = (uint32_t)((rate - whole) * 65536.0) & 0xFFFFu;
    return whole << 16 | fraction;
}

double ksn_rate_from_wire(uint32_t value)
{
    return value / 65536.0;
}

void ksn_auth_digest(const void *challenge, size_t challenge_length, const char *user_name,
                     const void *password, bool is_digest, uint8_t digest[16])
{
    uint8_t p[MD5_DIGEST_LENGTH];
    /* is_digest without a password falls through to the text branch, so the 16 bytes are not read
       from a null pointer. */
    if (is_digest && password)
        memcpy(p, password, sizeof(p));
    else {
        const char *text = password ? password : "";
        md5_digest(text, strlen(text), p);
    }
    Md5Context ctx;
    md5_init(&ctx);
    if (challenge_length > 0)
        md5_update(&ctx, challenge, challenge_length);
    md5_update(&ctx, p, sizeof(p));
    if (user_name)
        md5_update(&ctx, user_name, strlen(user_name));
    md5_final(&ctx, digest);
    /* The password's digest opens the grabber: leave no copy behind. */
    volatile uint8_t *wipe = p;
    /* Writes through a volatile pointer have to be carried out; a plain memset of a local that is
       not read again could be left out. The context is wiped as well, because P passed through its
       input buffer. */
    for (size_t i = 0; i < sizeof(p); i++)
        wipe[i] = 0;
    volatile uint8_t *wipe_ctx = (volatile uint8_t *)&ctx;
    for (size_t i = 0; i < sizeof(ctx); i++)
        wipe_ctx[i] = 0;
}
