/* The "zip" kind of Stream over zlib. */
#include "clib/zipstream.h"

#include <limits.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <zlib.h>

#include "clib/mem.h"
#include "stream_kind.h"

/* Compresses what is written to a wrapped Stream and inflates what is read from it, each direction
   only if its option was given; otherwise the bytes pass through unchanged. The zlib states and
   their buffers are created by the first write or read that needs them, so opening does no I/O.
   Progress and failure are kept as bits in zflags, which later calls test before touching zlib.
   Compressed data is complete only after a finish, which stream_zip_finish, detach and close
   perform, and which needs the wrapped Stream still attached. */
#define PIECE_SIZE 16384
#define OUT_SIZE 16384

/* These four bits come from the options at open and do not change afterwards. */
#define ZF_READ 0x001u
#define ZF_WRITE 0x002u
#define ZF_GZIP 0x004u
#define ZF_RAW 0x008u
/* State bits are only ever added, so an error or a reported end lasts for the life of the Stream.
   ZF_WRAPPED_END means the source has no more bytes, ZF_DATA_END that zlib saw the end of the
   compressed data, and ZF_END_REPORTED that the reader has been given its 0. */
#define ZF_FINISHED 0x010u
#define ZF_END_REPORTED 0x020u
#define ZF_WRAPPED_END 0x040u
#define ZF_DATA_END 0x080u
#define ZF_READ_ERROR 0x100u
#define ZF_WRITE_ERROR 0x200u

/* Gzip header flags. */
#define GZ_FHCRC 0x02
#define GZ_FEXTRA 0x04
#define GZ_FNAME 0x08
#define GZ_FCOMMENT 0x10
#define GZ_RESERVED 0xe0

static const uint8_t gzip_header[10] = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 3};

typedef struct ZipStream {
    Stream stream;
    Stream *wrapped;
    uint32_t piece_size;
    uint32_t out_size;
    /* Separate states and buffers for the two directions let one Stream both read and write. */
    z_stream *inflate;
    z_stream *deflate;
    uint8_t *in;
    uint8_t *out;
    int32_t level;
    uint32_t zflags;
    int8_t over_socket; /* -1 not known yet */
} ZipStream;

static const StreamOps zip_ops;

static ZipStream *zip_of(Stream *s)
{
    return s && s->ops == &zip_ops ? (ZipStream *)s : NULL;
}

static voidpf zip_alloc(voidpf opaque, uInt items, uInt size)
{
    (void)opaque;
    return mem_alloc_array(items, size);
}

static void zip_free_block(voidpf opaque, voidpf address)
{
    (void)opaque;
    mem_free(address);
}

/* Zeroed because zlib's init calls read next_in, avail_in and opaque; the allocator hooks must be
   in place before them as well. */
static z_stream *new_zstream(void)
{
    z_stream *zs = mem_alloc_zeroed(sizeof(*zs));
    if (zs) {
        zs->zalloc = zip_alloc;
        zs->zfree = zip_free_block;
    }
    return zs;
}

/* Clears each pointer after freeing it, so detach, close and free can each call this without
   freeing anything twice. */
static void end_inflate(ZipStream *z)
{
    if (z->inflate) {
        inflateEnd(z->inflate);
        mem_free(z->inflate);
        z->inflate = NULL;
    }
    mem_free(z->in);
    z->in = NULL;
}

static void end_deflate(ZipStream *z)
{
    if (z->deflate) {
        deflateEnd(z->deflate);
        mem_free(z->deflate);
        z->deflate = NULL;
    }
    mem_free(z->out);
    z->out = NULL;
}

/* ---- writing ---- */

