/* StrBuf: growable text over caller or heap storage. */
#include "clib/strbuf.h"

#include <ctype.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include "clib/mem.h"
#include "clib/parse.h"
#include "clib/str.h"
#include "timetext.h"

/* Keeps a length, a capacity and a pointer to storage that is absent, lent by the caller or owned
   on the heap; a text pointer that differs from array marks an owned block. Capacity includes the
   terminator, so length stays below it whenever storage exists. Growth goes through
   strbuf_reserve, which moves out of a lent array without freeing it, and set_length restores the
   terminator after edits. The printf, shortest-number and replace-all functions build their result
   in a second StrBuf and hand it to take_text, so a failure leaves the old text intact. */
static bool on_heap(const StrBuf *sb)
{
    return sb->text && sb->text != sb->array;
}

/* s points into the StrBuf's own storage. */
static bool is_inside(const StrBuf *sb, const char *s)
{
    /* The range covers the whole capacity, spare bytes included, since all of it moves when the
       storage is reallocated. */
    return sb->text && s >= sb->text && s < sb->text + sb->capacity;
}

static void set_length(StrBuf *sb, size_t length)
{
    sb->length = length;
    /* Without storage there is nowhere to put a terminator, and length must then be 0. */
    if (sb->capacity)
        sb->text[length] = '\0';
}

/* Starts with empty text in the caller's array, which must outlive its use here. Without a usable
   array, storage is allocated on the first growth. Earlier heap storage isn't released, so this is
   for a fresh StrBuf or one already destroyed. */
void strbuf_init(StrBuf *sb, char *array, size_t size)
{
    if (!sb)
        return;
    sb->length = 0;
    if (array && size > 0) {
        sb->array = sb->text = array;
        sb->capacity = size;
        array[0] = '\0';
    } else {
        sb->array = sb->text = NULL;
        sb->capacity = 0;
    }
}

/* Adopts text already present in array, unlike strbuf_init, which empties it. */
void strbuf_init_text(StrBuf *sb, char *array, size_t length, size_t size)
{
    strbuf_init(sb, NULL, 0);
    if (!sb || !array || size == 0)
        return;
    sb->array = sb->text = array;
    sb->capacity = size;
    /* Clamped to leave a byte for the terminator: length 10 in a size of 8 becomes 7. */
    set_length(sb, length < size - 1 ? length : size - 1);
}

void strbuf_init_empty(StrBuf *sb)
{
    strbuf_init(sb, NULL, 0);
}

StrBuf *strbuf_new(void)
{
    StrBuf *sb = mem_alloc(sizeof(*sb));
    strbuf_init_empty(sb);
    return sb;
}

/* Frees only an owned block, never the caller's array. The StrBuf is left empty without storage
   and can be used again. */
void strbuf_destroy(StrBuf *sb)
{
    if (!sb)
        return;
    if (on_heap(sb))
        mem_free(sb->text);
    sb->text = sb->array = NULL;
    sb->length = 0;
    sb->capacity = 0;
}

/* Also frees the struct itself, so it is only for a StrBuf from strbuf_new; one on the stack takes
   strbuf_destroy. */
void strbuf_delete(StrBuf *sb)
{
    if (!sb)
        return;
    strbuf_destroy(sb);
    mem_free(sb);
}

size_t strbuf_length(const StrBuf *sb)
{
    return sb ? sb->length : 0;
}

/* Never returns NULL, even without storage. The pointer is good only until the text is next
   changed or its storage moves. */
const char *strbuf_text(const StrBuf *sb)
{
    return sb && sb->length ? sb->text : "";
}

char *strbuf_dup(const StrBuf *sb)
{
    return sb ? str_dup(strbuf_text(sb)) : NULL;
}

char strbuf_char_at(const StrBuf *sb, size_t pos)
{
    return sb && pos < sb->length ? sb->text[pos] : '\0';
}

