/* Text utilities of the content directories. */
#ifndef UTILS_COMMON_H
#define UTILS_COMMON_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Directory before the last "/" and name after it, both new copies; a
 * path without "/" is a name in "."; -2 when memory runs out. */
int split_path(const char *path, char **directory, char **name);

/* snprintf that returns the characters it wrote (0 for size 0 or an error),
 * so callers can append by moving on by the result. */
size_t format_bounded(char *buffer, size_t size, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

/* New text with every occurrence of pattern replaced, left to right; null
 * when text or pattern is null or the pattern is empty. */
char *replace_all(const char *text, const char *pattern, const char *replacement);

/* Cuts text in place at each separator into at most max fields; an empty
 * text gives none. */
int split_fields(char *text, char separator, char **fields, int max);

/* Frees *field and stores text (taking it over). */
void assign_string(char **field, char *text);
/* Frees *field and stores a copy of text, or null. */
void assign_copy(char **field, const char *text);

void remove_blanks(char *text);

/* Appending into a fixed buffer that always stays nul-terminated: a piece
 * that does not fit whole sets full and writes nothing. Callers roll back
 * to a mark to drop a part-written record. */
typedef struct text_out {
    char *buf;
    size_t size;
    size_t len;
    int full;
} text_out;

void text_out_bytes(text_out *out, const char *data, size_t length);
void text_out_string(text_out *out, const char *text);
void text_out_printf(text_out *out, const char *format, ...) __attribute__((format(printf, 2, 3)));
/* Back to an earlier length, clearing full. */
void text_out_rollback(text_out *out, size_t mark);

/* A text that grows as needed; failed stays set once memory ran out (the
 * text then holds what fitted before). Start from TEXT_BUF_INIT. */
typedef struct text_buf {
    char *data;
    size_t len;
    size_t capacity;
    int failed;
} text_buf;

#define TEXT_BUF_INIT {NULL, 0, 0, 0}

void text_buf_bytes(text_buf *buf, const char *data, size_t length);
void text_buf_string(text_buf *buf, const char *text);
void text_buf_printf(text_buf *buf, const char *format, ...) __attribute__((format(printf, 2, 3)));
/* Appends text with the five XML entities escaped. */
void text_buf_xml(text_buf *buf, const char *text);
/* Length of the valid UTF-8 character at p (at most left bytes), or 0;
 * U+FFFE and U+FFFF, which XML cannot carry, count as invalid. */
size_t utf8_char_length(const unsigned char *p, size_t left);

/* Appends text as a JSON string, quotes included (null as ""); bytes that
 * are not valid UTF-8 become U+FFFD. */
void text_buf_json(text_buf *buf, const char *text);
/* Hands the nul-terminated text over (null when memory ran out). */
char *text_buf_take(text_buf *buf, size_t *length);
void text_buf_free(text_buf *buf);

#ifdef __cplusplus
}
#endif

#endif
