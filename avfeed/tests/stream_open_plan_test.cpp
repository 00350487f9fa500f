// Options a stream input is opened with, by the kind of its URL.
#include <gtest/gtest.h>

#include <map>
#include <string>

extern "C" {
#include <libavdevice/avdevice.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

#include "core/options.h"
#include "stream/stream_input.h"
#include "tests/option_words.h"

namespace {

using Dict = std::map<std::string, std::string>;

// Copies the dictionary into a std::map, so a test can look up, count or compare whole sets of
// options without caring about their order. A null dictionary gives an empty map.
Dict to_map(const AVDictionary* d)
{
    Dict out;
    const AVDictionaryEntry* e = nullptr;
    // An empty key with AV_DICT_IGNORE_SUFFIX matches any entry, and passing the previous entry
    // back in moves on to the next one, until null ends the loop.
    while ((e = av_dict_get(d, "", e, AV_DICT_IGNORE_SUFFIX)))
        out[e->key] = e->value;
    return out;
}

// What one planning call gave: its return code, the plan, and a copy of the plan's options that
// outlives the FFmpeg dictionary.
struct Planned {
    int result;
    StreamOpenPlan plan;
    Dict options;
};

// Runs plan_stream_open and takes over the cleanup. The options are copied first and the
// dictionary freed afterwards, whether or not planning succeeded, so tests must read
// Planned::options; plan.options is null by the time they see it.
Planned plan(const char* url)
{
    Planned p{};
    p.result = plan_stream_open(url, &p.plan);
    p.options = to_map(p.plan.options);
    av_dict_free(&p.plan.options);
    return p;
}

class StreamOpenPlanTest : public ::testing::Test {
protected:
    // Options are state shared between tests, so they are reset before and after each one; a flag
    // set by one test would otherwise change the plans of the next.
    void SetUp() override
    {
        // The ALSA and Video4Linux inputs belong to libavdevice, and FFmpeg can find them by name
        // only once they are registered.
        avdevice_register_all();
        reset_options();
    }
    void TearDown() override { reset_options(); }
};

} // namespace

TEST_F(StreamOpenPlanTest, EachNetworkKindMayOnlyOpenItsOwnProtocols)
{
    // In these rows decode_thread and pace are opposites: the three network URLs get a decode
    // thread and no pacing, while the file is paced and has no such thread.
    struct Case {
        const char* url;
        const char* whitelist;
        bool decode_thread;
        bool pace;
    } cases[] = {
        {"http://127.0.0.1:8080/live.ts", "http,https,tls,tcp,crypto", true, false},
        {"rtsp://127.0.0.1/cam", "rtsp,rtp,udp,tcp", true, false},
        {"rtp://127.0.0.1:5004", "rtp,udp", true, false},
        {"file:///srv/clip.ts", "file", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        Planned p = plan(c.url);
        ASSERT_EQ(p.result, 0);
        EXPECT_EQ(p.options["protocol_whitelist"], c.whitelist);
        EXPECT_STREQ(p.plan.url, c.url);
        // With no input format named, FFmpeg is left to detect the container itself.
        EXPECT_EQ(p.plan.input_format, nullptr);
        EXPECT_EQ(p.plan.decode_thread, c.decode_thread);
        EXPECT_EQ(p.plan.pace, c.pace);
    }
}

TEST_F(StreamOpenPlanTest, RtspOptionsUseThisFfmpegsNames)
{
    use_options({"-stimeout", "2500"});
    Planned p = plan("rtsp://127.0.0.1/cam");
    ASSERT_EQ(p.result, 0);
    EXPECT_TRUE(p.plan.rtsp);
    // The option is given as 2500 and reaches FFmpeg multiplied by 1000, as 2500000, because the
    // RTSP timeout counts microseconds.
    EXPECT_EQ(p.options["timeout"], "2500000");
    EXPECT_EQ(p.options["buffer_size"], "262144");
    EXPECT_EQ(p.options["analyzeduration"], "1000");
    // The plan's origin and the one handed to the demuxer must be the same number, so the test
    // compares the two instead of expecting a fixed value.
    EXPECT_EQ(p.options["time_origin"], std::to_string(p.plan.time_origin));
    EXPECT_GT(p.plan.time_origin, 0);
    // Names this FFmpeg would refuse, failing every open.
    EXPECT_EQ(p.options.count("stimeout"), 0u);
    // Absence is tested with count(), since operator[] would insert the missing key and return an
    // empty string.
    EXPECT_EQ(p.options.count("fflags"), 0u);
    EXPECT_EQ(p.options.count("rtsp_flags"), 0u);
    EXPECT_EQ(p.options.count("clock_offset_min"), 0u);

    use_options({"-stimeout", "2500", "-rtsp_prefer_tcp", "-clock_offset", "-300,200"});
    p = plan("rtsp://127.0.0.1/cam");
    EXPECT_EQ(p.options["rtsp_flags"], "prefer_tcp");
    // Both ends of the pair "-300,200" are scaled by 1000 and keep their sign.
    EXPECT_EQ(p.options["clock_offset_min"], "-300000");
    EXPECT_EQ(p.options["clock_offset_max"], "200000");
}

TEST_F(StreamOpenPlanTest, DevicesLoseTheirPrefix)
{
    use_options({"-ar", "44100"});
    Planned alsa = plan("alsa:hw:1,0");
    ASSERT_EQ(alsa.result, 0);
    EXPECT_STREQ(alsa.plan.url, "hw:1,0");
    EXPECT_STREQ(alsa.plan.input_format, "alsa");
    // Comparing the whole map also catches an option too many, which lookups of single keys would
    // miss.
    EXPECT_EQ(alsa.options, (Dict{{"channels", "2"}, {"sample_rate", "44100"}}));
    EXPECT_EQ(alsa.plan.time_origin, 1);
    EXPECT_FALSE(alsa.plan.decode_thread);

    Planned cam = plan("v4l2:/dev/video0");
    ASSERT_EQ(cam.result, 0);
    EXPECT_STREQ(cam.plan.url, "/dev/video0");
    EXPECT_STREQ(cam.plan.input_format, "video4linux2");
    EXPECT_TRUE(cam.plan.v4l2);
    EXPECT_EQ(cam.options, (Dict{{"standard ", "ntsc"},
                                 {"video_size", "640x480"},
                                 {"read_timeout", "1000"},
                                 {"ts", "abs"}}));
    EXPECT_EQ(cam.plan.time_origin, 1);
    EXPECT_FALSE(cam.plan.decode_thread);

    // With the device's timestamps ignored, wall-clock stamping is expected, and the requested
    // size replaces the 640x480 seen above.
    use_options({"-v4l2_ignore_device_ts", "-camera_resolution", "1280x720"});
    cam = plan("v4l2:/dev/video0");
    EXPECT_EQ(cam.options["use_wallclock_as_timestamps"], "1");
    EXPECT_EQ(cam.options["video_size"], "1280x720");
}

TEST_F(StreamOpenPlanTest, BadRequestsFailCleanly)
{
    // No device path at all.
    Planned p = plan("v4l2:");
    EXPECT_EQ(p.result, AVERROR(EINVAL));
    EXPECT_TRUE(p.options.empty());
    // Text after the prefix that is no path gets the same error as no text.
    p = plan("v4l2:camera");
    EXPECT_EQ(p.result, AVERROR(EINVAL));
    // A URL too long for the working copy is refused, not cut.
    p = plan(("http://127.0.0.1/" + std::string(300, 'a')).c_str());
    EXPECT_EQ(p.result, AVERROR(EINVAL));

    // A mode is asked for but the camera is not there.
    use_options({"-camera_fps", "30"});
    p = plan("v4l2:/dev/video-absent-for-test");
    // Failures come in two kinds: a malformed URL gives the negative AVERROR(EINVAL), while a
    // well-formed request that cannot be met gives 1. Callers testing only for negative results
    // would miss the second.
    EXPECT_EQ(p.result, 1);
    EXPECT_TRUE(p.options.empty());
}

TEST_F(StreamOpenPlanTest, ForcedFormat)
{
    use_options({"-force-in-format", "mpegts"});
    Planned p = plan("http://127.0.0.1/live");
    EXPECT_EQ(p.result, 0);
    EXPECT_STREQ(p.plan.input_format, "mpegts");

    p = plan("v4l2:/dev/video0");
    EXPECT_EQ(p.result, 1); // conflicts with video4linux2
    EXPECT_TRUE(p.options.empty());

    use_options({"-force-in-format", "no-such-format"});
    p = plan("http://127.0.0.1/live");
    // An unknown format name does not fail the plan; the format stays null, as for a plain URL.
    EXPECT_EQ(p.result, 0);
    EXPECT_EQ(p.plan.input_format, nullptr);
}
