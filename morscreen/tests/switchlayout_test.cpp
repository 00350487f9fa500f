// The layout switching screen in-process: the request task, the strip and
// its scrolling, bands, picture sizes, the live mirror, channel list updates
// and the switch program's own thread.
#include <QSemaphore>
#include <QtConcurrent/QtConcurrentRun>

#include "screens/layoutdata.h"
#include "switchlayouttest.h"

namespace {

using namespace switchlayouttest;

// ---- the request task ----

TEST_F(SwitchLayoutTest, RequestTurnsOnlyPicturesIntoResults)
{
    struct Case {
        const char* what;
        QByteArray output;
        // Exit code the double ends with. The "failed tool" case pairs a good picture with code 1,
        // so the output alone must not decide.
        int code;
        bool picture;
    } cases[] = {
        {"png", png(Qt::red), 0, true},
        {"json", "{\"error\":\"busy\"}", 0, false},
        {"text", "not ready\n", 0, false},
        {"failed tool", png(Qt::red), 1, false},
        {"broken png", png(Qt::red).left(40), 0, false},
    };
    doubles().behave(QStringLiteral("rest_api"), QByteArray());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Calls are cleared for each case because the check at the end compares the whole list,
        // which must hold exactly one request.
        doubles().clearCalls();
        doubles().answer(QStringLiteral("rest_api"), c.output, c.code);
        const RequestData result = requestLayoutPreview(kThumbnailImage, "7", "b", 320, 180);
        // Kind 0 marks an answer that gave no picture; the layout id then stays null and the image
        // empty.
        EXPECT_EQ(result.kind, c.picture ? kThumbnailImage : 0);
        EXPECT_EQ(result.layoutId, c.picture ? QString("b") : QString());
        EXPECT_EQ(result.image.isNull(), !c.picture);
        // The picture keeps the size it was decoded at, 64x36, although 320x180 was asked for;
        // nothing scales it to the request.
        EXPECT_EQ(result.image.size(), c.picture ? QSize(64, 36) : QSize(0, 0));
        EXPECT_EQ(callsOf("rest_api"),
                  (QList<QStringList>{
                      {"rest_api", "GET", "/channels/7/layouts/b/preview", "resolution=320x180"}}));
    }
}

TEST_F(SwitchLayoutTest, UnsafeIdsAreNeverAsked)
{
    // The double would answer with a good picture, so a kind of 0 below can only come from the id
    // being refused, not from a bad answer.
    doubles().answer(QStringLiteral("rest_api"), png(Qt::red));
    for (const char* id : {"", "../1", "a/b", "-v", "%2e%2e"}) {
        SCOPED_TRACE(id);
        // Each id is tried in both places it takes in the request path, first as the layout and
        // then as the channel.
        EXPECT_EQ(requestLayoutPreview(kThumbnailImage, "7", id, 320, 180).kind, 0);
        EXPECT_EQ(requestLayoutPreview(kThumbnailImage, id, "b", 320, 180).kind, 0);
    }
    // Covers all ten requests of the loop: a refused id must not even start the tool.
    EXPECT_TRUE(callsOf("rest_api").isEmpty());

    // Nor is a layout whose id could pass for an option switched to.
    auto channel = model({"1", 2, 0});
    // The id is changed on the plain model, before it is wrapped in a ChannelPtr and handed to the
    // screen.
    channel->layouts.at(1)->id = "--all";
    enter({ChannelPtr::create(channel)}, "1");
    QTest::mouseClick(screen()->thumbnails().at(1), Qt::LeftButton);
    // Selecting such a layout is still allowed; the refusal comes only when Apply is pressed.
    ASSERT_EQ(screen()->previewLayoutId(), "--all");
    QTest::mouseClick(applyButton(), Qt::LeftButton);
    EXPECT_FALSE(screen()->isApplying());
    // A program wrongly started would run on this pool, so waiting for it makes the empty call
    // list below conclusive.
    screen()->switchPool()->waitForDone();
    EXPECT_TRUE(callsOf("switch_channel_layout").isEmpty());
}

// ---- the strip ----

