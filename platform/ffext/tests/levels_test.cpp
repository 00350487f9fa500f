// Audio levels, rate counters and bitrates.
#include <gtest/gtest.h>

#include <cmath>
#include <thread>
#include <vector>

#include <ffext.h>

namespace {

// One measurement with its expected figures in dB relative to full scale, indexed by channel.
struct LevelCase {
    const char* name;
    std::vector<int16_t> samples; // interleaved stereo
    float rms[2];
    float peak[2];
};

TEST(AudioLevel, MeasuresRmsAndPeakPerChannel)
{
    // Full scale is 32768, so -32768 reads 0 dB and 16384 reads 20 * log10(0.5) = -6.0206. One
    // 32767 in two frames halves the mean square: -3.0103 - 0.000265 = -3.0106 RMS, while the peak
    // keeps just the -0.000265.
    const LevelCase cases[] = {
        {"silence floors", {0, 0, 0, 0}, {AV_AUDIO_LEVEL_FLOOR_DB, AV_AUDIO_LEVEL_FLOOR_DB},
         {AV_AUDIO_LEVEL_FLOOR_DB, AV_AUDIO_LEVEL_FLOOR_DB}},
        {"full-scale square", {-32768, 16384, -32768, -16384}, {0.0f, -6.0206f}, {0.0f, -6.0206f}},
        {"one loud sample", {32767, 0, 0, 0}, {-3.0106f, AV_AUDIO_LEVEL_FLOOR_DB},
         {-0.000265f, AV_AUDIO_LEVEL_FLOOR_DB}},
    };
    for (const auto& c : cases) {
        // The result has a fixed layout whatever the channel count: RMS for channels 0 to 7, then
        // peaks for the same channels from index 8.
        float levels[16];
        // The count is in frames, not samples: four interleaved stereo values make two frames.
        ASSERT_EQ(0, av_audio_level_calc(c.samples.data(), int(c.samples.size() / 2), 2,
                                         AV_AUDIO_LEVEL_S16, levels)) << c.name;
        for (int ch = 0; ch < 2; ++ch) {
            EXPECT_NEAR(c.rms[ch], levels[ch], 0.001) << c.name << " ch " << ch;
            EXPECT_NEAR(c.peak[ch], levels[8 + ch], 0.001) << c.name << " ch " << ch;
        }
        // Slots of channels the input lacks must be set to the floor as well, since this array
        // starts uninitialised.
        for (int ch = 2; ch < 8; ++ch) {
            EXPECT_EQ(AV_AUDIO_LEVEL_FLOOR_DB, levels[ch]);
            EXPECT_EQ(AV_AUDIO_LEVEL_FLOOR_DB, levels[8 + ch]);
        }
        // The logarithm of silence would be minus infinity, so the floor has to replace it before
        // the result is returned.
        for (float v : levels)
            EXPECT_TRUE(std::isfinite(v));
    }
}

TEST(AudioLevel, NoSamplesGiveTheFloorAndBadArgumentsFail)
{
    float levels[16];
    // A null sample pointer is accepted as long as the count is zero; with two frames, below, it
    // is an error.
    EXPECT_EQ(0, av_audio_level_calc(nullptr, 0, 2, 1, levels));
    EXPECT_EQ(AV_AUDIO_LEVEL_FLOOR_DB, levels[0]);
    EXPECT_EQ(AV_AUDIO_LEVEL_FLOOR_DB, levels[9]);

    int16_t s[4] = {1, 2, 3, 4};
    EXPECT_LT(av_audio_level_calc(s, 2, 2, 1, nullptr), 0);
    EXPECT_LT(av_audio_level_calc(s, 2, 0, 1, levels), 0);
    EXPECT_LT(av_audio_level_calc(s, -1, 2, 1, levels), 0);
    EXPECT_LT(av_audio_level_calc(nullptr, 2, 2, 1, levels), 0);
    EXPECT_LT(av_audio_level_calc(s, 2, 2, 0, levels), 0);
}

TEST(AudioLevel, ChannelsBeyondEightAreSkippedNotOverrun)
{
    // Four frames of ten channels, so sample f * 10 + ch belongs to channel ch.
    std::vector<int16_t> s(10 * 4, 0);
    for (int f = 0; f < 4; ++f)
        s[f * 10 + 7] = 16384, s[f * 10 + 9] = 32767; // ch 7 measured, ch 9 not
    // One float more than the call may fill. Without the limit of eight, the peak of channel 8
    // would go to index 8 + 8 = 16 and overwrite the guard.
    float levels[17];
    levels[16] = 42.0f; // guard
    ASSERT_EQ(0, av_audio_level_calc(s.data(), 4, 10, 1, levels));
    EXPECT_NEAR(-6.0206f, levels[7], 0.001);
    EXPECT_EQ(AV_AUDIO_LEVEL_FLOOR_DB, levels[6]);
    EXPECT_EQ(42.0f, levels[16]);
}

TEST(RateCounter, MeasuresTheRateOfTheTicksInTheInterval)
{
    EXPECT_EQ(nullptr, av_rate_counter_alloc(0));
    AVRateCounter* c = av_rate_counter_alloc(150);
    ASSERT_NE(nullptr, c);
    // No ticks yet, so there is no span to divide by and the rate is zero.
    EXPECT_EQ(0.0, av_rate_counter_get_interval(c, 5000000));
    int64_t t0 = 1700000000000000LL;
    // 10 s at 60 fps: more ticks than the ring holds
    for (int i = 0; i < 600; ++i)
        av_rate_counter_add_tick(c, t0 + i * 16667);
    // The ring's 150 ticks span 149 * 16667 us, about 2.5 s of the 5 s asked for. The rate must
    // come from the span actually held; 150 ticks divided by 5 s would read 30.
    EXPECT_NEAR(60.0, av_rate_counter_get_interval(c, 5000000), 0.01);
    // a restarted clock: only ticks after the jump count
    for (int i = 0; i < 26; ++i)
        av_rate_counter_add_tick(c, 1000 + i * 40000);
    // 26 ticks 40000 us apart make 25 gaps in one second. The jump backwards must cut off the
    // older ticks, or the span would mix two clocks.
    EXPECT_NEAR(25.0, av_rate_counter_get_interval(c, 5000000), 0.01);
    // a short interval sees only the latest two ticks
    EXPECT_NEAR(25.0, av_rate_counter_get_interval(c, 40000), 0.01);
    av_rate_counter_destroy(c);
    av_rate_counter_destroy(nullptr);
}

TEST(RateCounter, StalledSourceReadsZero)
{
    AVRateCounter* c = av_rate_counter_alloc(10);
    ASSERT_NE(nullptr, c);
    for (int i = 0; i < 5; ++i)
        av_rate_counter_add_tick(c, i * 1000);
    // Five ticks 1000 us apart: four gaps in 4000 us give 1000 per second.
    EXPECT_NEAR(1000.0, av_rate_counter_get_interval(c, 1000000), 0.01);
    // The tick stamps do not change here, only real time passes. With 20 ms gone and an interval
    // of 10 ms the source counts as stalled, so the rate depends on the wall clock as well as on
    // the stamps.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(0.0, av_rate_counter_get_interval(c, 10000));
    av_rate_counter_destroy(c);
}

TEST(Bitrate, CountsBitsBetweenReadingsAndRestartsOnZero)
{
    AVBitrateState st = {};
    EXPECT_EQ(0, av_calculate_bitrate(&st, 1000000));
    // A size of zero restarts the count at the given time, which makes 1000000 the start of the
    // first measurement.
    av_fix_bitrate(&st, 0, 1000000);
    for (int i = 0; i < 10; ++i)
        av_fix_bitrate(&st, 1000, 1000000 + i * 100000);
    // Ten times 1000 bytes is 80000 bits, over the second from 1000000 to 2000000. Each reading
    // also starts the next measurement.
    EXPECT_EQ(80000, av_calculate_bitrate(&st, 2000000));
    // nothing since the last reading
    EXPECT_EQ(0, av_calculate_bitrate(&st, 3000000));
    av_fix_bitrate(&st, 500, 3500000);
    av_fix_bitrate(&st, 0, 3600000); // restart drops the 500 bytes
    av_fix_bitrate(&st, 250, 3700000);
    // The restart at 3600000 leaves 250 bytes, or 2000 bits, over 0.5 s, which is 4000 bits per
    // second.
    EXPECT_EQ(4000, av_calculate_bitrate(&st, 4100000));
    // a very fast stream saturates instead of wrapping
    av_fix_bitrate(&st, 0, 0 + 5000000);
    // About 6.7 GB in one microsecond: the byte total already exceeds 32 bits, so both the sum and
    // the multiplication need a wider type before the result is capped.
    for (int i = 0; i < 100; ++i)
        av_fix_bitrate(&st, 64 << 20, 5000000);
    EXPECT_EQ(INT32_MAX, av_calculate_bitrate(&st, 5000001));
}

TEST(StreamStatistics, UnavailableCountersAreLeftAlone)
{
    AVFormatContext* s = avformat_alloc_context();
    ASSERT_NE(nullptr, s);
    // The index is checked before the unsupported result is returned, so getting ENOSYS needs a
    // real stream; index 1 below is out of range and gives EINVAL.
    ASSERT_NE(nullptr, avformat_new_stream(s, nullptr));
    // Distinct nonzero values, so a cleared or overwritten field would show.
    AVStreamStatistics stats = {7, 5, 3};
    EXPECT_EQ(AVERROR(ENOSYS), av_get_stream_statistics(s, &stats, 0));
    EXPECT_EQ(7, stats.expected_packets);
    EXPECT_EQ(5, stats.received_packets);
    EXPECT_EQ(3, stats.jitter);
    EXPECT_EQ(AVERROR(EINVAL), av_get_stream_statistics(s, &stats, 1));
    avformat_free_context(s);
}

} // namespace
