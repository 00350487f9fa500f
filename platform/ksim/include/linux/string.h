/* String and memory functions (the C library's where their meaning is the
 * kernel's, ksim's own otherwise). */
#ifndef _LINUX_STRING_H
#define _LINUX_STRING_H

#include <linux/types.h>
#include <linux/stddef.h>
#include <linux/gfp.h>

/* The two ranges must not overlap; memmove() is the one that allows it. */
void *memcpy(void *dst, const void *src, size_t n);
void *memmove(void *dst, const void *src, size_t n);
void *memset(void *s, int c, size_t n);
int memcmp(const void *a, const void *b, size_t n);
void *memchr(const void *s, int c, size_t n);
size_t strlen(const char *s);
size_t strnlen(const char *s, size_t max);
int strcmp(const char *a, const char *b);
int strncmp(const char *a, const char *b, size_t n);
int strcasecmp(const char *a, const char *b);
int strncasecmp(const char *a, const char *b, size_t n);
char *strcpy(char *dst, const char *src);
/* Pads with zeros up to n, but leaves dst unterminated when src has n or more characters. */
char *strncpy(char *dst, const char *src, size_t n);
char *strcat(char *dst, const char *src);
char *strchr(const char *s, int c);
char *strrchr(const char *s, int c);
char *strstr(const char *haystack, const char *needle);
/* Returns the length of src, so a result of size or more means truncation: "abcdef" with size 4
   stores "abc" and returns 6. */
size_t strlcpy(char *dst, const char *src, size_t size);
size_t strlcat(char *dst, const char *src, size_t size);
/* The copy belongs to the caller, who releases it with kfree(); NULL means the allocation failed. */
char *kstrdup(const char *s, gfp_t gfp);
char *kstrndup(const char *s, size_t max, gfp_t gfp);
void *kmemdup(const void *src, size_t len, gfp_t gfp);
/* Cuts trailing white space in place and returns a pointer past the leading white space, so keep
   the original pointer for kfree(). */
char *strim(char *s);
/* Treats one trailing newline as absent, since text written to a sysfs file often ends in one. */
bool sysfs_streq(const char *a, const char *b);
int strtobool(const char *s, bool *res);

#endif
