// EDID bytes written as text and read back: the layout each count gets,
// write failures, and files the reader must take or refuse.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <unistd.h>
#include <string>
#include <vector>

#include "capkit/capkit.h"

namespace {

// The title row lines up with the bytes: a two-digit offset and its bar take five characters with
// the blank after them, as in "60 | ", so "0x" gets three blanks here. k_header3 has two blanks
// more in both lines because its offsets have four digits.
const char *const k_header1[] = {"EDID BYTES:\n", "0x   00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F\n",
                                 "    ------------------------------------------------\n"};
const char *const k_header3[] = {"EDID BYTES:\n", "0x     00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F\n",
                                 "      ------------------------------------------------\n"};

// A sink function answers 0 for text it took. fail_after below answers -1 for the opposite case.
int append(const char *text, void *sink)
{
    static_cast<std::string *>(sink)->append(text);
    return 0;
}

// Since 7 is odd, the first 256 bytes are all different, so a byte read from or written to the
// wrong place shows. The cast wraps: index 36 gives 255, index 37 gives 262, kept as 6.
std::vector<uint8_t> pattern(size_t n)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++)
        v[i] = uint8_t(i * 7 + 3);
    return v;
}

// The expected text, spelled out from the layouts' lines.
std::string expected_text(const std::vector<uint8_t> &bytes, bool long_layout)
{
    std::string s;
    for (const char *line : long_layout ? k_header3 : k_header1)
        s += line;
    // The layout alone sets the number of rows, never the byte count, so short input still gives a
    // full table.
    int rows = long_layout ? 16 : 8;
    for (int r = 0; r < rows; r++) {
        char prefix[8];
        snprintf(prefix, sizeof prefix, long_layout ? "%04X |" : "%02X |", r * 16);
        s += prefix;
        for (int i = 0; i < 16; i++) {
            size_t at = size_t(r) * 16 + size_t(i);
            char group[4];
            // Places past the end of the bytes show FF. With 100 bytes in the short layout,
            // indexes 100 to 127 are filled this way.
            snprintf(group, sizeof group, " %02X", at < bytes.size() ? bytes[at] : 0xFF);
            s += group;
        }
        s += "\n";
    }
    return s;
}

TEST(EdidText, LayoutByCount)
{
    // The counts sit on both sides of the switch: 128 still gets the short layout, 129 the long
    // one. With 0 bytes, data() may be null, and the call must still answer true and write eight
    // rows of FF.
    struct Case {
        size_t count;
        bool long_layout;
    } cases[] = {{0, false}, {100, false}, {128, false}, {129, true}, {200, true}, {256, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.count);
        std::vector<uint8_t> bytes = pattern(c.count);
        std::string out;
        EXPECT_TRUE(capkit_edid_write_text(&out, append, bytes.data(), uint32_t(c.count)));
        EXPECT_EQ(out, expected_text(bytes, c.long_layout));
    }
    // 100 bytes: the last row holds 96 to 99, then twelve FF.
    std::vector<uint8_t> bytes = pattern(100);
    std::string out;
    ASSERT_TRUE(capkit_edid_write_text(&out, append, bytes.data(), 100));
    EXPECT_NE(out.find("\n60 | A3 AA B1 B8 FF FF FF FF FF FF FF FF FF FF FF FF\n70 | FF FF"), std::string::npos);

    // Too many bytes: nothing written, still true.
    std::vector<uint8_t> big = pattern(300);
    out.clear();
    EXPECT_TRUE(capkit_edid_write_text(&out, append, big.data(), 300));
    EXPECT_EQ(out, "");

    out.clear();
    EXPECT_TRUE(capkit_edid_write_text_128(&out, append, big.data()));
    EXPECT_EQ(out, expected_text(std::vector<uint8_t>(big.begin(), big.begin() + 128), false));
}

