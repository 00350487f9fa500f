// UTF-8 and wide strings: encoding, strict decoding, the n-forms' bounds
// (checked by ASan on blocks without a terminator) and the locale fall-back.
#include <gtest/gtest.h>

#include <clocale>
#include <cstring>
#include <string>
#include <vector>

#include "clib/buffer.h"
#include "clib/mem.h"
#include "clib/utf8.h"

namespace {

std::string hex(const char *p, size_t n)
{
    std::string s;
    char two[4];
    for (size_t i = 0; i < n; i++) {
        snprintf(two, sizeof(two), "%02x", static_cast<unsigned char>(p[i]));
        s += two;
    }
    return s;
}

// A heap block holding exactly the given bytes, no terminator behind them.
template <typename T>
T *exact_block(const std::vector<T> &v)
{
    T *p = static_cast<T *>(mem_alloc(v.size() * sizeof(T)));
    memcpy(p, v.data(), v.size() * sizeof(T));
    return p;
}

}  // namespace

TEST(Utf8, EncodesEveryLength)
{
    const struct {
        uint32_t c;
        const char *hex;
    } cases[] = {
        {0x24, "24"},           {0x7F, "7f"},           {0x80, "c280"},
        {0x20AC, "e282ac"},     {0xFFFF, "efbfbf"},     {0x10348, "f0908d88"},
        {0x1FFFFF, "f7bfbfbf"}, {0x200000, "f888808080"}, {0x3FFFFFF, "fbbfbfbfbf"},
        {0x4000000, "fc8480808080"}, {0x7FFFFFFF, "fdbfbfbfbfbf"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.hex);
        char out[8];
        size_t n = utf8_encode_char(out, sizeof(out), c.c);
        EXPECT_EQ(hex(out, n), c.hex);
        uint32_t back = 0;
        size_t remaining = n;
        EXPECT_EQ(utf8_decode_char(out, &remaining, &back), static_cast<int>(n));
        EXPECT_EQ(back, c.c);
        EXPECT_EQ(remaining, 0u);
    }
    char out[3];
    EXPECT_EQ(utf8_encode_char(out, 2, 0x20AC), 0u);
    EXPECT_EQ(utf8_encode_char(out, 3, 0x80000000u), 0u);
}

