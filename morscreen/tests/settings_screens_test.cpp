// The settings side of the front panel under a private 800x480 X server:
// the paged menus, the network and static address forms, the preset lists
// and the PIN lock, against doubles of the outside programs.
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>

#include <atomic>
#include <thread>
#include <type_traits>

#include <gtest/gtest.h>

#include "controller/screenscontroller.h"
#include "controller/systeminfo.h"
#include "controller/systemutils.h"
#include "logger.h"
#include "screenfixture.h"
#include "screens/messageboxscreen.h"
#include "screens/networksettingsscreen.h"
#include "screens/pinscreen.h"
#include "screens/selectprofilescreen.h"
#include "screens/settingsbasescreen.h"
#include "screens/settingsscreen.h"
#include "screens/staticipscreen.h"
#include "widgets/iplineedit.h"
#include "widgets/ipwidget.h"
#include "widgets/menuitemwidget.h"
#include "widgets/numpadwidget.h"
#include "widgets/resourcepixmap.h"
#include "widgets/settingsfooterwidget.h"
#include "widgets/settingsheaderwidget.h"

using screentest::Calls;
using screentest::fx;
using screentest::window;

namespace {

// Base of both suites. One window with the full feature set is built per process and shared, so a
// test leaves it without a current screen when it ends. Tests of this class put screens of their
// own on that window; those of ControllerTest use the screens the window already holds.
class SettingsScreensTest : public ::testing::Test {
protected:
    // Runs once for each suite, so again for ControllerTest, which inherits it; fx() and window()
    // then hand back the instances they already hold.
    static void SetUpTestSuite()
    {
        // Comes before the application and the window: the constructor of the fixture sets PATH
        // and the MORSCREEN_ variables, and code that read them earlier would get the paths of the
        // machine.
        fx();
        morscreentest::app();
        // The settings menu takes its entries when the window is built.
        fx().tree.setConfig("::morscreen:PIN::9173\n");
        // Called without arguments this is the window with every feature bit set, the one
        // controller() and screenOf() work on. The PIN has to be in the configuration by now, or
        // its menu has no "Lock Screen" entry.
        window();
    }
    // Each test starts with no recorded calls and an empty configuration. What a double answers is
    // not set here, so a test that depends on it calls behave() or answerPresets() first.
    void SetUp() override
    {
        fx().doubles.clearCalls();
        fx().tree.setConfig("");
    }
};

// Captions of the page on display, not of the whole menu: with 7 entries the first page gives 1, 2
// and 3. A caller that wants all of them has to page through, as
// SettingsEntriesFollowFeaturesAndPin does.
QStringList captions(const SettingsBaseScreen& screen)
{
    QStringList result;
    for (MenuItemWidget* button : screen.menuItemWidgets())
        result << button->caption();
    return result;
}

// A menu of n plain entries.
class ProbeMenu : public SettingsBaseScreen {
public:
    // The captions are the positions counted from 1, so an expected page can be read as a range.
    // refresh() comes last, so the page is built from the full list; with n = 0 the loop adds
    // nothing and the empty menu is still built.
    ProbeMenu(MainWindow& window, int n)
        : SettingsBaseScreen(&window, window.screensController(), "Probe")
    {
        for (int i = 1; i <= n; ++i)
            addMenuItem(QString::number(i), nullptr, nullptr);
        refresh();
    }
    // Paging goes through clicks on the footer's own buttons, so the connection from button to
    // menu is tested along with the page arithmetic.
    void next() { QTest::mouseClick(ui.widgetFooter->ui.pushButtonRight, Qt::LeftButton); }
    void prev() { QTest::mouseClick(ui.widgetFooter->ui.pushButtonLeft, Qt::LeftButton); }
    QString footer() const { return ui.widgetFooter->ui.labelCaption->text(); }
    // Previous and next offered, and the footer shown at all.
    std::string offers() const
    {
        // One fixed place for each of the three: "-NF" is a first page with more to come, "PNF"
        // one in the middle, "---" a menu that fits on one page. isHidden() is asked because the
        // test does not show the menu, and isVisible() is false for children of a widget that is
        // not shown.
        std::string s;
        s += ui.widgetFooter->ui.pushButtonLeft->isHidden() ? '-' : 'P';
        s += ui.widgetFooter->ui.pushButtonRight->isHidden() ? '-' : 'N';
        s += ui.widgetFooter->isHidden() ? '-' : 'F';
        return s;
    }
};

// Steps up through the pages and down again, with entry counts on both sides of the page size: 3
// still fits on one page, 4 needs a second, and 7 gives a middle page with both directions
// offered.
TEST_F(SettingsScreensTest, MenusPageByThree)
{
    // The footer text is kept up even where the footer is hidden, hence "Page 1 of 0" for the
    // empty menu beside the offers "---". Seven entries make pages of 3, 3 and 1.
    const struct {
        int entries;
        // Per page from the first: captions shown, footer text, offers.
        std::vector<std::tuple<QStringList, const char*, const char*>> pages;
    } cases[] = {
        {0, {{{}, "Page 1 of 0", "---"}}},
        {3, {{{"1", "2", "3"}, "Page 1 of 1", "---"}}},
        {4, {{{"1", "2", "3"}, "Page 1 of 2", "-NF"}, {{"4"}, "Page 2 of 2", "P-F"}}},
        {7,
         {{{"1", "2", "3"}, "Page 1 of 3", "-NF"},
          {{"4", "5", "6"}, "Page 2 of 3", "PNF"},
          {{"7"}, "Page 3 of 3", "P-F"}}},
    };
    for (const auto& c : cases) {
        ProbeMenu menu(window(), c.entries);
        // The first page is the one the constructor built, so the click on next comes only from
        // the second round on.
        for (size_t page = 0; page < c.pages.size(); ++page) {
            if (page > 0)
                menu.next();
            const auto& [shown, footer, offers] = c.pages[page];
            EXPECT_EQ(captions(menu), shown) << c.entries << " entries, page " << page + 1;
            EXPECT_EQ(menu.footer(), footer) << c.entries;
            EXPECT_EQ(menu.offers(), offers) << c.entries << " entries, page " << page + 1;
        }
        // Back down to the first page.
        for (size_t page = 1; page < c.pages.size(); ++page)
            menu.prev();
        // One click fewer than there are pages leads back, two for the seven entries, and none
        // where there is a single page. The index counts entries from 0, not pages.
        EXPECT_EQ(menu.firstItemIndex(), 0);
        EXPECT_EQ(captions(menu), std::get<0>(c.pages[0]));
    }
}

TEST_F(SettingsScreensTest, MenuButtonsShowTheirEntry)
{
    // Starts from an empty menu, so that the three entries added below are the only buttons and
    // their indexes are 0, 1 and 2.
    ProbeMenu menu(window(), 0);
    menu.addMenuItem("Plain", nullptr, nullptr, QString(), false);
    menu.addMenuItem("Leads on", nullptr, nullptr, "menu_network", true, QVariant(7), 18);
    menu.addMenuItem("Bare preset", nullptr, nullptr, QString(), false, QString("profile_"));
    menu.refresh();
    const QList<MenuItemWidget*> buttons = menu.menuItemWidgets();
    ASSERT_EQ(buttons.size(), 3);
    // No icon name: the icon label goes; an expandable entry ends in the arrow.
    EXPECT_TRUE(buttons[0]->labelIcon->isHidden());
    // Two layout items are the base of a button, the same two that iconCount() subtracts. The
    // arrow of the expandable entry makes it three.
    EXPECT_EQ(buttons[0]->horizontalLayout->count(), 2);
    EXPECT_FALSE(buttons[1]->labelIcon->isHidden());
    EXPECT_FALSE(buttons[1]->labelIcon->pixmap(Qt::ReturnByValue).isNull());
    EXPECT_EQ(buttons[1]->horizontalLayout->count(), 3);
    EXPECT_EQ(buttons[1]->property("tag"), QVariant(7));
    EXPECT_EQ(buttons[1]->labelCaption->font().pointSize(), 18);
    // "profile_" with no name after it asks for no sections.
    EXPECT_EQ(buttons[2]->horizontalLayout->count(), 2);
    EXPECT_TRUE(fx().callsOf("profiles").isEmpty());
    // Clearing the list leaves the buttons until the page is built again.
    menu.clearMenuItems();
    EXPECT_EQ(menu.menuItemWidgets().size(), 3);
    // The page is rebuilt from the list, which is empty by now, so the buttons go only here and
    // not with clearMenuItems().
    menu.refresh();
    EXPECT_TRUE(menu.menuItemWidgets().isEmpty());
}

// Builds a settings screen for each pairing of features and PIN and compares the entries of all
// its pages, order included.
TEST_F(SettingsScreensTest, SettingsEntriesFollowFeaturesAndPin)
{
    const struct {
        FeatureSet features;
        const char* pin;
        QStringList entries;
    } cases[] = {
        {FeatureSet(), "", {"Automatic File Upload"}},
        {FeatureSet().set(FeatureInfo), "", {"System Status", "Automatic File Upload"}},
        {FeatureSet().set(FeatureSettings), "1234",
         {"Network", "Configuration Presets", "Automatic File Upload", "Lock Screen"}},
        {FeatureSet().set(FeatureSettings).set(FeatureInfo), "1234",
         {"Network", "Configuration Presets", "System Status", "Automatic File Upload",
          "Lock Screen"}},
    };
    for (const auto& c : cases) {
        // Set before the screen is constructed, because the menu takes its entries at that time; a
        // later change would not show in it.
        fx().tree.setConfig(QByteArray("::morscreen:PIN::") + c.pin + "\n");
        // A separate window per feature set, since the entries follow the features the window was
        // made with. window() keeps them, so a set that comes up again gets the same one.
        MainWindow& w = window(c.features);
        SettingsScreen screen(&w, w.screensController());
        QStringList all = captions(screen);
        // Collects page after page until next is no longer offered. The last case has five
        // entries: three from the first page, two after one click.
        while (!screen.ui.widgetFooter->ui.pushButtonRight->isHidden()) {
            QTest::mouseClick(screen.ui.widgetFooter->ui.pushButtonRight, Qt::LeftButton);
            all << captions(screen);
        }
        EXPECT_EQ(all, c.entries) << c.features.to_string();
    }
}

TEST_F(SettingsScreensTest, StaticAddressIsCheckedBeforeSaving)
{
    const struct {
        StaticAddress typed;
        const char* problem; // start of the message; null when it is saved
    } cases[] = {
        {{"192.168.1.10", "255.255.255.0", "192.168.1.1", "8.8.8.8"}, nullptr},
        {{"10.0.0.1", "255.0.0.0", "10.255.255.254", "0.0.0.0"}, nullptr},
        {{"192.168.1.10", "255.255.255.254", "192.168.1.11", "1.1.1.1"}, nullptr}, // a /31
        {{"192.168.1.", "255.255.255.0", "192.168.1.1", "8.8.8.8"}, "IP Address: every field"},
        {{"192.168.1.256", "255.255.255.0", "192.168.1.1", "8.8.8.8"}, "IP Address: every field"},
        {{"192.168.1.10", "255.255.255.0", "192.168.1.1", "8.8.8"}, "DNS Server: every field"},
        {{"192.168.1.10", "255.0.255.0", "192.168.1.1", "8.8.8.8"}, "Network Mask: not"},
        {{"192.168.1.10", "0.0.0.0", "192.168.1.1", "8.8.8.8"}, "Network Mask: not"},
        {{"192.168.1.10", "255.255.255.255", "192.168.1.1", "8.8.8.8"}, "Network Mask: not"},
        {{"192.168.1.0", "255.255.255.0", "192.168.1.1", "8.8.8.8"}, "IP Address: not"},
        {{"192.168.1.255", "255.255.255.0", "192.168.1.1", "8.8.8.8"}, "IP Address: not"},
        {{"127.0.0.5", "255.0.0.0", "127.0.0.1", "8.8.8.8"}, "IP Address: not"},
        {{"0.0.0.0", "255.255.255.0", "0.0.0.1", "8.8.8.8"}, "IP Address: not"},
        {{"224.0.0.9", "255.255.255.0", "224.0.0.1", "8.8.8.8"}, "IP Address: not"},
        {{"192.168.1.10", "255.255.255.0", "192.168.2.1", "8.8.8.8"}, "Default Gateway: not"},
        {{"192.168.1.10", "255.255.255.0", "192.168.1.10", "8.8.8.8"}, "Default Gateway: not"},
        {{"192.168.1.10", "255.255.255.0", "192.168.1.255", "8.8.8.8"}, "Default Gateway: not"},
    };
    for (const auto& c : cases) {
        StaticAddress checked;
        // The returned text is the verdict: empty means valid, otherwise it starts with the name
        // of the field at fault. Only that start is compared, so the rest of the wording may
        // change.
        const QString problem = checkStaticAddress(c.typed, checked);
        if (c.problem)
            EXPECT_TRUE(problem.startsWith(c.problem)) << qPrintable(c.typed.address + " " + c.typed.netmask + " " + c.typed.gateway + " -> " + problem);
        else
            EXPECT_TRUE(problem.isEmpty()) << qPrintable(problem);
    }
    // Leading zeros would read as octal elsewhere: saved plain.
    StaticAddress checked;
    EXPECT_TRUE(checkStaticAddress({"010.000.001.002", "255.255.255.000", "10.0.1.1", "08.8.8.8"},
                                   checked)
                    .isEmpty());
    EXPECT_EQ(checked.address, "10.0.1.2");
    EXPECT_EQ(checked.netmask, "255.255.255.0");
    EXPECT_EQ(checked.dns, "8.8.8.8");
}

// Finds a key by its object name, "pushButton" followed by a digit or by "Prev". An unknown name
// gives null, which the callers pass straight to mouseClick, so names used here must match those
// of the keypad.
QPushButton* key(NumpadWidget* numpad, const char* name)
{
    return numpad->findChild<QPushButton*>(QLatin1String(name));
}

// One click per character, each on the key named after it: "19" clicks pushButton1 and then
// pushButton9. The string may hold digits only.
void type(NumpadWidget* numpad, const char* digits)
{
    for (const char* d = digits; *d; ++d)
        QTest::mouseClick(key(numpad, (std::string("pushButton") + *d).c_str()), Qt::LeftButton);
}

// The keypad of the PIN and static-address screens fills its share of the
// panel below the header (38 of 100 parts of 800 pixels, 410 high), its
// twelve keys alike in size, each with its whole text inside it and clear
// of the rounded corners.
TEST_F(SettingsScreensTest, KeypadKeysHoldTheirTexts)
{
    MainWindow& w = window();
    PinScreen pin(&w, w.screensController());
    StaticIpScreen address(&w, w.screensController());
    // Called by hand because this screen is never made the current one, and the boxes should be in
    // the state the PIN screen is used in.
    pin.refresh(); // the boxes in PIN mode
    for (NumpadScreenBase* screen :
         {static_cast<NumpadScreenBase*>(&pin), static_cast<NumpadScreenBase*>(&address)}) {
        SCOPED_TRACE(screen->metaObject()->className());
        // Shown without the controller: the layout alone is looked at.
        screen->show();
        screen->raise();
        NumpadWidget* numpad = screen->numpadWidget();
        // Mapped to the coordinates of the screen, since the keypad's own position is relative to
        // its parent, which need not be the screen.
        const QRect pad(numpad->mapTo(screen, QPoint(0, 0)), numpad->size());
        // 38 of 100 parts of 800 pixels are 304; the pixel of tolerance is for rounding by the
        // layout.
        EXPECT_NEAR(pad.width(), 304, 1);
        EXPECT_EQ(pad.top(), 70);
        // QRect counts the last pixel inside, so the bottom is top + height - 1: 70 + 410 - 1 =
        // 479. The right edge is 799 for the same reason.
        EXPECT_EQ(pad.bottom(), 479);
        EXPECT_EQ(pad.right(), 799);
        const QList<QPushButton*> keys = numpad->findChildren<QPushButton*>();
        // Ten digits, the previous key and the Next key. Checked with ASSERT because the loop
        // compares all of them with keys.first(), which needs a list that is not empty.
        ASSERT_EQ(keys.size(), 12);
        for (QPushButton* k : keys) {
            SCOPED_TRACE(k->objectName().toStdString());
            const QRect geometry(k->mapTo(numpad, QPoint(0, 0)), k->size());
            EXPECT_TRUE(numpad->rect().contains(geometry));
            // Sizes may differ by up to two pixels, because a grid that does not divide evenly
            // hands its spare pixels to some of the cells.
            EXPECT_NEAR(k->width(), keys.first()->width(), 2);
            EXPECT_NEAR(k->height(), keys.first()->height(), 2);
            const QFontMetrics metrics(k->font());
            // Eight pixels on each side of the text stay free for the rounded corners, here across
            // and in the next check in height.
            EXPECT_LE(metrics.horizontalAdvance(k->text()) + 2 * 8, k->width());
            EXPECT_LE(metrics.height() + 2 * 8, k->height());
            EXPECT_EQ(k->font().pointSize(), 32);
        }
        screen->hide();
    }
}

// Follows the focus through the form: replacing an octet, moving on after three digits, capping at
// 255, stepping from one address to the next and wrapping at the end.
TEST_F(SettingsScreensTest, StaticFormIsTypedOnTheKeypad)
{
    // Comes before the link is added: without a network namespace of its own the test would create
    // and delete eth0 on the machine, so it is skipped instead.
    REQUIRE_NAMESPACES();
    screentest::addEth0();
    // DNS is left out on purpose, to see how the form shows a value that is not set.
    fx().tree.setConfig("::eth0:BOOTPROTO::none\n::eth0:IPADDR::192.0.2.10\n"
                        "::eth0:NETMASK::255.255.255.0\n::eth0:GATEWAY::192.0.2.1\n");
    MainWindow& w = window();
    StaticIpScreen screen(&w, w.screensController());
    auto& ui = screen.ui;
    // Set on the window directly, past the controller, so its stack of states is not touched.
    w.setCurrentScreen(&screen);
    // The configured values, an unset one as four "0"; the focus on the first field.
    EXPECT_EQ(ui.widgetAddress->text(), "192.0.2.10");
    EXPECT_EQ(ui.widgetNetworkMask->text(), "255.255.255.0");
    EXPECT_EQ(ui.widgetDefaultGateway->text(), "192.0.2.1");
    EXPECT_EQ(ui.widgetDnsServer->text(), "0.0.0.0");
    EXPECT_TRUE(ui.widgetAddress->ui.lineEdit1->hasFocus());
    EXPECT_EQ(ui.widgetNumpad->lineEdit(), ui.widgetAddress->ui.lineEdit1);

    // The first digit replaces the selected octet; the third moves on.
    type(ui.widgetNumpad, "19");
    // The 1 replaced the selected 192 and the 9 was appended. Two digits do not complete an octet,
    // so the focus waits; the 2 that follows makes it three.
    EXPECT_EQ(ui.widgetAddress->ui.lineEdit1->text(), "19");
    EXPECT_TRUE(ui.widgetAddress->ui.lineEdit1->hasFocus());
    type(ui.widgetNumpad, "2");
    EXPECT_EQ(ui.widgetAddress->ui.lineEdit1->text(), "192");
    EXPECT_TRUE(ui.widgetAddress->ui.lineEdit2->hasFocus());
    // 999 is capped when the move takes the focus away.
    type(ui.widgetNumpad, "999");
    EXPECT_EQ(ui.widgetAddress->ui.lineEdit2->text(), "255");
    EXPECT_TRUE(ui.widgetAddress->ui.lineEdit3->hasFocus());
    // The last field of the address goes on to the netmask; the DNS server's wraps.
    ui.widgetAddress->ui.lineEdit4->setFocus(Qt::OtherFocusReason);
    // Next is clicked, not typed: it moves on whatever the number of digits, which is how a short
    // octet is left.
    QTest::mouseClick(ui.widgetNumpad->nextButton(), Qt::LeftButton);
    EXPECT_TRUE(ui.widgetNetworkMask->ui.lineEdit1->hasFocus());
    ui.widgetDnsServer->ui.lineEdit4->setFocus(Qt::OtherFocusReason);
    QTest::mouseClick(ui.widgetNumpad->nextButton(), Qt::LeftButton);
    EXPECT_TRUE(ui.widgetAddress->ui.lineEdit1->hasFocus());
    // A field emptied with the previous key and left focused stays empty.
    QTest::mouseClick(key(ui.widgetNumpad, "pushButtonPrev"), Qt::LeftButton);
    // The wrap brought the focus back to the first octet, where the previous key removed the 192.
    // The other three are as left before: 255 from the capped 999, then 2 and 10 from the
    // configuration.
    EXPECT_EQ(ui.widgetAddress->text(), ".255.2.10");
    // The screen is a local of this test, so the window lets go of it before it is destroyed.
    w.setCurrentScreen(nullptr);
    // Has to go, since the next test that adds a link named eth0 would fail on the name already
    // taken.
    screentest::removeEth0();
}

TEST_F(SettingsScreensTest, StaticAddressIsSavedWhenValid)
{
    MainWindow& w = window();
    StaticIpScreen screen(&w, w.screensController());
    w.setCurrentScreen(&screen);
    screen.ui.widgetAddress->setText("192.168.7.20");
    screen.ui.widgetNetworkMask->setText("255.255.255.0");
    screen.ui.widgetDefaultGateway->setText("192.168.7.1");
    screen.ui.widgetDnsServer->setText("192.168.7.2");
    // Drops whatever showing the form has called, so that what follows comes from the click on
    // Apply alone.
    fx().doubles.clearCalls();
    QTest::mouseClick(screen.ui.widgetHeader->ui.pushButtonRight, Qt::LeftButton);
    // The programs run while the event loop turns; without waiting, the list of writes would be
    // compared before it is complete.
    screentest::settle(screen.writeRequest());
    // The order counts. The four addresses are stored before BOOTPROTO switches to them, the
    // configuration is saved once after the last value, and the service restarts only then, so it
    // never starts on half of the new settings.
    EXPECT_EQ(fx().writes(), (Calls{
                                 {"configdb", "set", "eth0", "IPADDR", "192.168.7.20"},
                                 {"configdb", "set", "eth0", "NETMASK", "255.255.255.0"},
                                 {"configdb", "set", "eth0", "GATEWAY", "192.168.7.1"},
                                 {"configdb", "set", "eth0", "DNS", "192.168.7.2"},
                                 {"configdb", "set", "eth0", "BOOTPROTO", "none"},
                                 {"saveconfig", "-d", "Static IP address"},
                                 {"service_restart.sh", "/service/eth0"},
                             }));

    // An empty octet: nothing is written.
    fx().doubles.clearCalls();
    // Leaves the DNS server as "192..7.2", which the check refuses, while the other three
    // addresses are still valid.
    screen.ui.widgetDnsServer->ui.lineEdit2->clear();
    QTest::mouseClick(screen.ui.widgetHeader->ui.pushButtonRight, Qt::LeftButton);
    screentest::settle(screen.writeRequest());
    // With nothing started settle() returns at once, so a little more time is given in which a
    // write that should not happen would show up.
    QTest::qWait(100);
    EXPECT_TRUE(fx().writes().isEmpty());
    w.setCurrentScreen(nullptr);
}

// The profiles double: two configuration presets, a network preset, and
// "slow" makes the list take a while.
void answerPresets(bool slow = false)
{
    // The screens call the program with -q first, so $2 is the command and $3 the preset. B has
    // two sections, to test more than one icon; Wired answers in capitals and still has to count
    // as a network preset. Only the listing is slowed down, by 0.3 s.
    fx().doubles.behave("profiles", QByteArray("case \"$2\" in\n") +
                                        "list) " + (slow ? "sleep 0.3; " : "") +
                                        "printf 'A\\nB\\nWired\\n' ;;\n"
                                        "show-sections) case \"$3\" in\n"
                                        "  A) echo system ;;\n"
                                        "  B) printf 'channels\\naudio\\n' ;;\n"
                                        "  Wired) echo NETWORK ;;\n"
                                        "  esac ;;\n"
                                        "esac\n");
}

// Section icons follow the two items each button has anyway: a preset with one section has three
// items in its layout, giving 1. It holds for buttons without an arrow, which would be counted as
// well.
int iconCount(MenuItemWidget* button) { return button->horizontalLayout->count() - 2; }

TEST_F(SettingsScreensTest, PresetListsWithTheirSections)
{
    answerPresets();
    MainWindow& w = window();
    // Two screens of one class; the last argument picks the network presets, which changes the
    // title and the filter on the list.
    SelectProfileScreen presets(&w, w.screensController(), false);
    SelectProfileScreen network(&w, w.screensController(), true);
    EXPECT_EQ(presets.ui.widgetHeader->ui.labelCaption->text(), "Configuration Presets");
    EXPECT_EQ(network.ui.widgetHeader->ui.labelCaption->text(), "Network Presets");

    w.setCurrentScreen(&presets);
    // "Default" does not come from the program, so it is there while the list is still being read.
    EXPECT_EQ(captions(presets), QStringList{"Default"}); // at once, the rest when listed
    screentest::settle(presets.listRequest());
    EXPECT_EQ(captions(presets), (QStringList{"Default", "A", "B"}));
    // One call for the names, then one for the sections of each, in the order listed. Wired is
    // asked about too, although its button is on the second page.
    EXPECT_EQ(fx().callsOf("profiles"), (Calls{{"profiles", "-q", "list", ""},
                                              {"profiles", "-q", "show-sections", "A"},
                                              {"profiles", "-q", "show-sections", "B"},
                                              {"profiles", "-q", "show-sections", "Wired"}}));
    const QList<MenuItemWidget*> buttons = presets.menuItemWidgets();
    EXPECT_EQ(iconCount(buttons[0]), 9);
    EXPECT_EQ(iconCount(buttons[1]), 1);
    // A section without a picture of its own gets a generic one.
    ASSERT_EQ(iconCount(buttons[2]), 2);
    // Items 0 and 1 are the base of the button and 2 is the first section icon, so 3 is the icon
    // of the second section.
    auto* generic = qobject_cast<QLabel*>(buttons[2]->horizontalLayout->itemAt(3)->widget());
    EXPECT_FALSE(generic->pixmap(Qt::ReturnByValue).isNull());
    QTest::mouseClick(presets.ui.widgetFooter->ui.pushButtonRight, Qt::LeftButton);
    EXPECT_EQ(captions(presets), QStringList{"Wired"});

    // The network presets: only those of the network section alone.
    fx().doubles.clearCalls();
    w.setCurrentScreen(&network);
    screentest::settle(network.listRequest());
    EXPECT_EQ(captions(network), QStringList{"Wired"});
    // The same four calls as before: which presets belong to the network can only be told from
    // their sections, so all are asked and the filter comes after. "Default" is not offered here.
    EXPECT_EQ(fx().callsOf("profiles").size(), 4);

    // A list that answers after the screen was left is dropped.
    answerPresets(true);
    w.setCurrentScreen(&presets);
    EXPECT_TRUE(presets.listRequest()->isBusy());
    w.setCurrentScreen(&network);
    // The abandoned request is waited for, so its late answer has had its chance to arrive before
    // the captions are compared. Had it been taken, A and B would stand beside "Default".
    screentest::settle(presets.listRequest());
    EXPECT_EQ(captions(presets), QStringList{"Default"});
    // This list is slow as well; it finishes before both screens are destroyed at the end of the
    // test.
    screentest::settle(network.listRequest());
    w.setCurrentScreen(nullptr);
}

// Drives the PIN screen without the controller, so a right PIN shows only in the emptied boxes and
// the missing error, not in a change of state.
TEST_F(SettingsScreensTest, PinIsTypedInMaskedBoxes)
{
    fx().tree.setConfig("::morscreen:PIN::9173\n");
    MainWindow& w = window();
    PinScreen pin(&w, w.screensController());
    auto& ui = pin.ui;
    w.setCurrentScreen(&pin);
    const QList<QLineEdit*> boxes{ui.widgetPin->ui.lineEdit1, ui.widgetPin->ui.lineEdit2,
                                  ui.widgetPin->ui.lineEdit3, ui.widgetPin->ui.lineEdit4};
    for (QLineEdit* box : boxes)
        EXPECT_EQ(box->echoMode(), QLineEdit::PasswordEchoOnEdit);
    EXPECT_EQ(ui.widgetHeader->ui.labelCaption->text(), "Enter PIN");
    EXPECT_TRUE(ui.widgetHeader->ui.pushButtonLeft->isHidden());
    EXPECT_TRUE(ui.widgetHeader->ui.pushButtonRight->isHidden());
    EXPECT_TRUE(boxes[0]->hasFocus());

    // The most talkative level, so that a digit or PIN logged anywhere on the way would be found
    // in the captured output.
    logger::setLevel(logger::Trace);
    testing::internal::CaptureStderr();
    // The previous key on the first, empty box does nothing; the blank Next
    // key nothing at all.
    QTest::mouseClick(key(ui.widgetNumpad, "pushButtonPrev"), Qt::LeftButton);
    QTest::mouseClick(ui.widgetNumpad->nextButton(), Qt::LeftButton);
    EXPECT_TRUE(boxes[0]->hasFocus());
    // Two digits, then the previous key empties the second box.
    type(ui.widgetNumpad, "91");
    // Each digit moves the focus on, so after two the third, empty box has it. The previous key
    // steps back from there and clears the second box, which leaves "9".
    EXPECT_TRUE(boxes[2]->hasFocus());
    QTest::mouseClick(key(ui.widgetNumpad, "pushButtonPrev"), Qt::LeftButton);
    EXPECT_EQ(ui.widgetPin->digits(), "9");
    EXPECT_TRUE(boxes[1]->hasFocus());
    // A wrong PIN: boxes emptied, the error shown, the focus on the first box.
    type(ui.widgetNumpad, "222");
    EXPECT_TRUE(pin.isErrorVisible());
    EXPECT_EQ(ui.labelMessage->text(), "INCORRECT PIN");
    EXPECT_EQ(ui.labelMessage->styleSheet(), "color:#FFFF0000;");
    EXPECT_EQ(ui.widgetPin->digits(), "");
    EXPECT_TRUE(boxes[0]->hasFocus());
    // The next digit hides the error; the right PIN opens the lock.
    type(ui.widgetNumpad, "9");
    EXPECT_FALSE(pin.isErrorVisible());
    type(ui.widgetNumpad, "173");
    EXPECT_FALSE(pin.isErrorVisible());
    EXPECT_EQ(ui.widgetPin->digits(), "");
    const std::string log = testing::internal::GetCapturedStderr();
    logger::setLevel(logger::Info);
    // Looks for the PIN as a whole. The check after it guards against passing on an empty log: it
    // shows that entries of the keypad were being written.
    EXPECT_EQ(log.find("9173"), std::string::npos) << log;
    EXPECT_NE(log.find("onButtonPrev"), std::string::npos) << log; // the log was on
    w.setCurrentScreen(nullptr);
}

// One thread copies the inventory over and over while this one reloads the configuration, and each
// copy has to be complete: two channels, the second with a name.
TEST_F(SettingsScreensTest, ConfigurationReadsOfTheScreensLeaveThePreviewThreadAlone)
{
    // The channel-preview thread works on copies of the inventory, while the
    // PIN and network screens reload the configuration on the GUI thread.
    fx().tree.setConfig("::morscreen:PIN::9173\n::feednode1:NAME::One\n::feednode2:NAME::Two\n");
    // Loads the two channels before the thread starts, so that its first copy is already expected
    // to hold them.
    morscreentest::app().reloadConfig();
    std::atomic<bool> stop{false};
    // The thread only counts what it finds wrong; the count is checked on the test's own thread
    // after the join.
    std::atomic<int> bad{0};
    std::thread preview([&] {
        while (!stop) {
            const sysinfo::AvLedger ledger = morscreentest::app().ledger();
            const auto channel = ledger.channels.find("2");
            if (ledger.channels.size() != 2 || !channel || channel->name.empty())
                ++bad;
        }
    });
    // The checks in this loop are EXPECT, not ASSERT: returning early would destroy a thread still
    // to be joined, and that ends the program.
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(readPin(), "9173");
        NetworkInfo().update();
    }
    // Has to precede the join, which would otherwise wait for a loop that never ends.
    stop = true;
    preview.join();
    EXPECT_EQ(bad, 0);
}

