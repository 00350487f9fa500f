/* The operations every Stream kind shares. */
#include "clib/stream.h"

#include <string.h>

#include "clib/buffer.h"
#include "clib/mem.h"
#include "clib/str.h"
#include "clib/util.h"
#include "stream_kind.h"

/* Holds the part of a stream that does not depend on its kind: the public calls check flags and
   arguments, keep the byte counters and the pushback, and leave the real work to the hooks in the
   stream's StreamOps. stream_open or stream_new_record builds an open stream; stream_delete closes
   it, releases the common part and then lets the kind free its record. The reading helpers meet in
   stream_read and the writing helpers in stream_write, which keeps their counting in one place.
   Queries for a name, a descriptor or a file walk down the underlying streams until one answers. */
#define COPY_PIECE 1024
#define SKIP_STACK 256
#define SKIP_HEAP_MAX 12000

static bool has_flags(const Stream *s, uint16_t flags)
{
    /* All the requested bits must be set together, so a closed stream fails a test for STREAM_OPEN
       | STREAM_READABLE even if it is still marked readable. */
    return s && (s->flags & flags) == flags;
}

static bool can_read(const Stream *s)
{
    return has_flags(s, STREAM_OPEN | STREAM_READABLE) && s->ops && s->ops->read;
}

static bool can_write(const Stream *s)
{
    return has_flags(s, STREAM_OPEN | STREAM_WRITABLE) && s->ops && s->ops->write;
}

/* Sets ops before the name copy, the one step that can fail, so the kind's close and free hooks
   still recognise the record after a false result. Fields of the kind's own are left alone,
   because stream_open calls this after the kind has filled them. */
bool stream_init(Stream *stream, const char *name, bool attached, const StreamOps *ops)
{
    if (!stream)
        return false;
    stream->ops = ops;
    stream->flags = STREAM_OPEN | STREAM_READABLE | STREAM_WRITABLE | (attached ? STREAM_ATTACHED : 0);
    strbuf_init_empty(&stream->text);
    stream->pushback_count = 0;
    stream->bytes_read = 0;
    stream->bytes_written = 0;
    stream->name = NULL;
    if (name && !(stream->name = str_dup(name)))
        return false;
    return true;
}

/* Leaves ops in place: stream_delete still needs it afterwards to free the record. */
void stream_deinit(Stream *stream)
{
    if (!stream)
        return;
    strbuf_destroy(&stream->text);
    mem_free(stream->name);
    stream->name = NULL;
}

/* The size is that of the kind's whole record, which must begin with its Stream for the cast back
   to work. No file or socket is in the record yet, so a failed init needs only deinit and
   mem_free, without the close hook. */
Stream *stream_new_record(size_t size, const char *name, bool attached, const StreamOps *ops)
{
    Stream *s = mem_alloc_zeroed(size);
    if (s && !stream_init(s, name, attached, ops)) {
        stream_deinit(s);
        mem_free(s);
        s = NULL;
    }
    return s;
}

Stream *stream_open(const char *name, const char *mode, const StreamOps *ops)
{
    /* Stdio files are the default kind. A kind without an open hook, such as memory, cannot be
       opened by name. */
    if (!ops)
        ops = &stream_stdio_ops;
    if (!ops->open)
        return NULL;
    Stream *s = ops->open(name, mode, ops);
    if (!s)
        return NULL;
    if (!stream_init(s, name, false, ops)) {
        /* The hooks run in the order of stream_delete: close the handle, release the common part,
           then free the record that held both. */
        ops->close(s);
        stream_deinit(s);
        ops->free(s);
        return NULL;
    }
    return s;
}

bool stream_reopen(Stream *stream, const char *name, const char *mode)
{
    if (!has_flags(stream, STREAM_OPEN) || !stream->ops->reopen)
        return false;
    if (!stream->ops->reopen(stream, name, mode))
        return false;
    /* The counters describe the new target only, so they restart once the kind has switched over. */
    stream->bytes_read = 0;
    stream->bytes_written = 0;
    /* The kind already points at the new target here; if its name cannot be stored, the stream is
       closed rather than left open under the old name. */
    if (!stream_set_name(stream, name)) {
        stream_close(stream);
        return false;
    }
    return true;
}

