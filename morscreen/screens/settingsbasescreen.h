#pragma once

#include <QList>
#include <QString>
#include <QVariant>

#include "mainwindowscreen.h"

class MenuItemWidget;
class QObject;
class QPaintEvent;
class QShowEvent;
class QSpacerItem;
class QVBoxLayout;
class SettingsFooterWidget;
class SettingsHeaderWidget;

// One entry of a paged settings menu.
struct SettingsMenuItem {
    QString caption;
    QString icon; // empty: the button shows no icon
    QVariant tag; // stored on the button as the property "tag" when valid
    QObject* receiver = nullptr;
    const char* slot = nullptr; // in SLOT() form
    bool expandable = false; // shows "expand_arrow": the entry leads further
    int captionPointSize = 22;
};

namespace Ui {

struct SettingsForm {
    QVBoxLayout* verticalLayout;
    SettingsHeaderWidget* widgetHeader;
    QVBoxLayout* verticalLayoutItems;
    QSpacerItem* verticalSpacer;
    SettingsFooterWidget* widgetFooter;

    void setupUi(QWidget* form);
};

} // namespace Ui

// The touch menu of large buttons, three to a page, with Back and Home in
// the header and the pages in the footer. Base of the settings, network
// and preset menus.
class SettingsBaseScreen : public MainWindowScreen {
    Q_OBJECT
public:
    SettingsBaseScreen(MainWindow* window, ScreensController* controller, const QString& caption);
    ~SettingsBaseScreen() override;

    void refresh() override;
    virtual void setupHeader();

    void addMenuItem(const QString& caption, QObject* receiver, const char* slot,
                     const QString& icon = QString(), bool expandable = false,
                     const QVariant& tag = QVariant(), int captionPointSize = 22);
    void clearMenuItems();
    int menuItemCount() const { return mMenuItems.size(); }
    // The menu buttons on the screen, in creation order.
    QList<MenuItemWidget*> menuItemWidgets() const;
    int firstItemIndex() const { return mFirstItem; }

    void rebuildPage();
    void updateFooter();

    Ui::SettingsForm ui;

protected:
    // The sections whose icons a preset entry shows.
    virtual QStringList presetSections(const QString& name);

    void showEvent(QShowEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private slots:
    void onFooterPrev();
    void onFooterNext();
    void onHome();
    void onBack();

private:
    QList<SettingsMenuItem*> mMenuItems;
    int mFirstItem = 0;
};
