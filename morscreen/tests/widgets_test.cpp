// The widget kit under a private 800x480 X server, with the pictures the
// build drew in image/ below the working directory.
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <memory>

#include <unistd.h>

#include "logger.h"
#include "mainwindow.h"
#include "morscreentest.h"
#include "screens/numpadscreenbase.h"
#include "widgets/cmsbutton.h"
#include "widgets/imagebutton.h"
#include "widgets/iplineedit.h"
#include "widgets/ipwidget.h"
#include "widgets/menuitemwidget.h"
#include "widgets/numpadwidget.h"
#include "widgets/qselectframe.h"
#include "widgets/resourcepixmap.h"
#include "widgets/settingsfooterwidget.h"
#include "widgets/settingsheaderwidget.h"
#include "widgets/shadowlabel.h"

namespace {

// Made at the first call, which SetUpTestSuite places before the application and the window, and
// kept until the process exits.
morscreentest::Tree& tree()
{
    static morscreentest::Tree instance;
    return instance;
}

// One window serves the whole suite. It is made on the heap and not deleted, so no widget
// destructor runs during static destruction, when the application may already be gone.
MainWindow& window()
{
    static MainWindow* instance = [] {
        auto* w = new MainWindow(Qt::SwipeGesture, FeatureSet().set(FeaturePreview));
        w->show();
        return w;
    }();
    return *instance;
}

class WidgetsTest : public ::testing::Test {
protected:
    // The order counts: a QWidget cannot be made before the application object, so window() comes
    // last. The wait lets the window reach the screen before a test relies on it.
    static void SetUpTestSuite()
    {
        tree();
        morscreentest::app();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window()));
    }
};

// Looks a button up by its object name, at any depth below the keypad. The result is null when no
// button has that name.
QPushButton* key(QWidget* numpad, const char* name)
{
    return numpad->findChild<QPushButton*>(QLatin1String(name));
}

// The widget painted on its own (no background) over a magenta ground.
QImage paintedOver(QWidget& widget)
{
    // DrawChildren without DrawWindowBackground leaves the background unpainted, so a pixel the
    // widget does not draw stays magenta. The widget need not be on screen, but it needs its size
    // beforehand.
    QImage image(widget.size(), QImage::Format_ARGB32);
    image.fill(QColor(255, 0, 255));
    widget.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    return image;
}

TEST_F(WidgetsTest, BuildDrawsEveryPicture)
{
    // The build passes the picture names as one text separated by blanks.
    for (const QString& name : QString(MORSCREEN_PICTURES).split(' ')) {
        QPixmap pixmap;
        EXPECT_TRUE(getResourcePixmap(name, pixmap));
        // Ends the test here, as the size and pixels of a null picture would say nothing.
        ASSERT_FALSE(pixmap.isNull()) << qPrintable(name);
        const QImage image = pixmap.toImage();
        int opaque = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                opaque += qAlpha(image.pixel(x, y)) > 128;
        // At least a twentieth of the pixels must be more than half opaque. A picture of 40 by 40
        // has 1600 pixels and needs more than 80.
        EXPECT_GT(opaque, image.width() * image.height() / 20)
            << qPrintable(name) << " is nearly empty";
    }
}

TEST_F(WidgetsTest, MissingPictureIsCachedNull)
{
    QTemporaryDir dir;
    const QString before = QDir::currentPath();
    // Pictures are looked up in image/ relative to the working directory, so an empty folder makes
    // every name missing.
    ASSERT_TRUE(QDir::setCurrent(dir.path()));
    // The process id keeps the name apart from real pictures, so the cache cannot hold it yet.
    const QString name = QStringLiteral("probe_%1").arg(::getpid());
    // Starts out non-null, so the null seen below must have been written by the call. The function
    // returns true even for a picture that does not exist.
    QPixmap pixmap(4, 4);
    EXPECT_TRUE(getResourcePixmap(name, pixmap));
    EXPECT_TRUE(pixmap.isNull());

    // The file appearing later is not read: the null pixmap is served.
    QDir().mkpath("image");
    QImage red(8, 8, QImage::Format_RGB32);
    red.fill(Qt::red);
    ASSERT_TRUE(red.save("image/" + name + ".png"));
    EXPECT_TRUE(getResourcePixmap(name, pixmap));
    EXPECT_TRUE(pixmap.isNull());
    // A name not asked for before is read from the same folder. This shows that the folder is
    // right and that the earlier null came from the cache.
    ASSERT_TRUE(red.save("image/" + name + "_b.png"));
    EXPECT_TRUE(getResourcePixmap(name + "_b", pixmap));
    EXPECT_EQ(pixmap.size(), QSize(8, 8));
    // The other tests find their pictures relative to this directory.
    QDir::setCurrent(before);
}

