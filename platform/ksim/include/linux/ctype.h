/*
 * Classifies and converts ASCII characters by range comparison, with no table or locale. Any int
 * is therefore valid input, negative ones included: they match no class, and the case conversions
 * return them unchanged.
 */
#ifndef _LINUX_CTYPE_H
#define _LINUX_CTYPE_H

static inline int isdigit(int c)
{
    return c >= '0' && c <= '9';
}

static inline int isxdigit(int c)
{
    return isdigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

static inline int isspace(int c)
{
    /* The range holds tab, newline, vertical tab, form feed and carriage return. */
    return c == ' ' || (c >= '\t' && c <= '\r');
}

static inline int isalpha(int c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

static inline int isalnum(int c)
{
    return isalpha(c) || isdigit(c);
}

static inline int isprint(int c)
{
    return c >= 0x20 && c < 0x7f;
}

static inline int isupper(int c)
{
    return c >= 'A' && c <= 'Z';
}

static inline int islower(int c)
{
    return c >= 'a' && c <= 'z';
}

static inline int tolower(int c)
{
    return isupper(c) ? c - 'A' + 'a' : c;
}

static inline int toupper(int c)
{
    return islower(c) ? c - 'a' + 'A' : c;
}

#endif
