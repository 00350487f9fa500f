/* Grabber properties: the id table with value types, the per-handle cache,
 * the capability gate, the capability word and the network encodings. */
#include <string.h>

#include "capkit_backend.h"
#include "clib/mem.h"

/* Value type codes. */
enum {
    /* These numbers leave the module through capkit_property_type and come back in through the
       size and copy functions, so renumbering one changes what callers see. Zero is no type code:
       it marks the pair64 codec, which stands outside the table. */
    TYPE_U16 = 1,
    TYPE_I32 = 2,
    TYPE_FLAG = 3,
    TYPE_BYTES8 = 4,
    TYPE_RECT = 6,
    TYPE_BYTES256 = 7,
    TYPE_BYTES128 = 8,
    TYPE_PARAMS_EX = 9,
    TYPE_MODE_SLOT = 10,
    TYPE_TEXT = 11,
    TYPE_BYTES16 = 12,
    TYPE_U8 = 13,
    TYPE_U32 = 15,
    TYPE_RAW8 = 17,
    TYPE_MODE_ENTRY = 20,
    /* The two block types have no size case and no codec row: copying one moves the whole value
       area, and capkit_property_codec gives NULL for its ids. */
    TYPE_BLOCK21 = 21,
    TYPE_BLOCK22 = 22
};

#define PROPERTY_COUNT (CAPKIT_PROPERTY_LAST + 1)

/* Indexed by property id. An id left out of the initializers would hold 0, which matches no codec
   row and is sized as a full value. */
static const int8_t property_types[PROPERTY_COUNT] = {
    [0] = TYPE_U16,         [1] = TYPE_I32,         [2] = TYPE_BYTES8,
    [3] = TYPE_I32,         [4] = TYPE_BYTES16,     [5] = TYPE_BYTES256,
    [6] = TYPE_I32,         [7] = TYPE_I32,         [8] = TYPE_FLAG,
    [9] = TYPE_PARAMS_EX,   [10] = TYPE_RECT,       [11] = TYPE_BYTES128,
    [12] = TYPE_I32,        [13] = TYPE_FLAG,       [14] = TYPE_MODE_SLOT,
    [15] = TYPE_MODE_ENTRY, [16] = TYPE_I32,        [17] = TYPE_FLAG,
    [18] = TYPE_TEXT,       [19] = TYPE_U32,        [20] = TYPE_RAW8,
    [21] = TYPE_TEXT,       [22] = TYPE_U32,        [23] = TYPE_I32,
    [24] = TYPE_I32,        [25] = TYPE_U8,         [26] = TYPE_U8,
    [27] = TYPE_U32,        [28] = TYPE_BLOCK21,    [29] = TYPE_I32,
    [30] = TYPE_TEXT,       [31] = TYPE_I32,        [32] = TYPE_I32,
    [33] = TYPE_I32,        [34] = TYPE_BYTES256,   [35] = TYPE_I32,
    [36] = TYPE_I32,        [37] = TYPE_I32,        [38] = TYPE_TEXT,
    [39] = TYPE_TEXT,       [40] = TYPE_TEXT,       [41] = TYPE_U32,
    [42] = TYPE_TEXT,       [43] = TYPE_BLOCK22,    [44] = TYPE_FLAG,
};

/* Ids whose first answer is kept for the handle's life. */
static const uint8_t cached_ids[] = {0, 1, 8, 10, 13, 17, 18, 21, 27, 29, 30, 36, 38, 39, 40, 42};

/* An id past the table gives -1, which callers can pass on: it matches no codec and falls to the
   default size. */
int capkit_property_type(uint32_t id)
{
    return id < PROPERTY_COUNT ? property_types[id] : -1;
}

bool capkit_property_is_cached(uint32_t id)
{
    for (size_t i = 0; i < sizeof(cached_ids); i++)
        if (cached_ids[i] == id)
            return true;
    return false;
}

/* Sizes are those of the value in memory, which can differ from the network form: a flag takes 4
   bytes here but travels as 1. Texts, 256-byte blocks and unknown types, -1 included, take the
   full value size. */