/* Clearing STREAM_OPEN makes a second call do nothing, so the kind's close hook runs once per
   opening. The record itself stays valid until stream_delete. */
void stream_close(Stream *stream)
{
    if (!has_flags(stream, STREAM_OPEN))
        return;
    stream->ops->close(stream);
    stream->pushback_count = 0;
    stream->flags &= (uint16_t)~STREAM_OPEN;
}

/* Lets go of a handle that belongs to someone else: with STREAM_OPEN cleared too, a later
   stream_delete frees the record without closing the handle. The hook is called without a null
   check, so a kind that creates attached streams must supply detach. */
void stream_detach(Stream *stream)
{
    if (!has_flags(stream, STREAM_ATTACHED))
        return;
    stream->ops->detach(stream);
    stream->pushback_count = 0;
    stream->flags &= (uint16_t) ~(STREAM_OPEN | STREAM_ATTACHED);
}

void stream_delete(Stream *stream)
{
    if (!stream)
        return;
    stream_close(stream);
    stream_deinit(stream);
    stream->ops->free(stream);
}

uint16_t stream_flags(const Stream *stream)
{
    return stream ? stream->flags : 0;
}

/* Only the low 8 bits can be changed from outside; the mask protects the upper half of the flags
   word here and in stream_clear_flags. */
void stream_set_flags(Stream *stream, uint16_t flags)
{
    if (stream)
        stream->flags |= flags & 0xffu;
}

void stream_clear_flags(Stream *stream, uint16_t flags)
{
    if (stream)
        stream->flags &= (uint16_t)~(flags & 0xffu);
}

bool stream_set_name(Stream *stream, const char *name)
{
    if (!stream)
        return false;
    char *copy = NULL;
    /* The copy is made before the old name is freed, so a failed allocation keeps the old name,
       and passing the stream's own name works. */
    if (name && !(copy = str_dup(name)))
        return false;
    mem_free(stream->name);
    stream->name = copy;
    return true;
}

Stream *stream_underlying(const Stream *stream)
{
    if (!stream || !stream->ops || !stream->ops->underlying)
        return NULL;
    return stream->ops->underlying((Stream *)stream);
}

/* An empty name counts as no name, and the search goes on in the underlying stream. The text
   belongs to the stream that supplied it and lasts until that one is renamed or deleted. */
const char *stream_name(const Stream *stream)
{
    for (const Stream *s = stream; s; s = stream_underlying(s))
        if (s->name && *s->name)
            return s->name;
    return NULL;
}

const char *stream_name_or_empty(const Stream *stream)
{
    const char *name = stream_name(stream);
    return name ? name : "";
}

int stream_fd_own(const Stream *stream)
{
    if (!stream || !stream->ops || !stream->ops->descriptor)
        return -1;
    return stream->ops->descriptor((Stream *)stream);
}

int stream_fd(const Stream *stream)
{
    for (const Stream *s = stream; s; s = stream_underlying(s)) {
        int fd = stream_fd_own(s);
        if (fd >= 0)
            return fd;
    }
    return -1;
}

bool stream_is_file(const Stream *stream)
{
    for (const Stream *s = stream; s; s = stream_underlying(s))
        if (s->ops && (s->ops->kind_flags & STREAM_KIND_FILE))
            return true;
    return false;
}

/* One stream in the chain with the flag is enough to bind the whole chain. */
bool stream_no_read_ahead(const Stream *stream)
{
    for (const Stream *s = stream; s; s = stream_underlying(s))
        if (s->flags & STREAM_NO_READ_AHEAD)
            return true;
    return false;
}

int64_t stream_bytes_read(const Stream *stream)
{
    return stream ? stream->bytes_read : 0;
}

