// The channel preview screen under a private 800x480 X server: record and
// publish control against doubles of rest_api, configdb and saveconfig, the
// publisher states on the status board, the warning poll, channel stepping,
// volume levels, taps, reloads, and live pictures and audio from feeders.
#include <QAbstractButton>
#include <QElapsedTimer>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <memory>
#include <set>

#include "audiometer.h"
#include "controller/publisherstatus.h"
#include "controller/screenscontroller.h"
#include "mainwindow.h"
#include "morscreentest.h"
#include "previewtest.h"
#include "screens/channelpreviewscreen.h"
#include "screens/allscreens.h"
#include "widgets/channelpreviewwidget.h"
#include "widgets/imagebutton.h"

using morscreentest::doubles;
using morscreentest::id;
using morscreentest::tree;
using previewtest::callsOf;
using previewtest::Colour;
using previewtest::ids;
using previewtest::stamp;
using previewtest::waitFor;
using previewtest::waitForCalls;

namespace {

// Channel 1 with stereo audio and two publishers, 2 with mono audio and
// one, 3 with no audio, no publishers and three layouts.
const char Config[] = "::grid@1:CHANNELNAME::Red One\n"
                      "::feednode@1:CODEC::h264\n"
                      "::feednode@1:AUDIO::on\n"
                      "::feednode@1:AUDIOPRESET::pcm_s16le;48000\n"
                      "::feednode@1:AUDIOCHANNELS::2\n"
                      "::feednode@1/publish/0:TYPE::6\n"
                      "::feednode@1/publish/0:DISPLAYNAME::Alpha\n"
                      "::feednode@1/publish/1:TYPE::6\n"
                      "::feednode@1/publish/1:DISPLAYNAME::Beta\n"
                      "::grid@2:CHANNELNAME::Blue Two\n"
                      "::feednode@2:CODEC::h264\n"
                      "::feednode@2:AUDIO::on\n"
                      "::feednode@2:AUDIOPRESET::pcm_s16le;48000\n"
                      "::feednode@2:AUDIOCHANNELS::1\n"
                      "::feednode@2/publish/0:TYPE::9\n"
                      "::feednode@2/publish/0:DISPLAYNAME::Web\n"
                      "::grid@3:CHANNELNAME::Three\n"
                      "::feednode@3:CODEC::h264\n"
                      "::feednode@3/layouts/a:NAME::A\n"
                      "::feednode@3/layouts/b:NAME::B\n"
                      "::feednode@3/layouts/c:NAME::C\n";

// The name of the picture a button's icon shows ("" for none).
QString iconName(const QAbstractButton* button)
{
    // A button without an icon gives "", which the tests use for a control that has gone blank.
    if (button->icon().isNull())
        return QString();
    // The icon is handed over as a function of the size, so that it can be rendered at whatever
    // size the comparison asks for.
    return previewtest::whichPicture([&](QSize size) { return button->icon().pixmap(size).toImage(); },
                                     {"rec", "rec_disabled", "pub", "pub_disabled", "pub_error", "volume_0",
                                      "volume_1", "volume_2", "volume_3", "volume_4"});
}

// The icons a button shows over a while (the indicators blink every 500 ms).
std::set<QString> iconsOver(const QAbstractButton* button, int ms)
{
    // A steady icon gives a set of one and a blinking one a set of two. Sampling every 50 ms takes
    // about ten looks at each 500 ms phase.
    std::set<QString> seen;
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < ms) {
        seen.insert(iconName(button));
        // qWait() runs the event loop; a plain sleep would stop the blink timer and show one phase
        // only.
        QTest::qWait(50);
    }
    return seen;
}

const FeatureSet AllFeatures
    = FeatureSet().set(FeaturePreview).set(FeatureSettings).set(FeatureRecordControl).set(FeatureSwitchLayouts);

class PreviewTest : public previewtest::ScreenTest {
protected:
    void SetUp() override
    {
        // The board is filled before open(), so that the screen finds storage ready and the listed
        // recorders and publishers disabled when it starts. A test that wants another start state
        // overwrites these values and then shows a channel.
        tree().setBoard("storage/status", "ready");
        tree().setBoard("storage/path", tree().path("storage").toUtf8());
        for (const char* key : {"channels/@1/recorder/state", "channels/@2/recorder/state",
                                "channels/@3/recorder/state", "channels/@2/publish/0/state"})
            setBoard(key, "disabled");
        setPublishers("disabled", "disabled");
        open(AllFeatures);
    }

    // Hides the base class's open() to look up the preview screen in the window just opened. A
    // test may open a second time with other features, after which the former pointer must not be
    // used.
    void open(FeatureSet features, const char* config = Config)
    {
        ScreenTest::open(features, config);
        screen = window->findChild<ChannelPreviewScreen*>();
        ASSERT_NE(screen, nullptr);
    }

