// The status side of the front panel under a private 800x480 X server: the
// system status page from the status board and the helpers, the upload
// status from the REST tool, the notification, the message box and the
// screen saver, against doubles of the outside programs.
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QMouseEvent>
#include <QProgressBar>
#include <QPushButton>
#include <QThreadPool>

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "controller/screenscontroller.h"
#include "screenfixture.h"
#include "screens/afustatusscreen.h"
#include "screens/infoscreen.h"
#include "screens/messageboxscreen.h"
#include "screens/notificationscreen.h"
#include "widgets/resourcepixmap.h"
#include "widgets/settingsheaderwidget.h"

using screentest::Calls;
using screentest::fx;
using screentest::window;
using State = ScreensController::State;

namespace {

ScreensController& controller() { return *window().screensController(); }

// Finds the screen by its type in the window's object tree; the window keeps ownership, and the
// result is null if there is no such child.
template <typename T> T* screenOf() { return window().findChild<T*>(); }

// The window and its screens live on from test to test. Each test starts and ends with no screen
// shown, so a page left polling does not add calls to the next one.
class StatusScreensTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        fx();
        morscreentest::app();
        window();
    }
    void SetUp() override
    {
        fx().doubles.clearCalls();
        fx().tree.setConfig("");
        controller().showNone();
    }
    void TearDown() override { controller().showNone(); }
};

// ---- automatic file upload ----

// Every row of a status page lies on the panel, no text or bar squeezed
// below its size.
void expectWholeOnThePanel(QWidget* screen)
{
    // Qt puts off layout work to posted events. Delivering them now makes the sizes below match
    // the texts and hidden rows just set; without it the old geometry would be measured.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    ASSERT_EQ(screen->size(), QSize(800, 480));
    for (QWidget* widget : screen->findChildren<QWidget*>()) {
        // Asks whether the widget would show if the screen did, so rows hidden on purpose are
        // passed over along with their children.
        if (!widget->isVisibleTo(screen))
            continue;
        // A widget's position is relative to its parent, so nested ones are mapped to the screen
        // before they are compared with its rectangle.
        const QRect area(widget->mapTo(screen, QPoint(0, 0)), widget->size());
        EXPECT_TRUE(screen->rect().contains(area))
            << qPrintable(widget->objectName()) << " at " << area.x() << "," << area.y() << " "
            << area.width() << "x" << area.height();
        // The header's buttons ask for room for 256-pixel icons; the rows' texts
        // and bars are what must show whole.
        if (!qobject_cast<QLabel*>(widget) && !qobject_cast<QProgressBar*>(widget))
            continue;
        // For a label this is the room its text needs, so a smaller width or height means text cut
        // off.
        const QSize least = widget->minimumSizeHint();
        EXPECT_TRUE(widget->width() >= least.width() && widget->height() >= least.height())
            << qPrintable(widget->objectName()) << " squeezed to " << widget->width() << "x"
            << widget->height() << " below " << least.width() << "x" << least.height();
    }
}


// Text that does not parse gives an empty object. The rows below hold what showStatus() takes,
// which is the inside of "result" and not the tool's whole answer.
QJsonObject json(const char* text) { return QJsonDocument::fromJson(text).object(); }

