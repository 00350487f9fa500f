/* UTF-8 encoding and decoding of 31-bit code points. */
#include "clib/utf8.h"

#include <string.h>

#include "clib/buffer.h"
#include "clib/mem.h"
#include "utf8_internal.h"

/* Converts between wide characters and UTF-8 sequences of one to six bytes, which cover values up
   to 31 bits. Encoding goes through utf8_encode_char and decoding through decode_sequence, so the
   rules on length and validity sit in those two places. Functions that return heap strings measure
   first, then allocate the exact size and convert in a second pass. */
static size_t encoded_length(uint32_t c)
{
    if (c < 0x80)
        return 1;
    if (c < 0x800)
        return 2;
    if (c < 0x10000)
        return 3;
    if (c < 0x200000)
        return 4;
    if (c < 0x4000000)
        return 5;
    return 6;
}

size_t utf8_encode_char(char *out, size_t room, uint32_t c)
{
    /* Bit 31 would need the lead bytes 0xFE and 0xFF, which no decoder takes. */
    if (c & 0x80000000u)
        return 0;
    size_t len = encoded_length(c);
    /* Nothing is written unless the whole sequence fits, so output never ends in part of a
       character. */
    if (!out || room < len)
        return 0;
    if (len == 1) {
        out[0] = (char)c;
        return 1;
    }
    static const uint8_t lead[7] = {0, 0, 0xC0, 0xE0, 0xF0, 0xF8, 0xFC};
    /* Filled from the last byte backwards, six bits each, and the rest joins the lead byte. 0x20AC
       needs 3 bytes: 0xAC, then 0x82, then 0xE0 | 2 = 0xE2, giving E2 82 AC. */
    for (size_t i = len - 1; i > 0; i--) {
        out[i] = (char)(0x80 | (c & 0x3F));
        c >>= 6;
    }
    out[0] = (char)(lead[len] | c);
    return len;
}

size_t utf8_size_of_wide_n(const wchar_t *wide, size_t n)
{
    if (!wide)
        return 0;
    size_t total = 0;
    for (size_t i = 0; i < n && wide[i] != 0; i++) {
        uint32_t c = (uint32_t)wide[i];
        /* Zero stands for a value that cannot be encoded as well as for an empty text, so a caller
           has to tell the two apart. */
        if (c & 0x80000000u)
            return 0;
        total += encoded_length(c);
    }
    return total;
}

size_t utf8_size_of_wide(const wchar_t *wide)
{
    return utf8_size_of_wide_n(wide, SIZE_MAX);
}

size_t utf8_encode(char *out, size_t room, const wchar_t *wide)
{
    if (!out || !wide)
        return 0;
    size_t pos = 0;
    for (; *wide; wide++) {
        size_t len = utf8_encode_char(out + pos, room - pos, (uint32_t)*wide);
        /* Stops at the first character that is invalid or does not fit. The result counts the
           bytes of whole characters, and no terminator is added. */
        if (len == 0)
            break;
        pos += len;
    }
    return pos;
}

/* UTF-8 of the first n characters as a terminated heap string. */
static char *encode_n(const wchar_t *wide, size_t n)
{
    size_t count = 0;
    /* The bound is tested before the character is read, so text without a terminator is not read
       past n. */
    while (count < n && wide[count] != 0)
        count++;
    size_t size = utf8_size_of_wide_n(wide, count);
    /* A size of 0 with characters present means one of them was invalid; with none it is an empty
       string, which is still allocated. */
    if (size == 0 && count > 0)
        return NULL;
    char *out = mem_alloc(size + 1);
    if (!out)
        return NULL;
    size_t pos = 0;
    for (size_t i = 0; i < count; i++)
        pos += utf8_encode_char(out + pos, size - pos, (uint32_t)wide[i]);
    out[pos] = '\0';
    return out;
}

char *utf8_from_wide(const wchar_t *wide)
{
    return wide ? encode_n(wide, SIZE_MAX) : NULL;
}

bool buffer_put_utf8(Buffer *buffer, const wchar_t *wide)
{
    if (!buffer || !wide)
        return false;
    uint64_t stored = 0;
    for (; *wide; wide++) {
        char bytes[6];
        size_t len = utf8_encode_char(bytes, sizeof(bytes), (uint32_t)*wide);
        uint64_t put = len ? buffer_put(buffer, bytes, len, 1) : 0;
        if (len == 0 || put != len) {
            /* Takes back the earlier characters and any part of this one, so the buffer gains the
               whole text or nothing. */
            buffer_unput(buffer, stored + put);
            return false;
        }
        stored += len;
    }
    return true;
}

