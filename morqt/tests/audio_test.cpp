// Audio levels and the audio reader's pulls.
#include <QAudioBuffer>
#include <QBuffer>
#include <QTest>

#include <gtest/gtest.h>

#include <vector>

#include "audio_util.h"
#include "audiolevel.h"
#include "audioreader.h"
#include "mediasource.h"
#include "shmchannel.h"
#include "testutil.h"

extern "C" {
#include <libavutil/time.h>
}

namespace {

using testutil::pcm;
using testutil::stats;
using testutil::Stats;
using testutil::tone;

TEST(AudioLevels, KnownTones)
{
    const QAudioFormat stereo = pcm(48000, 2);
    const auto sine = tone(4800);
    AudioLevels levels = getRmsMaxDecibels(sine.data(), 4800, stereo);
    ASSERT_EQ(levels.size(), 2);
    for (const AudioLevel& l : levels) {
        EXPECT_NEAR(l.rms, -15.05, 0.05); // a sine's RMS is 3.01 dB below its peak
        EXPECT_NEAR(l.max, -12.04, 0.05);
    }
    // Left full scale, right silent, as a QAudioBuffer.
    std::vector<int16_t> split(2 * 480);
    for (size_t i = 0; i < 480; i++)
        split[2 * i] = (i % 2) ? 32767 : -32767;
    const QAudioBuffer buffer(QByteArray(reinterpret_cast<const char*>(split.data()), int(split.size() * 2)), stereo);
    levels = getRmsMaxDecibels(buffer);
    ASSERT_EQ(levels.size(), 2);
    EXPECT_NEAR(levels[0].rms, 0, 0.01);
    EXPECT_NEAR(levels[0].max, 0, 0.01);
    EXPECT_LE(levels[1].rms, -99);
    EXPECT_LE(levels[1].max, -99);

    EXPECT_TRUE(getRmsMaxDecibels(QAudioBuffer()).isEmpty());
    const auto mono = tone(100, 8000, 16384);
    EXPECT_EQ(getRmsMaxDecibels(mono.data(), 100, pcm(8000, 1)).size(), 1);
    EXPECT_TRUE(getRmsMaxDecibels(mono.data(), 100, pcm(8000, 0)).isEmpty()) << "no channels";
}

class AudioReaderTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { testutil::ensureApplication(); }

    void SetUp() override
    {
        t0 = av_gettime() - 1000000;
        // 1 s of 1 kHz tone up to now.
        for (int i = 0; i < 100; i++)
            ch.writeSamples(t0 + i * 10000, tone(480, 48000, 8192, 1000, long(i) * 480));
        newest = t0 + 1000000;
        ASSERT_TRUE(source.open());
    }

    std::vector<int16_t> pull(AudioReader& reader, int frames, int channels = 2)
    {
        std::vector<int16_t> out(size_t(frames) * size_t(channels), 0x5555);
        const qint64 got = reader.read(reinterpret_cast<char*>(out.data()), qint64(out.size() * 2));
        EXPECT_EQ(got, qint64(out.size() * 2));
        return out;
    }

    testutil::Channel ch{0, 0, 48000, "reader"};
    MediaSource source{QString::fromStdString(ch.name)};
    int64_t t0 = 0, newest = 0;
};

TEST_F(AudioReaderTest, PullsTrailTheNewestAudio)
{
    AudioReader reader;
    ASSERT_TRUE(reader.open(&source, pcm(48000, 2), true));
    EXPECT_FALSE(reader.hasResampler()) << "same format: copied straight";

    // First pull: from newest - max(200 ms, pull length).
    auto out = pull(reader, 4800);
    EXPECT_EQ(reader.firstTimestamp(), newest - 200000);
    EXPECT_EQ(reader.readTimestamp(), newest - 100000);
    Stats s = stats(out.data(), 4800, 2);
    EXPECT_NEAR(s.peakDb, -12.04, 0.1);
    EXPECT_NEAR(s.crossings, 200, 2);
    // Continuous: the next pull goes on where the last one ended.
    out = pull(reader, 4800);
    EXPECT_EQ(reader.readTimestamp(), newest);
    EXPECT_NEAR(stats(out.data(), 4800, 2).peakDb, -12.04, 0.1);

    // The channel supplies half of the next pull: the rest is silence, the
    // full length is returned all the same.
    ch.writeSamples(newest, tone(2400, 48000, 8192, 1000, 48000));
    out = pull(reader, 4800);
    EXPECT_NEAR(stats(out.data(), 2400, 2).peakDb, -12.04, 0.1);
    EXPECT_EQ(stats(out.data() + 4800, 2400, 2).peakDb, -100) << "second half silent";
    EXPECT_EQ(reader.readTimestamp(), newest + 50000);

    // More than 300 ms behind the newest audio: the read point jumps forward.
    for (int i = 0; i < 40; i++)
        ch.writeSamples(newest + 50000 + i * 10000, tone(480, 48000, 8192, 1000, 50400 + long(i) * 480));
    const int64_t later = newest + 450000;
    pull(reader, 480);
    EXPECT_EQ(reader.readTimestamp(), later - 200000 + 10000);
    reader.close();
    EXPECT_FALSE(reader.isOpen());
}

TEST_F(AudioReaderTest, ResamplesToTheOutputFormat)
{
    AudioReader reader;
    QBuffer waveform;
    waveform.open(QIODevice::WriteOnly);
    reader.setWaveformOutput(&waveform);
    ASSERT_TRUE(reader.open(&source, pcm(44100, 1), true));
    EXPECT_TRUE(reader.hasResampler());
    auto out = pull(reader, 4410, 1);
    // Skip the resampler's start-up; the tone keeps its level and pitch.
    const Stats s = stats(out.data() + 441, 4410 - 441, 1);
    EXPECT_NEAR(s.peakDb, -12.04, 0.5);
    EXPECT_NEAR(s.crossings, 2 * 1000 * (4410 - 441) / 44100, 3);
    EXPECT_EQ(waveform.data(), QByteArray(reinterpret_cast<const char*>(out.data()), int(out.size() * 2)));
}

TEST_F(AudioReaderTest, SourceWithoutAudio)
{
    testutil::Channel silent(64, 48, 0, "silent");
    MediaSource videoOnly(QString::fromStdString(silent.name));
    ASSERT_TRUE(videoOnly.open());
    AudioReader reader;
    EXPECT_FALSE(reader.open(&videoOnly, pcm(48000, 2), true)) << "strict";
    ASSERT_TRUE(reader.open(&videoOnly, pcm(48000, 2), false));
    const auto out = pull(reader, 1000);
    EXPECT_EQ(stats(out.data(), 1000, 2).peakDb, -100);
    reader.close();

    // Strict, and the channel loses its audio while playing: the pull fails.
    ASSERT_TRUE(reader.open(&source, pcm(48000, 2), true));
    pull(reader, 480);
    ASSERT_EQ(shm_writer_open(ch.writer.get(), 64, 48, SHM_PIXEL_FORMAT_I420, 0), 0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !source.getAudioFormat().isValid(); }, 3000));
    char buffer[1920];
    EXPECT_EQ(reader.read(buffer, sizeof buffer), -1);
}

} // namespace