TEST_F(StatusScreensTest, UploadStatusFromItsDocument)
{
    AfuStatusScreen* afu = screenOf<AfuStatusScreen>();
    auto& ui = afu->ui;
    // State and protocol are matched by exact case, so "Idle" and "FTP" read Unknown. waittime is
    // in milliseconds: 3725000 is 3725 s, or 01:02:05, and hours run past 99. Where it is missing,
    // negative or a string, the row is hidden.
    const struct {
        const char* result;
        const char* state;
        const char* protocol;
        const char* files;
        // Units are powers of 1024: 524288000 bytes are 500.0 MB and 2147483648 are 2.0 GB. A
        // queue with files in it never reads 0.0 MB in these rows: 10000 bytes in three files show
        // as 0.1 MB, and so do two files whose size is too large to be accepted.
        const char* size;
        const char* wait; // null: the time to upload is hidden
        // Hidden for "disabled" alone; an unknown state or an empty document keeps the queue in
        // view.
        bool queueShown;
    } cases[] = {
        {R"({"state":"uploading","protocol":"sftp","waittime":3725000,
             "queue":{"files":3,"size":10000}})",
         "In Progress", "SFTP", "3", "0.1 MB", "01:02:05", true},
        {R"({"state":"idle","protocol":"s3","waittime":360000000,"queue":{"files":0,"size":0}})",
         "Waiting", "AWS S3", "0", "0.0 MB", "100:00:00", true},
        {R"({"state":"idle","protocol":"usbcopy","queue":{"files":1,"size":2147483648}})",
         "Waiting", "External USB", "1", "2.0 GB", nullptr, true},
        {R"({"state":"idle","protocol":"cifs","queue":{"files":9,"size":524288000}})", "Waiting",
         "CIFS", "9", "500.0 MB", nullptr, true},
        {R"({"state":"disabled","protocol":"webdav"})", "Disabled", "WebDAV", "0", "0.0 MB",
         nullptr, false},
        {R"({"state":"Idle","protocol":"FTP"})", "Unknown", "Unknown", "0", "0.0 MB", nullptr,
         true},
        // Numbers that are no unsigned counts read 0.
        {R"({"state":"error","protocol":"kaltura","waittime":-5000,
             "queue":{"files":-3,"size":1e300}})",
         "Error", "Kaltura", "0", "0.0 MB", nullptr, true},
        {R"({"state":"error","protocol":"panopto","waittime":"60000",
             "queue":{"files":2,"size":9007199254740994}})",
         "Error", "Panopto", "2", "0.1 MB", nullptr, true},
        {"{}", "Unknown", "Unknown", "0", "0.0 MB", nullptr, true},
    };
    for (const auto& c : cases) {
        // The same screen takes row after row, so each document must also overwrite what the last
        // one set, such as the queue hidden by "disabled".
        afu->showStatus(json(c.result));
        EXPECT_EQ(ui.labelState->text(), c.state) << c.result;
        EXPECT_EQ(ui.labelState->styleSheet(), QString(c.state) == "Error" ? "color:#ee0000"
                                                                           : "color:#323232");
        EXPECT_EQ(ui.labelProtocol->text(), c.protocol) << c.result;
        EXPECT_EQ(ui.labelFilesCount->text(), c.files) << c.result;
        EXPECT_EQ(ui.labelFilesSize->text(), c.size) << c.result;
        // The page itself is not shown in this test, so isVisible() would be false throughout;
        // isHidden() tells what was set on the row itself.
        EXPECT_EQ(!ui.widgetTimeToUpload->isHidden(), c.wait != nullptr) << c.result;
        if (c.wait) {
            EXPECT_EQ(ui.labelTimeToUpload->text(), c.wait);
        }
        EXPECT_EQ(!ui.widgetQueue->isHidden(), c.queueShown) << c.result;
    }
    // 2^53 is the last value accepted: above it a double no longer holds each whole number. NaN
    // has to be caught before the conversion, which C++ leaves undefined for it.
    EXPECT_EQ(jsonUnsigned(QJsonValue(9007199254740992.0)), 9007199254740992ull);
    EXPECT_EQ(jsonUnsigned(QJsonValue(std::nan(""))), 0u);
}