// The strip keeps its place from visit to visit; the active layout is
// scrolled into view and the place kept within the entries.
TEST_F(SwitchLayoutTest, StripShowsFourOrThreeWithArrowsAndKeepsTheActiveInView)
{
    struct Case {
        int layouts;
        int active;
        QStringList shown;
        bool arrows;
        // Index of the leftmost entry shown. With arrows three entries fit, so the largest is the
        // count less three: 7 - 3 = 4.
        int first;
    } cases[] = {
        {4, 3, {"l0", "l1", "l2", "l3"}, false, 0}, {5, 0, {"l0", "l1", "l2"}, true, 0},
        {7, 6, {"l4", "l5", "l6"}, true, 4},        {7, 3, {"l3", "l4", "l5"}, true, 3},
        {7, -1, {"l3", "l4", "l5"}, true, 3},       {3, -1, {"l0", "l1", "l2"}, false, 0},
    };
    // The order of the cases matters, as each starts from the place the one before left. From 4,
    // active 3 lies to the left and pulls the strip to 3; with no active layout it stays at 3;
    // with three layouts it falls back to 0.
    for (const Case& c : cases) {
        // Labels a case by one number: seven layouts with active 3 give 73, and with no active one
        // (-1) 69.
        SCOPED_TRACE(c.layouts * 10 + c.active);
        enter({makeChannel({"1", c.layouts, c.active})}, "1");
        EXPECT_EQ(shownIds(), c.shown);
        EXPECT_EQ(screen()->firstLayoutIndex(), c.first);
        EXPECT_EQ(button("pushButtonPrev")->isVisible(), c.arrows);
        EXPECT_EQ(button("pushButtonNext")->isVisible(), c.arrows);
        EXPECT_EQ(screen()->activeLayoutId(), c.active >= 0 ? layoutId(c.active) : QString());
        // The empty list ends the visit, so the next case enters channel 1 afresh with its own
        // layout count.
        deliver({});
    }
}

TEST_F(SwitchLayoutTest, ArrowsStopAtBothEnds)
{
    // Active 6 of seven puts the strip at 4, its last place, so the first press on Next has
    // nowhere to go.
    enter({makeChannel({"1", 7, 6})}, "1");
    QTest::mouseClick(button("pushButtonNext"), Qt::LeftButton);
    EXPECT_EQ(screen()->firstLayoutIndex(), 4);
    EXPECT_EQ(shownIds(), (QStringList{"l4", "l5", "l6"}));
    // Four presses lead from 4 to 0; the fifth must be ignored. The active l6 goes out of view on
    // the way, which the arrows allow.
    for (int i = 0; i < 5; ++i)
        QTest::mouseClick(button("pushButtonPrev"), Qt::LeftButton);
    EXPECT_EQ(screen()->firstLayoutIndex(), 0);
    EXPECT_EQ(shownIds(), (QStringList{"l0", "l1", "l2"}));
    // A press moves the strip by one entry, not by a page of three.
    QTest::mouseClick(button("pushButtonNext"), Qt::LeftButton);
    EXPECT_EQ(shownIds(), (QStringList{"l1", "l2", "l3"}));
}

TEST_F(SwitchLayoutTest, BandsFollowSelectionAndLiveState)
{
    enter({makeChannel({"1", 3, 1})}, "1");
    // The active layout starts selected: green wins over red.
    EXPECT_EQ((QStringList{band(0), band(1), band(2)}), (QStringList{"grey", "green", "grey"}));
    QTest::mouseClick(screen()->thumbnails().at(2), Qt::LeftButton);
    EXPECT_EQ(screen()->previewLayoutId(), "l2");
    // Green marks the selected entry, red the live one while another is selected, and grey the
    // rest.
    EXPECT_EQ((QStringList{band(0), band(1), band(2)}), (QStringList{"grey", "red", "green"}));
    // A press on the picture of a thumbnail selects it too.
    QTest::mouseClick(screen()->thumbnails().at(0)->imageWidget(), Qt::LeftButton);
    EXPECT_EQ((QStringList{band(0), band(1), band(2)}), (QStringList{"green", "red", "grey"}));
}

