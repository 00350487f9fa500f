/* Fixed-width, floating-point and variable-length integers on any Stream. */
#include <string.h>

#include "clib/buffer.h"
#include "clib/stream.h"

/* Puts numbers on a stream as bytes and reads them back. The fixed-width calls convert between the
   host's order, taken to be little-endian, and the order asked for, then move the bytes with
   stream_write_all or stream_read_all; the big-endian, host-order and floating-point calls are
   built on them. Varints are stored in groups of 7 bits, highest group first, with the top bit set
   on each byte except the last. A failed read may already have consumed some bytes. */
bool stream_write_i16(Stream *stream, uint16_t value, int order)
{
    /* Written big-endian, 0x1234 goes out as the bytes 12 34; written little-endian, as 34 12. */
    uint16_t v = (uint16_t)byteorder_conv16(value, BYTE_ORDER_LITTLE, order);
    return stream_write_all(stream, &v, sizeof(v));
}

bool stream_write_i32(Stream *stream, uint32_t value, int order)
{
    uint32_t v = byteorder_conv32(value, BYTE_ORDER_LITTLE, order);
    return stream_write_all(stream, &v, sizeof(v));
}

bool stream_write_i64(Stream *stream, uint64_t value, int order)
{
    uint64_t v = byteorder_conv64(value, BYTE_ORDER_LITTLE, order);
    return stream_write_all(stream, &v, sizeof(v));
}

/* A null value still consumes the two bytes, which serves to step over a field. On failure the
   caller's variable is not changed. The wider reads work the same way. */
bool stream_read_i16(Stream *stream, uint16_t *value, int order)
{
    uint16_t v;
    if (!stream_read_all(stream, &v, sizeof(v)))
        return false;
    if (value)
        *value = (uint16_t)byteorder_conv16(v, order, BYTE_ORDER_LITTLE);
    return true;
}

bool stream_read_i32(Stream *stream, uint32_t *value, int order)
{
    uint32_t v;
    if (!stream_read_all(stream, &v, sizeof(v)))
        return false;
    if (value)
        *value = byteorder_conv32(v, order, BYTE_ORDER_LITTLE);
    return true;
}

bool stream_read_i64(Stream *stream, uint64_t *value, int order)
{
    uint64_t v;
    if (!stream_read_all(stream, &v, sizeof(v)))
        return false;
    if (value)
        *value = byteorder_conv64(v, order, BYTE_ORDER_LITTLE);
    return true;
}

/* The shorthands fix the order argument: be is big-endian, host is little-endian without
   conversion. */
bool stream_write_be16(Stream *s, uint16_t v) { return stream_write_i16(s, v, BYTE_ORDER_BIG); }
bool stream_write_be32(Stream *s, uint32_t v) { return stream_write_i32(s, v, BYTE_ORDER_BIG); }
bool stream_write_be64(Stream *s, uint64_t v) { return stream_write_i64(s, v, BYTE_ORDER_BIG); }
bool stream_read_be16(Stream *s, uint16_t *v) { return stream_read_i16(s, v, BYTE_ORDER_BIG); }
bool stream_read_be32(Stream *s, uint32_t *v) { return stream_read_i32(s, v, BYTE_ORDER_BIG); }
bool stream_read_be64(Stream *s, uint64_t *v) { return stream_read_i64(s, v, BYTE_ORDER_BIG); }
bool stream_write_host16(Stream *s, uint16_t v) { return stream_write_i16(s, v, BYTE_ORDER_LITTLE); }
bool stream_write_host32(Stream *s, uint32_t v) { return stream_write_i32(s, v, BYTE_ORDER_LITTLE); }
bool stream_write_host64(Stream *s, uint64_t v) { return stream_write_i64(s, v, BYTE_ORDER_LITTLE); }
bool stream_read_host16(Stream *s, uint16_t *v) { return stream_read_i16(s, v, BYTE_ORDER_LITTLE); }
bool stream_read_host32(Stream *s, uint32_t *v) { return stream_read_i32(s, v, BYTE_ORDER_LITTLE); }
bool stream_read_host64(Stream *s, uint64_t *v) { return stream_read_i64(s, v, BYTE_ORDER_LITTLE); }

