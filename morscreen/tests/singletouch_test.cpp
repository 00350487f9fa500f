// The one-touch screen under a private 800x480 X server against a double of
// the REST tool: the state document to button, counters and error label,
// the push, the blinking, the polling, and the header by feature.
#include <QLabel>
#include <QPushButton>

#include <gtest/gtest.h>

#include "controller/screenscontroller.h"
#include "screenfixture.h"
#include "screens/singletouchcontrolscreen.h"
#include "widgets/settingsheaderwidget.h"

using screentest::Calls;
using screentest::fx;
using screentest::window;
using C = ScreensController;

namespace {

// The tests compare style sheets as whole strings, so a changed space or colour in the screen's
// own styles fails them. This one belongs to both stopped states, with or without a fault.
const char Grey[] = "QPushButton { color:#ffffff;background:#ff777777;border-radius:28px;border-style:none;} "
                    "QPushButton:pressed { color:#ffffff;background:#ff878787;border-radius:28px;border-style:none;}";
const char Disabled[] = "QPushButton { color:#d9d9d9;background:#ffbfbfbf;border-radius:28px;border-style:none;} "
                        "QPushButton:pressed { color:#ffffff;background:#ff00beff;border-radius:28px;"
                        "border-style:none;}";
// One phase of the blinking while running in order. BlinkFault takes its place while running with
// a fault, and BlinkBright is the other phase of both.
const char BlinkRunning[] = "QPushButton { color:#ffffff;background:#ff00beff;border-radius:28px;border-style:none;} "
                            "QPushButton:pressed { color:#ffffff;background:#ff00beff;border-radius:28px;"
                            "border-style:none;}";
const char BlinkFault[] = "QPushButton { color:#ffffff;background:#ff00b6f7;border-radius:28px;border-style:none;} "
                          "QPushButton:pressed { color:#ffffff;background:#ff00beff;border-radius:28px;"
                          "border-style:none;}";
const char BlinkBright[] = "QPushButton { color:#ffffff;background:#ff00aeef;border-radius:28px;border-style:none;} "
                           "QPushButton:pressed { color:#ffffff;background:#ff00beff;border-radius:28px;"
                           "border-style:none;}";

const FeatureSet Unlocked = FeatureSet().set(FeatureRecordControl).set(FeatureSettings);
// Copies Unlocked and adds one bit, so the two windows differ in the lock alone and a difference
// in their headers comes from it.
const FeatureSet Locked = FeatureSet(Unlocked).set(FeatureSingleTouchLocked);

// Arguments go active before total, as the labels read, while the document has total first:
// state(true, true, 1, 2, 0, 0) holds "total":2,"active":1 for the recorders and shows as "1/2".
// The outer "status" is the text given last, the inner one the boolean inOrder.
QByteArray state(bool pressed, bool inOrder, int recActive, int recTotal, int pubActive, int pubTotal,
                 const char* status = "ok")
{
    return QString::asprintf(R"({"status":"%s","result":{"pressed":%s,"status":%s,)"
                             R"("recorders":{"total":%d,"active":%d},"publishers":{"total":%d,"active":%d}}})",
                             status, pressed ? "true" : "false", inOrder ? "true" : "false", recTotal, recActive,
                             pubTotal, pubActive)
        .toUtf8();
}

class SingleTouchTest : public ::testing::Test {
protected:
    // The application has to exist before the window, as Qt allows no widget without it.
    static void SetUpTestSuite()
    {
        fx();
        morscreentest::app();
        window(Unlocked);
    }
    void SetUp() override
    {
        // The window is shared by the tests, so the call list and the answer are put back here;
        // otherwise first() and size() would count calls of an earlier test.
        fx().doubles.clearCalls();
        fx().doubles.answer("rest_api", state(false, true, 0, 1, 0, 1));
        controller().showNone();
        screen = window(Unlocked).findChild<SingleTouchControlScreen*>();
        ASSERT_NE(screen, nullptr);
    }
    // The screen is left first, which ends its polling, and then both requests are waited for. In
    // the other order a new poll could start after the wait and run into the next test.
    void TearDown() override
    {
        controller(Unlocked).showNone();
        screentest::settle(screen->statusRequest());
        screentest::settle(screen->pushRequest());
    }
    static ScreensController& controller(FeatureSet features = Unlocked)
    {
        return *window(features).screensController();
    }
    // The screen shown and its first answer in.
    void show()
    {
        controller().showSingleTouchControl();
        // A fatal assertion ends just this helper; the test that called it goes on.
        ASSERT_EQ(controller().getCurrentState(), C::STATE_SINGLE_TOUCH_CONTROL);
        screentest::settle(screen->statusRequest());
    }
    // Puts one document through the screen. The answer is replaced first, then a request already
    // under way is waited for, since it may still carry the former document; what the final wait
    // brings in is therefore the new one. A code other than 0 makes the tool fail.
    void poll(const QByteArray& answer, int code = 0)
    {
        fx().doubles.answer("rest_api", answer, code);
        screentest::settle(screen->statusRequest());
        screen->updateStatus();
        screentest::settle(screen->statusRequest());
    }
    QPushButton* button() const { return screen->ui.pushButtonLauncher; }