TEST_F(WidgetsTest, MenuItemIsAlways106High)
{
    // Declared first and on the stack; it owns the layout and both items and deletes them.
    QWidget page;
    page.resize(800, 480);
    auto* layout = new QVBoxLayout(&page);
    auto* shortItem = new MenuItemWidget(&page, 22);
    auto* longItem = new MenuItemWidget(&page, 22);
    layout->addWidget(shortItem);
    layout->addWidget(longItem);
    // Takes up the spare height of the page, which the layout could otherwise hand to the items.
    layout->addStretch();
    shortItem->setCaption("DHCP");
    // Four copies need several lines at 22 points, so an item that grew with its text would exceed
    // 106.
    longItem->setCaption(
        QString("a long caption that wraps over several lines of the menu ").repeated(4));
    page.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&page));
    EXPECT_EQ(shortItem->height(), 106);
    EXPECT_EQ(longItem->height(), 106);
    EXPECT_EQ(longItem->focusPolicy(), Qt::NoFocus);
    EXPECT_TRUE(longItem->labelCaption->wordWrap());
    EXPECT_EQ(longItem->labelCaption->font().pointSize(), 22);
}

TEST_F(WidgetsTest, MenuItemSectionIconsAndCaptionLog)
{
    MenuItemWidget item(nullptr, 18);
    item.addSectionIcons({"system", "network", "nosuch"});
    // Icon and caption are there from the start and each section adds a label: 2 + 3 = 5. "nosuch"
    // has no picture but still takes its place, as an empty label.
    ASSERT_EQ(item.horizontalLayout->count(), 5);
    QPixmap system, network;
    getResourcePixmap("profile_system", system);
    getResourcePixmap("profile_network", network);
    auto iconAt
        = [&](int i) { return qobject_cast<QLabel*>(item.horizontalLayout->itemAt(i)->widget()); };
    EXPECT_EQ(iconAt(0), item.labelIcon);
    EXPECT_EQ(iconAt(1), item.labelCaption);
    // Equal cache keys mean the very same pixmap data, which is stricter than two pictures that
    // look alike.
    EXPECT_EQ(iconAt(2)->pixmap(Qt::ReturnByValue).cacheKey(), system.cacheKey());
    EXPECT_EQ(iconAt(3)->pixmap(Qt::ReturnByValue).cacheKey(), network.cacheKey());
    EXPECT_TRUE(iconAt(4)->pixmap(Qt::ReturnByValue).isNull());
    EXPECT_TRUE(iconAt(4)->text().isEmpty());

    // The width line is wanted in the log for a caption of one word, which cannot wrap, and not
    // for one with a blank. Each caption gets its own capture so the two outputs stay apart.
    logger::setLevel(logger::Debug);
    testing::internal::CaptureStderr();
    item.setCaption("Presetwithoutblanks");
    const std::string oneWord = testing::internal::GetCapturedStderr();
    testing::internal::CaptureStderr();
    item.setCaption("Two words");
    const std::string twoWords = testing::internal::GetCapturedStderr();
    logger::setLevel(logger::Info);
    EXPECT_NE(oneWord.find("Width of preset label: "), std::string::npos) << oneWord;
    EXPECT_EQ(twoWords.find("Width of preset label"), std::string::npos) << twoWords;
    EXPECT_EQ(item.labelCaption->text(), "Two words");
}