bool stream_write_float(Stream *stream, float value, int order)
{
    uint32_t bits;
    /* Copies the bit pattern, because a cast would convert the number: 1.0f goes out as 3F 80 00
       00 in big-endian order, not as the integer 1. */
    memcpy(&bits, &value, sizeof(bits));
    return stream_write_i32(stream, bits, order);
}

bool stream_write_double(Stream *stream, double value, int order)
{
    uint64_t bits;
    memcpy(&bits, &value, sizeof(bits));
    return stream_write_i64(stream, bits, order);
}

bool stream_write_be_float(Stream *s, float v) { return stream_write_float(s, v, BYTE_ORDER_BIG); }
bool stream_write_be_double(Stream *s, double v) { return stream_write_double(s, v, BYTE_ORDER_BIG); }
bool stream_write_host_float(Stream *s, float v) { return stream_write_float(s, v, BYTE_ORDER_LITTLE); }
bool stream_write_host_double(Stream *s, double v) { return stream_write_double(s, v, BYTE_ORDER_LITTLE); }

/* Counts the 7-bit groups, at least one, so 0 takes one byte. 127 takes one, 128 takes two, and a
   full 64-bit value takes ten. */
int varint_size64(uint64_t value)
{
    int n = 1;
    while (value >= 0x80) {
        value >>= 7;
        n++;
    }
    return n;
}

int varint_size32(uint32_t value)
{
    return varint_size64(value);
}

/* Returns the number of bytes written, or 0 on failure, which no valid length can be. */
int stream_write_varint64(Stream *stream, uint64_t value)
{
    uint8_t bytes[10];
    int n = varint_size64(value);
    /* Fills from the back, since the lowest group goes last. For 300, bytes[1] gets 44 (0x2C)
       without the top bit, and bytes[0] gets 2 with it (0x82). */
    for (int i = n - 1; i >= 0; i--) {
        bytes[i] = (uint8_t)((value & 0x7f) | (i == n - 1 ? 0 : 0x80));
        value >>= 7;
    }
    return stream_write_all(stream, bytes, n) ? n : 0;
}

int stream_write_varint32(Stream *stream, uint32_t value)
{
    return stream_write_varint64(stream, value);
}

/* Reads up to max_bytes groups into a value of width bits; a value that
 * would lose bits is refused. */
static bool read_varint(Stream *stream, uint64_t *value, int width, int max_bytes)
{
    uint64_t v = 0;
    bool overflow = false;
    for (int i = 0; i < max_bytes; i++) {
        int c = stream_getc(stream);
        if (c < 0)
            return false;
        /* The coming shift by 7 would push out the top 7 bits of the width, so they must be clear:
           with width 32, a v of 0x2000000 or more is too large. */
        if (v >> (width - 7))
            overflow = true;
        /* Reading 82 2C gives v = 2, then 2 * 128 + 44 = 300. */
        v = (v << 7) | (uint64_t)(c & 0x7f);
        if (!(c & 0x80)) {
            /* Refused only at the last byte, so the stream stands just after the oversized varint
               and not in the middle of it. */
            if (overflow)
                return false;
            *value = v;
            return true;
        }
    }
    /* The top bit was still set on the last byte allowed, so the varint is too long. */
    return false;
}

bool stream_read_varint64(Stream *stream, uint64_t *value)
{
    uint64_t v;
    /* Ten groups of 7 bits are enough for 64 bits; the 32-bit read needs five. */
    if (!read_varint(stream, &v, 64, 10))
        return false;
    if (value)
        *value = v;
    return true;
}

bool stream_read_varint32(Stream *stream, uint32_t *value)
{
    uint64_t v;
    if (!read_varint(stream, &v, 32, 5))
        return false;
    if (value)
        *value = (uint32_t)v;
    return true;
}