int64_t stream_bytes_written(const Stream *stream)
{
    return stream ? stream->bytes_written : 0;
}

bool stream_eof(Stream *stream)
{
    if (!has_flags(stream, STREAM_OPEN))
        return true;
    return stream->ops->eof(stream);
}

/* Serves pushed-back bytes first, then asks the kind. The result may be short; -1 stands for bad
   arguments, an unreadable stream or a kind's failure with nothing served. With n == 0 the kind is
   still asked, which stream_copy uses to learn the stream's state. */
int64_t stream_read(Stream *stream, void *buffer, int64_t n)
{
    if (!can_read(stream) || n < 0 || (!buffer && n > 0))
        return -1;
    uint8_t *out = buffer;
    int64_t served = 0;
    while (served < n && stream->pushback_count > 0) {
        out[served++] = stream->pushback[--stream->pushback_count];
        stream->bytes_read++;
    }
    if (served == 0) {
        int64_t got = stream->ops->read(stream, out, n);
        if (got > 0)
            stream->bytes_read += got;
        return got;
    }
    /* Bytes are already in hand, so a failure of this second read is not reported; the caller gets
       the short count instead. With 2 bytes pushed back and n = 10, the kind is asked for 8. */
    if (served < n && !stream->ops->eof(stream)) {
        int64_t got = stream->ops->read(stream, out + served, n - served);
        if (got > 0) {
            stream->bytes_read += got;
            served += got;
        }
    }
    return served;
}

bool stream_read_all(Stream *stream, void *buffer, int64_t n)
{
    return stream_read(stream, buffer, n) == n;
}

/* Bytes come back as 0 to 255, so a 0xFF byte is not mistaken for -1, which covers both end of
   data and failure. */
int stream_getc(Stream *stream)
{
    uint8_t c;
    return stream_read(stream, &c, 1) == 1 ? c : -1;
}

int stream_unread(Stream *stream, const void *bytes, int n)
{
    if (!stream || !bytes || n <= 0)
        return 0;
    const uint8_t *p = bytes;
    int pushed = 0;
    /* The pushback is a stack, so the bytes go in last to first: "ABC" is stored as C, B, A and
       read again as A, B, C. When room runs out, the tail of the bytes is what was kept, and the
       result says how many. */
    for (int i = n - 1; i >= 0 && stream->pushback_count < STREAM_PUSHBACK_SIZE; i--) {
        stream->pushback[stream->pushback_count++] = p[i];
        stream->bytes_read--;
        pushed++;
    }
    return pushed;
}

bool stream_ungetc(Stream *stream, int byte)
{
    uint8_t c = (uint8_t)byte;
    return stream_unread(stream, &c, 1) == 1;
}

int64_t stream_skip(Stream *stream, int64_t n)
{
    if (!can_read(stream) || n <= 0)
        return 0;
    if (stream->ops->skip) {
        int64_t total = 0;
        while (total < n) {
            /* The hook is asked for at most INT32_MAX bytes at a time. */
            int64_t piece = n - total < INT32_MAX ? n - total : INT32_MAX;
            int64_t got = stream->ops->skip(stream, piece);
            if (got < 1)
                break;
            /* The hook bypasses stream_read, so its bytes are counted here; the fallback below is
               counted by stream_read itself. */
            stream->bytes_read += got;
            total += got;
        }
        return total;
    }
    uint8_t stack_area[SKIP_STACK];
    uint8_t *area = stack_area;
    int64_t size = SKIP_STACK;
    /* Beyond 512 bytes a larger area saves read calls: a skip of 30000 takes pieces of 12000,
       12000 and 6000. If the allocation fails, the 256-byte stack area still does the job. */
    if (n > 2 * SKIP_STACK) {
        int64_t want = n < SKIP_HEAP_MAX ? n : SKIP_HEAP_MAX;
        uint8_t *heap = mem_alloc((size_t)want);
        if (heap) {
            area = heap;
            size = want;
        }
    }
    int64_t total = 0;
    while (total < n) {
        int64_t piece = n - total < size ? n - total : size;
        int64_t got = stream_read(stream, area, piece);
        if (got < 1)
            break;
        total += got;
    }
    if (area != stack_area)
        mem_free(area);
    return total;
}