static bool start_deflate(ZipStream *z)
{
    z->out = mem_alloc(OUT_SIZE);
    z->deflate = new_zstream();
    if (!z->out || !z->deflate)
        goto err;
    /* Negative window bits make zlib emit raw deflate data without its own header and checksum; 15
       keeps the zlib wrapper. */
    int bits = z->zflags & ZF_RAW ? -15 : 15;
    if (deflateInit2(z->deflate, z->level, Z_DEFLATED, bits, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        /* Freed here and cleared, so that end_deflate does not call deflateEnd on a state that was
           never set up. */
        mem_free(z->deflate);
        z->deflate = NULL;
        goto err;
    }
    z->deflate->next_out = z->out;
    z->deflate->avail_out = z->out_size;
    if (z->zflags & ZF_GZIP) {
        if (!stream_write_all(z->wrapped, gzip_header, sizeof(gzip_header)))
            goto err;
        stream_flush(z->wrapped);
    }
    return true;

err:
    end_deflate(z);
    z->zflags |= ZF_WRITE_ERROR;
    return false;
}

/* Hands what the output buffer holds to the wrapped Stream. */
static bool write_pending(ZipStream *z)
{
    z_stream *zs = z->deflate;
    /* What deflate has filled is the buffer size less the room left: 16384 - 16000 gives 384 bytes
       to write. */
    int64_t pending = (int64_t)(z->out_size - zs->avail_out);
    if (pending > 0 && !stream_write_all(z->wrapped, z->out, pending)) {
        z->zflags |= ZF_WRITE_ERROR;
        return false;
    }
    /* The buffer is emptied only after a complete write; on failure the error bit stops further
       output. */
    zs->next_out = z->out;
    zs->avail_out = z->out_size;
    return true;
}

static int64_t zip_write(Stream *stream, const void *bytes, int64_t n)
{
    ZipStream *z = zip_of(stream);
    if (!z)
        return -1;
    /* Without the write option the bytes go through uncompressed, and only a negative result is
       recorded as an error. */
    if (!(z->zflags & ZF_WRITE)) {
        int64_t put = stream_write(z->wrapped, bytes, n);
        if (put < 0)
            z->zflags |= ZF_WRITE_ERROR;
        return put;
    }
    if (z->zflags & (ZF_WRITE_ERROR | ZF_FINISHED))
        return -1;
    if (!(stream_flags(z->wrapped) & STREAM_WRITABLE)) {
        z->zflags |= ZF_WRITE_ERROR;
        return -1;
    }
    if (!z->deflate && !start_deflate(z))
        return -1;
    z_stream *zs = z->deflate;
    const uint8_t *p = bytes;
    int64_t left = n;
    int r = Z_OK;
    while (left > 0 && r == Z_OK) {
        /* avail_in is a uInt while n has 64 bits, so large writes go in pieces. With a 32-bit
           uInt, 5000000000 bytes are taken as 4294967295 and then 705032705. */
        uInt chunk = left < UINT_MAX ? (uInt)left : UINT_MAX;
        /* The detour through uintptr_t drops const, which the type of next_in lacks; deflate only
           reads the input. */
        zs->next_in = (Bytef *)(uintptr_t)p;
        zs->avail_in = chunk;
        do {
            r = deflate(zs, Z_NO_FLUSH);
            /* A full output buffer must be emptied before the next deflate call, which could make
               no progress without room. A failure here returns -1 even if earlier pieces were
               accepted. */
            if (zs->avail_out == 0 && !write_pending(z))
                return -1;
        } while (r == Z_OK && zs->avail_in > 0);
        p += chunk - zs->avail_in;
        left -= chunk - zs->avail_in;
    }
    /* The caller's buffer must not be referenced after the return; a later flush calls deflate
       again and has to find no input. */
    zs->next_in = NULL;
    zs->avail_in = 0;
    return n - left;
}

/* Z_SYNC_FLUSH for a flush, Z_FINISH for the end of the data. */
static bool deflate_flush(ZipStream *z, int mode)
{
    z_stream *zs = z->deflate;
    /* Starts with an empty output buffer, so deflate has room on its first call. */
    if (!write_pending(z))
        return false;
    bool ended = false;
    for (;;) {
        int r = deflate(zs, mode);
        /* Z_BUF_ERROR is no failure here: it comes when the previous call exactly filled the
           buffer and nothing is left to emit. */
        if (r != Z_OK && r != Z_STREAM_END && r != Z_BUF_ERROR)
            return false;
        /* Must be sampled before write_pending, which resets avail_out. Room left over means
           deflate had no more to give; a full buffer calls for another round with the same mode. */
        bool room = zs->avail_out != 0;
        if (!write_pending(z))
            return false;
        if (r == Z_STREAM_END) {
            ended = true;
            break;
        }
        if (room)
            break;
    }
    bool flushed = stream_flush(z->wrapped);
    /* A finish counts only if deflate reported the end of the stream; a sync flush needs no such
       proof. */
    return flushed && (mode != Z_FINISH || ended);
}

static bool zip_flush(Stream *stream)
{
    ZipStream *z = zip_of(stream);
    if (!z)
        return false;
    /* With no compressor started, or the end already written, there is nothing to push out, so
       only an earlier write error makes the flush fail. */
    if (!z->deflate || (z->zflags & ZF_FINISHED))
        return !(z->zflags & ZF_WRITE_ERROR);
    if (z->zflags & ZF_WRITE_ERROR)
        return false;
    return deflate_flush(z, Z_SYNC_FLUSH);
}

static bool finish_output(ZipStream *z)
{
    bool ok = true;
    if (z->deflate && !(z->zflags & (ZF_FINISHED | ZF_WRITE_ERROR)))
        ok = deflate_flush(z, Z_FINISH);
    /* Set whatever the outcome, so the end is attempted once: a close after stream_zip_finish adds
       nothing, and later compressed writes are refused. If nothing was ever written there is no
       deflate state, and no output is produced. */
    z->zflags |= ZF_FINISHED;
    return ok;
}

bool stream_zip_finish(Stream *stream)
{
    ZipStream *z = zip_of(stream);
    /* Only the first call can succeed; a repeated finish returns false. */
    if (!z || (z->zflags & ZF_FINISHED))
        return false;
    if (z->zflags & ZF_WRITE_ERROR) {
        z->zflags |= ZF_FINISHED;
        return false;
    }
    return finish_output(z);
}

/* ---- reading ---- */

/* Over a socket a full piece would wait for bytes the peer may never send
 * (a short flushed message): ask for what has arrived, at least one byte. */
static int64_t next_piece_size(ZipStream *z)
{
    if (z->piece_size == 1)
        return 1;
    /* Looked up at the first refill and then kept, so fstat runs once per Stream. */
    if (z->over_socket < 0) {
        struct stat st;
        int fd = stream_fd(z->wrapped);
        z->over_socket = fd >= 0 && fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
    }
    if (!z->over_socket)
        return z->piece_size;
    int ready = 0;
    /* With nothing waiting, or if the query fails, one byte is requested, and the read waits for
       it. With 300 bytes waiting the result is 300; with 20000 it is capped at the 16384 of the
       input buffer. */
    if (ioctl(stream_fd(z->wrapped), FIONREAD, &ready) != 0 || ready < 1)
        return 1;
    return ready < (int)z->piece_size ? ready : (int64_t)z->piece_size;
}

/* Refills the input; false at the wrapped end or on error (flags tell). */
static bool fill_input(ZipStream *z)
{
    int64_t got = stream_read(z->wrapped, z->in, next_piece_size(z));
    if (got == 0) {
        z->zflags |= ZF_WRAPPED_END;
        return false;
    }
    if (got < 0) {
        z->zflags |= ZF_READ_ERROR;
        return false;
    }
    z->inflate->next_in = z->in;
    z->inflate->avail_in = (uInt)got;
    return true;
}

static int header_byte(ZipStream *z)
{
    z_stream *zs = z->inflate;
    /* Header bytes are taken through inflate's own next_in and avail_in, so whatever follows the
       header in the same piece is left in place for inflate. ZF_WRAPPED_END prevents another read
       after the end. */
    if (zs->avail_in == 0 && ((z->zflags & ZF_WRAPPED_END) || !fill_input(z)))
        return -1;
    zs->avail_in--;
    return *zs->next_in++;
}

static bool skip_header_bytes(ZipStream *z, unsigned n)
{
    for (unsigned i = 0; i < n; i++)
        if (header_byte(z) < 0)
            return false;
    return true;
}

static bool skip_header_text(ZipStream *z)
{
    int c;
    while ((c = header_byte(z)) > 0)
        ;
    /* The text ends at a zero byte; -1 means the input ran out before it. */
    return c == 0;
}

static bool read_gzip_header(ZipStream *z)
{
    if (header_byte(z) != 0x1f || header_byte(z) != 0x8b || header_byte(z) != 8)
        return false;
    int flags = header_byte(z);
    /* Unknown flag bits are refused because they could announce fields this parser would take for
       compressed data. The six bytes skipped are the time, the extra flags and the system. */
    if (flags < 0 || (flags & GZ_RESERVED) || !skip_header_bytes(z, 6))
        return false;
    if (flags & GZ_FEXTRA) {
        /* The length is stored low byte first: 4 then 1 gives 4 + 256 = 260 bytes to skip. The two
           reads happen in this order because each declarator is complete before the next. */
        int lo = header_byte(z), hi = header_byte(z);
        if (lo < 0 || hi < 0 || !skip_header_bytes(z, (unsigned)(lo | hi << 8)))
            return false;
    }
    if ((flags & GZ_FNAME) && !skip_header_text(z))
        return false;
    if ((flags & GZ_FCOMMENT) && !skip_header_text(z))
        return false;
    /* The header checksum is skipped, not compared. */
    return !(flags & GZ_FHCRC) || skip_header_bytes(z, 2);
}

static bool start_inflate(ZipStream *z)
{
    z->in = mem_alloc(z->piece_size);
    z->inflate = new_zstream();
    if (!z->in || !z->inflate)
        goto err;
    if (inflateInit2(z->inflate, z->zflags & ZF_RAW ? -15 : 15) != Z_OK) {
        mem_free(z->inflate);
        z->inflate = NULL;
        goto err;
    }
    /* Must follow inflateInit2, because header_byte reads through the inflate state and its
       buffer. */
    if ((z->zflags & ZF_GZIP) && !read_gzip_header(z))
        goto err;
    return true;

err:
    end_inflate(z);
    z->zflags |= ZF_READ_ERROR;
    return false;
}

static int64_t zip_read(Stream *stream, void *buffer, int64_t n)
{
    ZipStream *z = zip_of(stream);
    if (!z)
        return -1;
    if (!(z->zflags & ZF_READ)) {
        int64_t got = stream_read(z->wrapped, buffer, n);
        if (got == 0)
            z->zflags |= ZF_END_REPORTED | ZF_WRAPPED_END;
        else if (got < 0)
            z->zflags |= ZF_READ_ERROR;
        return got;
    }
    /* The end is reported as 0 once; after that, or after an error, reads give -1. */
    if (z->zflags & (ZF_END_REPORTED | ZF_READ_ERROR))
        return -1;
    if (n == 0)
        return 0;
    /* Reached when the previous read returned the last bytes together with the end of the data,
       leaving the end still to be reported. */
    if (z->zflags & ZF_DATA_END) {
        z->zflags |= ZF_END_REPORTED;
        return 0;
    }
    if (!(stream_flags(z->wrapped) & STREAM_READABLE)) {
        z->zflags |= ZF_READ_ERROR;
        return -1;
    }
    if (!z->inflate && !start_inflate(z))
        return -1;

    z_stream *zs = z->inflate;
    uint8_t *out = buffer;
    int64_t produced = 0;
    while (produced < n) {
        /* Only a read error leaves the loop here. At the wrapped end inflate is still called
           without input, because it may hold output that did not fit the caller's buffer before. */
        if (zs->avail_in == 0 && !(z->zflags & ZF_WRAPPED_END) && !fill_input(z) &&
            (z->zflags & ZF_READ_ERROR))
            break;
        int64_t want = n - produced;
        zs->next_out = out + produced;
        zs->avail_out = want < UINT_MAX ? (uInt)want : UINT_MAX;
        uInt room = zs->avail_out;
        int r = inflate(zs, Z_NO_FLUSH);
        produced += room - zs->avail_out;
        if (r == Z_STREAM_END) {
            /* The compressed data ended. Input after this point is not decoded, since ZF_DATA_END
               keeps later reads from reaching inflate. */
            inflateReset(zs);
            z->zflags |= ZF_DATA_END;
            break;
        }
        if (r != Z_OK) {
            /* Also a cut input: no progress once the wrapped Stream ended. */
            z->zflags |= ZF_READ_ERROR;
            break;
        }
    }
    /* Bytes already inflated are handed over first, even if an error or the end came with them;
       the bits just set make the next call report it. */
    if (produced > 0)
        return produced;
    /* The wrapped end before the compressed end is a cut, wherever it falls:
     * a stream cut before its first output byte is no clean empty one. */
    if (z->zflags & ZF_READ_ERROR)
        return -1;
    z->zflags |= ZF_END_REPORTED;
    return 0;
}

/* ---- the rest of the table ---- */

static bool zip_eof(Stream *stream)
{
    ZipStream *z = zip_of(stream);
    if (!z)
        return true;
    /* Inflated bytes may still be pending after the wrapped Stream ended. */
    if (z->zflags & ZF_READ)
        return (z->zflags & (ZF_END_REPORTED | ZF_READ_ERROR)) != 0;
    return stream_eof(z->wrapped);
}

static Stream *zip_underlying(Stream *stream)
{
    ZipStream *z = zip_of(stream);
    return z ? z->wrapped : NULL;
}

static void zip_detach(Stream *stream)
{
    ZipStream *z = zip_of(stream);
    if (!z)
        return;
    /* Has to come before wrapped is cleared, since finishing writes the last compressed bytes to
       it. Unlike close, detach leaves the wrapped Stream to the caller. */
    finish_output(z);
    z->wrapped = NULL;
    end_inflate(z);
    end_deflate(z);
}

static void zip_close(Stream *stream)
{
    ZipStream *z = zip_of(stream);
    if (!z)
        return;
    finish_output(z);
    /* Close owns the wrapped Stream and deletes it, after the finish has written to it. */
    stream_delete(z->wrapped);
    z->wrapped = NULL;
    end_inflate(z);
    end_deflate(z);
}

static void zip_free_stream(Stream *stream)
{
    ZipStream *z = zip_of(stream);
    if (!z)
        return;
    /* Releases memory without finishing, so compressed bytes still held are dropped unless detach
       or close ran first. */
    end_inflate(z);
    end_deflate(z);
    mem_free(z);
}

static const StreamOps zip_ops = {
    .read = zip_read,
    .write = zip_write,
    .flush = zip_flush,
    .eof = zip_eof,
    .underlying = zip_underlying,
    .detach = zip_detach,
    .close = zip_close,
    .free = zip_free_stream,
};

Stream *stream_open_zip_level(Stream *stream, int options, int level)
{
    if (!stream)
        return NULL;
    ZipStream *z = (ZipStream *)stream_new_record(sizeof(ZipStream), "zip", true, &zip_ops);
    if (!z)
        return NULL;
    z->wrapped = stream;
    z->zflags = (options & ZIP_READ ? ZF_READ : 0) | (options & ZIP_WRITE ? ZF_WRITE : 0) |
                (options & ZIP_RAW ? ZF_RAW : 0) | (options & ZIP_GZIP_HEADER ? ZF_GZIP : 0);
    /* One byte at a time for a Stream that must not be read ahead, so no byte beyond the
       compressed data is taken from it. */
    z->piece_size = stream_no_read_ahead(stream) ? 1 : PIECE_SIZE;
    z->out_size = OUT_SIZE;
    /* Not checked here; a level zlib rejects shows up as a failure of the first compressed write. */
    z->level = level;
    z->over_socket = -1;
    return &z->stream;
}

Stream *stream_open_zip(Stream *stream, int options)
{
    return stream_open_zip_level(stream, options, Z_DEFAULT_COMPRESSION);
}
