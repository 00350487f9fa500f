/* StrBuf: a growable NUL-terminated text, starting in an optional caller
 * array and moving to the heap when it outgrows it. */
#ifndef CLIB_STRBUF_H
#define CLIB_STRBUF_H

#include <stdarg.h>

#include "clib/defs.h"

CLIB_BEGIN_DECLS

typedef struct StrBuf {
    uint64_t length;
    uint64_t capacity; /* bytes of storage with the NUL; 0: none */
    char *text;
    char *array;       /* the caller's storage, never freed here */
} StrBuf;

void strbuf_init(StrBuf *sb, char *array, size_t size);
void strbuf_init_text(StrBuf *sb, char *array, size_t length, size_t size);
void strbuf_init_empty(StrBuf *sb);
StrBuf *strbuf_new(void);
void strbuf_destroy(StrBuf *sb);
void strbuf_delete(StrBuf *sb);

size_t strbuf_length(const StrBuf *sb);
const char *strbuf_text(const StrBuf *sb);
char *strbuf_dup(const StrBuf *sb);
char strbuf_char_at(const StrBuf *sb, size_t pos);
char strbuf_first_char(const StrBuf *sb);
char strbuf_last_char(const StrBuf *sb);

bool strbuf_reserve(StrBuf *sb, size_t n);

void strbuf_clear(StrBuf *sb);
bool strbuf_copy(StrBuf *sb, const char *s);
bool strbuf_copy_n(StrBuf *sb, const char *s, size_t n);
bool strbuf_assign(StrBuf *sb, const StrBuf *other);
bool strbuf_vprintf(StrBuf *sb, const char *format, va_list args) CLIB_PRINTF(2, 0);
bool strbuf_printf(StrBuf *sb, const char *format, ...) CLIB_PRINTF(2, 3);
/* The shortest "%.Nf" text that reads back as x; null on failure. */
const char *strbuf_format_double(StrBuf *sb, double x);
const char *strbuf_format_float(StrBuf *sb, float x);
const char *strbuf_format_time(StrBuf *sb, int64_t ms);

bool strbuf_append(StrBuf *sb, const char *s);
bool strbuf_append_n(StrBuf *sb, const char *s, size_t n);
bool strbuf_append_strbuf(StrBuf *sb, const StrBuf *other);
bool strbuf_put_char(StrBuf *sb, char c);
bool strbuf_append_int(StrBuf *sb, int n);
bool strbuf_append_bool(StrBuf *sb, bool flag);
bool strbuf_append_double(StrBuf *sb, double x);
/* time_text, then a blank and the local time zone's name when it has one. */
bool strbuf_append_time(StrBuf *sb, int64_t ms);
bool strbuf_append_vprintf(StrBuf *sb, const char *format, va_list args) CLIB_PRINTF(2, 0);
bool strbuf_append_printf(StrBuf *sb, const char *format, ...) CLIB_PRINTF(2, 3);
bool strbuf_pad(StrBuf *sb, size_t length, char fill);

void strbuf_truncate(StrBuf *sb, size_t n);
void strbuf_erase(StrBuf *sb, size_t from, size_t to);
bool strbuf_insert(StrBuf *sb, size_t pos, const char *s, size_t n);
bool strbuf_insert_str(StrBuf *sb, const char *s, size_t pos);
bool strbuf_insert_char(StrBuf *sb, char c, size_t pos);
bool strbuf_trim(StrBuf *sb);
long strbuf_replace_char(StrBuf *sb, char from, char to);
/* Non-overlapping, left to right; -1 when memory runs out (text unchanged). */
long strbuf_replace_all(StrBuf *sb, const char *pattern, const char *replacement);
void strbuf_to_upper(StrBuf *sb);
void strbuf_to_lower(StrBuf *sb);

long strbuf_index_of(const StrBuf *sb, char c);
long strbuf_last_index_of(const StrBuf *sb, char c);
long strbuf_find(const StrBuf *sb, size_t start, const char *s);
long strbuf_find_last(const StrBuf *sb, const char *s);
long strbuf_find_nocase(const StrBuf *sb, size_t start, const char *s);
long strbuf_find_last_nocase(const StrBuf *sb, const char *s);

bool strbuf_equal(const StrBuf *sb, const StrBuf *other);
bool strbuf_equal_nocase(const StrBuf *sb, const StrBuf *other);
bool strbuf_equals(const StrBuf *sb, const char *s);
bool strbuf_equals_nocase(const StrBuf *sb, const char *s);
bool strbuf_starts_with(const StrBuf *sb, const char *s);
bool strbuf_ends_with(const StrBuf *sb, const char *s);
bool strbuf_starts_with_nocase(const StrBuf *sb, const char *s);
bool strbuf_ends_with_nocase(const StrBuf *sb, const char *s);
bool strbuf_matches_nocase_at(const StrBuf *sb, size_t pos, const char *s);

CLIB_END_DECLS

#endif
