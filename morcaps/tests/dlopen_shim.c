/* Test helper, preloaded into php ahead of the sanitizer runtime: php opens
 * extensions with RTLD_DEEPBIND, which the sanitizer runtime refuses. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stddef.h>

void *dlopen(const char *filename, int flags)
{
    static void *(*next_dlopen)(const char *, int);
    if (!next_dlopen)
        next_dlopen = (void *(*)(const char *, int))dlsym(RTLD_NEXT, "dlopen");
    if (!next_dlopen)
        return NULL;
    return next_dlopen(filename, flags & ~RTLD_DEEPBIND);
}
