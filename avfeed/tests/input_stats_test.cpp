// Status-board keys of the input statistics (board root from SYSINFO_PROFILE).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include <jansson.h>
#include <sysinfo.h>

#include "core/input_stats.h"
#include "supervisor/supervision_stats.h"

namespace {

std::string read_key(const std::string& key)
{
    char* v = sysinfo_get_string(key.c_str(), nullptr);
    std::string s = v ? v : "<none>";
    free(v);
    return s;
}

// Number of "audio/0/levels" writes, seen as changes of a marker value.
struct LevelsProbe {
    explicit LevelsProbe(std::string prefix) : key(prefix + "audio/0/levels") {}
    // Each call reads the key and then overwrites it with the marker, so it answers for the time
    // since the last call and destroys the value. A missing key also counts as written.
    bool written()
    {
        std::string v = read_key(key);
        sysinfo_set_string(key.c_str(), "marker");
        return v != "marker";
    }
    std::string key;
};

TEST(InputStats, KeysAppearAndTheSubtreeGoes)
{
    InputStats* s = InputStats::create("cam1");
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s->prefix(), "inputs/cam1/");
    s->set_state(INPUT_STATE_UP, nullptr);
    EXPECT_EQ(read_key("inputs/cam1/state"), "up");
    s->set_state(INPUT_STATE_ERROR, "failed");
    EXPECT_EQ(read_key("inputs/cam1/state"), "error: failed");
    // An empty message drops the colon too, leaving the bare word.
    s->set_state(INPUT_STATE_ERROR, "");
    EXPECT_EQ(read_key("inputs/cam1/state"), "error");

    s->video_present();
    s->set_resolution(1920, 1080);
    s->set_fps(24.9876);
    // Given in thousandths: 59940 is shown as 59.9.
    s->set_refresh(59940);
    s->set_interlaced(2);
    s->set_audio_stream("aac", 48000, "stereo");
    s->set_clock_sync(0x100, -12);
    EXPECT_EQ(read_key("inputs/cam1/video/0/resolution"), "1920x1080");
    EXPECT_EQ(read_key("inputs/cam1/video/0/fps"), "24.988");
    EXPECT_EQ(read_key("inputs/cam1/video/0/vrr"), "59.9");
    EXPECT_EQ(read_key("inputs/cam1/video/0/interlaced"), "2");
    EXPECT_EQ(read_key("inputs/cam1/audio/0/sample_rate"), "48000");
    EXPECT_EQ(read_key("inputs/cam1/clock_sync"), "false"); // only the low byte counts
    EXPECT_EQ(read_key("inputs/cam1/clock_offset"), "-12");

    s->video_absent();
    EXPECT_EQ(read_key("inputs/cam1/video/0/resolution"), "<none>");
    EXPECT_EQ(read_key("inputs/cam1/video/0/vrr"), "<none>");
    s->destroy();
    EXPECT_EQ(read_key("inputs/cam1/state"), "<none>");
    EXPECT_EQ(read_key("inputs/cam1/clock_offset"), "<none>");
}

TEST(InputStats, PrefixLimitAndLongestKey)
{
    EXPECT_EQ(InputStats::create(nullptr), nullptr);
    // One character over the limit of 240 is refused, as is a null name.
    EXPECT_EQ(InputStats::create(std::string(241, 'n').c_str()), nullptr);

    // The longest accepted name: keys are built whole (the board refuses paths
    // that long, so nothing may appear under a cut name either).
    const std::string name(240, 'm');
    InputStats* s = InputStats::create(name.c_str());
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(std::string(s->prefix()), "inputs/" + name + "/");
    s->set_audio_stream("pcm_s16le", 44100, "stereo");
    const std::string key = "inputs/" + name + "/audio/0/channel_layout";
    // The whole key has 270 characters; its first 254 end right after "audio/", where a key cut to
    // that length would have landed.
    EXPECT_EQ(read_key(key.substr(0, 254)), "<none>");
    s->destroy();
}

