#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "command.h"

TEST(SystemCommand, RunsWithoutShellAndWithoutOurDescriptors)
{
    char tmpl[] = "/tmp/recorder-cmd-XXXXXX";
    const std::string dir = mkdtemp(tmpl);
    const std::string script = dir + "/args.sh";
    {
        std::ofstream s(script);
        s << "#!/bin/sh\nout=\"$0.out\"\nfor a in \"$@\"; do echo \"[$a]\"; done > \"$out\"\n"
             "ls /proc/$$/fd | sort -n | tr '\\n' ' ' >> \"$out\"\n";
    }
    chmod(script.c_str(), 0755);
    // Descriptor the child must not inherit (not close-on-exec on purpose); a high
    // number, so it cannot be mistaken for the pipes the script's shell makes itself.
    int original = open("/dev/null", O_RDONLY);
    int leak = fcntl(original, F_DUPFD, 57);
    close(original);
    ASSERT_GE(leak, 57);

    runSystemCommand(script.c_str(), "a dir $(touch pwned)", "name; rm -rf x", nullptr);
    waitForSystemCommands();
    close(leak);

    std::ifstream in(script + ".out");
    std::stringstream text;
    text << in.rdbuf();
    const std::string out = text.str();
    EXPECT_EQ(out.substr(0, out.find('\n', out.find('\n') + 1) + 1), "[a dir $(touch pwned)]\n[name; rm -rf x]\n");
    // Only stdin, stdout, stderr and the shell's own redirection.
    const std::string fds = out.substr(out.rfind('\n') + 1);
    EXPECT_EQ(fds.find(" " + std::to_string(leak) + " "), std::string::npos) << fds;
    struct stat st;
    EXPECT_NE(stat("pwned", &st), 0);
    std::system(("rm -rf '" + dir + "'").c_str());
}

TEST(SystemCommand, NothingToStart)
{
    try {
        runSystemCommand(nullptr, nullptr);
        FAIL();
    } catch (const char* e) {
        EXPECT_STREQ(e, "there's nothing to start");
    }
    try {
        runSystemCommand(std::vector<std::string>{});
        FAIL();
    } catch (const char* e) {
        EXPECT_STREQ(e, "there's nothing to start");
    }
}
