// Logging: levels, standard output, and traces that never reach syslog.
#include <gtest/gtest.h>

#include <string>

#include "UtilsLog.h"

namespace {

std::string logged(int level, int to_stdout, void (*write)())
{
    log_open("upnp-test", level, to_stdout);
    testing::internal::CaptureStdout();
    write();
    std::string out = testing::internal::GetCapturedStdout();
    log_close();
    return out;
}

TEST(LogTest, LevelsAndOutputs)
{
    auto lines = [] {
        log_printf(3, "error %d", 3);
        log_printf(5, "notice\n");
        log_printf(6, "info");
        log_debug("trace %s\r\n", "a");
    };
    EXPECT_EQ(logged(5, 1, lines), "error 3\nnotice\n") << "one line each; a line end is added once";
    EXPECT_EQ(logged(7, 1, lines), "error 3\nnotice\ninfo\ntrace a\r\n");
    // To syslog, only the traces stay on standard output, and only at level 7.
    EXPECT_EQ(logged(7, 0, lines), "trace a\r\n");
    EXPECT_EQ(logged(6, 0, lines), "");
    EXPECT_EQ(log_get_level(), 6);
}

} // namespace
