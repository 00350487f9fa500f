// Fixed-point and bit arithmetic: bit-exact against a model of the
// pre-shifting algorithm written from its description, and within the
// stated bound of exact (128-bit) arithmetic, over a table of values, signs
// and extremes.
#include <merlin/fixmath.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

// 1.0 in 32.32 fixed point, so a table entry such as 3 * kOne / 2 stands for 1.5.
const int64_t kOne = int64_t(1) << 32;

// ---- the model: the algorithm as described, step by step.

int bitLenModel(int32_t x)
{
    // Callers pass the high word of a magnitude. For the most negative value that word is
    // 0x80000000, which arrives here as a negative number whose top bit is in use.
    if (x < 0)
        return 32;
    int n = 0;
    for (uint32_t v = uint32_t(x); v; v >>= 1)
        n++;
    return n;
}

// Doubling h as an n-bit number until its sign turns, counting the
// doublings before the last.
int doublingsModel(int32_t h, int bits)
{
    // The 32-bit mask is a case of its own because shifting a 32-bit value by 32 is undefined.
    const uint32_t sign = 1u << (bits - 1), mask = bits == 32 ? ~0u : (1u << bits) - 1;
    uint32_t v = uint32_t(h) & mask;
    const bool negative = (v & sign) != 0;
    // The loop has no limit of its own, so h must not be 0: zero never changes sign. Zeros shifted
    // in end it for other values. With 32 bits, h = 1 gives 30 and h = -1 gives 31, so the result
    // stays below the width.
    for (int n = 0;; n++) {
        v = (v << 1) & mask;
        if (((v & sign) != 0) != negative)
            return n;
    }
}

// Magnitudes are unsigned (the most negative value keeps its size), and
// the mends: a high word of 0 divides unsigned, a divisor shifted to 0 and
// a quotient whose negation overflows saturate.
int64_t mul64Model(int64_t a, int64_t b)
{
    int sign = 1;
    uint64_t ua = uint64_t(a), ub = uint64_t(b);
    if (a < 0) {
        ua = 0 - ua;
        sign = -sign;
    }
    if (b < 0) {
        ub = 0 - ub;
        sign = -sign;
    }
    int la = bitLenModel(int32_t(uint32_t(ua >> 32)));
    int lb = bitLenModel(int32_t(uint32_t(ub >> 32)));
    // Both lengths lie in 0 to 32, so t does too, and the two shifts together drop exactly the 32
    // surplus fraction bits. The operand with the longer integer part gives up more. For 3.0 * 2.5
    // both lengths are 2, t is 16, and 196608 * 163840 is 7.5 * 2^32.
    int t = (la - lb + 32) / 2;
    uint64_t r = (ua >> t) * (ub >> (32 - t));
    // The sign is applied while the value is still unsigned, where negation wraps instead of
    // overflowing.
    return int64_t(sign < 0 ? 0 - r : r);
}

int64_t div64Model(int64_t a, int64_t b)
{
    if (b == 0)
        return 0;
    uint64_t d = b < 0 ? 0 - uint64_t(b) : uint64_t(b);
    int32_t h = int32_t(uint32_t(uint64_t(a) >> 32));
    int64_t q;
    if (h == 0) {
        // With a high word of 0, a is between 0 and 2^32 - 1, so the shift loses nothing in 64
        // unsigned bits. As a signed number, one half shifted this way would be 2^63 and turn
        // negative.
        uint64_t uq = (uint64_t(a) << 32) / d;
        if (b > 0)
            return uq > uint64_t(INT64_MAX) ? INT64_MAX : int64_t(uq);
        return uq > uint64_t(INT64_MAX) ? INT64_MIN : -int64_t(uq);
    } else {
        // The dividend moves up by s and the divisor down by 32 - s, which together scale the
        // quotient by 2^32. For 1.0 / 3.0, s is 30, the dividend becomes 2^62, the divisor 3 *
        // 2^30, and the quotient 1431655765.
        int s = doublingsModel(h, 32);
        uint64_t dd = d >> (32 - s);
        if (!dd)
            return ((a < 0) != (b < 0)) ? INT64_MIN : INT64_MAX;
        // Here q has the sign of a, since s stops short of the doubling that would turn it. The
        // divisor has lost at least one bit, so it fits a positive int64_t.
        q = int64_t(uint64_t(a) << s) / int64_t(dd);
    }
    // The sign of b comes last. INT64_MIN / -1.0 has s = 0 and a divisor of 1, so q is INT64_MIN,
    // which has no positive counterpart and saturates.
    if (b < 0)
        return q == INT64_MIN ? INT64_MAX : -q;
    return q;
}

