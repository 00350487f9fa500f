// Strict parsers: whole text, blanks around it, range and overflow limits.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "clib/parse.h"

namespace {

// Feeds text to the numeric and boolean parsers and checks both the verdict and the stored value.
// Limits are tested in pairs, the last value that fits and the first that does not, so an error of
// one at either end shows up. Integers take a base, where 0 lets a prefix in the text choose it; a
// failed parse must report false and not a clamped or wrapped number. Small tables hold the cases
// where many texts share one check.
struct IntCase {
    const char *text;
    int base;
    bool ok;
    long long value;
};

}  // namespace

TEST(Parse, UnsignedSixteenBit)
{
    // Base 0 reads 0x1F as 31 and 010 as octal 8. An unsigned target refuses a minus sign even on
    // zero, and a blank between digits is refused although blanks around the number are fine.
    const IntCase cases[] = {
        {"65535", 10, true, 65535}, {"65536", 10, false, 0}, {"-1", 10, false, 0},
        {"  80 ", 10, true, 80},    {"\t80\n", 0, true, 80}, {"80a", 10, false, 0},
        {"", 10, false, 0},         {"   ", 10, false, 0},   {"0x1F", 0, true, 31},
        {"010", 0, true, 8},        {"+7", 10, true, 7},     {" -0", 10, false, 0},
        {"8 0", 10, false, 0},
    };
    for (const IntCase &c : cases) {
        SCOPED_TRACE(std::string("'") + c.text + "'");
        // 4242 is not the value of any case, so a parser that stores something before failing is
        // caught.
        uint16_t v = 4242;
        EXPECT_EQ(parse_u16(c.text, &v, c.base), c.ok);
        EXPECT_EQ(v, c.ok ? c.value : 4242);  // untouched on failure
    }
    EXPECT_FALSE(parse_u16(nullptr, nullptr, 10));
    // A null result pointer is allowed: the text is still checked and the verdict returned.
    EXPECT_TRUE(parse_u16("5", nullptr, 10));
}

TEST(Parse, SignedRangesAndBases)
{
    long l;
    EXPECT_TRUE(parse_long("ff", &l, 16));
    EXPECT_EQ(l, 255);
    EXPECT_TRUE(parse_long("0x10", &l, 0));
    EXPECT_EQ(l, 16);
    EXPECT_FALSE(parse_long("12", &l, 1));  // no such base

    int8_t i8;
    EXPECT_TRUE(parse_i8("-128", &i8, 10));
    EXPECT_EQ(i8, -128);
    // Eight signed bits hold -128 to 127, so this and the next text are each one step outside.
    EXPECT_FALSE(parse_i8("-129", &i8, 10));
    EXPECT_FALSE(parse_i8("128", &i8, 10));
    int16_t i16;
    EXPECT_TRUE(parse_i16("32767", &i16, 10));
    EXPECT_FALSE(parse_i16("-32769", &i16, 10));
    int32_t i32;
    EXPECT_TRUE(parse_i32("-2147483648", &i32, 10));
    EXPECT_EQ(i32, INT32_MIN);
    EXPECT_FALSE(parse_i32("2147483648", &i32, 10));
    uint8_t u8;
    EXPECT_FALSE(parse_u8("256", &u8, 10));
    uint32_t u32;
    EXPECT_TRUE(parse_u32("4294967295", &u32, 10));
    EXPECT_FALSE(parse_u32("4294967296", &u32, 10));
}

TEST(Parse, SixtyFourBitOverflowFails)
{
    // These limits take long to be 64 bits wide: the greatest value is 2^63 - 1 and the least is
    // -2^63.
    long l = 1;
    EXPECT_TRUE(parse_long("9223372036854775807", &l, 10));
    EXPECT_EQ(l, INT64_MAX);
    EXPECT_TRUE(parse_long("-9223372036854775808", &l, 10));
    // One above the maximum; strtol would clamp it to LONG_MAX and signal the overflow through
    // errno alone.
    EXPECT_FALSE(parse_long("9223372036854775808", &l, 10));
    EXPECT_FALSE(parse_long("-9223372036854775809", &l, 10));
    long long ll;
    EXPECT_FALSE(parse_llong("99999999999999999999", &ll, 10));
    unsigned long ul;
    EXPECT_TRUE(parse_ulong("18446744073709551615", &ul, 10));
    EXPECT_EQ(ul, UINT64_MAX);
    EXPECT_FALSE(parse_ulong("18446744073709551616", &ul, 10));
    EXPECT_FALSE(parse_ulong(" -1", &ul, 10));  // strtoul would wrap it
    unsigned long long ull;
    EXPECT_FALSE(parse_ullong("-5", &ull, 10));
    EXPECT_TRUE(parse_ullong("0xffffffffffffffff", &ull, 0));
}

TEST(Parse, FloatingPoint)
{
    double d;
    EXPECT_TRUE(parse_double("1e40", &d));
    EXPECT_EQ(d, 1e40);
    EXPECT_TRUE(parse_double(" -2.5 ", &d));
    EXPECT_EQ(d, -2.5);
    // The greatest double is about 1.8e308, so this overflows to infinity and is refused, whereas
    // the literal text inf is accepted below.
    EXPECT_FALSE(parse_double("1e400", &d));
    EXPECT_FALSE(parse_double("-1e400", &d));
    EXPECT_TRUE(parse_double("1e-400", &d));  // underflow is a value, not an error
    EXPECT_TRUE(parse_double("inf", &d));
    EXPECT_TRUE(std::isinf(d));
    EXPECT_TRUE(parse_double("NaN", &d));
    EXPECT_TRUE(std::isnan(d));
    EXPECT_FALSE(parse_double("1.5x", &d));
    EXPECT_FALSE(parse_double(".", &d));

    float f;
    // The same text passes as a double above, but the greatest float is about 3.4e38. The float
    // parser also refuses inf and nan, unlike the double one.
    EXPECT_FALSE(parse_float("1e40", &f));
    EXPECT_FALSE(parse_float("-1e39", &f));
    EXPECT_FALSE(parse_float("inf", &f));
    EXPECT_FALSE(parse_float("nan", &f));
    EXPECT_TRUE(parse_float("3.4028235e38", &f));  // rounds to FLT_MAX
    EXPECT_EQ(f, 3.4028235e38f);
    EXPECT_FALSE(parse_float("3.40282357e38", &f)); // past half an ulp: infinity
    EXPECT_TRUE(parse_float("0.1", &f));
    EXPECT_EQ(f, 0.1f);
}

TEST(Parse, Booleans)
{
    const struct {
        const char *text;
        bool ok, value;
    } cases[] = {
        {"TRUE", true, true}, {"true", true, true},   {" False ", true, false},
        {"truex", false, false}, {"tru", false, false}, {"", false, false},
        {"yes", false, false}, {"false0", false, false}, {"\ttRuE\n", true, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        // Starting from the opposite of the expected value exposes a parser that returns true
        // without storing its result.
        bool v = !c.value;
        EXPECT_EQ(parse_bool(c.text, &v), c.ok);
        if (c.ok) {
            EXPECT_EQ(v, c.value);
        }
    }
}
