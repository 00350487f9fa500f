/*
 * Feeds constant or sine-wave buffers through one Resampler per test and checks sample counts,
 * values and the reported delay. The resampler carries state between calls: samples held back by
 * its filter, and a context that lasts until the parameters or the channel mapping change. Because
 * of that, the order of calls within a test matters, and later expectations depend on earlier
 * conversions.
 */
#include <mmffmpeg/resampler.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

extern "C" {
#include <libavutil/channel_layout.h>
}

using mmffmpeg::AudioBuffer;
using mmffmpeg::Resampler;

namespace {

// Interleaved 16-bit stereo with constant left and right values.
AudioBuffer stereoS16(int rate, size_t samples, int16_t left, int16_t right)
{
    AudioBuffer buffer(AV_CH_LAYOUT_STEREO, AV_SAMPLE_FMT_S16);
    buffer.setSampleRate(rate);
    buffer.resize(samples);
    // One value per channel, left first, written at sample index i.
    for (size_t i = 0; i < samples; ++i)
        buffer.setSample_s16({left, right}, i);
    return buffer;
}

// A 1 kHz tone, mono float planar.
AudioBuffer toneFltp(int rate, size_t samples)
{
    // With a single channel the planar format has just one plane, so the samples can be written as
    // one contiguous float array.
    AudioBuffer buffer(AV_CH_LAYOUT_MONO, AV_SAMPLE_FMT_FLTP);
    buffer.setSampleRate(rate);
    buffer.resize(samples);
    float* data = reinterpret_cast<float*>(buffer.getPointersToPlanes()[0]);
    for (size_t i = 0; i < samples; ++i)
        data[i] = float(0.5 * std::sin(2 * M_PI * 1000.0 * double(i) / rate));
    return buffer;
}

} // namespace

TEST(Resampler, ConvertsRateLayoutAndFormat)
{
    Resampler resampler;
    // Before the first conversion the delay is zero, already expressed in microseconds.
    EXPECT_EQ(resampler.getDelay().value(), 0);
    EXPECT_EQ(resampler.getDelay().timeBase(), mmffmpeg::Timebase(1, 1000000));
    resampler.setCompensation(10, 100); // no context yet: nothing happens

    // 4800 samples at 48 kHz last 100 ms, which is 2400 samples at 24 kHz. Equal channels make the
    // expected downmix easy to compute.
    AudioBuffer in = stereoS16(48000, 4800, 8000, 8000);
    AudioBuffer out = resampler.resample(in, 24000, AV_CH_LAYOUT_MONO, AV_SAMPLE_FMT_FLTP);
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.sampleRate(), 24000);
    EXPECT_EQ(out.channelLayout(), uint64_t(AV_CH_LAYOUT_MONO));
    EXPECT_EQ(out.sampleFormat(), AV_SAMPLE_FMT_FLTP);
    // Half the samples, less what the filter holds back.
    EXPECT_LE(out.numberOfSamples(), 2400u);
    EXPECT_GT(out.numberOfSamples(), 2300u);
    // The samples missing from the output are still inside the resampler and count as delay.
    EXPECT_GT(resampler.getDelay().value(), 0);
    // The sample checked is in the middle, away from the filter's start. 8000 / 32768 is about
    // 0.244, and times 1.414 gives about 0.345.
    const float* mono = reinterpret_cast<const float*>(out.getPointersToPlanes()[0]);
    // FFmpeg's stereo downmix: (L + R) at -3 dB.
    EXPECT_NEAR(mono[out.numberOfSamples() / 2], 2 * M_SQRT1_2 * 8000.0 / 32768.0, 0.01);
}

TEST(Resampler, KeepsContextWhileParametersStay)
{
    Resampler resampler;
    AudioBuffer a = toneFltp(48000, 960);
    // 960 samples at 48 kHz would make 480 at 24 kHz, but the filter keeps some back on the first
    // call.
    AudioBuffer first = resampler.resample(a, 24000, AV_CH_LAYOUT_MONO, AV_SAMPLE_FMT_FLTP);
    AudioBuffer second = resampler.resample(a, 24000, AV_CH_LAYOUT_MONO, AV_SAMPLE_FMT_FLTP);
    // The samples held back by the first call come out with the second.
    EXPECT_LT(first.numberOfSamples(), 480u);
    EXPECT_GT(second.numberOfSamples(), first.numberOfSamples());

    // Only the input rate changes: a fresh context, now without rate change.
    AudioBuffer b = toneFltp(24000, 960);
    // With equal rates there is nothing to filter: 960 samples go in, 960 come out and no delay
    // remains. Leftovers from the earlier context would raise the count.
    AudioBuffer third = resampler.resample(b, 24000, AV_CH_LAYOUT_MONO, AV_SAMPLE_FMT_FLTP);
    EXPECT_EQ(third.numberOfSamples(), 960u);
    EXPECT_EQ(resampler.getDelay().value(), 0);
}

TEST(Resampler, ChannelMappingSwapsChannels)
{
    Resampler resampler;
    // Position in the list is the output channel and the name is its source, so output left takes
    // FR and output right takes FL.
    resampler.setChannelMapping("FR|FL");
    AudioBuffer in = stereoS16(48000, 256, 1000, -2000);
    AudioBuffer out = resampler.remap(in);
    ASSERT_FALSE(out.empty());
    EXPECT_TRUE(out.isCompatibleWithBuffer(in));
    // Sample 100 is read next, so a shorter buffer has to end the test here.
    ASSERT_EQ(out.numberOfSamples(), 256u);
    EXPECT_EQ(out.getSample_s16(100), (std::vector<int16_t>{-2000, 1000}));

    // A new mapping drops the context and the former map.
    resampler.setChannelMapping("FL|FR");
    // Had the old swap survived, this would still return -2000 first.
    out = resampler.remap(in);
    EXPECT_EQ(out.getSample_s16(100), (std::vector<int16_t>{1000, -2000}));
}

TEST(Resampler, ChannelMappingLimit)
{
    Resampler resampler;
    EXPECT_NO_THROW(resampler.setChannelMapping("FL|FR|FC|LFE|BL|BR|SL|SR"));
    try {
        // Eight names were accepted above; the ninth crosses the limit, even though it repeats a
        // channel already listed.
        resampler.setChannelMapping("FL|FR|FC|LFE|BL|BR|SL|SR|FL");
        FAIL() << "nine names accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Too many channels in channel map");
    }
    // Still usable, with no map left.
    AudioBuffer in = stereoS16(48000, 64, 7, 9);
    EXPECT_EQ(resampler.remap(in).getSample_s16(10), (std::vector<int16_t>{7, 9}));
}

TEST(Resampler, UnusableInputGivesEmptyBuffer)
{
    Resampler resampler;
    EXPECT_TRUE(resampler.resample(AudioBuffer(), 48000, AV_CH_LAYOUT_STEREO, AV_SAMPLE_FMT_S16).empty());
    // Layout, format and samples are present; only the sample rate is left unset.
    AudioBuffer noRate(AV_CH_LAYOUT_STEREO, AV_SAMPLE_FMT_S16);
    noRate.resize(16);
    EXPECT_TRUE(resampler.resample(noRate, 48000, AV_CH_LAYOUT_STEREO, AV_SAMPLE_FMT_S16).empty());
    // Neither rejected call left samples waiting inside.
    EXPECT_EQ(resampler.getDelay().value(), 0);
}