    // Writes both publishers of channel 1. The second is given a start 3600 seconds earlier than
    // the first, so the displayed time tells which of them it was taken from: with upFor 2 the
    // first alone reads 00:00:02, and the second 01:00:02.
    void setPublishers(const QByteArray& first, const QByteArray& second, long upFor = 0)
    {
        setBoard("channels/@1/publish/0/state", first);
        setBoard("channels/@1/publish/1/state", second);
        setBoard("channels/@1/publish/0/statetime", stamp(upFor));
        setBoard("channels/@1/publish/1/statetime", stamp(upFor + 3600));
    }

    // The preview of the channel whose id ends in the digit.
    void show(const char* digit)
    {
        // Goes through the controller as the panel does, then checks that the window and the
        // screen both ended up at the channel.
        controller->showPreview(id(digit));
        ASSERT_EQ(window->currentScreen(), screen);
        ASSERT_EQ(screen->currentChannelId(), id(digit));
    }

    // Finds a child by its object name. A missing one is reported with EXPECT because googletest's
    // ASSERT macros work only in functions that return nothing.
    template <typename T = QWidget> T* part(const char* name) const
    {
        T* child = screen->findChild<T*>(QLatin1String(name));
        EXPECT_NE(child, nullptr) << name;
        return child;
    }
    QPushButton* pub() const { return part<QPushButton>("pushButtonPub"); }
    QPushButton* pubTime() const { return part<QPushButton>("pushButtonPubTime"); }
    QPushButton* rec() const { return part<QPushButton>("pushButtonRec"); }
    QPushButton* recTime() const { return part<QPushButton>("pushButtonRecTime"); }
    QLabel* warning() const { return part<QLabel>("labelPubWarning"); }

    MessageBoxScreen* messageBox() const { return controller->messageBoxScreen(); }
    // Presses the button with this caption. The box is searched by text, so the caption has to
    // match exactly, and a missing button fails the test instead of passing unnoticed.
    void answerMessageBox(const QString& button)
    {
        for (QPushButton* b : messageBox()->findChildren<QPushButton*>()) {
            if (b->text() == button) {
                b->click();
                return;
            }
        }
        ADD_FAILURE() << "no button " << qPrintable(button);
    }

    // Every text the message box shows: its caption and its message.
    QStringList messageBoxTexts() const
    {
        QStringList texts;
        for (const QLabel* label : messageBox()->findChildren<QLabel*>())
            texts << label->text();
        return texts;
    }
    // Reports only OK and Cancel, in the order of the box's children; other buttons in the box are
    // ignored. isVisible() also requires the box itself to be on display.
    QStringList buttonsShown() const
    {
        QStringList shown;
        for (const QPushButton* b : messageBox()->findChildren<QPushButton*>()) {
            if (b->isVisible() && (b->text() == "OK" || b->text() == "Cancel"))
                shown << b->text();
        }
        return shown;
    }

    // Belongs to the window's object tree and is set by each open().
    ChannelPreviewScreen* screen = nullptr;
};

// One pair of publisher states and what the publish controls must show for it. An icon set holding
// only "" means a button without a picture.
struct PublisherCase {
    const char* what;
    QByteArray first, second;
    QString text;
    bool enabled;
    std::set<QString> icons; // over a second: two while blinking
};

TEST_F(PreviewTest, PublisherStatesSetIconTextAndEnabledState)
{
    // States are matched without regard to case, and text after a colon is only a description. One
    // publisher in error outweighs one that is up in the text, while the icon then blinks between
    // both pictures. An unknown or empty state counts as no state at all and turns the controls
    // off.
    const PublisherCase cases[] = {
        {"all disabled", "disabled", "disabled: not configured", "00:00:00", true, {"pub_disabled"}},
        {"all up", "up", "UP", "01:02:*", true, {"pub", "pub_disabled"}},
        {"up and disabled", "disabled", "up", "01:02:*", true, {"pub", "pub_disabled"}},
        {"up and error", "up", "error: no route", "Error", true, {"pub", "pub_error"}},
        {"all error", "error", "error: no route", "Error", true, {"pub_error"}},
        {"only starting", "starting", "starting", "00:00:00", true, {"pub_disabled"}},
        {"unknown and empty", "bogus", "", "", false, {""}},
    };
    for (const PublisherCase& c : cases) {
        setPublishers(c.first, c.second, 5);
        // 3725 seconds are 1 hour, 2 minutes and 5 seconds, hence "01:02:". The first publisher
        // started 5 seconds ago, so the case with both up also shows that the longer time wins.
        setBoard("channels/@1/publish/1/statetime", stamp(3725));
        // A channel switch rebuilds the state from the publishers.
        show("2");
        show("1");
        // "*" ends a text whose seconds go on counting.
        auto textIs = [&] {
            // Drops the star and compares the rest as a prefix; without a star the whole text has
            // to match.
            return c.text.endsWith('*') ? pubTime()->text().startsWith(c.text.chopped(1)) : pubTime()->text() == c.text;
        };
        EXPECT_TRUE(waitFor([&] { return textIs() && pub()->isEnabled() == c.enabled; }, 2000))
            << c.what << ": " << qPrintable(pubTime()->text());
        // A blinking icon needs a whole period to show both phases.
        EXPECT_EQ(iconsOver(pub(), c.icons.size() > 1 ? 1100 : 600), c.icons) << c.what;
        EXPECT_EQ(pubTime()->isEnabled(), c.enabled) << c.what;
    }

    // No publishers: both controls off, no warning.
    show("3");
    // Channel 3 is configured without publishers, so the controls left over from channel 1 have to
    // be cleared by the switch.
    EXPECT_TRUE(waitFor([&] { return !pub()->isEnabled(); }, 2000));
    EXPECT_EQ(iconName(pub()), "");
    EXPECT_EQ(pubTime()->text(), "");
    EXPECT_FALSE(pubTime()->isEnabled());
    EXPECT_FALSE(warning()->isVisible());
}

