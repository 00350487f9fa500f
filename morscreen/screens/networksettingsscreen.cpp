/*
 * Offers the network menu and marks by icon whether DHCP or a static address is in use. refresh
 * reads the state into mInfo, which the DHCP button relies on later. That button asks through the
 * shared message box, and on OK the new setting is saved and the network restarted on a pool, so
 * the GUI does not wait for it.
 */
#include "networksettingsscreen.h"

#include <QLabel>
#include <QPixmap>

#include "configuration.h"
#include "controller/screenscontroller.h"
#include "controller/systemutils.h"
#include "messageboxscreen.h"
#include "widgets/menuitemwidget.h"
#include "widgets/resourcepixmap.h"

namespace {

// Accepts null, which the constructor's lookup yields when a button is not found.
void setButtonIcon(MenuItemWidget* button, const QString& name)
{
    if (!button)
        return;
    QPixmap pixmap;
    getResourcePixmap(name, pixmap);
    button->labelIcon->setPixmap(pixmap);
}

} // namespace

NetworkSettingsScreen::NetworkSettingsScreen(MainWindow* window, ScreensController* controller)
    : SettingsBaseScreen(window, controller, QStringLiteral("Network")),
      // Writes run to their end also when the menu is left meanwhile.
      mWrite(this, nullptr, configurationWritePool())
{
    addMenuItem(QStringLiteral("DHCP"), this, SLOT(onDhcpButton()), QStringLiteral("menu_dhcp"),
                false);
    addMenuItem(QStringLiteral("Static IP Address"), this, SLOT(onStaticIpButton()),
                QStringLiteral("menu_static_ip"), true);
    addMenuItem(QStringLiteral("Network Presets"), this, SLOT(onNetworkPresetsButton()),
                QStringLiteral("menu_network_presets"), true);
    rebuildPage();
    const QList<MenuItemWidget*> buttons = menuItemWidgets();
    // The positions follow the order of the addMenuItem calls above; a new item placed before
    // these two has to shift the numbers.
    mDhcpButton = buttons.value(0);
    mStaticIpButton = buttons.value(1);
}

void NetworkSettingsScreen::refresh()
{
    // After a failed read the icons stay as they were.
    if (mInfo.update())
        updateModeIcons(mInfo.staticIp);
}

void NetworkSettingsScreen::updateModeIcons(bool isStatic)
{
    setButtonIcon(mDhcpButton, isStatic ? QStringLiteral("menu_dhcp")
                                        : QStringLiteral("menu_dhcp_active"));
    setButtonIcon(mStaticIpButton, isStatic ? QStringLiteral("menu_static_ip_active")
                                            : QStringLiteral("menu_static_ip"));
}

void NetworkSettingsScreen::onStaticIpButton() { mController->showStaticIpSettings(); }

void NetworkSettingsScreen::onNetworkPresetsButton() { mController->showNetworkPresets(); }

void NetworkSettingsScreen::onDhcpButton()
{
    // Already DHCP at the last look: nothing to ask.
    if (!mInfo.staticIp)
        return;
    // Connected before the box is shown. The unique connection keeps a repeated tap from having
    // one answer handled twice.
    connect(mController->messageBoxScreen(), &MessageBoxScreen::messageBoxResult, this,
            &NetworkSettingsScreen::onMessageBoxResult, Qt::UniqueConnection);
    mController->showMessageBox(QStringLiteral("DHCP"), QStringLiteral("Apply DHCP settings?"), 2);
}

void NetworkSettingsScreen::onMessageBoxResult(int result)
{
    // The box is shared by other screens: if still connected, an OK to someone else's question
    // would switch this interface to DHCP.
    disconnect(mController->messageBoxScreen(), &MessageBoxScreen::messageBoxResult, this,
               &NetworkSettingsScreen::onMessageBoxResult);
    const QString interface = mInfo.interfaceName;
    if (result != 0 || interface.isEmpty())
        return;
    // Shown before the write is done; the next successful refresh puts the icons back to what the
    // system reports.
    updateModeIcons(false);
    // The task holds its own copy of the name and touches no member, since it runs outside the GUI
    // thread. The save comes first, so that the restart finds the new BOOTPROTO.
    mWrite.submit([interface] {
        saveConfiguration({{interface, QStringLiteral("BOOTPROTO"), QStringLiteral("dhcp")}},
                          QStringLiteral("Enable DHCP"));
        restartNetworkService(interface);
        return QVariant();
    });
}