bool stream_skip_all(Stream *stream, int64_t n)
{
    return stream_skip(stream, n) == n;
}

/* Stores up to size - 1 bytes and keeps the newline. The array is terminated even when nothing was
   read; a size of 1 has room for the terminator alone and counts as success. */
bool stream_gets(Stream *stream, char *array, size_t size)
{
    if (!array || size == 0)
        return false;
    size_t stored = 0;
    while (stored + 1 < size) {
        int c = stream_getc(stream);
        if (c < 0)
            break;
        if (c == 0) {
            /* The zero byte goes back instead of into the array, where it would hide the text
               after it from strlen. */
            stream_ungetc(stream, 0);
            break;
        }
        array[stored++] = (char)c;
        if (c == '\n')
            break;
    }
    array[stored] = '\0';
    return stored > 0 || size == 1;
}

const char *stream_read_line(Stream *stream, StrBuf *line)
{
    if (!line)
        return NULL;
    strbuf_clear(line);
    /* A capacity of 2 is the least that lets stream_gets store a byte beside its terminator. */
    if (line->capacity < 2 && !strbuf_reserve(line, 63))
        return NULL;
    for (;;) {
        size_t length = line->length;
        if (!stream_gets(stream, line->text + length, line->capacity - length)) {
            break;
        }
        line->length = length + strlen(line->text + length);
        if (strbuf_last_char(line) == '\n') {
            /* Both "\n" and "\r\n" endings are removed; a '\r' elsewhere in the line stays. */
            strbuf_truncate(line, line->length - 1);
            if (strbuf_last_char(line) == '\r')
                strbuf_truncate(line, line->length - 1);
            return strbuf_text(line);
        }
        /* A NUL byte ended the piece short of the room: it ends the line too. */
        if (line->length + 1 < line->capacity)
            break;
        /* The piece filled the room without a newline, so the line is longer: at capacity 64 it
           holds 63 characters and room for 126 is requested. If that fails, what was collected is
           returned and the rest stays in the stream. */
        if (!strbuf_reserve(line, 2 * line->length))
            break;
    }
    /* A last line without a newline still counts as a line. */
    return line->length > 0 ? strbuf_text(line) : NULL;
}

/* Moves up to n bytes into the buffer, or everything up to the end when n is negative, and returns
   how many were stored. */
int64_t stream_read_buffer(Stream *stream, Buffer *buffer, int64_t n)
{
    if (!buffer || n == 0)
        return 0;
    uint8_t area[COPY_PIECE];
    int64_t piece = n < 0 || n > COPY_PIECE ? COPY_PIECE : n;
    int64_t total = 0;
    for (;;) {
        uint64_t size = buffer_size(buffer);
        if (!buffer_reserve(buffer, size + (uint64_t)piece, 1))
            break;
        uint64_t room = buffer->capacity - size;
        /* Reading no more than the buffer can take keeps bytes from being consumed and then having
           no place to go. */
        if ((uint64_t)piece > room)
            piece = (int64_t)room;
        if (piece == 0)
            break;
        int64_t got = stream_read(stream, area, piece);
        if (got < 1)
            break;
        total += (int64_t)buffer_put(buffer, area, (uint64_t)got, 1);
        if (n >= 0) {
            n -= got;
            if (n <= 0)
                break;
            /* For n = 2500 the pieces are 1024, 1024 and 452. */
            piece = n < COPY_PIECE ? n : COPY_PIECE;
        }
    }
    return total;
}

int64_t stream_write(Stream *stream, const void *bytes, int64_t n)
{
    if (!can_write(stream) || n < 0 || (!bytes && n > 0))
        return -1;
    int64_t put = stream->ops->write(stream, bytes, n);
    if (put > 0)
        stream->bytes_written += put;
    return put;
}

