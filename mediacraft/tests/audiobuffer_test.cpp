/*
 * Tests AudioBuffer: how it sizes and lays out planes, converts loaded samples, checks indices,
 * exchanges data with AVFrame and describes itself. Each test builds its own buffers, usually by
 * giving a layout and format, calling resize to get storage, and then reading or writing through
 * plane pointers or the s16 accessors. Frames are held by an owning pointer, so they are released
 * even when an assertion ends a test early. Expected sizes and durations are literal numbers that
 * follow from sample count, sample width, channel count and rate.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <unistd.h>

#include <mmffmpeg/detail/ffhandle.h>
#include <mmffmpeg/audiobuffer.h>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
}

using mmffmpeg::AudioBuffer;

namespace {

using FramePtr = mmffmpeg::detail::FFPtr<AVFrame>;

} // namespace

// Planar formats have one plane per channel and interleaved ones a single plane for all channels.
// With 1024 samples, 5.1 in S16P needs 1024 * 2 = 2048 bytes in each of six planes, while 5.1 in
// FLT needs 1024 * 6 * 4 = 24576 bytes in one.
TEST(AudioBuffer, PlaneLayouts)
{
    struct Case {
        uint64_t layout;
        AVSampleFormat format;
        size_t planes;
        uint64_t bytesPerPlaneAt1024;
    } cases[] = {
        {AV_CH_LAYOUT_STEREO, AV_SAMPLE_FMT_FLTP, 2, 4096},
        {AV_CH_LAYOUT_STEREO, AV_SAMPLE_FMT_S16, 1, 4096},
        {AV_CH_LAYOUT_MONO, AV_SAMPLE_FMT_FLTP, 1, 4096},
        {AV_CH_LAYOUT_5POINT1, AV_SAMPLE_FMT_S16P, 6, 2048},
        {AV_CH_LAYOUT_5POINT1, AV_SAMPLE_FMT_FLT, 1, 24576},
    };
    for (const Case& c : cases) {
        AudioBuffer b(c.layout, c.format);
        SCOPED_TRACE(av_get_sample_fmt_name(c.format));
        EXPECT_FALSE(b.empty());
        EXPECT_EQ(b.numberOfPlanes(), c.planes);
        b.resize(1024);
        EXPECT_EQ(b.numberOfSamples(), 1024u);
        ASSERT_EQ(b.getPointersToPlanes().size(), c.planes);
        EXPECT_EQ(b.getNeededBufferSize(1024), c.bytesPerPlaneAt1024 * c.planes);
        for (const uint8_t* p : b.getPointersToPlanes())
            EXPECT_NE(p, nullptr);
    }
}

TEST(AudioBuffer, UnsizableLayoutsThrowTheirText)
{
    // Construction accepts a layout without channels; the error comes when a size has to be
    // computed.
    AudioBuffer noChannels(0, AV_SAMPLE_FMT_S16);
    try {
        noChannels.resize(10);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        // Sample format 1 is the numeric value of AV_SAMPLE_FMT_S16.
        EXPECT_STREQ(e.what(), "Could not get buffer size for audio layout 0, sample format 1, samples 10");
    }
    AudioBuffer noFormat(AV_CH_LAYOUT_STEREO, AV_SAMPLE_FMT_NONE);
    EXPECT_THROW(noFormat.getNeededBufferSize(1), std::runtime_error);
    // Zero samples are a valid, empty block.
    AudioBuffer stereo(AV_CH_LAYOUT_STEREO, AV_SAMPLE_FMT_S16);
    EXPECT_EQ(stereo.getNeededBufferSize(0), 0u);
    stereo.resize(0);
    EXPECT_EQ(stereo.numberOfSamples(), 0u);
}

TEST(AudioBuffer, DurationAndCompatibility)
{
    AudioBuffer b(AV_CH_LAYOUT_STEREO, AV_SAMPLE_FMT_FLTP);
    b.setSampleRate(48000);
    b.resize(1024);
    // 1024 / 48000 s is 21333.3 microseconds, and the fraction is dropped.
    EXPECT_EQ(b.duration().value(), 21333);
    EXPECT_EQ(b.duration().timeBase(), mmffmpeg::Timebase(1, 1000000));
    // With neither a rate nor samples set, the duration is 0 and not an error.
    EXPECT_EQ(AudioBuffer(AV_CH_LAYOUT_STEREO, AV_SAMPLE_FMT_S16).duration().value(), 0);

    AudioBuffer same(AV_CH_LAYOUT_STEREO, AV_SAMPLE_FMT_FLTP);
    same.setSampleRate(48000);
    // One buffer holds 1024 samples and the other none, so the sample count plays no part in
    // compatibility.
    EXPECT_TRUE(b.isCompatibleWithBuffer(same));
    same.setSampleRate(44100);
    EXPECT_FALSE(b.isCompatibleWithBuffer(same));
    EXPECT_FALSE(b.isCompatibleWithBuffer(AudioBuffer(AV_CH_LAYOUT_MONO, AV_SAMPLE_FMT_FLTP)));
}

// The 16-bit input is one channel that is repeated in all channels. For float formats it is
// divided by 32768, so 16384 becomes 0.5 and -32768 becomes -1.0; S16 keeps the values as they
// are.
TEST(AudioBuffer, LoadSamplesIntoEveryChannel)
{
    AudioBuffer fltp(AV_CH_LAYOUT_STEREO, AV_SAMPLE_FMT_FLTP);
    fltp.loadSamples({16384, -32768});
    ASSERT_EQ(fltp.numberOfSamples(), 2u);
    for (const uint8_t* plane : fltp.getPointersToPlanes()) {
        const float* f = reinterpret_cast<const float*>(plane);
        EXPECT_FLOAT_EQ(f[0], 0.5f);
        EXPECT_FLOAT_EQ(f[1], -1.0f);
    }

    AudioBuffer s16(AV_CH_LAYOUT_STEREO, AV_SAMPLE_FMT_S16);
    s16.loadSamples({16384, 5});
    EXPECT_EQ(s16.getSample_s16(0), (std::vector<int16_t>{16384, 16384}));
    EXPECT_EQ(s16.getSample_s16(1), (std::vector<int16_t>{5, 5}));
}

TEST(AudioBuffer, SampleAccessIsChecked)
{
    AudioBuffer stereo(AV_CH_LAYOUT_STEREO, AV_SAMPLE_FMT_S16);
    stereo.resize(4);
    // Index 3 is the last of four samples; index 4 below is the first that must be refused.
    stereo.setSample_s16({1, -1}, 3);
    EXPECT_EQ(stereo.getSample_s16(3), (std::vector<int16_t>{1, -1}));
    EXPECT_THROW(stereo.setSample_s16({1, 2}, 4), std::out_of_range);
    EXPECT_THROW(stereo.getSample_s16(4), std::out_of_range);

    AudioBuffer mono(AV_CH_LAYOUT_MONO, AV_SAMPLE_FMT_S16);
    mono.resize(2);
    mono.setSample_s16({42}, 1);
    EXPECT_EQ(mono.getSample_s16(1), (std::vector<int16_t>{42}));

    AudioBuffer empty;
    EXPECT_THROW(empty.getSample_s16(0), std::out_of_range);
    EXPECT_THROW(empty.setSample_s16({0}, 0), std::out_of_range);
}

TEST(AudioBuffer, LoadAVFrameKeepsChannelsApart)
{
    FramePtr frame(av_frame_alloc());
    // av_frame_get_buffer derives the allocation from format, sample count and channel layout, so
    // these must be set before it is called.
    frame->format = AV_SAMPLE_FMT_FLTP;
    frame->sample_rate = 44100;
    frame->nb_samples = 3;
    av_channel_layout_default(&frame->ch_layout, 2);
    ASSERT_EQ(av_frame_get_buffer(frame.get(), 0), 0);
    // Plane 0 gets 0, 1, 2 and plane 1 gets 10, 11, 12, so swapped or mixed channels would show in
    // the checks.
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < 3; ++i)
            reinterpret_cast<float*>(frame->data[c])[i] = float(c * 10 + i);

    AudioBuffer b;
    b.loadAVFrame(frame.get());
    EXPECT_EQ(b.sampleRate(), 44100);
    EXPECT_EQ(b.sampleFormat(), AV_SAMPLE_FMT_FLTP);
    EXPECT_EQ(b.channelLayout(), uint64_t(AV_CH_LAYOUT_STEREO));
    ASSERT_EQ(b.numberOfPlanes(), 2u);
    EXPECT_EQ(b.numberOfSamples(), 3u);
    auto planes = b.getPointersToPlanes();
    EXPECT_FLOAT_EQ(reinterpret_cast<const float*>(planes[0])[2], 2.0f);
    EXPECT_FLOAT_EQ(reinterpret_cast<const float*>(planes[1])[0], 10.0f);
    EXPECT_FLOAT_EQ(reinterpret_cast<const float*>(planes[1])[2], 12.0f);
}

TEST(AudioBuffer, LoadAVFrameWithUnspecifiedOrderUsesDefaultLayout)
{
    FramePtr frame(av_frame_alloc());
    frame->format = AV_SAMPLE_FMT_S16;
    frame->sample_rate = 8000;
    frame->nb_samples = 2;
    // Such a frame carries a channel count but no channel positions. Two channels are expected to
    // become the stereo mask.
    frame->ch_layout.order = AV_CHANNEL_ORDER_UNSPEC;
    frame->ch_layout.nb_channels = 2;
    ASSERT_EQ(av_frame_get_buffer(frame.get(), 0), 0);
    AudioBuffer b;
    b.loadAVFrame(frame.get());
    EXPECT_EQ(b.channelLayout(), uint64_t(AV_CH_LAYOUT_STEREO));
    // 2 samples * 2 channels * 2 bytes.
    EXPECT_EQ(b.getNeededBufferSize(2), 8u);
}

TEST(AudioBuffer, FillAVFrameRoundTrip)
{
    AudioBuffer b(AV_CH_LAYOUT_STEREO, AV_SAMPLE_FMT_FLTP);
    b.setSampleRate(48000);
    b.resize(4);
    auto planes = b.getPointersToPlanes();
    // Eighths are exact in binary floating point, so the values survive the round trip unrounded.
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < 4; ++i)
            reinterpret_cast<float*>(planes[size_t(c)])[i] = float(c + i) / 8;

    FramePtr frame(av_frame_alloc());
    b.fillAVFrame(frame.get());
    EXPECT_EQ(frame->nb_samples, 4);
    EXPECT_EQ(frame->sample_rate, 48000);
    EXPECT_EQ(frame->format, AV_SAMPLE_FMT_FLTP);
    EXPECT_EQ(frame->ch_layout.nb_channels, 2);
    // A reference-counted buffer is what lets av_frame_clone below share the data.
    ASSERT_NE(frame->buf[0], nullptr);
    // The frame owns a copy: changing the buffer does not reach it.
    reinterpret_cast<float*>(planes[1])[3] = 99;
    EXPECT_FLOAT_EQ(reinterpret_cast<float*>(frame->data[1])[3], 4.0f / 8);

    // A frame made this way can be cloned and read back.
    FramePtr clone(av_frame_clone(frame.get()));
    ASSERT_TRUE(clone);
    AudioBuffer back;
    back.loadAVFrame(clone.get());
    EXPECT_TRUE(back.isCompatibleWithBuffer(b));
    EXPECT_FLOAT_EQ(reinterpret_cast<const float*>(back.getPointersToPlanes()[0])[2], 2.0f / 8);
}

// Copying an AudioBuffer shares its planes, so a write through one copy is visible in the other
// until createPlanes gives one of them new storage.
TEST(AudioBuffer, CopiesShareSamples)
{
    AudioBuffer a(AV_CH_LAYOUT_MONO, AV_SAMPLE_FMT_S16);
    a.resize(8);
    AudioBuffer b = a;
    reinterpret_cast<int16_t*>(a.getPointersToPlanes()[0])[5] = 1234;
    EXPECT_EQ(reinterpret_cast<const int16_t*>(static_cast<const AudioBuffer&>(b).getPointersToPlanes()[0])[5], 1234);
    // Fresh planes leave the copy with the old samples.
    a.createPlanes();
    EXPECT_EQ(a.numberOfSamples(), 0u);
    EXPECT_EQ(b.getSample_s16(5), (std::vector<int16_t>{1234}));
}

TEST(AudioBuffer, DescriptionAndDump)
{
    EXPECT_EQ(AudioBuffer().debugDescription(), "(empty)");
    AudioBuffer b(AV_CH_LAYOUT_STEREO, AV_SAMPLE_FMT_FLTP);
    b.setSampleRate(48000);
    b.resize(1024);
    EXPECT_EQ(b.debugDescription(), "1024 samples 48000Hz stereo fltp");
    AudioBuffer unknown(0, AV_SAMPLE_FMT_S16);
    // The two spaces surround the empty name of a layout without channels.
    EXPECT_EQ(unknown.debugDescription(), "0 samples 0Hz  s16");

    // mkstemp replaces the X characters in place, so the path must be a writable array.
    char path[] = "/tmp/mc_audiodumpXXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    {
        // The inner block closes the stream, and so flushes it, before the file size is read.
        std::ofstream out(path, std::ios::binary);
        b.dumpPlane(out, 1);
        EXPECT_THROW(b.dumpPlane(out, 2), std::out_of_range);
        EXPECT_THROW(b.dumpPlane(out, -1), std::out_of_range);
    }
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    // The file was opened at its end, so the position is its size: 1024 floats of 4 bytes from one
    // plane. It also shows that the two refused dumps wrote nothing.
    EXPECT_EQ(in.tellg(), std::streampos(4096));
    unlink(path);
}
