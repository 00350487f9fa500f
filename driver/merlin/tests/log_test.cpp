// Levelled logging: the level filter, the kernel log lines, cut lines and
// hex dumps.
#include "ksim_gtest.h"

#include <merlin/log.h>

#include <string>
#include <utility>
#include <vector>

namespace {

// Shared by the tests through capture(); SetUp empties it, so a test sees only its own lines.
std::vector<std::pair<int, std::string>> g_captured;

extern "C" void capture(int level, const char* text)
{
    // Builds a std::string from the text, so the record outlives the logger's buffer.
    g_captured.emplace_back(level, text);
}

class Log : public KsimTest {
protected:
    void SetUp() override
    {
        KsimTest::SetUp();
        // The level and the hook are globals that the tests overwrite. TearDown puts them back
        // even when an ASSERT leaves a test early.
        level_ = kslcom_log_level;
        proc_ = kslcom_log_proc;
        g_captured.clear();
    }
    void TearDown() override
    {
        kslcom_log_level = level_;
        kslcom_log_proc = proc_;
        KsimTest::TearDown();
    }
    int level_ = 2;
    kslcom_log_proc_t proc_ = nullptr;
};

TEST_F(Log, TheLevelFiltersMessagesAndZeroTurnsThemOff)
{
    // A message passes when its level is at least 1 and at most loglevel: with loglevel 2, level 2
    // passes, while 3, 0 and -1 do not.
    struct {
        int loglevel, level, enabled;
    } cases[] = {
        { 2, 1, 1 }, { 2, 2, 1 }, { 2, 3, 0 }, { 3, 3, 1 }, { 2, 0, 0 }, { 2, -1, 0 }, { 0, 1, 0 }, { 0, 0, 0 },
    };
    for (auto& c : cases) {
        kslcom_log_level = c.loglevel;
        EXPECT_EQ(c.enabled, kslcom_log_enabled(c.level)) << "loglevel " << c.loglevel << ", level " << c.level;
    }
    kslcom_log_proc = capture;
    kslcom_log_level = 0;
    EXPECT_EQ(0, kslcom_log(1, "banner\n"));
    EXPECT_TRUE(g_captured.empty());
    kslcom_log_level = 3;
    EXPECT_EQ(4, kslcom_log(3, "x=%d\n", 7));
    ASSERT_EQ(1u, g_captured.size());
    EXPECT_EQ(3, g_captured[0].first);
    EXPECT_EQ("x=7\n", g_captured[0].second);
    kslcom_log_proc = nullptr;
    EXPECT_EQ(0, kslcom_log_enabled(1)) << "no hook, no logging";
    EXPECT_EQ(0, kslcom_log(1, "lost\n"));
}

TEST_F(Log, KernelLinesCarryThePrefixAtTheirOwnLevel)
{
    kslcom_log_level = 9;
    // Counted before logging, so from + i finds this test's own lines whatever was printed
    // earlier.
    int from = ksim_printk_count();
    for (int level = 1; level <= 8; level++)
        kslcom_log(level, "message %d\n", level);
    struct {
        const char* text;
        int level;
    } want[] = {
        { "message 1\n", -1 },       { "MRL: message 2\n", 2 }, { "MRL: message 3\n", 3 }, { "MRL: message 4\n", 4 },
        { "MRL: message 5\n", 5 },   { "MRL: message 6\n", 6 }, { "MRL: message 7\n", 7 }, { "message 8\n", -1 },
    };
    for (int i = 0; i < 8; i++) {
        // No row expects -9, so a logLine that left the level unset would fail the comparison.
        int level = -9;
        EXPECT_EQ(want[i].text, logLine(from + i, &level));
        EXPECT_EQ(want[i].level, level) << want[i].text;
    }
}

TEST_F(Log, LongLinesAreCutAndMarked)
{
    kslcom_log_proc = capture;
    std::string a600(600, 'a');
    EXPECT_EQ(511, kslcom_log(1, "%s\n", a600.c_str()));
    // The result is held to 511 characters and a final newline survives the cut: 506 + 4 for the
    // mark + 1. Without a newline, 507 + 4.
    EXPECT_EQ(std::string(506, 'a') + " ...\n", g_captured.back().second);
    EXPECT_EQ(511, kslcom_log(1, "%s", a600.c_str()));
    EXPECT_EQ(std::string(507, 'a') + " ...", g_captured.back().second);
    EXPECT_EQ(510, kslcom_log(1, "%s", std::string(510, 'b').c_str())) << "510 characters fit";
    EXPECT_EQ(std::string(510, 'b'), g_captured.back().second);
    // One character more than fits: the return value equals the input length, yet the last four
    // characters have given way to the mark.
    EXPECT_EQ(511, kslcom_log(1, "%s", std::string(511, 'c').c_str()));
    EXPECT_EQ(std::string(507, 'c') + " ...", g_captured.back().second);
}

TEST_F(Log, DumpsPrintSixteenBytesALine)
{
    kslcom_log_proc = capture;
    unsigned char data[20];
    for (int i = 0; i < 20; i++)
        data[i] = static_cast<unsigned char>(i);
    // The level is not set here: the test relies on the one in force being 2, which lets this dump
    // through and filters the level 3 one below.
    kslcom_dump(2, data, 20);
    ASSERT_EQ(2u, g_captured.size());
    EXPECT_EQ("MRL: 0000:  00 01 02 03 04 05 06 07  08 09 0A 0B 0C 0D 0E 0F\n", g_captured[0].second);
    EXPECT_EQ("MRL: 0010:  10 11 12 13\n", g_captured[1].second);
    EXPECT_EQ(2, g_captured[1].first);
    g_captured.clear();
    kslcom_dump(2, data, 0);
    kslcom_dump(3, data, 20);
    EXPECT_TRUE(g_captured.empty()) << "nothing for a length of 0 or a filtered level";

    // With the saved hook back, the dump reaches the kernel log, where logLine can read it.
    kslcom_log_proc = proc_;
    int from = ksim_printk_count();
    kslcom_dump(2, data, 4);
    EXPECT_EQ("MRL: MRL: 0000:  00 01 02 03\n", logLine(from)) << "the prefix twice at levels 2 and 3";
}

} // namespace