TEST_F(WidgetsTest, NumpadTypesIntoTheBoundField)
{
    NumpadWidget numpad(nullptr);
    QSignalSpy input(&numpad, &NumpadWidget::numpadInput);
    QSignalSpy next(&numpad, &NumpadWidget::numpadNextEdit);
    QSignalSpy prev(&numpad, &NumpadWidget::numpadPrevEdit);
    // A button that accepted focus would take it from the field being edited when tapped.
    for (QPushButton* button : numpad.findChildren<QPushButton*>())
        EXPECT_EQ(button->focusPolicy(), Qt::NoFocus) << qPrintable(button->objectName());
    EXPECT_EQ(key(&numpad, "pushButtonPrev")->text(), QString::fromUtf8("\u2190"));
    EXPECT_EQ(numpad.nextButton(), key(&numpad, "pushButtonNext"));
    EXPECT_EQ(numpad.nextButton()->text(), ".");

    // Nothing bound: digits do nothing, Prev and Next still ask.
    QTest::mouseClick(key(&numpad, "pushButton7"), Qt::LeftButton);
    QTest::mouseClick(key(&numpad, "pushButtonPrev"), Qt::LeftButton);
    QTest::mouseClick(key(&numpad, "pushButtonNext"), Qt::LeftButton);
    EXPECT_EQ(input.count(), 0);
    EXPECT_EQ(prev.count(), 1);
    EXPECT_EQ(next.count(), 1);

    // Held by a pointer so that it can be destroyed below while the keypad still lives.
    auto edit = std::make_unique<QLineEdit>("12");
    numpad.setLineEdit(edit.get());
    QTest::mouseClick(key(&numpad, "pushButton3"), Qt::LeftButton);
    // A line edit made with text has its cursor at the end, so the digit is appended.
    EXPECT_EQ(edit->text(), "123");
    EXPECT_EQ(input.count(), 1);
    // With the cursor after the "1", the 0 goes in between: "1" + "0" + "23".
    edit->setCursorPosition(1);
    QTest::mouseClick(key(&numpad, "pushButton0"), Qt::LeftButton);
    EXPECT_EQ(edit->text(), "1023");
    // A digit typed over a selection replaces it, so the four characters give way to one.
    edit->selectAll();
    QTest::mouseClick(key(&numpad, "pushButton9"), Qt::LeftButton);
    EXPECT_EQ(edit->text(), "9");
    // Three digits typed since the field was bound, three signals. The earlier click on 7 with
    // nothing bound is not counted.
    EXPECT_EQ(input.count(), 3);
    // "." is the Next key: it never types.
    QTest::mouseClick(key(&numpad, "pushButtonNext"), Qt::LeftButton);
    QTest::mouseClick(key(&numpad, "pushButtonPrev"), Qt::LeftButton);
    EXPECT_EQ(edit->text(), "9");
    EXPECT_EQ(next.count(), 2);
    EXPECT_EQ(prev.count(), 2);
    EXPECT_EQ(input.count(), 3);

    // A field destroyed while bound unbinds the keypad.
    edit.reset();
    EXPECT_EQ(numpad.lineEdit(), nullptr);
    // The click must neither touch the destroyed field nor report any input.
    QTest::mouseClick(key(&numpad, "pushButton5"), Qt::LeftButton);
    EXPECT_EQ(input.count(), 3);
}

TEST_F(WidgetsTest, IpEntryText)
{
    IPWidget ip(nullptr);
    EXPECT_EQ(ip.text(), "0.0.0.0");
    // Four zeros count as empty, and so do four blank fields, although their texts differ.
    EXPECT_TRUE(ip.isEmpty());
    ip.clear();
    EXPECT_EQ(ip.text(), "...");
    EXPECT_TRUE(ip.isEmpty());

    // The rows build on each other: a text without exactly four parts is ignored, so the second
    // and third still show 10.0.0.1. The empty text is the exception and resets to zeros.
    // "192..1." has four parts, two of them empty.
    const struct {
        const char* set;
        const char* text;
    } cases[] = {
        {"10.0.0.1", "10.0.0.1"},  {"10.0.0", "10.0.0.1"}, // three parts: unchanged
        {"1.2.3.4.5", "10.0.0.1"}, // five parts: unchanged
        {"", "0.0.0.0"},           {"192..1.", "192..1."}, // empty parts kept
        {"a.b.c.d", "a.b.c.d"}, // not checked here
    };
    for (const auto& c : cases) {
        ip.setText(c.set);
        EXPECT_EQ(ip.text(), c.text) << c.set;
    }
    ip.setText("10.0.0.1");
    EXPECT_FALSE(ip.isEmpty());
    // The four fields joined without dots: 10, 0, 0, 1 gives "10001". The PIN screen mode reads
    // its digits the same way.
    EXPECT_EQ(ip.digits(), "10001");
    EXPECT_EQ(ip.firstLineEdit(), ip.ui.lineEdit1);
    // Plain line edits to the focus chain: no meta-object of their own.
    EXPECT_STREQ(ip.ui.lineEdit2->metaObject()->className(), "QLineEdit");
}