bool stream_write_all(Stream *stream, const void *bytes, int64_t n)
{
    return stream_write(stream, bytes, n) == n;
}

bool stream_write_byte(Stream *stream, int byte)
{
    uint8_t c = (uint8_t)byte;
    return stream_write(stream, &c, 1) == 1;
}

/* Returns 1 when the whole string was written, 2 when only part of it was, and 0 when nothing was.
   An empty string is a success without a write. */
int stream_puts(Stream *stream, const char *s)
{
    if (!can_write(stream) || !s)
        return 0;
    int64_t n = (int64_t)strlen(s);
    if (n == 0)
        return 1;
    int64_t put = stream_write(stream, s, n);
    if (put == n)
        return 1;
    return put > 0 ? 2 : 0;
}

int stream_putc(Stream *stream, int c)
{
    char text[2] = {(char)c, '\0'};
    return stream_puts(stream, text);
}

/* Formats into the stream's own text buffer, which is kept for later calls and released by
   stream_deinit. Two printf calls on one stream must therefore not overlap. */
int64_t stream_vprintf(Stream *stream, const char *format, va_list args)
{
    if (!can_write(stream) || !format)
        return -1;
    if (!strbuf_vprintf(&stream->text, format, args))
        return -1;
    return stream_write(stream, strbuf_text(&stream->text), (int64_t)strbuf_length(&stream->text));
}

int64_t stream_printf(Stream *stream, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    int64_t n = stream_vprintf(stream, format, args);
    va_end(args);
    return n;
}

bool stream_flush(Stream *stream)
{
    if (!has_flags(stream, STREAM_OPEN) || !stream->ops->flush)
        return false;
    return stream->ops->flush(stream);
}

intptr_t stream_control(Stream *stream, intptr_t a, intptr_t b, intptr_t c, intptr_t d, intptr_t e)
{
    if (!has_flags(stream, STREAM_OPEN) || !stream->ops->control)
        return 0;
    return stream->ops->control(stream, a, b, c, d, e);
}

/* Copies up to limit bytes (-1: all); *failed tells whether the last read or
 * write failed with a negative result. */
static int64_t copy_pieces(Stream *source, Stream *dest, int64_t limit, bool *failed)
{
    uint8_t area[COPY_PIECE];
    int64_t total = 0;
    *failed = false;
    while (limit < 0 || total < limit) {
        int64_t piece = limit < 0 || limit - total > COPY_PIECE ? COPY_PIECE : limit - total;
        int64_t got = stream_read(source, area, piece);
        if (got < 1) {
            *failed = got < 0;
            break;
        }
        int64_t put = stream_write(dest, area, got);
        if (put < 1) {
            *failed = put < 0;
            break;
        }
        total += put;
        /* A short write ends the copy. The total counts bytes written, so the source may have
           advanced further than the result says. */
        if (put < got)
            break;
    }
    return total;
}

int64_t stream_copy_all(Stream *source, Stream *dest)
{
    bool failed;
    int64_t total = copy_pieces(source, dest, -1, &failed);
    /* Failure shows as -1 only when nothing was copied; otherwise the partial total wins. */
    return total == 0 && failed ? -1 : total;
}

int64_t stream_copy(Stream *source, Stream *dest, int64_t n)
{
    if (n < 0)
        return stream_copy_all(source, dest);
    if (n == 0) {
        uint8_t none;
        /* A copy of nothing reads zero bytes, which returns the source's state without touching
           the destination. */
        return stream_read(source, &none, 0);
    }
    bool failed;
    return copy_pieces(source, dest, n, &failed);
}

static void dump_line(void *context, const char *line)
{
    /* The context is the stream itself, so dump lines are counted in bytes_written like other
       output. */
    stream_printf(context, "%s\n", line);
}

void stream_hex_dump(Stream *stream, const void *bytes, uint64_t base, uint64_t length, uint64_t maximum)
{
    if (can_write(stream))
        hex_dump_lines(dump_line, stream, bytes, length, base, maximum);
}