TEST_F(PreviewTest, PublishAndRecordCallsCarryTheChannel)
{
    show("1");
    // Waits for the settled idle display first, since a press means start or stop depending on the
    // state the screen has reached.
    ASSERT_TRUE(waitFor([&] { return pubTime()->text() == "00:00:00" && pub()->isEnabled(); }));
    QTest::mouseClick(pub(), Qt::LeftButton);
    // Checked with no event loop in between: the text changes in the click itself, before the
    // command has been answered.
    EXPECT_EQ(pubTime()->text(), "Starting...");
    EXPECT_EQ(waitForCalls("rest_api", 1),
              (QList<QStringList>{{"rest_api", "POST", "/channels/" + id("1") + "/publishers/control/start"}}));
    // Still nothing started: the display waits.
    QTest::qWait(600);
    // The board still says "disabled" for both publishers, and that must not be taken for the
    // result of the start.
    EXPECT_EQ(pubTime()->text(), "Starting...");

    // The second publisher is up for 3602 seconds, so the display jumps from the waiting text to
    // about 01:00:02.
    setPublishers("up", "up", 2);
    ASSERT_TRUE(waitFor([&] { return pubTime()->text().startsWith("01:00:0"); }, 2000))
        << qPrintable(pubTime()->text());
    QTest::mouseClick(pub(), Qt::LeftButton);
    EXPECT_EQ(pubTime()->text(), "Stopping...");
    EXPECT_EQ(waitForCalls("rest_api", 2).value(1),
              (QStringList{"rest_api", "POST", "/channels/" + id("1") + "/publishers/control/stop"}));
    // The poll holds for 1.5 s, then judges again.
    setPublishers("disabled", "disabled");
    QTest::qWait(1000);
    // Both publishers have been disabled for a second by now, but the hold after the press is not
    // over yet.
    EXPECT_EQ(pubTime()->text(), "Stopping...");
    EXPECT_TRUE(waitFor([&] { return pubTime()->text() == "00:00:00"; }, 2000));

    // Record: start, and a second press within the wait reverses it.
    QTest::mouseClick(rec(), Qt::LeftButton);
    EXPECT_EQ(recTime()->text(), "Starting...");
    // The icon turns to recording on the press, although the recorder has reported nothing so far.
    EXPECT_EQ(iconName(rec()), "rec");
    // The time display works as a second record button.
    QTest::mouseClick(recTime(), Qt::LeftButton);
    EXPECT_EQ(recTime()->text(), "Stopping...");
    // Recording is switched off by writing an empty value, not "off". Both commands must arrive,
    // in the order of the presses, each followed by a saveconfig.
    EXPECT_EQ(waitForCalls("configdb", 2),
              (QList<QStringList>{{"configdb", "set", "tapenode" + id("1"), "REC_ENABLED", "on"},
                                  {"configdb", "set", "tapenode" + id("1"), "REC_ENABLED", ""}}));
    EXPECT_EQ(waitForCalls("saveconfig", 2), (QList<QStringList>{{"saveconfig"}, {"saveconfig"}}));

    // The recorder comes up: its time shows and the icon blinks.
    setBoard("channels/@1/recorder/starttime", stamp(3));
    // The start time is written before the state, so that the recorder is never seen up with no
    // time to count from.
    setBoard("channels/@1/recorder/state", "up");
    EXPECT_TRUE(waitFor([&] { return recTime()->text().startsWith("00:00:0"); }, 3000))
        << qPrintable(recTime()->text());
    // Two and a half seconds cover several 500 ms phases, so both pictures must turn up.
    EXPECT_EQ(iconsOver(rec(), 2500), (std::set<QString>{"rec", "rec_disabled"}));
    // An error state is not recording.
    setBoard("channels/@1/recorder/state", "error_nospace");
    // Any time shown before is dropped: a recorder in error reads as idle, with the zero time and
    // the steady disabled icon.
    EXPECT_TRUE(waitFor([&] { return recTime()->text() == "00:00:00"; }, 2000));
    EXPECT_EQ(iconName(rec()), "rec_disabled");
}

