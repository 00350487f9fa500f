// Audio levels, the audio reader's pulls, and the player on a real ALSA
// device: HOME holds an asoundrc whose default and named devices are file
// outputs over the null device.
#include <QAudioBuffer>
#include <QBuffer>
#include <QFile>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <vector>

#include "audiolevel.h"
#include "audioplayer.h"
#include "audioreader.h"
#include "mediasource.h"
#include "shmchannel.h"
#include "testutil.h"

extern "C" {
#include <libavutil/time.h>
}

namespace {

QAudioFormat pcm(int rate, int channels)
{
    QAudioFormat f;
    f.setSampleRate(rate);
    f.setChannelCount(channels);
    f.setSampleSize(16);
    f.setSampleType(QAudioFormat::SignedInt);
    f.setByteOrder(QAudioFormat::LittleEndian);
    f.setCodec("audio/pcm");
    return f;
}

// Interleaved stereo sine of `amplitude` at `hz`, continuing from frame `from`.
std::vector<int16_t> tone(int frames, int rate = 48000, double amplitude = 8192, double hz = 1000, long from = 0)
{
    std::vector<int16_t> s(size_t(frames) * 2);
    for (int i = 0; i < frames; i++)
        s[size_t(i) * 2] = s[size_t(i) * 2 + 1] =
            int16_t(std::lround(amplitude * std::sin(2 * M_PI * hz * double(from + i) / rate)));
    return s;
}

struct Stats {
    double rmsDb = -100, peakDb = -100;
    int crossings = 0; // sign changes of the left channel
};

Stats stats(const int16_t* s, size_t frames, int channels)
{
    Stats r;
    double sum = 0;
    int peak = 0;
    for (size_t i = 0; i < frames; i++) {
        const int v = s[i * size_t(channels)];
        sum += double(v) * v;
        peak = std::max(peak, std::abs(v));
        if (i > 0 && (s[(i - 1) * size_t(channels)] < 0) != (v < 0))
            r.crossings++;
    }
    if (frames > 0 && sum > 0) {
        r.rmsDb = 20 * std::log10(std::sqrt(sum / double(frames)) / 32768);
        r.peakDb = 20 * std::log10(peak / 32768.0);
    }
    return r;
}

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

// ---- the player on ALSA ----

class AudioPlayerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        home = new QTemporaryDir();
        ASSERT_TRUE(home->isValid());
        QFile rc(home->filePath(".asoundrc"));
        ASSERT_TRUE(rc.open(QIODevice::WriteOnly));
        rc.write(QStringLiteral("pcm.!default {\n type file\n slave.pcm \"null\"\n file \"%1\"\n format \"raw\"\n"
                                " hint { show on description \"test default output\" }\n}\n"
                                "pcm.morqttest {\n type file\n slave.pcm \"null\"\n file \"%2\"\n format \"raw\"\n"
                                " hint { show on description \"named test output\" }\n}\n")
                     .arg(home->filePath("default.raw"), home->filePath("named.raw"))
                     .toUtf8());
        rc.close();
        // Before the sound system reads its configuration, and with no sound server.
        setenv("HOME", home->path().toUtf8().constData(), 1);
        setenv("PULSE_SERVER", ("unix:" + home->filePath("no-pulse")).toUtf8().constData(), 1);
        unsetenv("ALSA_CONFIG_PATH");
        testutil::ensureApplication();
    }
    static void TearDownTestSuite()
    {
        AudioPlayer::teardown();
        delete home;
        home = nullptr;
    }
    void TearDown() override { AudioPlayer::getInstance()->stop(); }

    static QByteArray played(const QString& file) {
        QFile f(home->filePath(file));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

    static QTemporaryDir* home;
};

QTemporaryDir* AudioPlayerTest::home = nullptr;

TEST_F(AudioPlayerTest, DeviceSelection)
{
    AudioPlayer* player = AudioPlayer::getInstance();
    EXPECT_EQ(player, AudioPlayer::getInstance());
    EXPECT_TRUE(player->setDevice("default"));
    EXPECT_TRUE(player->enabled());
    const QString chosen = player->device().deviceName();
    EXPECT_FALSE(player->setDevice("no-such-device"));
    EXPECT_EQ(player->device().deviceName(), chosen) << "a failed selection keeps the old device";
    EXPECT_TRUE(player->setDevice("morqttest"));
    EXPECT_EQ(player->device().deviceName(), "morqttest");
    EXPECT_FALSE(player->setDevice("Default")) << "names are case-sensitive";
}

TEST_F(AudioPlayerTest, VolumeAndMute)
{
    AudioPlayer* player = AudioPlayer::getInstance();
    player->setVolume(1.5);
    EXPECT_EQ(player->volume(), 1.0f);
    player->setVolume(-0.2);
    EXPECT_EQ(player->volume(), 0.0f);
    player->setVolume(0.25);
    EXPECT_EQ(player->property("volume").toDouble(), 0.25);
    player->setProperty("mute", true);
    EXPECT_TRUE(player->isMute());
    player->setMute(false);
    EXPECT_EQ(player->delay(), 200000);
    EXPECT_EQ(player->maxDelay(), 300000);
    EXPECT_EQ(player->getPlayedTime(), 0) << "not playing";
    EXPECT_EQ(player->sampleRate(), 0);
    EXPECT_FALSE(player->isActive());
}

