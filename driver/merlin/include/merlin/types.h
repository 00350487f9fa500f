/* The kernel's scalar types for the module's headers, so that user-space
 * tests can include the same headers and call the module directly. */
#ifndef MERLIN_TYPES_H
#define MERLIN_TYPES_H

#if defined(__KERNEL__)
#include <linux/types.h>
#else
#include <stddef.h>
#include <stdint.h>
typedef uint8_t u8;
typedef uint16_t u16;
typedef uint32_t u32;
typedef uint64_t u64;
typedef int8_t s8;
typedef int16_t s16;
typedef int32_t s32;
typedef int64_t s64;
#ifndef __user
#define __user
#endif
#endif

/* Operation slots named delete, as C++ (the tests) spells them. */
#ifdef __cplusplus
#define MERLIN_DELETE_SLOT delete_op
#else
#define MERLIN_DELETE_SLOT delete
#endif

#endif
