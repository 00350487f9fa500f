#pragma once

#include <QPointer>

#include "controller/systeminfo.h"
#include "screenrequest.h"
#include "settingsbasescreen.h"

class MenuItemWidget;

// The network menu: DHCP for the wired interface, the static address form
// and the network presets.
class NetworkSettingsScreen : public SettingsBaseScreen {
    Q_OBJECT
public:
    NetworkSettingsScreen(MainWindow* window, ScreensController* controller);

    void refresh() override;
    void updateModeIcons(bool isStatic);

    // Ends once the configuration writes it started are done (tests).
    ScreenRequest* writeRequest() { return &mWrite; }

private slots:
    void onStaticIpButton();
    void onNetworkPresetsButton();
    void onDhcpButton();
    void onMessageBoxResult(int result);

private:
    NetworkInfo mInfo;
    QPointer<MenuItemWidget> mDhcpButton;
    QPointer<MenuItemWidget> mStaticIpButton;
    ScreenRequest mWrite;
};
