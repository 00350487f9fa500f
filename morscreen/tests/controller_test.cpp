// The screen controller in-process with a real main window under a private X
// server: the state stack, the start screen from the channel list and the
// saved state, channel-list changes, the firmware update, the screen saver
// and the PIN lock, and the saved state written through doubles of the
// configuration tools. The channel lists come from the preview thread.
#include <QSignalSpy>
#include <QTimer>
#include <QTest>

#include <gtest/gtest.h>

#include <stdexcept>

#include "panel.h"

using namespace morscreentest;

namespace {

// Tree, application and command doubles last for the whole suite, so SetUp() brings them back to a
// known state and each test builds its own Panel.
class ControllerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        tree();
        app();
        for (const char* name : {"configdb", "saveconfig", "profiles"})
            doubles().add(name);
        doubles().putFirstOnPath();
        qputenv("MORSCREEN_PROFILES", doubles().path("profiles").toUtf8());
    }
    void SetUp() override
    {
        // Reloading an empty configuration takes away the last test's channels, and the calls are
        // cleared last, so none made on the way is counted.
        tree().setConfigAndReload("");
        tree().removeBoard("system/ksl_flash");
        doubles().clearCalls();
    }
};

TEST_F(ControllerTest, NamesFeaturesAndStackBottom)
{
    EXPECT_EQ(ScreensController::stateName(State(42)), "STATE_UNKNOWN");
    EXPECT_EQ(ScreensController::stateName(ScreensController::STATE_SHUTDOWN), "STATE_SHUTDOWN");
    EXPECT_EQ(ScreensController::stateName(ScreensController::STATE_NONE), "STATE_NONE");
    // Runs past both ends of the home states: 0, 1 and 3 to 6 count, while -1, 2 and everything
    // from 7 up do not.
    for (int s = -1; s <= 20; s++)
        EXPECT_EQ(ScreensController::isHomeState(State(s)), s == 0 || s == 1 || (s >= 3 && s <= 6)) << s;

    Panel panel(features({FeaturePreview, FeatureInfo, FeatureRecordControl}));
    EXPECT_TRUE(panel.c().hasFeature(0));
    EXPECT_FALSE(panel.c().hasFeature(2));
    EXPECT_TRUE(panel.c().hasFeature(4));
    // hasFeature() takes a bit number and checks it: one out of range throws instead of reading as
    // a feature that is off.
    EXPECT_THROW(panel.c().hasFeature(7), std::out_of_range);
    EXPECT_THROW(panel.c().hasFeature(-1), std::out_of_range);

    // An empty stack reads as STATE_NONE and counts as the bottom, as does a stack with one state;
    // settings over the grid do not.
    EXPECT_EQ(panel.c().getCurrentState(), ScreensController::STATE_NONE);
    EXPECT_TRUE(panel.c().isStackBottom());
    panel.c().switchState(ScreensController::STATE_GRID);
    EXPECT_TRUE(panel.c().isStackBottom());
    panel.c().showSettings();
    EXPECT_FALSE(panel.c().isStackBottom());
}