// The 16.16 form of mul64Model: the two shifts add up to 16. A high half is at most 0x8000, so its
// length is at most 16 and both shifts stay in range.
int32_t mul32Model(int32_t a, int32_t b)
{
    int sign = 1;
    uint32_t ua = uint32_t(a), ub = uint32_t(b);
    if (a < 0) {
        ua = 0 - ua;
        sign = -sign;
    }
    if (b < 0) {
        ub = 0 - ub;
        sign = -sign;
    }
    int la = bitLenModel(int32_t(ua >> 16)), lb = bitLenModel(int32_t(ub >> 16));
    int t = (la - lb + 16) / 2;
    uint32_t r = (ua >> t) * (ub >> (16 - t));
    return int32_t(sign < 0 ? 0 - r : r);
}

int32_t div32Model(int32_t a, int32_t b)
{
    if (b == 0)
        return 0;
    uint32_t d = b < 0 ? 0 - uint32_t(b) : uint32_t(b);
    int32_t q;
    // This is the case of a high half of 0. Past it, a >> 16 is never 0, as doublingsModel needs:
    // even a = -1 gives -1.
    if (a >= 0 && a < 0x10000) {
        uint32_t uq = (uint32_t(a) << 16) / d;
        if (b > 0)
            return uq > uint32_t(INT32_MAX) ? INT32_MAX : int32_t(uq);
        return uq > uint32_t(INT32_MAX) ? INT32_MIN : -int32_t(uq);
    } else {
        int s = doublingsModel(a >> 16, 16);
        uint32_t dd = d >> (16 - s);
        if (!dd)
            return ((a < 0) != (b < 0)) ? INT32_MIN : INT32_MAX;
        q = int32_t(uint32_t(a) << s) / int32_t(dd);
    }
    if (b < 0)
        return q == INT32_MIN ? INT32_MAX : -q;
    return q;
}

// ---- the table

std::vector<int64_t> values64()
{
    std::vector<int64_t> base = {
        0, 1, 3, kOne / 3, kOne / 2, (kOne / 4) * 3, kOne - 1, kOne, kOne + 1, 3 * kOne / 2, 5 * kOne / 2, 3 * kOne,
        31 * kOne / 4, 100 * kOne + kOne / 8, 1920 * kOne, 1125 * kOne / 10, 65536 * kOne - 1, int64_t(1) << 40,
        int64_t(1) << 61, INT64_MAX, INT64_MAX - 12345, 0x7fffffff00000000LL, 0x123456789abcdefLL,
    };
    std::vector<int64_t> all;
    for (int64_t v : base) {
        all.push_back(v);
        all.push_back(-v);
    }
    // The most negative value cannot come from negating a table entry, so it is added by hand.
    all.push_back(INT64_MIN);
    all.push_back(INT64_MIN + 1);
    return all;
}

std::vector<int32_t> values32()
{
    const int32_t one = 1 << 16;
    std::vector<int32_t> base = { 0, 1, 3, one / 3, one / 2, one - 1, one, one + 1, 5 * one / 2, 3 * one,
                                  100 * one + one / 8, 1920 * one, 32767 * one, INT32_MAX, 0x12345678 };
    std::vector<int32_t> all;
    for (int32_t v : base) {
        all.push_back(v);
        all.push_back(-v);
    }
    all.push_back(INT32_MIN);
    return all;
}

__int128 exactMul64(int64_t a, int64_t b)
{
    // Division is used rather than a right shift because a shift rounds down: a product of -1
    // would become -1 instead of 0.
    return (__int128(a) * b) / (__int128(1) << 32); // truncated toward zero
}

bool fits64(__int128 v)
{
    return v >= INT64_MIN && v <= INT64_MAX;
}

