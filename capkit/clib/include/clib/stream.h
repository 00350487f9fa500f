/* Stream: one byte-stream object for files, memory, sockets, windows over
 * other Streams and compressed Streams. Each kind supplies a StreamOps table;
 * the functions here add flags, a name, eight bytes of push-back, byte
 * counters, formatted output, line reading, copying and dumping. Kinds that
 * wrap another Stream form chains that name, descriptor and flag queries walk.
 * A Stream has no lock: one thread at a time. */
#ifndef CLIB_STREAM_H
#define CLIB_STREAM_H

#include <stdarg.h>
#include <stdio.h>

#include "clib/defs.h"
#include "clib/strbuf.h"

CLIB_BEGIN_DECLS

typedef struct Buffer Buffer;
typedef struct Stream Stream;

typedef struct StreamOps {
    /* Makes a new Stream of this kind; stream_open initialises its common part. */
    Stream *(*open)(const char *name, const char *mode, const struct StreamOps *ops);
    bool (*reopen)(Stream *stream, const char *name, const char *mode);
    intptr_t (*control)(Stream *stream, intptr_t a, intptr_t b, intptr_t c, intptr_t d, intptr_t e);
    int64_t (*read)(Stream *stream, void *buffer, int64_t n);    /* 0 at the end, -1 on error */
    int64_t (*write)(Stream *stream, const void *bytes, int64_t n);
    int64_t (*skip)(Stream *stream, int64_t n);
    bool (*flush)(Stream *stream);
    bool (*eof)(Stream *stream);
    int (*descriptor)(Stream *stream);
    Stream *(*underlying)(Stream *stream);
    void (*detach)(Stream *stream);
    void (*close)(Stream *stream);
    void (*free)(Stream *stream);
    uint32_t kind_flags;
    uintptr_t reserved[2];
} StreamOps;

#define STREAM_KIND_FILE 1u

#define STREAM_READABLE 0x0001u
#define STREAM_WRITABLE 0x0002u
#define STREAM_NO_READ_AHEAD 0x0004u
#define STREAM_OPEN 0x1000u
#define STREAM_ATTACHED 0x2000u

#define STREAM_PUSHBACK_SIZE 8

/* The common part; a kind's own fields follow it in the kind's record. */
struct Stream {
    const StreamOps *ops;
    char *name;
    StrBuf text; /* scratch for formatted output */
    uint8_t pushback[STREAM_PUSHBACK_SIZE];
    uint16_t pushback_count;
    uint16_t flags;
    int64_t bytes_read;
    int64_t bytes_written;
};

/* Life cycle. */
bool stream_init(Stream *stream, const char *name, bool attached, const StreamOps *ops);
void stream_deinit(Stream *stream);
/* ops null: the stdio file kind. */
Stream *stream_open(const char *name, const char *mode, const StreamOps *ops);
bool stream_reopen(Stream *stream, const char *name, const char *mode);
void stream_close(Stream *stream);
void stream_detach(Stream *stream);
void stream_delete(Stream *stream);

/* Flags and identity. set and clear touch only the low 8 bits. */
uint16_t stream_flags(const Stream *stream);
void stream_set_flags(Stream *stream, uint16_t flags);
void stream_clear_flags(Stream *stream, uint16_t flags);
bool stream_set_name(Stream *stream, const char *name);
/* The first non-empty name along the chain; null (or "") when none. */
const char *stream_name(const Stream *stream);
const char *stream_name_or_empty(const Stream *stream);
/* The first descriptor >= 0 along the chain; the own form asks only this Stream. */
int stream_fd(const Stream *stream);
int stream_fd_own(const Stream *stream);
Stream *stream_underlying(const Stream *stream);
bool stream_is_file(const Stream *stream);
bool stream_no_read_ahead(const Stream *stream);
int64_t stream_bytes_read(const Stream *stream);
int64_t stream_bytes_written(const Stream *stream);

/* Reading. */
int64_t stream_read(Stream *stream, void *buffer, int64_t n);
bool stream_read_all(Stream *stream, void *buffer, int64_t n);
int stream_getc(Stream *stream);
/* Pushes from the last byte to the first, so the first is read next; at most
 * 8 bytes are held. Returns the number pushed. */
int stream_unread(Stream *stream, const void *bytes, int n);
bool stream_ungetc(Stream *stream, int byte);
bool stream_eof(Stream *stream);
int64_t stream_skip(Stream *stream, int64_t n);
bool stream_skip_all(Stream *stream, int64_t n);
/* At most size - 1 bytes up to and with a newline; a NUL byte ends the line
 * and stays unread. */
bool stream_gets(Stream *stream, char *array, size_t size);
/* The next line without its newline (and a carriage return before it), held
 * in line; null at the end. */
const char *stream_read_line(Stream *stream, StrBuf *line);
/* n < 0: until the end. Returns the bytes appended. */
int64_t stream_read_buffer(Stream *stream, Buffer *buffer, int64_t n);

