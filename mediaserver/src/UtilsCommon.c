/* Text utilities of the content directories. */
#include "UtilsCommon.h"
#include "UPnPXml.h"

#include <assert.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Splits, replaces and assigns C strings, and builds longer texts through two kinds of writer.
   text_out appends to a fixed buffer owned by the caller, while text_buf grows its own heap block
   until text_buf_take hands it over or text_buf_free drops it. In both, an append that fails sets
   a flag which makes later appends do nothing, so a caller can write a whole record and test once
   at the end. The string, printf, XML and JSON appenders all rest on the same length and nul
   bookkeeping. */
int split_path(const char *path, char **directory, char **name)
{
    const char *slash = strrchr(path, '/');
    /* A bare name is a file of the working folder. */
    char *dir = slash ? strndup(path, (size_t)(slash - path)) : strdup(".");
    char *base = strdup(slash ? slash + 1 : path);
    /* Either copy may have failed, and free accepts null, so both are released and the caller's
       pointers stay untouched. */
    if (!dir || !base) {
        free(dir);
        free(base);
        return -2;
    }
    *directory = dir;
    *name = base;
    return 0;
}

size_t format_bounded(char *buffer, size_t size, const char *format, ...)
{
    if (size == 0)
        return 0;
    va_list args;
    va_start(args, format);
    int n = vsnprintf(buffer, size, format, args);
    va_end(args);
    if (n < 0) {
        buffer[0] = '\0';
        return 0;
    }
    /* vsnprintf returns the length the full text needs, not what it wrote: with size 8 and a
       12-character text, 7 is returned. */
    return (size_t)n < size ? (size_t)n : size - 1;
}

char *replace_all(const char *text, const char *pattern, const char *replacement)
{
    if (!text || !pattern || !*pattern)
        return NULL;
    if (!replacement)
        replacement = "";
    size_t plen = strlen(pattern), rlen = strlen(replacement);
    size_t count = 0;
    /* Matches do not overlap: "aa" is found once in "aaa". The copying loop below must step the
       same way, or the size would be wrong. */
    for (const char *p = strstr(text, pattern); p; p = strstr(p + plen, pattern))
        count++;
    size_t tlen = strlen(text);
    /* Guard the size computation; a text this large cannot be in memory twice. */
    if (rlen > plen && count > (((size_t)-1) - tlen - 1) / (rlen - plen))
        return NULL;
    /* Replacing "-" by "::" in "a-b-c" needs 5 - 2 + 4 + 1 = 8 bytes. */
    char *out = malloc(tlen - count * plen + count * rlen + 1);
    if (!out)
        return NULL;
    char *o = out;
    const char *from = text;
    for (const char *p = strstr(text, pattern); p; p = strstr(from, pattern)) {
        memcpy(o, from, (size_t)(p - from));
        o += p - from;
        memcpy(o, replacement, rlen);
        o += rlen;
        /* The search goes on in the source text, so a replacement that contains the pattern is not
           replaced again. */
        from = p + plen;
    }
    strcpy(o, from);
    return out;
}

int split_fields(char *text, char separator, char **fields, int max)
{
    int count = 0;
    if (!text || !*text)
        return 0;
    char *p = text;
    while (count < max) {
        /* The fields point into text and live only as long as it does. Empty fields count: "a,,b"
           gives three. With max 2, "a,b,c" gives "a" and "b", and the rest is dropped. */
        fields[count++] = p;
        char *sep = strchr(p, separator);
        if (!sep)
            break;
        *sep = '\0';
        p = sep + 1;
    }
    return count;
}

void assign_string(char **field, char *text)
{
    assert(field != NULL && "string != NULL");
    /* The old text goes first, so text must not be the pointer already held in *field. */
    free(*field);
    *field = text;
}

void assign_copy(char **field, const char *text)
{
    /* The copy is made before assign_string frees the old text, so text may point into *field. */
    assign_string(field, text ? strdup(text) : NULL);
}

void remove_blanks(char *text)
{
    char *o = text;
    for (const char *p = text; *p; p++)
        if (*p != ' ')
            *o++ = *p;
    *o = '\0';
}

void text_out_bytes(text_out *out, const char *data, size_t length)
{
    /* Using >= keeps one byte for the nul: with size 16 and len 10, five bytes fit and six do not.
       Once full is set, shorter pieces are refused too, so no text appears after a gap. */
    if (out->full || length >= out->size - out->len) {
        out->full = 1;
        return;
    }
    memcpy(out->buf + out->len, data, length);
    out->len += length;
    out->buf[out->len] = '\0';
}

void text_out_string(text_out *out, const char *text)
{
    text_out_bytes(out, text, strlen(text));
}

void text_out_printf(text_out *out, const char *format, ...)
{
    char piece[512];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(piece, sizeof(piece), format, args);
    va_end(args);
    /* A piece of 512 characters or more sets full even when the buffer has room for it. */
    if (n < 0 || (size_t)n >= sizeof(piece)) {
        out->full = 1;
        return;
    }
    text_out_bytes(out, piece, (size_t)n);
}