TEST_F(StatusScreensTest, UploadStatusIsPolledWhileShown)
{
    AfuStatusScreen* afu = screenOf<AfuStatusScreen>();
    auto& ui = afu->ui;
    // Here the document is wrapped in "result", as the tool gives it. 61000 ms make 00:01:01 and
    // 1048576 bytes 1.0 MB.
    fx().doubles.answer("rest_api", R"({"result":{"state":"uploading","protocol":"rsync",)"
                                    R"("waittime":61000,"queue":{"files":2,"size":1048576}}})");
    // The settings are put below first, which is why Back must be there.
    controller().showSettings();
    controller().showAfuStatus();
    EXPECT_FALSE(ui.widgetHeader->ui.pushButtonLeft->isHidden());
    // The answer comes from another process, so the check is repeated while events run. Once the
    // state is in, the other labels are compared directly.
    QTRY_COMPARE(ui.labelState->text(), QString("In Progress"));
    EXPECT_EQ(ui.labelProtocol->text(), "RSync");
    EXPECT_EQ(ui.labelTimeToUpload->text(), "00:01:01");
    EXPECT_EQ(ui.labelFilesSize->text(), "1.0 MB");
    expectWholeOnThePanel(afu);
    // One call comes from showing the page; the second has to come from its timer.
    QTRY_VERIFY_WITH_TIMEOUT(fx().callsOf("rest_api").size() >= 2, 3000);
    EXPECT_EQ(fx().callsOf("rest_api").first(), (QStringList{"rest_api", "GET", "/afu/0/status"}));

    // Hidden: no more polls.
    controller().goBack();
    // Lets a call already started reach the list before it is counted.
    screentest::settle(afu->statusRequest());
    const int polls = fx().callsOf("rest_api").size();
    QTest::qWait(1200);
    EXPECT_EQ(fx().callsOf("rest_api").size(), polls);

    // No answer from the tool.
    fx().doubles.answer("rest_api", "", 1);
    controller().showAfuStatus();
    // A failed call clears the page, so the values of the earlier upload must not stay in view.
    QTRY_COMPARE(ui.labelState->text(), QString("Unknown"));
    EXPECT_EQ(ui.labelProtocol->text(), "Unknown");
    EXPECT_EQ(ui.labelFilesCount->text(), "0");
    EXPECT_EQ(ui.labelFilesSize->text(), "0.0 MB");
    EXPECT_TRUE(ui.widgetTimeToUpload->isHidden());

    // An answer that comes after the screen was left is dropped.
    controller().goBack();
    fx().doubles.answer("rest_api", R"({"result":{"state":"error"}})");
    // The double now sleeps for half a second, which leaves time to leave the page while its
    // request runs.
    fx().doubles.behave("rest_api", "sleep 0.5\n");
    // Any earlier request is finished first, so the busy one below is the slow one.
    screentest::settle(afu->statusRequest());
    controller().showAfuStatus();
    // Makes sure the case really arises: with the request already over, the check at the end would
    // prove nothing.
    EXPECT_TRUE(afu->statusRequest()->isBusy());
    controller().goBack();
    // The late answer has to arrive before the label is read. Had it been used, the label would
    // say "Error".
    screentest::settle(afu->statusRequest());
    EXPECT_EQ(ui.labelState->text(), "Unknown");
    // The double is shared and SetUp() does not reset its behaviour, so the delay is taken out
    // here.
    fx().doubles.behave("rest_api", "");
}

// ---- system status ----

void press(QWidget* widget)
{
    QTest::mousePress(widget, Qt::LeftButton);
    QTest::mouseRelease(widget, Qt::LeftButton);
}

// Calls the slot by its name, at once and in this thread, so the tests need not wait for the
// page's timer. A renamed slot would still compile.
void update(InfoScreen* info) { QMetaObject::invokeMethod(info, "updateStatus"); }