TEST_F(PreviewTest, RecordControlsNeedStorageAndAChannel)
{
    // Any storage status but "ready" would do here; show() then makes the screen judge its record
    // controls anew.
    tree().setBoard("storage/status", "mounting");
    show("1");
    EXPECT_TRUE(waitFor([&] { return !rec()->isEnabled(); }));
    EXPECT_FALSE(recTime()->isEnabled());
    EXPECT_EQ(iconName(rec()), "");
    EXPECT_EQ(recTime()->text(), "");

    tree().setBoard("storage/status", "ready");
    show("2");
    EXPECT_TRUE(waitFor([&] { return rec()->isEnabled() && recTime()->text() == "00:00:00"; }));
    // No channel left: the controls go blank, not stay as they were.
    reload("");
    // Storage is still ready at this point, so it is the missing channel alone that turns the
    // controls off.
    EXPECT_FALSE(rec()->isEnabled());
    EXPECT_FALSE(recTime()->isEnabled());
    EXPECT_EQ(iconName(rec()), "");
    EXPECT_EQ(recTime()->text(), "");
    EXPECT_EQ(screen->currentChannelId(), "");
    // A press with no channel must not write a setting for an empty id; the short wait gives a
    // stray command time to be recorded.
    QTest::mouseClick(rec(), Qt::LeftButton);
    QTest::qWait(300);
    EXPECT_TRUE(callsOf("configdb").isEmpty());
}

TEST_F(PreviewTest, StoppingWithPublishersInErrorAsksFirst)
{
    // One publisher up and one in error is the mixed state in which a press leads to a question
    // instead of an immediate stop.
    setPublishers("up", "error: no route");
    show("1");
    ASSERT_TRUE(waitFor([&] { return pubTime()->text() == "Error"; }));

    QTest::mouseClick(pub(), Qt::LeftButton);
    ASSERT_EQ(window->currentScreen(), messageBox());
    const QStringList texts = messageBoxTexts();
    EXPECT_TRUE(texts.contains("Warning!")) << qPrintable(texts.join('|'));
    // Only the publisher that is up is named.
    EXPECT_TRUE(texts.contains("The following active publishers will be stopped:\n\nAlpha\n"))
        << qPrintable(texts.join('|'));
    // A question offers both buttons, whereas the plain list of errors in the long press test has
    // only OK.
    EXPECT_EQ(buttonsShown(), (QStringList{"OK", "Cancel"}));
    answerMessageBox("Cancel");
    QTest::qWait(400);
    EXPECT_EQ(window->currentScreen(), screen);
    EXPECT_EQ(pubTime()->text(), "Error");
    // Cancel leaves the state as it was: the text still reads "Error" and no command was sent,
    // even after the wait.
    EXPECT_TRUE(callsOf("rest_api").isEmpty());

    // The same press asks again, so the earlier Cancel has not been remembered as an answer.
    QTest::mouseClick(pub(), Qt::LeftButton);
    ASSERT_EQ(window->currentScreen(), messageBox());
    answerMessageBox("OK");
    EXPECT_EQ(pubTime()->text(), "Stopping...");
    EXPECT_EQ(waitForCalls("rest_api", 1),
              (QList<QStringList>{{"rest_api", "POST", "/channels/" + id("1") + "/publishers/control/stop"}}));
}

TEST_F(PreviewTest, AQuestionDroppedUnansweredStopsNothing)
{
    setPublishers("up", "error: no route");
    show("1");
    ASSERT_TRUE(waitFor([&] { return pubTime()->text() == "Error"; }));
    QTest::mouseClick(pub(), Qt::LeftButton);
    ASSERT_EQ(window->currentScreen(), messageBox());
    // The publisher recovers while the question is open: the machine runs on.
    setPublishers("up", "up");
    // Waiting for the running time proves that the state machine has left the error state behind
    // the open box.
    ASSERT_TRUE(waitFor([&] { return pubTime()->text().startsWith("01:00:0"); }, 2000));
    // The question belonged to the error state, which is over. This late OK must therefore not
    // stop publishers that are all up.
    answerMessageBox("OK");
    QTest::qWait(400);
    EXPECT_TRUE(callsOf("rest_api").isEmpty());
    EXPECT_TRUE(pubTime()->text().startsWith("01:00:0")) << qPrintable(pubTime()->text());
}

TEST_F(PreviewTest, LongPressListsThePublishersInError)
{
    setPublishers("error: link down", "error");
    show("1");
    ASSERT_TRUE(waitFor([&] { return pubTime()->text() == "Error"; }));
    // The press is held, not clicked, until the box takes over; the release comes afterwards and
    // goes to the button that was pressed.
    QTest::mousePress(pubTime(), Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] { return window->currentScreen() == messageBox(); }, 2000));
    QTest::mouseRelease(pubTime(), Qt::LeftButton);
    const QStringList texts = messageBoxTexts();
    EXPECT_TRUE(texts.contains("Publish Errors")) << qPrintable(texts.join('|'));
    EXPECT_TRUE(texts.contains("Publisher Alpha: link down\nPublisher Beta: No error description\n"))
        << qPrintable(texts.join('|'));
    EXPECT_EQ(buttonsShown(), QStringList{"OK"});
    answerMessageBox("OK");

    // Nobody in error: nothing to list.
    setPublishers("up", "disabled");
    // Only the first publisher is up, and it started just now, so the time begins near zero.
    ASSERT_TRUE(waitFor([&] { return pubTime()->text().startsWith("00:00:0"); }, 2000));
    QTest::mousePress(pubTime(), Qt::LeftButton);
    // Holds the button for 1.2 seconds to show that no box opens when there is no error to list.
    QTest::qWait(1200);
    QTest::mouseRelease(pubTime(), Qt::LeftButton);
    EXPECT_EQ(window->currentScreen(), screen);
}

