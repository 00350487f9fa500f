// The main window under a private 800x480 X server: one-finger swipes and
// taps from QTest touch events, and the switch between screens.
#include <QSignalSpy>
#include <QTest>
#include <QTouchDevice>

#include <gtest/gtest.h>

#include <memory>

#include "mainwindow.h"
#include "morscreentest.h"
#include "screens/mainwindowscreen.h"

namespace {

// One window for the whole binary: each window registers a recognizer.
MainWindow& window()
{
    // The application object has to exist before any widget is built, so it is made first. The
    // window is created on the first call and then reused, so its state, such as the current
    // screen, carries over from one test to the next.
    static MainWindow* instance = [] {
        morscreentest::app();
        auto* w = new MainWindow(Qt::SwipeGesture, FeatureSet().set(FeaturePreview));
        w->setWindowState(Qt::WindowFullScreen);
        w->show();
        return w;
    }();
    return *instance;
}

QTouchDevice* touchScreen()
{
    static QTouchDevice* device = QTest::createTouchDevice();
    return device;
}

// Counting starts at construction, so a test must build this before it sends the touches it wants
// to judge.
struct Spies {
    Spies()
        : left(&window(), &MainWindow::swipeLeft), right(&window(), &MainWindow::swipeRight),
          up(&window(), &MainWindow::swipeUp), down(&window(), &MainWindow::swipeDown),
          tap(&window(), &MainWindow::tapSignalled)
    {
    }
    // Which signals came, as letters: L R U D T.
    QString fired() const
    {
        QString s;
        // Each letter is repeated by its signal's count and the groups keep a fixed order, not the
        // order of arrival: two lefts and a tap read "LLT", silence reads "".
        s += QString(left.count(), 'L') + QString(right.count(), 'R') + QString(up.count(), 'U')
            + QString(down.count(), 'D') + QString(tap.count(), 'T');
        return s;
    }
    QSignalSpy left, right, up, down, tap;
};

// A finger put down at the first point, moved through the others and lifted
// at the last one.
void stroke(const QList<QPoint>& points)
{
    // The temporary sequence sends its event when it is destroyed at the end of the statement, so
    // press, moves and release arrive as separate events. The list must not be empty.
    QTest::touchEvent(&window(), touchScreen()).press(0, points.first(), &window());
    for (int i = 1; i < points.size(); ++i)
        QTest::touchEvent(&window(), touchScreen()).move(0, points[i], &window());
    QTest::touchEvent(&window(), touchScreen()).release(0, points.last(), &window());
    // Runs the event loop briefly so that queued work is handled before the caller reads its
    // spies.
    QTest::qWait(20);
}

class GestureTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(QTest::qWaitForWindowExposed(&window())); }
};

// Angles run counterclockwise from the right, with up positive although y grows downwards. After
// rounding, 45 to 134 is up, 135 to 224 left, 225 to 314 down and the rest right. From (100,300)
// to (300,103) is 200 right and 197 up, 44.57 degrees, hence up.
TEST_F(GestureTest, SwipeDirectionFromTheRoundedAngle)
{
    const struct {
        QPoint from, to;
        const char* fired;
        const char* what;
    } cases[] = {
        {{100, 200}, {150, 200}, "", "50 px right stays inside the square"},
        {{100, 200}, {151, 200}, "R", "51 px right"},
        {{300, 300}, {300, 249}, "U", "51 px up"},
        {{300, 300}, {249, 300}, "L", "51 px left"},
        {{300, 100}, {300, 151}, "D", "51 px down"},
        {{100, 300}, {300, 104}, "R", "44.43 degrees rounds to 44"},
        {{100, 300}, {300, 103}, "U", "44.57 degrees rounds to 45"},
        {{500, 300}, {300, 93}, "U", "134.02 degrees rounds to 134"},
        {{500, 300}, {300, 100}, "L", "135 degrees"},
        {{500, 100}, {300, 293}, "L", "223.98 degrees rounds to 224"},
        {{500, 100}, {300, 300}, "D", "225 degrees"},
        {{100, 100}, {300, 307}, "D", "314.02 degrees rounds to 314"},
        {{100, 100}, {300, 300}, "R", "315 degrees"},
        {{100, 300}, {300, 301}, "R", "359.71 degrees rounds to 360"},
    };
    for (const auto& c : cases) {
        Spies spies;
        stroke({c.from, c.to});
        EXPECT_EQ(spies.fired(), c.fired) << c.what;
    }
}

