/* UTF-8 for code points of up to 31 bits (1 to 6 bytes), and wide (wchar_t,
 * 32-bit) strings to and from the locale's multibyte text with a UTF-8
 * fall-back. Heap results come from the library allocator. */
#ifndef CLIB_UTF8_H
#define CLIB_UTF8_H

#include <wchar.h>

#include "clib/defs.h"

CLIB_BEGIN_DECLS

typedef struct Buffer Buffer;

/* Bytes written; 0 when room is too small or c has bit 31 set. */
size_t utf8_encode_char(char *out, size_t room, uint32_t c);
/* Bytes needed for the first n characters (up to a terminator); 0 when any
 * of them has bit 31 set. */
size_t utf8_size_of_wide_n(const wchar_t *wide, size_t n);
size_t utf8_size_of_wide(const wchar_t *wide);
/* Whole characters while they fit; no terminator is written. */
size_t utf8_encode(char *out, size_t room, const wchar_t *wide);
char *utf8_from_wide(const wchar_t *wide);
/* Every character or none of them (the bytes of this call are taken back). */
bool buffer_put_utf8(Buffer *buffer, const wchar_t *wide);

/* 1..6 for a valid sequence, 0 when more bytes are needed than available,
 * -1 for an invalid or overlong one. */
int utf8_char_length(const char *bytes, size_t available);
/* As utf8_char_length; remaining (null: unlimited) is lowered on success. */
int utf8_decode_char(const char *bytes, size_t *remaining, uint32_t *c);
long utf8_count_chars(const char *text);
wchar_t *utf8_to_wide(const char *text);
/* Characters decoded into out (at most n), stopping at the end or at an
 * invalid sequence; no terminator. */
size_t utf8_to_wide_n(wchar_t *out, size_t n, const char *text);

/* Through the locale, or UTF-8 when the locale cannot convert the text.
 * The n-forms read at most n characters or bytes. */
char *wstr_to_mbs_n(const wchar_t *wide, size_t n);
char *wstr_to_mbs(const wchar_t *wide);
wchar_t *mbs_to_wstr_n(const char *text, size_t n);
wchar_t *mbs_to_wstr(const char *text);

CLIB_END_DECLS

#endif
