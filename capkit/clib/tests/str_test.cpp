// Strings, splitting and StrBuf.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "clib/mem.h"
#include "clib/str.h"
#include "clib/strbuf.h"
#include "clib/vector.h"

namespace {

// Checks the C string helpers and the growable text buffer: searching, comparing, hashing,
// formatting, splitting and editing in place. Much of it concerns ownership, that is, when text
// stays in an array the caller supplied and when it moves to the heap and has to be freed. The
// split helper gathers the pieces in a vector that frees its elements, so it copies them into
// standard strings before destroying the vector. Null, empty and out-of-range arguments are tested
// beside the ordinary ones.
std::vector<std::string> split(const char *text, bool keep_empty, long *count = nullptr)
{
    Vector v;
    vector_init(&v, 0, nullptr, vector_free_element);
    long n = str_split(text, ",;", &v, keep_empty);
    if (count)
        *count = n;
    std::vector<std::string> out;
    for (int32_t i = 0; i < vector_size(&v); i++)
        out.emplace_back(static_cast<const char *>(vector_get(&v, i)));
    vector_destroy(&v);
    return out;
}

}  // namespace

TEST(Strings, PrefixesSuffixesAndSearch)
{
    EXPECT_TRUE(str_starts_with("serial123", "serial"));
    EXPECT_FALSE(str_starts_with("Serial123", "serial"));
    EXPECT_TRUE(str_starts_with_nocase("Serial123", "SERIAL"));
    EXPECT_TRUE(str_ends_with("abc", ""));
    EXPECT_TRUE(str_ends_with_nocase("file.JPG", ".jpg"));
    // A suffix longer than the text must be refused before comparing, or the comparison would
    // start in front of the text.
    EXPECT_FALSE(str_ends_with("c", "abc"));
    EXPECT_FALSE(str_starts_with(nullptr, "a"));
    EXPECT_TRUE(wstr_starts_with_nocase(L"Hello", L"hE"));
    EXPECT_TRUE(wstr_ends_with(L"Hello", L"llo"));
    EXPECT_FALSE(wstr_ends_with_nocase(L"lo", L"Hello"));
    EXPECT_EQ(str_index_of("a:b:c", ':'), 1);
    EXPECT_EQ(str_last_index_of("a:b:c", ':'), 3);
    EXPECT_EQ(str_index_of("abc", 'z'), -1);
    EXPECT_EQ(str_index_of(nullptr, 'a'), -1);
    char *copy = str_dup("text");
    EXPECT_STREQ(copy, "text");
    mem_free(copy);
    wchar_t *wcopy = wstr_dup(L"wide");
    EXPECT_EQ(wcscmp(wcopy, L"wide"), 0);
    mem_free(wcopy);
}

TEST(Strings, HashAndCompare)
{
    // h * 31 + c over signed characters, as 32-bit arithmetic.
    EXPECT_EQ(str_hash("abc"), 96354);
    EXPECT_EQ(str_hash(nullptr), 0);
    // Byte 0xe9 is 233 unsigned but 233 - 256 = -23 as a signed character.
    EXPECT_EQ(str_hash("\xe9"), -23);
    // The caseless hash folds to upper case, so it equals the plain hash of the upper-case text
    // and not of the lower-case one.
    EXPECT_EQ(str_hash_nocase("aBc"), str_hash("ABC"));
    EXPECT_EQ(str_hash("the quick brown fox jumps over the lazy dog"), -2082818701);

    EXPECT_EQ(str_compare(nullptr, nullptr), 0);
    // Null sorts before every string, even the empty one, and is equal only to another null.
    EXPECT_LT(str_compare(nullptr, ""), 0);
    EXPECT_GT(str_compare("a", nullptr), 0);
    EXPECT_LT(str_compare("a", "b"), 0);
    EXPECT_EQ(str_compare_nocase("ABC", "abc"), 0);
    EXPECT_TRUE(str_equal(nullptr, nullptr));
    EXPECT_FALSE(str_equal("a", nullptr));
    EXPECT_TRUE(str_equal_nocase("Key", "kEY"));
}

