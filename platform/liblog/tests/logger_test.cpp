/*
 * Tests the logger's level parsing, filtering, line format and outputs. Logger state is global to
 * the process, so the cases that read back standard output or error do their logging in a child
 * forked by captureChild, and the parent checks the collected text. The level case runs in the
 * test process itself and puts the level back to Info, which children forked later inherit. The
 * system log case has its own fork and reports back through a pipe.
 */
#include "logger.h"
#include "private_devlog.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

// Runs fn in a child whose stdout and stderr go to a temporary file; returns what it wrote.
std::string captureChild(void (*fn)())
{
    char path[] = "/tmp/loggertestXXXXXX";
    int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    // The child's changes to the level and outputs end with it. A file, unlike a pipe, does not
    // fill up after a few pages and block the child while the parent waits for it to exit.
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fd, STDOUT_FILENO);
        dup2(fd, STDERR_FILENO);
        fn();
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status));
    std::string out;
    char buf[65536];
    // The child's descriptors share this file offset, which its writes have moved to the end.
    lseek(fd, 0, SEEK_SET);
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        out.append(buf, size_t(n));
    close(fd);
    unlink(path);
    return out;
}

// A final newline adds no empty entry, while a blank line in the middle does: "a\n\nb\n" gives
// three. The line counts in the tests rely on this.
std::vector<std::string> lines(const std::string& s)
{
    std::vector<std::string> v;
    size_t pos = 0, nl;
    while ((nl = s.find('\n', pos)) != std::string::npos) {
        v.push_back(s.substr(pos, nl - pos));
        pos = nl + 1;
    }
    if (pos < s.size())
        v.push_back(s.substr(pos));
    return v;
}

} // namespace

TEST(Logger, LevelTextsAndNumbers)
{
    struct Case {
        const char* text;
        bool ok;
        int level;
    };
    const Case cases[] = {
        {"emerg", true, logger::Critical}, {"alert", true, logger::Critical},
        {"crit", true, logger::Critical},  {"err", true, logger::Error},
        {"warning", true, logger::Warning}, {"notice", true, logger::Notice},
        {"info", true, logger::Info},      {"debug", true, logger::Debug},
        {"trace", true, logger::Trace},    {"DEBUG", true, logger::Debug},
        {"0", true, logger::Critical},     {"3", true, logger::Error},
        {"4", true, logger::Warning},      {"6", true, logger::Info},
        {"7", true, logger::Debug},        {"8", false, -1},
        {"verbose", false, -1},            {"", false, -1},
    };
    for (const Case& c : cases) {
        // Each case starts from Notice so that a rejected text can be seen to leave the level
        // alone; the -1 in those rows is never compared.
        logger::setLevel(logger::Notice);
        EXPECT_EQ(logger::setLevel(c.text), c.ok) << c.text;
        EXPECT_EQ(logger::level(), c.ok ? c.level : int(logger::Notice)) << c.text;
    }
    EXPECT_FALSE(logger::setLevel(static_cast<const char*>(nullptr)));
    logger::setLevel(static_cast<logger::Level>(99)); // out-of-range values clamp
    EXPECT_EQ(logger::level(), logger::Trace);
    logger::setLevel(logger::Info);
}

TEST(Logger, FiltersAndWritesOneLinePerCall)
{
    std::string out = captureChild([] {
        logger::setLevel("warning");
        logger::openStdout();
        logger::error("an error %d", 1);
        logger::warning("a warning\n");       // trailing newline is not doubled
        logger::info("dropped info");
        logger::debug("dropped debug");
        logger::print(logger::Warning, "printed %s", "text");
        // The temporary is destroyed at the end of this statement, which is when its line is
        // written.
        logger::log(logger::Error) << "stream " << 42;
        {
            auto m = logger::log(logger::Debug);
            EXPECT_FALSE(m.enabled);
            EXPECT_EQ(m.stream, nullptr);
        }
        // Call prints at trace level, so the scope below needs this to appear.
        logger::setLevel("trace");
        { logger::Call scope("scope %s", "start"); }
        logger::close();
    });
    auto l = lines(out);
    // Three printf-style lines, one stream line and two from the scope; a doubled newline would
    // add a seventh.
    ASSERT_EQ(l.size(), 6u) << out;
    EXPECT_NE(l[0].find("<error> an error 1"), std::string::npos);
    EXPECT_NE(l[1].find("<warning> a warning"), std::string::npos);
    EXPECT_EQ(l[1].back(), 'g');
    EXPECT_NE(l[2].find("printed text"), std::string::npos);
    EXPECT_NE(l[3].find("stream 42"), std::string::npos);
    EXPECT_NE(l[4].find("> scope start"), std::string::npos);
    EXPECT_NE(l[5].find("< scope start"), std::string::npos);
}

