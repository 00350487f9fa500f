/* Plain string functions. */
#include "clib/str.h"

#include <ctype.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <wctype.h>

#include "clib/mem.h"
#include "clib/vector.h"

/* Copies, searches, compares, hashes, formats and splits zero-terminated strings, mostly accepting
   NULL as an ordinary input. The narrow and wide prefix and suffix tests share four static helpers
   that take the comparison as a parameter, so the case-sensitive and case-blind forms differ only
   in the function passed. Hash and comparison functions take void pointers, so they fit generic
   callbacks. Copies, split pieces and formatted text that outgrows its array come from mem_alloc
   or mem_alloc_array and belong to the caller. */
char *str_dup(const char *s)
{
    if (!s)
        return NULL;
    size_t n = strlen(s) + 1;
    char *copy = mem_alloc(n);
    if (copy)
        memcpy(copy, s, n);
    return copy;
}

wchar_t *wstr_dup(const wchar_t *s)
{
    if (!s)
        return NULL;
    size_t n = wcslen(s) + 1;
    wchar_t *copy = mem_alloc_array(n, sizeof(wchar_t));
    if (copy)
        memcpy(copy, s, n * sizeof(wchar_t));
    return copy;
}

/* Gives -1 for NULL or no match. A c of 0 finds the terminator, so the result is then the string's
   length. */
long str_index_of(const char *s, int c)
{
    const char *p = s ? strchr(s, c) : NULL;
    return p ? p - s : -1;
}

long str_last_index_of(const char *s, int c)
{
    const char *p = s ? strrchr(s, c) : NULL;
    return p ? p - s : -1;
}

typedef int (*compare_n)(const char *, const char *, size_t);
typedef int (*wcompare_n)(const wchar_t *, const wchar_t *, size_t);

/* An s shorter than the prefix fails at its own terminator, so no length check is needed. An empty
   prefix matches any non-NULL s. */
static bool starts(const char *s, const char *prefix, compare_n cmp)
{
    return s && prefix && cmp(s, prefix, strlen(prefix)) == 0;
}

static bool ends(const char *s, const char *suffix, compare_n cmp)
{
    if (!s || !suffix)
        return false;
    size_t n = strlen(s), k = strlen(suffix);
    /* The length test must come first, or s + n - k would point before s. For "file.txt" and
       ".txt", n is 8 and k is 4, so the comparison starts at offset 4. */
    return k <= n && cmp(s + n - k, suffix, k) == 0;
}

static bool wstarts(const wchar_t *s, const wchar_t *prefix, wcompare_n cmp)
{
    return s && prefix && cmp(s, prefix, wcslen(prefix)) == 0;
}

static bool wends(const wchar_t *s, const wchar_t *suffix, wcompare_n cmp)
{
    if (!s || !suffix)
        return false;
    size_t n = wcslen(s), k = wcslen(suffix);
    return k <= n && cmp(s + n - k, suffix, k) == 0;
}

bool str_starts_with(const char *s, const char *prefix)
{
    return starts(s, prefix, strncmp);
}

bool str_starts_with_nocase(const char *s, const char *prefix)
{
    return starts(s, prefix, strncasecmp);
}

bool str_ends_with(const char *s, const char *suffix)
{
    return ends(s, suffix, strncmp);
}

bool str_ends_with_nocase(const char *s, const char *suffix)
{
    return ends(s, suffix, strncasecmp);
}

bool wstr_starts_with(const wchar_t *s, const wchar_t *prefix)
{
    return wstarts(s, prefix, wcsncmp);
}

bool wstr_starts_with_nocase(const wchar_t *s, const wchar_t *prefix)
{
    return wstarts(s, prefix, wcsncasecmp);
}

bool wstr_ends_with(const wchar_t *s, const wchar_t *suffix)
{
    return wends(s, suffix, wcsncmp);
}

bool wstr_ends_with_nocase(const wchar_t *s, const wchar_t *suffix)
{
    return wends(s, suffix, wcsncasecmp);
}

