/* Counted start-up and shutdown of the library's modules, tracing and the
 * kind name of objects that begin with an operation table. */
#ifndef CLIB_UTIL_H
#define CLIB_UTIL_H

#include <stdarg.h>

#include "clib/defs.h"

CLIB_BEGIN_DECLS

/* Nested: every util_init needs one util_deinit. */
void util_init(void);
void util_deinit(void);

int base_module_init(void);
void base_module_deinit(void);
bool base_module_active(void);

int util_core_acquire(void);
/* Acquires only when nobody holds the core yet; returns the count. */
int util_core_acquire_once(void);
void util_core_release(void);

/* Prints "Cannot initialize NAME module, exiting..." and aborts. */
CLIB_NORETURN void util_module_fail(const char *name);

/* The name at the head of the object's operation table, "???" without one. */
const char *object_kind_name(const void *object);

/* Trace mask bits. */
#define TRACE_ERROR 1u
#define TRACE_WARNING 2u
#define TRACE_INFO 4u
#define TRACE_DEBUG 8u

/* Each returns the characters printed, 0 when its bit is clear. Errors and
 * warnings go to standard error, information and debug to standard output. */
int trace_error(const char *format, ...) CLIB_PRINTF(1, 2);
int trace_error_v(const char *format, va_list args) CLIB_PRINTF(1, 0);
int trace_warning(const char *format, ...) CLIB_PRINTF(1, 2);
int trace_warning_v(const char *format, va_list args) CLIB_PRINTF(1, 0);
int trace_info(const char *format, ...) CLIB_PRINTF(1, 2);
int trace_info_v(const char *format, va_list args) CLIB_PRINTF(1, 0);
int trace_debug(const char *format, ...) CLIB_PRINTF(1, 2);
int trace_debug_v(const char *format, va_list args) CLIB_PRINTF(1, 0);
void trace_set_mask(uint32_t mask);
uint32_t trace_mask(void);

/* Hex dump of min(length, maximum) bytes, one print("%s\n", line) per line. */
typedef int (*HexDumpPrint)(const char *format, ...);
void hex_dump(HexDumpPrint print, const void *bytes, uint64_t length, uint64_t base, uint64_t maximum);
void hex_dump_all(HexDumpPrint print, const void *bytes, uint64_t length, uint64_t base);
/* The same layout handed to a line callback (the stream dump uses it too). */
typedef void (*HexDumpLine)(void *context, const char *line);
void hex_dump_lines(HexDumpLine emit, void *context, const void *bytes, uint64_t length,
                    uint64_t base, uint64_t maximum);

CLIB_END_DECLS

#endif