// The board and the files are filled before the page is shown, and the labels are read straight
// after, so showing the page must fill them without a timer tick.
TEST_F(StatusScreensTest, StatusPageFromTheBoard)
{
    auto& tree = fx().tree;
    tree.setBoard("sn", "SN-0042");
    tree.setBoard("version", "4.2.1");
    tree.setBoard("system/cpu_usage", "12.1");
    tree.setBoard("system/cpu_highload", "true");
    tree.setBoard("storage/status", "devro");
    tree.setBoard("storage/removable", "true");
    // 90061 seconds are 25 hours, 1 minute and 1 second. As the value lies about half a second
    // further on, the next second is accepted too.
    morscreentest::writeFile(fx().files.filePath("uptime"), "90061.52 1000.0\n");
    // In thousandths of a degree: 45500 shows as 45.5.
    morscreentest::writeFile(fx().files.filePath("temp1_input"), "45500\n");
    InfoScreen* info = screenOf<InfoScreen>();
    auto& ui = info->ui;
    controller().showInfo();
    EXPECT_TRUE(ui.widgetHeader->ui.pushButtonLeft->isHidden()); // alone on the stack
    EXPECT_EQ(ui.labelSerial->text(), "SN-0042");
    EXPECT_EQ(ui.labelFirmware->text(), "4.2.1");
    // Hours do not wrap at a day; usage rounded up, red under high load.
    EXPECT_TRUE(ui.labelUptime->text() == "25:01:01" || ui.labelUptime->text() == "25:01:02")
        << qPrintable(ui.labelUptime->text());
    // 12.1 rounds up to 13. The red comes from the separate high load flag, not from the figure.
    EXPECT_EQ(ui.labelTemp->text(), "13%");
    EXPECT_EQ(ui.labelTemp->styleSheet(), "color:#ee0000");
    EXPECT_EQ(ui.labelHintTemp->text(), "CPU load");

    // A tap on the load shows the temperatures, a second one the load again.
    press(ui.labelHintTemp);
    EXPECT_EQ(ui.labelHintTemp->text(), "t,<sup>o</sup>C");
    // No second sensor file is written here, and the missing reading shows as -273.15. The
    // expected text goes through the same format, so the test need not settle which way that value
    // rounds to one decimal.
    EXPECT_EQ(ui.labelTemp->text(), QString::asprintf("%.1f / %.1f", 45.5, -273.15));
    // The load is still high, but its red must not carry over to the temperatures.
    EXPECT_EQ(ui.labelTemp->styleSheet(), "color:#323232");
    expectWholeOnThePanel(info);
    press(ui.labelHintTemp);
    EXPECT_EQ(ui.labelHintTemp->text(), "CPU load");

    // Storage that is not ready.
    EXPECT_TRUE(ui.labelDiskInfo->isHidden());
    EXPECT_TRUE(ui.progressBarDisk->isHidden());
    EXPECT_FALSE(ui.labelDiskStatus->isHidden());
    expectWholeOnThePanel(info);
    // "nodev" comes twice because the removable flag decides its text: a missing card is named as
    // such, while a missing fixed disk is just not available.
    const struct {
        const char* status;
        const char* removable;
        const char* text;
    } disks[] = {
        {"devro", "true", "Card is write protected"}, {"nodev", "true", "No card detected"},
        {"dev", "true", "Card is not formatted"},     {"formatting", "true", "Formatting"},
        {"busy", "true", "Not available"},            {"nodev", "false", "Not available"},
    };
    for (const auto& d : disks) {
        tree.setBoard("storage/status", d.status);
        tree.setBoard("storage/removable", d.removable);
        update(info);
        EXPECT_EQ(ui.labelDiskStatus->text(), d.text) << d.status << " " << d.removable;
    }
    // Without eth0 the network reads N/A.
    if (screentest::noNamespaces().empty()) {
        EXPECT_EQ(ui.labelIp->text(), "N/A");
        EXPECT_EQ(ui.labelMac->text(), "N/A");
    }
}

TEST_F(StatusScreensTest, StatusPageStorageSizes)
{
    REQUIRE_NAMESPACES();
    // Removes its directory when the test ends, which is after the unmount; a directory still
    // mounted on could not be removed.
    QTemporaryDir volume;
    // A volume of known size makes the figures exact: 40 of 160 MiB are filled and 120 stay free.
    // 120/1024 is 0.12 and 160/1024 is 0.16, shown as 0.1 and 0.2 GB.
    ASSERT_EQ(::mount("tmpfs", QFile::encodeName(volume.path()).constData(), "tmpfs", 0,
                      "size=160m"),
              0);
    QFile filler(volume.filePath("filler"));
    ASSERT_TRUE(filler.open(QIODevice::WriteOnly));
    const QByteArray mebibyte(1 << 20, 'x');
    for (int i = 0; i < 40; ++i)
        filler.write(mebibyte);
    // Closing writes out what QFile still buffers, so the free space is right before the page
    // reads it.
    filler.close();
    fx().tree.setBoard("storage/status", "ready");
    fx().tree.setBoard("storage/path", volume.path().toUtf8());
    InfoScreen* info = screenOf<InfoScreen>();
    controller().showInfo();
    EXPECT_FALSE(info->ui.labelDiskInfo->isHidden());
    EXPECT_TRUE(info->ui.labelDiskStatus->isHidden());
    EXPECT_EQ(info->ui.labelDiskInfo->text(), "0.1 free of 0.2 GB");
    // The bar stands for the free share: 120 of 160 MiB is 75 percent.
    EXPECT_EQ(info->ui.progressBarDisk->value(), 75);
    expectWholeOnThePanel(info);
    // The page is left before the unmount, so it no longer reads the volume while it goes away.
    controller().showNone();
    ::umount(QFile::encodeName(volume.path()).constData());
}

