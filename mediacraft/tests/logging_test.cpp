/*
 * Checks that av_log messages reach liblog with the right level once ffmpeg_enable_logging has
 * run. Each check points standard output at a temp file, logs, and reads the file back, so a
 * capture has to exist before the message is sent. The FFmpeg callback and both log levels are
 * process-wide, which is why each test sets what it needs and ends by putting FFmpeg's default
 * callback back.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include <logger.h>
#include <mmffmpeg/logging.h>

extern "C" {
#include <libavutil/log.h>
}

namespace {

// Collects what liblog writes to standard output while it lives.
class StdoutCapture {
public:
    StdoutCapture()
    {
        char path[] = "/tmp/mc_logcaptureXXXXXX";
        fd_ = mkstemp(path);
        // The open descriptor keeps the unlinked file alive, so nothing is left in /tmp even if
        // the test crashes.
        unlink(path);
        // Text still buffered from before has to go to the real output; flushed after dup2 it
        // would land in the capture.
        fflush(stdout);
        saved_ = dup(STDOUT_FILENO);
        dup2(fd_, STDOUT_FILENO);
        logger::openStdout();
    }
    ~StdoutCapture()
    {
        restore();
        ::close(fd_);
    }

    // Ends the capture, so it belongs after the last message. The rewind is needed because fd_ and
    // the duplicated standard output share one file offset, which stands at the end after writing.
    std::string text()
    {
        restore();
        std::string out;
        char chunk[4096];
        ssize_t n;
        lseek(fd_, 0, SEEK_SET);
        while ((n = read(fd_, chunk, sizeof chunk)) > 0)
            out.append(chunk, size_t(n));
        return out;
    }

private:
    void restore()
    {
        // Runs from both text() and the destructor; saved_ at -1 turns the second call into a
        // no-op.
        if (saved_ >= 0) {
            fflush(stdout);
            logger::close();
            dup2(saved_, STDOUT_FILENO);
            ::close(saved_);
            saved_ = -1;
        }
    }

    int fd_ = -1;
    int saved_ = -1;
};

} // namespace

TEST(FFmpegLogBridge, MapsLevelsExactly)
{
    // Levels are matched as whole values. A warning with color bits from AV_LOG_C, or one step
    // above AV_LOG_WARNING, equals no named level and comes out as debug.
    struct Case {
        int ffmpeg;
        const char* liblog;
    } cases[] = {
        {AV_LOG_PANIC, "error"},    {AV_LOG_FATAL, "error"}, {AV_LOG_ERROR, "error"},
        {AV_LOG_WARNING, "warning"}, {AV_LOG_INFO, "info"},   {AV_LOG_VERBOSE, "debug"},
        {AV_LOG_DEBUG, "debug"},    {AV_LOG_TRACE, "debug"}, {AV_LOG_WARNING | AV_LOG_C(3), "debug"},
        {AV_LOG_WARNING + 1, "debug"},
    };
    ffmpeg_enable_logging();
    ffmpeg_enable_logging(); // a second call is harmless
    logger::setLevel(logger::Trace);
    for (const Case& c : cases) {
        StdoutCapture capture;
        av_log(nullptr, c.ffmpeg, "message at %d\n", c.ffmpeg);
        std::string out = capture.text();
        std::string expected = std::string("<") + c.liblog + "> message at " + std::to_string(c.ffmpeg) + "\n";
        EXPECT_NE(out.find(expected), std::string::npos) << c.ffmpeg << ": " << out;
    }
    av_log_set_callback(av_log_default_callback);
}

TEST(FFmpegLogBridge, BypassesFFmpegsOwnLevel)
{
    ffmpeg_enable_logging();
    // FFmpeg applies this level inside its default callback, not in av_log, so a replaced callback
    // still receives the debug message.
    av_log_set_level(AV_LOG_ERROR);
    logger::setLevel(logger::Debug);
    {
        StdoutCapture capture;
        av_log(nullptr, AV_LOG_DEBUG, "debug detail %s", "x");
        EXPECT_NE(capture.text().find("<debug> debug detail x"), std::string::npos);
    }
    // liblog's level is what filters now.
    logger::setLevel(logger::Info);
    {
        StdoutCapture capture;
        av_log(nullptr, AV_LOG_DEBUG, "hidden\n");
        av_log(nullptr, AV_LOG_INFO, "shown\n");
        std::string out = capture.text();
        EXPECT_EQ(out.find("hidden"), std::string::npos);
        EXPECT_NE(out.find("<info> shown"), std::string::npos);
    }
    av_log_set_callback(av_log_default_callback);
    av_log_set_level(AV_LOG_INFO);
}
