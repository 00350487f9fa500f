/* Buffer: a growable ring of bytes, appended at the end and consumed at the
 * front, with a byte order for typed values and an optional size ceiling. */
#ifndef CLIB_BUFFER_H
#define CLIB_BUFFER_H

#include "clib/defs.h"

CLIB_BEGIN_DECLS

#define BUFFER_OWNS 1u
#define BUFFER_READ_ONLY 2u
#define BUFFER_FULL 4u
#define BUFFER_UNLIMITED UINT64_MAX

typedef struct Buffer {
    uint8_t *data;
    uint64_t capacity;
    uint64_t max_size;   /* BUFFER_UNLIMITED: no ceiling */
    uint64_t start;      /* first content byte */
    uint64_t end;        /* one past the last content byte; may equal capacity */
    int16_t byte_order;  /* BYTE_ORDER_LITTLE or BYTE_ORDER_BIG; set directly */
    uint16_t flags;
} Buffer;

void buffer_init(Buffer *buffer);
/* Takes data over (a library allocator block) when it is not null. */
void buffer_init_with_data(Buffer *buffer, void *data, uint64_t n);
/* Read-only view of n caller bytes; never freed. */
void buffer_init_static(Buffer *buffer, const void *data, uint64_t n);
void buffer_init_with_storage(Buffer *buffer, void *storage, uint64_t capacity, int own);
Buffer *buffer_new(void);
Buffer *buffer_new_with_data(void *data, uint64_t n);
Buffer *buffer_new_static(const void *data, uint64_t n);
Buffer *buffer_new_with_storage(void *storage, uint64_t capacity, int own);
void buffer_destroy(Buffer *buffer);
void buffer_delete(Buffer *buffer);

uint64_t buffer_size(const Buffer *buffer);
bool buffer_is_read_only(const Buffer *buffer);
void buffer_clear(Buffer *buffer);

/* Storage for n bytes in all; with grow_as_allowed a ceiling below n still
 * grows the storage up to the ceiling. */
bool buffer_reserve(Buffer *buffer, uint64_t n, int grow_as_allowed);
uint64_t buffer_put(Buffer *buffer, const void *bytes, uint64_t n, int grow_as_allowed);
/* Removes up to n bytes from the front; dest may be null to drop them. */
uint64_t buffer_get(Buffer *buffer, void *dest, uint64_t n);
/* Puts n bytes (zeros for null) in front of the content: they are read next. */
bool buffer_push_back(Buffer *buffer, const void *bytes, uint64_t n);
uint64_t buffer_unput(Buffer *buffer, uint64_t n);
uint64_t buffer_move(Buffer *source, Buffer *dest, uint64_t n);
/* n contiguous bytes appended at the end for the caller to fill. */
void *buffer_append_space(Buffer *buffer, uint64_t n);
void *buffer_append_zeros(Buffer *buffer, uint64_t n);
/* The content made contiguous; null when that fails or there is no storage. */
void *buffer_access(Buffer *buffer);
void buffer_trim(Buffer *buffer);
/* Hands the content to the caller as a library allocator block. */
void *buffer_steal(Buffer *buffer, uint64_t *size);

/* Typed values in the Buffer's byte order: all bytes or nothing. */
bool buffer_put_i8(Buffer *buffer, int8_t value);
bool buffer_put_i16(Buffer *buffer, int16_t value);
bool buffer_put_i32(Buffer *buffer, int32_t value);
bool buffer_put_i64(Buffer *buffer, int64_t value);
bool buffer_get_i8(Buffer *buffer, int8_t *value);
bool buffer_get_i16(Buffer *buffer, int16_t *value);
bool buffer_get_i32(Buffer *buffer, int32_t *value);
bool buffer_get_i64(Buffer *buffer, int64_t *value);

/* Unchanged for equal orders, byte-reversed otherwise; the 16-bit forms
 * swap the low two bytes and keep the upper half. */
uint32_t byteorder_conv16(uint32_t value, int from, int to);
uint32_t byteorder_conv32(uint32_t value, int from, int to);
uint64_t byteorder_conv64(uint64_t value, int from, int to);
uint32_t byteswap16(uint32_t value);
uint32_t byteswap32(uint32_t value);
uint64_t byteswap64(uint64_t value);

CLIB_END_DECLS

#endif