TEST_F(AudioPlayerTest, PlaysTheChannelsToneToTheDevice)
{
    const std::string name = testutil::uniqueChannel("play");
    testutil::Child feeder({SHM_FEED, "-s", "0x0", name});
    MediaSource source(QString::fromStdString(name));
    ASSERT_TRUE(QTest::qWaitFor([&] { return source.open() && source.getAudioLastTimestamp() > 0; }, 10000));

    AudioPlayer* player = AudioPlayer::getInstance();
    ASSERT_TRUE(player->setDevice("default"));
    player->setVolume(1.0);
    player->setWaveformFile(home->filePath("waveform.raw"));
    QSignalSpy playedSpy(player, &AudioPlayer::audioPlayed);
    ASSERT_TRUE(player->start(&source, 25, true));
    EXPECT_EQ(player->output()->notifyInterval(), 40);
    ASSERT_TRUE(QTest::qWaitFor([&] { return player->isActive(); }, 5000));
    EXPECT_EQ(player->sampleRate(), 48000);
    ASSERT_TRUE(QTest::qWaitFor([&] { return player->getPlayedTime() > 0; }, 5000));
    const qint64 first = player->getPlayedTime();
    QTest::qWait(300);
    EXPECT_GT(player->getPlayedTime(), first);
    EXPECT_GT(playedSpy.count(), 0);
    EXPECT_LT(std::llabs(first - av_gettime()), 2000000) << "a wall-clock presentation time";
    player->stop();
    EXPECT_FALSE(player->isActive());
    EXPECT_EQ(player->getPlayedTime(), 0);

    // The device got the tone: find a stretch of it and measure it.
    for (const char* file : {"default.raw", "waveform.raw"}) {
        const QByteArray bytes = played(file);
        const auto* s = reinterpret_cast<const int16_t*>(bytes.constData());
        const size_t frames = size_t(bytes.size()) / 4;
        ASSERT_GT(frames, 4800u) << file;
        size_t start = 0;
        while (start < frames && std::abs(s[start * 2]) < 1000)
            start++;
        ASSERT_LT(start + 480, frames) << file << ": no tone";
        const Stats t = stats(s + start * 2, 480, 2);
        EXPECT_NEAR(t.peakDb, -12.04, 0.3) << file;
        EXPECT_NEAR(t.crossings, 20, 2) << file; // 1 kHz over 10 ms
    }

    // Notify intervals follow the video rate; rate 0 leaves it alone.
    ASSERT_TRUE(player->start(&source, 30, true));
    EXPECT_EQ(player->output()->notifyInterval(), 33);
    // Muted, the output stays silent whatever the volume; unmuting restores it.
    player->setMute(true);
    EXPECT_EQ(player->output()->volume(), 0.0);
    player->setVolume(0.5);
    EXPECT_EQ(player->output()->volume(), 0.0);
    player->setMute(false);
    EXPECT_EQ(player->output()->volume(), 0.5);
    player->setVolume(1.0);
    ASSERT_TRUE(player->start(&source, 0, true));
    EXPECT_EQ(player->output()->notifyInterval(), 33);
    player->stop();

    // A named device.
    ASSERT_TRUE(player->setDevice("morqttest"));
    ASSERT_TRUE(player->start(&source, 25, true));
    ASSERT_TRUE(QTest::qWaitFor([&] { return played("named.raw").size() > 19200; }, 5000));
    player->stop();
}

TEST_F(AudioPlayerTest, SourcesWithoutAudioAndLostSources)
{
    AudioPlayer* player = AudioPlayer::getInstance();
    ASSERT_TRUE(player->setDevice("default"));
    testutil::Channel silent(64, 48, 0, "mute");
    MediaSource videoOnly(QString::fromStdString(silent.name));
    ASSERT_TRUE(videoOnly.open());
    EXPECT_FALSE(player->start(&videoOnly, 25, true));
    ASSERT_TRUE(player->start(&videoOnly, 25, false)) << "plays silence";
    QTest::qWait(100);
    player->stop();

    // The writer goes away while playing strictly: the player stops itself.
    const std::string name = testutil::uniqueChannel("lost");
    auto feeder = std::make_unique<testutil::Child>(std::vector<std::string>{SHM_FEED, "-s", "0x0", name});
    MediaSource source(QString::fromStdString(name));
    ASSERT_TRUE(QTest::qWaitFor([&] { return source.open() && source.getAudioLastTimestamp() > 0; }, 10000));
    QSignalSpy stopped(player, &AudioPlayer::playerStopped);
    ASSERT_TRUE(player->start(&source, 25, true));
    feeder.reset();
    EXPECT_TRUE(stopped.wait(5000));
    EXPECT_FALSE(player->isActive());
    testutil::removeChannel(name);
}

} // namespace