int capkit_property_type_size(int type)
{
    switch (type) {
    case TYPE_U8:
        return 1;
    case TYPE_U16:
        return 2;
    case TYPE_I32:
    case TYPE_FLAG:
    case TYPE_U32:
        return 4;
    case TYPE_BYTES8:
    case TYPE_RAW8:
        return 8;
    case TYPE_RECT:
    case TYPE_BYTES16:
        return 16;
    case TYPE_MODE_ENTRY:
        return 24;
    case TYPE_MODE_SLOT:
        return 28;
    case TYPE_PARAMS_EX:
        return 32;
    case TYPE_BYTES128:
        return 128;
    default:
        return CAPKIT_PROPERTY_VALUE_SIZE;
    }
}

/* Returns the number of bytes that count, or 0 when either pointer is null. For a text that
   includes the NUL, so "ABC" gives 4. Source and destination may overlap, since the copies use
   memmove. */
int capkit_property_copy_value(int type, void *dst, const void *src)
{
    if (!dst || !src)
        return 0;
    if (type == TYPE_TEXT) {
        char *out = dst;
        /* The source needs no NUL if it fills all CAPKIT_PROPERTY_TEXT_MAX bytes, as the scan
           stops there. */
        size_t n = strnlen(src, CAPKIT_PROPERTY_TEXT_MAX);
        memmove(out, src, n);
        out[n] = '\0';
        /* The last byte is cleared even for a short text, so the destination must always have room
           for CAPKIT_PROPERTY_TEXT_MAX + 1 bytes. */
        out[CAPKIT_PROPERTY_TEXT_MAX] = '\0';
        return (int)n + 1;
    }
    int n = capkit_property_type_size(type);
    memmove(dst, src, (size_t)n);
    return n;
}

/* ---- Network encodings ------------------------------------------------ */

static int put16(Stream *s, uint16_t v)
{
    /* Success is reported as the byte count, not as true, so that writers can sum their parts with
       add(). */
    return stream_write_be16(s, v) ? 2 : -1;
}

static int put32(Stream *s, uint32_t v)
{
    return stream_write_be32(s, v) ? 4 : -1;
}

static int put_bytes(Stream *s, const void *bytes, int n)
{
    return stream_write_all(s, bytes, n) ? n : -1;
}

/* Sums the parts a writer produced; -1 once one failed. */
static int add(int total, int part)
{
    /* A failure sticks, but it doesn't stop the writer: the argument of each later add() is still
       evaluated, so the remaining parts are still attempted. */
    return total < 0 || part < 0 ? -1 : total + part;
}

static int write_u16(Stream *s, const CapkitPropertyValue *v)
{
    return put16(s, v->u16);
}

/* Like the other fixed-size readers, this takes a length as a minimum and consumes just its own
   size. The rest of a longer payload stays in the stream for the caller to skip. */
static bool read_u16(Stream *s, CapkitPropertyValue *v, uint32_t length)
{
    return length >= 2 && stream_read_be16(s, &v->u16);
}

/* Serves both TYPE_U32 and TYPE_I32 in the codec table, since the sign makes no difference to the
   four bytes sent. */
static int write_u32(Stream *s, const CapkitPropertyValue *v)
{
    return put32(s, v->u32);
}

static bool read_u32(Stream *s, CapkitPropertyValue *v, uint32_t length)
{
    return length >= 4 && stream_read_be32(s, &v->u32);
}

static int write_flag(Stream *s, const CapkitPropertyValue *v)
{
    /* Only the low eight bits travel, so a flag must carry its truth in them. */
    return stream_write_byte(s, (int)(v->u32 & 0xFFu)) ? 1 : -1;
}

/* One byte of a payload that must hold at least one. */
static bool get_byte(Stream *s, uint32_t length, uint8_t *out)
{
    /* With a length of 0 the stream isn't touched, so no byte of whatever follows the payload is
       consumed by mistake. */
    int byte = length >= 1 ? stream_getc(s) : -1;
    if (byte < 0)
        return false;
    *out = (uint8_t)byte;
    return true;
}

