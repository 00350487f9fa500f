/*
 * Checks the option parsers on plain strings, with tables for sizes and times and single calls for
 * metadata and name parts. In the tables, each text goes through the parser with a flag for
 * acceptance, and the value is compared only where the text is accepted. The tests share no state,
 * so their order does not matter.
 */
#include <gtest/gtest.h>

#include "options.h"

TEST(SizeLimit, ReadsUnitsAndRejectsBadText)
{
    // Units are powers of 1024: "1.5G" is 1.5 * 1073741824 = 1610612736.
    struct Case {
        const char* text;
        bool ok;
        uint64_t bytes;
    } cases[] = {
        {"1.5G", true, 1610612736ull},
        {"10m", true, 10485760ull},
        {"4000", true, 4000},
        {"2k", true, 2048},
        {"1g5m", true, 1073741824ull}, // the first G wins and cuts the text
        {"0", true, 0},
        {"G", false, 0},
        {"abc", false, 0},
        {"-5M", false, 0},
        {"inf", false, 0},
        {"nan", false, 0},
        {"1e30G", false, 0},
        {"12x", false, 0},
    };
    for (const Case& c : cases) {
        // Starts at a value no row expects, so a parser that returns true without writing its
        // result fails.
        uint64_t bytes = 77;
        EXPECT_EQ(parseSizeLimit(c.text, &bytes), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(bytes, c.bytes) << c.text;
        }
    }
}

TEST(TimeLimit, ReadsOneTwoOrThreeParts)
{
    // Parts after the third are ignored: "1:2:3:4" is 3600 + 120 + 3 = 3723. 99999999 hours would
    // not fit in int32_t.
    struct Case {
        const char* text;
        bool ok;
        int32_t seconds;
    } cases[] = {
        {"90", true, 90},         {"1:30", true, 90},   {"0:1:30", true, 90}, {"1:2:3:4", true, 3723},
        {"x", false, 0},          {"-1", false, 0},     {"", false, 0},       {"0:-90", false, 0},
        {"99999999:0:0", false, 0},
    };
    for (const Case& c : cases) {
        int32_t seconds = 77;
        EXPECT_EQ(parseTimeLimit(c.text, &seconds), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(seconds, c.seconds) << c.text;
        }
    }
}

TEST(Metadata, SplitsAtFirstEqualsAndDropsAllOnABadItem)
{
    auto map = parseMetadata({"title=Lecture", "a=b=c", "title=Second"});
    // Three items give two entries, since the second "title" does not replace the first.
    ASSERT_EQ(map->size(), 2u);
    EXPECT_EQ(map->at("title"), "Lecture");
    EXPECT_EQ(map->at("a"), "b=c");

    EXPECT_TRUE(parseMetadata({"title=Lecture", "=x", "b=c"})->empty());
    EXPECT_TRUE(parseMetadata({"title="})->empty());
    EXPECT_TRUE(parseMetadata({"novalue"})->empty());
}

TEST(NameParts, RejectSlashesAndLeadingDots)
{
    EXPECT_TRUE(isSafeNamePart("VGA"));
    EXPECT_TRUE(isSafeNamePart("mp4.f"));
    // An empty part is accepted, so a caller that needs a name has to check for that itself.
    EXPECT_TRUE(isSafeNamePart(""));
    EXPECT_FALSE(isSafeNamePart("../x"));
    EXPECT_FALSE(isSafeNamePart("a/b"));
    EXPECT_FALSE(isSafeNamePart(".hidden"));
    EXPECT_FALSE(isSafeNamePart(".."));
}