/* Writing. */
int64_t stream_write(Stream *stream, const void *bytes, int64_t n);
bool stream_write_all(Stream *stream, const void *bytes, int64_t n);
bool stream_write_byte(Stream *stream, int byte);
/* 1 all written (also ""), 2 part of it, 0 nothing or failure. */
int stream_puts(Stream *stream, const char *s);
int stream_putc(Stream *stream, int c);
int64_t stream_vprintf(Stream *stream, const char *format, va_list args) CLIB_PRINTF(2, 0);
int64_t stream_printf(Stream *stream, const char *format, ...) CLIB_PRINTF(2, 3);
bool stream_flush(Stream *stream);
intptr_t stream_control(Stream *stream, intptr_t a, intptr_t b, intptr_t c, intptr_t d, intptr_t e);

/* Copying and dumping. */
int64_t stream_copy_all(Stream *source, Stream *dest);
/* n < 0 copies all. */
int64_t stream_copy(Stream *source, Stream *dest, int64_t n);
void stream_hex_dump(Stream *stream, const void *bytes, uint64_t base, uint64_t length, uint64_t maximum);

/* The stdio file kind: the default kind of stream_open. */
extern const StreamOps stream_stdio_ops;
/* An attached Stream over an open FILE: detach it to keep the FILE open. */
Stream *stream_open_stdio(FILE *file, const char *name);

/* The memory kind over a Buffer. */
Stream *stream_open_memio(void);
/* Reads the caller's n bytes, which must outlive the Stream. */
Stream *stream_open_memin(const void *bytes, uint64_t n);
/* maximum: the largest content, -1 for no limit. */
Stream *stream_open_memout(int64_t maximum);
Stream *stream_open_memout_fixed(void *array, uint64_t n);
Stream *stream_open_membuf(Buffer *buffer, int own);
void *memstream_data(Stream *stream);
uint64_t memstream_size(Stream *stream);
void memstream_reset(Stream *stream);
bool stream_is_memory(const Stream *stream);

/* The window kind: at most limit bytes of another Stream, which the window
 * never closes. */
Stream *stream_open_limited(Stream *stream, uint64_t limit);
bool stream_limited_reset(Stream *stream, uint64_t limit);
bool stream_limited_skip_rest(Stream *stream);

/* Typed I/O: writers are true when every byte was written, readers when the
 * whole width was read (the value is stored only then). Orders are
 * BYTE_ORDER_LITTLE (the host's) and BYTE_ORDER_BIG. */
bool stream_write_i16(Stream *stream, uint16_t value, int order);
bool stream_write_i32(Stream *stream, uint32_t value, int order);
bool stream_write_i64(Stream *stream, uint64_t value, int order);
bool stream_read_i16(Stream *stream, uint16_t *value, int order);
bool stream_read_i32(Stream *stream, uint32_t *value, int order);
bool stream_read_i64(Stream *stream, uint64_t *value, int order);
bool stream_write_be16(Stream *stream, uint16_t value);
bool stream_write_be32(Stream *stream, uint32_t value);
bool stream_write_be64(Stream *stream, uint64_t value);
bool stream_read_be16(Stream *stream, uint16_t *value);
bool stream_read_be32(Stream *stream, uint32_t *value);
bool stream_read_be64(Stream *stream, uint64_t *value);
bool stream_write_host16(Stream *stream, uint16_t value);
bool stream_write_host32(Stream *stream, uint32_t value);
bool stream_write_host64(Stream *stream, uint64_t value);
bool stream_read_host16(Stream *stream, uint16_t *value);
bool stream_read_host32(Stream *stream, uint32_t *value);
bool stream_read_host64(Stream *stream, uint64_t *value);
/* IEEE-754 bit patterns; the host-order 32- and 64-bit readers read them back. */
bool stream_write_float(Stream *stream, float value, int order);
bool stream_write_double(Stream *stream, double value, int order);
bool stream_write_be_float(Stream *stream, float value);
bool stream_write_be_double(Stream *stream, double value);
bool stream_write_host_float(Stream *stream, float value);
bool stream_write_host_double(Stream *stream, double value);

/* Variable-length integers: 7-bit groups, most significant first, bit 7 set
 * on every byte but the last. */
int varint_size32(uint32_t value);
int varint_size64(uint64_t value);
/* Bytes written, 0 on failure. */
int stream_write_varint32(Stream *stream, uint32_t value);
int stream_write_varint64(Stream *stream, uint64_t value);
/* False at the end, on error, for a value longer than 5 (10) bytes and for
 * one that does not fit 32 (64) bits; the bytes read stay consumed. */
bool stream_read_varint32(Stream *stream, uint32_t *value);
bool stream_read_varint64(Stream *stream, uint64_t *value);

CLIB_END_DECLS

#endif