static bool read_flag(Stream *s, CapkitPropertyValue *v, uint32_t length)
{
    uint8_t byte;
    if (!get_byte(s, length, &byte))
        return false;
    /* Assigning the whole word clears the upper 24 bits, which may still hold an earlier value. */
    v->u32 = byte;
    return true;
}

static int write_u8(Stream *s, const CapkitPropertyValue *v)
{
    return stream_write_byte(s, v->u8) ? 1 : -1;
}

static bool read_u8(Stream *s, CapkitPropertyValue *v, uint32_t length)
{
    return get_byte(s, length, &v->u8);
}

static int write_rect(Stream *s, const CapkitPropertyValue *v)
{
    int total = 0;
    for (int i = 0; i < 4; i++)
        total = add(total, put32(s, (uint32_t)v->words[i]));
    return total;
}

static bool read_rect(Stream *s, CapkitPropertyValue *v, uint32_t length)
{
    if (length < 16)
        return false;
    /* Words are stored as they arrive, so after a false return the value may be partly overwritten
       and must not be used. */
    for (int i = 0; i < 4; i++) {
        uint32_t w;
        if (!stream_read_be32(s, &w))
            return false;
        v->words[i] = (int32_t)w;
    }
    return true;
}

static int write_bytes256(Stream *s, const CapkitPropertyValue *v)
{
    return put_bytes(s, v->bytes, 256);
}

static bool read_bytes256(Stream *s, CapkitPropertyValue *v, uint32_t length)
{
    return length >= 256 && stream_read_all(s, v->bytes, 256);
}

static int write_bytes128(Stream *s, const CapkitPropertyValue *v)
{
    return put_bytes(s, v->bytes, 128);
}

static bool read_bytes128(Stream *s, CapkitPropertyValue *v, uint32_t length)
{
    return length >= 128 && stream_read_all(s, v->bytes, 128);
}

static int write_raw8(Stream *s, const CapkitPropertyValue *v)
{
    return put_bytes(s, v->bytes, 8);
}

static bool read_raw8(Stream *s, CapkitPropertyValue *v, uint32_t length)
{
    /* The eight bytes keep their order, in contrast to the pair64 codec, which treats them as one
       integer. */
    return length > 7 && stream_read_all(s, v->bytes, 8);
}

/* Two 32-bit words and twelve 16-bit values give 2 * 4 + 12 * 2 = 32 bytes, the minimum that
   read_params_ex asks for. */
static int write_params_ex(Stream *s, const CapkitPropertyValue *v)
{
    int total = 0;
    for (int i = 0; i < 2; i++)
        total = add(total, put32(s, v->params_ex.words[i]));
    for (int i = 0; i < 12; i++)
        total = add(total, put16(s, v->params_ex.values[i]));
    return total;
}

static bool read_params_ex(Stream *s, CapkitPropertyValue *v, uint32_t length)
{
    if (length < 32)
        return false;
    for (int i = 0; i < 2; i++)
        if (!stream_read_be32(s, &v->params_ex.words[i]))
            return false;
    for (int i = 0; i < 12; i++)
        if (!stream_read_be16(s, &v->params_ex.values[i]))
            return false;
    return true;
}

/* Written field by field, so neither struct padding nor host byte order reaches the wire. The
   total is 4 + 2 + 6 + 2 + 6 + 4 = 24 bytes, and get_mode_entry must read in the same order. */
static int put_mode_entry(Stream *s, const CapkitModeEntry *e)
{
    int total = put32(s, e->frequency);
    total = add(total, put16(s, e->width));
    for (int i = 0; i < 3; i++)
        total = add(total, put16(s, e->h_timing[i]));
    total = add(total, put16(s, e->height));
    for (int i = 0; i < 3; i++)
        total = add(total, put16(s, e->v_timing[i]));
    return add(total, put32(s, e->flags));
}

