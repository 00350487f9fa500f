// The channel grid and its cells under a private 800x480 X server: the
// geometry, the blink clock, the cells' state icons and warning poll against
// a rest_api double, taps that open the preview with the cell's picture, and
// reloads with live pictures from feeders.
#include <QFile>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <sstream>
#include <thread>

#include "controller/channelaccess.h"
#include "controller/features.h"
#include "mediasource.h"
#include "previewtest.h"
#include "screens/channelpreviewscreen.h"
#include "screens/gridscreen.h"
#include "widgets/channelpreviewwidget.h"
#include "widgets/gridpreviewwidget.h"

using morscreentest::doubles;
using morscreentest::id;
using morscreentest::tree;
using previewtest::callsOf;
using previewtest::Colour;
using previewtest::colourOf;
using previewtest::stamp;
using previewtest::waitFor;

namespace {

// Channel 1 with audio and two publishers, 2 and 3 without either.
const char Config[] = "::grid@1:CHANNELNAME::A channel with a name far too long for its cell in the grid\n"
                      "::feednode@1:CODEC::h264\n"
                      "::feednode@1:AUDIO::on\n"
                      "::feednode@1:AUDIOPRESET::pcm_s16le;48000\n"
                      "::feednode@1:AUDIOCHANNELS::2\n"
                      "::feednode@1/publish/0:TYPE::6\n"
                      "::feednode@1/publish/1:TYPE::6\n"
                      "::grid@2:CHANNELNAME::Two\n"
                      "::feednode@2:CODEC::h264\n"
                      "::grid@3:CHANNELNAME::Three\n"
                      "::feednode@3:CODEC::h264\n";

// A process's state letter from /proc, for failure messages.
std::string procState(pid_t pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return "gone";
    const QByteArray line = stat.readAll();
    const int close = line.lastIndexOf(')');
    if (close <= 0 || close + 2 >= line.size())
        return "unknown";
    return std::string("state ") + line.at(close + 2);
}

// The name of the picture a label shows, "" when hidden.
QString shown(const QLabel* label)
{
    if (label->isHidden())
        return QString();
    return previewtest::whichPicture([&](QSize) { return label->pixmap(Qt::ReturnByValue).toImage(); },
                                     {"off_grid", "rec_grid", "pub_grid", "pub_grid_error", "pub_grid_disabled",
                                      "pub_grid_warning"});
}

class GridTest : public previewtest::ScreenTest {
protected:
    void SetUp() override
    {
        tree().setBoard("storage/status", "ready");
        tree().setBoard("storage/path", tree().path("storage").toUtf8());
        for (const char* key :
             {"channels/@1/recorder/state", "channels/@1/publish/0/state", "channels/@1/publish/1/state"})
            setBoard(key, "disabled");
        open(FeatureSet().set(FeaturePreview).set(FeatureSettings).set(FeatureRecordControl));
    }

    // With two channels or more the panel starts on the grid.
    void open(FeatureSet features, const char* config = Config)
    {
        ScreenTest::open(features, config);
        grid = window->findChild<GridScreen*>();
        ASSERT_NE(grid, nullptr);
        ASSERT_EQ(window->currentScreen(), grid);
    }

    ImageWidget* cellImage(int cell) const { return grid->cells().at(cell)->findChild<ImageWidget*>(); }

    // Why a cell may never show its feeder's colour: what each cell shows,
    // whether the feeder still runs and its channel exists, what a reader of
    // the test's own sees there and what the feeder said.
    std::string noColour(int cell, const previewtest::Feeder& feeder) const
    {
        std::ostringstream text;
        const QImage image = cellImage(cell)->getImage();
        text << "cell " << cell + 1 << " shows colour " << int(colourOf(image)) << " at "
             << image.width() << "x" << image.height();
        for (int k = 0; k < grid->cells().size(); ++k) {
            if (k != cell)
                text << ", cell " << k + 1 << " colour " << int(colourOf(cellImage(k)->getImage()));
        }
        const QString name = QString::fromStdString(feeder.name);
        MediaSource own(name);
        text << "; feeder " << procState(feeder.child.pid()) << ", channel file "
             << (QFile::exists("/dev/shm/morvane-shm-" + name) ? "there" : "missing")
             << ", a reader of its own ";
        if (own.open())
            text << "sees colour " << int(colourOf(own.grabImage()));
        else
            text << "cannot open it";
        text << "; the feeder said \"" << feeder.said().replace('\n', "; ").constData() << "\"";
        return text.str();
    }

    template <typename T = QWidget> static T* part(QWidget* parent, const char* name)
    {
        T* child = parent->findChild<T*>(QLatin1String(name));
        EXPECT_NE(child, nullptr) << name;
        return child;
    }