TEST_F(ControllerTest, StateStackBackAndHome)
{
    using C = ScreensController;
    tree().setConfig(channelLines({"1", "2"}));
    Panel panel;
    panel.start();
    ASSERT_EQ(panel.stack(), Stack{C::STATE_GRID});

    // Back pops one state and shows the one below without a push.
    panel.c().showSettings();
    panel.c().showNetworkSettings();
    panel.c().goBack();
    EXPECT_EQ(panel.stack(), (Stack{C::STATE_GRID, C::STATE_SETTINGS})) << describe(panel.stack());
    // The stack holds states and shown() the widget, so both are checked: a pop without a redraw
    // would pass the first check alone.
    EXPECT_EQ(panel.shown()->metaObject()->className(), std::string("SettingsScreen"));

    // Home unwinds to the home state.
    panel.c().showStaticIpSettings();
    // Settings and static IP settings lie over the grid here, so a single goHome() has to take off
    // two states.
    panel.c().goHome();
    EXPECT_EQ(panel.stack(), Stack{C::STATE_GRID});

    // The message box is stacked once however often it is asked for.
    panel.c().showMessageBox("A", "first", 2);
    // The second call changes the box in place. With 1 as last argument there is no Cancel button,
    // so a leftover from the first call would show.
    panel.c().showMessageBox("B", "second", 1);
    EXPECT_EQ(panel.stack(), (Stack{C::STATE_GRID, C::STATE_MESSAGE_BOX}));
    EXPECT_TRUE(texts(panel.shown()).contains("second"));
    EXPECT_FALSE(texts(panel.shown()).contains("Cancel"));
    panel.c().goBack();

    // No network presets: a message box with an OK button instead.
    doubles().answer("profiles", "Default\n");
    // The one profile the tool reports is Default, which does not count as a preset.
    panel.c().showNetworkPresets();
    EXPECT_EQ(panel.stack(), (Stack{C::STATE_GRID, C::STATE_MESSAGE_BOX}));
    EXPECT_TRUE(texts(panel.shown()).contains("There are no network presets"));
    EXPECT_TRUE(texts(panel.shown()).contains("OK"));
    panel.c().goBack();

    // A new channel list while the info screen shows changes nothing; Back
    // then maps the grid to the preview of the one channel left.
    panel.c().showInfo();
    panel.reload(channelLines({"2"}));
    EXPECT_EQ(panel.stack(), (Stack{C::STATE_GRID, C::STATE_INFO}));
    // Connected after the reload, so the count covers just what goBack() sends.
    QSignalSpy visible(&panel.c(), &ScreensController::changeVisibleChannels);
    panel.c().goBack();
    EXPECT_EQ(panel.stack(), Stack{C::STATE_GRID});
    // The stack keeps STATE_GRID although a preview is shown: the mapping from state to widget is
    // made when a state is shown and leaves the stack alone.
    EXPECT_EQ(panel.shown()->metaObject()->className(), std::string("ChannelPreviewScreen"));
    ASSERT_GE(visible.count(), 1);
    const ChannelsList shown = visible.last().at(0).value<ChannelsList>();
    ASSERT_EQ(shown.size(), 1);
    EXPECT_EQ(QString::fromStdString(shown.first()->channel->id), id("2"));

    // The channels went away behind the preview: Back empties the stack, shows
    // nothing and asks for the channels again, which picks the start screen.
    panel.c().switchState(C::STATE_PREVIEW);
    // The preview replaced the grid as the home state, so the empty list puts the no-channels
    // notice over the preview and not over a grid.
    panel.reload("");
    ASSERT_EQ(panel.stack(), (Stack{C::STATE_PREVIEW, C::STATE_NO_CHANNELS}));
    panel.c().switchState(C::STATE_PREVIEW);
    // Taken before goBack(), since that call asks for the new list; waiting for one more than this
    // number cannot be satisfied by an earlier list.
    const int lists = panel.lists;
    panel.c().goBack();
    EXPECT_EQ(panel.shown(), nullptr);
    panel.waitForLists(lists + 1);
    EXPECT_EQ(panel.stack(), Stack{C::STATE_NO_CHANNELS});
}

TEST_F(ControllerTest, PreviewFeatureOffShowsTheNotification)
{
    using C = ScreensController;
    Panel panel(features({FeatureSettings}));
    panel.c().switchState(C::STATE_SETTINGS);
    // The refused grid puts a notification over the settings, so Back still has somewhere to
    // return to.
    panel.c().showGrid();
    EXPECT_EQ(panel.stack(), (Stack{C::STATE_SETTINGS, C::STATE_PREVIEW_DISABLED}));
    EXPECT_TRUE(texts(panel.shown()).contains("Preview is disabled")) << qPrintable(texts(panel.shown()).join('|'));
}