TEST(Utf8, DecodingRefusesBadAndOverlongSequences)
{
    const struct {
        std::vector<uint8_t> bytes;
        int length;
    } cases[] = {
        {{0xe2, 0x82}, 0},          // incomplete
        {{0xc3, 0x28}, -1},         // not a continuation byte
        {{0x80}, -1},               // stray continuation
        {{0xfe, 0x80}, -1},         {{0xff}, -1},
        {{0xc0, 0x80}, -1},         // overlong NUL
        {{0xc1, 0xbf}, -1},         // overlong 0x7F
        {{0xe0, 0x9f, 0xbf}, -1},   // overlong below 0x800
        {{0xf0, 0x8f, 0xbf, 0xbf}, -1},
        {{0xf8, 0x87, 0xbf, 0xbf, 0xbf}, -1},
        {{0xfc, 0x83, 0xbf, 0xbf, 0xbf, 0xbf}, -1},
        {{0xe0, 0xa0, 0x80}, 3},    // the smallest three-byte value
        {{}, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(hex(reinterpret_cast<const char *>(c.bytes.data()), c.bytes.size()));
        // Copied into an exact block: a read past the available bytes is an ASan error.
        char *block = c.bytes.empty() ? nullptr : exact_block(std::vector<char>(c.bytes.begin(), c.bytes.end()));
        EXPECT_EQ(utf8_char_length(block ? block : "", c.bytes.size()), c.length);
        mem_free(block);
    }
    EXPECT_EQ(utf8_count_chars("a\xc3\xa9\xe2\x82\xac"), 3);
    EXPECT_EQ(utf8_count_chars("a\xc0\x80"), -1);
    wchar_t *surrogate = utf8_to_wide("\xed\xa0\x80z");  // surrogates pass through
    ASSERT_NE(surrogate, nullptr);
    EXPECT_EQ(surrogate[0], 0xD800);
    mem_free(surrogate);
}

TEST(Utf8, WideStringsRoundTrip)
{
    const wchar_t wide[] = {L'a', 0xE9, 0x20AC, 0x1F600, 0};
    EXPECT_EQ(utf8_size_of_wide(wide), 1u + 2 + 3 + 4);
    char *text = utf8_from_wide(wide);
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80");
    wchar_t *back = utf8_to_wide(text);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(wcscmp(back, wide), 0);
    mem_free(back);

    char room[6];
    EXPECT_EQ(utf8_encode(room, sizeof(room), wide), 6u);  // 'a', é, € fit; the emoji does not
    wchar_t out[2];
    EXPECT_EQ(utf8_to_wide_n(out, 2, text), 2u);
    EXPECT_EQ(out[1], 0xE9);
    EXPECT_EQ(utf8_to_wide_n(out, 2, "a\xc0\x80"), 1u);
    mem_free(text);

    const wchar_t bad[] = {L'a', static_cast<wchar_t>(0x80000000u), 0};
    EXPECT_EQ(utf8_size_of_wide(bad), 0u);
    EXPECT_EQ(utf8_from_wide(bad), nullptr);
}

TEST(Utf8, BufferPutTakesBackAPartialString)
{
    Buffer b;
    buffer_init(&b);
    b.max_size = 4;
    ASSERT_EQ(buffer_put(&b, "ab", 2, 0), 2u);
    const wchar_t euro[] = {0x20AC, 0};
    EXPECT_FALSE(buffer_put_utf8(&b, euro));
    EXPECT_EQ(buffer_size(&b), 2u);
    const wchar_t two[] = {L'c', 0x20AC, 0};  // 'c' fits, then the euro sign does not
    EXPECT_FALSE(buffer_put_utf8(&b, two));
    EXPECT_EQ(buffer_size(&b), 2u);
    EXPECT_EQ(0, memcmp(buffer_access(&b), "ab", 2));
    const wchar_t empty[] = {0};
    EXPECT_TRUE(buffer_put_utf8(&b, empty));
    const wchar_t e_acute[] = {0xE9, 0};
    EXPECT_TRUE(buffer_put_utf8(&b, e_acute));
    EXPECT_EQ(buffer_size(&b), 4u);
    buffer_destroy(&b);
}

TEST(Utf8, NFormsStopAtN)
{
    // Neither block has a terminator; ASan reports any read past its end.
    wchar_t *wide = exact_block(std::vector<wchar_t>{L'x', 0x20AC, L'y'});
    EXPECT_EQ(utf8_size_of_wide_n(wide, 3), 5u);
    char *mbs = wstr_to_mbs_n(wide, 2);
    ASSERT_NE(mbs, nullptr);
    EXPECT_STREQ(mbs, "x\xe2\x82\xac");
    mem_free(mbs);
    mem_free(wide);

    char *bytes = exact_block(std::vector<char>{'h', '\xc3', '\xa9', 'z'});
    wchar_t *back = mbs_to_wstr_n(bytes, 3);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back[0], L'h');
    EXPECT_EQ(back[1], 0xE9);
    EXPECT_EQ(back[2], 0);
    mem_free(back);
    EXPECT_EQ(mbs_to_wstr_n(bytes, 2), nullptr);  // cut inside a sequence
    mem_free(bytes);
}

TEST(Utf8, LocaleConversionFallsBackToUtf8)
{
    // In the C locale only ASCII converts; the rest takes the UTF-8 path.
    // In a UTF-8 locale the locale itself gives the same bytes.
    for (const char *locale : {"C", "C.UTF-8"}) {
        if (!setlocale(LC_CTYPE, locale))
            continue;
        SCOPED_TRACE(locale);
        const wchar_t wide[] = {L'A', 0xE9, 0x20AC, 0};
        char *mbs = wstr_to_mbs(wide);
        ASSERT_NE(mbs, nullptr);
        EXPECT_STREQ(mbs, "A\xc3\xa9\xe2\x82\xac");
        wchar_t *back = mbs_to_wstr(mbs);
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(wcscmp(back, wide), 0);
        mem_free(back);
        mem_free(mbs);
        EXPECT_EQ(mbs_to_wstr("\xff\xfe"), nullptr);
    }
    setlocale(LC_CTYPE, "C");
    EXPECT_EQ(wstr_to_mbs(nullptr), nullptr);
    EXPECT_EQ(mbs_to_wstr(nullptr), nullptr);
}