// ---- with the screen controller: the screens it made, its stack ----

using State = ScreensController::State;

// The controller of the window with all features, the one SetUpTestSuite() built.
ScreensController& controller() { return *window().screensController(); }

// Finds a screen among the children of the shared window by its type, null when there is none.
// SelectProfileScreen exists once for configuration and once for network presets, so there the
// flag decides; for other types it is ignored, and if constexpr keeps isNetwork() from being
// compiled for them.
template <typename T> T* screenOf(bool network = false)
{
    for (T* screen : window().findChildren<T*>()) {
        if constexpr (std::is_same_v<T, SelectProfileScreen>) {
            if (screen->isNetwork() != network)
                continue;
        }
        return screen;
    }
    return nullptr;
}

MessageBoxScreen& box() { return *controller().messageBoxScreen(); }
QString boxCaption() { return box().ui.widgetHeader->ui.labelCaption->text(); }
QString boxMessage() { return box().ui.labelMessage->text(); }
// Which of OK and Cancel the box offers.
std::string boxButtons()
{
    // OK first, Cancel second: "OC" is a question, "O-" a message to confirm, "--" a notice that
    // cannot be closed by hand.
    return std::string(box().ui.pushButtonOk->isHidden() ? "-" : "O")
           + (box().ui.pushButtonCancel->isHidden() ? "-" : "C");
}
void ok() { QTest::mouseClick(box().ui.pushButtonOk, Qt::LeftButton); }
void cancel() { QTest::mouseClick(box().ui.pushButtonCancel, Qt::LeftButton); }

