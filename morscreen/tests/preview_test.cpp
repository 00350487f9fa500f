// The channel-preview controller in the test's own thread: the channel list
// from the media inventory across reloads, the preview rates by channel
// count, limit and audio, the played channel, and the timelines' threads.
// Audio goes to an ALSA file device over the null device (HOME's asoundrc).
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <cstdlib>

#include <sys/mman.h>

#include <unistd.h>

#include "audioplayer.h"
#include "controller/channelpreviewcontroller.h"
#include "morscreentest.h"

using morscreentest::app;

namespace {

using Previews = QList<QSharedPointer<PreviewTimeline>>;

// The tree is built on the first call and shared by the whole process, so each test writes its
// configuration over the previous test's.
morscreentest::Tree& tree()
{
    static morscreentest::Tree instance;
    return instance;
}

// The pid prefix keeps names derived from an id, such as the shared memory name of a feeder's
// channel, apart between runs at the same time. With pid 4711, id(2) is "47112" and id(10) is
// "471110".
QString id(int n) { return QString::number(::getpid()) + QString::number(n); }

// One channel to be written by config(). The limit is text, so that fractions such as "24.9" reach
// the configuration unchanged, and it must not be null because config() reads its first character.
struct ChannelShape {
    int n;
    const char* fpsLimit; // empty: unset
    bool audio;
    int sampleRate = 48000;
};

QByteArray config(std::initializer_list<ChannelShape> channels)
{
    QByteArray lines;
    for (const ChannelShape& c : channels) {
        const QByteArray section = "::feednode" + id(c.n).toUtf8();
        lines += section + ":CODEC::h264\n";
        // An empty limit leaves the key out altogether instead of writing an empty value, which is
        // how the tests get a channel with the limit unset.
        if (*c.fpsLimit)
            lines += section + ":FPSLIMIT::" + c.fpsLimit + "\n";
        // Audio takes two keys: the switch and a preset that carries the sample rate after a
        // semicolon, for instance "aac;48000".
        if (c.audio)
            lines += section + ":AUDIO::on\n" + section + ":AUDIOPRESET::aac;"
                + QByteArray::number(c.sampleRate) + "\n";
    }
    return lines;
}

// Keeps the order of the list, so comparing two results checks the order as well as the members.
QStringList ids(const ChannelsList& channels)
{
    QStringList result;
    for (const ChannelPtr& c : channels)
        result << QString::fromStdString(c->channel->id);
    return result;
}

class PreviewTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        home = new QTemporaryDir();
        QFile rc(home->filePath(".asoundrc"));
        ASSERT_TRUE(rc.open(QIODevice::WriteOnly));
        // ALSA's file plugin writes the samples to played.raw and passes them on to the null
        // device, so playback needs no sound card. The hint block makes the device appear when
        // ALSA's device names are listed.
        rc.write(QStringLiteral("pcm.!default {\n type file\n slave.pcm \"null\"\n file \"%1\"\n format \"raw\"\n"
                                " hint { show on description \"test output\" }\n}\n")
                     .arg(home->filePath("played.raw"))
                     .toUtf8());
        rc.close();
        // The environment has to be in place before the application and the first use of the
        // player, since alsa-lib finds .asoundrc through HOME.
        setenv("HOME", qPrintable(home->path()), 1);
        // Points PulseAudio clients at a socket that is not there, so that sound cannot go to a
        // server running on the machine.
        setenv("PULSE_SERVER", qPrintable("unix:" + home->filePath("no-pulse")), 1);
        // When set, this variable replaces alsa-lib's main configuration file, and it is that file
        // which pulls in .asoundrc.
        unsetenv("ALSA_CONFIG_PATH");
        tree();
        app();
        // QSignalSpy can only record an argument whose type is known to the meta-object system;
        // reload() reads the list back out of the spy.
        qRegisterMetaType<ChannelsList>("ChannelsList");
    }
    static void TearDownTestSuite()
    {
        delete home;
        home = nullptr;
    }

    // A controller over the given configuration; with audio the player
    // plays on the test device.
    void makeController(const QByteArray& lines, bool withAudio = false)
    {
        // The configuration is set and reloaded before the controller exists, and the closing
        // reload() then brings the channel list in through onReloadConfig(), the same path the
        // later reloads take.
        tree().setConfig(lines);
        app().reloadConfig();
        if (withAudio) {
            ASSERT_TRUE(AudioPlayer::getInstance()->setDevice(QStringLiteral("default")));
        }
        controller.reset(new ChannelPreviewController);
        reload();
    }
    void reload()
    {
        // The spy is read straight after the call with no event loop in between, so the signal
        // must come synchronously and exactly once. The list it carries must also match what
        // channels() returns afterwards.
        QSignalSpy changed(controller.get(), &ChannelPreviewController::channelsChanged);
        controller->onReloadConfig();
        ASSERT_EQ(changed.count(), 1);
        ASSERT_EQ(ids(changed.first().at(0).value<ChannelsList>()), ids(controller->channels()));
    }
    void TearDown() override { controller.reset(); }

    std::unique_ptr<ChannelPreviewController> controller;
    static QTemporaryDir* home;
};