__int128 abs128(__int128 v)
{
    return v < 0 ? -v : v;
}

TEST(FixedPoint, FIX64MulMatchesTheModelAndStaysWithinItsBound)
{
    for (int64_t a : values64()) {
        for (int64_t b : values64()) {
            int64_t got = FIX64_Mul(a, b);
            ASSERT_EQ(mul64Model(a, b), got) << a << " * " << b;
            __int128 exact = exactMul64(a, b);
            // Results that do not fit, and operands of INT64_MIN, are held to the model alone.
            if (!fits64(exact) || a == INT64_MIN || b == INT64_MIN)
                continue;
            // Bound: the bits the two pre-shifts drop, from the integer parts'
            // bit lengths la and lb: 2^ceil((33+la+lb)/2) + 2^ceil((32+la+lb)/2) + 1.
            uint64_t ua = a < 0 ? 0 - uint64_t(a) : uint64_t(a), ub = b < 0 ? 0 - uint64_t(b) : uint64_t(b);
            int l = bitLenModel(int32_t(ua >> 32)) + bitLenModel(int32_t(ub >> 32));
            // Adding one before halving rounds the exponents up. For 3.0 * 2.5, l is 4 and the
            // bound is 2^19 + 2^18 + 1.
            __int128 bound = (__int128(1) << ((34 + l) / 2)) + (__int128(1) << ((33 + l) / 2)) + 1;
            ASSERT_LE(abs128(exact - got), bound) << a << " * " << b;
        }
    }
}

TEST(FixedPoint, FIX64DivMatchesTheModelAndStaysWithinItsBound)
{
    for (int64_t a : values64()) {
        for (int64_t b : values64()) {
            int64_t got = FIX64_Div(a, b);
            ASSERT_EQ(div64Model(a, b), got) << a << " / " << b;
            if (b == 0)
                continue;
            __int128 exact = (__int128(a) * (__int128(1) << 32)) / b;
            if (!fits64(exact) || b == INT64_MIN)
                continue;
            // Bound: |q| / (|b| >> k) + 1, k the bits the divisor gives up
            // (0 when the dividend's high word is 0).
            int32_t h = int32_t(uint32_t(uint64_t(a) >> 32));
            int k = h == 0 ? 0 : 32 - doublingsModel(h, 32);
            // The shortened divisor is never larger than the real one, so the quotient can come
            // out too large by a share that grows as fewer bits are kept.
            uint64_t kept = (b < 0 ? 0 - uint64_t(b) : uint64_t(b)) >> k;
            if (!kept)
                continue; // saturated
            __int128 bound = abs128(exact) / kept + 1;
            ASSERT_LE(abs128(exact - got), bound) << a << " / " << b;
        }
    }
}

TEST(FixedPoint, FIX32MatchesTheModelAndExactArithmetic)
{
    for (int32_t a : values32()) {
        for (int32_t b : values32()) {
            ASSERT_EQ(mul32Model(a, b), FIX32_Mul(a, b)) << a << " * " << b;
            ASSERT_EQ(div32Model(a, b), FIX32_Div(a, b)) << a << " / " << b;
            // The largest product, 2^62, fits in 64 bits. Only the 32-bit multiplication is also
            // held to a bound; the division is compared with its model.
            int64_t exact = (int64_t(a) * b) / (1 << 16);
            if (exact >= INT32_MIN && exact <= INT32_MAX && a != INT32_MIN && b != INT32_MIN) {
                uint32_t ua = a < 0 ? 0 - uint32_t(a) : uint32_t(a), ub = b < 0 ? 0 - uint32_t(b) : uint32_t(b);
                int l = bitLenModel(int32_t(ua >> 16)) + bitLenModel(int32_t(ub >> 16));
                int64_t bound = (int64_t(1) << ((18 + l) / 2)) + (int64_t(1) << ((17 + l) / 2)) + 1;
                ASSERT_LE(std::llabs(exact - FIX32_Mul(a, b)), bound) << a << " * " << b;
            }
        }
    }
}

