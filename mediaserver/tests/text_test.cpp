// Text utilities, number readers, the token splitter, XML escaping and the
// hash tree.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "UPnPHttp.h"
#include "UPnPNetwork.h"
#include "UPnPXml.h"
#include "UtilsCommon.h"

namespace {

// Checks the text helpers, number readers, XML escaping and hash tree by comparing their results
// with literal expected values. Most tests are independent calls, several of them driven by a
// table of cases, and the heap results are freed by the test that asked for them. The splitter
// cases go through a helper that turns a token list into strings, copying each counted token
// before the list is freed. Its text parameter is taken by value because the splitter wants
// writable memory, which must live until the copies are made.
std::vector<std::string> tokens(std::string text, int offset, int end, const char* delimiter)
{
    TokenList* list = SplitString(&text[0], offset, end, delimiter, int(strlen(delimiter)));
    std::vector<std::string> out;
    for (int i = 0; i < list->count; i++)
        out.emplace_back(list->tokens[i].data, size_t(list->tokens[i].length));
    EXPECT_EQ(list->count, int(out.size()));
    FreeTokenList(list);
    return out;
}

TEST(SplitStringTest, PiecesBetweenDelimiters)
{
    using V = std::vector<std::string>;
    // An empty range still gives one empty piece; n delimiters give n + 1 pieces.
    EXPECT_EQ(tokens("", 0, 0, ","), V{""});
    EXPECT_EQ(tokens("a,b,", 0, 4, ","), (V{"a", "b", ""}));
    EXPECT_EQ(tokens(",,", 0, 2, ","), (V{"", "", ""}));
    // The range starts at index 3, the "a", and ends at 11, the length of the text. The two line
    // breaks at the end give two empty pieces.
    EXPECT_EQ(tokens("xx a\r\nb\r\n\r\n", 3, 11, "\r\n"), (V{"a", "b", "", ""}));
    // A single "<" is only half of the delimiter and must not split.
    EXPECT_EQ(tokens("a<b", 0, 3, "<<"), V{"a<b"});
    EXPECT_EQ(tokens("a,b,c", 0, 3, ","), (V{"a", "b"})) << "the range ends the text";
}

TEST(ParseNumberTest, CountedTexts)
{
    // The length, not a terminator, ends the number: "123456" with length 3 reads as 123. A
    // trailing blank or letter fails but still stores the digits before it, a leading blank is
    // accepted, and a value too large stores LONG_MAX and fails.
    struct Case {
        const char* text;
        int length;
        int result;
        long value;
    } cases[] = {
        {"", 0, 0, 0},       {"12 ", 3, -1, 12},  {"12 ", 2, 0, 12},       {" -42", 4, 0, -42},
        {"+7", 2, 0, 7},     {"7x", 2, -1, 7},    {"99999999999999999999", 20, -1, LONG_MAX},
        {"123456", 3, 0, 123},
    };
    for (const Case& c : cases) {
        // No case expects -1, so a reader that leaves the value unwritten is noticed.
        long v = -1;
        EXPECT_EQ(ParseLong(c.text, c.length, &v), c.result) << c.text;
        EXPECT_EQ(v, c.value) << c.text;
    }
    unsigned long u = 0;
    EXPECT_EQ(ParseULong("4294967295", 10, &u), 0);
    EXPECT_EQ(u, 4294967295UL);
    EXPECT_EQ(ParseULong("-1", 2, &u), -1);
    EXPECT_EQ(ParseULong(" -1", 3, &u), -1) << "a sign after blanks is still negative";
    EXPECT_EQ(ParseULong("5 ", 2, &u), -1);
    // A hundred digits are far more than an unsigned long can hold, so this must fail rather than
    // wrap.
    std::string long_text(100, '1');
    EXPECT_EQ(ParseULong(long_text.c_str(), int(long_text.size()), &u), -1);
}

TEST(UtilsCommonTest, SplitPath)
{
    // Both parts come back as heap strings of their own, so each successful call is followed by
    // two frees before the pointers are reused.
    char *dir = nullptr, *name = nullptr;
    ASSERT_EQ(split_path("/etc/upnp/live.list", &dir, &name), 0);
    EXPECT_STREQ(dir, "/etc/upnp");
    EXPECT_STREQ(name, "live.list");
    free(dir);
    free(name);
    ASSERT_EQ(split_path("/top", &dir, &name), 0);
    // The folder is the text before the last slash, which is empty for a name directly under the
    // root.
    EXPECT_STREQ(dir, "");
    EXPECT_STREQ(name, "top");
    free(dir);
    free(name);
    ASSERT_EQ(split_path("relative", &dir, &name), 0);
    EXPECT_STREQ(dir, ".") << "a bare name is in the working folder";
    EXPECT_STREQ(name, "relative");
    free(dir);
    free(name);
}

TEST(UtilsCommonTest, FormatBoundedAppends)
{
    char buffer[12];
    size_t pos = 0;
    // "12345," takes 6 of the 12 bytes. The next call has 6 left, one of them for the terminator,
    // so only "abcde" fits and pos becomes 11. The result must be the count stored, not the count
    // wanted as snprintf gives: adding 8 would make pos 14, and the next sizeof(buffer) - pos
    // would wrap.
    pos += format_bounded(buffer + pos, sizeof(buffer) - pos, "%d,", 12345);
    pos += format_bounded(buffer + pos, sizeof(buffer) - pos, "%s", "abcdefgh");
    EXPECT_EQ(pos, 11u);
    EXPECT_STREQ(buffer, "12345,abcde");
    pos += format_bounded(buffer + pos, sizeof(buffer) - pos, "more");
    EXPECT_EQ(pos, 11u) << "a full buffer takes nothing more";
    // With size 0 there is no room even for a terminator.
    EXPECT_EQ(format_bounded(buffer, 0, "x"), 0u);
}

TEST(UtilsCommonTest, ReplaceAll)
{
    // Matches are taken from the left without overlap, so "aaa" becomes "b" plus the remaining
    // "a". The "&" case shows that replaced text is not searched again, and a null replacement
    // removes the pattern.
    struct Case {
        const char* text;
        const char* pattern;
        const char* replacement;
        const char* expected;
    } cases[] = {
        {"http://[ip]:80/a?[ip]", "[ip]", "10.0.0.2", "http://10.0.0.2:80/a?10.0.0.2"},
        {"no pattern", "[ip]", "x", "no pattern"},
        {"a&b&", "&", "&amp;", "a&amp;b&amp;"},
        {"aaa", "aa", "b", "ba"},
        {"[ip][ip]", "[ip]", nullptr, ""},
    };
    for (const Case& c : cases) {
        char* out = replace_all(c.text, c.pattern, c.replacement);
        ASSERT_NE(out, nullptr) << c.text;
        EXPECT_STREQ(out, c.expected);
        // A text without a match also comes back as a heap string to be freed.
        free(out);
    }
    // A null text, a null pattern and an empty pattern have no result at all.
    EXPECT_EQ(replace_all(nullptr, "a", "b"), nullptr);
    EXPECT_EQ(replace_all("a", "", "b"), nullptr);
    EXPECT_EQ(replace_all("a", nullptr, "b"), nullptr);
}

TEST(UtilsCommonTest, SplitFieldsAndBlanks)
{
    char text[] = "*.mp4 + *.ts+*.mkv+x";
    remove_blanks(text);
    EXPECT_STREQ(text, "*.mp4+*.ts+*.mkv+x");
    char* fields[3];
    ASSERT_EQ(split_fields(text, '+', fields, 3), 3);
    EXPECT_STREQ(fields[0], "*.mp4");
    EXPECT_STREQ(fields[2], "*.mkv") << "fields beyond the maximum are dropped";
    char empty[] = "";
    // Empty text gives no field here, whereas SplitString gives one empty piece.
    EXPECT_EQ(split_fields(empty, '+', fields, 3), 0);

    // The field starts as a heap string, as a later assignment replaces it. Assigning null leaves
    // the field null, so nothing remains to free.
    char* field = strdup("old");
    assign_copy(&field, "new");
    EXPECT_STREQ(field, "new");
    assign_copy(&field, nullptr);
    EXPECT_EQ(field, nullptr);
}

TEST(XmlEscapeTest, FiveEntitiesBothWays)
{
    const char text[] = "a<b&\"c\" 'd' >";
    const char escaped[] = "a&lt;b&amp;&quot;c&quot; &apos;d&apos; &gt;";
    // The length leaves out the terminator, so a buffer for the escaped text needs one byte more.
    EXPECT_EQ(XmlEscapedLength(text), strlen(escaped));
    char out[64];
    EXPECT_EQ(XmlEscape(out, text), strlen(escaped));
    EXPECT_STREQ(out, escaped);
    // Decoding works in place, as the text can only get shorter, and returns the new length.
    EXPECT_EQ(XmlUnescape(out), strlen(text));
    EXPECT_STREQ(out, text);

    // "&amp;lt;" must become "&lt;" and stop there. Unknown names, numeric references and a bare
    // "&", even as the last character, stay as they are.
    char once[] = "&amp;lt; &unknown; &#60; & end&";
    XmlUnescape(once);
    EXPECT_STREQ(once, "&lt; &unknown; &#60; & end&") << "one pass: an entity is never decoded twice";

    char* field = nullptr;
    ASSERT_EQ(AssingXmlEscapedString(&field, "R&D"), 0);
    EXPECT_STREQ(field, "R&amp;D");
    // The same field is assigned again and must hold only the new text. The number is the largest
    // 32-bit one, which would print as -1 if it were taken as signed.
    ASSERT_EQ(AssingXmlEscapedUInt(&field, 4294967295u), 0);
    EXPECT_STREQ(field, "4294967295") << "the full ui4 range";
    free(field);
}

TEST(HashTreeTest, KeysOfEveryLengthSurviveOtherChanges)
{
    HashTree* tree = HashTreeCreate();
    // Only the addresses of these serve as stored values; their contents are never read.
    int values[6];
    const std::string keys[] = {"abc", "uuid:12345678", "a", "", "abcd", "abcde"};
    for (int i = 0; i < 6; i++)
        ASSERT_EQ(HashTreeAddEntry(tree, keys[i].data(), int(keys[i].size()), &values[i]), 0);
    // Keys that hash alike but differ.
    EXPECT_EQ(HashTreeGetEntry(tree, "abd", 3), nullptr);
    // Keys are counted bytes, so "abc" followed by a zero byte is a different key from "abc".
    EXPECT_EQ(HashTreeGetEntry(tree, "abc\0", 4), nullptr);
    // The removed keys share their beginnings with "abc" and "abcde", which must still be found
    // afterwards. Deleting a key that is absent must change nothing.
    HashTreeDeleteEntry(tree, "a", 1);
    HashTreeDeleteEntry(tree, "abcd", 4);
    HashTreeDeleteEntry(tree, "missing", 7);
    ASSERT_EQ(HashTreeAddEntry(tree, "later-key-12", 12, &values[2]), 0);
    EXPECT_EQ(HashTreeGetEntry(tree, "abc", 3), &values[0]);
    EXPECT_EQ(HashTreeGetEntry(tree, "uuid:12345678", 13), &values[1]);
    EXPECT_EQ(HashTreeGetEntry(tree, "", 0), &values[3]);
    EXPECT_EQ(HashTreeGetEntry(tree, "abcde", 5), &values[5]);
    EXPECT_EQ(HashTreeGetEntry(tree, "a", 1), nullptr);
    EXPECT_EQ(HashTreeGetEntry(tree, "later-key-12", 12), &values[2]);
    ASSERT_EQ(HashTreeAddEntry(tree, "abc", 3, &values[4]), 0);
    EXPECT_EQ(HashTreeGetEntry(tree, "abc", 3), &values[4]) << "adding an existing key sets its value";
    HashTreeDestroy(tree);
}

} // namespace