static bool get_mode_entry(Stream *s, CapkitModeEntry *e, uint32_t length)
{
    /* The length is tested once for the whole entry, before the first read, so a payload of 23
       bytes is refused with nothing consumed. */
    if (length <= 23 || !stream_read_be32(s, &e->frequency) || !stream_read_be16(s, &e->width))
        return false;
    for (int i = 0; i < 3; i++)
        if (!stream_read_be16(s, &e->h_timing[i]))
            return false;
    if (!stream_read_be16(s, &e->height))
        return false;
    for (int i = 0; i < 3; i++)
        if (!stream_read_be16(s, &e->v_timing[i]))
            return false;
    return stream_read_be32(s, &e->flags);
}

static int write_mode_entry(Stream *s, const CapkitPropertyValue *v)
{
    return put_mode_entry(s, &v->mode_entry);
}

static bool read_mode_entry(Stream *s, CapkitPropertyValue *v, uint32_t length)
{
    return get_mode_entry(s, &v->mode_entry, length);
}

static int write_mode_slot(Stream *s, const CapkitPropertyValue *v)
{
    int total = put32(s, v->mode_slot.index);
    return add(total, put_mode_entry(s, &v->mode_slot.entry));
}

static bool read_mode_slot(Stream *s, CapkitPropertyValue *v, uint32_t length)
{
    /* The test for more than 4 keeps length - 4 from wrapping around to a huge unsigned number.
       The entry then checks the remainder: a length of 10 leaves 6, which is refused after the
       index has been consumed, so 28 is the real minimum. */
    return length > 4 && stream_read_be32(s, &v->mode_slot.index) &&
           get_mode_entry(s, &v->mode_slot.entry, length - 4);
}

/* A text travels without NUL and without length: the message gives it. */
static int write_text(Stream *s, const CapkitPropertyValue *v)
{
    return put_bytes(s, v->text, (int)strnlen(v->text, CAPKIT_PROPERTY_TEXT_MAX));
}

static bool read_text(Stream *s, CapkitPropertyValue *v, uint32_t length)
{
    /* A longer text is cut to the maximum and its tail stays unread. The NUL then lands at index
       CAPKIT_PROPERTY_TEXT_MAX at most, so the buffer needs one byte more than that. */
    uint32_t n = length < CAPKIT_PROPERTY_TEXT_MAX ? length : CAPKIT_PROPERTY_TEXT_MAX;
    if (!stream_read_all(s, v->text, n))
        return false;
    v->text[n] = '\0';
    return true;
}

static int write_pair64(Stream *s, const CapkitPropertyValue *v)
{
    uint64_t w;
    /* The bytes are taken as one host-order integer and sent big-endian. On a little-endian host
       01 02 03 04 05 06 07 08 goes out reversed, from 08 to 01; read_pair64 undoes this on a host
       of the same order. The memcpy avoids any alignment demand on the byte array. */
    memcpy(&w, v->bytes, sizeof(w));
    return stream_write_be64(s, w) ? 8 : -1;
}

static bool read_pair64(Stream *s, CapkitPropertyValue *v, uint32_t length)
{
    uint64_t w;
    if (length <= 7 || !stream_read_be64(s, &w))
        return false;
    memcpy(v->bytes, &w, sizeof(w));
    return true;
}

/* Searched by type, so the order of rows is free. The 8-byte and 16-byte types and both block
   types have no row. */
static const CapkitPropertyCodec codecs[] = {
    {TYPE_U16, write_u16, read_u16},
    {TYPE_I32, write_u32, read_u32},
    {TYPE_FLAG, write_flag, read_flag},
    {TYPE_RECT, write_rect, read_rect},
    {TYPE_BYTES256, write_bytes256, read_bytes256},
    {TYPE_BYTES128, write_bytes128, read_bytes128},
    {TYPE_PARAMS_EX, write_params_ex, read_params_ex},
    {TYPE_MODE_SLOT, write_mode_slot, read_mode_slot},
    {TYPE_TEXT, write_text, read_text},
    {TYPE_U8, write_u8, read_u8},
    {TYPE_U32, write_u32, read_u32},
    {TYPE_RAW8, write_raw8, read_raw8},
    {TYPE_MODE_ENTRY, write_mode_entry, read_mode_entry},
};