// The states from the bottom up, the current one last. Copied into a vector so that it can be
// compared with a list as a whole.
std::vector<State> stack()
{
    const auto s = controller().stateStack();
    return std::vector<State>(s.begin(), s.end());
}

// Copies of a QPixmap share their cache key, so equal keys mean the same picture without comparing
// pixels. This relies on a name leading to the same pixmap each time it is asked for.
qint64 iconKey(const QString& name)
{
    QPixmap pixmap;
    getResourcePixmap(name, pixmap);
    return pixmap.cacheKey();
}

qint64 shownIcon(MenuItemWidget* button)
{
    return button->labelIcon->pixmap(Qt::ReturnByValue).cacheKey();
}

// For tests that go through the controller. Its stack outlives a single test, so it is emptied
// both before and after each.
class ControllerTest : public SettingsScreensTest {
protected:
    void SetUp() override
    {
        // The base comes first, so that showNone() and the screens shown later meet the cleared
        // configuration and not that of the previous test.
        SettingsScreensTest::SetUp();
        window();
        controller().showNone();
    }
    void TearDown() override { controller().showNone(); }
};

// Takes the question through Cancel and OK and then asks for what is already set. The icon with
// "_active" in its name marks the mode in use.
TEST_F(ControllerTest, DhcpIsAskedForAndSaved)
{
    REQUIRE_NAMESPACES();
    screentest::addEth0();
    fx().tree.setConfig("::eth0:BOOTPROTO::none\n");
    NetworkSettingsScreen* network = screenOf<NetworkSettingsScreen>();
    controller().showSettings();
    controller().showNetworkSettings();
    const QList<MenuItemWidget*> buttons = network->menuItemWidgets();
    ASSERT_EQ(captions(*network), (QStringList{"DHCP", "Static IP Address", "Network Presets"}));
    EXPECT_EQ(shownIcon(buttons[0]), iconKey("menu_dhcp"));
    EXPECT_EQ(shownIcon(buttons[1]), iconKey("menu_static_ip_active"));

    // Cancel changes nothing.
    QTest::mouseClick(buttons[0], Qt::LeftButton);
    EXPECT_EQ(controller().getCurrentState(), ScreensController::STATE_MESSAGE_BOX);
    EXPECT_EQ(boxCaption(), "DHCP");
    EXPECT_EQ(boxMessage(), "Apply DHCP settings?");
    EXPECT_EQ(boxButtons(), "OC");
    cancel();
    EXPECT_EQ(controller().getCurrentState(), ScreensController::STATE_NETWORK_SETTINGS);
    EXPECT_EQ(shownIcon(buttons[1]), iconKey("menu_static_ip_active"));
    // Nothing should be running after Cancel; should a write have started, it is waited for and
    // then shows up in the list.
    screentest::settle(network->writeRequest());
    EXPECT_TRUE(fx().writes().isEmpty());

    // OK saves the one value, restarts the service and stays on the menu.
    QTest::mouseClick(buttons[0], Qt::LeftButton);
    ok();
    EXPECT_EQ(stack(), (std::vector<State>{ScreensController::STATE_SETTINGS,
                                           ScreensController::STATE_NETWORK_SETTINGS}));
    // Checked before the writes have finished: the menu marks the new mode as soon as OK is
    // pressed.
    EXPECT_EQ(shownIcon(buttons[0]), iconKey("menu_dhcp_active"));
    EXPECT_EQ(shownIcon(buttons[1]), iconKey("menu_static_ip"));
    screentest::settle(network->writeRequest());
    EXPECT_EQ(fx().writes(), (Calls{{"configdb", "set", "eth0", "BOOTPROTO", "dhcp"},
                                    {"saveconfig", "-d", "Enable DHCP"},
                                    {"service_restart.sh", "/service/eth0"}}));

    // Already DHCP: no question.
    fx().tree.setConfig("::eth0:BOOTPROTO::dhcp\n");
    // Leaving the menu and showing it again makes it take up the changed configuration, which the
    // test has set by hand to what was saved above.
    controller().returnToPreviousScreen();
    controller().showNetworkSettings();
    QTest::mouseClick(buttons[0], Qt::LeftButton);
    EXPECT_EQ(controller().getCurrentState(), ScreensController::STATE_NETWORK_SETTINGS);
    screentest::removeEth0();
}

