/*
 * Shows a list of menu items three to a page, with a header for Back and Home and a footer for
 * turning pages. A subclass clears the items, adds new ones and calls the base refresh, which
 * corrects the page and creates the buttons. mFirstItem, the index of the page's first item, is
 * the state that paging, footer and buttons share. Items outlive the buttons, which are deleted
 * and made anew for each page.
 */
#include "settingsbasescreen.h"

#include <QLabel>
#include <QPaintEvent>
#include <QPainter>
#include <QPixmapCache>
#include <QRegularExpression>
#include <QPixmap>
#include <QPushButton>
#include <QShowEvent>
#include <QSpacerItem>
#include <QVBoxLayout>

#include <algorithm>

#include "controller/screenscontroller.h"
#include "controller/systemutils.h"
#include "logger.h"
#include "screenform.h"
#include "widgets/menuitemwidget.h"
#include "widgets/resourcepixmap.h"
#include "widgets/settingsfooterwidget.h"
#include "widgets/settingsheaderwidget.h"

namespace {

const int ItemsPerPage = 3;
// Marks a string tag as a preset's and also begins the pixmap name of a section icon.
const QString PresetTagPrefix = QStringLiteral("profile_");

// A badge with the section's initial, for sections without a picture.
QPixmap genericSectionIcon(const QString& section)
{
    QPixmap pixmap(36, 36);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(50, 50, 50));
    painter.drawRoundedRect(QRectF(2, 2, 32, 32), 6, 6);
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setPixelSize(22);
    font.setBold(true);
    painter.setFont(font);
    painter.setPen(Qt::white);
    painter.drawText(QRectF(2, 2, 32, 32), Qt::AlignCenter, section.left(1).toUpper());
    return pixmap;
}

// The name under which a section's icon is found ("profile_" + the name).
// Sections come from the outside profiles program: one that is not a plain
// word never becomes part of a file path, and one without a delivered
// picture gets the generic badge, kept in the pixmap cache.
QString sectionIconKey(const QString& section)
{
    static const QRegularExpression plainWord(QStringLiteral("^[A-Za-z0-9_-]+$"));
    const bool plain = plainWord.match(section).hasMatch();
    // Other names are turned into hex digits after an "x": "a b" becomes "x612062".
    const QString key = plain ? section
                              : QStringLiteral("x") + QString::fromLatin1(section.toUtf8().toHex());
    const QString name = PresetTagPrefix + key;
    QPixmap pixmap;
    if (plain)
        getResourcePixmap(name, pixmap);
    else
        QPixmapCache::find(name, &pixmap);
    // The badge goes into the cache under the prefixed name, while the caller gets the key without
    // the prefix.
    if (pixmap.isNull())
        QPixmapCache::insert(name, genericSectionIcon(section));
    return key;
}

} // namespace

void Ui::SettingsForm::setupUi(QWidget* form)
{
    verticalLayout = setupScreenForm(form, "SettingsForm", "verticalLayout", widgetHeader);
    verticalLayoutItems = new QVBoxLayout();
    verticalLayoutItems->setObjectName(QStringLiteral("verticalLayoutItems"));
    verticalLayout->addLayout(verticalLayoutItems);
    // The expanding spacer takes the spare height, which keeps a short page's items at the top and
    // the footer at the bottom.
    verticalSpacer = new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Expanding);
    verticalLayout->addItem(verticalSpacer);
    widgetFooter = new SettingsFooterWidget(form);
    widgetFooter->setObjectName(QStringLiteral("widgetFooter"));
    widgetFooter->setFixedHeight(70);
    verticalLayout->addWidget(widgetFooter);
}

SettingsBaseScreen::SettingsBaseScreen(MainWindow* window, ScreensController* controller,
                                       const QString& caption)
    : MainWindowScreen(window, controller)
{
    ui.setupUi(this);
    fitScreenToParent(this);
    ui.widgetHeader->setCaption(caption, false);
    setupHeader();
    connect(ui.widgetFooter->ui.pushButtonLeft, &QPushButton::clicked, this,
            &SettingsBaseScreen::onFooterPrev);
    connect(ui.widgetFooter->ui.pushButtonRight, &QPushButton::clicked, this,
            &SettingsBaseScreen::onFooterNext);
    clearMenuItems();
    resize(800, 480);
}

// The items are plain heap objects without a QObject parent to delete them, so the screen does it.
SettingsBaseScreen::~SettingsBaseScreen() { clearMenuItems(); }

void SettingsBaseScreen::setupHeader()
{
    setBackAndHome(ui.widgetHeader);
    connect(ui.widgetHeader->ui.pushButtonLeft, &QPushButton::clicked, this,
            &SettingsBaseScreen::onBack);
    connect(ui.widgetHeader->ui.pushButtonRight, &QPushButton::clicked, this,
            &SettingsBaseScreen::onHome);
}

void SettingsBaseScreen::refresh()
{
    // A list that shrank since the page was chosen shows its last page.
    const int n = mMenuItems.size();
    // With 4 items left and mFirstItem at 6, (4 - 1) / 3 * 3 gives 3, the start of the second
    // page. An empty list goes back to 0.
    if (mFirstItem >= n)
        mFirstItem = n > 0 ? (n - 1) / ItemsPerPage * ItemsPerPage : 0;
    updateFooter();
    rebuildPage();
}

