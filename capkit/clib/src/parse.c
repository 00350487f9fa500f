/* Strict number and boolean parsers over the C library's conversions. */
#include "clib/parse.h"

#include <ctype.h>
#include <errno.h>
#include <float.h>
#include <math.h>
#include <stdlib.h>
#include <strings.h>

/* Converts complete strings to numbers or booleans and reports success as a bool. The long and
   long long parsers run the C conversion and refuse the text if it sets errno, consumes nothing or
   leaves more than blanks behind. Narrower integers go through the long versions with a range
   check added, and parse_float goes through parse_double. The result is written only on success,
   and a NULL result pointer turns a call into a pure test of the text. */
static const char *skip_blanks(const char *s)
{
    while (isspace((unsigned char)*s))
        s++;
    return s;
}

/* The conversion consumed something and only blanks follow it. */
static bool whole(const char *begin, const char *end)
{
    return end != begin && *skip_blanks(end) == '\0';
}

bool parse_llong(const char *text, long long *value, int base)
{
    if (!text)
        return false;
    char *end;
    /* strtoll sets errno on failure but does not clear it on success, so a stale ERANGE would
       otherwise reject good text. */
    errno = 0;
    long long v = strtoll(text, &end, base);
    if (errno != 0 || !whole(text, end))
        return false;
    if (value)
        *value = v;
    return true;
}

bool parse_ullong(const char *text, unsigned long long *value, int base)
{
    /* strtoull accepts a minus sign and negates in unsigned arithmetic, so "-1" would come back as
       ULLONG_MAX. Blanks are skipped first because strtoull skips them too. */
    if (!text || *skip_blanks(text) == '-')
        return false;
    char *end;
    errno = 0;
    unsigned long long v = strtoull(text, &end, base);
    if (errno != 0 || !whole(text, end))
        return false;
    if (value)
        *value = v;
    return true;
}

bool parse_long(const char *text, long *value, int base)
{
    if (!text)
        return false;
    char *end;
    errno = 0;
    long v = strtol(text, &end, base);
    if (errno != 0 || !whole(text, end))
        return false;
    if (value)
        *value = v;
    return true;
}

bool parse_ulong(const char *text, unsigned long *value, int base)
{
    if (!text || *skip_blanks(text) == '-')
        return false;
    char *end;
    errno = 0;
    unsigned long v = strtoul(text, &end, base);
    if (errno != 0 || !whole(text, end))
        return false;
    if (value)
        *value = v;
    return true;
}

static bool parse_signed_range(const char *text, long *v, int base, long min, long max)
{
    /* v must not be NULL, unlike in parse_long. It is set only when parse_long succeeds, so the
       range tests have to stay to the right of that call. */
    return parse_long(text, v, base) && *v >= min && *v <= max;
}

static bool parse_unsigned_range(const char *text, unsigned long *v, int base, unsigned long max)
{
    return parse_ulong(text, v, base) && *v <= max;
}

bool parse_i8(const char *text, int8_t *value, int base)
{
    long v;
    /* "200" in base 10 is a valid long but exceeds 127, so it is refused and *value stays
       untouched. */
    if (!parse_signed_range(text, &v, base, INT8_MIN, INT8_MAX))
        return false;
    if (value)
        *value = (int8_t)v;
    return true;
}

bool parse_i16(const char *text, int16_t *value, int base)
{
    long v;
    if (!parse_signed_range(text, &v, base, INT16_MIN, INT16_MAX))
        return false;
    if (value)
        *value = (int16_t)v;
    return true;
}

bool parse_i32(const char *text, int32_t *value, int base)
{
    long v;
    if (!parse_signed_range(text, &v, base, INT32_MIN, INT32_MAX))
        return false;
    if (value)
        *value = (int32_t)v;
    return true;
}

bool parse_u8(const char *text, uint8_t *value, int base)
{
    unsigned long v;
    if (!parse_unsigned_range(text, &v, base, UINT8_MAX))
        return false;
    if (value)
        *value = (uint8_t)v;
    return true;
}

bool parse_u16(const char *text, uint16_t *value, int base)
{
    unsigned long v;
    if (!parse_unsigned_range(text, &v, base, UINT16_MAX))
        return false;
    if (value)
        *value = (uint16_t)v;
    return true;
}

bool parse_u32(const char *text, uint32_t *value, int base)
{
    unsigned long v;
    /* Where long has 32 bits the limit cannot be exceeded here, and ERANGE from strtoul does the
       rejecting instead. */
    if (!parse_unsigned_range(text, &v, base, UINT32_MAX))
        return false;
    if (value)
        *value = (uint32_t)v;
    return true;
}

bool parse_double(const char *text, double *value)
{
    if (!text)
        return false;
    char *end;
    /* Lets the check below tell an overflow, which sets ERANGE, from the text "inf", which does
       not. An underflow may set ERANGE too, but its result is not infinite and is accepted. */
    errno = 0;
    double v = strtod(text, &end);
    /* An overflow in either direction is not the infinity the text names. */
    if (!whole(text, end) || (errno == ERANGE && isinf(v)))
        return false;
    if (value)
        *value = v;
    return true;
}

bool parse_float(const char *text, float *value)
{
    double v;
    /* NaN needs its own test because every ordered comparison with it is false, so the bound below
       would let it through. Infinity is caught by that bound. */
    if (!parse_double(text, &v) || isnan(v))
        return false;
    /* From FLT_MAX plus half an ulp on, the nearest float is infinity. */
    if (fabs(v) >= 0x1.ffffffp127)
        return false;
    if (value)
        *value = (float)v;
    return true;
}

bool parse_bool(const char *text, bool *value)
{
    if (!text)
        return false;
    const char *s = skip_blanks(text);
    bool v;
    /* A match proves that four characters exist, so s + 4 is still inside the string. "TRUE "
       passes and "trueish" does not. */
    if (strncasecmp(s, "true", 4) == 0 && *skip_blanks(s + 4) == '\0')
        v = true;
    else if (strncasecmp(s, "false", 5) == 0 && *skip_blanks(s + 5) == '\0')
        v = false;
    else
        return false;
    if (value)
        *value = v;
    return true;
}