QTemporaryDir* PreviewTest::home = nullptr;

TEST_F(PreviewTest, ChannelListAcrossReloads)
{
    makeController("");
    EXPECT_TRUE(controller->channels().isEmpty());

    tree().setConfig(config({{2, "30", false}, {10, "30", false}, {1, "30", false}}));
    app().reloadConfig();
    reload();
    // Ids sort as text, not as numbers: behind the common pid prefix "10" comes before "2",
    // whatever the order in the configuration.
    EXPECT_EQ(ids(controller->channels()), (QStringList{id(1), id(10), id(2)}));
    const ChannelsList before = controller->channels();
    EXPECT_EQ(before.first()->source->name(), "channel" + id(1));

    // An unchanged configuration keeps every handle, with new model objects.
    const std::shared_ptr<sysinfo::Channel> oldModel = before.first()->channel;
    app().reloadConfig();
    reload();
    // The size is asserted first because at() in the loop below needs a valid index.
    ASSERT_EQ(controller->channels().size(), 3);
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(controller->channels().at(i), before.at(i));
    // oldModel still holds the former object, so a new one cannot have been given the same address
    // and the comparison is meaningful.
    EXPECT_NE(controller->channels().first()->channel, oldModel);

    // A channel taken out of the configuration leaves the list; a new one joins.
    tree().setConfig(config({{2, "30", false}, {1, "30", false}, {3, "30", false}}));
    app().reloadConfig();
    reload();
    EXPECT_EQ(ids(controller->channels()), (QStringList{id(1), id(2), id(3)}));
    EXPECT_EQ(controller->channels().at(0), before.at(0));
    // The list went from 1, 10, 2 to 1, 2, 3, so channel 2 moved from index 2 to index 1 and must
    // have kept its handle on the way.
    EXPECT_EQ(controller->channels().at(1), before.at(2));
}