/* Not part of the table, so no lookup by id returns it; code that wants this encoding has to name
   it. */
const CapkitPropertyCodec capkit_property_codec_pair64 = {0, write_pair64, read_pair64};

/* Returns a pointer to static storage, not to be freed, or NULL when the id is out of range or its
   type has no row. */
const CapkitPropertyCodec *capkit_property_codec(uint32_t id)
{
    int type = capkit_property_type(id);
    for (size_t i = 0; i < sizeof(codecs) / sizeof(codecs[0]); i++)
        if (codecs[i].type == type)
            return &codecs[i];
    return NULL;
}

/* ---- Reads and writes through a handle -------------------------------- */

/* Ids 23 to 26 need a capability bit; 0 for every other id. */
static uint32_t gate_bit(uint32_t id)
{
    switch (id) {
    case 23:
        return CAPKIT_CAP_PROPERTY_23;
    case 24:
        return CAPKIT_CAP_PROPERTY_24;
    case 25:
    case 26:
        return CAPKIT_CAP_PROPERTIES_25_26;
    default:
        return 0;
    }
}

static bool gate_allows(CapkitGrabber *g, uint32_t id)
{
    uint32_t bit = gate_bit(id);
    /* An ungated id is let through before the capability word is asked for, which spares it the
       backend reads that may cost. */
    return bit == 0 || (capkit_get_capabilities(g) & bit) != 0;
}

/* Looks in the cache first, then asks the gate and the backend, and keeps a first answer for the
   ids in cached_ids. None of the gated ids 23 to 26 is in that list, so a cache hit can't bypass
   the gate. */
bool capkit_get_property(CapkitGrabber *g, CapkitProperty *property)
{
    if (!g || !property || !g->ops->get_property)
        return false;
    uint32_t id = property->id;
    HashKey key = (HashKey)(uintptr_t)id;
    bool locked = capkit_grabber_lock(g);
    const CapkitProperty *cached = hash_get(&g->property_cache, key);
    /* Copied while the lock is held, because the entry belongs to the cache. After the unlock the
       pointer is only tested for null. */
    if (cached)
        memcpy(&property->value, &cached->value, sizeof(property->value));
    if (locked)
        capkit_grabber_unlock(g);
    if (cached)
        return true;

    /* Runs with the lock released, as the gate takes it again in capkit_get_capabilities. A failed
       read isn't cached, so the next call asks the backend again. */
    if (!gate_allows(g, id) || !g->ops->get_property(g, property, id))
        return false;
    if (!capkit_property_is_cached(id))
        return true;
    CapkitProperty *copy = mem_alloc(sizeof(*copy));
    /* The caller already has the answer; without memory it just isn't kept. */
    if (!copy)
        return true;
    memcpy(copy, property, sizeof(*copy));
    /* The backend was handed the whole property, so the id is set again to agree with the key the
       copy is stored under. */
    copy->id = id;
    locked = capkit_grabber_lock(g);
    /* A racing reader may have cached the id first: its answer stays. */
    if (hash_contains(&g->property_cache, key) || !hash_put(&g->property_cache, key, copy))
        mem_free(copy);
    if (locked)
        capkit_grabber_unlock(g);
    return true;
}

/* Passes the same gate as a read but leaves the cache alone: an id in cached_ids goes on reading
   as its first answer. */
bool capkit_set_property(CapkitGrabber *g, const CapkitProperty *property)
{
    if (!g || !property || !g->ops->set_property)
        return false;
    uint32_t id = property->id;
    return gate_allows(g, id) && g->ops->set_property(g, property, id);
}

/* ---- Capability word -------------------------------------------------- */

/* Fixed answers for grabbers that answer neither the capability word nor
 * some of the flag properties: older models, by product id. Every other id
 * gets bit 0x10 only. */
typedef struct LegacyCaps {
    uint16_t product_id;
    uint32_t bits;
} LegacyCaps;

#define LEGACY_BITS 0x3Fu

