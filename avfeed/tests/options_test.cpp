// The command line: values, repetitions, output names and refusals.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/avfeed_log.h"
#include "core/options.h"

namespace {

struct Parsed {
    std::string err;
    std::string out;
};

Parsed parse(std::vector<std::string> words)
{
    reset_options();
    words.insert(words.begin(), "avfeed");
    std::vector<char*> argv;
    for (auto& w : words)
        argv.push_back(&w[0]);
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    parse_options(int(argv.size()), argv.data(), avfeed_options, set_output_channel);
    Parsed p;
    p.out = testing::internal::GetCapturedStdout();
    p.err = testing::internal::GetCapturedStderr();
    return p;
}

class OptionsTest : public ::testing::Test {
protected:
    void TearDown() override { reset_options(); }
};

TEST_F(OptionsTest, ListedValuesByNumberOrName)
{
    struct Case {
        const char* option;
        const char* value;
        int expected;
    } cases[] = {
        {"-vr", "r90", 1}, {"-vr", "R90", 1}, {"-vr", "1", 1}, {"-vr", "1/x", 1}, {"-vr", "r270", 3},
        {"-v", "trace", 8}, {"-v", "0", 0},   {"-v", "ERR", 3}, {"-hw_dec", "auto", -1}, {"-hw_dec", "2", 1},
    };
    for (const Case& c : cases) {
        Parsed p = parse({c.option, c.value, "shm://x"});
        EXPECT_EQ(options().option_error, 0) << c.option << " " << c.value << ": " << p.err;
        int got = std::string(c.option) == "-vr" ? int(options().video_rotation)
                  : std::string(c.option) == "-v" ? int(options().verbose_level)
                                                  : options().hw_dec;
        EXPECT_EQ(got, c.expected) << c.option << " " << c.value;
    }
}

TEST_F(OptionsTest, ListedValueOutOfRangeNamesTheChoices)
{
    Parsed p = parse({"-vr", "4", "shm://x"});
    EXPECT_EQ(options().option_error, 1);
    EXPECT_EQ(p.err, "video_rotation can have value 1...3 or");
    EXPECT_EQ(p.out, " r0,r90,r180,r270\n");
    EXPECT_EQ(options().video_rotation, 0u);

    p = parse({"-v", "9", "shm://x"});
    EXPECT_EQ(options().option_error, 1);
    EXPECT_EQ(p.err, "verbose_level can have value 1...8 or");
}

TEST_F(OptionsTest, OverlongListedValueIsRefusedNotCut)
{
    // Cut to 127 characters this would still read as "r90".
    std::string value = "r90/" + std::string(130, 'x');
    Parsed p = parse({"-vr", value, "shm://x"});
    EXPECT_EQ(options().option_error, 1);
    EXPECT_NE(p.err.find("Argument video_rotation has very long parameter"), std::string::npos);
    EXPECT_EQ(options().video_rotation, 0u);
}

TEST_F(OptionsTest, RepeatedOptionIsAnError)
{
    Parsed p = parse({"-i", "fake:radar", "-i", "fake:black", "shm://x"});
    EXPECT_EQ(options().option_error, 1);
    EXPECT_EQ(p.err, "Only one frame source url can be specified\n");
    EXPECT_STREQ(options().input_url, "fake:radar");

    // -vdelay has no seen counter: the last one counts.
    p = parse({"-vdelay", "10", "-vdelay", "-40", "shm://x"});
    EXPECT_EQ(options().option_error, 0);
    EXPECT_EQ(options().video_delay, -40000);
}

TEST_F(OptionsTest, CountedValues)
{
    struct Case {
        std::vector<std::string> words;
        int error;
        const char* message;
    } cases[] = {
        {{"-vs", "40"}, 0, ""},
        {{"-vs", "60"}, 1, "Value of avfd_video_out_size can be from 2 to 40\n"},
        {{"-lct", "abc"}, 1, "Unable to parse value 'abc' of field timeout\n"},
        {{"-audio_threshold", "1000000"}, 0, ""},
        {{"-ar", "0"}, 1, "Value of avfd_audio_sample_rate can be from 1 to 48000\n"},
    };
    for (auto& c : cases) {
        c.words.push_back("shm://x");
        Parsed p = parse(c.words);
        EXPECT_EQ(options().option_error, c.error) << c.words[0];
        EXPECT_EQ(p.err, c.message) << c.words[0];
    }
    parse({"-vs", "40", "-audio_threshold", "7", "shm://x"});
    EXPECT_EQ(options().video_out_size, 40u);
    EXPECT_EQ(options().audio_threshold, 7u);
}

TEST_F(OptionsTest, PairsAndSizes)
{
    Parsed p = parse({"-realtime_offset", "-2000,2000", "-clock_offset", "-5,7", "-camera_resolution", "1280x720",
                      "-camera_fps", "30000/1001", "-max_frame_size", "1920x1080", "-force-in-format", "mpegts",
                      "shm://x"});
    EXPECT_EQ(options().option_error, 0) << p.err;
    EXPECT_EQ(options().realtime_offset_min, -2000000);
    EXPECT_EQ(options().realtime_offset_max, 2000000);
    EXPECT_EQ(options().clock_offset_min, -5);
    EXPECT_EQ(options().clock_offset_max, 7);
    EXPECT_EQ(options().camera_width, 1280);
    EXPECT_EQ(options().camera_height, 720);
    EXPECT_EQ(options().camera_fps.num, 30000);
    EXPECT_EQ(options().camera_fps.den, 1001);
    EXPECT_EQ(options().max_frame_width, 1920);
    EXPECT_STREQ(options().force_in_format, "mpegts");
    EXPECT_STREQ(options().channel_name, "x");

    parse({"-realtime_offset", "5", "shm://x"});
    EXPECT_EQ(options().option_error, 1);
}

TEST_F(OptionsTest, DelaysAndOffsetsStayWithinADay)
{
    struct Case {
        std::vector<std::string> words;
        int error;
    } cases[] = {
        {{"-vdelay", "86400000", "-adelay", "-86400000"}, 0},
        {{"-vdelay", "86400001"}, 1},
        {{"-adelay", "-9223372036854775807"}, 1},           // x1000 would overflow
        {{"-vdelay", "99999999999999999999999"}, 1},        // beyond 64 bits
        {{"-realtime_offset", "-86400000,86400000"}, 0},
        {{"-realtime_offset", "0,9223372036854775807"}, 1},
        {{"-clock_offset", "-9223372036854775808,0"}, 1},
        {{"-clock_offset", "5,x"}, 1},
    };
    for (auto& c : cases) {
        c.words.push_back("shm://x");
        Parsed p = parse(c.words);
        EXPECT_EQ(options().option_error, c.error) << c.words[0] << " " << c.words[1] << ": " << p.err;
        if (c.error && c.words[1] != "5,x") {
            EXPECT_NE(p.err.find("must be from -86400000 to 86400000 (ms)"), std::string::npos) << p.err;
        }
    }
    parse({"-vdelay", "86400000", "-adelay", "-86400000", "-realtime_offset", "-86400000,86400000", "shm://x"});
    EXPECT_EQ(options().video_delay, 86400000000);
    EXPECT_EQ(options().audio_delay, -86400000000);
    EXPECT_EQ(options().realtime_offset_min, -86400000000);
    EXPECT_EQ(options().realtime_offset_max, 86400000000);
}

TEST_F(OptionsTest, OutputChannel)
{
    struct Case {
        const char* word;
        const char* channel; // null: refused
    } cases[] = {
        {"shm://cam", "cam"},
        {"SHM://cam", "cam"},
        {"shm://", nullptr},
        {"udp://x", nullptr},
        {"shm://..", nullptr},
        {"shm://.", nullptr},
        {"shm://a/b", nullptr},
    };
    for (const Case& c : cases) {
        parse({c.word});
        if (c.channel) {
            EXPECT_EQ(options().option_error, 0) << c.word;
            EXPECT_STREQ(options().channel_name, c.channel);
        } else {
            EXPECT_EQ(options().option_error, 1) << c.word;
            EXPECT_EQ(options().channel_name, nullptr) << c.word;
        }
    }
    Parsed p = parse({"shm://"});
    EXPECT_EQ(p.err, "Wrong output_name as name of shared memory, there is no basename in 'shm://'\n");
    p = parse({"shm://" + std::string(200, 'n')});
    EXPECT_EQ(options().option_error, 1);
}

TEST_F(OptionsTest, DoubleDashMakesLaterWordsPositional)
{
    Parsed p = parse({"--", "-x"});
    EXPECT_EQ(options().option_error, 1);
    EXPECT_EQ(p.err, "Only shared memory can be in avfeed as output, f.e. shm://output_name\n");
}

TEST_F(OptionsTest, InstanceNameMustBeSafe)
{
    for (const char* bad : {"", ".", "..", "a/b", "../x"}) {
        parse({"-in", bad, "shm://x"});
        EXPECT_EQ(options().option_error, 1) << bad;
        EXPECT_EQ(options().instance_name, nullptr) << bad;
    }
    parse({"-in", "cam.1", "shm://x"});
    EXPECT_EQ(options().option_error, 0);
    EXPECT_STREQ(options().instance_name, "cam.1");
}

TEST(OptionsDeathTest, ParserEndsTheProgram)
{
    auto run = [](std::vector<std::string> words) {
        words.insert(words.begin(), "avfeed");
        std::vector<char*> argv;
        for (auto& w : words)
            argv.push_back(&w[0]);
        parse_options(int(argv.size()), argv.data(), avfeed_options, set_output_channel);
        exit(7);
    };
    EXPECT_EXIT(run({"-bogus"}), ::testing::ExitedWithCode(1), "avfeed: unrecognized option '-bogus'");
    EXPECT_EXIT(run({"shm://x", "-i"}), ::testing::ExitedWithCode(1), "avfeed: missing argument for option '-i'");
    EXPECT_EXIT(run({"-h", "-bogus"}), ::testing::ExitedWithCode(0), "");
}

TEST(MaskedUrl, HidesCredentialsOnly)
{
    struct Case {
        const char* url;
        const char* shown;
    } cases[] = {
        {"rtsp://admin:secret@10.0.0.5:554/live", "rtsp://***@10.0.0.5:554/live"},
        {"rtsp://10.0.0.5/live@x", "rtsp://10.0.0.5/live@x"},
        {"http://user@host/a", "http://***@host/a"},
        {"net:user:pw@10.0.0.5", "net:***@10.0.0.5"},
        {"fake:radar", "fake:radar"},
        {"/dev/video0", "/dev/video0"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(masked_url(c.url), c.shown);
}

} // namespace