char strbuf_first_char(const StrBuf *sb)
{
    return strbuf_char_at(sb, 0);
}

char strbuf_last_char(const StrBuf *sb)
{
    return sb && sb->length ? sb->text[sb->length - 1] : '\0';
}

/* Makes room for n characters plus the terminator and keeps the current text. On failure nothing
   changes. Success may move the storage, so pointers into the old text must be fetched again. */
bool strbuf_reserve(StrBuf *sb, size_t n)
{
    /* Keeps n + 1 from wrapping round to 0. */
    if (!sb || n >= SIZE_MAX - 1)
        return false;
    size_t needed = n + 1;
    if (sb->capacity >= needed)
        return true;
    /* Growing by half keeps repeated small appends from reallocating each time. From capacity 100,
       a request for 120 gives 151, while one for 200 gives exactly 201. */
    uint64_t grown = sb->capacity + sb->capacity / 2 + 1;
    size_t capacity = grown > needed ? (size_t)grown : needed;
    char *text;
    if (on_heap(sb)) {
        text = mem_realloc(sb->text, capacity);
        if (!text)
            return false;
    } else {
        text = mem_alloc(capacity);
        if (!text)
            return false;
        /* Length + 1 brings the terminator along. The array left behind is still the caller's and
           isn't freed. */
        if (sb->capacity)
            memcpy(text, sb->text, sb->length + 1);
        else
            text[0] = '\0';
    }
    sb->text = text;
    sb->capacity = capacity;
    return true;
}

/* Replaces sb's text with the text built in fresh (which is left empty),
 * reusing whichever storage fits. */
static void take_text(StrBuf *sb, StrBuf *fresh)
{
    /* Copying needs length strictly below capacity, for the terminator. A fresh without heap
       storage never grew, so it is empty and there is no block to take over. */
    if (fresh->length < sb->capacity || !on_heap(fresh)) {
        if (fresh->length)
            memcpy(sb->text, fresh->text, fresh->length);
        set_length(sb, fresh->length);
        strbuf_destroy(fresh);
        return;
    }
    if (on_heap(sb))
        mem_free(sb->text);
    /* Ownership of the block moves to sb. array stays as it was, so on_heap now holds for sb. */
    sb->text = fresh->text;
    sb->capacity = fresh->capacity;
    sb->length = fresh->length;
    /* fresh must forget the block, or destroying it later would free sb's text. */
    fresh->text = NULL;
    fresh->capacity = 0;
    fresh->length = 0;
}

void strbuf_clear(StrBuf *sb)
{
    if (sb)
        set_length(sb, 0);
}

/* Copies at most n characters, stopping earlier at a terminator, so SIZE_MAX means the whole
   string. */
bool strbuf_copy_n(StrBuf *sb, const char *s, size_t n)
{
    if (!sb || !s)
        return false;
    n = strnlen(s, n);
    if (is_inside(sb, s)) {
        /* A piece of the own text always fits, so nothing is reserved. The ranges may overlap,
           hence memmove. */
        memmove(sb->text, s, n);
    } else {
        if (!strbuf_reserve(sb, n))
            return false;
        if (n)
            memcpy(sb->text, s, n);
    }
    set_length(sb, n);
    return true;
}

bool strbuf_copy(StrBuf *sb, const char *s)
{
    return strbuf_copy_n(sb, s, SIZE_MAX);
}

bool strbuf_assign(StrBuf *sb, const StrBuf *other)
{
    if (!sb || !other)
        return false;
    if (sb == other)
        return true;
    return strbuf_copy_n(sb, strbuf_text(other), other->length);
}

