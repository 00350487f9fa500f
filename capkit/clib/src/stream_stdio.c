/* The stdio file kind of Stream. */
#include <stdio.h>

#include "clib/mem.h"
#include "clib/stream.h"
#include "stream_kind.h"

/* Carries a stream over a C FILE, opened by name through stream_open or supplied by the caller
   through stream_open_stdio, which marks it as attached. The hooks pass the work to the C library
   and turn its error indicator into -1. A null file means closed, detached or lost in a failed
   reopen, and the hooks then refuse or do nothing. */
typedef struct StdioStream {
    Stream stream;
    FILE *file;
} StdioStream;

static StdioStream *stdio_of(Stream *s)
{
    return s && s->ops == &stream_stdio_ops ? (StdioStream *)s : NULL;
}

/* Returns a record with only the file filled in; stream_open completes the common part, including
   the ops that stdio_of checks. */
static Stream *stdio_open(const char *name, const char *mode, const StreamOps *ops)
{
    (void)ops;
    if (!name || !mode)
        return NULL;
    FILE *file = fopen(name, mode);
    if (!file)
        return NULL;
    StdioStream *s = mem_alloc_zeroed(sizeof(*s));
    if (!s) {
        fclose(file);
        return NULL;
    }
    s->file = file;
    return &s->stream;
}

static bool stdio_reopen(Stream *stream, const char *name, const char *mode)
{
    StdioStream *s = stdio_of(stream);
    if (!s || !s->file || !name || !mode)
        return false;
    FILE *old = s->file;
    /* On failure the file field becomes null, so the other hooks refuse and a later close does not
       touch the old FILE again. */
    s->file = freopen(name, mode, old);
    if (!s->file) {
        /* The failed freopen closed the file but keeps its record: glibc
         * releases that with fclose (a static standard stream is kept). */
        fclose(old);
        return false;
    }
    return true;
}

static int64_t stdio_read(Stream *stream, void *buffer, int64_t n)
{
    StdioStream *s = stdio_of(stream);
    if (!s || !s->file)
        return -1;
    /* A short count is normal at the end of the file, where the result is 0 and not -1. */
    size_t got = fread(buffer, 1, (size_t)n, s->file);
    /* Bytes that arrived before an error are still handed out; the next read
     * reports the error. */
    if (got == 0 && ferror(s->file))
        return -1;
    return (int64_t)got;
}

static int64_t stdio_write(Stream *stream, const void *bytes, int64_t n)
{
    StdioStream *s = stdio_of(stream);
    if (!s || !s->file)
        return -1;
    size_t put = fwrite(bytes, 1, (size_t)n, s->file);
    /* The error indicator stays set in the FILE, so after one failed write later ones also report
       -1, even if fwrite took some bytes. */
    if (ferror(s->file))
        return -1;
    return (int64_t)put;
}

static bool stdio_flush(Stream *stream)
{
    StdioStream *s = stdio_of(stream);
    return s && s->file && fflush(s->file) != EOF;
}

static bool stdio_eof(Stream *stream)
{
    StdioStream *s = stdio_of(stream);
    /* feof turns true only after a read has run into the end, not when the last byte has just been
       read. */
    return !s || !s->file || feof(s->file);
}

static int stdio_descriptor(Stream *stream)
{
    StdioStream *s = stdio_of(stream);
    return s && s->file ? fileno(s->file) : -1;
}

static void stdio_detach(Stream *stream)
{
    StdioStream *s = stdio_of(stream);
    /* With the file forgotten, stdio_close skips fclose and the FILE stays open for its owner. */
    if (s)
        s->file = NULL;
}

static void stdio_close(Stream *stream)
{
    StdioStream *s = stdio_of(stream);
    if (s && s->file) {
        /* fclose also writes out buffered data. It runs for an attached FILE too, unless
           stream_detach was called first. */
        fclose(s->file);
        s->file = NULL;
    }
}

static void stdio_free(Stream *stream)
{
    mem_free(stdio_of(stream));
}

const StreamOps stream_stdio_ops = {
    .open = stdio_open,
    .reopen = stdio_reopen,
    .read = stdio_read,
    .write = stdio_write,
    .flush = stdio_flush,
    .eof = stdio_eof,
    .descriptor = stdio_descriptor,
    .detach = stdio_detach,
    .close = stdio_close,
    .free = stdio_free,
    .kind_flags = STREAM_KIND_FILE,
};

/* On failure the FILE is left open and stays with the caller. */
Stream *stream_open_stdio(FILE *file, const char *name)
{
    if (!file)
        return NULL;
    StdioStream *s = (StdioStream *)stream_new_record(sizeof(StdioStream), name, true, &stream_stdio_ops);
    if (!s)
        return NULL;
    s->file = file;
    return &s->stream;
}