TEST_F(WidgetsTest, IpEntryInPinMode)
{
    IPWidget pin(nullptr);
    pin.setCaption("PIN");
    pin.setPinMode();
    pin.clear();
    // The first and last field stand for the four. The casts give the list one element type, as
    // the fields are of a class derived from QLineEdit.
    for (QLineEdit* field :
         {static_cast<QLineEdit*>(pin.ui.lineEdit1), static_cast<QLineEdit*>(pin.ui.lineEdit4)}) {
        EXPECT_EQ(field->echoMode(), QLineEdit::PasswordEchoOnEdit);
        EXPECT_TRUE(field->isReadOnly());
        EXPECT_EQ(field->focusPolicy(), Qt::NoFocus);
        EXPECT_EQ(field->font().pointSize(), 18);
        EXPECT_TRUE(field->inputMethodHints() & Qt::ImhHiddenText);
        EXPECT_EQ(field->styleSheet(), "background-color:#FFCDCDCD;border-style:none;");
    }
    // Hidden although a caption was set before the mode was switched on.
    EXPECT_TRUE(pin.ui.labelCaption->isHidden());
    // The labels between the fields hold the dots of an address; a PIN shows none.
    EXPECT_TRUE(pin.ui.label1->text().isEmpty());
    EXPECT_TRUE(pin.ui.label3->text().isEmpty());

    // The keypad types into the read-only fields; they show masked.
    NumpadWidget numpad(nullptr);
    // The keypad is bound by hand, because no numpad screen is there to follow the focus.
    // Read-only stops the user's own typing in a QLineEdit, not changes made by the program.
    numpad.setLineEdit(pin.ui.lineEdit1);
    QTest::mouseClick(key(&numpad, "pushButton4"), Qt::LeftButton);
    numpad.setLineEdit(pin.ui.lineEdit2);
    QTest::mouseClick(key(&numpad, "pushButton2"), Qt::LeftButton);
    // Fields are read from first to last and the two blank ones add nothing.
    EXPECT_EQ(pin.digits(), "42");
    EXPECT_NE(pin.ui.lineEdit1->displayText(), "4");
}

// A numpad screen with one address field, as the static address and PIN
// screens build theirs.
class ProbeNumpadScreen : public NumpadScreenBase {
public:
    // The layout and the three widgets are children of the screen and are deleted with it.
    // Registering the screen with ip makes its fields report focus changes to editFocusChanged.
    ProbeNumpadScreen(MainWindow* window) : NumpadScreenBase(window, window->screensController())
    {
        auto* layout = new QVBoxLayout(this);
        ip = new IPWidget(this);
        numpad = new NumpadWidget(this);
        other = new QLineEdit(this);
        layout->addWidget(ip);
        layout->addWidget(numpad);
        layout->addWidget(other);
        ip->setNumpadScreen(this);
    }
    void refresh() override { }
    // Notes the change and then passes it on; without the call to the base class the keypad would
    // not be bound.
    void editFocusChanged(QLineEdit* edit, bool gained) override
    {
        changes << edit->objectName() + (gained ? "+" : "-");
        NumpadScreenBase::editFocusChanged(edit, gained);
    }
    NumpadWidget* numpadWidget() override { return numpad; }
    IPWidget* firstIpWidget() override { return ip; }

    IPWidget* ip;
    NumpadWidget* numpad;
    // A field outside the address entry, used to take the focus away. Its own focus changes are
    // not reported.
    QLineEdit* other;
    QStringList changes; // "lineEdit2+" gained, "lineEdit2-" lost
};