TEST(Logger, BeforeOpenWritesToStandardError)
{
    std::string out = captureChild([] {
        close(STDOUT_FILENO); // nothing may go to stdout
        logger::info("early line");
    });
    EXPECT_NE(out.find("<info> early line"), std::string::npos) << out;
}

TEST(Logger, LongLinesAreWhole)
{
    std::string out = captureChild([] {
        logger::openStdout();
        // With the suffix this makes 5004 characters, more than vemit's 1024-byte stack buffer
        // holds, so the heap path is taken.
        std::string big(5000, 'x');
        logger::info("%s|end", big.c_str());
    });
    auto l = lines(out);
    ASSERT_EQ(l.size(), 1u);
    EXPECT_NE(l[0].find(std::string(5000, 'x') + "|end"), std::string::npos);
}

TEST(Logger, LinesStayWholeUnderManyThreads)
{
    std::string out = captureChild([] {
        logger::openStdout();
        std::vector<std::thread> threads;
        for (int t = 0; t < 16; ++t)
            threads.emplace_back([t] {
                // Padding length and letter differ by thread, from 200 times 'a' for thread 0 to
                // 350 times 'p' for thread 15, so mixed lines show up.
                std::string pad(200 + t * 10, char('a' + t));
                for (int i = 0; i < 500; ++i)
                    logger::info("T%02d %04d %s", t, i, pad.c_str());
            });
        for (auto& th : threads)
            th.join();
    });
    auto l = lines(out);
    ASSERT_EQ(l.size(), 16u * 500u);
    std::map<int, int> next;
    for (const auto& line : l) {
        size_t p = line.find("> T");
        ASSERT_NE(p, std::string::npos) << line;
        // Counted from the match, the thread number starts 3 characters on and the counter 6: for
        // "> T03 0042 ddd" atoi reads 3 and 42.
        int t = std::atoi(line.c_str() + p + 3);
        int i = std::atoi(line.c_str() + p + 6);
        // Each thread's counter must run up from 0 without gaps; lines of different threads may
        // interleave.
        EXPECT_EQ(i, next[t]++) << line;
        std::string pad(200 + t * 10, char('a' + t));
        EXPECT_EQ(line.substr(line.size() - pad.size()), pad);
    }
}

// The syslog sink is checked against a private /dev/log in a mount namespace.
TEST(Logger, SyslogSink)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root for a private mount namespace";
    int pfd[2];
    ASSERT_EQ(pipe(pfd), 0);
    pid_t pid = fork();
    if (pid == 0) {
        close(pfd[0]);
        auto fail = [&](const char* what) {
            dprintf(pfd[1], "FAIL %s: %s", what, strerror(errno));
            _exit(1);
        };
        const char* failed = "";
        int s = testkit::privateDevLog(&failed);
        if (s < 0)
            fail(failed);
        logger::openSyslog("loggertest", true);
        logger::warning("to syslog %d", 7);
        // recv is given one byte less than the buffer, so the zeroed last byte terminates the text
        // for dprintf.
        char buf[512] = {};
        ssize_t n = recv(s, buf, sizeof buf - 1, 0);
        if (n <= 0)
            fail("recv");
        dprintf(pfd[1], "%s", buf);
        _exit(0);
    }
    // While the parent holds a write end, the pipe cannot reach end of file.
    close(pfd[1]);
    int status = 0;
    const std::string got = testkit::drainAndReap(pfd[0], pid, &status);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << got;
    // <12> is user facility with warning priority.
    EXPECT_EQ(got.rfind("<12>", 0), 0u) << got;
    EXPECT_NE(got.find("loggertest["), std::string::npos) << got;
    EXPECT_NE(got.find("to syslog 7"), std::string::npos) << got;
}