TEST_F(SwitchLayoutTest, LongNamesAreShortenedInTheMiddle)
{
    auto channel = model({"1", 2, 0});
    channel->layouts.at(1)->name = "Conference room with two cameras and the slides";
    enter({ChannelPtr::create(channel)}, "1");
    const QLabel* label = screen()->thumbnails().at(1)->nameLabel();
    // U+2026 is the single ellipsis character, so three full stops would not pass.
    EXPECT_TRUE(label->text().contains(QChar(0x2026))) << qPrintable(label->text());
    EXPECT_TRUE(label->text().startsWith("Conf"));
    EXPECT_TRUE(label->text().endsWith("slides"));
    // Measured with the label's own font, so the limit of 164 pixels is checked whichever font the
    // machine provides.
    EXPECT_LE(QFontMetrics(label->font()).horizontalAdvance(label->text()), 164);
    EXPECT_EQ(screen()->thumbnails().at(0)->nameLabel()->text(), "Layout 0");
}

TEST_F(SwitchLayoutTest, ThumbnailWithoutEntryHasNoLayout)
{
    LayoutPreviewWidget thumbnail(nullptr);
    EXPECT_EQ(thumbnail.layoutId(), QString());
    thumbnail.setSelected(true);
    // Without an entry there is nowhere to keep a picture: it is dropped, and the widget must get
    // through both calls.
    thumbnail.updateImage(QImage(4, 4, QImage::Format_RGB32));
    EXPECT_TRUE(thumbnail.imageWidget()->image().isNull());
}

// ---- pictures ----

TEST_F(SwitchLayoutTest, PicturesAreAskedInTheChannelsAspectAtThePreviewsSize)
{
    struct Case {
        int width, height;
    } cases[] = {{1920, 1080}, {1080, 1920}, {0, 0}};
    int serial = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.width);
        // Each case has its own channel id (800, 801, 802), so a request left over from an earlier
        // case cannot be counted for this one.
        const QString id = QString::number(800 + serial++);
        doubles().clearCalls();
        enter({makeChannel({id, 3, 0, c.width, c.height})}, id);
        const int w = view("widgetPreview")->width();
        const int h = view("widgetPreview")->height();
        // The longer side fills the preview and the other is cut to a whole number: 1080x1920
        // gives 0.5625, so a preview 900 high asks for 506x900. A size of 0x0 gives -1, avoiding a
        // division by zero, and asks for the full preview.
        const double aspect = c.width > 0 ? double(c.width) / c.height : -1;
        const QString expected = aspect > 1
            ? QString("resolution=%1x%2").arg(w).arg(int(w / aspect))
            : aspect > 0 ? QString("resolution=%1x%2").arg(int(h * aspect)).arg(h)
                         : QString("resolution=%1x%2").arg(w).arg(h);
        QThreadPool::globalInstance()->waitForDone();
        for (const char* layout : {"l1", "l2"}) {
            const QStringList asked = resolutionsFor(id, layout);
            // Without this the loop below would pass on an empty list, with nothing asked at all.
            ASSERT_FALSE(asked.isEmpty()) << qPrintable(layout);
            for (const QString& resolution : asked)
                EXPECT_EQ(resolution, expected);
        }
        // The live layout's pictures come from the stream.
        EXPECT_TRUE(resolutionsFor(id, "l0").isEmpty());
        deliver({});
    }
}

TEST_F(SwitchLayoutTest, SelectingTheActiveLayoutMirrorsLiveAndApplyDoesNothing)
{
    restAnswers({{"l1", Qt::red}});
    // The pointer is kept because the test later emits a frame from this channel's own source.
    const ChannelPtr channel = makeChannel({"1", 2, 0});
    enter({channel}, "1");
    QTest::mouseClick(screen()->thumbnails().at(1), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return view("widgetPreview")->image().pixelColor(1, 1) == QColor(Qt::red); }, 3000));

    QTest::mouseClick(screen()->thumbnails().at(0), Qt::LeftButton);
    QImage frame(160, 90, QImage::Format_RGB32);
    frame.fill(Qt::yellow);
    // Frames carry their time as text in microseconds since the epoch, hence milliseconds times
    // 1000.
    frame.setText("pts", QString::number(qint64(QDateTime::currentMSecsSinceEpoch()) * 1000));
    frame.setText("shmname", "channel1");
    // Stands in for the preview thread. This one frame has to reach three places: the live view,
    // the mirroring preview and the live layout's thumbnail.
    emit channel->source->imageReady(frame);
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return view("widgetPreview")->image().pixelColor(1, 1) == QColor(Qt::yellow); },
        3000));
    EXPECT_EQ(view("widgetLive")->image().pixelColor(1, 1), QColor(Qt::yellow));
    EXPECT_EQ(screen()->thumbnails().at(0)->imageWidget()->image().pixelColor(1, 1),
              QColor(Qt::yellow));

    QTest::mouseClick(applyButton(), Qt::LeftButton);
    // Neither the button nor a press on the preview picture may start a switch while the selected
    // layout is the live one.
    QTest::mouseClick(view("widgetPreview"), Qt::LeftButton);
    EXPECT_FALSE(screen()->isApplying());
    EXPECT_EQ(applyButton()->text(), "Apply");
    QThreadPool::globalInstance()->waitForDone();
    EXPECT_TRUE(callsOf("switch_channel_layout").isEmpty());
}