TEST_F(PreviewTest, WarningsCountOnlyForPublishersThatAreUp)
{
    // Polled by hand here.
    QTimer* timer = screen->findChild<QTimer*>(QStringLiteral("pubWarningTimer"));
    ASSERT_NE(timer, nullptr);
    // With the timer stopped, the number of rest_api calls depends only on the polls made below.
    timer->stop();
    // Publisher 0 has a "warnings" entry and publisher 1 has none. The list is empty, yet the test
    // expects the warning to show, so the entry's presence is what counts.
    doubles().answer("rest_api",
                     R"({"result":[{"id":"0","status":{"warnings":[]}},{"id":"1","status":{"bitrate":1}}]})");
    setPublishers("up", "disabled");
    show("1");
    QMetaObject::invokeMethod(screen, "updatePubWarning");
    EXPECT_TRUE(waitFor([&] { return warning()->isVisible(); }));
    EXPECT_EQ(callsOf("rest_api"), (QList<QStringList>{{"rest_api", "GET", "/channels/" + id("1") + "/publishers/status"}}));

    // The answer is the same as before, but the publisher it warns about is no longer up, so the
    // label has to disappear.
    setPublishers("disabled", "up");
    QMetaObject::invokeMethod(screen, "updatePubWarning");
    EXPECT_TRUE(waitFor([&] { return !warning()->isVisible() && callsOf("rest_api").size() == 2; }));
    // The call is recorded when the command starts, so this leaves time for its answer to be
    // handled before the label is checked again.
    QTest::qWait(200);
    EXPECT_FALSE(warning()->isVisible());

    // A slow answer about channel 1 arrives after the switch to channel 2.
    setPublishers("up", "disabled");
    // Channel 2's own publisher 0 is up as well. If the late answer about channel 1 were applied
    // to channel 2, the ids would match and the warning would show.
    setBoard("channels/@2/publish/0/state", "up");
    doubles().behave("rest_api", "sleep 1\n");
    QMetaObject::invokeMethod(screen, "updatePubWarning");
    // The switch must come while the command is running, so the test waits until the third call
    // has been recorded.
    waitFor([&] { return callsOf("rest_api").size() == 3; });
    show("2");
    // Outlasts the one second delay, so the late answer has arrived by the time the label is
    // checked.
    QTest::qWait(1500);
    EXPECT_FALSE(warning()->isVisible());

    // The poll goes on after every answer, and with no channel it asks
    // nothing and looks again later.
    EXPECT_TRUE(timer->isActive());
    reload("");
    timer->stop();
    QMetaObject::invokeMethod(screen, "updatePubWarning");
    // With no channel the timer is armed again at once, although no command was started whose
    // answer could do it.
    EXPECT_TRUE(timer->isActive());
    QTest::qWait(300);
    // Still the three calls from before the reload.
    EXPECT_EQ(callsOf("rest_api").size(), 3);
}

// The id becomes part of a request path, so anything that could change the path is refused:
// slashes, dots and percent escapes. A dash is accepted at the end but not at the start, and an
// empty id is refused.
TEST(PublisherStatus, OnlyPlainIdsReachARestPath)
{
    const struct {
        const char* id;
        bool safe;
    } cases[] = {{"1", true},     {"12a", true}, {"", false},   {"1/2", false}, {"..", false},
                 {"1..2", false}, {"%2e", false}, {"-1", false}, {"1-", true}};
    for (const auto& c : cases)
        EXPECT_EQ(isSafePathId(c.id), c.safe) << c.id;

    // This test runs without the fixture, so it brings its own double of rest_api and puts it on
    // the path itself.
    morscreentest::Doubles local;
    local.add("rest_api");
    local.answer("rest_api", R"({"result":[]})");
    const QByteArray oldPath = qgetenv("PATH");
    local.putFirstOnPath();
    // Refused ids give an empty answer and start no command; the recorded calls at the end contain
    // only the one for id 7.
    EXPECT_TRUE(requestPublishersStatus("../1").isEmpty());
    EXPECT_TRUE(requestPublishersStatus("-v").isEmpty());
    EXPECT_FALSE(requestPublishersStatus("7").isEmpty());
    // The path is restored so that later tests find the commands they were set up with.
    qputenv("PATH", oldPath);
    EXPECT_EQ(local.calls(), (QList<QStringList>{{"rest_api", "GET", "/channels/7/publishers/status"}}));
}