TEST_F(StatusScreensTest, StatusPageNetwork)
{
    REQUIRE_NAMESPACES();
    screentest::addEth0();
    auto& tree = fx().tree;
    tree.setBoard("network/interfaces/eth0/state", "up");
    tree.setBoard("network/interfaces/eth0/speed", "10000");
    // In bits per second and above the 32-bit limit of 4294967295, so a narrower type would give a
    // wrong rate. It shows as 5000 Mbps; the 12000 Mbps of tx are cut to the link speed of 10000.
    tree.setBoard("network/interfaces/eth0/rx", "5000000000");
    tree.setBoard("network/interfaces/eth0/tx", "12000000000");
    fx().doubles.answer("rest_api", R"({"result":"AUTHENTICATING"})");
    InfoScreen* info = screenOf<InfoScreen>();
    auto& ui = info->ui;
    controller().showInfo();
    // No address: the 802.1x status, asked in the background.
    QThreadPool::globalInstance()->waitForDone();
    update(info);
    EXPECT_EQ(ui.labelIp->text(), "802.1x: AUTHENTICATING");
    EXPECT_EQ(ui.labelMac->text(), "02:00:00:00:00:01");
    EXPECT_EQ(ui.labelHintIp->text(), "IP Address");
    expectWholeOnThePanel(info);
    // Switches to the temperatures to check that layout next to the long 802.1x text, then back.
    press(ui.labelHintTemp);
    update(info);
    expectWholeOnThePanel(info);
    press(ui.labelHintTemp);

    // A tap on the address shows the rates; 64-bit rates, kept inside the bar.
    press(ui.labelIp);
    EXPECT_EQ(ui.labelHintIp->text(), "Rx");
    EXPECT_EQ(ui.labelHintMac->text(), "Tx");
    EXPECT_TRUE(ui.labelIp->isHidden());
    EXPECT_FALSE(ui.progressBarNetRx->isHidden());
    EXPECT_EQ(ui.progressBarNetRx->value(), 5000);
    EXPECT_EQ(ui.progressBarNetRx->maximum(), 10000);
    EXPECT_EQ(ui.progressBarNetTx->value(), 10000);
    EXPECT_EQ(ui.progressBarNetRx->text(), "5000 Mbps");
    expectWholeOnThePanel(info);
    // A link speed of 0 still gives the bars a range.
    tree.setBoard("network/interfaces/eth0/speed", "0");
    update(info);
    // A QProgressBar whose minimum and maximum are both 0 turns into a busy indicator. The maximum
    // is therefore at least 1, and the rate of 5000 is cut to it.
    EXPECT_EQ(ui.progressBarNetRx->maximum(), 1);
    EXPECT_EQ(ui.progressBarNetRx->value(), 1);

    // The link goes down: addresses again, and they stay when it is back.
    tree.setBoard("network/interfaces/eth0/state", "down");
    update(info);
    EXPECT_EQ(ui.labelHintIp->text(), "IP Address");
    EXPECT_TRUE(ui.progressBarNetRx->isHidden());
    tree.setBoard("network/interfaces/eth0/state", "up");
    update(info);
    EXPECT_EQ(ui.labelHintIp->text(), "IP Address");
    // "IP Address" itself is no toggle.
    press(ui.labelHintIp);
    EXPECT_EQ(ui.labelHintIp->text(), "IP Address");

    // The updates above asked again; those answers come before the new one.
    QThreadPool::globalInstance()->waitForDone();
    fx().doubles.answer("rest_api", R"({"result":"DISABLED"})");
    // This update asks and the one after the wait shows the answer, as at the start of the test.
    // "DISABLED" is not printed as it stands but reads DISCONNECTED.
    update(info);
    QThreadPool::globalInstance()->waitForDone();
    update(info);
    EXPECT_EQ(ui.labelIp->text(), "DISCONNECTED");
    // With an address on the interface, the address is shown in place of the 802.1x text.
    ASSERT_EQ(screentest::ip("addr add 192.0.2.20/24 dev eth0"), 0);
    update(info);
    EXPECT_EQ(ui.labelIp->text(), "192.0.2.20");
    // The page is left first, so it does not update while its interface is being removed.
    controller().showNone();
    screentest::removeEth0();
}