TEST(FixedPoint, TheDocumentedCases)
{
    EXPECT_EQ(15 * (kOne / 2), FIX64_Mul(3 * kOne, 5 * (kOne / 2))) << "3.0 * 2.5 = 7.5 exactly";
    EXPECT_EQ(1431655765, FIX64_Div(kOne, 3 * kOne)) << "1/3 truncated";
    EXPECT_EQ(5 * kOne / 2, FIX64_Div(10 * kOne, 4 * kOne));
    EXPECT_EQ(-3 * kOne, FIX64_Div(-6 * kOne, 2 * kOne));
    EXPECT_EQ(-3 * kOne, FIX64_Div(6 * kOne, -2 * kOne));
    EXPECT_EQ(0, FIX64_Div(123 * kOne, 0));
    EXPECT_EQ(0, FIX32_Div(123 << 16, 0));
    // Fractions from one half up, whose high word is 0: the literal signed
    // shift would turn them negative.
    EXPECT_EQ(3 * kOne / 4, FIX64_Div(3 * kOne / 4, kOne));
    EXPECT_EQ(3 << 14, FIX32_Div(3 << 14, 1 << 16));
    // A divisor that keeps no bit after its shift saturates instead of
    // dividing by zero.
    EXPECT_EQ(INT64_MAX, FIX64_Div(int64_t(1) << 40, 1));
    EXPECT_EQ(INT64_MIN, FIX64_Div(-(int64_t(1) << 40), 1));
    EXPECT_EQ(INT64_MIN, FIX64_Div(kOne / 2, -1)) << "exactly the most negative value";
    // The high half is 256, which allows 6 doublings, so the divisor 1 is shifted right by 10 and
    // nothing of it is left.
    EXPECT_EQ(INT32_MAX, FIX32_Div(1 << 24, 1));
    EXPECT_EQ(-(16384 << 16), FIX32_Mul(INT32_MIN, 1 << 15)) << "-32768 * 0.5 keeps its sign";
}

TEST(BitArithmetic, BitLengthCountAndSquareRoots)
{
    struct {
        int32_t x;
        int len;
    } lens[] = { { 0, 0 }, { 1, 1 }, { 2, 2 }, { 3, 2 }, { 255, 8 }, { 256, 9 }, { 65535, 16 }, { 65536, 17 },
                 { 1 << 30, 31 }, { INT32_MAX, 31 }, { -1, 32 }, { INT32_MIN, 32 } };
    for (auto& c : lens)
        EXPECT_EQ(c.len, MATH_BitLen(c.x)) << c.x;
    // The values run 1, 4, 13, 40 and so on up to 581130733. The next, 1743392200, still fits an
    // int32_t and ends the loop.
    for (int32_t x = 1; x > 0 && x < (1 << 30); x = x * 3 + 1)
        EXPECT_EQ(bitLenModel(x), MATH_BitLen(x)) << x;

    struct {
        uint32_t x;
        int count;
    } counts[] = { { 0, 0 }, { 1, 1 }, { 0xF0F0, 8 }, { 0x80000001u, 2 }, { 0xFFFFFFFFu, 32 } };
    for (auto& c : counts)
        EXPECT_EQ(c.count, MATH_BitCnt(c.x)) << c.x;

    struct {
        uint32_t x, root;
    } roots[] = { { 0, 0 }, { 1, 1 }, { 15, 3 }, { 16, 4 }, { 17, 4 }, { 65535u * 65535u, 65535 },
                  { 0xFFFFFFFFu, 65535 } };
    for (auto& c : roots) {
        EXPECT_EQ(c.root, isqrt32(c.x)) << c.x;
        EXPECT_EQ(c.root, isqrt64(c.x)) << c.x;
    }
    // 0xFFFFFFFE00000001 is the square of 0xFFFFFFFF, so the value one below it must give the next
    // smaller root: the result is rounded down, not to the nearest.
    struct {
        uint64_t x, root;
    } roots64[] = { { ~0ull, 0xFFFFFFFFull }, { 0xFFFFFFFE00000001ull, 0xFFFFFFFFull },
                    { 0xFFFFFFFE00000000ull, 0xFFFFFFFEull }, { 1ull << 62, 1ull << 31 }, { 99, 9 } };
    for (auto& c : roots64)
        EXPECT_EQ(c.root, isqrt64(c.x)) << c.x;
}

} // namespace