// A question that loses the panel to the screen saver must be settled then, or an OK pressed much
// later would still change the network.
TEST_F(ControllerTest, QuestionLeftUnansweredCountsAsCancel)
{
    REQUIRE_NAMESPACES();
    screentest::addEth0();
    fx().tree.setConfig("::eth0:BOOTPROTO::none\n");
    NetworkSettingsScreen* network = screenOf<NetworkSettingsScreen>();
    controller().showNetworkSettings();
    // Records each answer the box gives out, whichever message it belongs to, so the counts below
    // cover the question and the later message together.
    QSignalSpy answers(&box(), &MessageBoxScreen::messageBoxResult);
    QTest::mouseClick(network->menuItemWidgets()[0], Qt::LeftButton);
    // The panel goes idle over the question: Cancel at once.
    controller().deactivate();
    EXPECT_EQ(controller().getCurrentState(), ScreensController::STATE_SCREEN_SAVER);
    ASSERT_EQ(answers.count(), 1);
    // 1 stands for Cancel in the result of the box.
    EXPECT_EQ(answers[0][0].toInt(), 1);
    // Back on the question, OK reaches no one; nor does the OK of a later
    // message shown elsewhere.
    controller().activate();
    EXPECT_EQ(controller().getCurrentState(), ScreensController::STATE_MESSAGE_BOX);
    ok();
    controller().showMessageBox("Other", "Something else", 1);
    ok();
    EXPECT_EQ(controller().getCurrentState(), ScreensController::STATE_NETWORK_SETTINGS);
    // One from the idle panel and one from the later message. The OK on the question brought back
    // in between gave no answer, as it had already been answered.
    EXPECT_EQ(answers.count(), 2); // the other message's OK
    screentest::settle(network->writeRequest());
    EXPECT_TRUE(fx().writes().isEmpty());
    screentest::removeEth0();
}