bool strbuf_append_n(StrBuf *sb, const char *s, size_t n)
{
    if (!sb || !s)
        return false;
    n = strnlen(s, n);
    if (n == 0)
        return true;
    /* Keeps length + n within what strbuf_reserve accepts, without the sum overflowing. */
    if (n > SIZE_MAX - 2 - sb->length)
        return false;
    /* Appending a piece of itself: find it again after the storage moved. */
    bool inside = is_inside(sb, s);
    /* The offset survives a reallocation, while s itself would point into the released block. */
    size_t offset = inside ? (size_t)(s - sb->text) : 0;
    if (!strbuf_reserve(sb, sb->length + n))
        return false;
    if (inside)
        s = sb->text + offset;
    memmove(sb->text + sb->length, s, n);
    set_length(sb, sb->length + n);
    return true;
}

bool strbuf_append(StrBuf *sb, const char *s)
{
    return strbuf_append_n(sb, s, SIZE_MAX);
}

bool strbuf_append_strbuf(StrBuf *sb, const StrBuf *other)
{
    return other && strbuf_append_n(sb, strbuf_text(other), other->length);
}

bool strbuf_put_char(StrBuf *sb, char c)
{
    /* c needs no terminator, because strnlen reads at most the one byte. '\0' is refused, as it
       would end the text. */
    return c != '\0' && strbuf_append_n(sb, &c, 1);
}

bool strbuf_append_vprintf(StrBuf *sb, const char *format, va_list args)
{
    if (!sb || !format)
        return false;
    size_t old = sb->length;
    /* Ensures storage and room for at least one character before the first attempt, so text isn't
       NULL below. */
    if (old + 1 >= sb->capacity && !strbuf_reserve(sb, old + 100))
        return false;
    for (;;) {
        size_t room = sb->capacity - old;
        va_list attempt;
        va_copy(attempt, args);
        int n = vsnprintf(sb->text + old, room, format, attempt);
        va_end(attempt);
        if (n >= 0 && (size_t)n < room) {
            /* vsnprintf has already written the terminator. */
            sb->length = old + (size_t)n;
            return true;
        }
        /* n is the full length needed, so after this reserve the next attempt fits. Reserving
           changes the storage but not length, so old stays valid. */
        if (n < 0 || !strbuf_reserve(sb, old + (size_t)n)) {
            /* A failed or cut-off attempt may have overwritten the terminator at old; this puts
               the former text back. */
            set_length(sb, old);
            return false;
        }
    }
}

bool strbuf_append_printf(StrBuf *sb, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    bool ok = strbuf_append_vprintf(sb, format, args);
    va_end(args);
    return ok;
}

/* Replaces the text. As the result is built apart, the arguments may point into sb's own text. */
bool strbuf_vprintf(StrBuf *sb, const char *format, va_list args)
{
    if (!sb)
        return false;
    StrBuf fresh;
    strbuf_init_empty(&fresh);
    if (!strbuf_append_vprintf(&fresh, format, args)) {
        strbuf_destroy(&fresh);
        return false;
    }
    take_text(sb, &fresh);
    return true;
}

bool strbuf_printf(StrBuf *sb, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    bool ok = strbuf_vprintf(sb, format, args);
    va_end(args);
    return ok;
}

bool strbuf_append_int(StrBuf *sb, int n)
{
    return strbuf_append_printf(sb, "%d", n);
}

bool strbuf_append_bool(StrBuf *sb, bool flag)
{
    return strbuf_append(sb, flag ? "true" : "false");
}

/* Trailing zeros go, but never the digit right after the point. */
static void strip_zeros(StrBuf *sb, size_t from)
{
    const char *dot = memchr(sb->text + from, '.', sb->length - from);
    if (!dot)
        return;
    /* Counted from the start of the text: the point and one digit stay, so "3.00" becomes "3.0"
       and "2.5000" becomes "2.5". */
    size_t keep = (size_t)(dot - sb->text) + 2;
    size_t length = sb->length;
    while (length > keep && sb->text[length - 1] == '0')
        length--;
    set_length(sb, length);
}

/* The shortest "%.Nf" text that reads back as x: N doubles from 2 for
 * doubles (up to past 339 digits) and grows by 4 below 174 for floats. */