TEST(EdidText, WriteFailureAnswersFalse)
{
    struct Failing {
        int calls_left;
    };
    // The counter is tested before it goes down: with calls_left 2 the first two calls answer 0
    // and the third -1. The lambda captures nothing, so it can be passed as a plain function
    // pointer, and its count has to travel through sink.
    auto fail_after = [](const char *, void *sink) {
        Failing *f = static_cast<Failing *>(sink);
        return f->calls_left-- > 0 ? 0 : -1;
    };
    std::vector<uint8_t> bytes = pattern(128);
    // The short layout has 3 header lines and 8 rows, 11 lines in all. The limits put the refusal
    // at the very first call, around the header, and late in the text.
    for (int ok_calls : {0, 2, 3, 10}) {
        SCOPED_TRACE(ok_calls);
        Failing f{ok_calls};
        EXPECT_FALSE(capkit_edid_write_text(&f, fail_after, bytes.data(), 128));
    }
    EXPECT_FALSE(capkit_edid_write_text(nullptr, nullptr, bytes.data(), 128));
    std::string out;
    EXPECT_FALSE(capkit_edid_write_text(&out, append, nullptr, 16));

    // A stdio file open for reading only refuses the writes.
    FILE *f = tmpfile();
    ASSERT_NE(f, nullptr);
    // dup gives the second stream a descriptor of its own, so that each fclose below closes a
    // different one.
    FILE *reader = fdopen(dup(fileno(f)), "r");
    ASSERT_NE(reader, nullptr);
    EXPECT_FALSE(capkit_edid_print(reader, bytes.data(), 128));
    EXPECT_FALSE(capkit_edid_print_128(reader, bytes.data()));
    fclose(reader);
    fclose(f);
    EXPECT_FALSE(capkit_edid_print(nullptr, bytes.data(), 128));
}

// Gives back a temporary file that stands at its start, or null if none could be made. The caller
// closes it, which also deletes it.
FILE *file_with(const std::string &text)
{
    FILE *f = tmpfile();
    if (f) {
        fputs(text.c_str(), f);
        rewind(f);
    }
    return f;
}

TEST(EdidText, PrintedFilesReadBack)
{
    for (size_t count : {128, 256}) {
        SCOPED_TRACE(count);
        std::vector<uint8_t> bytes = pattern(count);
        FILE *f = tmpfile();
        ASSERT_NE(f, nullptr);
        ASSERT_TRUE(capkit_edid_print(f, bytes.data(), uint32_t(count)));
        uint8_t back[256];
        // From wherever the file stands: the reader starts at its beginning.
        memset(back, 0, sizeof back);
        EXPECT_EQ(capkit_edid_read_text_any(f, back), int(count));
        EXPECT_EQ(0, memcmp(back, bytes.data(), count));
        EXPECT_EQ(capkit_edid_read_text(f, back, 3), int(count));
        // Last layout 1 admits the 128-byte text only, so the 256-byte file is refused here
        // although the line above has just read it.
        EXPECT_EQ(capkit_edid_read_text(f, back, 1), count == 128 ? 128 : 0);
        EXPECT_EQ(capkit_edid_read_text_128(f, back), count == 128);
        fclose(f);
    }
}

std::string layout1_text()
{
    return expected_text(pattern(128), false);
}

std::string layout2_text()
{
    std::string s = expected_text(pattern(128), true);
    // Layout 2 is layout 3's header with the first 8 rows.
    size_t cut = 0;
    // Eleven line ends are 3 header lines and 8 rows. The 128 pattern bytes fill just those rows,
    // so the cut drops only rows of FF.
    for (int lines = 0; lines < 11; lines++)
        cut = s.find('\n', cut) + 1;
    return s.substr(0, cut);
}

// Changes the first match only. Without a match the text comes back as it was, and a case built on
// it would then check the unchanged text.
std::string replaced(std::string s, const std::string &from, const std::string &to)
{
    size_t at = s.find(from);
    if (at != std::string::npos)
        s.replace(at, from.size(), to);
    return s;
}