/* h * 31 + c over signed characters, wrapping in 32 bits. */
int32_t str_hash(const void *s)
{
    uint32_t h = 0;
    /* NULL hashes to 0 like an empty string. "ab" gives 97 * 31 + 98 = 3105. */
    for (const signed char *p = s; p && *p; p++)
        h = h * 31u + (uint32_t)(int32_t)*p;
    return (int32_t)h;
}

int32_t str_hash_nocase(const void *s)
{
    uint32_t h = 0;
    for (const unsigned char *p = s; p && *p; p++)
        h = h * 31u + (uint32_t)(int32_t)(signed char)toupper(*p);
    return (int32_t)h;
}

/* Orders NULL before every string, and two NULLs as equal through the pointer test. */
int str_compare(const void *a, const void *b)
{
    if (a == b)
        return 0;
    if (!a)
        return -1;
    if (!b)
        return 1;
    return strcmp(a, b);
}

int str_compare_nocase(const void *a, const void *b)
{
    if (a == b)
        return 0;
    if (!a)
        return -1;
    if (!b)
        return 1;
    return strcasecmp(a, b);
}

bool str_equal(const void *a, const void *b)
{
    return str_compare(a, b) == 0;
}

bool str_equal_nocase(const void *a, const void *b)
{
    return str_compare_nocase(a, b) == 0;
}

/* Formats into array if the text fits, otherwise into a heap block. The caller must compare the
   result with array: a different pointer is a block to release with mem_free. *length is set only
   on success, and NULL means failure. */
char *str_vformat(char *array, size_t size, size_t *length, const char *format, va_list args)
{
    if (!format)
        return NULL;
    char *heap = NULL;
    char *out = array;
    size_t room = size;
    if (!array) {
        room = size > 100 ? size : 100;
        heap = out = mem_alloc(room);
        if (!heap)
            return NULL;
    }
    for (;;) {
        va_list attempt;
        /* vsnprintf consumes its va_list, so every attempt needs a fresh copy. */
        va_copy(attempt, args);
        int n = vsnprintf(out, room, format, attempt);
        va_end(attempt);
        if (n < 0)
            break;
        /* n excludes the terminator, so it must be strictly below room. Ten characters in an
           8-byte array give n = 10, and the second pass runs with 11 bytes. */
        if ((size_t)n < room) {
            if (length)
                *length = (size_t)n;
            return out;
        }
        char *bigger = mem_alloc((size_t)n + 1);
        if (!bigger)
            break;
        mem_free(heap);
        heap = out = bigger;
        room = (size_t)n + 1;
    }
    mem_free(heap);
    return NULL;
}

char *str_format(char *array, size_t size, size_t *length, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    char *s = str_vformat(array, size, length, format, args);
    va_end(args);
    return s;
}

static char *dup_n(const char *s, size_t n)
{
    char *copy = mem_alloc(n + 1);
    if (copy) {
        memcpy(copy, s, n);
        copy[n] = '\0';
    }
    return copy;
}

/* Returns the number of pieces, or -1 on failure. Each separator character splits on its own:
   "a,,b" at "," gives 3 pieces with keep_empty and 2 without. With a NULL pieces it only counts. */
long str_split(const char *text, const char *separators, Vector *pieces, bool keep_empty)
{
    if (!text || !separators)
        return -1;
    /* Empty text has no pieces, even with keep_empty. */
    if (!*text)
        return 0;
    /* Remembers what the Vector held before, so that a failure removes only the pieces added here. */
    int32_t first = pieces ? vector_size(pieces) : 0;
    long count = 0;
    const char *piece = text;
    for (const char *p = text;; p++) {
        /* The terminator closes the last piece too. It is tested apart because strchr would also
           find a '\0' in separators. */
        bool end = *p == '\0';
        if (!end && !strchr(separators, *p))
            continue;
        size_t len = (size_t)(p - piece);
        if (len > 0 || keep_empty) {
            if (pieces) {
                char *copy = dup_n(piece, len);
                if (!copy || !vector_add(pieces, copy)) {
                    mem_free(copy);
                    goto err_pieces;
                }
            }
            count++;
        }
        if (end)
            break;
        piece = p + 1;
    }
    return count;

err_pieces:
    /* Popped pieces are handed over, so the Vector's free callback stays out. */
    while (vector_size(pieces) > first)
        mem_free(vector_pop(pieces));
    return -1;
}