static bool append_shortest(StrBuf *sb, double x, bool as_float)
{
    size_t old = sb->length;
    for (int digits = 2; as_float ? digits < 174 : true; digits = as_float ? digits + 4 : digits * 2) {
        /* Drops the previous attempt, keeping what was there before the number. For 0.125, "%.2f"
           doesn't read back, "%.4f" gives "0.1250", and stripping leaves "0.125". */
        set_length(sb, old);
        bool read_back;
        if (!strbuf_append_printf(sb, "%.*f", digits, x)) {
            read_back = false;
        } else if (as_float) {
            float back;
            read_back = parse_float(sb->text + old, &back);
            /* Compared as float, so 0.1f can stop at "0.10"; compared as double it would need the
               digits of its binary expansion. */
            if (read_back && back == (float)x)
                break;
        } else {
            double back;
            read_back = parse_double(sb->text + old, &back);
            /* The digit limit ends the doubling at 512 even if the text never compares equal. */
            if (read_back && (back == x || digits > 339))
                break;
        }
        if (!read_back) {
            set_length(sb, old);
            return false;
        }
    }
    strip_zeros(sb, old);
    return true;
}

bool strbuf_append_double(StrBuf *sb, double x)
{
    return sb && append_shortest(sb, x, false);
}

/* Replaces the text with the shortest text of x; a failure keeps it. */
static const char *format_shortest(StrBuf *sb, double x, bool as_float)
{
    if (!sb)
        return NULL;
    StrBuf fresh;
    strbuf_init_empty(&fresh);
    if (!append_shortest(&fresh, x, as_float)) {
        strbuf_destroy(&fresh);
        return NULL;
    }
    take_text(sb, &fresh);
    return strbuf_text(sb);
}

const char *strbuf_format_double(StrBuf *sb, double x)
{
    return format_shortest(sb, x, false);
}

const char *strbuf_format_float(StrBuf *sb, float x)
{
    return format_shortest(sb, x, true);
}

const char *strbuf_format_time(StrBuf *sb, int64_t ms)
{
    char text[64];
    struct tm tm;
    /* The time is formatted into a local buffer first, so a failure there keeps sb's text. */
    if (!sb || !clib_format_local_time(ms, text, sizeof(text), &tm) || !strbuf_copy(sb, text))
        return NULL;
    return strbuf_text(sb);
}

/* Fills up to a total of length characters, not by that many: "ab" padded to 5 gets 3. Longer text
   is left alone and counts as success. */
bool strbuf_pad(StrBuf *sb, size_t length, char fill)
{
    if (!sb || fill == '\0')
        return false;
    if (sb->length >= length)
        return true;
    if (!strbuf_reserve(sb, length))
        return false;
    memset(sb->text + sb->length, fill, length - sb->length);
    set_length(sb, length);
    return true;
}

void strbuf_truncate(StrBuf *sb, size_t n)
{
    /* Only shortens; an n at or beyond the length is ignored. */
    if (sb && n < sb->length)
        set_length(sb, n);
}

/* Removes the characters from from up to but not including to: 2 and 4 turn "abcdef" into "abef".
   A to past the end is clamped, and an empty range does nothing. */
void strbuf_erase(StrBuf *sb, size_t from, size_t to)
{
    if (!sb || from >= sb->length || to <= from)
        return;
    if (to > sb->length)
        to = sb->length;
    memmove(sb->text + from, sb->text + to, sb->length - to);
    set_length(sb, sb->length - (to - from));
}