TEST_F(ControllerTest, StaticFormShowsWhatIsWrongAndWritesNothing)
{
    StaticIpScreen* form = screenOf<StaticIpScreen>();
    controller().showNetworkSettings();
    controller().showStaticIpSettings();
    form->ui.widgetAddress->setText("192.168.7.20");
    form->ui.widgetNetworkMask->setText("255.255.255.0");
    form->ui.widgetDefaultGateway->setText("10.0.0.1");
    QTest::mouseClick(form->ui.widgetHeader->ui.pushButtonRight, Qt::LeftButton);
    EXPECT_EQ(controller().getCurrentState(), ScreensController::STATE_MESSAGE_BOX);
    EXPECT_EQ(boxCaption(), "Static IP Address");
    EXPECT_TRUE(boxMessage().startsWith("Default Gateway")) << qPrintable(boxMessage());
    EXPECT_EQ(boxButtons(), "O-");
    ok();
    EXPECT_EQ(controller().getCurrentState(), ScreensController::STATE_STATIC_IP_SETTINGS);
    // The form keeps what was typed for a fix; Apply then returns.
    EXPECT_EQ(form->ui.widgetAddress->text(), "192.168.7.20");
    form->ui.widgetDefaultGateway->setText("192.168.7.1");
    form->ui.widgetDnsServer->setText("192.168.7.1");
    QTest::mouseClick(form->ui.widgetHeader->ui.pushButtonRight, Qt::LeftButton);
    // The form closes at once and the writing goes on behind it, so the request is waited for only
    // after the state is checked.
    EXPECT_EQ(controller().getCurrentState(), ScreensController::STATE_NETWORK_SETTINGS);
    screentest::settle(form->writeRequest());
    // Calls were not cleared since the test began, so the single save also proves that the refused
    // attempt saved nothing.
    EXPECT_EQ(fx().callsOf("saveconfig"), (Calls{{"saveconfig", "-d", "Static IP address"}}));
    // Back returns without saving.
    fx().doubles.clearCalls();
    controller().showStaticIpSettings();
    QTest::mouseClick(form->ui.widgetHeader->ui.pushButtonLeft, Qt::LeftButton);
    EXPECT_EQ(controller().getCurrentState(), ScreensController::STATE_NETWORK_SETTINGS);
    EXPECT_TRUE(fx().writes().isEmpty());
}