TEST(EdidText, ReaderTakesAndRefuses)
{
    const std::string l1 = layout1_text(), l2 = layout2_text();
    const std::string row1 = "10 | 73 7A 81 88 8F 96 9D A4 AB B2 B9 C0 C7 CE D5 DC";
    // Most changed texts below are made by replacing this row, so it must be in the text. Its
    // first byte is index 16: 16 * 7 + 3 = 115, hex 73.
    ASSERT_NE(l1.find(row1), std::string::npos);
    std::string crlf;
    for (char c : l1)
        crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    // Each refused text differs from an accepted one in a single point. The group without its
    // blank keeps the row's length, for instance: the blank only moves behind the digits. An
    // answer is the byte count, or 0 for a refusal.
    struct Case {
        const char *what;
        std::string text;
        int last_layout;
        int answer;
    } cases[] = {
        {"layout 1", l1, 1, 128},
        {"layout 1 with any layout", l1, 3, 128},
        {"lower-case hex digits", replaced(l1, row1, "10 | 73 7a 81 88 8f 96 9d a4 ab b2 b9 c0 c7 ce d5 dc"), 1, 128},
        {"CR LF line ends", crlf, 1, 128},
        {"layout 2", l2, 3, 128},
        {"layout 2 when only layout 1 may be", l2, 1, 0},
        {"an extra empty line", l1 + "\n", 1, 0},
        {"no newline after the last row", l1.substr(0, l1.size() - 1), 1, 0},
        {"a row one group short", replaced(l1, row1, row1.substr(0, row1.size() - 3)), 1, 0},
        {"a row with one blank more", replaced(l1, row1, row1 + " "), 1, 0},
        {"a row of the wrong offset", replaced(l1, row1, "20" + row1.substr(2)), 1, 0},
        {"a digit that is not hex", replaced(l1, row1, replaced(row1, "7A", "7G")), 1, 0},
        {"a group without its blank", replaced(l1, row1, replaced(row1, " 73 7A", " 737A ")), 1, 0},
        {"a changed header", replaced(l1, "EDID BYTES:", "EDID Bytes:"), 1, 0},
        {"layout 1's rule under layout 2's header", replaced(l2, std::string(k_header3[2]), std::string(k_header1[2])),
         3, 0},
        {"an empty file", "", 3, 0},
        {"no such last layout", l1, 2, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        FILE *f = file_with(c.text);
        ASSERT_NE(f, nullptr);
        uint8_t bytes[256];
        // The pattern starts with 03, so an EE still in the first place afterwards shows that the
        // reader stored nothing there.
        memset(bytes, 0xEE, sizeof bytes);
        int n = capkit_edid_read_text(f, bytes, c.last_layout);
        EXPECT_EQ(n, c.answer);
        if (n) {
            std::vector<uint8_t> want = pattern(128);
            EXPECT_EQ(0, memcmp(bytes, want.data(), 128));
        } else {
            EXPECT_EQ(bytes[0], 0xEE) << "a refused file leaves the bytes alone";
        }
        fclose(f);
    }
}

TEST(EdidText, Layout3NeedsLastLayout3)
{
    std::vector<uint8_t> bytes = pattern(256);
    FILE *f = file_with(expected_text(bytes, true));
    ASSERT_NE(f, nullptr);
    uint8_t back[256];
    EXPECT_EQ(capkit_edid_read_text(f, back, 1), 0);
    EXPECT_FALSE(capkit_edid_read_text_128(f, back));
    EXPECT_EQ(capkit_edid_read_text(f, back, 3), 256);
    EXPECT_EQ(0, memcmp(back, bytes.data(), 256));
    fclose(f);

    // A pipe cannot be read twice: refused, not half read.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::string text = expected_text(bytes, true);
    // No one reads the pipe yet, so the whole text has to fit in its buffer. Sixteen rows of 55
    // characters make 880, and the header brings that to about 1000 bytes, which a Linux pipe
    // holds.
    ASSERT_EQ(write(fds[1], text.data(), text.size()), ssize_t(text.size()));
    ::close(fds[1]);
    FILE *p = fdopen(fds[0], "r");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(capkit_edid_read_text_any(p, back), 0);
    fclose(p);
}

} // namespace