TEST_F(PreviewTest, ArrowsStepThroughTheChannelsCyclically)
{
    show("3");
    auto* next = part<ImageButton>("pushButtonNext");
    auto* prev = part<ImageButton>("pushButtonPrev");
    EXPECT_TRUE(next->isVisible());
    EXPECT_TRUE(part("pushButtonGrid")->isVisible());
    // Three layouts and the feature: the layout button shows.
    EXPECT_TRUE(part("pushButtonLayout")->isVisible());
    // Starting at 3, next wraps round to 1 and prev wraps back to 3; the last two steps move
    // between neighbours.
    const struct {
        ImageButton* button;
        const char* id;
    } steps[] = {{next, "1"}, {prev, "3"}, {prev, "2"}, {next, "3"}};
    for (const auto& step : steps) {
        QTest::mouseClick(step.button, Qt::LeftButton);
        EXPECT_EQ(screen->currentChannelId(), id(step.id));
        // The controller has to follow the arrows too, as it keeps a current channel of its own.
        EXPECT_EQ(controller->currentChannelId(), id(step.id));
    }
    show("2");
    EXPECT_EQ(part<QLabel>("labelChannelName")->text(), "Blue Two");
    // Channel 2 has no layouts configured, so the button goes although the feature is still
    // enabled.
    EXPECT_FALSE(part("pushButtonLayout")->isVisible());

    // The arrows come back opaque after a switch and fade out in 2 s.
    QTest::mouseClick(next, Qt::LeftButton);
    QTest::qWait(100);
    // Only 100 ms into the two second fade, the arrow must still be nearly opaque.
    EXPECT_GT(next->opacity(), 0.9);
    EXPECT_TRUE(waitFor([&] { return next->opacity() == 0.0 && prev->opacity() == 0.0; }, 3000));

    // One channel: no arrows, no grid button, stepping does nothing.
    reload("::feednode@1:CODEC::h264\n");
    ASSERT_EQ(window->currentScreen(), screen);
    EXPECT_FALSE(next->isVisible());
    EXPECT_FALSE(prev->isVisible());
    EXPECT_FALSE(part("pushButtonGrid")->isVisible());
    // Called directly, as the hidden arrows can no longer be clicked. With a single channel both
    // directions must leave the selection alone.
    screen->nextChannel();
    screen->prevChannel();
    EXPECT_EQ(screen->currentChannelId(), id("1"));
}

TEST_F(PreviewTest, VolumeLevelsAndTheirVolumes)
{
    // A volume counts for a level when it lies close to that level's own volume of 0.15, 0.3, 0.6
    // or 1.0: 0.95 and 0.55 are 0.05 off and still match. 0.5 is 0.1 away from 0.6 and gives level
    // 0, as do volumes outside 0 to 1.
    const struct {
        float volume;
        int level;
    } levels[] = {{1.0f, 4}, {0.95f, 4}, {0.6f, 3}, {0.55f, 3}, {0.3f, 2}, {0.15f, 1}, {0.1f, 1},
                  {0.05f, 0}, {0.5f, 0}, {0.0f, 0}, {-1.0f, 0}, {2.0f, 0}};
    for (const auto& c : levels)
        EXPECT_EQ(ChannelPreviewScreen::volumeToLevel(c.volume), c.level) << c.volume;

    // Set before the channel is shown, because the screen works out its level from the
    // controller's volume when it is shown.
    controller->setVolume(1.0);
    show("1");
    auto* volume = part<QPushButton>("pushButtonVolume");
    EXPECT_EQ(screen->volumeLevel(), 4);
    EXPECT_EQ(iconName(volume), "volume_4");
    // Taps go round 4 -> 0 -> 1 -> 2 -> 3 -> 4; the volumes are the table's floats.
    const float cycle[] = {0.0f, 0.15f, 0.30f, 0.60f, 1.0f};
    for (int level = 0; level < 5; ++level) {
        QMetaObject::invokeMethod(screen, "onVolumeButton");
        EXPECT_EQ(screen->volumeLevel(), level);
        // The expected float is widened to double, since 0.15f converted to double is not equal to
        // the literal 0.15.
        EXPECT_EQ(controller->volume(), double(cycle[level])) << level;
        EXPECT_EQ(iconName(volume), QStringLiteral("volume_%1").arg(level));
    }
    // Holding the button mutes from any level; here it goes from 4 straight to 0.
    QMetaObject::invokeMethod(screen, "onTapAndHoldVolume");
    EXPECT_EQ(screen->volumeLevel(), 0);
    EXPECT_EQ(controller->volume(), 0.0);

    // Set elsewhere to a volume no level stands for: level 0 on the next show.
    controller->setVolume(0.75);
    // Leaves the preview and comes back so that the level is worked out again. 0.75 is 0.15 away
    // from 0.6 and 0.25 from 1.0, too far from both.
    controller->showGrid();
    show("1");
    EXPECT_EQ(window->currentScreen(), screen);
    EXPECT_EQ(screen->volumeLevel(), 0);
}

