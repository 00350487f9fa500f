// Hooks of the user-space build (the SDK's): memory from the process heap,
// each log line on standard error as formatted, without its level. The level
// stays fixed at 2, so detail lines (3) never show.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kslcom.h"

namespace {

const int k_level = 2;
const size_t k_line = 512;

} // namespace

extern "C" {

int kslcom_log_enabled(int level)
{
    return level >= 1 && level <= k_level;
}

int kslcom_log_va(int level, const char* format, va_list args)
{
    if (!kslcom_log_enabled(level) || !format)
        return 0;

    char text[k_line];
    int n = vsnprintf(text, sizeof text, format, args);
    if (n < 0)
        return 0;
    // Cut long lines visibly, keeping a final newline the format asked for.
    if (n > int(k_line) - 2) {
        size_t flen = strlen(format);
        if (flen && format[flen - 1] == '\n')
            memcpy(text + 506, " ...\n", 6);
        else
            memcpy(text + 507, " ...", 5);
        n = int(strlen(text));
    }
    fputs(text, stderr);
    return n;
}

int kslcom_log(int level, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    int n = kslcom_log_va(level, format, args);
    va_end(args);
    return n;
}

void kslcom_dump(int level, const void* data, int length)
{
    const unsigned char* p = static_cast<const unsigned char*>(data);
    if (!p || length < 1 || !kslcom_log_enabled(level))
        return;
    for (int off = 0; off < length; off += 16) {
        char line[96];
        int pos = snprintf(line, sizeof line, "KSL: %04X:  ", off);
        for (int i = 0; i < 16 && off + i < length; i++)
            pos += snprintf(line + pos, sizeof line - size_t(pos), "%s%02X", i == 0 ? "" : i == 8 ? "  " : " ",
                            p[off + i]);
        snprintf(line + pos, sizeof line - size_t(pos), "\n");
        kslcom_log(level, "%s", line);
    }
}

void* kslcom_malloc(size_t size)
{
    return malloc(size ? size : 1);
}

void kslcom_free(void* ptr)
{
    free(ptr);
}

} // extern "C"