TEST(InputStats, LevelsEvery200ms)
{
    InputStats* s = InputStats::create("levels");
    ASSERT_NE(s, nullptr);
    LevelsProbe probe(s->prefix());
    s->audio_present();
    EXPECT_TRUE(probe.written()); // the empty measurement for two channels

    std::vector<int16_t> block(2 * 20000, 0);
    // A large block with nothing collected: its last 9600 frames count.
    for (size_t i = 2 * (20000 - 9600); i < block.size(); i += 2)
        block[i] = 16384; // left channel at -6 dBFS, right silent
    s->add_audio_samples(block.data(), 20000, 48000, 2);
    ASSERT_TRUE(probe.written());
    // The probe has just replaced the levels with its marker, so a second block is needed to have
    // a value to parse.
    s->add_audio_samples(block.data(), 20000, 48000, 2);
    json_error_t err;
    json_t* levels = json_loads(read_key(probe.key).c_str(), 0, &err);
    ASSERT_NE(levels, nullptr) << read_key(probe.key);
    json_t* rms = json_object_get(levels, "rms");
    json_t* peak = json_object_get(levels, "peak");
    ASSERT_EQ(json_array_size(rms), 2u);
    ASSERT_EQ(json_array_size(peak), 2u);
    EXPECT_NEAR(json_real_value(json_array_get(peak, 0)), 20 * std::log10(0.5), 0.1);
    EXPECT_NEAR(json_real_value(json_array_get(rms, 0)), 20 * std::log10(0.5), 0.1);
    // Silence has no finite level in dB, so the right channel is expected at a floor of -99 or
    // below.
    EXPECT_LE(json_real_value(json_array_get(peak, 1)), -99.0);
    json_decref(levels);
    // Called for its side effect: it plants the marker for the next check.
    probe.written();

    // Small blocks are collected up to 9600 frames.
    s->add_audio_samples(block.data(), 9599, 48000, 2);
    EXPECT_FALSE(probe.written());
    s->add_audio_samples(block.data(), 1, 48000, 2);
    EXPECT_TRUE(probe.written());

    // After the audio keys went, samples start a fresh window.
    s->audio_absent();
    EXPECT_EQ(read_key(probe.key), "<none>");
    // The key is gone and would count as written, so the marker is set first.
    probe.written();
    s->add_audio_samples(block.data(), 100, 48000, 2);
    EXPECT_FALSE(probe.written());
    s->destroy();
}

// The history holds the last three totals, the current one included, and the window is the current
// total minus the oldest. At 300 it holds 100, 200 and 300, giving 200 expected and 290 - 98 = 192
// received. A total that falls, 400 to 50, clears the history, so differences never turn negative.
// Jitter is passed through as given.
TEST(RtpHistory, SlidingWindowAndRestart)
{
    RtpHistory* h = rtp_history_create(3);
    ASSERT_NE(h, nullptr);
    struct Step {
        int64_t expected, received;
        int64_t window_expected, window_received;
    } steps[] = {
        {100, 98, 100, 98},  // oldest entries are zero: totals so far
        {200, 190, 200, 190},
        {300, 290, 200, 192}, // now measured against the oldest of three
        {400, 380, 200, 190},
        {50, 50, 50, 50},     // the counters restarted
        {150, 140, 150, 140},
    };
    for (const Step& st : steps) {
        RtpCounters cur{st.expected, st.received, 7};
        RtpCounters* r = rtp_history_window(h, &cur);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->expected_packets, st.window_expected) << st.expected;
        EXPECT_EQ(r->received_packets, st.window_received) << st.expected;
        EXPECT_EQ(r->jitter, 7);
        // The caller owns each result; the history itself needs its own release function.
        free(r);
    }
    rtp_history_free(h);
}

TEST(InputStats, RtpStatisticsText)
{
    InputStats* s = InputStats::create("rtp");
    ASSERT_NE(s, nullptr);
    RtpCounters r{100, 98, 3};
    s->set_video_statistics(&r);
    json_error_t err;
    json_t* o = json_loads(read_key("inputs/rtp/video/0/statistics").c_str(), 0, &err);
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(json_integer_value(json_object_get(o, "rtp_packet_expected")), 100);
    EXPECT_EQ(json_integer_value(json_object_get(o, "rtp_packet_received")), 98);
    EXPECT_EQ(json_integer_value(json_object_get(o, "rtp_jitter")), 3);
    // Two of 100 packets are missing, hence 0.02.
    EXPECT_NEAR(json_real_value(json_object_get(o, "rtp_packet_loss_ratio")), 0.02, 1e-9);
    json_decref(o);
    // With nothing expected the ratio would divide by zero; it must be written as 0.0.
    RtpCounters none{0, 0, 0};
    s->set_audio_statistics(&none);
    EXPECT_NE(read_key("inputs/rtp/audio/0/statistics").find("\"rtp_packet_loss_ratio\":0.0"), std::string::npos);
    s->destroy();
}

TEST(InputStats, InertObjectWritesNothing)
{
    // No statistics object was installed, so this one has a null prefix. Were that taken as an
    // empty prefix, the state would appear under the bare key "state".
    InputStats& s = input_stats();
    EXPECT_EQ(s.prefix(), nullptr);
    s.set_state(INPUT_STATE_UP, nullptr);
    s.add_audio_samples(nullptr, 0, 48000, 2);
    EXPECT_EQ(read_key("state"), "<none>");
}

} // namespace