TEST_F(WidgetsTest, FieldFocusBindsTheKeypad)
{
    // On the stack, so it is destroyed before the window, which outlives the tests.
    ProbeNumpadScreen screen(&window());
    EXPECT_EQ(screen.geometry(), QRect(0, 0, 800, 480));
    window().setCurrentScreen(&screen);
    window().activateWindow();
    // Widgets get focus events only while their window is the active one.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window()));
    // Gives the test a known start, and the log is cleared afterwards so that it holds just the
    // moves below.
    screen.other->setFocus(Qt::OtherFocusReason);
    screen.changes.clear();

    screen.ip->ui.lineEdit2->setFocus(Qt::OtherFocusReason);
    EXPECT_EQ(screen.numpad->lineEdit(), screen.ip->ui.lineEdit2);
    // The whole address entry is highlighted, not the single field, and it returns to a fully
    // transparent colour once the focus leaves.
    EXPECT_EQ(screen.ip->styleSheet(), "background-color:#FFACACAC;");
    screen.ip->ui.lineEdit3->setFocus(Qt::OtherFocusReason);
    EXPECT_EQ(screen.numpad->lineEdit(), screen.ip->ui.lineEdit3);
    // Focus leaving the fields keeps the keypad where it was.
    screen.other->setFocus(Qt::OtherFocusReason);
    EXPECT_EQ(screen.numpad->lineEdit(), screen.ip->ui.lineEdit3);
    EXPECT_EQ(screen.ip->styleSheet(), "background-color:#00000000;");
    // When the focus moves between two fields the loss arrives before the gain. Neither move of
    // the focus to other adds an entry of its own.
    EXPECT_EQ(screen.changes,
              (QStringList{"lineEdit2+", "lineEdit2-", "lineEdit3+", "lineEdit3-"}));

    // A tap on a focused field selects its octet; leaving deselects it.
    screen.ip->setText("10.20.30.40");
    QTest::mouseClick(screen.ip->ui.lineEdit4, Qt::LeftButton);
    EXPECT_TRUE(screen.ip->ui.lineEdit4->hasFocus());
    EXPECT_EQ(screen.ip->ui.lineEdit4->selectedText(), "40");
    screen.other->setFocus(Qt::OtherFocusReason);
    EXPECT_FALSE(screen.ip->ui.lineEdit4->hasSelectedText());

    // Without a numpad screen nothing is told and nothing highlights.
    IPWidget loose(&screen);
    loose.show();
    loose.ui.lineEdit1->setFocus(Qt::OtherFocusReason);
    EXPECT_TRUE(loose.styleSheet().isEmpty());
    // The window must let go of the screen before it is destroyed at the end of this test.
    window().setCurrentScreen(nullptr);
}

TEST_F(WidgetsTest, HeaderButtons)
{
    SettingsHeaderWidget header(nullptr);
    // isHidden tells whether the button itself was hidden. isVisible would be false here in any
    // case, since the header is not shown.
    EXPECT_TRUE(header.ui.pushButtonLeft->isHidden());
    EXPECT_TRUE(header.ui.pushButtonRight->isHidden());
    EXPECT_EQ(header.ui.pushButtonLeft->focusPolicy(), Qt::NoFocus);
    EXPECT_EQ(header.ui.pushButtonRight->focusPolicy(), Qt::NoFocus);

    QPixmap icon;
    getResourcePixmap("footer_prev", icon);
    header.setLeftButton(QString(), "footer_prev");
    EXPECT_FALSE(header.ui.pushButtonLeft->isHidden());
    // With an icon alone the part is fixed to the picture's width plus 10, minimum and maximum
    // alike.
    EXPECT_EQ(header.ui.widgetLeft->minimumWidth(), icon.width() + 10);
    EXPECT_EQ(header.ui.widgetLeft->maximumWidth(), icon.width() + 10);
    EXPECT_FALSE(header.ui.pushButtonLeft->icon().isNull());
    // Neither text nor icon hides the button again.
    header.setLeftButton(QString(), QString());
    EXPECT_TRUE(header.ui.pushButtonLeft->isHidden());

    header.setRightButton("Apply", QString());
    EXPECT_FALSE(header.ui.pushButtonRight->isHidden());
    EXPECT_EQ(header.ui.pushButtonRight->text(), "Apply");
    EXPECT_EQ(header.ui.widgetRight->maximumWidth(), 150);
    // With text the part keeps its width even with an icon.
    header.setRightButton("Back", "footer_next");
    EXPECT_EQ(header.ui.widgetRight->maximumWidth(), 150);
}