// Only the calls that apply a preset; the list and its sections go through the same program and
// are left out.
Calls loads()
{
    Calls result;
    for (const QStringList& call : fx().callsOf("profiles")) {
        if (call.contains("load"))
            result << call;
    }
    return result;
}

// Runs the event loop until the program is told to quit, or 5 s.
bool quitsWithin5s()
{
    QEventLoop loop;
    bool timedOut = false;
    // The loop is the context of the timer, so a timer that has not fired is dropped along with it
    // and cannot touch the locals captured by reference. When the application quits, the loop ends
    // without it and the flag stays false.
    QTimer::singleShot(5000, &loop, [&] {
        timedOut = true;
        loop.quit();
    });
    loop.exec();
    return !timedOut;
}

TEST_F(ControllerTest, PresetsAreConfirmedAndApplied)
{
    answerPresets();
    SelectProfileScreen* presets = screenOf<SelectProfileScreen>(false);
    controller().showSettings();
    controller().showConfigurationPresets();
    screentest::settle(presets->listRequest());
    QList<MenuItemWidget*> buttons = presets->menuItemWidgets();
    ASSERT_EQ(buttons.size(), 3);

    // Cancel leaves everything as it was.
    fx().doubles.clearCalls();
    // The buttons are "Default", "A" and "B", so this is B, whose sections need no reboot; the
    // message therefore has no warning.
    QTest::mouseClick(buttons[2], Qt::LeftButton);
    EXPECT_EQ(boxCaption(), "Configuration Presets");
    EXPECT_EQ(boxMessage(), "Apply preset\n\"B\"?");
    EXPECT_EQ(boxButtons(), "OC");
    cancel();
    EXPECT_EQ(controller().getCurrentState(), ScreensController::STATE_SELECT_PROFILE);
    EXPECT_TRUE(loads().isEmpty());

    // A preset without a reboot: applying, then the result with OK.
    for (int code : {0, 1}) {
        // Coming back to the screen reads the list again, so the buttons are fetched anew in each
        // round and not taken from the list kept above.
        screentest::settle(presets->listRequest());
        fx().doubles.clearCalls();
        QTest::mouseClick(presets->menuItemWidgets()[2], Qt::LeftButton);
        // Replaced only once the list is complete, because from here on the double ignores its
        // arguments and lists nothing. It has to be in place before OK, which starts the load.
        fx().doubles.behave("profiles", "exit " + QByteArray::number(code) + "\n");
        ok();
        EXPECT_EQ(boxMessage(), QString::fromUtf8("Applying configuration preset\u2026"));
        EXPECT_EQ(boxButtons(), "--");
        screentest::settle(presets->applyRequest());
        EXPECT_EQ(boxMessage(), code == 0 ? "The configuration preset is successfully applied"
                                          : "Failed to apply the configuration preset");
        EXPECT_EQ(boxButtons(), "O-");
        EXPECT_EQ(loads(), (Calls{{"profiles", "-q", "load", "B"}}));
        EXPECT_EQ(stack(), (std::vector<State>{ScreensController::STATE_SETTINGS,
                                               ScreensController::STATE_SELECT_PROFILE,
                                               ScreensController::STATE_MESSAGE_BOX}));
        answerPresets(); // for the list read again on the way back
        ok();
        EXPECT_EQ(controller().getCurrentState(), ScreensController::STATE_SELECT_PROFILE);
    }
    // Case does not matter, but the whole name has to match: "Defaults" is a preset like any other
    // and keeps its spelling.
    EXPECT_EQ(SelectProfileScreen::presetDisplayName("dEFAULT"), "Default");
    EXPECT_EQ(SelectProfileScreen::presetDisplayName("Defaults"), "Defaults");
}