TEST_F(PreviewTest, PictureAndMeterFollowTheCurrentChannel)
{
    // Channel 1 is red with sound and channel 2 blue and silent, so a picture or level left over
    // from the wrong channel is noticed.
    previewtest::Feeder red("1", "ff0000", 8000);
    previewtest::Feeder blue("2", "0000ff", 0);
    show("1");
    ChannelPreviewWidget* area = screen->channelPreviewWidget();
    auto* meter = part<AudioMeterWidget>("widgetAudioMeter");
    auto loudest = [&] {
        // Starts below any level expected here, so that a meter without levels reads as silent.
        float top = -200;
        for (float level : meter->painter()->levels())
            top = std::max(top, level);
        return top;
    };
    EXPECT_TRUE(waitFor([&] { return previewtest::colourOf(area->imageWidget(id("1"))->image()) == Colour::Red; }));
    EXPECT_TRUE(meter->isVisible());
    // Taken from AUDIOCHANNELS in the configuration, which is 2 for this channel and 1 for the
    // next.
    EXPECT_EQ(meter->painter()->channels(), 2);
    EXPECT_TRUE(waitFor([&] { return loudest() > -30; })) << loudest();

    QTest::mouseClick(part<ImageButton>("pushButtonNext"), Qt::LeftButton);
    EXPECT_EQ(screen->currentChannelId(), id("2"));
    EXPECT_EQ(meter->painter()->channels(), 1);
    EXPECT_TRUE(waitFor([&] { return previewtest::colourOf(area->imageWidget(id("2"))->image()) == Colour::Blue; }));
    // The picture widget of the former channel remains but has to be hidden; isHidden() asks about
    // that widget itself, not about its parents.
    EXPECT_TRUE(area->imageWidget(id("1"))->isHidden());
    // Gives the meter time to leave the loud levels of channel 1 before the silence of channel 2
    // is expected.
    QTest::qWait(300);
    EXPECT_LT(loudest(), -60);

    // No audio: no meter.
    show("3");
    EXPECT_FALSE(meter->isVisible());
}

TEST_F(PreviewTest, TapsNearRecordToggleRecordingElsewhereTheControls)
{
    show("1");
    ASSERT_TRUE(waitFor([&] { return recTime()->text() == "00:00:00"; }));
    QWidget* header = part("widgetHeader");
    // Below the record button, within 0.8 of its height from its centre; and
    // the middle of the picture.
    const QPoint centre = rec()->mapTo(screen, rec()->rect().center());
    // The button's lower edge is half its height from the centre, so 0.75 lies outside the button
    // but within the 0.8 that still counts for it.
    const QPoint near = centre + QPoint(0, int(0.75 * rec()->height()));
    const QPoint far(400, 240);
    auto at = [&](const QPoint& p) {
        // Mouse events go to the innermost widget at the point. It must not be a button, or the
        // tap would press that button directly and the forwarding would not be tested.
        QWidget* target = screen->childAt(p);
        EXPECT_NE(target, nullptr);
        EXPECT_FALSE(qobject_cast<QAbstractButton*>(target)) << qPrintable(target->objectName());
        return std::make_pair(target, target->mapFrom(screen, p));
    };
    auto click = [&](const QPoint& p) {
        auto [target, local] = at(p);
        QTest::mouseClick(target, Qt::LeftButton, {}, local);
        QTest::qWait(50);
    };

    click(near);
    // A tap near the button counts as a press on it, so it must not toggle the header as well.
    EXPECT_TRUE(header->isVisible());
    EXPECT_EQ(waitForCalls("configdb", 1),
              (QList<QStringList>{{"configdb", "set", "tapenode" + id("1"), "REC_ENABLED", "on"}}));
    click(far);
    EXPECT_FALSE(header->isVisible());
    click(far);
    EXPECT_TRUE(header->isVisible());

    // A second press while the forwarded one is still held drops it: nothing
    // is left pending for the taps after.
    QTest::qWait(1600);
    // Both targets are looked up before the first press, while the header is visible, because
    // hiding it changes which widget lies under a point.
    auto [nearTarget, nearLocal] = at(near);
    auto [farTarget, farLocal] = at(far);
    // This press is passed on to the record button and left without a release, so the button is
    // held down when the next press arrives.
    QTest::mousePress(nearTarget, Qt::LeftButton, {}, nearLocal);
    QTest::qWait(50);
    QTest::mousePress(farTarget, Qt::LeftButton, {}, farLocal);
    QTest::mouseRelease(farTarget, Qt::LeftButton, {}, farLocal);
    QTest::qWait(50);
    EXPECT_FALSE(header->isVisible());
    // The button must have been let go again, and without a click: the count of configdb calls
    // below stays at one.
    EXPECT_FALSE(rec()->isDown());
    click(far);
    EXPECT_TRUE(header->isVisible());
    QTest::qWait(300);
    EXPECT_EQ(callsOf("configdb").size(), 1);
    // A complete tap near the button works as before, which shows that the dropped press left
    // nothing behind to swallow it.
    click(near);
    EXPECT_TRUE(header->isVisible());
    EXPECT_EQ(waitForCalls("configdb", 2).size(), 2);
}