TEST_F(WidgetsTest, HeaderCaptionElidesInTheMiddle)
{
    SettingsHeaderWidget header(nullptr);
    header.resize(775, 72);
    // Shown so that the layout gives the caption label its real width, which the eliding needs.
    header.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&header));
    // The distinct ending lets the test see that the middle is cut out and the end survives.
    const QString longText
        = QString("Configuration preset with a very long name ").repeated(3) + "END";
    header.setCaption(longText, false);
    EXPECT_EQ(header.ui.labelCaption->text(), longText);
    header.setCaption(longText, true);
    const QString shown = header.ui.labelCaption->text();
    EXPECT_TRUE(shown.startsWith("Config")) << qPrintable(shown);
    EXPECT_TRUE(shown.endsWith("END")) << qPrintable(shown);
    EXPECT_TRUE(shown.contains(QChar(0x2026))) << qPrintable(shown);
    // Measured with the label's own font, the shortened text has to fit the label.
    EXPECT_LE(QFontMetrics(header.ui.labelCaption->font()).horizontalAdvance(shown),
              header.ui.labelCaption->width());
}

TEST_F(WidgetsTest, FooterArrows)
{
    SettingsFooterWidget footer(nullptr);
    QPixmap prev;
    // Both sides are measured against the left arrow, so the two parts are equally wide and the
    // caption stays centred between them.
    getResourcePixmap("footer_prev", prev);
    for (QPushButton* button : {footer.ui.pushButtonLeft, footer.ui.pushButtonRight}) {
        EXPECT_EQ(button->focusPolicy(), Qt::NoFocus);
        EXPECT_TRUE(button->text().isEmpty());
        EXPECT_FALSE(button->icon().isNull());
    }
    EXPECT_EQ(footer.ui.widgetLeft->maximumWidth(), prev.width() + 10);
    EXPECT_EQ(footer.ui.widgetRight->maximumWidth(), prev.width() + 10);
    footer.setCaption("Page 1 of 3");
    EXPECT_EQ(footer.ui.labelCaption->text(), "Page 1 of 3");
    EXPECT_TRUE(footer.ui.labelCaption->font().bold());
}

TEST_F(WidgetsTest, ImageButtonOpacityPressesAndCentre)
{
    ImageButton button;
    // Values outside 0 to 1 are brought to the nearer limit. The last row leaves the button fully
    // opaque, which the property and the painting below rely on.
    const struct {
        double set, stored;
    } opacities[] = {{1.5, 1.0}, {-0.2, 0.0}, {0.5, 0.5}, {1.0, 1.0}};
    for (const auto& c : opacities) {
        button.setOpacity(c.set);
        EXPECT_EQ(button.opacity(), c.stored) << c.set;
    }
    EXPECT_EQ(button.property("opacity").toDouble(), 1.0);

    QSignalSpy clicked(&button, &ImageButton::clicked);
    button.resize(31, 21);
    QTest::mousePress(&button, Qt::RightButton);
    EXPECT_EQ(clicked.count(), 0);
    // clicked comes with the press; no release is sent here. The right button does not count.
    QTest::mousePress(&button, Qt::LeftButton);
    EXPECT_EQ(clicked.count(), 1);

    QPixmap red(10, 10);
    red.fill(Qt::red);
    button.setImage(red);
    // x = (31 - 1) / 2 - (10 - 1) / 2 = 11, y = (21 - 1) / 2 - 4 = 6.
    const QImage shown = paintedOver(button);
    // The picture covers x 11 to 20 and y 6 to 15. Its first and last pixel are red, and the
    // pixels one step outside, at x 10 and x 21, keep the ground colour.
    EXPECT_EQ(shown.pixelColor(11, 6), QColor(Qt::red));
    EXPECT_EQ(shown.pixelColor(20, 15), QColor(Qt::red));
    EXPECT_EQ(shown.pixelColor(10, 6), QColor(255, 0, 255));
    EXPECT_EQ(shown.pixelColor(21, 15), QColor(255, 0, 255));
    button.setOpacity(0.0);
    // The middle of the picture: at opacity 0 nothing is drawn over the ground.
    EXPECT_EQ(paintedOver(button).pixelColor(15, 10), QColor(255, 0, 255));
}