    SingleTouchControlScreen* screen = nullptr;
};

TEST_F(SingleTouchTest, StateDocumentToButtonCountersAndError)
{
    // The rows run in order on one screen, and the two that change nothing expect what "publishers
    // only" left behind. A row put between them has to leave the same state or their values must
    // follow.
    const struct {
        const char* name;
        QByteArray answer;
        // As the rows show: 0 stopped, 1 stopped with a fault, 2 running, 3 running with a fault,
        // 4 nothing configured. Two totals of 0 give 4 even when pressed is true, and an empty
        // result reads as such totals.
        int displayState;
        const char* text;
        bool enabled;
        const char* style; // a blink style: the other phase's style also holds
        bool error;
        const char* recorders;
        const char* publishers;
    } cases[] = {
        {"running, one of two recorders", state(true, true, 1, 2, 0, 0), 2, "Stop", true, BlinkRunning, false,
         "1/2", "0/0"},
        {"stopped", state(false, true, 0, 2, 0, 1), 0, "Start", true, Grey, false, "0/2", "0/1"},
        {"running with a fault", state(true, false, 2, 2, 1, 3), 3, "Stop", true, BlinkFault, true, "2/2", "1/3"},
        {"stopped with a fault", state(false, false, 0, 2, 0, 3), 1, "Start", true, Grey, false, "0/2", "0/3"},
        {"nothing configured, pressed or not", state(true, true, 0, 0, 0, 0), 4, "Start", false, Disabled, false,
         "0/0", "0/0"},
        {"publishers only", state(true, true, 0, 0, 1, 1), 2, "Stop", true, BlinkRunning, false, "0/0", "1/1"},
        // Not "ok", no answer, not JSON: nothing changes.
        {"failed", state(false, true, 5, 5, 5, 5, "failed"), 2, "Stop", true, BlinkRunning, false, "0/0", "1/1"},
        {"no answer", "", 2, "Stop", true, BlinkRunning, false, "0/0", "1/1"},
        {"missing values", R"({"status":"ok","result":{}})", 4, "Start", false, Disabled, false, "0/0", "0/0"},
    };
    show();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The empty answer goes with exit code 1, so that row stands for a tool that failed.
        poll(c.answer, c.answer.isEmpty() ? 1 : 0);
        EXPECT_EQ(screen->displayState(), c.displayState);
        EXPECT_EQ(button()->text(), c.text);
        EXPECT_EQ(button()->isEnabled(), c.enabled);
        // The blink phase runs on across states.
        if (c.style == BlinkRunning || c.style == BlinkFault)
            EXPECT_TRUE(button()->styleSheet() == c.style || button()->styleSheet() == BlinkBright)
                << qPrintable(button()->styleSheet());
        else
            EXPECT_EQ(button()->styleSheet(), c.style);
        // isVisible() also needs the parents on show, which holds because show() ran before the
        // loop. The label appears for a fault while running, not for a fault while stopped.
        EXPECT_EQ(screen->ui.labelError->isVisible(), c.error);
        EXPECT_EQ(screen->ui.labelRec->text(), c.recorders);
        EXPECT_EQ(screen->ui.labelPub->text(), c.publishers);
    }
    // Showing the screen asks for the state by itself; this first call was made before poll() was
    // used. The parentheses keep the commas in the braces from splitting the macro's arguments.
    EXPECT_EQ(fx().callsOf("rest_api").first(), (QStringList{"rest_api", "GET", "/system/onetouch/0/state"}));
}

