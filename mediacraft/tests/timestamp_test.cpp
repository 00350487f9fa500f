#include <gtest/gtest.h>

#include <sstream>

#include <mmffmpeg/timestamp.h>

using mmffmpeg::Timebase;
using mmffmpeg::Timestamp;

TEST(Timestamp, ComparesInstantsAcrossTimeBases)
{
    struct Case {
        Timestamp a, b;
        int expected; // sign of a - b
    } cases[] = {
        {Timestamp(5, 1, 1), Timestamp(5000000), 0},
        {Timestamp(1, 1, 90000), Timestamp(12), -1},    // 11.1 us against 12 us
        {Timestamp(3, 2, 50), Timestamp(3, 1, 50), 1},  // numerators differ
        {Timestamp(90000, 1, 90000), Timestamp(1000000), 0},
        {Timestamp(INT64_C(1500000000000000)), Timestamp(INT64_C(135000000000000), 1, 90000), 0},
        // Products past 64 bits in the common unit 1/9000000.
        {Timestamp(INT64_C(4000000000000000000)), Timestamp(INT64_C(360000000000000000), 1, 90000), 0},
        {Timestamp(INT64_C(4000000000000000001)), Timestamp(INT64_C(360000000000000000), 1, 90000), 1},
        {Timestamp(-3, 1, 25), Timestamp(-120000), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.a.debugDescription() + " vs " + c.b.debugDescription());
        EXPECT_EQ(c.a == c.b, c.expected == 0);
        EXPECT_EQ(c.a != c.b, c.expected != 0);
        EXPECT_EQ(c.a < c.b, c.expected < 0);
        EXPECT_EQ(c.a <= c.b, c.expected <= 0);
        EXPECT_EQ(c.a > c.b, c.expected > 0);
        EXPECT_EQ(c.a >= c.b, c.expected >= 0);
        EXPECT_EQ(c.b < c.a, c.expected > 0);
    }
}

TEST(Timestamp, TimebasesAreNotNormalised)
{
    EXPECT_NE(Timebase(1, 25), Timebase(2, 50));
    EXPECT_EQ(Timebase(1, 25), Timebase(1, 25));
    EXPECT_EQ(Timestamp().timeBase(), Timebase(1, 1000000));
}

TEST(Timestamp, RescaleRoundsToNearestAndUp)
{
    struct Case {
        int64_t value;
        Timebase from, to;
        int64_t nearest, up;
    } cases[] = {
        {1, {1, 3}, {1, 2}, 1, 1},
        {2, {1, 3}, {1, 2}, 1, 2},
        {1, {1, 90000}, {1, 1000000}, 11, 12},
        {3, {1, 1000000}, {1, 2000000}, 6, 6},
        {-1, {1, 3}, {1, 2}, -1, 0},
    };
    for (const Case& c : cases) {
        Timestamp t(c.value, c.from);
        Timestamp n = Timestamp::rescale(t, c.to);
        Timestamp u = Timestamp::rescaleUp(t, c.to);
        EXPECT_EQ(n.value(), c.nearest) << c.value;
        EXPECT_EQ(u.value(), c.up) << c.value;
        EXPECT_EQ(n.timeBase(), c.to);
        EXPECT_EQ(t.rescale(c.to).value(), c.nearest);
    }
    EXPECT_TRUE(Timestamp::rescale(Timestamp(), Timebase(1, 25)).is_nil());
}

TEST(Timestamp, ArithmeticKeepsLeftUnit)
{
    Timestamp a(10, 1, 25); // 400 ms
    Timestamp sum = a + Timestamp(40000);
    EXPECT_EQ(sum.value(), 11);
    EXPECT_EQ(sum.timeBase(), Timebase(1, 25));
    EXPECT_EQ((a - Timestamp(80000)).value(), 8);
    EXPECT_TRUE((Timestamp() + Timestamp(5)).is_nil());
    EXPECT_FALSE((Timestamp(5) + Timestamp()).is_nil());

    Timestamp halved = Timestamp(1000) / 2.0f;
    EXPECT_EQ(halved.value(), 1000);
    EXPECT_EQ(halved.timeBase(), Timebase(1, 2000000));
    EXPECT_DOUBLE_EQ(halved.valueInSeconds(), 0.0005);

    EXPECT_EQ((Timestamp(1000) * 1.5f).value(), 1500);
    EXPECT_EQ((Timestamp(-3) * 0.5f).value(), -1); // toward zero
    // Wall-clock values survive scaling by one.
    EXPECT_EQ((Timestamp(INT64_C(1500000000000001)) * 1.0f).value(), INT64_C(1500000000000001));

    Timestamp t(7);
    Timestamp r = ++t;
    EXPECT_EQ(t.value(), 8);
    EXPECT_EQ(r.value(), 8);
}

TEST(Timestamp, Description)
{
    EXPECT_EQ(Timestamp(1500000).debugDescription(), "1.500000");
    EXPECT_EQ(Timestamp(3, 1, 25).debugDescription(), "0.120000 (1/25)");
    EXPECT_EQ(Timestamp().debugDescription(), "null pts");
    std::ostringstream os;
    os << Timestamp(-250000);
    EXPECT_EQ(os.str(), "-0.250000");
}

TEST(Timestamp, HelpersAndClock)
{
    EXPECT_EQ(mmffmpeg::helpers::gcd(12, 18), 6);
    EXPECT_EQ(mmffmpeg::helpers::gcd(7, 5), 1);
    EXPECT_EQ(mmffmpeg::helpers::lcm(90000, 1000000), 9000000);
    EXPECT_EQ(mmffmpeg::helpers::lcm(1000000000, 999999999), INT64_C(999999999000000000));

    Timestamp a = mmffmpeg::now();
    Timestamp b = mmffmpeg::now();
    EXPECT_FALSE(a.is_nil());
    EXPECT_EQ(a.timeBase(), Timebase(1, 1000000));
    EXPECT_LE(a, b);
    EXPECT_GT(a.value(), INT64_C(1500000000000000));
}
