/* Fixed-point products and quotients formed in 64 (or 32) bits: the
 * operands are pre-shifted so the multiply or divide cannot overflow, at
 * the cost of low-order bits. Magnitudes are kept unsigned, so the most
 * negative value has one too (its two's-complement negation is itself). */
#include <linux/kernel.h>
#include <linux/math64.h>
#include <merlin/fixmath.h>

int MATH_BitLen(s32 x)
{
    u32 v;
    int n = 1;

    if (x < 0)
        return 32;
    if (x == 0)
        return 0;
    v = (u32)x;
    if (v >= 1u << 16) {
        n += 16;
        v >>= 16;
    }
    if (v >= 1u << 8) {
        n += 8;
        v >>= 8;
    }
    if (v >= 1u << 4) {
        n += 4;
        v >>= 4;
    }
    if (v >= 1u << 2) {
        n += 2;
        v >>= 2;
    }
    if (v >= 1u << 1)
        n += 1;
    return n;
}

int MATH_BitCnt(u32 x)
{
    int n = 0;
    while (x) {
        x &= x - 1;
        n++;
    }
    return n;
}

static u64 magnitude64(s64 v)
{
    return v < 0 ? 0 - (u64)v : (u64)v;
}

static u32 magnitude32(s32 v)
{
    return v < 0 ? 0 - (u32)v : (u32)v;
}

/* Leading bits of an n-bit two's-complement h equal to its sign bit. */
static int sign_bits(s32 h, int n)
{
    return n - MATH_BitLen(h < 0 ? ~h : h);
}

FIX64 FIX64_Mul(FIX64 a, FIX64 b)
{
    int negative = (a < 0) != (b < 0);
    u64 ua = magnitude64(a), ub = magnitude64(b);
    int la = MATH_BitLen((s32)(u32)(ua >> 32));
    int lb = MATH_BitLen((s32)(u32)(ub >> 32));
    /* The product's 32-bit shift, split between the operands: the one with
     * the larger integer part gives up more of its low bits. */
    int t = (la - lb + 32) / 2;
    u64 r = (ua >> t) * (ub >> (32 - t));
    return (s64)(negative ? 0 - r : r);
}

FIX32 FIX32_Mul(FIX32 a, FIX32 b)
{
    int negative = (a < 0) != (b < 0);
    u32 ua = magnitude32(a), ub = magnitude32(b);
    int la = MATH_BitLen((s32)(ua >> 16));
    int lb = MATH_BitLen((s32)(ub >> 16));
    int t = (la - lb + 16) / 2;
    u32 r = (ua >> t) * (ub >> (16 - t));
    return (s32)(negative ? 0 - r : r);
}

FIX64 FIX64_Div(FIX64 a, FIX64 b)
{
    int negative = (a < 0) != (b < 0);
    u64 d, dd;
    s64 q;
    s32 h;
    int s;

    if (b == 0)
        return 0;
    d = magnitude64(b);
    h = (s32)(u32)((u64)a >> 32);
    if (h == 0) {
        /* 0 <= a < 2^32: a << 32 fits unsigned but not always signed (from
         * a fraction of one half on), so this quotient is taken unsigned. */
        u64 uq = div64_u64((u64)a << 32, d);
        if (b > 0)
            return uq > (u64)S64_MAX ? S64_MAX : (s64)uq;
        return uq >= (u64)S64_MAX + 1 ? S64_MIN : -(s64)uq;
    } else {
        /* a shifted up as far as it goes, the divisor down by the rest. */
        s = sign_bits(h, 32) - 1;
        dd = d >> (32 - s);
        if (!dd)
            return negative ? S64_MIN : S64_MAX;
        q = div64_s64((s64)((u64)a << s), (s64)dd);
    }
    /* The one quotient without a negation saturates. */
    if (b < 0)
        return q == S64_MIN ? S64_MAX : -q;
    return q;
}

FIX32 FIX32_Div(FIX32 a, FIX32 b)
{
    int negative = (a < 0) != (b < 0);
    u32 d, dd;
    s32 q;
    int s;

    if (b == 0)
        return 0;
    d = magnitude32(b);
    if (a >= 0 && a < 0x10000) {
        u32 uq = ((u32)a << 16) / d;
        if (b > 0)
            return uq > (u32)S32_MAX ? S32_MAX : (s32)uq;
        return uq >= (u32)S32_MAX + 1 ? S32_MIN : -(s32)uq;
    } else {
        s = sign_bits(a >> 16, 16) - 1;
        dd = d >> (16 - s);
        if (!dd)
            return negative ? S32_MIN : S32_MAX;
        q = (s32)((u32)a << s) / (s32)dd;
    }
    if (b < 0)
        return q == S32_MIN ? S32_MAX : -q;
    return q;
}

u32 isqrt32(u32 x)
{
    u32 r = 0;
    for (u32 m = 1u << 15; m; m >>= 1) {
        u32 sq;
        r |= m;
        sq = r * r;
        if (sq > x)
            r &= ~m;
        else if (sq == x)
            break;
    }
    return r;
}

u64 isqrt64(u64 x)
{
    u64 r = 0;
    for (u64 m = 1ull << 31; m; m >>= 1) {
        u64 sq;
        r |= m;
        sq = r * r;
        if (sq > x)
            r &= ~m;
        else if (sq == x)
            break;
    }
    return r;
}