TEST_F(PreviewTest, ReloadsKeepMoveOrClearTheChannel)
{
    show("2");
    // The same ids again: the channel stays.
    reload(Config);
    EXPECT_EQ(screen->currentChannelId(), id("2"));
    EXPECT_EQ(window->currentScreen(), screen);

    // Another channel at the index: cleared, and the panel goes to the grid.
    reload("::feednode@1:CODEC::h264\n::feednode@3:CODEC::h264\n");
    // Channel 2 was at index 1, and the new list 1, 3 has channel 3 there. The selection is
    // cleared instead of moving silently to another channel.
    EXPECT_EQ(screen->currentChannelId(), "");
    EXPECT_EQ(controller->getCurrentState(), ScreensController::STATE_GRID);

    // A list shorter than the index.
    reload(Config);
    show("3");
    // Channel 3 was at index 2, which a list of two no longer has; the outcome is the same as for
    // a changed channel.
    reload("::feednode@1:CODEC::h264\n::feednode@2:CODEC::h264\n");
    EXPECT_EQ(screen->currentChannelId(), "");
    EXPECT_EQ(controller->getCurrentState(), ScreensController::STATE_GRID);

    // None left: no picture widgets, nothing to select.
    reload(Config);
    show("1");
    reload("");
    EXPECT_EQ(screen->currentChannelId(), "");
    EXPECT_TRUE(screen->channelPreviewWidget()->channelIds().isEmpty());
    // An id that is not in the list is refused, while the empty id is accepted as selecting
    // nothing.
    EXPECT_FALSE(screen->selectChannel(id("1")));
    EXPECT_TRUE(screen->selectChannel(""));
}

TEST_F(PreviewTest, AReloadBehindTheLockOrADialogMovesNothing)
{
    // In this list index 1 holds channel 3 instead of 2, the same shift that sends the panel to
    // the grid when the preview is in front. The PIN stays in the configuration so that the lock
    // remains valid.
    const char shifted[] = "::feednode@1:CODEC::h264\n::feednode@3:CODEC::h264\n::morscreen:PIN::1234\n";
    tree().setConfig(QByteArray(ids(Config)) + "::morscreen:PIN::1234\n");
    show("2");
    controller->checkPin();
    ASSERT_EQ(controller->getCurrentState(), ScreensController::STATE_PIN);
    reload(shifted);
    // The reload must not bring another screen in front of the lock, so neither the state nor the
    // window may change.
    EXPECT_EQ(controller->getCurrentState(), ScreensController::STATE_PIN);
    EXPECT_EQ(window->currentScreen(), window->findChild<PinScreen*>());
    // Behind the lock the selection falls back to the first channel of the new list, so the
    // preview has something to show once it is in front again.
    EXPECT_EQ(screen->currentChannelId(), id("1"));

    // Behind a question: back on the preview, it shows a channel of the new list.
    reload(Config);
    show("2");
    controller->showMessageBox("Note", "Something", 1);
    ASSERT_EQ(window->currentScreen(), messageBox());
    // The reload happens with the box open; the box stays, and the fallback to channel 1 only
    // becomes visible after it is answered.
    reload(shifted);
    EXPECT_EQ(window->currentScreen(), messageBox());
    answerMessageBox("OK");
    EXPECT_EQ(window->currentScreen(), screen);
    EXPECT_EQ(screen->currentChannelId(), id("1"));
}

TEST_F(PreviewTest, WithoutThePreviewFeatureChannelsAreKeptButNotShown)
{
    // Opens the window again with recording as its only feature, in place of the one from SetUp().
    open(FeatureSet().set(FeatureRecordControl));
    EXPECT_TRUE(screen->channelPreviewWidget()->channelIds().isEmpty());
    // Selecting still works without picture widgets, so the record controls have a channel to act
    // on.
    EXPECT_TRUE(screen->selectChannel(id("2")));
    EXPECT_EQ(screen->currentChannelId(), id("2"));
}

TEST_F(PreviewTest, PanelStaysResponsiveWhileCommandsRun)
{
    doubles().behave("rest_api", "sleep 3\n");
    show("1");
    ASSERT_TRUE(waitFor([&] { return pub()->isEnabled() && recTime()->text() == "00:00:00"; }));

    QElapsedTimer clock;
    // The longest gap between two ticks shows how long the event loop was blocked.
    qint64 last = 0, worst = 0;
    QTimer ticker;
    ticker.setInterval(50);
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        const qint64 now = clock.elapsed();
        // Ticks are due every 50 ms. If a click waited for the three second command, one gap would
        // grow to about 3000.
        worst = std::max(worst, now - last);
        last = now;
    });
    // Started before the ticker, as elapsed() on a clock that was not started gives no defined
    // value.
    clock.start();
    ticker.start();
    // Sets off the publish call, the two commands for recording and the status poll together, so
    // none of them may hold up the panel.
    QTest::mouseClick(pub(), Qt::LeftButton);
    QTest::mouseClick(rec(), Qt::LeftButton);
    QMetaObject::invokeMethod(screen, "updatePubWarning");
    // Runs past the three seconds of the sleeping command, so that handling its end is measured
    // too.
    QTest::qWait(3500);
    EXPECT_LT(worst, 300);
    // Both the publish call and the status poll must really have been made, or the short gaps
    // would prove nothing.
    EXPECT_EQ(waitForCalls("rest_api", 2).size(), 2);
}

} // namespace
