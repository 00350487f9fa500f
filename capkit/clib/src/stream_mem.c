/* The memory kind of Stream: reads consume and writes append a Buffer. */
#include "clib/buffer.h"
#include "clib/mem.h"
#include "clib/stream.h"
#include "stream_kind.h"

/* Keeps a stream's data in a Buffer, with reads taking bytes out and writes adding them. The
   openers differ only in how they obtain the Buffer and in the bits they pass to mem_open, which
   decide whether reading and writing are allowed and who deletes the Buffer. Two more bits hold
   state between calls: the end seen by a read, which a later write lifts, and a failed write,
   which lasts until memstream_reset. */
#define MEM_END 0x01u
#define MEM_WRITE_FAILED 0x02u
#define MEM_READABLE 0x04u
#define MEM_WRITABLE 0x08u
#define MEM_OWNS 0x10u

typedef struct MemStream {
    Stream stream;
    Buffer *buffer;
    uint32_t mem_flags;
} MemStream;

/* Declared ahead of its definition because mem_of recognises a memory stream by the address of
   this table. */
static const StreamOps mem_ops;

static MemStream *mem_of(Stream *s)
{
    return s && s->ops == &mem_ops ? (MemStream *)s : NULL;
}

/* Shared by read and skip. The end is marked only by a take that finds the buffer empty: with 3
   bytes stored, a read of 10 gives 3, the next gives 0 and sets MEM_END, and later ones give -1
   until something is written. */
static int64_t mem_take(Stream *stream, void *dest, int64_t n)
{
    MemStream *s = mem_of(stream);
    if (!s || (s->mem_flags & (MEM_READABLE | MEM_END)) != MEM_READABLE || n < 0)
        return -1;
    uint64_t got = buffer_get(s->buffer, dest, (uint64_t)n);
    if (got == 0 && buffer_size(s->buffer) == 0)
        s->mem_flags |= MEM_END;
    return (int64_t)got;
}

static int64_t mem_read(Stream *stream, void *buffer, int64_t n)
{
    return mem_take(stream, buffer, n);
}

static int64_t mem_skip(Stream *stream, int64_t n)
{
    /* Passing no destination gives a skip the same end handling as a read. */
    return mem_take(stream, NULL, n);
}

static int64_t mem_write(Stream *stream, const void *bytes, int64_t n)
{
    MemStream *s = mem_of(stream);
    if (!s || (s->mem_flags & (MEM_WRITABLE | MEM_WRITE_FAILED)) != MEM_WRITABLE)
        return -1;
    uint64_t put = n > 0 ? buffer_put(s->buffer, bytes, (uint64_t)n, 1) : 0;
    if (put > 0 || n <= 0) {
        /* There may be data to read again, so an end seen earlier no longer holds. */
        s->mem_flags &= ~MEM_END;
        return (int64_t)put;
    }
    /* From here on writes are refused at once, so output cannot resume after a gap. */
    s->mem_flags |= MEM_WRITE_FAILED;
    return -1;
}

static bool mem_flush(Stream *stream)
{
    MemStream *s = mem_of(stream);
    return s && (s->mem_flags & MEM_WRITABLE);
}

static bool mem_eof(Stream *stream)
{
    MemStream *s = mem_of(stream);
    /* A stream that may not be read counts as being at its end. */
    return !s || (s->mem_flags & (MEM_READABLE | MEM_END)) != MEM_READABLE;
}

/* Nothing is released here, so memstream_data and memstream_size still work on a closed stream;
   the Buffer goes in mem_free_stream. */
static void mem_close(Stream *stream)
{
    (void)stream;
}

static void mem_free_stream(Stream *stream)
{
    MemStream *s = mem_of(stream);
    if (!s)
        return;
    if (s->mem_flags & MEM_OWNS)
        buffer_delete(s->buffer);
    mem_free(s);
}

/* With no open, reopen or descriptor hook, stream_open and stream_reopen refuse this kind and
   stream_fd gives -1. The eof and close entries are required, since the common code calls them
   without a null check. */
static const StreamOps mem_ops = {
    .read = mem_read,
    .write = mem_write,
    .skip = mem_skip,
    .flush = mem_flush,
    .eof = mem_eof,
    .close = mem_close,
    .free = mem_free_stream,
};

/* Takes the Buffer over when owns is set, also when it fails. */
static Stream *mem_open(const char *name, Buffer *buffer, uint32_t mem_flags)
{
    /* This also catches a failed buffer allocation in the openers, which pass their result on
       unchecked. */
    if (!buffer)
        return NULL;
    MemStream *s = (MemStream *)stream_new_record(sizeof(MemStream), name, false, &mem_ops);
    if (!s) {
        if (mem_flags & MEM_OWNS)
            buffer_delete(buffer);
        return NULL;
    }
    s->buffer = buffer;
    s->mem_flags = mem_flags;
    return &s->stream;
}

Stream *stream_open_memio(void)
{
    return mem_open("memio", buffer_new(), MEM_READABLE | MEM_WRITABLE | MEM_OWNS);
}

Stream *stream_open_memin(const void *bytes, uint64_t n)
{
    if (!bytes && n > 0)
        return NULL;
    /* Without MEM_WRITABLE, mem_write refuses, although stream_init marks each new stream as
       writable. */
    return mem_open("memin", buffer_new_static(bytes, n), MEM_READABLE | MEM_OWNS);
}

Stream *stream_open_memout(int64_t maximum)
{
    Buffer *b = buffer_new();
    /* A negative maximum means no limit; 0 is a real limit of no bytes. */
    if (b)
        b->max_size = maximum < 0 ? BUFFER_UNLIMITED : (uint64_t)maximum;
    return mem_open("memout", b, MEM_WRITABLE | MEM_OWNS);
}

Stream *stream_open_memout_fixed(void *array, uint64_t n)
{
    if (!array && n > 0)
        return NULL;
    Buffer *b = buffer_new_with_storage(array, n, 0);
    /* Limits the buffer to the size of the caller's array. */
    if (b)
        b->max_size = n;
    return mem_open("memout", b, MEM_WRITABLE | MEM_OWNS);
}

Stream *stream_open_membuf(Buffer *buffer, int own)
{
    return mem_open("membuf", buffer, MEM_READABLE | MEM_WRITABLE | (own ? MEM_OWNS : 0));
}

void *memstream_data(Stream *stream)
{
    MemStream *s = mem_of(stream);
    return s ? buffer_access(s->buffer) : NULL;
}

uint64_t memstream_size(Stream *stream)
{
    MemStream *s = mem_of(stream);
    return s ? buffer_size(s->buffer) : 0;
}

/* Empties the buffer and lifts both the end and the failed-write state, so the stream can be used
   afresh. The byte counters of the common part go on counting. */
void memstream_reset(Stream *stream)
{
    MemStream *s = mem_of(stream);
    if (!s)
        return;
    buffer_clear(s->buffer);
    s->mem_flags &= ~(MEM_END | MEM_WRITE_FAILED);
}

bool stream_is_memory(const Stream *stream)
{
    return stream && stream->ops == &mem_ops;
}
