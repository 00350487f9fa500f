// avfeed's logging: the level table and FFmpeg's lines with credentials.
#include <gtest/gtest.h>

#include <string>

extern "C" {
#include <libavutil/log.h>
}

#include <logger.h>

#include "core/avfeed_log.h"

namespace {

// What reaches the logger (standard error before any open) for one FFmpeg line.
std::string ffmpeg_line(int level, const char* text)
{
    av_log_set_callback(ffmpeg_log_callback);
    testing::internal::CaptureStderr();
    av_log(nullptr, level, "%s", text);
    std::string out = testing::internal::GetCapturedStderr();
    av_log_set_callback(av_log_default_callback);
    return out;
}

class LogTest : public ::testing::Test {
protected:
    // As the program sets it up: the logger passes everything, avfeed filters.
    void SetUp() override { logger::setLevel(logger::Trace); }
    void TearDown() override
    {
        set_log_level(AVF_LOG_NOTICE);
        logger::setLevel(logger::Info);
    }
};

TEST_F(LogTest, FfmpegLevelsMapToTheLoggersAndTheVerbosity)
{
    struct Case {
        int ffmpeg;
        AvfeedLogLevel verbosity;
        const char* shown; // null: dropped
    } cases[] = {
        {AV_LOG_ERROR, AVF_LOG_ERR, "<error> "},      {AV_LOG_ERROR, AVF_LOG_CRIT, nullptr},
        {AV_LOG_WARNING, AVF_LOG_WARNING, "<warning> "}, {AV_LOG_INFO, AVF_LOG_NOTICE, nullptr},
        {AV_LOG_INFO, AVF_LOG_INFO, "<info> "},        {AV_LOG_VERBOSE, AVF_LOG_DEBUG, "<debug> "},
        {AV_LOG_DEBUG, AVF_LOG_DEBUG, "<debug> "},     {AV_LOG_TRACE, AVF_LOG_DEBUG, nullptr},
        {AV_LOG_TRACE, AVF_LOG_TRACE, "<trace> "},     {AV_LOG_TRACE + 1, AVF_LOG_TRACE, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ffmpeg);
        set_log_level(c.verbosity);
        const std::string out = ffmpeg_line(c.ffmpeg, "a line\n");
        if (c.shown) {
            EXPECT_NE(out.find(std::string(c.shown) + "a line\n"), std::string::npos) << out;
        } else {
            EXPECT_EQ(out, "");
        }
    }
}

TEST_F(LogTest, FfmpegLinesHideCredentials)
{
    struct Case {
        const char* text;
        const char* shown;
    } cases[] = {
        {"Opening 'http://user:secret@10.0.0.5:8080/live.m3u8' for reading",
         "Opening 'http://***@10.0.0.5:8080/live.m3u8' for reading"},
        {"rtsp://admin:p@ss@cam/live and rtmp://u:v@relay?x=1 lost", "rtsp://***@cam/live and rtmp://***@relay?x=1 lost"},
        {"tcp://host:554@x", "tcp://***@x"},
        {"[tcp @ 0x55d0] Connection to tcp://10.0.0.5:554 failed", "[tcp @ 0x55d0] Connection to tcp://10.0.0.5:554 failed"},
        {"http://host/path@not-credentials", "http://host/path@not-credentials"},
        {"http://user@", "http://***@"},
        {"://", "://"},
        {"request: GET /x HTTP/1.1\r\nAuthorization: Basic dXNlcjpzZWNyZXQ=\r\nHost: 10.0.0.5\r\n",
         "request: GET /x HTTP/1.1\r\nAuthorization: ***\r\nHost: 10.0.0.5\r\n"},
        {"Proxy-Authorization: Digest username=\"u\", response=\"f00\"", "Proxy-Authorization: ***"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(mask_credentials(c.text), c.shown) << c.text;

    set_log_level(AVF_LOG_INFO);
    const std::string out = ffmpeg_line(AV_LOG_INFO, "Opening 'http://user:secret@10.0.0.5/seg1.ts' for reading\n");
    EXPECT_NE(out.find("<info> Opening 'http://***@10.0.0.5/seg1.ts' for reading"), std::string::npos) << out;
    EXPECT_EQ(out.find("secret"), std::string::npos);
}

} // namespace
