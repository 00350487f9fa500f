// The layout switching screen over time: answers that fail, slow answers,
// and what runs while the screen is hidden or has no channel.
#include <QSignalSpy>

#include "switchlayouttest.h"

namespace {

using namespace switchlayouttest;
using SwitchLayoutTimingTest = SwitchLayoutTest;

TEST_F(SwitchLayoutTimingTest, AFailedAnswerKeepsTheLastGoodPictureAndAsksAgain)
{
    restAnswers({{"l1", Qt::red}, {"l2", Qt::blue}});
    enter({makeChannel({"1", 3, 0})}, "1");
    LayoutPreviewWidget* thumbnail = screen()->thumbnails().at(1);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !thumbnail->imageWidget()->image().isNull(); }, 3000));
    EXPECT_EQ(thumbnail->imageWidget()->image().pixelColor(1, 1), QColor(Qt::red));
    QTest::mouseClick(screen()->thumbnails().at(2), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return view("widgetPreview")->image().pixelColor(1, 1) == QColor(Qt::blue); }, 3000));

    // From now on every answer fails: the thumbnail of l1 and the preview of
    // l2 are asked again and again, each keeping its last picture.
    doubles().answer(QStringLiteral("rest_api"), QByteArray(), 1);
    QThreadPool::globalInstance()->waitForDone();
    screen()->thumbnailPool()->waitForDone();
    doubles().clearCalls();
    ASSERT_TRUE(QTest::qWaitFor([] { return resolutionsFor("1", "l1").size() >= 2; }, 6000));
    ASSERT_TRUE(QTest::qWaitFor([] { return resolutionsFor("1", "l2").size() >= 2; }, 6000));
    EXPECT_EQ(thumbnail->imageWidget()->image().pixelColor(1, 1), QColor(Qt::red));
    EXPECT_EQ(thumbnail->layoutData()->image.pixelColor(1, 1), QColor(Qt::red));
    EXPECT_EQ(view("widgetPreview")->image().pixelColor(1, 1), QColor(Qt::blue));
    // Selected again, l1 brings its own last picture to the preview.
    QTest::mouseClick(thumbnail, Qt::LeftButton);
    EXPECT_EQ(view("widgetPreview")->image().pixelColor(1, 1), QColor(Qt::red));
}

TEST_F(SwitchLayoutTimingTest, AnEmptyListClearsEverythingAndLeaves)
{
    enter({makeChannel({"1", 3, 0})}, "1");
    QTest::mouseClick(screen()->thumbnails().at(1), Qt::LeftButton);
    QSignalSpy visible(screen(), &SwitchLayoutScreen::changeVisibleChannels);
    screen()->onChannelsChanged({});
    ASSERT_GE(visible.count(), 1);
    EXPECT_TRUE(visible.first().first().value<ChannelsList>().isEmpty());
    EXPECT_TRUE(screen()->layouts().isEmpty());
    EXPECT_TRUE(screen()->thumbnails().isEmpty());
    EXPECT_EQ(screen()->currentChannelId(), QString());
    EXPECT_FALSE(screen()->isVisible());
    EXPECT_NE(controller()->getCurrentState(), ScreensController::STATE_SWITCH_LAYOUT);

    // Shown again without a channel: no request, no program, no crash.
    // Requests already under way (on either pool) land before the count.
    QThreadPool::globalInstance()->waitForDone();
    screen()->thumbnailPool()->waitForDone();
    doubles().clearCalls();
    window().setCurrentScreen(screen());
    QTest::mouseClick(applyButton(), Qt::LeftButton);
    QTest::mouseClick(view("widgetPreview"), Qt::LeftButton);
    QTest::qWait(1300);
    // Only this screen's own calls count: a poll of the screen it left may
    // still land after the clear.
    for (const QStringList& call : doubles().calls())
        EXPECT_FALSE(call.join(' ').contains("/layouts") || call.value(0) == "switch_channel_layout")
            << qPrintable(call.join(' '));
    window().setCurrentScreen(nullptr);
}

TEST_F(SwitchLayoutTimingTest, NothingIsAskedWhileHidden)
{
    enter({makeChannel({"1", 3, 0})}, "1");
    controller()->returnToPreviousScreen();
    ASSERT_FALSE(screen()->isVisible());
    QThreadPool::globalInstance()->waitForDone();
    screen()->thumbnailPool()->waitForDone();
    doubles().clearCalls();
    // Same layout count: entries refilled, which starts no timer now.
    deliver({makeChannel({"1", 3, 0})});
    QTest::qWait(1300);
    // The screen it went back to (the channel preview) polls its publishers.
    for (const QStringList& call : doubles().calls())
        EXPECT_FALSE(call.join(' ').contains("/layouts") || call.value(0) == "switch_channel_layout")
            << qPrintable(call.join(' '));
}

TEST_F(SwitchLayoutTimingTest, ALayoutStillBeingAskedIsNotAskedAgain)
{
    // Each answer takes longer than a refresh period.
    restAnswers({{"l1", Qt::red}, {"l2", Qt::blue}}, "sleep 1.8\n");
    enter({makeChannel({"1", 3, 0})}, "1");
    QTest::qWait(1400);
    // One request per refresh (the screen refreshes before and at showing),
    // none of the periodic ones while those run.
    EXPECT_EQ(resolutionsFor("1", "l1").size(), 2);
    EXPECT_EQ(resolutionsFor("1", "l2").size(), 2);
}

} // namespace
