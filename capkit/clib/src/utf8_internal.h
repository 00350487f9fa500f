#ifndef CLIB_SRC_UTF8_INTERNAL_H
#define CLIB_SRC_UTF8_INTERNAL_H

#include <wchar.h>

/* UTF-8 of at most n characters (stopping at a terminator). */
char *clib_utf8_encode_n(const wchar_t *wide, size_t n);
/* Decodes exactly n bytes; null when they are not valid UTF-8. */
wchar_t *clib_utf8_decode_n(const char *text, size_t n);

#endif
