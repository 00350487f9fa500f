// Pieces of the lister that the program tests cannot reach one by one.
#include "formatter.h"
#include "reclist.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>

using namespace reclist;

// The split works on the raw text: "channelid%3D1=2" divides at the literal "=", and the encoded
// one ends up in the name. Escapes lacking two hexadecimal digits must come back unchanged.
TEST(Query, DecodesPartsAndKeepsBrokenEscapes)
{
    struct Case {
        const char* query;
        // Expected names and values in query order; a part without "=" has an empty name.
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
        // A wrong count ends the test here, because the loop below indexes the expected list by
        // the size of the result.
        ASSERT_EQ(got.size(), c.want.size()) << c.query;
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].name, c.want[i].first) << c.query;
            EXPECT_EQ(got[i].value, c.want[i].second) << c.query;
        }
    }
}

TEST(Query, DecodesNulByteIntoValue)
{
    // The escape takes two digits, so "%002" is a NUL byte followed by the character 2.
    std::vector<QueryParam> got = decodeQuery("channelid=1%002");
    ASSERT_EQ(got.size(), 1u);
    // The literal is split so that the 2 is not read as part of the octal escape, and the length 3
    // keeps the string from ending at the NUL.
    EXPECT_EQ(got[0].value, std::string("1\0" "2", 3));
}

// The last two names lie on either side of the 64-bit limit: the maximum is accepted and one more
// is refused. "VGA.1700000000" fails because no dot follows its digits.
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
        // The value means something only after success, so failing cases are not compared.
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
    // A leading 0 selects octal, where "10" is 8.
    EXPECT_TRUE(parseUnsigned("010", &u));
    EXPECT_EQ(u, 8u);
    EXPECT_TRUE(parseUnsigned("18446744073709551615", &u));
    EXPECT_EQ(u, UINT64_MAX);
    // In turn: no text, a sign, a leading blank, a trailing letter, one above the maximum, and a
    // digit that octal does not have.
    for (const char* bad : {"", "-1", " 1", "1x", "18446744073709551616", "08"})
        EXPECT_FALSE(parseUnsigned(bad, &u)) << bad;
    int64_t s = 0;
    // The sign comes before the base prefix.
    EXPECT_TRUE(parseSigned("-0x2", &s));
    EXPECT_EQ(s, -2);
    EXPECT_FALSE(parseSigned("-", &s));
    // A decoded query value can hold a NUL byte: the number must use the whole text.
    EXPECT_FALSE(parseUnsigned(std::string("5\0abc", 5), &u));
    // Even a NUL as the last byte counts as unread text: parsing stops after two of the three
    // bytes.
    EXPECT_FALSE(parseSigned(std::string("-5\0", 3), &s));
}

TEST(Names, QueryNumbersAreDecimalOnly)
{
    struct Case {
        // A std::string with a given length, since a plain C string would end at the NUL of the
        // "5\0abc" case.
        std::string text;
        bool ok;
        uint64_t value;
    } cases[] = {
        {"1700000000", true, 1700000000}, {"0777", true, 777}, {"0", true, 0},
        {"18446744073709551615", true, UINT64_MAX}, {"18446744073709551616", false, 0},
        {"0x10", false, 0}, {"", false, 0}, {"-1", false, 0}, {"+1", false, 0}, {" 1", false, 0},
        {std::string("5\0abc", 5), false, 0}, {"5 ", false, 0},
    };
    for (const Case& c : cases) {
        uint64_t v = 0;
        EXPECT_EQ(parseDecimal(c.text, &v), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(v, c.value) << c.text;
        }
    }
}

// Quotes and backslashes gain a backslash, the newline has its short form, and 0x01 and 0x7f
// become four-digit escapes. Valid UTF-8 must pass unchanged.
TEST(Json, EscapesQuotesBackslashesAndControls)
{
    EXPECT_EQ(jsonEscape("a\"b\\c\nd\x01\x7f"), "a\\\"b\\\\c\\nd\\u0001\\u007f");
    EXPECT_EQ(jsonEscape("Caf\xc3\xa9"), "Caf\xc3\xa9");
}

// The number of replacements matters: bytes that can begin no valid sequence are replaced one by
// one, while a valid beginning that is cut short gives a single replacement. So "\xe0\x80\xaf"
// expects three and "\xe2\x82x" expects one, followed by the x.
TEST(Json, InvalidUtf8BecomesReplacementCharacters)
{
    const std::string R = "\xef\xbf\xbd"; // U+FFFD
    struct Case {
        // Where the next letter is itself a hexadecimal digit the literal is split, as in "a\x80"
        // "b"; otherwise the escape would swallow it.
        std::string in, out;
    } cases[] = {
        {"\xe2\x82\xac \xf0\x9f\x8e\xa5 \xf4\x8f\xbf\xbf", "\xe2\x82\xac \xf0\x9f\x8e\xa5 \xf4\x8f\xbf\xbf"},
        {"a\x80" "b", "a" + R + "b"},                   // stray continuation byte
        {"\xc0\xaf", R + R},                            // overlong '/'
        {"\xe0\x80\xaf", R + R + R},                     // overlong three-byte form
        {"\xed\xa0\x80", R + R + R},                     // surrogate
        {"\xf4\x90\x80\x80", R + R + R + R},              // above U+10FFFF
        {"\xf5\xff", R + R},
        {"\xe2\x82x", R + "x"},                         // one replacement for a cut sequence
        {"x\xf0\x9f\x8e", "x" + R},                      // cut at the end
        {"\xc3\"", R + "\\\""},                         // the quote is still escaped
    };
    for (const Case& c : cases)
        EXPECT_EQ(jsonEscape(c.in), c.out) << testing::PrintToString(c.in);
}