TEST(Strings, FormatIntoTheArrayOrTheHeap)
{
    char array[8];
    size_t length = 0;
    // Five characters and the NUL fit in eight bytes, so the caller's array comes back and must
    // not be freed.
    char *s = str_format(array, sizeof(array), &length, "%d-%s", 42, "ab");
    EXPECT_EQ(s, array);
    EXPECT_STREQ(s, "42-ab");
    EXPECT_EQ(length, 5u);

    // Seventeen characters do not fit, so the result is a heap block for the caller to free.
    // Comparing the pointer with the array tells the two cases apart.
    s = str_format(array, sizeof(array), &length, "%s", "longer than eight");
    ASSERT_NE(s, array);
    EXPECT_STREQ(s, "longer than eight");
    EXPECT_EQ(length, 17u);
    mem_free(s);

    // Longer than the first 100-byte heap block: the arguments are used twice.
    std::string big(250, 'x');
    s = str_format(nullptr, 0, &length, "<%s|%d|%s>", big.c_str(), 7, big.c_str());
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(std::string(s), "<" + big + "|7|" + big + ">");
    // Two runs of 250, one digit and four punctuation marks: 500 + 1 + 4 = 505.
    EXPECT_EQ(length, 505u);
    mem_free(s);
}

TEST(Strings, Split)
{
    long n;
    EXPECT_EQ(split("a,,b", false, &n), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(n, 2);
    // Four delimiters give five pieces, the last one empty because the text ends with a delimiter.
    EXPECT_EQ(split(",a,,b,", true, &n), (std::vector<std::string>{"", "a", "", "b", ""}));
    EXPECT_EQ(n, 5);
    EXPECT_EQ(split(";a;b;", false), (std::vector<std::string>{"a", "b"}));
    // Empty text gives no pieces at all, even when empty pieces are kept.
    EXPECT_EQ(split("", true, &n).size(), 0u);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(split("x", true, &n), (std::vector<std::string>{"x"}));
    // Without a vector the pieces are just counted; a null text gives -1, which differs from a
    // count of 0.
    EXPECT_EQ(str_split("a,b;c", ",;", nullptr, false), 3);
    EXPECT_EQ(str_split(nullptr, ",", nullptr, false), -1);
}

TEST(StrBuf, MovesFromTheCallerArrayToTheHeap)
{
    char array[16];
    StrBuf sb;
    strbuf_init(&sb, array, sizeof(array));
    // Fifteen characters and the NUL fill the array exactly, so the next character forces the move
    // to the heap.
    for (int i = 0; i < 15; i++)
        ASSERT_TRUE(strbuf_put_char(&sb, static_cast<char>('a' + i)));
    EXPECT_EQ(sb.text, array);
    EXPECT_EQ(sb.capacity, 16u);
    ASSERT_TRUE(strbuf_put_char(&sb, 'p'));
    EXPECT_NE(sb.text, array);
    EXPECT_EQ(sb.capacity, 25u);  // max(17, 16 * 3 / 2 + 1)
    EXPECT_STREQ(strbuf_text(&sb), "abcdefghijklmnop");
    strbuf_destroy(&sb);  // frees the heap block only; ASan would catch a free of array
    EXPECT_EQ(sb.text, nullptr);
    EXPECT_STREQ(strbuf_text(&sb), "");

    char holder[6] = "hello";
    // Length 5 does not fit a capacity of 4, so the text is cut to 3 characters to leave room for
    // the NUL.
    strbuf_init_text(&sb, holder, 5, 4);
    EXPECT_STREQ(strbuf_text(&sb), "hel");
    strbuf_init_text(&sb, nullptr, 5, 4);
    EXPECT_EQ(strbuf_length(&sb), 0u);
    EXPECT_EQ(sb.capacity, 0u);
}

TEST(StrBuf, PrintfBeyondTheFirstReservation)
{
    StrBuf sb;
    strbuf_init_empty(&sb);
    std::string big(180, 'q');
    ASSERT_TRUE(strbuf_append_printf(&sb, "[%s]", big.c_str()));
    ASSERT_TRUE(strbuf_append_printf(&sb, "%05d", 42));
    EXPECT_EQ(std::string(strbuf_text(&sb)), "[" + big + "]00042");
    // strbuf_printf replaces the old text where strbuf_append_printf adds to it, so the length is
    // 2 * 180 and nothing more.
    ASSERT_TRUE(strbuf_printf(&sb, "%s%s", big.c_str(), big.c_str()));
    EXPECT_EQ(strbuf_length(&sb), 360u);
    ASSERT_TRUE(strbuf_append_int(&sb, -7));
    ASSERT_TRUE(strbuf_append_bool(&sb, false));
    EXPECT_TRUE(strbuf_ends_with(&sb, "-7false"));
    strbuf_destroy(&sb);
}

TEST(StrBuf, ShortestDoubleText)
{
    // Whole numbers keep a ".0", small ones are written without an exponent, and a third needs
    // sixteen digits to read back as the same double.
    const struct {
        double x;
        const char *text;
    } cases[] = {
        {0.5, "0.5"},   {1, "1.0"},      {0.1, "0.1"},         {-2.25, "-2.25"},
        {100, "100.0"}, {1e-5, "0.00001"}, {1.0 / 3, "0.3333333333333333"},
    };
    StrBuf sb;
    strbuf_init_empty(&sb);
    for (const auto &c : cases) {
        EXPECT_STREQ(strbuf_format_double(&sb, c.x), c.text) << c.x;
    }
    // Digits are chosen for float precision; widened to double, 0.1f would need
    // 0.10000000149011612.
    EXPECT_STREQ(strbuf_format_float(&sb, 0.1f), "0.1");
    EXPECT_STREQ(strbuf_format_float(&sb, 3.0f), "3.0");
    EXPECT_EQ(strbuf_format_float(&sb, __builtin_nanf("")), nullptr);  // "nan" does not read back as a float
    EXPECT_STREQ(strbuf_text(&sb), "3.0");                           // a failure keeps the text
    ASSERT_TRUE(strbuf_copy(&sb, "x="));
    ASSERT_TRUE(strbuf_append_double(&sb, 2.5));
    EXPECT_STREQ(strbuf_text(&sb), "x=2.5");
    strbuf_destroy(&sb);
}

TEST(StrBuf, Editing)
{
    StrBuf sb;
    strbuf_init_empty(&sb);
    strbuf_copy(&sb, "abb");
    // Replacing the match leaves "ab", which looks like another match, but the scan has already
    // passed it and the count stays 1.
    EXPECT_EQ(strbuf_replace_all(&sb, "ab", "a"), 1);
    EXPECT_STREQ(strbuf_text(&sb), "ab");
    strbuf_copy(&sb, "aaaa");
    EXPECT_EQ(strbuf_replace_all(&sb, "aa", "aaa"), 2);  // replaced text is never matched again
    EXPECT_STREQ(strbuf_text(&sb), "aaaaaa");
    EXPECT_EQ(strbuf_replace_all(&sb, "", "x"), 0);
    EXPECT_EQ(strbuf_replace_all(&sb, "zz", "x"), 0);

    strbuf_copy(&sb, "ab");
    // The 5 is the total length to reach, so three dots are added.
    EXPECT_TRUE(strbuf_pad(&sb, 5, '.'));
    EXPECT_STREQ(strbuf_text(&sb), "ab...");

    strbuf_copy(&sb, "  x  ");
    EXPECT_TRUE(strbuf_trim(&sb));
    EXPECT_STREQ(strbuf_text(&sb), "x");
    // The result tells whether anything was removed, and nothing is left to trim here.
    EXPECT_FALSE(strbuf_trim(&sb));

    strbuf_copy(&sb, "hello world");
    // A count that runs past the end is cut to the text that is there.
    strbuf_erase(&sb, 5, 100);
    EXPECT_STREQ(strbuf_text(&sb), "hello");
    EXPECT_TRUE(strbuf_insert_str(&sb, ", you", 5));
    // A position equal to the length is valid and appends; one beyond it is refused below.
    EXPECT_TRUE(strbuf_insert_char(&sb, '!', strbuf_length(&sb)));
    EXPECT_FALSE(strbuf_insert_char(&sb, '\0', 0));
    EXPECT_FALSE(strbuf_insert_str(&sb, "x", 100));
    EXPECT_STREQ(strbuf_text(&sb), "hello, you!");
    EXPECT_EQ(strbuf_replace_char(&sb, 'l', 'L'), 2);
    EXPECT_EQ(strbuf_replace_char(&sb, 'l', 'l'), 0);
    strbuf_to_upper(&sb);
    EXPECT_STREQ(strbuf_text(&sb), "HELLO, YOU!");
    strbuf_truncate(&sb, 5);
    // Truncating to more than the current length changes nothing and does not pad.
    strbuf_truncate(&sb, 50);
    EXPECT_STREQ(strbuf_text(&sb), "HELLO");

    // Appending and inserting a piece of its own text while the storage moves.
    strbuf_copy(&sb, "abc");
    ASSERT_TRUE(strbuf_append_strbuf(&sb, &sb));
    ASSERT_TRUE(strbuf_append(&sb, strbuf_text(&sb)));
    EXPECT_STREQ(strbuf_text(&sb), "abcabcabcabc");
    // Offset 9 is the last "abc" of the buffer's own text. Making room at position 1 shifts those
    // bytes, and growth may move them, yet the original three characters must go in.
    ASSERT_TRUE(strbuf_insert(&sb, 1, strbuf_text(&sb) + 9, 3));
    EXPECT_STREQ(strbuf_text(&sb), "aabcbcabcabcabc");
    strbuf_destroy(&sb);
}

TEST(StrBuf, SearchAndCompare)
{
    StrBuf sb;
    strbuf_init_empty(&sb);
    // Empty text is not found in an empty buffer, yet it is found at 0 once the buffer has
    // content.
    EXPECT_EQ(strbuf_find(&sb, 0, ""), -1);
    EXPECT_TRUE(strbuf_equals(&sb, ""));
    EXPECT_FALSE(strbuf_equals(&sb, "a"));
    EXPECT_EQ(strbuf_index_of(&sb, 'a'), -1);
    strbuf_copy(&sb, "abcdefabc");
    EXPECT_EQ(strbuf_find(&sb, 0, ""), 0);
    EXPECT_EQ(strbuf_find(&sb, 1, "abc"), 6);
    EXPECT_EQ(strbuf_find_last(&sb, "abc"), 6);
    EXPECT_EQ(strbuf_find_nocase(&sb, 0, "DEF"), 3);
    EXPECT_EQ(strbuf_find_last_nocase(&sb, "ABC"), 6);
    EXPECT_EQ(strbuf_find(&sb, 20, "a"), -1);
    EXPECT_EQ(strbuf_index_of(&sb, 'c'), 2);
    EXPECT_EQ(strbuf_last_index_of(&sb, 'c'), 8);
    // The terminating NUL is not part of the content, so searching for it finds nothing.
    EXPECT_EQ(strbuf_index_of(&sb, '\0'), -1);
    EXPECT_TRUE(strbuf_starts_with_nocase(&sb, "ABC"));
    EXPECT_TRUE(strbuf_matches_nocase_at(&sb, 3, "DeF"));
    EXPECT_EQ(strbuf_first_char(&sb), 'a');
    EXPECT_EQ(strbuf_last_char(&sb), 'c');
    EXPECT_EQ(strbuf_char_at(&sb, 99), '\0');

    StrBuf other;
    strbuf_init_empty(&other);
    strbuf_copy(&other, "ABCDEFABC");
    EXPECT_FALSE(strbuf_equal(&sb, &other));
    EXPECT_TRUE(strbuf_equal_nocase(&sb, &other));
    strbuf_assign(&other, &sb);
    EXPECT_TRUE(strbuf_equal(&sb, &other));
    char *copy = strbuf_dup(&other);
    EXPECT_STREQ(copy, "abcdefabc");
    mem_free(copy);
    strbuf_destroy(&other);
    strbuf_destroy(&sb);
}