TEST_F(GestureTest, GestureAreaSpansFirstUpdateToLastHotSpot)
{
    Spies spies;
    // Mostly upward, 200 px: the first update (401,350) is still inside the
    // square, the later ones trigger.
    stroke({{400, 400}, {401, 350}, {403, 300}, {405, 200}});
    ASSERT_EQ(spies.fired(), "U");
    // The press at (400,400) is left out. The corners are inclusive and sorted, so an upward
    // stroke still gives a top left of (401,200).
    EXPECT_EQ(spies.up.first().first().toRect(), QRect(QPoint(401, 200), QPoint(405, 350)));
}

TEST_F(GestureTest, SecondFingerCancelsTheSwipe)
{
    Spies spies;
    QTest::touchEvent(&window(), touchScreen()).press(0, {100, 200}, &window());
    // At 100 px this is already beyond the square, yet the final check expects no signal from it.
    QTest::touchEvent(&window(), touchScreen()).move(0, {200, 200}, &window());
    QTest::touchEvent(&window(), touchScreen())
        .move(0, {260, 200}, &window())
        .press(1, {500, 300}, &window());
    // The resting second finger is listed too, so the event still carries both touch points.
    QTest::touchEvent(&window(), touchScreen()).move(0, {320, 200}, &window()).stationary(1);
    QTest::touchEvent(&window(), touchScreen())
        .release(0, {320, 200}, &window())
        .release(1, {500, 300}, &window());
    QTest::qWait(20);
    EXPECT_EQ(spies.fired(), "");
}

TEST_F(GestureTest, QuickTapSignalsItsPosition)
{
    Spies spies;
    stroke({{123, 321}, {123, 321}});
    ASSERT_EQ(spies.fired(), "T");
    EXPECT_EQ(spies.tap.first().first().toPoint(), QPoint(123, 321));
}

// A screen that notes the visibility it had when it was refreshed.
class ProbeScreen : public MainWindowScreen {
public:
    using MainWindowScreen::MainWindowScreen;
    void refresh() override
    {
        ++refreshed;
        visibleAtRefresh = isVisible();
    }
    int refreshed = 0;
    // Starts as true so that the check for false fails unless refresh() really ran while the
    // screen was hidden.
    bool visibleAtRefresh = true;
};

TEST_F(GestureTest, OneScreenAtATime)
{
    auto a = std::make_unique<ProbeScreen>(&window(), window().screensController());
    auto b = std::make_unique<ProbeScreen>(&window(), window().screensController());
    EXPECT_EQ(a->parentWidget(), window().centralWidget());
    EXPECT_TRUE(a->visibleChannels().isEmpty());

    window().setCurrentScreen(a.get());
    EXPECT_EQ(a->refreshed, 1);
    EXPECT_FALSE(a->visibleAtRefresh);
    EXPECT_TRUE(a->isVisible());

    window().setCurrentScreen(b.get());
    EXPECT_FALSE(a->isVisible());
    EXPECT_TRUE(b->isVisible());

    // Also detaches the window from the probes before their owners destroy them at the end of the
    // test.
    window().setCurrentScreen(nullptr);
    EXPECT_FALSE(b->isVisible());
    EXPECT_EQ(window().currentScreen(), nullptr);
    EXPECT_TRUE(window().updatesEnabled());
    EXPECT_EQ(a->refreshed, 1);
}

} // namespace