// The byte 0xe2 announces three bytes. With two present both are dropped and "ab" remains; with
// the third, 0xac, the text stays whole.
TEST(Json, CutAtCharacterDropsOnlyAnUnfinishedLastCharacter)
{
    struct Case {
        std::string in, out;
    } cases[] = {
        {"abc", "abc"},
        {"ab\xe2\x82", "ab"},
        {"ab\xf0\x9f\x8e", "ab"},
        {"ab\xc3", "ab"},
        {"ab\xe2\x82\xac", "ab\xe2\x82\xac"},
        {"ab\xff", "ab\xff"},         // not a cut: left for the escape to replace
        {"ab\xe2\x28", "ab\xe2\x28"}, // broken inside, not at the end
        {"", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(cutAtCharacter(c.in), c.out) << testing::PrintToString(c.in);
}

TEST(Json, FallbackNameFromFileName)
{
    // The expected names hold UTC times, so the zone is set before the first call. The setting
    // lasts for the rest of the process.
    setenv("TZ", "UTC", 1);
    tzset();
    // 1700000000 is 2023-11-14 22:13:20 UTC.
    EXPECT_EQ(fallbackName("VGA.1700000000.talk.mp4", 1700000000), "talk_Nov14_22-13-20");
    // With an empty third part the first one, "VGA", is expected in its place.
    EXPECT_EQ(fallbackName("VGA.1700000000..mp4", 1700000000), "VGA_Nov14_22-13-20");
    // With nothing between the time and the ending, the part before the underscore is expected to
    // be empty.
    EXPECT_EQ(fallbackName("VGA.1700000000.mp4", 1700000000), "_Nov14_22-13-20");
    EXPECT_EQ(fallbackName("VGA..talk.mp4", 1700000000), "_Nov14_22-13-20");
    // Of several middle parts only the first is expected in the name. Time 0 is the first second
    // of 1970.
    EXPECT_EQ(fallbackName("VGA.1.a.b.c.d", 0), "a_Jan01_00-00-00");
}

namespace {

// Inodes count up from 100 in the order given. The entries point to the folder record, which must
// outlive them.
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
    // A limited list holds its entries in heap order, so they are sorted before comparing.
    std::sort(v.begin(), v.end());
    return v;
}

} // namespace

// Both lists fill with 50, 10 and 70. In the first, 30 replaces 10, 60 replaces 30, and 20 is
// refused. In the second, 30 replaces 70, 60 is refused, and 20 replaces 50.
TEST(EntryListTest, KeepsNewestInWindowModeAndOldestOtherwise)
{
    DirRecord dir{"d", "d"};
    EntryList newest(false, 3, true), oldest(false, 3, false);
    int fullCount = 0;
    for (FileEntry& e : entriesWithStarts(dir, {50, 10, 70, 30, 60, 20})) {
        bool full = false;
        // An offer may move the entry away, so the first list gets a copy.
        FileEntry copy = e;
        newest.offer(std::move(copy), &full);
        oldest.offer(std::move(e), &full);
        // Both lists fill at the same step, so the flag left by the second offer holds for both.
        // It is set for 30, 60 and 20.
        fullCount += full;
    }
    EXPECT_EQ(keptStarts(newest), (std::vector<uint64_t>{50, 60, 70}));
    EXPECT_EQ(keptStarts(oldest), (std::vector<uint64_t>{10, 20, 30}));
    EXPECT_EQ(fullCount, 3);

    // Capacity 0 reports full at once and keeps nothing.
    EntryList none(false, 0, true);
    bool full = false;
    EXPECT_FALSE(none.offer(FileEntry{&dir, 1, 5, false, "x"}, &full));
    EXPECT_TRUE(full);
    EXPECT_TRUE(none.entries().empty());
}

// Newest first, the starts are 60 to 10 with inodes 105 to 100. An anchor of 40 with the largest
// inode stops at index 2; offset 2 leads to 4, where two entries remain although three are
// allowed. With inode 0 the entry at 40 counts as newer, so the page begins at index 3.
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
        // Each case starts from oldest-first order, so the page is right only if selectPage sorts.
        std::vector<FileEntry> v = entriesWithStarts(dir, {10, 20, 30, 40, 50, 60});
        Settings s;
        s.anchorStart = c.anchorStart;
        s.anchorIno = c.anchorIno;
        s.offset = c.offset;
        s.haveMaxFiles = c.haveMax;
        s.maxFiles = c.max;
        Counters counters;
        // A nonzero count shows that the position includes the skipped files, even for an empty
        // page.
        counters.skipped = 7;
        Page p = selectPage(v, s, counters);
        EXPECT_EQ(p.first, c.first) << c.anchorStart << " " << c.offset;
        EXPECT_EQ(p.count, c.count) << c.anchorStart << " " << c.offset;
        EXPECT_EQ(p.position, c.first + 7);
        if (p.count) {
            // The vector was sorted in place by the call, so this index refers to newest-first
            // order.
            EXPECT_EQ(p.anchorStart, v[p.first].start);
        } else {
            EXPECT_EQ(p.anchorStart, UINT64_MAX);
            EXPECT_EQ(p.anchorIno, UINT64_MAX);
        }
    }
}
