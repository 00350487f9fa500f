/* Trace output switched by the mask, and the hex dump layout. */
#include <stdio.h>
#include <string.h>

#include "clib/util.h"

/* Prints messages whose kind is enabled in a process-wide mask, and lays out memory as hex dump
   lines. The functions generated for each kind all end in trace_to, which tests the mask before it
   formats anything. The dump builds one line at a time and hands it to a callback, so the same
   layout serves a printf-like function or another receiver. Debug output is off until the mask is
   changed. */
static uint32_t mask = TRACE_ERROR | TRACE_WARNING | TRACE_INFO;

void trace_set_mask(uint32_t value)
{
    /* Relaxed order is enough, since the mask guards no other data; a change may take a moment to
       reach other threads. */
    __atomic_store_n(&mask, value, __ATOMIC_RELAXED);
}

uint32_t trace_mask(void)
{
    return __atomic_load_n(&mask, __ATOMIC_RELAXED);
}

static int trace_to(FILE *out, uint32_t bit, const char *format, va_list args)
{
    if (!(trace_mask() & bit) || !format)
        return 0;
    int n = vfprintf(out, format, args);
    /* Flushed after each message, so the text is not left in the buffer if the process dies next. */
    fflush(out);
    /* A failed print counts as 0 characters, the same as a message that was masked out. */
    return n < 0 ? 0 : n;
}

/* Each use defines a va_list form and a variadic form, with the stream and mask bit fixed. */
#define TRACE_FUNCTIONS(name, out, bit)                            \
    int trace_##name##_v(const char *format, va_list args)         \
    {                                                              \
        return trace_to(out, bit, format, args);                   \
    }                                                              \
    int trace_##name(const char *format, ...)                      \
    {                                                              \
        va_list args;                                              \
        va_start(args, format);                                    \
        int n = trace_to(out, bit, format, args);                  \
        va_end(args);                                              \
        return n;                                                  \
    }

TRACE_FUNCTIONS(error, stderr, TRACE_ERROR)
TRACE_FUNCTIONS(warning, stderr, TRACE_WARNING)
TRACE_FUNCTIONS(info, stdout, TRACE_INFO)
TRACE_FUNCTIONS(debug, stdout, TRACE_DEBUG)

void hex_dump_lines(HexDumpLine emit, void *context, const void *bytes, uint64_t length,
                    uint64_t base, uint64_t maximum)
{
    const unsigned char *p = bytes;
    uint64_t n = length < maximum ? length : maximum;
    if (!p)
        n = 0;
    /* "   " + offset + ": " + 16 * 3 + " ..." + 4 + 16, with room to spare. */
    char line[128];
    uint64_t i = 0;
    for (; i < n; i += 16) {
        int len = snprintf(line, sizeof(line), "   %04lx: ", (unsigned long)(i + base));
        bool marker = false;
        for (uint64_t j = i; j < i + 16; j++) {
            if (j < n) {
                len += snprintf(line + len, sizeof(line) - len, "%02x ", p[j]);
            } else if (j == n && n < length) {
                /* The mark shows that more bytes exist than are printed. It is 4 wide where a byte
                   cell is 3, so the gap below shrinks from 4 to 3 and the text column stays
                   aligned. */
                memcpy(line + len, " ...", 4);
                len += 4;
                marker = true;
            } else {
                memcpy(line + len, "   ", 3);
                len += 3;
            }
        }
        int gap = marker ? 3 : 4;
        memset(line + len, ' ', gap);
        len += gap;
        for (uint64_t j = i; j < i + 16; j++) {
            /* Cells past the last printed byte become blanks; bytes outside printable ASCII show
               as dots, so 0x41 gives A and 0x0a gives a dot. */
            unsigned char c = j < n ? p[j] : ' ';
            line[len++] = c >= 0x20 && c < 0x7f ? (char)c : '.';
        }
        line[len] = '\0';
        /* The same buffer is reused for each row, so a receiver that keeps the text must copy it. */
        emit(context, line);
    }
    /* i is now the row count times 16. Length 40 with maximum 32 prints two rows and then this
       line at offset 32; length 30 with maximum 20 ends at i = 32, where the mark in the second
       row is enough. With NULL bytes and a nonzero length this is the only line. */
    if (i < length) {
        snprintf(line, sizeof(line), "   %04lx: ...", (unsigned long)(i + base));
        emit(context, line);
    }
}

static void emit_print(void *context, const char *line)
{
    /* The context points to the function pointer, because C does not guarantee that a function
       pointer itself fits in a void pointer. */
    HexDumpPrint print = *(HexDumpPrint *)context;
    print("%s\n", line);
}

void hex_dump(HexDumpPrint print, const void *bytes, uint64_t length, uint64_t base, uint64_t maximum)
{
    if (print)
        hex_dump_lines(emit_print, &print, bytes, length, base, maximum);
}

void hex_dump_all(HexDumpPrint print, const void *bytes, uint64_t length, uint64_t base)
{
    hex_dump(print, bytes, length, base, UINT64_MAX);
}
