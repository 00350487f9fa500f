// Hooks of the user-space build: level filter, line cutting, hex dump and
// the heap allocator.
#include <gtest/gtest.h>

#include <string>

#include "kslcom.h"

namespace {

// Captures standard error around the log and dump hooks and compares the text that came out, then
// exercises the allocator pair. The helper here logs one string and also checks that the returned
// count is positive exactly when something was written, so a filtered line has to report zero or
// less. The cut tests capture on their own where they check the count itself.
std::string logged(int level, const std::string& text)
{
    testing::internal::CaptureStderr();
    int n = kslcom_log(level, "%s", text.c_str());
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(n > 0, !err.empty());
    return err;
}

TEST(Glue, LevelIsFixedAtTwo)
{
    EXPECT_FALSE(kslcom_log_enabled(0));
    EXPECT_TRUE(kslcom_log_enabled(1));
    EXPECT_TRUE(kslcom_log_enabled(2));
    EXPECT_FALSE(kslcom_log_enabled(3));
    EXPECT_EQ("", logged(3, "detail\n"));
    // The line reaches standard error as formatted: no level, no stamp.
    EXPECT_EQ("board set-up failed\n", logged(2, "board set-up failed\n"));
    EXPECT_EQ("banner", logged(1, "banner"));
}

TEST(Glue, LongLinesAreCutAndMarked)
{
    // The format's own final newline survives the cut.
    testing::internal::CaptureStderr();
    // 506 letters, the four characters of the mark and the newline add up to 511.
    EXPECT_EQ(511, kslcom_log(2, "%s\n", std::string(600, 'a').c_str()));
    std::string with_nl = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, with_nl.find(std::string(506, 'a') + " ...\n"));
    EXPECT_EQ(std::string::npos, with_nl.find(std::string(507, 'a')));

    testing::internal::CaptureStderr();
    int n = kslcom_log(2, "%s", std::string(600, 'b').c_str());
    std::string plain = testing::internal::GetCapturedStderr();
    // With no newline to keep, one more letter fits: 507 + 4 = 511.
    EXPECT_EQ(511, n);
    EXPECT_NE(std::string::npos, plain.find(std::string(507, 'b') + " ..."));
    EXPECT_EQ(std::string::npos, plain.find(std::string(508, 'b')));

    // 510 characters still fit uncut.
    std::string fits = logged(2, std::string(510, 'c'));
    EXPECT_NE(std::string::npos, fits.find(std::string(510, 'c')));
}

TEST(Glue, DumpLines)
{
    unsigned char data[20];
    for (int i = 0; i < 20; i++)
        data[i] = (unsigned char)(i + 0xF0 - 4);
    testing::internal::CaptureStderr();
    kslcom_dump(2, data, 20);
    // An empty dump and one at a filtered level must add nothing to the expected text, which holds
    // the 20 bytes of the first call as 16 + 4.
    kslcom_dump(2, data, 0);
    kslcom_dump(3, data, 4);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ("KSL: 0000:  EC ED EE EF F0 F1 F2 F3  F4 F5 F6 F7 F8 F9 FA FB\n"
              "KSL: 0010:  FC FD FE FF\n",
              err);
}

TEST(Glue, HeapHooks)
{
    void* p = kslcom_malloc(100);
    ASSERT_NE(nullptr, p);
    kslcom_free(p);
    kslcom_free(nullptr);
    // A size of zero must still give a pointer, so a caller can treat null as failure.
    p = kslcom_malloc(0);
    EXPECT_NE(nullptr, p);
    kslcom_free(p);
}

} // namespace