// Presets that need a reboot are not loaded here. Their name goes into a file and the program
// ends; if the file cannot be written, the program has to stay.
TEST_F(ControllerTest, RebootPresetLeavesItsNameAndQuits)
{
    answerPresets();
    const QString applyFile = fx().files.filePath("morscreen/apply_profile");
    SelectProfileScreen* presets = screenOf<SelectProfileScreen>(false);
    controller().showConfigurationPresets();
    screentest::settle(presets->listRequest());

    // The apply file cannot be written: an error, and the panel stays.
    const QByteArray goodPath = qgetenv("MORSCREEN_APPLY_PROFILE");
    // A plain file where a folder is needed makes the path impossible to create even for root,
    // whom missing permissions would not stop.
    morscreentest::writeFile(fx().files.filePath("blocked"), "a file, no folder");
    qputenv("MORSCREEN_APPLY_PROFILE", QFile::encodeName(fx().files.filePath("blocked/apply_profile")));
    QTest::mouseClick(presets->menuItemWidgets()[1], Qt::LeftButton);
    EXPECT_EQ(boxMessage(), "Apply preset\n\"A\"?\n\nWarning, reboot required!");
    ok();
    screentest::settle(presets->applyRequest());
    EXPECT_EQ(boxMessage(), "Failed to apply the configuration preset");
    EXPECT_EQ(boxButtons(), "O-");
    ok();
    // Put back before the second half, which expects the name in the usual file.
    qputenv("MORSCREEN_APPLY_PROFILE", goodPath);

    // "Default" needs a reboot: its name is left for the outside and the program ends.
    QTest::mouseClick(presets->menuItemWidgets()[0], Qt::LeftButton);
    EXPECT_EQ(boxMessage(), "Apply preset\n\"Default\"?\n\nWarning, reboot required!");
    ok();
    EXPECT_TRUE(quitsWithin5s());
    // The name alone, without a line end, just as the button shows it.
    EXPECT_EQ(morscreentest::readFile(applyFile), "Default");
    EXPECT_TRUE(loads().isEmpty()); // loaded by the outside, after the reboot
}

