// Switching a channel's layout end to end, under a private X server: the
// panel runs with its channel-preview thread over a shared-memory channel
// this test writes, and a double of the layout switch program changes the
// configuration and the pipeline time on the status board and sends SIGHUP,
// as the appliance's program does.
#include <QTest>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <string>
#include <thread>

#include <sys/mman.h>
#include <unistd.h>

#include "libshm.h"
#include "switchlayouttest.h"

namespace {

using namespace switchlayouttest;

// A channel id of this run, so that its shared memory is ours alone.
const QString& channel()
{
    static const QString id = QString::number(700000 + getpid() % 100000);
    return id;
}

QByteArray config(const QString& active)
{
    const QByteArray s = "::feednode" + channel().toUtf8();
    return s + ":CODEC::h264\n" + s + ":FPSLIMIT::25\n" + s + ":FRAMESIZE::320x180\n" + s
        + ":LAYOUT_ORDER::a,b\n" + s + ":ACTIVE_LAYOUT::" + active.toUtf8() + "\n" + s
        + "/layouts/a:NAME::Stage\n" + s + "/layouts/b:NAME::Slides\n";
}

QString cfgTimeKey() { return QStringLiteral("channels/%1/pipeline_cfg_time").arg(channel()); }

double now()
{
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The channel's encoder input: grey frames stamped with the wall clock at
// 25 per second.
class FrameWriter {
public:
    FrameWriter() : mName("channel" + channel().toStdString())
    {
        mWriter = shm_writer_create(mName.c_str(), 8, 30, 4);
        EXPECT_TRUE(mWriter);
        EXPECT_EQ(shm_writer_open(mWriter, 320, 180, SHM_PIXEL_FORMAT_I420, 0), 0);
        mThread = std::thread([this] {
            while (!mStop) {
                shm_video_buffer_t frame{};
                frame.width = 320;
                frame.height = 180;
                if (shm_writer_open_video_buffer(mWriter, &frame) == 0) {
                    std::memset(frame.data[0], 0x80, 320 * 180 * 3 / 2);
                    frame.timestamp = std::chrono::duration_cast<std::chrono::microseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count();
                    shm_writer_close_video_buffer(mWriter, &frame);
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(40));
            }
        });
    }
    ~FrameWriter()
    {
        mStop = true;
        mThread.join();
        shm_writer_destroy(mWriter);
        shm_unlink(("/morvane-shm-" + mName).c_str());
    }

private:
    std::string mName;
    shm_writer_t* mWriter = nullptr;
    std::atomic<bool> mStop{false};
    std::thread mThread;
};

LayoutPreviewWidget* thumbnailOf(const QString& layout)
{
    for (LayoutPreviewWidget* thumbnail : screen()->thumbnails()) {
        if (thumbnail->layoutId() == layout)
            return thumbnail;
    }
    return nullptr;
}

QString band(const QString& layout) { return bandOf(thumbnailOf(layout)); }

QList<QStringList> switchCalls() { return callsOf("switch_channel_layout"); }

qint64 livePts() { return view("widgetLive")->image().text("pts").toLongLong(); }

class SwitchLayoutApplyTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The panel starts with the channel configured and its preview
        // thread running.
        tree().setConfig(config("a"));
        doubles();
        window().run();
        countLists();
        writer = new FrameWriter;
    }
    static void TearDownTestSuite()
    {
        delete writer;
        writer = nullptr;
    }

    // The channel with `active` live, its layout screen shown and live
    // frames arriving.
    void start(const QString& active)
    {
        doubles().clearCalls();
        doubles().behave(QStringLiteral("switch_channel_layout"), QByteArray());
        tree().setBoard(cfgTimeKey(), QByteArray::number(now() - 100, 'f', 6));
        reload(active);
        controller()->showPreview(channel());
        controller()->showSwitchLayout();
        ASSERT_TRUE(QTest::qWaitFor([] { return screen()->isVisible(); }, 3000));
        ASSERT_EQ(screen()->currentChannelId(), channel());
        ASSERT_TRUE(QTest::qWaitFor([] { return livePts() > 0; }, 5000));
    }
    void TearDown() override { controller()->returnToPreviousScreen(); }

    // The configuration changed elsewhere: a reload as on SIGHUP, waited
    // for until the channel screens have the new list.
    static void reload(const QString& active)
    {
        const int before = lists;
        tree().setConfig(config(active));
        ::kill(::getpid(), SIGHUP);
        ASSERT_TRUE(QTest::qWaitFor([&] { return lists > before; }, 5000));
    }
    // Lists the channel-preview thread sent, counted in the GUI thread after
    // the screens (connected earlier) had theirs.
    static void countLists()
    {
        static QObject receiver;
        QObject::connect(controller()->previewController(),
                         &ChannelPreviewController::channelsChanged, &receiver, [] { ++lists; });
    }

