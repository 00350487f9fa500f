// Trace mask and the hex dump layout.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "clib/util.h"

namespace {

// The print function has no user argument, so the output is gathered at file level and has to be
// cleared before each dump. Each call adds one entry, which lets the tests count lines by size.
std::vector<std::string> lines;

int collect(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    char text[256];
    int n = vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    lines.emplace_back(text);
    return n;
}

std::vector<std::string> dump(const std::string &bytes, uint64_t length, uint64_t base, uint64_t maximum)
{
    lines.clear();
    hex_dump(collect, bytes.data(), length, base, maximum);
    return lines;
}

}  // namespace

TEST(Trace, MaskSwitchesEachLevel)
{
    uint32_t saved = trace_mask();
    EXPECT_EQ(saved, 7u);
    trace_set_mask(TRACE_ERROR);
    testing::internal::CaptureStderr();
    EXPECT_EQ(trace_warning("hidden %d\n", 1), 0);
    // The result is the number of characters written: "shown 2" and its newline make 8. A masked
    // level answers 0.
    EXPECT_EQ(trace_error("shown %d\n", 2), 8);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "shown 2\n");
    testing::internal::CaptureStdout();
    EXPECT_EQ(trace_info("info\n"), 0);
    trace_set_mask(TRACE_INFO | TRACE_DEBUG);
    EXPECT_EQ(trace_info("info\n"), 5);
    EXPECT_EQ(trace_debug("dbg\n"), 4);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "info\ndbg\n");
    // The test expects 7 on entry, so the mask has to be restored for a repeated run in the same
    // process.
    trace_set_mask(saved);
}

TEST(Trace, HexDumpLayout)
{
    std::string data;
    // Even positions hold their own index, odd ones a letter: byte 1 is 'A' + 1, hex 42. The even
    // bytes among the first 20 are at most 18, so they are unprintable and show as dots.
    for (int i = 0; i < 100; i++)
        data += static_cast<char>(i % 2 ? 'A' + i % 26 : i);
    auto whole = dump(data, 20, 0, 20);
    ASSERT_EQ(whole.size(), 2u);
    EXPECT_EQ(whole[0], "   0000: 00 42 02 44 04 46 06 48 08 4a 0a 4c 0c 4e 0e 50     .B.D.F.H.J.L.N.P\n");
    // Four of 16 bytes are present. Each of the 12 missing ones takes three blanks, which keeps
    // the text column aligned.
    EXPECT_EQ(whole[1], "   0010: 10 52 12 54" + std::string(1 + 12 * 3 + 4, ' ') + ".R.T" + std::string(12, ' ') + "\n");

    auto cut = dump(data, 100, 0x100, 20);
    ASSERT_EQ(cut.size(), 3u);
    EXPECT_EQ(cut[0].substr(0, 12), "   0100: 00 ");
    // Position 20 carries the marker, and the gap before the text loses a blank.
    EXPECT_EQ(cut[1], "   0110: 10 52 12 54  ..." + std::string(11 * 3 + 3, ' ') + ".R.T" + std::string(12, ' ') + "\n");
    EXPECT_EQ(cut[2], "   0120: ...\n");

    // Cut at a line boundary: no marker, only the closing line.
    auto edge = dump(data, 100, 0, 16);
    ASSERT_EQ(edge.size(), 2u);
    EXPECT_EQ(edge[1], "   0010: ...\n");
    lines.clear();
    // 33 bytes make two full lines of 16 and one of a single byte.
    hex_dump_all(collect, data.data(), 33, 0);
    EXPECT_EQ(lines.size(), 3u);
}

TEST(Trace, ModuleFailureIsFatal)
{
    // The threadsafe style runs the binary anew for the child instead of continuing from a plain
    // fork, which matters once a process may have threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(util_module_fail("WKQ"), "Cannot initialize WKQ module, exiting...");
}