TEST_F(SingleTouchTest, RunningBlinksUntilStopped)
{
    show();
    poll(state(true, true, 1, 1, 0, 0));
    // The timer may have ticked during the poll, so the phase is unknown here; one tick by hand
    // brings a bright button back to BlinkRunning. The slot is called by name, so renaming it
    // still compiles and fails only at run time.
    if (button()->styleSheet() == BlinkBright)
        QMetaObject::invokeMethod(screen, "blinkTick");
    ASSERT_EQ(button()->styleSheet(), BlinkRunning);
    QMetaObject::invokeMethod(screen, "blinkTick");
    EXPECT_EQ(button()->styleSheet(), BlinkBright);
    QMetaObject::invokeMethod(screen, "blinkTick");
    EXPECT_EQ(button()->styleSheet(), BlinkRunning);
    // The same state again does not restart the blinking; its timer goes on.
    poll(state(true, true, 1, 1, 0, 0));
    // The last tick left BlinkRunning, so the bright phase can come from nothing but the screen's
    // own timer.
    QTRY_COMPARE_WITH_TIMEOUT(button()->styleSheet(), QString(BlinkBright), 2500);

    // Stopped: grey Start, and it stays so.
    poll(state(false, true, 0, 1, 0, 0));
    EXPECT_EQ(button()->text(), "Start");
    EXPECT_EQ(button()->styleSheet(), Grey);
    // qWait() keeps the event loop going, so a blink timer left running would fire and change the
    // style.
    QTest::qWait(1200);
    EXPECT_EQ(button()->styleSheet(), Grey);
}

TEST_F(SingleTouchTest, PushThenStateAtOnce)
{
    show();
    poll(state(false, true, 0, 1, 0, 1));
    // Cleared after the poll, so that the list starts close to the push.
    fx().doubles.clearCalls();
    fx().doubles.answer("rest_api", state(true, true, 1, 1, 1, 1));
    QTest::mouseClick(button(), Qt::LeftButton);
    // No state request is waited for here, yet the button and the counters must already show the
    // new document.
    screentest::settle(screen->pushRequest());
    EXPECT_EQ(button()->text(), "Stop");
    EXPECT_EQ(screen->ui.labelPub->text(), "1/1");
    const Calls calls = fx().callsOf("rest_api");
    ASSERT_GE(calls.size(), 2);
    // A timed poll may slip in before the click, so the push is searched for and not expected at
    // index 0. mid() gives an empty list if nothing follows it, which fails the comparison without
    // reading past the end.
    const int post = calls.indexOf(QStringList{"rest_api", "POST", "/system/onetouch/0/push"});
    ASSERT_GE(post, 0);
    EXPECT_EQ(calls.mid(post + 1, 1), (Calls{{"rest_api", "GET", "/system/onetouch/0/state"}}));
}

TEST_F(SingleTouchTest, PollsOnlyWhileShown)
{
    show();
    // The test asks for nothing itself, so a second call shows that the screen polls on its own.
    QTRY_VERIFY_WITH_TIMEOUT(fx().callsOf("rest_api").size() >= 2, 3000);
    controller().showSettings();
    // A request started just before leaving is let through first; it would otherwise be counted
    // after polls was taken.
    screentest::settle(screen->statusRequest());
    const int polls = fx().callsOf("rest_api").size();
    QTest::qWait(1200);
    EXPECT_EQ(fx().callsOf("rest_api").size(), polls);
}

TEST_F(SingleTouchTest, HeaderByStackAndLockedMode)
{
    auto& header = screen->ui.widgetHeader->ui;
    EXPECT_EQ(screen->ui.widgetHeader->ui.labelCaption->text(), "Launcher");
    show();
    // Nothing lies below the screen yet, so there is nowhere to go back to. With the settings
    // below it, Back appears and leads there.
    EXPECT_TRUE(header.pushButtonLeft->isHidden());
    EXPECT_FALSE(header.pushButtonRight->isHidden());
    controller().showSettings();
    controller().showSingleTouchControl();
    EXPECT_FALSE(header.pushButtonLeft->isHidden());
    QTest::mouseClick(header.pushButtonLeft, Qt::LeftButton);
    EXPECT_EQ(controller().getCurrentState(), C::STATE_SETTINGS);
    controller().showSingleTouchControl();
    screentest::settle(screen->statusRequest());

    // Locked: neither Back nor Home, whatever lies below.
    SingleTouchControlScreen* locked = window(Locked).findChild<SingleTouchControlScreen*>();
    // The settings below would bring up Back in the unlocked window, so a hidden button here is
    // due to the lock.
    controller(Locked).showSettings();
    controller(Locked).showSingleTouchControl();
    EXPECT_TRUE(locked->ui.widgetHeader->ui.pushButtonLeft->isHidden());
    EXPECT_TRUE(locked->ui.widgetHeader->ui.pushButtonRight->isHidden());
    // TearDown() looks after the unlocked window alone, so this screen is left and its request
    // waited for here.
    controller(Locked).showNone();
    screentest::settle(locked->statusRequest());
    window(Unlocked);
}

} // namespace