TEST_F(PreviewTest, RatesByCountLimitAndAudio)
{
    // The number of previews caps the rate: 30 for one or two, 20 for three or four, 15 for five,
    // 10 for seven. The depth follows the limit instead of the resulting rate: 24.9 and 25 both
    // end at 20, yet give depths 3 and 4, and seven channels at 10 have depth 4 with a limit of 30
    // but 2 with none.
    const struct {
        const char* what;
        int count;
        const char* fpsLimit;
        bool audio;
        double rate;
        int minDepth;
    } cases[] = {
        {"seven at 30", 7, "30", false, 10, 4},
        {"two at 60", 2, "60", false, 30, 4},
        {"three at 24.9", 3, "24.9", false, 20, 3},
        {"five at 19.99", 5, "19.99", false, 15, 2},
        {"four at 25", 4, "25", false, 20, 4},
        {"three with audio at 3", 3, "3", true, 5, 2},
        {"one with audio, player off", 1, "60", true, 30, 4},
        // Without audio an unset limit gives the cap; with audio the floor of 5.
        {"two, limit unset", 2, "", false, 30, 2},
        {"seven, limit unset", 7, "", false, 10, 2},
        {"two with audio, limit unset", 2, "", true, 5, 2},
        {"one with audio, limit unset, player off", 1, "", true, 5, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        QByteArray lines;
        for (int i = 1; i <= c.count; i++)
            lines += config({{i, c.fpsLimit, c.audio}});
        makeController(lines);
        controller->onVisibleChannelsChanged(controller->channels());
        const Previews previews = controller->previews();
        ASSERT_EQ(previews.size(), c.count);
        for (const auto& p : previews) {
            EXPECT_DOUBLE_EQ(p->rate(), c.rate);
            EXPECT_EQ(p->minDepth(), c.minDepth);
            // No output device is selected in this test, so even a single channel with audio is
            // not driven by the player.
            EXPECT_FALSE(p->audioDriven());
        }
        // Ends this case's previews before makeController() replaces the configuration for the
        // next one.
        controller.reset();
    }
}

TEST_F(PreviewTest, OneAudioChannelIsPlayed)
{
    // A limit of 60 is cut to the cap of 30, an unset one falls to the audio floor of 5, and 12
    // lies between the two and is used as it is.
    const struct {
        const char* fpsLimit;
        double rate;
    } cases[] = {{"60", 30}, {"", 5}, {"12", 12}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fpsLimit);
        makeController(config({{1, c.fpsLimit, true}, {2, "25", true}}), true);
        // Only one of the two configured channels is visible. It is the number of visible channels
        // that decides on playback, not the number configured.
        controller->onVisibleChannelsChanged({controller->channels().first()});
        ASSERT_EQ(controller->previews().size(), 1);
        EXPECT_TRUE(controller->previews().first()->audioDriven());
        EXPECT_DOUBLE_EQ(controller->previews().first()->rate(), c.rate);
        EXPECT_TRUE(AudioPlayer::getInstance()->isActive());

        // Two channels: no audio playback, both previewed.
        controller->onVisibleChannelsChanged(controller->channels());
        ASSERT_EQ(controller->previews().size(), 2);
        EXPECT_FALSE(AudioPlayer::getInstance()->isActive());
        EXPECT_FALSE(controller->previews().first()->audioDriven());
        controller.reset();
    }
}

TEST_F(PreviewTest, SameChannelAgainRestartsNothing)
{
    makeController(config({{1, "30", false}, {2, "30", true}}), true);
    const ChannelPtr silent = controller->channels().at(0);
    const ChannelPtr loud = controller->channels().at(1);

    controller->onVisibleChannelsChanged({silent});
    // This copy keeps the timeline alive, so a restarted preview cannot turn up at the same
    // address and pass for the old one.
    const auto first = controller->previews().first();
    controller->onVisibleChannelsChanged({silent});
    EXPECT_EQ(controller->previews().first(), first);

    // The rate the device plays at is the device's: the channel is then
    // configured at that rate, and at another one.
    controller->onVisibleChannelsChanged({loud});
    ASSERT_TRUE(controller->previews().first()->audioDriven());
    ASSERT_TRUE(AudioPlayer::getInstance()->isActive());
    const int playing = AudioPlayer::getInstance()->sampleRate();
    ASSERT_GT(playing, 0);
    // Changes only the configured rate. The channel keeps its handle across the reload, and the
    // running player is not compared with the new rate until onVisibleChannelsChanged() is called
    // again.
    auto configureLoud = [&](int sampleRate) {
        tree().setConfig(config({{1, "30", false}, {2, "30", true, sampleRate}}));
        app().reloadConfig();
        reload();
        ASSERT_EQ(controller->channels().at(1), loud);
        ASSERT_EQ(loud->audioSampleRate(), sampleRate);
    };
    // Played at the configured rate: nothing restarts.
    configureLoud(playing);
    const auto played = controller->previews().first();
    controller->onVisibleChannelsChanged({loud});
    EXPECT_EQ(controller->previews().first(), played);
    // Played at another rate than configured: restarted.
    configureLoud(playing == 48000 ? 44100 : 48000);
    // If the device plays at 48000 the channel now asks for 44100, so showing the same channel
    // again has to replace the preview.
    controller->onVisibleChannelsChanged({loud});
    EXPECT_NE(controller->previews().first(), played);
    EXPECT_TRUE(controller->previews().first()->audioDriven());

    // After the player stopped: restarted.
    const auto again = controller->previews().first();
    // Stops the player behind the controller's back: the preview is still there, but the next call
    // must notice that nothing is playing.
    AudioPlayer::getInstance()->stop();
    controller->onVisibleChannelsChanged({loud});
    EXPECT_NE(controller->previews().first(), again);
    EXPECT_TRUE(AudioPlayer::getInstance()->isActive());

    controller->onVisibleChannelsChanged({});
    EXPECT_TRUE(controller->previews().isEmpty());
    EXPECT_FALSE(AudioPlayer::getInstance()->isActive());
}