    static int lists;
    static FrameWriter* writer;
};

FrameWriter* SwitchLayoutApplyTest::writer = nullptr;
int SwitchLayoutApplyTest::lists = 0;

TEST_F(SwitchLayoutApplyTest, ApplySwapsLiveAndPreviewOnceTheNewPipelineDelivers)
{
    start("a");
    doubles().behave(QStringLiteral("switch_channel_layout"),
                     "sed -i \"s/:ACTIVE_LAYOUT::.*/:ACTIVE_LAYOUT::$2/\" \"$CONFIG_PROFILE\"\n"
                     "mkdir -p \"$SYSINFO_PROFILE/channels/$1\"\n"
                     "date +%s.%N > \"$SYSINFO_PROFILE/channels/$1/pipeline_cfg_time\"\n"
                     "kill -HUP $PPID\n");
    QTest::mouseClick(thumbnailOf("b"), Qt::LeftButton);
    ASSERT_EQ(screen()->previewLayoutId(), "b");
    QTest::mouseClick(applyButton(), Qt::LeftButton);
    EXPECT_EQ(applyButton()->text(), "...");
    EXPECT_TRUE(screen()->isApplying());
    // The second press, while the first runs, is refused.
    QTest::mouseClick(applyButton(), Qt::LeftButton);

    ASSERT_TRUE(QTest::qWaitFor([] { return screen()->previewLayoutId() == "a"; }, 3900));
    EXPECT_EQ(screen()->activeLayoutId(), "b");
    EXPECT_FALSE(screen()->isApplying());
    EXPECT_EQ(applyButton()->text(), "Apply");
    EXPECT_EQ(band("b"), "red");
    EXPECT_EQ(band("a"), "green");
    const double cfgTime
        = morscreentest::readFile(tree().path("board/" + cfgTimeKey())).trimmed().toDouble();
    EXPECT_GT(double(livePts()) / 1e6, cfgTime);
    EXPECT_EQ(switchCalls(), (QList<QStringList>{{"switch_channel_layout", channel(), "b"}}));
    // Pictures were asked at the preview's size from the first one on, also
    // before the screen had ever been laid out.
    const ImageWidget* preview = view("widgetPreview");
    const QString resolution = QStringLiteral("resolution=%1x%2")
                                   .arg(preview->width())
                                   .arg(int(preview->width() / (320.0 / 180.0)));
    for (const QStringList& call : doubles().calls()) {
        if (call.value(0) == "rest_api") {
            EXPECT_EQ(call.value(3), resolution);
        }
    }
}

TEST_F(SwitchLayoutApplyTest, AnApplyThePipelineNeverConfirmsEndsAfterFourSeconds)
{
    start("a");
    QTest::mouseClick(thumbnailOf("b"), Qt::LeftButton);
    QTest::mouseClick(applyButton(), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([] { return !switchCalls().isEmpty(); }, 2000));
    QTest::qWait(3000);
    EXPECT_TRUE(screen()->isApplying());
    EXPECT_EQ(applyButton()->text(), "...");
    ASSERT_TRUE(QTest::qWaitFor([] { return !screen()->isApplying(); }, 2000));
    EXPECT_EQ(applyButton()->text(), "Apply");
    EXPECT_EQ(screen()->previewLayoutId(), "b");
    EXPECT_EQ(screen()->activeLayoutId(), "a");
}

TEST_F(SwitchLayoutApplyTest, ALayoutChangedElsewhereWaitsForThePipelineToo)
{
    start("b");
    // The change arrives before the pipeline is reconfigured.
    reload("a");
    EXPECT_EQ(screen()->activeLayoutId(), "a");
    EXPECT_TRUE(screen()->isApplying());
    EXPECT_EQ(applyButton()->text(), "Apply");
    tree().setBoard(cfgTimeKey(), QByteArray::number(now(), 'f', 6));
    // The layout live before comes back as the preview.
    ASSERT_TRUE(QTest::qWaitFor([] { return screen()->previewLayoutId() == "b"; }, 3900));
    EXPECT_FALSE(screen()->isApplying());
    EXPECT_EQ(band("a"), "red");
    EXPECT_EQ(band("b"), "green");

    // A change the pipeline never confirms ends by the time-out.
    reload("b");
    EXPECT_EQ(screen()->activeLayoutId(), "b");
    EXPECT_TRUE(screen()->isApplying());
    ASSERT_TRUE(QTest::qWaitFor([] { return !screen()->isApplying(); }, 5000));
    EXPECT_EQ(screen()->previewLayoutId(), "b");
}

} // namespace
