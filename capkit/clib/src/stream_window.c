/* The window kind of Stream: at most a limit of bytes of another Stream. */
#include "clib/mem.h"
#include "clib/stream.h"
#include "stream_kind.h"

/* Presents at most limit bytes of another Stream as a Stream of its own. Reads go to the wrapped
   Stream, cut down to what remaining() still allows, while writes, flushes and reopening are
   handed on without a limit. The allowance comes from bytes_read in the embedded Stream, so a
   reset or a skip of the rest works by changing that count. The wrapped Stream is only borrowed:
   closing or freeing the window leaves it open. */
typedef struct WindowStream {
    Stream stream;
    Stream *wrapped;
    uint64_t limit;
    uint32_t ended;
} WindowStream;

/* Declared ahead of its contents because window_of compares against its address. */
static const StreamOps window_ops;

/* The address of the operations table identifies the kind, so a Stream of another kind gives NULL
   instead of a wrong cast. */
static WindowStream *window_of(Stream *s)
{
    return s && s->ops == &window_ops ? (WindowStream *)s : NULL;
}

/* The window's own read counter counts what was read through it. */
static uint64_t remaining(const WindowStream *w)
{
    uint64_t used = w->stream.bytes_read > 0 ? (uint64_t)w->stream.bytes_read : 0;
    /* The comparison keeps the unsigned subtraction from wrapping: limit 10 with 4 used leaves 6,
       with 10 or more used leaves 0. */
    return used < w->limit ? w->limit - used : 0;
}

static int64_t window_read(Stream *stream, void *buffer, int64_t n)
{
    WindowStream *w = window_of(stream);
    if (!w || w->ended || !w->wrapped)
        return -1;
    uint64_t left = remaining(w);
    /* The first read at the limit reports the end with 0; ended is then set, so later reads return
       -1. */
    if (left == 0) {
        w->ended = 1;
        return 0;
    }
    int64_t want = (uint64_t)n < left ? n : (int64_t)left;
    int64_t got = stream_read(w->wrapped, buffer, want);
    /* A short or failed read ends the window too: if 60 bytes are asked for and 40 come, 40 are
       returned and the next read gives -1. */
    if (got != want)
        w->ended = 1;
    return got;
}

static int64_t window_write(Stream *stream, const void *bytes, int64_t n)
{
    WindowStream *w = window_of(stream);
    return w ? stream_write(w->wrapped, bytes, n) : -1;
}

static bool window_flush(Stream *stream)
{
    WindowStream *w = window_of(stream);
    return w && stream_flush(w->wrapped);
}

static bool window_eof(Stream *stream)
{
    WindowStream *w = window_of(stream);
    if (!w || w->ended || remaining(w) == 0)
        return true;
    return stream_eof(w->wrapped);
}

static Stream *window_underlying(Stream *stream)
{
    WindowStream *w = window_of(stream);
    return w ? w->wrapped : NULL;
}

/* Detach and close alike: the wrapped Stream belongs to the caller. */
static void window_forget(Stream *stream)
{
    WindowStream *w = window_of(stream);
    if (w)
        w->wrapped = NULL;
}

static bool window_reopen(Stream *stream, const char *name, const char *mode)
{
    WindowStream *w = window_of(stream);
    if (!w)
        return false;
    /* Only the ended mark is cleared here; the limit stays as it was. */
    w->ended = 0;
    return stream_reopen(w->wrapped, name, mode);
}

static void window_free(Stream *stream)
{
    mem_free(window_of(stream));
}

static const StreamOps window_ops = {
    .reopen = window_reopen,
    .read = window_read,
    .write = window_write,
    .flush = window_flush,
    .eof = window_eof,
    .underlying = window_underlying,
    .detach = window_forget,
    .close = window_forget,
    .free = window_free,
};

Stream *stream_open_limited(Stream *stream, uint64_t limit)
{
    if (!stream)
        return NULL;
    WindowStream *w = (WindowStream *)stream_new_record(sizeof(WindowStream), NULL, true, &window_ops);
    if (!w)
        return NULL;
    w->wrapped = stream;
    w->limit = limit;
    return &w->stream;
}

bool stream_limited_reset(Stream *stream, uint64_t limit)
{
    WindowStream *w = window_of(stream);
    if (!w)
        return false;
    /* Count, limit and mark change together: an old count would shorten the new allowance, and an
       old mark would refuse every read. */
    w->stream.bytes_read = 0;
    w->stream.bytes_written = 0;
    w->limit = limit;
    w->ended = 0;
    return true;
}

bool stream_limited_skip_rest(Stream *stream)
{
    WindowStream *w = window_of(stream);
    if (!w)
        return false;
    uint64_t left = remaining(w);
    if (left == 0)
        return true;
    int64_t skipped = stream_skip(w->wrapped, (int64_t)left);
    /* Counted as read through the window, so a second call skips nothing. */
    if (skipped > 0)
        w->stream.bytes_read += skipped;
    return (uint64_t)skipped == left;
}