TEST_F(PreviewTest, DroppedChannelLeavesTheRunningPreviews)
{
    makeController(config({{1, "30", false}, {2, "30", false}}));
    controller->onVisibleChannelsChanged(controller->channels());
    ASSERT_EQ(controller->previews().size(), 2);

    tree().setConfig(config({{1, "30", false}}));
    app().reloadConfig();
    reload();
    // The reload alone removes the preview of channel 2; onVisibleChannelsChanged() is not called
    // again.
    ASSERT_EQ(controller->previews().size(), 1);
    EXPECT_EQ(QString::fromStdString(controller->previews().first()->channel->channel->id), id(1));
}

// A player that stopped on a channel without audio yet tries again every
// 200 ms and plays once the channel's audio appears.
TEST_F(PreviewTest, PlayerRestartsWhenTheAudioAppears)
{
    makeController(config({{1, "25", true}}), true);
    const ChannelPtr channel = controller->channels().first();
    controller->onVisibleChannelsChanged({channel});
    ASSERT_EQ(controller->previews().size(), 1);
    AudioPlayer::getInstance()->stop();
    // Called by name through the meta-object system, which starts the retries without waiting for
    // the player to report its end.
    QMetaObject::invokeMethod(controller.get(), "playerRestart");
    const auto waiting = controller->previews().first();
    // Long enough for two tries at 200 ms, neither of which may replace the preview while no
    // feeder is running.
    QTest::qWait(500);
    EXPECT_EQ(controller->previews().first(), waiting) << "restarted without audio";

    QProcess feeder;
    const std::string name = "channel" + id(1).toStdString();
    feeder.start(qEnvironmentVariable("MORVANE_BUILD") + "/platform/libshm/shm_feed",
                 {"-s", "160x120", "-r", "25", "-a", "48000", QString::fromStdString(name)});
    ASSERT_TRUE(feeder.waitForStarted());
    // qWaitFor() runs the event loop, so the retry timer goes on firing. A different first preview
    // is the sign that the restart took place.
    EXPECT_TRUE(QTest::qWaitFor([&] { return controller->previews().first() != waiting; }, 5000));
    EXPECT_TRUE(controller->previews().first()->audioDriven());
    feeder.terminate();
    feeder.waitForFinished();
    // A POSIX shared memory name outlives the processes that used it, so it is removed here once
    // the feeder has ended.
    shm_unlink(("/morvane-shm-" + name).c_str());
}

// Linux lists each thread of the process as a directory under /proc/self/task, with the thread's
// name and a newline in its comm file.
QStringList threadNames()
{
    QStringList names;
    const QDir tasks(QStringLiteral("/proc/self/task"));
    for (const QString& task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(tasks.filePath(task + "/comm"));
        // A thread can end between the listing and this open; it is then left out.
        if (comm.open(QIODevice::ReadOnly))
            names << QString::fromUtf8(comm.readAll()).trimmed();
    }
    return names;
}

TEST_F(PreviewTest, EachPreviewTicksOnItsOwnThread)
{
    makeController(config({{1, "30", false}, {2, "30", false}}));
    controller->onVisibleChannelsChanged(controller->channels());
    // Thread names are cut at 15 bytes.
    const QString one = QStringLiteral("VT channel%1").arg(id(1)).left(15);
    // "VT channel" takes 10 of the 15 bytes, leaving five for the id. With the pid 12345 both
    // channels' threads read "VT channel12345", so this check accepts either one, and the next
    // counts by prefix to find two.
    EXPECT_TRUE(QTest::qWaitFor([&] { return threadNames().count(one) >= 1; }, 2000))
        << qPrintable(threadNames().join(','));
    // The second channel's thread may come a little later.
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return threadNames().filter(QStringLiteral("VT channel")).size() >= 2; }, 2000))
        << qPrintable(threadNames().join(','));
    controller->onVisibleChannelsChanged({});
    // The threads may need a moment to end after the previews are dropped, hence the wait.
    EXPECT_TRUE(QTest::qWaitFor([&] { return threadNames().filter(QStringLiteral("VT channel")).isEmpty(); }, 2000));
}

} // namespace
