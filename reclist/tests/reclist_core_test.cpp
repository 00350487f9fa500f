// Pieces of the lister that the program tests cannot reach one by one.
#include "formatter.h"
#include "reclist.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>

using namespace reclist;

TEST(Query, DecodesPartsAndKeepsBrokenEscapes)
{
    struct Case {
        const char* query;
        std::vector<std::pair<std::string, std::string>> want;
    } cases[] = {
        {"from=1&to=2&channelid=3", {{"from", "1"}, {"to", "2"}, {"channelid", "3"}}},
        {"a+b=c%20d", {{"a b", "c d"}}},
        {"x=%2", {{"x", "%2"}}},
        {"x=%", {{"x", "%"}}},
        {"x=%zz1", {{"x", "%zz1"}}},
        {"noequals", {{"", "noequals"}}},
        {"a=b=c", {{"a", "b=c"}}},
        {"channelid%3D1=2", {{"channelid=1", "2"}}},
        {"id=%2e%2E%2f", {{"id", "../"}}},
        {"", {{"", ""}}},
    };
    for (const Case& c : cases) {
        std::vector<QueryParam> got = decodeQuery(c.query);
        ASSERT_EQ(got.size(), c.want.size()) << c.query;
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].name, c.want[i].first) << c.query;
            EXPECT_EQ(got[i].value, c.want[i].second) << c.query;
        }
    }
}

TEST(Query, DecodesNulByteIntoValue)
{
    std::vector<QueryParam> got = decodeQuery("channelid=1%002");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].value, std::string("1\0" "2", 3));
}

TEST(Names, StartTimeNeedsTwoDigitsAndADot)
{
    struct Case {
        const char* name;
        bool ok;
        uint64_t start;
    } cases[] = {
        {"VGA.1700000000.talk.mp4", true, 1700000000},
        {"VGA.12.x", true, 12},
        {"VGA.1.x", false, 0},
        {"VGA.x.y.ts", false, 0},
        {"VGA.1700000000", false, 0},
        {"VGA", false, 0},
        {".rec", false, 0},
        {"VGA.18446744073709551615.a", true, UINT64_MAX},
        {"VGA.18446744073709551616.a", false, 0},
    };
    for (const Case& c : cases) {
        uint64_t start = 0;
        EXPECT_EQ(startTimeOfName(c.name, &start), c.ok) << c.name;
        if (c.ok) {
            EXPECT_EQ(start, c.start) << c.name;
        }
    }
}

TEST(Names, NumbersTakeDecimalHexAndOctal)
{
    uint64_t u = 0;
    EXPECT_TRUE(parseUnsigned("0x10", &u));
    EXPECT_EQ(u, 16u);
    EXPECT_TRUE(parseUnsigned("010", &u));
    EXPECT_EQ(u, 8u);
    EXPECT_TRUE(parseUnsigned("18446744073709551615", &u));
    EXPECT_EQ(u, UINT64_MAX);
    for (const char* bad : {"", "-1", " 1", "1x", "18446744073709551616", "08"})
        EXPECT_FALSE(parseUnsigned(bad, &u)) << bad;
    int64_t s = 0;
    EXPECT_TRUE(parseSigned("-0x2", &s));
    EXPECT_EQ(s, -2);
    EXPECT_FALSE(parseSigned("-", &s));
}

TEST(Json, EscapesQuotesBackslashesAndControls)
{
    EXPECT_EQ(jsonEscape("a\"b\\c\nd\x01\x7f"), "a\\\"b\\\\c\\nd\\u0001\\u007f");
    EXPECT_EQ(jsonEscape("Caf\xc3\xa9"), "Caf\xc3\xa9");
}

