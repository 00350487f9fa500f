#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "timeleap.h"

namespace {

const int64_t kS = 1000000;

struct Read {
    int64_t dts_us;
    int64_t wall_us;
};

// Feeds one stream's reads; returns the index of the first that leaps, or -1.
int firstLeap(const std::vector<Read>& reads, TimeLeaps::Leap* leap = nullptr)
{
    TimeLeaps leaps;
    for (size_t i = 0; i < reads.size(); ++i) {
        // The demuxer's own units: 90 kHz.
        if (!leaps.accept(0, reads[i].dts_us * 9 / 100, reads[i].dts_us, reads[i].wall_us, leap))
            return int(i);
    }
    return -1;
}

// `n` frames 40 ms apart from `dts`, read `wallStep` apart from `wall`.
void frames(std::vector<Read>& reads, int n, int64_t dts, int64_t wall, int64_t wallStep)
{
    for (int i = 0; i < n; ++i)
        reads.push_back(Read{dts + i * 40000, wall + i * wallStep});
}

} // namespace

TEST(TimeLeaps, OnlyAStepTheWallClockDoesNotExplainLeaps)
{
    struct Case {
        const char* name;
        std::vector<Read> reads;
        int leaps_at;
    };
    std::vector<Case> cases;
    {
        Case c{"steady steps at the source's pace", {}, -1};
        frames(c.reads, 500, 70 * kS, 0, 40000);
        cases.push_back(c);
    }
    {
        Case c{"a file read 1000 times faster than real time", {}, -1};
        frames(c.reads, 5000, 0, 0, 40);
        cases.push_back(c);
    }
    {
        Case c{"times equal to the last", {}, -1};
        for (int i = 0; i < 50; ++i)
            c.reads.push_back(Read{5 * kS, i * 40});
        cases.push_back(c);
    }
    {
        // The clock ran on through 15 s without packets; the demuxer hands
        // out the last frames before the pause only with those after it.
        Case c{"a pause in the network, the last frames read after it", {}, -1};
        frames(c.reads, 100, 0, 0, 40000);
        frames(c.reads, 3, 4 * kS, 19 * kS, 1000);
        frames(c.reads, 100, 19 * kS + 120000, 19 * kS + 3000, 40000);
        cases.push_back(c);
    }
    {
        Case c{"a restart from 0 the demuxer took for a wrap of 2^33 ticks", {}, 100};
        frames(c.reads, 100, 70 * kS, 0, 40000);
        const int64_t wrapped = (int64_t(1) << 33) * kS / 90000;
        frames(c.reads, 100, wrapped + 1400000, 4 * kS + 500000, 40000);
        cases.push_back(c);
    }
    {
        Case c{"a restart 3600 s ahead", {}, 100};
        frames(c.reads, 100, 1400000, 0, 40000);
        frames(c.reads, 100, 3601 * kS, 4 * kS + 500000, 40000);
        cases.push_back(c);
    }
    {
        Case c{"a file read fast that skips 20 s ahead", {}, 50};
        frames(c.reads, 50, 0, 0, 100);
        frames(c.reads, 50, 22 * kS, 5000, 100);
        cases.push_back(c);
    }
    {
        // The wrap of the 33-bit clock, corrected by the demuxer: a steady step.
        Case c{"a real wrap of the 33-bit clock", {}, -1};
        frames(c.reads, 200, (int64_t(1) << 33) * kS / 90000 - 4 * kS, 0, 40000);
        cases.push_back(c);
    }
    for (const Case& c : cases)
        EXPECT_EQ(firstLeap(c.reads), c.leaps_at) << c.name;
}

TEST(TimeLeaps, ALeapGivesBothTimesAndStreamsAreJudgedApart)
{
    TimeLeaps leaps;
    TimeLeaps::Leap leap{};
    ASSERT_TRUE(leaps.accept(0, 6300000, 70 * kS, 0, &leap));
    // Another stream far ahead is no step of stream 0.
    ASSERT_TRUE(leaps.accept(1, 900, 3600 * kS, 1000, &leap));
    ASSERT_TRUE(leaps.accept(0, 6303600, 70 * kS + 40000, 40000, &leap));
    ASSERT_FALSE(leaps.accept(0, 8596000000LL, 95511 * kS, 2 * kS, &leap));
    EXPECT_EQ(leap.from_dts, 6303600);
    EXPECT_EQ(leap.to_dts, 8596000000LL);
    EXPECT_EQ(leap.step_us, 95511 * kS - 70 * kS - 40000);
    EXPECT_EQ(leap.passed_us, 2 * kS);
    // The stream goes on from the new times: its next step is no leap.
    EXPECT_TRUE(leaps.accept(0, 8596003600LL, 95511 * kS + 40000, 2 * kS + 40000, &leap));
    // A time whose step 64 bits cannot hold is left to the file, which drops
    // it; the steps after it are taken from the packet before.
    EXPECT_TRUE(leaps.accept(0, 0, INT64_MIN + 1, 2 * kS + 80000, &leap));
    EXPECT_TRUE(leaps.accept(0, 8596007200LL, 95511 * kS + 80000, 2 * kS + 80000, &leap));
    // Nor is it after a new demuxer.
    leaps.reset();
    EXPECT_TRUE(leaps.accept(0, 0, 0, 3 * kS, &leap));
}
