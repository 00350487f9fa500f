/* Plain string functions and wall-clock time text. Heap results come from
 * the library allocator; null arguments give null, false or -1. */
#ifndef CLIB_STR_H
#define CLIB_STR_H

#include <stdarg.h>
#include <wchar.h>

#include "clib/defs.h"

CLIB_BEGIN_DECLS

typedef struct Vector Vector;

char *str_dup(const char *s);
wchar_t *wstr_dup(const wchar_t *s);
long str_index_of(const char *s, int c);
long str_last_index_of(const char *s, int c);
bool str_starts_with(const char *s, const char *prefix);
bool str_starts_with_nocase(const char *s, const char *prefix);
bool str_ends_with(const char *s, const char *suffix);
bool str_ends_with_nocase(const char *s, const char *suffix);
bool wstr_starts_with(const wchar_t *s, const wchar_t *prefix);
bool wstr_starts_with_nocase(const wchar_t *s, const wchar_t *prefix);
bool wstr_ends_with(const wchar_t *s, const wchar_t *suffix);
bool wstr_ends_with_nocase(const wchar_t *s, const wchar_t *suffix);

/* Hash and equality of NUL-terminated string keys (HashTable callbacks).
 * Equality: the same pointer or equal texts; two null strings are equal. */
int32_t str_hash(const void *s);
int32_t str_hash_nocase(const void *s);
bool str_equal(const void *a, const void *b);
bool str_equal_nocase(const void *a, const void *b);
/* Order (Vector callbacks): the same pointer is 0, null sorts first. */
int str_compare(const void *a, const void *b);
int str_compare_nocase(const void *a, const void *b);

/* Formats into array (size bytes) when it fits, else into a heap block that
 * the caller frees; null on failure. length (may be null) gets the length. */
char *str_vformat(char *array, size_t size, size_t *length, const char *format, va_list args)
    CLIB_PRINTF(4, 0);
char *str_format(char *array, size_t size, size_t *length, const char *format, ...) CLIB_PRINTF(4, 5);

/* Splits at every character of separators; pieces are heap copies added to
 * pieces (when given). Returns the count, -1 on failure (nothing added). */
long str_split(const char *text, const char *separators, Vector *pieces, bool keep_empty);

/* Milliseconds since the epoch by the wall clock. */
int64_t time_millis(void);
int64_t time_millis_to_seconds(int64_t ms);
/* Local time as "Www Mmm dd hh:mm:ss yyyy" in static storage (one caller at
 * a time); null when the time cannot be converted. */
const char *time_text(int64_t ms);

CLIB_END_DECLS

#endif
