/* Buffer: a ring of bytes over library allocator storage. */
#include "clib/buffer.h"

#include <string.h>

#include "clib/mem.h"

/* Keeps bytes in a ring: content runs from start to just before end and may continue from the top
   of the storage at offset 0. Equal offsets mean either empty or full, and BUFFER_FULL tells
   which, so code that moves an offset must keep the flag in step. Writes first call
   buffer_reserve, which may replace the storage; pointers into the content therefore last only
   until a call that grows or rearranges it. BUFFER_OWNS decides whether replaced storage is freed.
   Typed values use the same byte paths, and size sums saturate so that an overflow cannot turn
   into a small request. */
static uint64_t add_saturated(uint64_t a, uint64_t b)
{
    return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

/* The content runs past the end of the storage (or fills all of it). */
static bool is_wrapped(const Buffer *b)
{
    /* The flag matters only when the offsets are equal. It can also be set while end is at the
       capacity, as buffer_init_static does, and that content is still in one piece. */
    return b->end < b->start || (b->end == b->start && (b->flags & BUFFER_FULL));
}

/* Copies the content in order to dest (which must hold buffer_size bytes). */
static void copy_content(const Buffer *b, uint8_t *dest, uint64_t size)
{
    if (size == 0)
        return;
    if (!is_wrapped(b)) {
        memcpy(dest, b->data + b->start, size);
        return;
    }
    /* With capacity 8, start 6 and end 3, tail is 2: bytes 6 and 7 go first, then bytes 0 to 2. */
    uint64_t tail = b->capacity - b->start;
    memcpy(dest, b->data + b->start, tail);
    memcpy(dest + tail, b->data, b->end);
}

/* Leaves the Buffer without storage (freeing it first when owned). */
static void release_storage(Buffer *b)
{
    if (b->flags & BUFFER_OWNS)
        mem_free(b->data);
    b->data = NULL;
    b->capacity = 0;
    b->start = 0;
    b->end = 0;
    b->flags &= (uint16_t)~(BUFFER_OWNS | BUFFER_FULL);
}

static void init_common(Buffer *b)
{
    memset(b, 0, sizeof(*b));
    b->byte_order = BYTE_ORDER_LITTLE;
    b->max_size = BUFFER_UNLIMITED;
}

void buffer_init(Buffer *buffer)
{
    init_common(buffer);
}

/* Takes over data, which must come from the library allocator because release_storage gives it to
   mem_free. Null data leaves an empty Buffer whatever n says. */
void buffer_init_with_data(Buffer *buffer, void *data, uint64_t n)
{
    init_common(buffer);
    if (!data)
        return;
    buffer->data = data;
    buffer->capacity = n;
    buffer->end = n;
    buffer->flags = BUFFER_OWNS;
}

/* Wraps the caller's bytes without copying, so they must outlive their use here. Reading moves
   only the offsets. */
void buffer_init_static(Buffer *buffer, const void *data, uint64_t n)
{
    init_common(buffer);
    if (!data)
        n = 0;
    /* Never written: the read-only flag keeps every write path away. */
    buffer->data = (uint8_t *)data;
    buffer->capacity = n;
    buffer->max_size = n;
    buffer->end = n;
    buffer->flags = BUFFER_READ_ONLY | BUFFER_FULL;
}

/* Starts empty over the given storage. Without own, that storage serves until more room is needed;
   buffer_reserve then moves the content to an owned block and leaves the caller's alone. */
void buffer_init_with_storage(Buffer *buffer, void *storage, uint64_t capacity, int own)
{
    init_common(buffer);
    if (!storage)
        return;
    buffer->data = storage;
    buffer->capacity = capacity;
    if (own)
        buffer->flags = BUFFER_OWNS;
}

static Buffer *new_record(void)
{
    return mem_alloc(sizeof(Buffer));
}

Buffer *buffer_new(void)
{
    Buffer *b = new_record();
    if (b)
        buffer_init(b);
    return b;
}

/* When the record cannot be allocated, data is not taken over and still belongs to the caller. */
Buffer *buffer_new_with_data(void *data, uint64_t n)
{
    Buffer *b = new_record();
    if (b)
        buffer_init_with_data(b, data, n);
    return b;
}

Buffer *buffer_new_static(const void *data, uint64_t n)
{
    Buffer *b = new_record();
    if (b)
        buffer_init_static(b, data, n);
    return b;
}

Buffer *buffer_new_with_storage(void *storage, uint64_t capacity, int own)
{
    Buffer *b = new_record();
    if (b)
        buffer_init_with_storage(b, storage, capacity, own);
    return b;
}

void buffer_destroy(Buffer *buffer)
{
    if (buffer && (buffer->flags & BUFFER_OWNS))
        release_storage(buffer);
}

void buffer_delete(Buffer *buffer)
{
    if (!buffer)
        return;
    buffer_destroy(buffer);
    mem_free(buffer);
}

uint64_t buffer_size(const Buffer *buffer)
{
    if (!buffer)
        return 0;
    /* end may equal the capacity instead of 0: start 2 and end 8 of 8 give 6 bytes. */
    if (buffer->end > buffer->start)
        return buffer->end - buffer->start;
    if (buffer->end < buffer->start)
        return buffer->end + buffer->capacity - buffer->start;
    return (buffer->flags & BUFFER_FULL) ? buffer->capacity : 0;
}

bool buffer_is_read_only(const Buffer *buffer)
{
    return buffer && (buffer->flags & BUFFER_READ_ONLY);
}

void buffer_clear(Buffer *buffer)
{
    if (!buffer)
        return;
    buffer->start = 0;
    buffer->end = 0;
    buffer->flags &= (uint16_t)~BUFFER_FULL;
}

/* Makes room for n bytes in total, not n more. With grow_as_allowed, a limit below n grows the
   storage to that limit and still returns true, so such callers must work out the real room
   themselves. */
bool buffer_reserve(Buffer *buffer, uint64_t n, int grow_as_allowed)
{
    if (!buffer)
        return false;
    if (buffer->capacity >= n)
        return true;
    if (buffer->flags & BUFFER_READ_ONLY)
        return false;
    uint64_t capacity;
    if (buffer->max_size >= n) {
        /* Doubling saves copying the content on each small append. From 16 bytes with n 20 and a
           limit of 24, the doubled 32 is capped to 24. */
        capacity = buffer->capacity > UINT64_MAX / 2 ? UINT64_MAX : 2 * buffer->capacity;
        if (capacity < n)
            capacity = n;
        if (capacity > buffer->max_size)
            capacity = buffer->max_size;
    } else {
        if (!grow_as_allowed)
            return false;
        capacity = buffer->max_size;
    }
    if (capacity <= buffer->capacity)
        return true;
    if (capacity > SIZE_MAX)
        return false;
    /* The old block is let go only after the copy, so a failed allocation leaves the Buffer as it
       was. */
    uint8_t *data = mem_alloc((size_t)capacity);
    if (!data)
        return false;
    uint64_t size = buffer_size(buffer);
    copy_content(buffer, data, size);
    if (buffer->flags & BUFFER_OWNS)
        mem_free(buffer->data);
    buffer->data = data;
    buffer->capacity = capacity;
    buffer->start = 0;
    buffer->end = size;
    buffer->flags = (uint16_t)((buffer->flags & ~BUFFER_FULL) | BUFFER_OWNS);
    return true;
}

/* Returns the count stored: n, 0 on refusal, or with grow_as_allowed whatever fits under the
   limit. */
uint64_t buffer_put(Buffer *buffer, const void *bytes, uint64_t n, int grow_as_allowed)
{
    if (!buffer || !bytes || n == 0 || (buffer->flags & BUFFER_READ_ONLY))
        return 0;
    uint64_t size = buffer_size(buffer);
    if (!buffer_reserve(buffer, add_saturated(size, n), grow_as_allowed))
        return 0;
    if (buffer->flags & BUFFER_FULL)
        return 0;
    uint64_t room = buffer->capacity - size;
    if (n > room)
        n = room;
    if (n == 0)
        return 0;
    const uint8_t *src = bytes;
    if (buffer->end < buffer->start) {
        memcpy(buffer->data + buffer->end, src, n);
    } else {
        /* Space at the top is used first and the rest goes to the bottom. With capacity 8, start
           3, end 6 and 4 bytes, two go to 6 and 7, two to 0 and 1, and end becomes 10 - 8 = 2. */
        uint64_t first = buffer->capacity - buffer->end;
        if (first > n)
            first = n;
        memcpy(buffer->data + buffer->end, src, first);
        memcpy(buffer->data, src + first, n - first);
    }
    buffer->end += n;
    /* An end exactly at the capacity stays there, so a Buffer filled from start 0 needs no full
       flag. */
    if (buffer->end > buffer->capacity)
        buffer->end -= buffer->capacity;
    if (buffer->end == buffer->start)
        buffer->flags |= BUFFER_FULL;
    return n;
}

/* Takes up to n bytes from the front; a null dest discards them, which buffer_move relies on. */
uint64_t buffer_get(Buffer *buffer, void *dest, uint64_t n)
{
    if (!buffer || n == 0)
        return 0;
    uint64_t size = buffer_size(buffer);
    if (size == 0)
        return 0;
    uint64_t count = n < size ? n : size;
    uint64_t first = count;
    if (is_wrapped(buffer) && first > buffer->capacity - buffer->start)
        first = buffer->capacity - buffer->start;
    if (dest) {
        memcpy(dest, buffer->data + buffer->start, first);
        memcpy((uint8_t *)dest + first, buffer->data, count - first);
    }
    uint64_t start = buffer->start + count;
    /* Unwrapped content that is used up resets to offset 0, so the next write finds its room in
       one piece. */
    if (start == buffer->end) {
        buffer->start = 0;
        buffer->end = 0;
    } else {
        if (start >= buffer->capacity)
            start -= buffer->capacity;
        buffer->start = start;
    }
    buffer->flags &= (uint16_t)~BUFFER_FULL;
    return count;
}

/* Puts n bytes in front of the content, to be read next in their given order. Null bytes insert
   zeros. */
bool buffer_push_back(Buffer *buffer, const void *bytes, uint64_t n)
{
    if (!buffer || (buffer->flags & BUFFER_READ_ONLY))
        return false;
    if (n == 0)
        return true;
    uint64_t size = buffer_size(buffer);
    if (!buffer_reserve(buffer, add_saturated(size, n), 0))
        return false;
    uint64_t wanted = n;
    if (n > buffer->capacity - size)
        n = buffer->capacity - size;
    const uint8_t *src = bytes;
    /* The last bytes go just before start, the first ones wrap to the top. */
    uint64_t below = n < buffer->start ? n : buffer->start;
    /* With capacity 8, start 2, end 5 and 4 bytes, both parts are 2: the last two bytes go to 0
       and 1, the first two to 6 and 7, and start becomes 6. */
    uint64_t above = n - below;
    if (src) {
        memcpy(buffer->data + buffer->start - below, src + above, below);
        memcpy(buffer->data + buffer->capacity - above, src, above);
    } else {
        memset(buffer->data + buffer->start - below, 0, below);
        memset(buffer->data + buffer->capacity - above, 0, above);
    }
    buffer->start = above ? buffer->capacity - above : buffer->start - below;
    if (n > 0 && buffer->start == buffer->end)
        buffer->flags |= BUFFER_FULL;
    return n == wanted;
}

uint64_t buffer_unput(Buffer *buffer, uint64_t n)
{
    if (!buffer || n == 0)
        return 0;
    uint64_t size = buffer_size(buffer);
    if (n >= size) {
        buffer_clear(buffer);
        return size;
    }
    /* The dropped tail may span both pieces: with capacity 8, start 5, end 2 and n 3, end becomes
       8 - (3 - 2) = 7. */
    if (buffer->end >= n)
        buffer->end -= n;
    else
        buffer->end = buffer->capacity - (n - buffer->end);
    buffer->flags &= (uint16_t)~BUFFER_FULL;
    return n;
}

/* Room for both pieces is reserved before any copying, and source gives up its bytes only at the
   end. */
uint64_t buffer_move(Buffer *source, Buffer *dest, uint64_t n)
{
    if (!source || !dest || source == dest || (dest->flags & BUFFER_READ_ONLY))
        return 0;
    uint64_t size = buffer_size(source);
    uint64_t count = n < size ? n : size;
    if (count == 0 || !buffer_reserve(dest, add_saturated(buffer_size(dest), count), 0))
        return 0;
    uint64_t first = count;
    if (is_wrapped(source) && first > source->capacity - source->start)
        first = source->capacity - source->start;
    buffer_put(dest, source->data + source->start, first, 0);
    if (count > first)
        buffer_put(dest, source->data, count - first, 0);
    return buffer_get(source, NULL, count);
}

/* Counts n bytes as content at once and returns them as one contiguous range; they hold leftovers
   until the caller fills them. */
void *buffer_append_space(Buffer *buffer, uint64_t n)
{
    if (!buffer || (buffer->flags & BUFFER_READ_ONLY))
        return NULL;
    uint64_t size = buffer_size(buffer);
    if (n > UINT64_MAX - size || !buffer_reserve(buffer, size + n, 0) || !buffer->data)
        return NULL;
    if (size == 0) {
        buffer->start = 0;
        buffer->end = 0;
        buffer->flags &= (uint16_t)~BUFFER_FULL;
    }
    /* The room may suffice in total but not at the top, so the content slides to the front. With
       capacity 8, start 3, end 7 and n 3, it moves to 0 and the result points at 4. Wrapped
       content needs no move, its gap being one piece. */
    if (buffer->start < buffer->end && buffer->capacity - buffer->end < n) {
        memmove(buffer->data, buffer->data + buffer->start, size);
        buffer->start = 0;
        buffer->end = size;
    }
    uint8_t *p = buffer->data + buffer->end;
    buffer->end += n;
    if (n > 0 && buffer->end == buffer->start)
        buffer->flags |= BUFFER_FULL;
    return p;
}

void *buffer_append_zeros(Buffer *buffer, uint64_t n)
{
    void *p = buffer_append_space(buffer, n);
    if (p)
        memset(p, 0, n);
    return p;
}

/* Returns the content as one contiguous run, rearranging it only when wrapped. Null means no
   storage or a failed allocation, and the latter leaves the content intact. */
void *buffer_access(Buffer *buffer)
{
    if (!buffer || !buffer->data)
        return NULL;
    if (!is_wrapped(buffer))
        return buffer->data + buffer->start;
    uint64_t size = buffer_size(buffer);
    uint64_t tail = buffer->capacity - buffer->start;
    uint64_t head = buffer->end;
    /* With capacity 10, start 7 and end 2, the tail goes to 2 to 4 and the head to 5 and 6. The
       tail must move first, since the head's new place can overlap the tail's old one. */
    if (buffer->capacity - tail >= 2 * head) {
        /* Room for both pieces side by side behind the head: no allocation. */
        memmove(buffer->data + head, buffer->data + buffer->start, tail);
        memmove(buffer->data + head + tail, buffer->data, head);
        buffer->start = head;
        buffer->end = head + size;
        buffer->flags &= (uint16_t)~BUFFER_FULL;
    } else if (buffer->flags & BUFFER_OWNS) {
        /* Sizing the block exactly to the content lets buffer_steal hand it over without another
           copy. */
        uint8_t *data = mem_alloc((size_t)size);
        if (!data)
            return NULL;
        copy_content(buffer, data, size);
        mem_free(buffer->data);
        buffer->data = data;
        buffer->start = 0;
        buffer->end = size;
        buffer->capacity = size;
        buffer->flags |= BUFFER_FULL;
    } else {
        /* Caller storage stays in place: rotate through a copy of the smaller piece. */
        uint64_t smaller = tail < head ? tail : head;
        uint8_t *temp = mem_alloc((size_t)smaller);
        if (!temp)
            return NULL;
        if (tail <= head) {
            memcpy(temp, buffer->data + buffer->start, tail);
            memmove(buffer->data + tail, buffer->data, head);
            memcpy(buffer->data, temp, tail);
        } else {
            memcpy(temp, buffer->data, head);
            memmove(buffer->data, buffer->data + buffer->start, tail);
            memcpy(buffer->data + tail, temp, head);
        }
        mem_free(temp);
        buffer->start = 0;
        buffer->end = size;
        buffer->flags &= (uint16_t)~BUFFER_FULL;
    }
    return buffer->data + buffer->start;
}

/* Cuts the storage down to the content, keeping the old storage when the allocation fails. A
   Buffer filled to capacity is left alone, even if wrapped. */
void buffer_trim(Buffer *buffer)
{
    if (!buffer)
        return;
    uint64_t size = buffer_size(buffer);
    if (size == buffer->capacity)
        return;
    if (size == 0) {
        release_storage(buffer);
        return;
    }
    uint8_t *data = mem_alloc((size_t)size);
    if (!data)
        return;
    copy_content(buffer, data, size);
    if (buffer->flags & BUFFER_OWNS)
        mem_free(buffer->data);
    buffer->data = data;
    buffer->capacity = size;
    buffer->start = 0;
    buffer->end = 0;
    buffer->flags |= BUFFER_OWNS | BUFFER_FULL;
}

/* Gives the caller the content as a block from the library allocator and leaves the Buffer without
   storage. Empty content returns null and changes nothing. */
void *buffer_steal(Buffer *buffer, uint64_t *size_out)
{
    if (size_out)
        *size_out = 0;
    if (!buffer)
        return NULL;
    uint64_t size = buffer_size(buffer);
    if (size == 0)
        return NULL;
    uint8_t *content = buffer_access(buffer);
    if (!content)
        return NULL;
    uint8_t *result;
    /* Only an owned block that begins with the content and has no slack can be given away as it
       is. */
    if ((buffer->flags & BUFFER_OWNS) && buffer->start == 0 && buffer->capacity == size) {
        result = buffer->data;
        buffer->flags &= (uint16_t)~BUFFER_OWNS; /* handed over, not freed */
    } else {
        /* Storage the Buffer does not own is never handed out as the caller's block. */
        result = mem_alloc((size_t)size);
        if (!result)
            return NULL;
        memcpy(result, content, size);
    }
    release_storage(buffer);
    if (size_out)
        *size_out = size;
    return result;
}

static bool put_typed(Buffer *buffer, uint64_t value, unsigned width)
{
    if (!buffer || (buffer->flags & BUFFER_READ_ONLY))
        return false;
    uint8_t bytes[8];
    bool big = buffer->byte_order == BYTE_ORDER_BIG;
    /* 0x1234 with width 2 is stored as 34 12 in little order and 12 34 in big order. */
    for (unsigned i = 0; i < width; i++)
        bytes[i] = (uint8_t)(value >> (8 * (big ? width - 1 - i : i)));
    if (!buffer_reserve(buffer, add_saturated(buffer_size(buffer), width), 0))
        return false;
    uint64_t stored = buffer_put(buffer, bytes, width, 0);
    if (stored != width) {
        /* Part of a value would misalign later reads, so the bytes that did fit are taken back. */
        buffer_unput(buffer, stored);
        return false;
    }
    return true;
}

/* A short Buffer, or a null one, whose size is 0, fails before anything is consumed. */
static bool get_typed(Buffer *buffer, uint64_t *value, unsigned width)
{
    if (buffer_size(buffer) < width)
        return false;
    uint8_t bytes[8];
    buffer_get(buffer, bytes, width);
    bool big = buffer->byte_order == BYTE_ORDER_BIG;
    uint64_t v = 0;
    for (unsigned i = 0; i < width; i++)
        v |= (uint64_t)bytes[i] << (8 * (big ? width - 1 - i : i));
    *value = v;
    return true;
}

#define TYPED_ACCESSORS(bits)                                             \
    bool buffer_put_i##bits(Buffer *buffer, int##bits##_t value)          \
    {                                                                     \
        return put_typed(buffer, (uint##bits##_t)value, bits / 8);        \
    }                                                                     \
    bool buffer_get_i##bits(Buffer *buffer, int##bits##_t *value)         \
    {                                                                     \
        uint64_t v;                                                       \
        if (!get_typed(buffer, &v, bits / 8))                             \
            return false;                                                 \
        if (value)                                                        \
            *value = (int##bits##_t)(uint##bits##_t)v;                    \
        return true;                                                      \
    }

/* Casting through the unsigned type of the same width keeps the sign from spreading: -1 in 8 bits
   is stored as ff and read back as -1. Reading into a null value still consumes the bytes. */
TYPED_ACCESSORS(8)
TYPED_ACCESSORS(16)
TYPED_ACCESSORS(32)
TYPED_ACCESSORS(64)

uint32_t byteswap16(uint32_t value)
{
    /* The upper half passes through unswapped: 0x00011234 becomes 0x00013412. */
    return (value & 0xffff0000u) | ((value & 0xffu) << 8) | ((value >> 8) & 0xffu);
}

uint32_t byteswap32(uint32_t value)
{
    return (value >> 24) | ((value >> 8) & 0xff00u) | ((value & 0xff00u) << 8) | (value << 24);
}

uint64_t byteswap64(uint64_t value)
{
    /* Each half is swapped and the halves trade places: 0x0102030405060708 becomes
       0x0807060504030201. */
    return ((uint64_t)byteswap32((uint32_t)value) << 32) | byteswap32((uint32_t)(value >> 32));
}

uint32_t byteorder_conv16(uint32_t value, int from, int to)
{
    return from == to ? value : byteswap16(value);
}

uint32_t byteorder_conv32(uint32_t value, int from, int to)
{
    return from == to ? value : byteswap32(value);
}

uint64_t byteorder_conv64(uint64_t value, int from, int to)
{
    return from == to ? value : byteswap64(value);
}