bool strbuf_insert(StrBuf *sb, size_t pos, const char *s, size_t n)
{
    if (!sb || !s || pos > sb->length)
        return false;
    n = strnlen(s, n);
    if (n == 0)
        return true;
    if (n > SIZE_MAX - 2 - sb->length)
        return false;
    char *copy = NULL;
    /* Inserting a piece of itself needs a copy, because reserving may release the storage and
       shifting the tail may move s's bytes. */
    if (is_inside(sb, s)) {
        copy = mem_alloc(n);
        if (!copy)
            return false;
        memcpy(copy, s, n);
        s = copy;
    }
    bool ok = strbuf_reserve(sb, sb->length + n);
    if (ok) {
        /* The tail must move before s is written, or it would be overwritten. pos may equal
           length, which appends. */
        memmove(sb->text + pos + n, sb->text + pos, sb->length - pos);
        memcpy(sb->text + pos, s, n);
        set_length(sb, sb->length + n);
    }
    mem_free(copy);
    return ok;
}

bool strbuf_insert_str(StrBuf *sb, const char *s, size_t pos)
{
    return strbuf_insert(sb, pos, s, SIZE_MAX);
}

bool strbuf_insert_char(StrBuf *sb, char c, size_t pos)
{
    return c != '\0' && strbuf_insert(sb, pos, &c, 1);
}

/* Returns true only if something was removed. */
bool strbuf_trim(StrBuf *sb)
{
    if (!sb || sb->length == 0)
        return false;
    size_t end = sb->length;
    /* The end is cut first and then bounds the search for the start, so text of only whitespace
       ends as an empty range. */
    while (end > 0 && isspace((unsigned char)sb->text[end - 1]))
        end--;
    size_t start = 0;
    while (start < end && isspace((unsigned char)sb->text[start]))
        start++;
    if (start == 0 && end == sb->length)
        return false;
    memmove(sb->text, sb->text + start, end - start);
    set_length(sb, end - start);
    return true;
}

long strbuf_replace_char(StrBuf *sb, char from, char to)
{
    /* '\0' is refused on both sides: one written inside the text would cut it short for functions
       that read up to a terminator. */
    if (!sb || from == '\0' || to == '\0' || from == to)
        return 0;
    long count = 0;
    for (size_t i = 0; i < sb->length; i++) {
        if (sb->text[i] == from) {
            sb->text[i] = to;
            count++;
        }
    }
    return count;
}

long strbuf_replace_all(StrBuf *sb, const char *pattern, const char *replacement)
{
    if (!sb || !pattern || !replacement)
        return -1;
    size_t k = strlen(pattern);
    if (k == 0 || sb->length == 0)
        return 0;
    StrBuf fresh;
    strbuf_init_empty(&fresh);
    long count = 0;
    const char *rest = sb->text;
    /* Goes on behind each hit, so matches don't overlap and replacements aren't searched again.
       Replacing "aa" with "b" in "aaa" gives "ba" and a count of 1. */
    for (const char *hit; (hit = strstr(rest, pattern)); rest = hit + k) {
        if (!strbuf_append_n(&fresh, rest, (size_t)(hit - rest)) || !strbuf_append(&fresh, replacement))
            goto err_fresh;
        count++;
    }
    /* fresh hasn't allocated anything yet, so there is nothing to release. */
    if (count == 0)
        return 0;
    if (!strbuf_append(&fresh, rest))
        goto err_fresh;
    take_text(sb, &fresh);
    return count;

err_fresh:
    strbuf_destroy(&fresh);
    return -1;
}

void strbuf_to_upper(StrBuf *sb)
{
    for (size_t i = 0; sb && i < sb->length; i++)
        sb->text[i] = (char)toupper((unsigned char)sb->text[i]);
}

void strbuf_to_lower(StrBuf *sb)
{
    for (size_t i = 0; sb && i < sb->length; i++)
        sb->text[i] = (char)tolower((unsigned char)sb->text[i]);
}

long strbuf_index_of(const StrBuf *sb, char c)
{
    if (!sb || c == '\0' || sb->length == 0)
        return -1;
    const char *p = memchr(sb->text, c, sb->length);
    return p ? p - sb->text : -1;
}

long strbuf_last_index_of(const StrBuf *sb, char c)
{
    if (!sb || c == '\0')
        return -1;
    /* The test decrements before the body runs, which lets an unsigned index reach 0 without
       wrapping. */
    for (size_t i = sb->length; i-- > 0;)
        if (sb->text[i] == c)
            return (long)i;
    return -1;
}