// Covers a wrong PIN, the right one, a PIN removed while the lock is up, and one that is longer
// than the four boxes.
TEST_F(ControllerTest, PinLockOpensOnlyForTheStoredPin)
{
    PinScreen* pin = screenOf<PinScreen>();
    NumpadWidget* keys = pin->ui.widgetNumpad;
    fx().tree.setConfig("::morscreen:PIN::9173\n");
    controller().showSettings();
    controller().checkPin();
    EXPECT_EQ(controller().getCurrentState(), ScreensController::STATE_PIN);
    // A wrong entry leaves the lock up with its boxes emptied, so the right PIN can be typed
    // straight after it.
    type(keys, "1111");
    EXPECT_EQ(controller().getCurrentState(), ScreensController::STATE_PIN);
    type(keys, "9173");
    EXPECT_EQ(stack(), std::vector<State>{ScreensController::STATE_SETTINGS});

    // The PIN removed meanwhile: the lock opens for any entry.
    controller().checkPin();
    // Changed after the lock is shown, so the entry is compared with what is stored when it is
    // complete, not with what was stored when the lock came up.
    fx().tree.setConfig("");
    type(keys, "5555");
    EXPECT_EQ(stack(), std::vector<State>{ScreensController::STATE_SETTINGS});

    // A stored PIN of five digits: warned about without its value, and typed whole.
    fx().tree.setConfig("::morscreen:PIN::91735\n");
    testing::internal::CaptureStderr();
    controller().checkPin();
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("not four digits"), std::string::npos) << log;
    EXPECT_EQ(log.find("91735"), std::string::npos) << log;
    // The first four of five digits. They are neither refused as wrong nor enough to open; the
    // fifth completes the entry.
    type(keys, "9173");
    EXPECT_FALSE(pin->isErrorVisible());
    EXPECT_EQ(controller().getCurrentState(), ScreensController::STATE_PIN);
    type(keys, "5");
    EXPECT_EQ(stack(), std::vector<State>{ScreensController::STATE_SETTINGS});
}

TEST_F(ControllerTest, SettingsMenuKeepsItsPageUntilBackOrHome)
{
    fx().tree.setConfig("::morscreen:PIN::9173\n");
    // Built with the window, as at program start: all five entries.
    SettingsScreen* settings = screenOf<SettingsScreen>();
    controller().showSettings();
    EXPECT_TRUE(settings->ui.widgetHeader->ui.pushButtonLeft->isHidden()); // alone on the stack
    EXPECT_TRUE(settings->ui.widgetHeader->ui.pushButtonRight->isHidden());
    QTest::mouseClick(settings->ui.widgetFooter->ui.pushButtonRight, Qt::LeftButton);
    // Five entries, so the second page holds the last two.
    EXPECT_EQ(captions(*settings), (QStringList{"Automatic File Upload", "Lock Screen"}));
    QTest::mouseClick(settings->menuItemWidgets()[0], Qt::LeftButton);
    EXPECT_EQ(controller().getCurrentState(), ScreensController::STATE_AFU_STATUS);
    // Returning from a screen opened from the menu keeps its page, unlike Back and Home on the
    // menu itself, which are tried below.
    controller().goBack();
    EXPECT_EQ(captions(*settings), (QStringList{"Automatic File Upload", "Lock Screen"}));

    // Over another screen Back and Home show; each starts the menu anew.
    controller().showNone();
    // Something has to lie beneath the menu for Back and Home to be offered. With just this one
    // state there, both lead to it.
    controller().switchState(ScreensController::STATE_NO_CHANNELS);
    controller().showSettings();
    EXPECT_FALSE(settings->ui.widgetHeader->ui.pushButtonLeft->isHidden());
    QTest::mouseClick(settings->ui.widgetFooter->ui.pushButtonRight, Qt::LeftButton);
    QTest::mouseClick(settings->ui.widgetHeader->ui.pushButtonLeft, Qt::LeftButton);
    EXPECT_EQ(controller().getCurrentState(), ScreensController::STATE_NO_CHANNELS);
    controller().showSettings();
    EXPECT_EQ(captions(*settings), (QStringList{"Network", "Configuration Presets", "System Status"}));
    QTest::mouseClick(settings->ui.widgetFooter->ui.pushButtonRight, Qt::LeftButton);
    QTest::mouseClick(settings->ui.widgetHeader->ui.pushButtonRight, Qt::LeftButton);
    EXPECT_EQ(controller().getCurrentState(), ScreensController::STATE_NO_CHANNELS);
    controller().showSettings();
    // The same result as after Back, checked by index this time: Home has also sent the menu to
    // its first page.
    EXPECT_EQ(settings->firstItemIndex(), 0);
}

} // namespace

// The namespaces come first, as the threads and programs started later take theirs from here.
// Failing to get them does not end the run; only the tests that need an eth0 are skipped. The
// application itself is made in SetUpTestSuite().
int main(int argc, char** argv)
{
    screentest::enterNamespaces();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
