// The audio player on a real ALSA device: HOME holds an asoundrc whose
// default and named devices are file outputs over the null device.
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <vector>

#include "audio_util.h"
#include "audioplayer.h"
#include "mediasource.h"
#include "shmchannel.h"
#include "testutil.h"

extern "C" {
#include <libavutil/time.h>
}

namespace {

using testutil::stats;
using testutil::Stats;

// The player is a single shared instance, so device, volume and mute carry over from one test to
// the next; tests that depend on them set them first.
class AudioPlayerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        home = new QTemporaryDir();
        ASSERT_TRUE(home->isValid());
        QFile rc(home->filePath(".asoundrc"));
        ASSERT_TRUE(rc.open(QIODevice::WriteOnly));
        // Each device discards its sound into the null device and writes a raw copy to a file,
        // default.raw or named.raw, which the tests read back. The hints describe the devices in
        // ALSA's listing.
        rc.write(QStringLiteral("pcm.!default {\n type file\n slave.pcm \"null\"\n file \"%1\"\n format \"raw\"\n"
                                " hint { show on description \"test default output\" }\n}\n"
                                "pcm.morqttest {\n type file\n slave.pcm \"null\"\n file \"%2\"\n format \"raw\"\n"
                                " hint { show on description \"named test output\" }\n}\n")
                     .arg(home->filePath("default.raw"), home->filePath("named.raw"))
                     .toUtf8());
        rc.close();
        // Before the sound system reads its configuration, and with no sound server.
        setenv("HOME", home->path().toUtf8().constData(), 1);
        // Nothing listens on this socket path, so a sound server running on the machine isn't
        // used.
        setenv("PULSE_SERVER", ("unix:" + home->filePath("no-pulse")).toUtf8().constData(), 1);
        // If set, this variable would replace the standard configuration, which is what reads
        // .asoundrc from HOME.
        unsetenv("ALSA_CONFIG_PATH");
        testutil::ensureApplication();
    }
    static void TearDownTestSuite()
    {
        // The player goes before the directory that holds its devices' output files.
        AudioPlayer::teardown();
        delete home;
        home = nullptr;
    }
    // Runs even after a failed assertion, so no test leaves the player running for the next.
    void TearDown() override { AudioPlayer::getInstance()->stop(); }

    // A file that doesn't exist yet reads as empty, which lets a test poll before the device has
    // written.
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
    // The name is read back rather than assumed, since only its survival of a failed selection
    // matters.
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
    // 0.25 is exact in binary, so the float survives the conversion to double unchanged.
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
    // The feeder is a separate process, so opening is retried until the channel exists and has
    // carried audio. A strict start refuses a source without it.
    ASSERT_TRUE(QTest::qWaitFor([&] { return source.open() && source.getAudioLastTimestamp() > 0; }, 10000));

    AudioPlayer* player = AudioPlayer::getInstance();
    ASSERT_TRUE(player->setDevice("default"));
    // The volume test can leave 0.25 behind, which would spoil the level measured below.
    player->setVolume(1.0);
    player->setWaveformFile(home->filePath("waveform.raw"));
    QSignalSpy playedSpy(player, &AudioPlayer::audioPlayed);
    ASSERT_TRUE(player->start(&source, 25, true));
    // One notification per video frame: 1000 / 25 = 40 ms, and 33 ms for the rate of 30 further
    // down.
    EXPECT_EQ(player->output()->notifyInterval(), 40);
    ASSERT_TRUE(QTest::qWaitFor([&] { return player->isActive(); }, 5000));
    EXPECT_EQ(player->sampleRate(), 48000);
    ASSERT_TRUE(QTest::qWaitFor([&] { return player->getPlayedTime() > 0; }, 5000));
    // Both clocks are read together, so their difference can be held against the limit of 2000000
    // microseconds, two seconds, below.
    const qint64 first = player->getPlayedTime(), firstAt = av_gettime();
    // it goes on playing, and the frame timer reports it: each waited for, as
    // the file device plays ahead of the timer's first 40 ms
    EXPECT_TRUE(QTest::qWaitFor([&] { return player->getPlayedTime() > first; }, 5000));
    EXPECT_TRUE(QTest::qWaitFor([&] { return playedSpy.count() > 0; }, 5000)) << "audioPlayed";
    EXPECT_LT(std::llabs(first - firstAt), 2000000) << "a wall-clock presentation time";
    player->stop();
    EXPECT_FALSE(player->isActive());
    EXPECT_EQ(player->getPlayedTime(), 0);

    // The device got the tone: find a stretch of it and measure it.
    for (const char* file : {"default.raw", "waveform.raw"}) {
        const QByteArray bytes = played(file);
        const auto* s = reinterpret_cast<const int16_t*>(bytes.constData());
        // A frame is two 16-bit channels, four bytes; 4800 frames are 0.1 s at 48 kHz.
        const size_t frames = size_t(bytes.size()) / 4;
        ASSERT_GT(frames, 4800u) << file;
        size_t start = 0;
        // Skips the leading silence by looking at the first channel only. At least 480 frames, 10
        // ms, must follow for the measurement.
        while (start < frames && std::abs(s[start * 2]) < 1000)
            start++;
        ASSERT_LT(start + 480, frames) << file << ": no tone";
        const Stats t = stats(s + start * 2, 480, 2);
        // A quarter of full scale: 20 * log10(0.25) is -12.04 dB. The tone crosses zero twice per
        // period, so ten periods give 20.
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
    // Called without a stop in between, so the interval of 33 ms is still there to be kept.
    ASSERT_TRUE(player->start(&source, 0, true));
    EXPECT_EQ(player->output()->notifyInterval(), 33);
    player->stop();

    // A named device.
    ASSERT_TRUE(player->setDevice("morqttest"));
    ASSERT_TRUE(player->start(&source, 25, true));
    // 19200 bytes are 4800 frames, again 0.1 s.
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
    // The last argument makes the start strict: a source without audio is refused instead of
    // played as silence.
    EXPECT_FALSE(player->start(&videoOnly, 25, true));
    ASSERT_TRUE(player->start(&videoOnly, 25, false)) << "plays silence";
    QTest::qWait(100);
    player->stop();

    // The writer goes away while playing strictly: the player stops itself.
    const std::string name = testutil::uniqueChannel("lost");
    // Held by pointer so that the process can be ended in the middle of the test.
    auto feeder = std::make_unique<testutil::Child>(std::vector<std::string>{SHM_FEED, "-s", "0x0", name});
    MediaSource source(QString::fromStdString(name));
    ASSERT_TRUE(QTest::qWaitFor([&] { return source.open() && source.getAudioLastTimestamp() > 0; }, 10000));
    // The spy is attached before playback starts, so the signal can't slip by unseen.
    QSignalSpy stopped(player, &AudioPlayer::playerStopped);
    ASSERT_TRUE(player->start(&source, 25, true));
    feeder.reset();
    EXPECT_TRUE(stopped.wait(5000));
    EXPECT_FALSE(player->isActive());
    testutil::removeChannel(name);
}

} // namespace