// Adds to the list and the page count only; the button appears with the next refresh. Receiver and
// slot may be null for an item that does nothing when tapped.
void SettingsBaseScreen::addMenuItem(const QString& caption, QObject* receiver, const char* slot,
                                     const QString& icon, bool expandable, const QVariant& tag,
                                     int captionPointSize)
{
    auto* item = new SettingsMenuItem;
    item->caption = caption;
    item->icon = icon;
    item->tag = tag;
    item->receiver = receiver;
    item->slot = slot;
    item->expandable = expandable;
    item->captionPointSize = captionPointSize;
    mMenuItems.append(item);
    updateFooter();
}

// Leaves the buttons on display and mFirstItem as they are; refresh brings both into line with the
// new list.
void SettingsBaseScreen::clearMenuItems()
{
    qDeleteAll(mMenuItems);
    mMenuItems.clear();
}

QList<MenuItemWidget*> SettingsBaseScreen::menuItemWidgets() const
{
    return findChildren<MenuItemWidget*>();
}

// Asks for the sections anew on each call, and rebuildPage calls it for each preset shown; a
// subclass that already holds them overrides it.
QStringList SettingsBaseScreen::presetSections(const QString& name)
{
    return profileSections(name);
}

void SettingsBaseScreen::updateFooter()
{
    const int n = mMenuItems.size();
    // Rounds up: 7 items give (7 + 2) / 3 = 3 pages. With mFirstItem at 3 the caption reads "Page
    // 2 of 3" and both buttons show. An empty list counts 0 pages, which hides the footer.
    const int pages = (n + ItemsPerPage - 1) / ItemsPerPage;
    ui.widgetFooter->setCaption(
        QString::asprintf("Page %d of %d", mFirstItem / ItemsPerPage + 1, pages));
    ui.widgetFooter->ui.pushButtonLeft->setVisible(mFirstItem > 0);
    ui.widgetFooter->ui.pushButtonRight->setVisible(mFirstItem + ItemsPerPage < n);
    ui.widgetFooter->setVisible(pages > 1);
}

void SettingsBaseScreen::rebuildPage()
{
    // Deleted at once rather than later, so that the search for buttons at the end of this method
    // finds only the new ones.
    qDeleteAll(menuItemWidgets());
    const int n = mMenuItems.size();
    // The last index on the page, inclusive: with 7 items and mFirstItem at 6 it is 6, one button.
    // An empty list gives -1 and the loop does not run.
    const int last = mFirstItem + 2 < n ? mFirstItem + 2 : n - 1;
    for (int i = mFirstItem; i <= last; ++i) {
        const SettingsMenuItem* item = mMenuItems.at(i);
        auto* button = new MenuItemWidget(this, item->captionPointSize);
        // A slot reads this property from its sender to learn which item was tapped.
        if (item->tag.isValid())
            button->setProperty("tag", item->tag);
        if (!item->icon.isEmpty()) {
            QPixmap pixmap;
            getResourcePixmap(item->icon, pixmap);
            button->labelIcon->setPixmap(pixmap);
        } else {
            button->labelIcon->hide();
        }
        // Section icons are only for string tags with the preset prefix and a name after it; other
        // tags are merely passed on to the button.
        if (item->tag.userType() == QMetaType::QString) {
            const QString tag = item->tag.toString();
            if (tag.startsWith(PresetTagPrefix)) {
                const QString name = tag.mid(PresetTagPrefix.size());
                if (!name.isEmpty()) {
                    logger::debug("Add section icons for profile '%s'", qPrintable(name));
                    QStringList keys;
                    for (const QString& section : presetSections(name))
                        keys << sectionIconKey(section);
                    button->addSectionIcons(keys);
                }
            }
        }
        if (item->expandable)
            button->addIcon(QStringLiteral("expand_arrow"));
        button->setCaption(item->caption);
        // Connected by signature text because receiver and slot are known only at run time; the
        // slot must come from SLOT() and take no arguments.
        if (item->receiver && item->slot)
            connect(button, SIGNAL(clicked()), item->receiver, item->slot);
        ui.verticalLayoutItems->addWidget(button);
    }
    ui.verticalLayoutItems->setSpacing(6);
    ui.verticalLayoutItems->setContentsMargins(6, 6, 6, 6);
    for (MenuItemWidget* button : menuItemWidgets())
        button->updateCaption();
}

void SettingsBaseScreen::onFooterNext()
{
    // Steps by a whole page, so mFirstItem goes 0, 3, 6. The footer offers this button only while
    // items follow the page; the limits keep the index inside the list, and at 0 for an empty one.
    mFirstItem = std::max(0, std::min(mFirstItem + ItemsPerPage, mMenuItems.size() - 1));
    // Turning a page redraws from the items at hand; the virtual refresh could make a subclass
    // read its list again.
    rebuildPage();
    updateFooter();
}

void SettingsBaseScreen::onFooterPrev()
{
    mFirstItem = std::max(mFirstItem - ItemsPerPage, 0);
    rebuildPage();
    updateFooter();
}

void SettingsBaseScreen::onBack()
{
    // Leaving by Back or Home returns to the first page, so the next visit does not open in the
    // middle of the list.
    mFirstItem = 0;
    goBack();
}

void SettingsBaseScreen::onHome()
{
    mFirstItem = 0;
    mController->goHome();
}

void SettingsBaseScreen::showEvent(QShowEvent* event)
{
    MainWindowScreen::showEvent(event);
    // Checked at each show, as the screen's place in the stack is not fixed at construction. At
    // the bottom both ways out are hidden.
    const bool bottom = mController->isStackBottom();
    ui.widgetHeader->ui.pushButtonLeft->setVisible(!bottom);
    ui.widgetHeader->ui.pushButtonRight->setVisible(!bottom);
}

// The form's style sheet makes its background transparent, so the grey has to be painted here.
void SettingsBaseScreen::paintEvent(QPaintEvent*) { paintScreenBackground(this); }
