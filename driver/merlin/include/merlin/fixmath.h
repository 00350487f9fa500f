/* Fixed-point and bit arithmetic without floating point: FIX64 is a
 * signed 32.32 number (value n / 2^32), FIX32 a signed 16.16 one. Plain
 * types, so tests include this header too. */
#ifndef MERLIN_FIXMATH_H
#define MERLIN_FIXMATH_H

#if defined(__KERNEL__)
#include <linux/types.h>
#else
#include <stdint.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef int64_t FIX64;
typedef int32_t FIX32;

FIX64 FIX64_Mul(FIX64 a, FIX64 b);
/* 0 when b is 0; a quotient beyond the range (or beyond what the kept
 * bits of the divisor allow) saturates to the extreme of its sign. */
FIX64 FIX64_Div(FIX64 a, FIX64 b);
FIX32 FIX32_Mul(FIX32 a, FIX32 b);
FIX32 FIX32_Div(FIX32 a, FIX32 b);
/* 0 for 0, 32 for negative x, else floor(log2 x) + 1. */
int MATH_BitLen(int32_t x);
int MATH_BitCnt(uint32_t x);
uint32_t isqrt32(uint32_t x);
uint64_t isqrt64(uint64_t x);

#ifdef __cplusplus
}
#endif

#endif