// The whole directory goes first, so a single grabber with the new id is found. This writes under
// /sys, so call it only after REQUIRE_NAMESPACES().
void setGrabber(const QByteArray& id)
{
    QDir("/sys/class/merlin").removeRecursively();
    morscreentest::writeFile("/sys/class/merlin/kestrel0/id", id + "\n");
}

TEST_F(StatusScreensTest, GrabberRowHiddenForHrr0Grabbers)
{
    REQUIRE_NAMESPACES();
    const struct {
        // The prefix up to the digit decides: HRR0 hides the row, while HRR1 and other ids keep
        // it.
        const char* id;
        bool shown;
    } cases[] = {{"HRR0123456.1", false}, {"HRR1123456.1", true}, {"ABC123.2", true}};
    for (const auto& c : cases) {
        setGrabber(c.id);
        MainWindow& w = window();
        // A new page is built after each id is written and read without being shown or updated, so
        // its constructor alone must settle the row.
        InfoScreen info(&w, w.screensController());
        EXPECT_EQ(!info.ui.labelGrabber->isHidden(), c.shown) << c.id;
        EXPECT_EQ(!info.ui.labelHintGrabber->isHidden(), c.shown) << c.id;
    }
    QDir("/sys/class/merlin").removeRecursively();
}

// ---- notification, message box, screen saver ----

TEST_F(StatusScreensTest, NotificationTapLeadsToSettingsOrStatus)
{
    // With both features, missing channels lead to the settings and a grabber update to the status
    // page. With the status page alone, missing channels lead there, and with neither the tap
    // leaves the notification up.
    const struct {
        FeatureSet features;
        State notification;
        State after; // STATE_NONE: the tap changes nothing
    } cases[] = {
        {FeatureSet().set(FeatureInfo).set(FeatureSettings), ScreensController::STATE_NO_CHANNELS,
         ScreensController::STATE_SETTINGS},
        {FeatureSet().set(FeatureInfo).set(FeatureSettings),
         ScreensController::STATE_GRABBER_UPDATE_IN_PROGRESS, ScreensController::STATE_INFO},
        {FeatureSet().set(FeatureInfo), ScreensController::STATE_NO_CHANNELS,
         ScreensController::STATE_INFO},
        {FeatureSet(), ScreensController::STATE_NO_CHANNELS, ScreensController::STATE_NONE},
    };
    for (const auto& c : cases) {
        MainWindow& w = window(c.features);
        ScreensController& control = *w.screensController();
        // Rows with equal features may get the same window, so its stack is emptied before and
        // after each one.
        control.showNone();
        control.switchState(c.notification);
        auto* notification = w.findChild<NotificationScreen*>();
        ASSERT_EQ(w.currentScreen(), notification);
        EXPECT_FALSE(notification->ui.labelImage->pixmap(Qt::ReturnByValue).isNull());
        // The click goes to the screen itself, so the whole area has to react and not one button.
        QTest::mouseClick(notification, Qt::LeftButton);
        EXPECT_EQ(control.getCurrentState(),
                  c.after == ScreensController::STATE_NONE ? c.notification : c.after)
            << c.features.to_string() << " " << c.notification;
        control.showNone();
    }
}