    GridScreen* grid = nullptr;
};

TEST(GridGeometry, CellsKeepTheScreensShapeWithFourPixelGaps)
{
    using R = QRect;
    const struct {
        int n;
        QList<QRect> places;
    } cases[] = {
        {1, {R(0, 0, 800, 480)}},
        {2, {R(0, 120, 398, 238), R(402, 120, 398, 238)}},
        {3, {R(1, 0, 396, 238), R(402, 0, 396, 238), R(1, 242, 396, 238)}},
        {5, {R(0, 79, 264, 158), R(268, 79, 264, 158), R(536, 79, 264, 158), R(0, 242, 264, 158),
             R(268, 242, 264, 158)}},
        {7, {R(3, 0, 261, 157), R(269, 0, 261, 157), R(534, 0, 261, 157), R(3, 161, 261, 157),
             R(269, 161, 261, 157), R(534, 161, 261, 157), R(3, 322, 261, 157)}},
        {10, {R(0, 58, 197, 118), R(201, 58, 197, 118), R(402, 58, 197, 118), R(603, 58, 197, 118),
              R(0, 180, 197, 118), R(201, 180, 197, 118), R(402, 180, 197, 118), R(603, 180, 197, 118),
              R(0, 303, 197, 118), R(201, 303, 197, 118)}},
        {0, {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(GridScreen::gridGeometry(c.n, QSize(800, 480)), c.places) << c.n;
}

TEST_F(GridTest, CellsArePlacedInListOrderBelowTheButtons)
{
    ASSERT_EQ(grid->cells().size(), 3);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(grid->cells().at(i)->geometry(), GridScreen::gridGeometry(3, QSize(800, 480)).at(i));
        EXPECT_EQ(channelId(grid->cells().at(i)->channel()), id(qPrintable(QString::number(i + 1))));
    }
    EXPECT_EQ(grid->visibleChannels().size(), 3);
    // The buttons are on top of the cells.
    auto* settings = part<QPushButton>(grid, "pushButtonSettings");
    EXPECT_EQ(grid->childAt(settings->geometry().center()), settings);
    // The long name is cut in the middle to the label's width, also once the
    // state icons beside it have come with the first blink ticks.
    auto* name = part<QLabel>(grid->cells().at(0), "labelChannel");
    ASSERT_TRUE(waitFor([&] { return part(grid->cells().at(0), "labelRec")->isVisible(); }));
    QTest::qWait(50);
    EXPECT_TRUE(name->text().contains(QChar(0x2026))) << qPrintable(name->text());
    EXPECT_LE(name->fontMetrics().horizontalAdvance(name->text()), name->width());

    // An empty list leaves no cell and tells the preview controller so.
    QSignalSpy announced(grid, &GridScreen::changeVisibleChannels);
    emit controller->previewController()->channelsChanged(ChannelsList());
    EXPECT_TRUE(grid->cells().isEmpty());
    ASSERT_EQ(announced.count(), 1);
    EXPECT_TRUE(announced.at(0).at(0).value<ChannelsList>().isEmpty());
}

TEST_F(GridTest, BlinkIsOnForTwoTicksAndOffForTwo)
{
    // A fresh grid: the first tick after construction is on.
    GridScreen fresh(window, controller);
    QSignalSpy blink(&fresh, &GridScreen::recPubUpdate);
    for (int i = 0; i < 9; ++i)
        fresh.onRecPubTimer();
    QList<bool> values;
    for (const QList<QVariant>& call : blink)
        values << call.at(0).toBool();
    EXPECT_EQ(values, (QList<bool>{true, false, false, true, true, false, false, true, true}));
}

TEST_F(GridTest, CellIconsShowRecorderAndPublisherStates)
{
    GridPreviewWidget* cell = grid->cells().at(0);
    auto* pub = part<QLabel>(cell, "labelPub");
    auto* rec = part<QLabel>(cell, "labelRec");
    auto* warning = part<QLabel>(cell, "labelWarning");
    const struct {
        const char* first;
        const char* second;
        const char* on;  // icon in the lit phase
        const char* off; // and in the dark one
    } cases[] = {
        {"up", "error", "pub_grid_error", "pub_grid_error"},
        {"up", "disabled", "pub_grid", ""},
        {"up", "up", "pub_grid", ""},
        {"error", "disabled", "pub_grid_error", "pub_grid_error"},
        {"disabled", "bogus", "pub_grid_disabled", "pub_grid_disabled"},
        {"starting", "starting", "", ""},
        {"", "bogus", "", ""},
    };
    for (const auto& c : cases) {
        setBoard("channels/@1/publish/0/state", c.first);
        setBoard("channels/@1/publish/1/state", c.second);
        cell->updateRecPubState(true);
        EXPECT_EQ(shown(pub), c.on) << c.first << "/" << c.second;
        cell->updateRecPubState(false);
        EXPECT_EQ(shown(pub), c.off) << c.first << "/" << c.second;
    }

    setBoard("channels/@1/recorder/state", "up");
    setBoard("channels/@1/recorder/starttime", stamp(5));
    cell->updateRecPubState(true);
    EXPECT_EQ(shown(rec), "rec_grid");
    cell->updateRecPubState(false);
    EXPECT_EQ(shown(rec), "off_grid");
    setBoard("channels/@1/recorder/state", "error_access");
    cell->updateRecPubState(true);
    EXPECT_EQ(shown(rec), "off_grid");

    // A channel without publishers: no publishing icon, no warning.
    GridPreviewWidget* bare = grid->cells().at(1);
    bare->updateRecPubState(true);
    EXPECT_EQ(shown(part<QLabel>(bare, "labelPub")), "");
    EXPECT_EQ(shown(part<QLabel>(bare, "labelWarning")), "");
    EXPECT_EQ(shown(warning), "");
}

TEST_F(GridTest, AnyPublisherWithWarningsFlagsTheCell)
{
    GridPreviewWidget* cell = grid->cells().at(0);
    auto* timer = cell->findChild<QTimer*>(QStringLiteral("warningTimer"));
    ASSERT_NE(timer, nullptr);
    timer->stop();
    const struct {
        const char* answer;
        bool warning;
    } cases[] = {
        {R"({"result":[{"id":"9","status":{"warnings":null}}]})", true},
        {R"({"result":[{"status":{}},{"status":{"warnings":[]}}]})", true},
        {R"({"result":[{"status":{"warning":1}}]})", false},
        {R"([{"status":{"warnings":1}}])", false},
        {"not json", false},
    };
    for (const auto& c : cases) {
        doubles().answer("rest_api", c.answer);
        const int before = callsOf("rest_api").size();
        QMetaObject::invokeMethod(cell, "updatePubWarning");
        ASSERT_TRUE(waitFor([&] { return timer->isActive(); })) << c.answer;
        EXPECT_EQ(cell->publisherWarning(), c.warning) << c.answer;
        EXPECT_EQ(callsOf("rest_api").size(), before + 1);
        timer->stop();
    }
    EXPECT_EQ(callsOf("rest_api").value(0), (QStringList{"rest_api", "GET", "/channels/" + id("1") + "/publishers/status"}));

    // The warning blinks with the publishing icon; a failed answer clears it.
    setBoard("channels/@1/publish/0/state", "up");
    doubles().answer("rest_api", R"({"result":[{"status":{"warnings":{}}}]})");
    QMetaObject::invokeMethod(cell, "updatePubWarning");
    ASSERT_TRUE(waitFor([&] { return cell->publisherWarning(); }));
    auto* warning = part<QLabel>(cell, "labelWarning");
    cell->updateRecPubState(true);
    EXPECT_EQ(shown(warning), "pub_grid_warning");
    cell->updateRecPubState(false);
    EXPECT_EQ(shown(warning), "");
    doubles().answer("rest_api", "", 1);
    QMetaObject::invokeMethod(cell, "updatePubWarning");
    EXPECT_TRUE(waitFor([&] { return !cell->publisherWarning(); }));
}

TEST_F(GridTest, OneStatusRequestPerCellAtATime)
{
    doubles().behave("rest_api", "sleep 1\n");
    GridPreviewWidget* cell = grid->cells().at(0);
    auto* timer = cell->findChild<QTimer*>(QStringLiteral("warningTimer"));
    timer->stop();
    for (int i = 0; i < 4; ++i) {
        QMetaObject::invokeMethod(cell, "updatePubWarning");
        QTest::qWait(100);
    }
    ASSERT_TRUE(waitFor([&] { return timer->isActive(); }, 3000));
    EXPECT_EQ(callsOf("rest_api").size(), 1);
}

TEST_F(GridTest, ATapOpensThePreviewWithTheCellsPicture)
{
    previewtest::Feeder red("1", "ff0000", 0);
    previewtest::Feeder blue("2", "0000ff", 0);
    auto* preview = window->findChild<ChannelPreviewScreen*>();
    ASSERT_NE(preview, nullptr);
    // The preview took the first channel when the list came.
    ASSERT_EQ(preview->currentChannelId(), id("1"));
    ASSERT_TRUE(waitFor([&] { return colourOf(cellImage(1)->getImage()) == Colour::Blue; }))
        << noColour(1, blue);
    // No more frames of channel 2: what the preview shows is the picture it
    // was handed.
    blue.stop();
    QTest::qWait(300);
    QTest::mouseClick(grid->cells().at(1), Qt::LeftButton, {}, QPoint(100, 100));
    ASSERT_EQ(window->currentScreen(), preview);
    EXPECT_EQ(preview->currentChannelId(), id("2"));
    ChannelPreviewImageWidget* shownWidget = preview->channelPreviewWidget()->imageWidget(id("2"));
    EXPECT_FALSE(shownWidget->isHidden());
    QTest::qWait(200);
    EXPECT_EQ(colourOf(shownWidget->image()), Colour::Blue);
    EXPECT_TRUE(preview->channelPreviewWidget()->imageWidget(id("1"))->isHidden());
}

TEST_F(GridTest, HiddenControlsComeBackFirst)
{
    grid->onDetailsButton();
    EXPECT_FALSE(grid->controlsVisible());
    EXPECT_FALSE(part<QPushButton>(grid, "pushButtonSettings")->isVisible());
    EXPECT_FALSE(part(grid->cells().at(0), "widgetHeader")->isVisible());
    QTest::mouseClick(grid->cells().at(0), Qt::LeftButton, {}, QPoint(50, 50));
    EXPECT_EQ(window->currentScreen(), grid);
    EXPECT_TRUE(grid->controlsVisible());
    EXPECT_TRUE(part(grid->cells().at(0), "widgetHeader")->isVisible());
    // Channel 1 has audio, 2 none.
    EXPECT_TRUE(part(grid->cells().at(0), "widgetAudioMeter")->isVisible());
    EXPECT_FALSE(part(grid->cells().at(1), "widgetAudioMeter")->isVisible());
    EXPECT_TRUE(part<QPushButton>(grid, "pushButtonLauncher")->isVisible());

    // Without record control the launcher never shows.
    open(FeatureSet().set(FeaturePreview));
    grid->setControlsVisible(true);
    EXPECT_FALSE(part<QPushButton>(grid, "pushButtonLauncher")->isVisible());
}

TEST_F(GridTest, ASameCountReloadGivesEachCellOnlyItsOwnChannel)
{
    previewtest::Feeder red("1", "ff0000", 0);
    previewtest::Feeder blue("2", "0000ff", 0);
    previewtest::Feeder green("3", "00ff00", 0);
    reload("::feednode@1:CODEC::h264\n::feednode@2:CODEC::h264\n");
    ASSERT_EQ(grid->cells().size(), 2);
    QList<QPointer<GridPreviewWidget>> cells;
    for (GridPreviewWidget* cell : grid->cells())
        cells << cell;
    ASSERT_TRUE(waitFor([&] { return colourOf(cellImage(1)->image()) == Colour::Blue; }))
        << noColour(1, blue);

    // The ids move by one: the cells stay and take channels 2 and 3, and
    // channel 2 keeps delivering, now to the first cell.
    reload("::feednode@2:CODEC::h264\n::feednode@3:CODEC::h264\n");
    ASSERT_EQ(grid->cells().size(), 2);
    EXPECT_EQ(grid->cells().at(0), cells.at(0));
    EXPECT_EQ(channelId(grid->cells().at(0)->channel()), id("2"));
    ASSERT_TRUE(waitFor([&] { return colourOf(cellImage(1)->image()) == Colour::Green; }));
    std::set<Colour> seen[2];
    for (int i = 0; i < 40; ++i) {
        QTest::qWait(25);
        for (int k = 0; k < 2; ++k) {
            const Colour c = colourOf(cellImage(k)->image());
            if (c != Colour::None && c != Colour::Black)
                seen[k].insert(c);
        }
    }
    EXPECT_EQ(seen[0], std::set<Colour>{Colour::Blue});
    EXPECT_EQ(seen[1], std::set<Colour>{Colour::Green});
}

TEST_F(GridTest, ARebuildDuringATapLeavesTheTappedCellAlive)
{
    // The switch to the preview lets queued calls in while the tapped cell is
    // still handling its press: here a list of another count.
    tree().setConfig(previewtest::ids("::feednode@1:CODEC::h264\n"));
    morscreentest::app().reloadConfig();
    // The preview thread posts the new list meanwhile; nothing here takes it.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    QPointer<GridPreviewWidget> tapped = grid->cells().at(2);
    QTest::mousePress(tapped, Qt::LeftButton, {}, QPoint(10, 10));
    // Rebuilt inside the press, the old cells still there until the press
    // has been left; then gone.
    EXPECT_EQ(grid->cells().size(), 1);
    EXPECT_FALSE(tapped.isNull());
    QTest::qWait(100);
    EXPECT_TRUE(tapped.isNull());
}

} // namespace