/* The mark must be a len read earlier from the same buffer. */
void text_out_rollback(text_out *out, size_t mark)
{
    out->len = mark;
    out->buf[mark] = '\0';
    out->full = 0;
}

/* ---- growing texts ---- */

static int text_buf_reserve(text_buf *buf, size_t more)
{
    if (buf->failed)
        return -1;
    /* The extra byte is for the nul, so even an empty append allocates the first block. */
    if (buf->len + more + 1 <= buf->capacity)
        return 0;
    size_t capacity = buf->capacity ? buf->capacity : 256;
    /* With len 250 and 300 more, 551 bytes are needed and the capacity goes from 256 to 1024. */
    while (capacity < buf->len + more + 1) {
        if (capacity > ((size_t)-1) / 2) {
            buf->failed = 1;
            return -1;
        }
        capacity *= 2;
    }
    char *bigger = realloc(buf->data, capacity);
    if (!bigger) {
        buf->failed = 1;
        return -1;
    }
    buf->data = bigger;
    buf->capacity = capacity;
    return 0;
}

void text_buf_bytes(text_buf *buf, const char *data, size_t length)
{
    if (text_buf_reserve(buf, length) < 0)
        return;
    if (length)
        memcpy(buf->data + buf->len, data, length);
    buf->len += length;
    buf->data[buf->len] = '\0';
}

void text_buf_string(text_buf *buf, const char *text)
{
    text_buf_bytes(buf, text, strlen(text));
}

void text_buf_printf(text_buf *buf, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    va_list again;
    /* The measuring call uses up args, so the writing call needs its own copy. */
    va_copy(again, args);
    int n = vsnprintf(NULL, 0, format, args);
    va_end(args);
    if (n >= 0 && text_buf_reserve(buf, (size_t)n) == 0) {
        vsnprintf(buf->data + buf->len, (size_t)n + 1, format, again);
        buf->len += (size_t)n;
    } else if (n < 0) {
        buf->failed = 1;
    }
    va_end(again);
}

void text_buf_xml(text_buf *buf, const char *text)
{
    size_t length = XmlEscapedLength(text);
    if (text_buf_reserve(buf, length) < 0)
        return;
    buf->len += XmlEscape(buf->data + buf->len, text);
}

size_t utf8_char_length(const unsigned char *p, size_t left)
{
    unsigned int c = p[0];
    size_t n;
    unsigned int min;
    /* C0 and C1 could only start overlong forms, and bytes above F4 pass U+10FFFF. ASCII also
       gives 0, so callers handle it first. */
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
        min = 0x80;
        c &= 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        min = 0x800;
        c &= 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        min = 0x10000;
        c &= 0x07;
    } else {
        return 0;
    }
    if (left < n)
        return 0;
    for (size_t i = 1; i < n; i++) {
        if ((p[i] & 0xC0) != 0x80)
            return 0;
        /* E2 82 AC starts as 2, becomes 0x82, then 0x20AC; that is at least 0x800, so the length
           is 3. */
        c = (c << 6) | (p[i] & 0x3F);
    }
    if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF) || c == 0xFFFE || c == 0xFFFF)
        return 0;
    return n;
}

void text_buf_json(text_buf *buf, const char *text)
{
    text_buf_bytes(buf, "\"", 1);
    for (const unsigned char *p = (const unsigned char *)(text ? text : ""); *p; p++) {
        char esc[8];
        if (*p == '"' || *p == '\\') {
            esc[0] = '\\';
            esc[1] = (char)*p;
            text_buf_bytes(buf, esc, 2);
        } else if (*p < 0x20 || *p == 0x7f) {
            snprintf(esc, sizeof(esc), "\\u%04x", *p);
            text_buf_bytes(buf, esc, 6);
        } else if (*p < 0x80) {
            text_buf_bytes(buf, (const char *)p, 1);
        } else {
            /* Broken UTF-8 would make a JSON reader refuse the whole
             * answer: replaced as the DIDL-Lite writer replaces it. */
            size_t n = utf8_char_length(p, strnlen((const char *)p, 4));
            /* The loop steps one byte itself, hence n - 1. A broken sequence advances by a single
               byte, so each bad byte gets its own replacement. */
            if (n) {
                text_buf_bytes(buf, (const char *)p, n);
                p += n - 1;
            } else {
                text_buf_string(buf, "\xEF\xBF\xBD");
            }
        }
    }
    text_buf_bytes(buf, "\"", 1);
}

char *text_buf_take(text_buf *buf, size_t *length)
{
    /* A buffer never written to still yields an empty string, so null means failure only. */
    if (!buf->failed && !buf->data)
        text_buf_bytes(buf, "", 0);
    char *text = buf->failed ? NULL : buf->data;
    if (length)
        *length = text ? buf->len : 0;
    if (!text)
        free(buf->data);
    buf->data = NULL;
    buf->len = buf->capacity = 0;
    buf->failed = 0;
    return text;
}

void text_buf_free(text_buf *buf)
{
    free(buf->data);
    buf->data = NULL;
    buf->len = buf->capacity = 0;
    buf->failed = 0;
}