// The start screen from the channels, the saved screen and channel, the
// layouts and the feature bits.
TEST_F(ControllerTest, StartScreen)
{
    using C = ScreensController;
    const QByteArray threeLayouts = "::feednode" + id("2").toUtf8() + "/layouts/a:NAME::A\n::feednode" +
                                    id("2").toUtf8() + "/layouts/b:NAME::B\n::feednode" + id("2").toUtf8() +
                                    "/layouts/c:NAME::C\n";
    const QByteArray oneLayout = "::feednode" + id("2").toUtf8() + "/layouts/a:NAME::A\n";
    const FeatureSet noLayouts = features({FeaturePreview, FeatureInfo, FeatureSettings});
    // Each row is a configuration, a feature set and the stack it must lead to. A saved channel
    // that is gone, id 9, falls back to what the number of channels gives: the preview with one,
    // the grid with two. The layout switcher goes over the preview if the feature is on and there
    // is a choice of layouts; with one layout the preview stands alone.
    const struct {
        const char* what;
        QByteArray config;
        FeatureSet set;
        Stack expected;
        QString previewed; // the preview's channel, when checked
    } cases[] = {
        {"three channels, nothing saved", channelLines({"1", "2", "3"}), allScreens, {C::STATE_GRID}, {}},
        {"saved preview of channel 2", channelLines({"1", "2", "3"}, savedState("STATE_PREVIEW", id("2"))),
         allScreens, {C::STATE_PREVIEW}, id("2")},
        {"saved grid wins over a saved channel", channelLines({"1", "2"}, savedState("STATE_GRID", id("2"))),
         allScreens, {C::STATE_GRID}, {}},
        {"saved layout switcher, three layouts",
         channelLines({"2"}, threeLayouts + savedState("STATE_SWITCH_LAYOUT", id("2"))), allScreens,
         {C::STATE_PREVIEW, C::STATE_SWITCH_LAYOUT}, id("2")},
        {"saved layout switcher, feature off",
         channelLines({"2"}, threeLayouts + savedState("STATE_SWITCH_LAYOUT", id("2"))), noLayouts,
         {C::STATE_PREVIEW}, id("2")},
        {"saved layout switcher, one layout",
         channelLines({"2"}, oneLayout + savedState("STATE_SWITCH_LAYOUT", id("2"))), allScreens,
         {C::STATE_PREVIEW}, id("2")},
        {"saved channel gone, one channel", channelLines({"1"}, savedState("STATE_PREVIEW", id("9"))), allScreens,
         {C::STATE_PREVIEW}, id("1")},
        {"saved channel gone, two channels", channelLines({"1", "2"}, savedState("STATE_PREVIEW", id("9"))),
         allScreens, {C::STATE_GRID}, {}},
        {"no channels", savedState("STATE_PREVIEW", id("1")), allScreens, {C::STATE_NO_CHANNELS}, {}},
        {"saved event status", channelLines({"1"}, savedState("STATE_SCHEDULE_EVENT_STATUS")), allScreens,
         {C::STATE_PREVIEW, C::STATE_SCHEDULE_EVENT_STATUS}, id("1")},
        {"PIN set", channelLines({"1", "2"}, "::morscreen:PIN::1234\n"), allScreens, {C::STATE_PIN}, {}},
        {"preview off, settings on", channelLines({"1", "2"}), features({FeatureSettings}), {C::STATE_SETTINGS}, {}},
        {"preview off, info on", channelLines({"1", "2"}), features({FeatureInfo}), {C::STATE_INFO}, {}},
        {"preview off, nothing else", channelLines({"1", "2"}), FeatureSet(), {C::STATE_PREVIEW_DISABLED}, {}},
        {"record control only: locked single touch", channelLines({"1"}), features({FeatureRecordControl}),
         {C::STATE_SINGLE_TOUCH_CONTROL}, {}},
        {"single touch start", channelLines({"1", "2"}),
         features({FeaturePreview, FeatureRecordControl, FeatureSingleTouchStart}),
         {C::STATE_SINGLE_TOUCH_CONTROL}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        tree().setConfig(c.config);
        Panel panel(c.set);
        panel.start();
        EXPECT_EQ(panel.stack(), c.expected) << describe(panel.stack());
        if (!c.previewed.isEmpty()) {
            EXPECT_EQ(panel.c().currentChannelId(), c.previewed);
        }
    }
}

TEST_F(ControllerTest, ChannelsAreListedByIdText)
{
    tree().setConfig(channelLines({"2", "10", "1"}));
    Panel panel;
    panel.start();
    // Sorted as text, 10 comes before 2; sorted as numbers the order would be 1, 2, 10.
    EXPECT_EQ(panel.lastList, (QStringList{id("1"), id("10"), id("2")}));
}

TEST_F(ControllerTest, ChannelListChanges)
{
    using C = ScreensController;
    tree().setConfig(channelLines({"1", "2"}));
    Panel panel;
    panel.start();
    ASSERT_EQ(panel.stack(), Stack{C::STATE_GRID});
    // Losing all channels stacks the notice over the home state; when channels return the notice
    // goes and the home state is picked again by their number.
    panel.reload("");
    EXPECT_EQ(panel.stack(), (Stack{C::STATE_GRID, C::STATE_NO_CHANNELS}));
    panel.reload(channelLines({"1", "2", "3"}));
    EXPECT_EQ(panel.stack(), Stack{C::STATE_GRID});
    panel.reload("");
    panel.reload(channelLines({"1"}));
    EXPECT_EQ(panel.stack(), Stack{C::STATE_PREVIEW});
    panel.reload(channelLines({"1", "2", "3", "4"}));
    EXPECT_EQ(panel.stack(), Stack{C::STATE_GRID});
    // Down from four channels to one, the preview has to move to the channel that is left, not
    // stay with 1.
    panel.reload(channelLines({"3"}));
    EXPECT_EQ(panel.stack(), Stack{C::STATE_PREVIEW});
    EXPECT_EQ(panel.c().currentChannelId(), id("3"));

    // Settings stay while the list changes.
    panel.c().showSettings();
    // Two channels would mean the grid, but the settings on top keep the old preview below them.
    panel.reload(channelLines({"1", "2"}));
    EXPECT_EQ(panel.stack(), (Stack{C::STATE_PREVIEW, C::STATE_SETTINGS}));
}

// The PIN lock and the screen saver hold whatever the channel list does.
TEST_F(ControllerTest, LockHoldsAcrossChannelChanges)
{
    using C = ScreensController;
    tree().setConfig(channelLines({"1", "2"}));
    Panel panel;
    panel.start();
    ASSERT_EQ(panel.stack(), Stack{C::STATE_GRID});

    tree().setConfig(channelLines({"1", "2"}, "::morscreen:PIN::1234\n"));
    // The PIN screen goes in first and the saver on top of it, so waking up cannot uncover the
    // grid.
    panel.c().deactivate();
    EXPECT_EQ(panel.stack(), (Stack{C::STATE_GRID, C::STATE_PIN, C::STATE_SCREEN_SAVER}));
    // With one channel left the grid would turn into the preview; under the saver the stack must
    // not move.
    panel.reload(channelLines({"1"}, "::morscreen:PIN::1234\n"));
    EXPECT_EQ(panel.stack(), (Stack{C::STATE_GRID, C::STATE_PIN, C::STATE_SCREEN_SAVER}));

    // A touch lands on the PIN screen; the list changes under it too.
    panel.c().activate();
    EXPECT_EQ(panel.stack(), (Stack{C::STATE_GRID, C::STATE_PIN}));
    EXPECT_EQ(panel.shown()->metaObject()->className(), std::string("PinScreen"));
    // No channels at all would normally stack a notice, which here would cover the PIN screen.
    panel.reload("::morscreen:PIN::1234\n");
    EXPECT_EQ(panel.stack(), (Stack{C::STATE_GRID, C::STATE_PIN}));

    // The PIN entered: the grid maps to what the channels are now.
    panel.c().goBack();
    EXPECT_EQ(panel.stack(), Stack{C::STATE_GRID});
    EXPECT_EQ(panel.c().getCurrentState(), C::STATE_GRID);
    // The grid state shows the notice about missing channels as its own widget; no further state
    // is pushed for it.
    EXPECT_EQ(panel.shown()->metaObject()->className(), std::string("NotificationScreen"));
}

// The panel locking itself while the start screen is being shown (the
// switch runs queued calls): nothing is stacked over the lock.
TEST_F(ControllerTest, StartScreenStopsAtALockTakenMeanwhile)
{
    using C = ScreensController;
    const QByteArray layouts = "::feednode" + id("2").toUtf8() + "/layouts/a:NAME::A\n::feednode" +
                               id("2").toUtf8() + "/layouts/b:NAME::B\n";
    tree().setConfig(channelLines({"2"}, layouts + savedState("STATE_SWITCH_LAYOUT", id("2"))));
    Panel panel;
    bool once = false;
    QObject::connect(&panel.c(), &ScreensController::changeVisibleChannels, &panel.window, [&] {
        // The signal can come more than once; the guard queues a single deactivate(), at the
        // moment the preview has become current but the switcher is not yet stacked.
        if (once || panel.c().getCurrentState() != C::STATE_PREVIEW)
            return;
        once = true;
        // Queued, so it runs from the event loop during the switch and not inside this signal's
        // slot.
        QMetaObject::invokeMethod(&panel.c(), [&] { panel.c().deactivate(); }, Qt::QueuedConnection);
    });
    panel.start();
    // Going on regardless would add STATE_SWITCH_LAYOUT on top of the saver.
    EXPECT_EQ(panel.stack(), (Stack{C::STATE_PREVIEW, C::STATE_SCREEN_SAVER})) << describe(panel.stack());
}

TEST_F(ControllerTest, ScreenSaverAndWakeUp)
{
    using C = ScreensController;
    tree().setConfig(channelLines({"1"}));
    Panel panel;
    panel.start();
    panel.c().deactivate();
    EXPECT_EQ(panel.stack(), (Stack{C::STATE_PREVIEW, C::STATE_SCREEN_SAVER}));
    // Repeating either call changes nothing: a second saver is not stacked, and waking an active
    // panel pops no screen.
    panel.c().deactivate();
    EXPECT_EQ(panel.stack(), (Stack{C::STATE_PREVIEW, C::STATE_SCREEN_SAVER}));
    panel.c().activate();
    EXPECT_EQ(panel.stack(), Stack{C::STATE_PREVIEW});
    panel.c().activate();
    EXPECT_EQ(panel.stack(), Stack{C::STATE_PREVIEW});
}

// The application's inactivity timer brings the saver over the PIN lock;
// the first input shows the PIN screen.
TEST_F(ControllerTest, InactivityAndTouch)
{
    using C = ScreensController;
    tree().setConfig(channelLines({"1", "2"}, "::morscreen:PIN::1234\n"));
    Panel panel;
    QObject::connect(&app(), &QMorvaneApplication::active, &panel.window, &MainWindow::activate);
    QObject::connect(&app(), &QMorvaneApplication::inactivityTimeout, &panel.window, &MainWindow::deactivate);
    panel.start();
    ASSERT_EQ(panel.stack(), Stack{C::STATE_PIN});
    panel.c().goBack();
    // Going back from the lone PIN screen empties the stack and asks for the channels again, so
    // the grid comes with the second list.
    panel.waitForLists(2);
    ASSERT_EQ(panel.stack(), Stack{C::STATE_GRID});
    app().setInactivityTimeout(200);
    EXPECT_TRUE(QTest::qWaitFor([&] { return panel.c().getCurrentState() == C::STATE_SCREEN_SAVER; }, 5000));
    EXPECT_EQ(panel.stack(), (Stack{C::STATE_GRID, C::STATE_PIN, C::STATE_SCREEN_SAVER}));
    // Two different points, so at least one of the moves changes the pointer's position wherever
    // it was before.
    QTest::mouseMove(&panel.window, QPoint(100, 100));
    QTest::mouseMove(&panel.window, QPoint(120, 120));
    EXPECT_EQ(panel.stack(), (Stack{C::STATE_GRID, C::STATE_PIN}));
    EXPECT_EQ(panel.shown()->metaObject()->className(), std::string("PinScreen"));
    app().setInactivityTimeout(0);
}

TEST_F(ControllerTest, IdleBeforeAnyScreen)
{
    using C = ScreensController;
    tree().setConfig(channelLines({"1"}));
    // The saver alone; waking picks the start screen.
    Panel early;
    early.c().deactivate();
    EXPECT_EQ(early.stack(), Stack{C::STATE_SCREEN_SAVER});
    // The list that arrives must not put a start screen over the saver; the choice waits until
    // activate().
    early.start();
    EXPECT_EQ(early.stack(), Stack{C::STATE_SCREEN_SAVER});
    const int lists = early.lists;
    early.c().activate();
    early.waitForLists(lists + 1);
    EXPECT_EQ(early.stack(), Stack{C::STATE_PREVIEW});
}

TEST_F(ControllerTest, FirmwareUpdate)
{
    using C = ScreensController;
    // A PIN is set, yet the update screens appear first; it is asked for once a tap leads further.
    tree().setConfig(channelLines({"1"}, "::morscreen:PIN::1234\n"));
    {
        // The blanks and the line end must be ignored for this to read as an error.
        tree().setBoard("system/ksl_flash", " error \n");
        Panel panel(allScreens);
        EXPECT_EQ(panel.c().previewController(), nullptr);
        panel.window.run();
        EXPECT_EQ(panel.stack(), Stack{C::STATE_GRABBER_UPDATE_ERROR});
        EXPECT_TRUE(texts(panel.shown()).contains("Firmware Update Error"));
        // The support line names a reserved example domain, no real one.
        EXPECT_TRUE(texts(panel.shown()).contains("Please contact support at support@example.com"))
            << qPrintable(texts(panel.shown()).join('|'));
        // Idle does nothing during an update.
        panel.c().deactivate();
        EXPECT_EQ(panel.stack(), Stack{C::STATE_GRABBER_UPDATE_ERROR});
        // A tap on the notification reaches the settings only through the PIN.
        QTest::mouseClick(panel.shown(), Qt::LeftButton);
        EXPECT_EQ(panel.stack(), (Stack{C::STATE_GRABBER_UPDATE_ERROR, C::STATE_SETTINGS, C::STATE_PIN}))
            << describe(panel.stack());
        panel.c().goBack();
        EXPECT_EQ(panel.shown()->metaObject()->className(), std::string("SettingsScreen"));
    }
    {
        tree().setBoard("system/ksl_flash", "50%");
        Panel panel(allScreens);
        panel.window.run();
        EXPECT_EQ(panel.stack(), Stack{C::STATE_GRABBER_UPDATE_IN_PROGRESS});
        EXPECT_TRUE(texts(panel.shown()).contains("In Progress..."));
        QTest::mouseClick(panel.shown(), Qt::LeftButton);
        EXPECT_EQ(panel.stack(), (Stack{C::STATE_GRABBER_UPDATE_IN_PROGRESS, C::STATE_INFO, C::STATE_PIN}));
        panel.c().goBack();
        panel.c().goBack();
        tree().setBoard("system/ksl_flash", "80%");
        // Long enough for the file to be read again: a new percentage must not change the stack.
        QTest::qWait(700);
        EXPECT_EQ(panel.stack(), Stack{C::STATE_GRABBER_UPDATE_IN_PROGRESS});
        tree().setBoard("system/ksl_flash", "error");
        EXPECT_TRUE(QTest::qWaitFor([&] { return panel.c().getCurrentState() == C::STATE_GRABBER_UPDATE_ERROR; },
                                    3000));
        // An error ends the polling for good.
        tree().setBoard("system/ksl_flash", "90%");
        QTest::qWait(700);
        // The error is stacked over the progress screen, and the 90% written afterwards brings no
        // way back.
        EXPECT_EQ(panel.stack(), (Stack{C::STATE_GRABBER_UPDATE_IN_PROGRESS, C::STATE_GRABBER_UPDATE_ERROR}));
    }
    // Leaving during an update writes no saved state.
    EXPECT_TRUE(doubles().calls().isEmpty());
}

// Waits up to five seconds for at least this many calls. The wait's own result is not used: a
// shortfall shows in the caller's comparison.
QList<QStringList> waitForCalls(int count)
{
    (void)QTest::qWaitFor([&] { return doubles().calls().size() >= count; }, 5000);
    return doubles().calls();
}

TEST_F(ControllerTest, SavedState)
{
    using C = ScreensController;
    const QStringList saveconfig{"saveconfig", "-d", "Current channel ID, audio volume, screen are saved"};
    tree().setConfig(channelLines({"1", "2", "3"}));
    {
        Panel panel;
        panel.start();
        ASSERT_EQ(panel.stack(), Stack{C::STATE_GRID});
        // The periodic write: once a minute.
        bool minute = false;
        for (const QTimer* timer : panel.c().findChildren<QTimer*>())
            minute = minute || (timer->isActive() && timer->interval() == 60000 && !timer->isSingleShot());
        EXPECT_TRUE(minute);
        panel.c().saveState(true);
        // The grid has no channel and none was saved, so no SAVED_CHANNEL_ID is written; the
        // volume goes out with two decimals, and saveconfig follows the values.
        EXPECT_EQ(waitForCalls(3), (QList<QStringList>{
                                       {"configdb", "set", "morscreen/state", "AUDIO_VOLUME", "1.00"},
                                       {"configdb", "set", "morscreen/state", "SAVED_SCREEN", "STATE_GRID"},
                                       saveconfig}));
        // Nothing changed, nothing written, now or at exit.
        doubles().clearCalls();
        panel.c().saveState(true);
        // Checked after the block, so the write that the destructor could make is covered as well.
        panel.c().saveState(false);
    }
    EXPECT_TRUE(doubles().calls().isEmpty());

    // Writes go one after the other, the one at exit last, however slow the tools.
    tree().setConfig(channelLines({"1", "2", "3"}, savedState("STATE_GRID")));
    // Each configdb call now takes 0.2 s, so writes running side by side would mix up their order.
    doubles().behave("configdb", "sleep 0.2\n");
    {
        Panel panel;
        panel.start();
        // Starting from a saved grid without a volume, the first save has three values to write:
        // channel 2, volume 1.00 and the preview. The second finds just the volume changed, to
        // 0.50. The return to the grid is saved at exit, clearing the channel and setting the
        // screen.
        panel.c().showPreview(id("2"));
        panel.c().saveState(true);
        panel.c().setVolume(0.5);
        panel.c().saveState(true);
        panel.c().showGrid();
    }
    doubles().behave("configdb", "");
    // No waiting here: the Panel is gone, so its destruction has to have finished every pending
    // write.
    EXPECT_EQ(doubles().calls(),
              (QList<QStringList>{
                  {"configdb", "set", "morscreen/state", "SAVED_CHANNEL_ID", id("2")},
                  {"configdb", "set", "morscreen/state", "AUDIO_VOLUME", "1.00"},
                  {"configdb", "set", "morscreen/state", "SAVED_SCREEN", "STATE_PREVIEW"},
                  saveconfig,
                  {"configdb", "set", "morscreen/state", "AUDIO_VOLUME", "0.50"},
                  saveconfig,
                  {"configdb", "set", "morscreen/state", "SAVED_CHANNEL_ID", ""},
                  {"configdb", "set", "morscreen/state", "SAVED_SCREEN", "STATE_GRID"},
                  saveconfig,
              }));
}

} // namespace
