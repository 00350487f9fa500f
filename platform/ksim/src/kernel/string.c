/* String helpers and number parsing; the C library's string and formatting
 * functions are exported as they are. */
#include <linux/kernel.h>
#include <linux/string.h>
#include <linux/slab.h>
#include <linux/ctype.h>
#include "internal.h"

/* Exports the C library's string routines unchanged and adds bounded copies, copies into fresh
   memory, and number parsers. The strict parsers all end in parse_ull(), which checks digits,
   overflow and trailing text; the signed and narrower ones then test their own range, and the
   result is written on success only. The simple_ parsers share just the prefix handling and report
   no errors. Memory from the duplicating and formatting helpers comes from kmalloc() and belongs
   to the caller, who must expect NULL when it fails. */
EXPORT_SYMBOL(memcpy);
EXPORT_SYMBOL(memmove);
EXPORT_SYMBOL(memset);
EXPORT_SYMBOL(memcmp);
EXPORT_SYMBOL(memchr);
EXPORT_SYMBOL(strlen);
EXPORT_SYMBOL(strnlen);
EXPORT_SYMBOL(strcmp);
EXPORT_SYMBOL(strncmp);
EXPORT_SYMBOL(strcasecmp);
EXPORT_SYMBOL(strncasecmp);
EXPORT_SYMBOL(strcpy);
EXPORT_SYMBOL(strncpy);
EXPORT_SYMBOL(strcat);
EXPORT_SYMBOL(strchr);
EXPORT_SYMBOL(strrchr);
EXPORT_SYMBOL(strstr);
EXPORT_SYMBOL(sprintf);
EXPORT_SYMBOL(vsprintf);
EXPORT_SYMBOL(snprintf);
EXPORT_SYMBOL(vsnprintf);
EXPORT_SYMBOL(sscanf);

/* Returns the length of src and not the number of bytes copied, so a result of size or more means
   truncation: "hello" into 4 bytes stores "hel" and returns 5. A size of 0 leaves dst untouched.
   The whole of src is measured, so it must be terminated even when little of it fits. */
size_t strlcpy(char *dst, const char *src, size_t size)
{
    size_t len = strlen(src);
    if (size) {
        size_t n = len >= size ? size - 1 : len;
        memcpy(dst, src, n);
        dst[n] = 0;
    }
    return len;
}
EXPORT_SYMBOL(strlcpy);

size_t strlcat(char *dst, const char *src, size_t size)
{
    size_t d = strnlen(dst, size);
    /* No terminator lies within size bytes, so nothing is appended. The result is still at least
       size, and callers can test for truncation as with strlcpy(). */
    if (d == size)
        return size + strlen(src);
    return d + strlcpy(dst + d, src, size - d);
}
EXPORT_SYMBOL(strlcat);

char *kstrdup(const char *s, gfp_t gfp)
{
    if (!s)
        return NULL;
    size_t n = strlen(s) + 1;
    char *p = kmalloc(n, gfp);
    if (p)
        memcpy(p, s, n);
    return p;
}
EXPORT_SYMBOL(kstrdup);

char *kstrndup(const char *s, size_t max, gfp_t gfp)
{
    if (!s)
        return NULL;
    /* Reads at most max bytes, so a source of that length needs no terminator; the copy gets its
       own below. */
    size_t n = strnlen(s, max);
    char *p = kmalloc(n + 1, gfp);
    if (p) {
        memcpy(p, s, n);
        p[n] = 0;
    }
    return p;
}
EXPORT_SYMBOL(kstrndup);

void *kmemdup(const void *src, size_t len, gfp_t gfp)
{
    void *p = kmalloc(len, gfp);
    if (p)
        memcpy(p, src, len);
    return p;
}
EXPORT_SYMBOL(kmemdup);

/* Cuts trailing blanks in place and returns a pointer past the leading ones, so an allocated
   string must be freed by its original pointer, not by the result. For a string of blanks the loop
   stops with end at s - 1, which puts the terminator on s[0]. */
char *strim(char *s)
{
    size_t size = strlen(s);
    if (!size)
        return s;
    char *end = s + size - 1;
    while (end >= s && isspace(*end))
        end--;
    *(end + 1) = '\0';
    while (isspace(*s))
        s++;
    return s;
}
EXPORT_SYMBOL(strim);

