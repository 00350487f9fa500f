/* Library hooks for the standalone libFuzzer build: heap memory, log dropped. */
#include <stdlib.h>

#include "kslcom.h"

int kslcom_log_enabled(int level)
{
    return 0;
}

int kslcom_log_va(int level, const char *format, va_list args)
{
    return 0;
}

int kslcom_log(int level, const char *format, ...)
{
    return 0;
}

void kslcom_dump(int level, const void *data, int length)
{
}

void *kslcom_malloc(size_t size)
{
    return malloc(size ? size : 1);
}

void kslcom_free(void *ptr)
{
    free(ptr);
}
