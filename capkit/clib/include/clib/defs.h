/* Common declarations of the utility library's headers. */
#ifndef CLIB_DEFS_H
#define CLIB_DEFS_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#define CLIB_BEGIN_DECLS extern "C" {
#define CLIB_END_DECLS }
#else
#define CLIB_BEGIN_DECLS
#define CLIB_END_DECLS
#endif

#if defined(__GNUC__) || defined(__clang__)
#define CLIB_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))
#define CLIB_NORETURN __attribute__((noreturn))
#else
#define CLIB_PRINTF(fmt, args)
#define CLIB_NORETURN
#endif

/* Byte orders are named by these numbers. */
#define BYTE_ORDER_LITTLE 1234
#define BYTE_ORDER_BIG 4321

#endif