static const LegacyCaps legacy_caps[] = {
    {1, CAPKIT_CAP_INPUT_VGA},                                             /* analog VGA, USB 1 */
    {2, CAPKIT_CAP_INPUT_VGA | CAPKIT_CAP_FLAG_17},                        /* analog VGA, USB 2 */
    {3, CAPKIT_CAP_INPUT_VGA | CAPKIT_CAP_INPUT_DVI | CAPKIT_CAP_FLAG_17}, /* VGA/DVI */
    {4, CAPKIT_CAP_INPUT_VGA | CAPKIT_CAP_INPUT_DVI | CAPKIT_CAP_PROPERTY_23 |
            CAPKIT_CAP_FLAG_13 | CAPKIT_CAP_FLAG_17 | CAPKIT_CAP_PROPERTY_24}, /* VGA/DVI pro */
};

/* Product 3 gives its VGA, DVI and FLAG_17 bits; an id outside the table, such as 99, gives
   FLAG_17 alone. */
static uint32_t legacy_bits(uint16_t product_id)
{
    for (size_t i = 0; i < sizeof(legacy_caps) / sizeof(legacy_caps[0]); i++)
        if (legacy_caps[i].product_id == product_id)
            return legacy_caps[i].bits & LEGACY_BITS;
    return CAPKIT_CAP_FLAG_17;
}

/* Straight to the backend: no cache, no gate. */
static bool read_direct(CapkitGrabber *g, uint32_t id, CapkitProperty *property)
{
    /* Cleared first so that a backend filling only part of the value leaves zeros in the rest,
       which matters when a flag is tested as a full 32-bit word. */
    memset(property, 0, sizeof(*property));
    property->id = id;
    return g->ops->get_property(g, property, id);
}

/* The device's own capability word wins, even when it is 0. Otherwise the word is built from the
   product id and three flag properties; without a product id the result is 0. */
static uint32_t compute_capabilities(CapkitGrabber *g)
{
    CapkitProperty p;
    if (read_direct(g, CAPKIT_PROPERTY_CAPABILITIES, &p))
        return p.value.u32;
    if (!read_direct(g, CAPKIT_PROPERTY_PRODUCT_ID, &p))
        return 0;
    uint32_t fixed = legacy_bits(p.value.u16);
    static const struct {
        uint8_t id;
        uint32_t bit;
    } flags[] = {{13, CAPKIT_CAP_FLAG_13}, {17, CAPKIT_CAP_FLAG_17}, {8, CAPKIT_CAP_PROPERTY_24}};
    uint32_t word = fixed & (CAPKIT_CAP_INPUT_VGA | CAPKIT_CAP_INPUT_DVI | CAPKIT_CAP_PROPERTY_23);
    for (size_t i = 0; i < sizeof(flags) / sizeof(flags[0]); i++) {
        /* A flag that can be read decides its bit alone, and only a failed read falls back to the
           table. For product 4, if id 13 reads 0, 17 fails and 8 reads 1, FLAG_13 is dropped,
           FLAG_17 comes from the table and PROPERTY_24 is set, which opens the gate for id 24. */
        if (read_direct(g, flags[i].id, &p)) {
            if (p.value.u32 != 0)
                word |= flags[i].bit;
        } else {
            word |= fixed & flags[i].bit;
        }
    }
    return word;
}

/* Zero doubles as "not known yet", so a zero result is never stored and is worked out again on the
   next call. The lock is dropped during the computation: two threads may both compute the word,
   and the later store stays. */
uint32_t capkit_get_capabilities(CapkitGrabber *g)
{
    if (!g || !g->ops->get_property)
        return 0;
    bool locked = capkit_grabber_lock(g);
    uint32_t word = g->caps_cache;
    if (locked)
        capkit_grabber_unlock(g);
    if (word)
        return word;
    word = compute_capabilities(g);
    if (word) {
        locked = capkit_grabber_lock(g);
        g->caps_cache = word;
        if (locked)
            capkit_grabber_unlock(g);
    }
    return word;
}