typedef int (*compare_n)(const char *, const char *, size_t);

static long find_forward(const StrBuf *sb, size_t start, const char *s, compare_n cmp)
{
    if (!sb || !s || sb->length == 0 || start > sb->length)
        return -1;
    size_t k = strlen(s);
    if (k == 0)
        return 0;
    /* The bound keeps a full k characters inside the text, which compare_bytes needs because it
       doesn't stop at a terminator. */
    for (size_t i = start; i + k <= sb->length; i++)
        if (cmp(sb->text + i, s, k) == 0)
            return (long)i;
    return -1;
}

static long find_backward(const StrBuf *sb, const char *s, compare_n cmp)
{
    if (!sb || !s || sb->length == 0)
        return -1;
    size_t k = strlen(s);
    if (k == 0)
        return 0;
    /* Without this the unsigned subtraction below would wrap. */
    if (k > sb->length)
        return -1;
    /* Starts one past the last candidate: length 5 and k = 2 try offsets 3, 2, 1 and 0. */
    for (size_t i = sb->length - k + 1; i-- > 0;)
        if (cmp(sb->text + i, s, k) == 0)
            return (long)i;
    return -1;
}

/* Gives memcmp, which takes void pointers, the signature that compare_n asks for. */
static int compare_bytes(const char *a, const char *b, size_t n)
{
    return memcmp(a, b, n);
}

long strbuf_find(const StrBuf *sb, size_t start, const char *s)
{
    return find_forward(sb, start, s, compare_bytes);
}

long strbuf_find_last(const StrBuf *sb, const char *s)
{
    return find_backward(sb, s, compare_bytes);
}

long strbuf_find_nocase(const StrBuf *sb, size_t start, const char *s)
{
    return find_forward(sb, start, s, strncasecmp);
}

long strbuf_find_last_nocase(const StrBuf *sb, const char *s)
{
    return find_backward(sb, s, strncasecmp);
}

bool strbuf_equal(const StrBuf *sb, const StrBuf *other)
{
    /* Equal lengths are checked first, so memcmp stays within both texts. strbuf_text supplies a
       valid pointer when both are empty. */
    return sb && other && sb->length == other->length &&
           memcmp(strbuf_text(sb), strbuf_text(other), sb->length) == 0;
}

bool strbuf_equal_nocase(const StrBuf *sb, const StrBuf *other)
{
    return sb && other && sb->length == other->length &&
           strcasecmp(strbuf_text(sb), strbuf_text(other)) == 0;
}

bool strbuf_equals(const StrBuf *sb, const char *s)
{
    return sb && s && strcmp(strbuf_text(sb), s) == 0;
}

bool strbuf_equals_nocase(const StrBuf *sb, const char *s)
{
    return sb && s && strcasecmp(strbuf_text(sb), s) == 0;
}

bool strbuf_starts_with(const StrBuf *sb, const char *s)
{
    return sb && str_starts_with(strbuf_text(sb), s);
}

bool strbuf_ends_with(const StrBuf *sb, const char *s)
{
    return sb && str_ends_with(strbuf_text(sb), s);
}

bool strbuf_starts_with_nocase(const StrBuf *sb, const char *s)
{
    return sb && str_starts_with_nocase(strbuf_text(sb), s);
}

bool strbuf_ends_with_nocase(const StrBuf *sb, const char *s)
{
    return sb && str_ends_with_nocase(strbuf_text(sb), s);
}

bool strbuf_matches_nocase_at(const StrBuf *sb, size_t pos, const char *s)
{
    /* pos may equal length, where only an empty s matches. If s runs past the end, the comparison
       fails at the terminator. */
    return sb && s && pos <= sb->length && strncasecmp(strbuf_text(sb) + pos, s, strlen(s)) == 0;
}