/* Equal, ignoring one trailing newline on either side. */
bool sysfs_streq(const char *a, const char *b)
{
    /* The loop stops at the first difference or at the end of a. "on\n" against "on" stops at the
       newline and matches below; "on\n\n" does not, because a[1] is not the terminator. */
    while (*a && *a == *b) {
        a++;
        b++;
    }
    if (*a == *b)
        return true;
    if (*a == '\n' && !a[1] && !*b)
        return true;
    if (*b == '\n' && !b[1] && !*a)
        return true;
    return false;
}
EXPORT_SYMBOL(sysfs_streq);

int strtobool(const char *s, bool *res)
{
    if (!s)
        return -EINVAL;
    /* The first character alone decides, so "yes" and "1\n" are accepted. On -EINVAL *res keeps
       its old value. */
    switch (s[0]) {
    case 'y':
    case 'Y':
    case '1':
        *res = true;
        return 0;
    case 'n':
    case 'N':
    case '0':
        *res = false;
        return 0;
    default:
        return -EINVAL;
    }
}
EXPORT_SYMBOL(strtobool);

int vscnprintf(char *buf, size_t size, const char *fmt, va_list args)
{
    int n = vsnprintf(buf, size, fmt, args);
    if (n < 0)
        return 0;
    /* vsnprintf() returns the length the full text would have had, and this cuts it to what was
       stored: 10 characters into a size of 8 give 7. Callers can therefore add the result to an
       offset without running past the buffer. */
    if ((size_t)n < size)
        return n;
    return size ? (int)size - 1 : 0;
}
EXPORT_SYMBOL(vscnprintf);

int scnprintf(char *buf, size_t size, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    int n = vscnprintf(buf, size, fmt, args);
    va_end(args);
    return n;
}
EXPORT_SYMBOL(scnprintf);

char *kvasprintf(gfp_t gfp, const char *fmt, va_list args)
{
    va_list copy;
    /* The measuring pass uses up the list it is given, so it gets a copy and args is still unread
       for the second pass. */
    va_copy(copy, args);
    int n = vsnprintf(NULL, 0, fmt, copy);
    va_end(copy);
    char *p = kmalloc((size_t)n + 1, gfp);
    if (p)
        vsnprintf(p, (size_t)n + 1, fmt, args);
    return p;
}
EXPORT_SYMBOL(kvasprintf);

char *kasprintf(gfp_t gfp, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    char *p = kvasprintf(gfp, fmt, args);
    va_end(args);
    return p;
}
EXPORT_SYMBOL(kasprintf);

/* ---- numbers, with the kstrto rules: an optional '+', digits in the base
 * (0 picks it from a 0x or 0 prefix), at most one trailing newline. */

static const char *parse_base(const char *s, unsigned int *base)
{
    /* With base 0, "0x" selects 16 only when a hex digit follows; otherwise the leading 0 selects
       8 and parsing stops at the x. A lone "0" also becomes octal, which still gives 0. */
    if (*base == 0) {
        if (s[0] == '0' && tolower(s[1]) == 'x' && isxdigit(s[2]))
            *base = 16;
        else if (s[0] == '0')
            *base = 8;
        else
            *base = 10;
    }
    if (*base == 16 && s[0] == '0' && tolower(s[1]) == 'x')
        s += 2;
    return s;
}

static int parse_ull(const char *s, unsigned int base, unsigned long long *res)
{
    unsigned long long v = 0;
    int digits = 0;
    s = parse_base(s, &base);
    for (;; s++, digits++) {
        unsigned d;
        if (isdigit(*s))
            d = (unsigned)(*s - '0');
        else if (isalpha(*s))
            d = (unsigned)(tolower(*s) - 'a' + 10);
        else
            break;
        /* A digit too large for the base ends the number. "12a" in base 10 stops at the a, and the
           test for leftover text then rejects it. */
        if (d >= base)
            break;
        /* Tests before multiplying, so v * base + d cannot wrap. In base 10 with v at
           1844674407370955161, a next digit of 5 reaches exactly ULLONG_MAX and passes, while 6
           lowers the limit by one and gives -ERANGE. */
        if (v > (ULLONG_MAX - d) / base)
            return -ERANGE;
        v = v * base + d;
    }
    if (!digits)
        return -EINVAL;
    if (*s == '\n')
        s++;
    if (*s)
        return -EINVAL;
    *res = v;
    return 0;
}