TEST_F(WidgetsTest, ShadowLabelDrawsABlackCopyTwoPixelsOff)
{
    ShadowLabel label("H");
    // Large enough for the strokes of the letter to have solid pixels inside, not just blended
    // edges.
    QFont font("DejaVu Sans", 40);
    label.setFont(font);
    QPalette palette = label.palette();
    palette.setColor(QPalette::WindowText, Qt::white);
    label.setPalette(palette);
    // Top left: the shadow's rectangle is one pixel larger, which would move
    // centred text by half a pixel more.
    label.setAlignment(Qt::AlignLeft | Qt::AlignTop);
    label.resize(80, 80);
    const QImage image = paintedOver(label);
    // Grow to the bounding boxes of the shadow and the letter, one pixel at a time; uniting with
    // an empty rectangle gives the pixel itself.
    QRect black, white;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            // The narrow limits leave out blended edge pixels. The magenta ground fits neither
            // case, as its red is 255 and its green 0.
            if (c.red() < 20 && c.green() < 20 && c.blue() < 20)
                black |= QRect(x, y, 1, 1);
            else if (c.red() > 235 && c.green() > 235 && c.blue() > 235)
                white |= QRect(x, y, 1, 1);
        }
    }
    ASSERT_FALSE(white.isEmpty());
    ASSERT_FALSE(black.isEmpty());
    // Right and bottom are compared because the shadow sticks out there. On the left and top the
    // white letter covers part of it.
    EXPECT_EQ(black.right(), white.right() + 2);
    EXPECT_EQ(black.bottom(), white.bottom() + 2);
}

TEST_F(WidgetsTest, SelectFrameIsAnEightPixelBand)
{
    QSelectFrame frame;
    frame.setFrameColor(QColor(0, 160, 0));
    frame.resize(100, 60);
    // The frame is 100 by 60, so the band covers 0 to 7 and 92 to 99 across, 0 to 7 and 52 to 59
    // down. Each pair of checks sits on both sides of one edge, and the inside must stay
    // see-through.
    const QImage image = paintedOver(frame);
    const QColor green(0, 160, 0), ground(255, 0, 255);
    EXPECT_EQ(image.pixelColor(0, 30), green);
    EXPECT_EQ(image.pixelColor(7, 30), green);
    EXPECT_EQ(image.pixelColor(8, 30), ground);
    EXPECT_EQ(image.pixelColor(92, 30), green);
    EXPECT_EQ(image.pixelColor(91, 30), ground);
    EXPECT_EQ(image.pixelColor(50, 7), green);
    EXPECT_EQ(image.pixelColor(50, 8), ground);
    EXPECT_EQ(image.pixelColor(50, 52), green);
    EXPECT_EQ(image.pixelColor(50, 51), ground);
}

TEST_F(WidgetsTest, CmsButtonFollowsTheConfiguration)
{
    // Starts from a loaded empty configuration, so nothing from an earlier test can show the
    // button.
    tree().setConfigAndReload("");
    QWidget screen;
    auto* layout = new QVBoxLayout(&screen);
    auto* shown = new CmsButton(&screen);
    // Gets no show() of its own. It has to stay hidden later, even with a type configured,
    // although its parent is shown.
    auto* neverShown = new CmsButton(&screen);
    layout->addWidget(shown);
    layout->addWidget(neverShown);
    screen.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&screen));
    // The request is remembered: the button stays hidden now, and the reload below brings it up
    // without another show().
    shown->show();
    EXPECT_FALSE(shown->isVisible());

    tree().setConfig("::cms:TYPE::xibo\n");
    EXPECT_FALSE(shown->isVisible()); // until the configuration is reloaded
    morscreentest::app().reloadConfig();
    EXPECT_TRUE(shown->isVisible());
    EXPECT_FALSE(neverShown->isVisible());
    // With a type configured, hide() and show() work as on an ordinary button.
    shown->hide();
    EXPECT_FALSE(shown->isVisible());
    shown->show();
    EXPECT_TRUE(shown->isVisible());

    tree().setConfig("");
    // Removing the type hides the button again, although show() was the last call made on it.
    morscreentest::app().reloadConfig();
    EXPECT_FALSE(shown->isVisible());
}

} // namespace
