/* Wide strings to and from the locale's multibyte text. */
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include "clib/mem.h"
#include "clib/utf8.h"
#include "utf8_internal.h"

/* Converts between wide strings and the locale's multibyte encoding, in both directions, into
   newly allocated terminated strings. Each conversion makes two passes: the first measures and
   checks, the second writes into a buffer of exactly that size. If the locale cannot represent the
   text, the whole input goes to the UTF-8 helpers instead. */
char *wstr_to_mbs_n(const wchar_t *wide, size_t n)
{
    if (!wide)
        return NULL;
    size_t count = wcsnlen(wide, n);
    char piece[MB_LEN_MAX];
    mbstate_t state;
    memset(&state, 0, sizeof(state));
    size_t total = 0;
    for (size_t i = 0; i < count; i++) {
        size_t r = wcrtomb(piece, wide[i], &state);
        if (r == (size_t)-1)
            return clib_utf8_encode_n(wide, count);
        total += r;
    }
    size_t r = wcrtomb(piece, L'\0', &state); /* shift back to the initial state */
    if (r == (size_t)-1)
        return clib_utf8_encode_n(wide, count);
    total += r; /* includes the terminator */
    char *out = mem_alloc(total);
    if (!out)
        return NULL;
    /* The second pass must start from the same initial state as the first, or its byte count could
       differ from the measured total. */
    memset(&state, 0, sizeof(state));
    size_t pos = 0;
    for (size_t i = 0; i < count; i++)
        pos += wcrtomb(out + pos, wide[i], &state);
    wcrtomb(out + pos, L'\0', &state);
    return out;
}

char *wstr_to_mbs(const wchar_t *wide)
{
    return wstr_to_mbs_n(wide, SIZE_MAX);
}

wchar_t *mbs_to_wstr_n(const char *text, size_t n)
{
    if (!text)
        return NULL;
    /* Input ends at n bytes or at a terminator, whichever comes first. */
    size_t len = strnlen(text, n);
    mbstate_t state;
    memset(&state, 0, sizeof(state));
    size_t count = 0;
    for (size_t pos = 0; pos < len; count++) {
        size_t r = mbrtowc(NULL, text + pos, len - pos, &state);
        /* Both an invalid sequence and one cut off by the end of the input drop the locale
           decoding. */
        if (r == (size_t)-1 || r == (size_t)-2 || r == 0)
            return clib_utf8_decode_n(text, len);
        pos += r;
    }
    wchar_t *out = mem_alloc_array(count + 1, sizeof(wchar_t));
    if (!out)
        return NULL;
    memset(&state, 0, sizeof(state));
    size_t pos = 0;
    for (size_t i = 0; i < count; i++)
        pos += mbrtowc(&out[i], text + pos, len - pos, &state);
    out[count] = 0;
    return out;
}

wchar_t *mbs_to_wstr(const char *text)
{
    return text ? mbs_to_wstr_n(text, strlen(text)) : NULL;
}