int kstrtoull(const char *s, unsigned int base, unsigned long long *res)
{
    if (s[0] == '+')
        s++;
    return parse_ull(s, base, res);
}
EXPORT_SYMBOL(kstrtoull);

int kstrtoll(const char *s, unsigned int base, long long *res)
{
    unsigned long long v;
    int rc;
    /* A minus goes straight to parse_ull(), so "-+5" fails with -EINVAL; kstrtoull() would have
       skipped the plus. */
    if (s[0] == '-') {
        rc = parse_ull(s + 1, base, &v);
        if (rc)
            return rc;
        if (v > (unsigned long long)LLONG_MAX + 1)
            return -ERANGE;
        *res = -(long long)v;
        return 0;
    }
    rc = kstrtoull(s, base, &v);
    if (rc)
        return rc;
    if (v > (unsigned long long)LLONG_MAX)
        return -ERANGE;
    *res = (long long)v;
    return 0;
}
EXPORT_SYMBOL(kstrtoll);

int kstrtoul(const char *s, unsigned int base, unsigned long *res)
{
    unsigned long long v;
    int rc = kstrtoull(s, base, &v);
    if (!rc)
        *res = (unsigned long)v;
    return rc;
}
EXPORT_SYMBOL(kstrtoul);

int kstrtol(const char *s, unsigned int base, long *res)
{
    long long v;
    int rc = kstrtoll(s, base, &v);
    if (!rc)
        *res = (long)v;
    return rc;
}
EXPORT_SYMBOL(kstrtol);

/* A minus sign is not a digit and kstrtoull() skips only a plus, so "-1" gives -EINVAL here and
   not a large number. */
int kstrtouint(const char *s, unsigned int base, unsigned int *res)
{
    unsigned long long v;
    int rc = kstrtoull(s, base, &v);
    if (rc)
        return rc;
    if (v > UINT_MAX)
        return -ERANGE;
    *res = (unsigned int)v;
    return 0;
}
EXPORT_SYMBOL(kstrtouint);

int kstrtoint(const char *s, unsigned int base, int *res)
{
    long long v;
    int rc = kstrtoll(s, base, &v);
    if (rc)
        return rc;
    if (v < INT_MIN || v > INT_MAX)
        return -ERANGE;
    *res = (int)v;
    return 0;
}
EXPORT_SYMBOL(kstrtoint);

int kstrtou16(const char *s, unsigned int base, u16 *res)
{
    unsigned long long v;
    int rc = kstrtoull(s, base, &v);
    if (rc)
        return rc;
    if (v > U16_MAX)
        return -ERANGE;
    *res = (u16)v;
    return 0;
}
EXPORT_SYMBOL(kstrtou16);

/* Parses at full width and then tests the range, so "256" gives -ERANGE rather than wrapping to 0,
   and *res stays as it was. */
int kstrtou8(const char *s, unsigned int base, u8 *res)
{
    unsigned long long v;
    int rc = kstrtoull(s, base, &v);
    if (rc)
        return rc;
    if (v > U8_MAX)
        return -ERANGE;
    *res = (u8)v;
    return 0;
}
EXPORT_SYMBOL(kstrtou8);

/* Stops at the first character that is not a digit of the base and wraps on overflow without an
   error. The stop position goes to endp: "12ab" in base 10 gives 12 with endp at "ab". A NULL endp
   is allowed. */
unsigned long simple_strtoul(const char *cp, char **endp, unsigned int base)
{
    unsigned long v = 0;
    cp = parse_base(cp, &base);
    for (;; cp++) {
        unsigned d;
        if (isdigit(*cp))
            d = (unsigned)(*cp - '0');
        else if (isalpha(*cp))
            d = (unsigned)(tolower(*cp) - 'a' + 10);
        else
            break;
        if (d >= base)
            break;
        v = v * base + d;
    }
    if (endp)
        *endp = (char *)cp;
    return v;
}
EXPORT_SYMBOL(simple_strtoul);

long simple_strtol(const char *cp, char **endp, unsigned int base)
{
    /* The minus is taken off here, because simple_strtoul() would stop at it and return 0. */
    if (*cp == '-')
        return -(long)simple_strtoul(cp + 1, endp, base);
    return (long)simple_strtoul(cp, endp, base);
}
EXPORT_SYMBOL(simple_strtol);