TEST_F(StatusScreensTest, MessageBoxAnswersAfterItIsLeft)
{
    MessageBoxScreen& box = *controller().messageBoxScreen();
    // The modes are set one after another on the same box. 2 shows both buttons, 1 OK alone and 0
    // none; 5 and -1 are unknown and must leave the buttons as the mode before them did.
    const struct {
        std::vector<int> modes;
        bool ok;
        bool cancel;
    } buttons[] = {{{2, 5}, true, true}, {{1}, true, false}, {{2, 0}, false, false},
                   {{0, -1}, false, false}};
    for (const auto& b : buttons) {
        for (int mode : b.modes)
            box.setButtons(mode);
        EXPECT_EQ(!box.ui.pushButtonOk->isHidden(), b.ok) << b.modes.back();
        EXPECT_EQ(!box.ui.pushButtonCancel->isHidden(), b.cancel) << b.modes.back();
    }
    // Neither Back nor Home in the header.
    EXPECT_TRUE(box.ui.widgetHeader->ui.pushButtonLeft->isHidden());
    EXPECT_TRUE(box.ui.widgetHeader->ui.pushButtonRight->isHidden());

    // Holds each result with the state at the moment it was sent. STATE_SETTINGS in both pairs
    // shows that the box was left before the signal, so a receiver may open another screen at
    // once.
    std::vector<std::pair<int, State>> answers;
    QObject::connect(&box, &MessageBoxScreen::messageBoxResult, &box, [&](int result) {
        answers.emplace_back(result, controller().getCurrentState());
    });
    controller().showSettings();
    controller().showMessageBox("Caption", "Question?", 2);
    EXPECT_EQ(box.ui.widgetHeader->ui.labelCaption->text(), "Caption");
    EXPECT_EQ(box.ui.labelMessage->text(), "Question?");
    QTest::mouseClick(box.ui.pushButtonOk, Qt::LeftButton);
    controller().showMessageBox("Caption", "Again?", 2);
    QTest::mouseClick(box.ui.pushButtonCancel, Qt::LeftButton);
    // OK answers 0 and Cancel 1.
    EXPECT_EQ(answers, (std::vector<std::pair<int, State>>{{0, ScreensController::STATE_SETTINGS},
                                                           {1, ScreensController::STATE_SETTINGS}}));
    // Shown again over itself, a message is not left: no answer.
    controller().showMessageBox("Caption", "First", 2);
    controller().showMessageBox("Caption", "Second", 2);
    EXPECT_EQ(answers.size(), 2u);
    QTest::mouseClick(box.ui.pushButtonOk, Qt::LeftButton);
    EXPECT_EQ(answers.size(), 3u);
    // The settings alone are left: the second message replaced the first on the stack, so one
    // click was enough to leave.
    EXPECT_EQ(controller().stateStack().size(), 1u);
    // The lambda refers to the local vector while the box outlives this test; a later answer would
    // write to a vector that is gone.
    box.disconnect(&box);
}

// Calls of the backlight double, waited for (it runs detached).
Calls backlightCalls(int count)
{
    // Gives up after 500 rounds of 10 ms, about 5 seconds, and returns what there is. A missing
    // call thus shows up in the caller's comparison and does not hang the test.
    for (int i = 0; i < 500 && fx().callsOf("backlight").size() < count; ++i)
        QTest::qWait(10);
    return fx().callsOf("backlight");
}

TEST_F(StatusScreensTest, ScreenSaverSwitchesTheBacklight)
{
    // Turning the control on sends the brightness of 128 at once, which is the first call waited
    // for.
    morscreentest::app().setBacklightControl(fx().doubles.path("backlight"), 128, true);
    ASSERT_EQ(backlightCalls(1).size(), 1);
    controller().showSettings();
    controller().deactivate();
    EXPECT_EQ(controller().getCurrentState(), ScreensController::STATE_SCREEN_SAVER);
    // The calls run as separate processes and could be recorded out of order. Waiting for the 0
    // before activate() keeps the list below in a fixed order.
    backlightCalls(2);
    controller().activate();
    EXPECT_EQ(controller().getCurrentState(), ScreensController::STATE_SETTINGS);
    EXPECT_EQ(backlightCalls(3),
              (Calls{{"backlight", "128"}, {"backlight", "0"}, {"backlight", "128"}}));
    // The application is shared, so the control is turned off again and later screen changes do
    // not call the double.
    morscreentest::app().setBacklightControl(QString(), 0, false);
}

} // namespace

int main(int argc, char** argv)
{
    // Comes before the tests create the application: Linux refuses a new user namespace to a
    // process that already has several threads.
    screentest::enterNamespaces(true);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