TEST(Json, FallbackNameFromFileName)
{
    setenv("TZ", "UTC", 1);
    tzset();
    // 1700000000 is 2023-11-14 22:13:20 UTC.
    EXPECT_EQ(fallbackName("VGA.1700000000.talk.mp4", 1700000000), "talk_Nov14_22-13-20");
    EXPECT_EQ(fallbackName("VGA.1700000000..mp4", 1700000000), "VGA_Nov14_22-13-20");
    EXPECT_EQ(fallbackName("VGA.1700000000.mp4", 1700000000), "_Nov14_22-13-20");
    EXPECT_EQ(fallbackName("VGA..talk.mp4", 1700000000), "_Nov14_22-13-20");
    EXPECT_EQ(fallbackName("VGA.1.a.b.c.d", 0), "a_Jan01_00-00-00");
}

namespace {

std::vector<FileEntry> entriesWithStarts(const DirRecord& dir, std::initializer_list<uint64_t> starts)
{
    std::vector<FileEntry> v;
    uint64_t ino = 100;
    for (uint64_t s : starts)
        v.push_back(FileEntry{&dir, ino++, s, false, "f" + std::to_string(s)});
    return v;
}

std::vector<uint64_t> keptStarts(EntryList& list)
{
    std::vector<uint64_t> v;
    for (const FileEntry& e : list.entries())
        v.push_back(e.start);
    std::sort(v.begin(), v.end());
    return v;
}

} // namespace

TEST(EntryListTest, KeepsNewestInWindowModeAndOldestOtherwise)
{
    DirRecord dir{"d", "d"};
    EntryList newest(false, 3, true), oldest(false, 3, false);
    int fullCount = 0;
    for (FileEntry& e : entriesWithStarts(dir, {50, 10, 70, 30, 60, 20})) {
        bool full = false;
        FileEntry copy = e;
        newest.offer(std::move(copy), &full);
        oldest.offer(std::move(e), &full);
        fullCount += full;
    }
    EXPECT_EQ(keptStarts(newest), (std::vector<uint64_t>{50, 60, 70}));
    EXPECT_EQ(keptStarts(oldest), (std::vector<uint64_t>{10, 20, 30}));
    EXPECT_EQ(fullCount, 3);

    EntryList none(false, 0, true);
    bool full = false;
    EXPECT_FALSE(none.offer(FileEntry{&dir, 1, 5, false, "x"}, &full));
    EXPECT_TRUE(full);
    EXPECT_TRUE(none.entries().empty());
}

TEST(PageTest, AnchorOffsetAndLimit)
{
    DirRecord dir{"d", "d"};
    struct Case {
        uint64_t anchorStart, anchorIno;
        int64_t offset;
        bool haveMax;
        uint64_t max;
        size_t first, count;
    } cases[] = {
        {UINT64_MAX, UINT64_MAX, 0, false, 0, 0, 6},
        {40, UINT64_MAX, 2, true, 3, 4, 2},     // anchor at index 2 (start 40), two further
        {40, 0, 0, false, 0, 3, 3},             // same start, smaller inode: anchor is the next one
        {UINT64_MAX, UINT64_MAX, -4, true, 2, 0, 2},
        {UINT64_MAX, UINT64_MAX, 9, false, 0, 6, 0},
        {5, 0, 0, false, 0, 6, 0},              // nothing is older than the anchor
    };
    for (const Case& c : cases) {
        std::vector<FileEntry> v = entriesWithStarts(dir, {10, 20, 30, 40, 50, 60});
        Settings s;
        s.anchorStart = c.anchorStart;
        s.anchorIno = c.anchorIno;
        s.offset = c.offset;
        s.haveMaxFiles = c.haveMax;
        s.maxFiles = c.max;
        Counters counters;
        counters.skipped = 7;
        Page p = selectPage(v, s, counters);
        EXPECT_EQ(p.first, c.first) << c.anchorStart << " " << c.offset;
        EXPECT_EQ(p.count, c.count) << c.anchorStart << " " << c.offset;
        EXPECT_EQ(p.position, c.first + 7);
        if (p.count) {
            EXPECT_EQ(p.anchorStart, v[p.first].start);
        } else {
            EXPECT_EQ(p.anchorStart, UINT64_MAX);
            EXPECT_EQ(p.anchorIno, UINT64_MAX);
        }
    }
}