/* Smallest value that needs each length, indexed by length; the steps match those of
   encoded_length. */
static const uint32_t shortest_min[7] = {0, 0, 0x80, 0x800, 0x10000, 0x200000, 0x4000000};

/* Length of the sequence at bytes (see utf8_char_length) and its value. */
static int decode_sequence(const char *bytes, size_t available, uint32_t *value)
{
    if (!bytes)
        return -1;
    /* Zero means the bytes so far could begin a valid sequence but more are needed; -1 means that
       no further bytes can make it valid. */
    if (available == 0)
        return 0;
    const uint8_t *p = (const uint8_t *)bytes;
    uint8_t b = p[0];
    if (b < 0x80) {
        *value = b;
        return 1;
    }
    /* A continuation byte cannot start a character, and 0xFE and 0xFF start none. */
    if ((b & 0xC0) == 0x80 || b >= 0xFE)
        return -1;
    int len = b < 0xE0 ? 2 : b < 0xF0 ? 3 : b < 0xF8 ? 4 : b < 0xFC ? 5 : 6;
    /* Keeps the value bits of the lead byte: the mask is 0x1F for length 2, 0x0F for 3 and 0x01
       for 6. */
    uint32_t c = b & (0x7Fu >> len);
    for (int i = 1; i < len; i++) {
        if ((size_t)i >= available)
            return 0;
        /* In terminated text this also stops at the end, because the zero byte is not a
           continuation byte. */
        if ((p[i] & 0xC0) != 0x80)
            return -1;
        c = (c << 6) | (p[i] & 0x3Fu);
    }
    /* An overlong form would give one character two spellings. */
    if (c < shortest_min[len])
        return -1;
    *value = c;
    return len;
}

int utf8_char_length(const char *bytes, size_t available)
{
    uint32_t c;
    return decode_sequence(bytes, available, &c);
}

int utf8_decode_char(const char *bytes, size_t *remaining, uint32_t *c)
{
    uint32_t value;
    /* Without a remaining count the text must be zero-terminated. On failure neither *remaining
       nor *c is changed. */
    int len = decode_sequence(bytes, remaining ? *remaining : SIZE_MAX, &value);
    if (len <= 0)
        return len;
    if (c)
        *c = value;
    if (remaining)
        *remaining -= (size_t)len;
    return len;
}

long utf8_count_chars(const char *text)
{
    if (!text)
        return -1;
    long count = 0;
    while (*text) {
        int len = utf8_decode_char(text, NULL, NULL);
        if (len <= 0)
            return -1;
        text += len;
        count++;
    }
    return count;
}

wchar_t *utf8_to_wide(const char *text)
{
    long count = utf8_count_chars(text);
    if (count < 0)
        return NULL;
    wchar_t *out = mem_alloc_array((size_t)count + 1, sizeof(wchar_t));
    if (!out)
        return NULL;
    /* The number of characters stored is also the index of the terminator, for which the extra
       element was allocated. */
    out[utf8_to_wide_n(out, (size_t)count, text)] = 0;
    return out;
}

size_t utf8_to_wide_n(wchar_t *out, size_t n, const char *text)
{
    if (!out || !text)
        return 0;
    size_t i = 0;
    while (i < n && *text) {
        uint32_t c;
        int len = utf8_decode_char(text, NULL, &c);
        if (len <= 0)
            break;
        out[i++] = (wchar_t)c;
        text += len;
    }
    return i;
}

/* Shared by the locale conversions' UTF-8 fall-back. */
char *clib_utf8_encode_n(const wchar_t *wide, size_t n)
{
    /* Stops at a zero character even before n, unlike the decoder below, which converts zero bytes
       like any others. */
    return encode_n(wide, n);
}

wchar_t *clib_utf8_decode_n(const char *text, size_t n)
{
    size_t count = 0;
    size_t remaining = n;
    for (const char *p = text; remaining > 0;) {
        int len = utf8_decode_char(p, &remaining, NULL);
        /* A sequence cut off by n gives 0 and fails the whole text, just as an invalid one does. */
        if (len <= 0)
            return NULL;
        p += len;
        count++;
    }
    wchar_t *out = mem_alloc_array(count + 1, sizeof(wchar_t));
    if (!out)
        return NULL;
    remaining = n;
    const char *p = text;
    for (size_t i = 0; i < count; i++) {
        uint32_t c;
        /* Needs no check: the first pass accepted the same bytes with the same count, so each
           length is positive. */
        p += utf8_decode_char(p, &remaining, &c);
        out[i] = (wchar_t)c;
    }
    out[count] = 0;
    return out;
}