// ---- channel lists ----

TEST_F(SwitchLayoutTest, UpdatesOfTheListGoToTheGridOrBack)
{
    const ChannelPtr one = makeChannel({"1", 3, 0});
    const ChannelPtr two = makeChannel({"2", 3, 0});

    // The channel being switched moved to another place in the list.
    enter({one, two}, "2");
    // Both channels are still there with their layouts; the changed order alone ends the visit.
    deliver({two, one});
    EXPECT_EQ(controller()->getCurrentState(), ScreensController::STATE_GRID);
    EXPECT_EQ(screen()->currentChannelId(), QString());

    // Its layouts went down to one.
    enter({one, two}, "2");
    deliver({one, makeChannel({"2", 1, 0})});
    // Only leaving is required here; which screen comes next is left open.
    EXPECT_NE(controller()->getCurrentState(), ScreensController::STATE_SWITCH_LAYOUT);
    EXPECT_FALSE(screen()->isVisible());

    // Unknown ids change nothing.
    enter({one, two}, "2");
    // A refused id returns false and leaves the current channel selected.
    EXPECT_FALSE(screen()->selectChannel("3"));
    EXPECT_EQ(screen()->currentChannelId(), "2");
}

TEST_F(SwitchLayoutTest, ASameSizeListRebuildsTheEntriesInPlace)
{
    restAnswers({{"l1", Qt::red}});
    enter({makeChannel({"1", 3, 0})}, "1");
    // The widgets' addresses are kept so that the comparison after the update shows they were
    // reused, not created again.
    const QList<LayoutPreviewWidget*> before = screen()->thumbnails();
    // The picture has to be there before the new list arrives, or there would be nothing to
    // survive the rebuild.
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return !before.at(1)->imageWidget()->image().isNull(); }, 3000));
    auto renamed = model({"1", 3, 0});
    renamed->layouts.at(2)->name = "Renamed";
    deliver({ChannelPtr::create(renamed)});
    EXPECT_EQ(screen()->thumbnails(), before);
    EXPECT_EQ(before.at(2)->nameLabel()->text(), "Renamed");
    // Pictures survive the rebuild.
    EXPECT_EQ(before.at(1)->layoutData()->image.pixelColor(1, 1), QColor(Qt::red));
    EXPECT_EQ((QStringList{band(0), band(1), band(2)}), (QStringList{"green", "grey", "grey"}));
}

TEST_F(SwitchLayoutTest, TheSwitchProgramDoesNotWaitBehindThumbnails)
{
    enter({makeChannel({"1", 2, 0})}, "1");
    QTest::mouseClick(screen()->thumbnails().at(1), Qt::LeftButton);
    // Every thread of the thumbnail pool is taken.
    QSemaphore release;
    QThreadPool* pool = screen()->thumbnailPool();
    // One blocking task for each thread the pool may run; the semaphore starts at zero, so they
    // hold their threads until the release below.
    for (int i = 0; i < pool->maxThreadCount(); ++i)
        QtConcurrent::run(pool, [&release] { release.acquire(); });
    QTest::mouseClick(applyButton(), Qt::LeftButton);
    // Expected, not asserted: an early return would destroy the semaphore while the blocked tasks
    // still wait on it.
    EXPECT_TRUE(QTest::qWaitFor([] { return !callsOf("switch_channel_layout").isEmpty(); }, 3000));
    // One permit for each blocked task; with fewer, the wait on the next line would never end.
    release.release(pool->maxThreadCount());
    // The tasks hold the semaphore by reference, so they must finish before it goes out of scope.
    pool->waitForDone();
    EXPECT_EQ(callsOf("switch_channel_layout"),
              (QList<QStringList>{{"switch_channel_layout", "1", "l1"}}));
}

} // namespace
