/*
 * Builds the menu once in the constructor, then passes each press on to the screens controller,
 * which opens the matching screen. The features and the PIN are looked at only here, so a later
 * change does not add or remove an entry.
 */
#include "settingsscreen.h"

#include "controller/features.h"
#include "controller/screenscontroller.h"
#include "controller/systemutils.h"

SettingsScreen::SettingsScreen(MainWindow* window, ScreensController* controller)
    : SettingsBaseScreen(window, controller, QStringLiteral("Settings"))
{
    // With neither feature and no PIN, Automatic File Upload is the only entry. With both features
    // and a PIN there are five, which fill a page of three and one of two.
    if (controller->hasFeature(FeatureSettings)) {
        addMenuItem(QStringLiteral("Network"), this, SLOT(onNetworkButton()),
                    QStringLiteral("menu_network"), true);
        addMenuItem(QStringLiteral("Configuration Presets"), this, SLOT(onPresetsButton()),
                    QStringLiteral("menu_preset"), true);
    }
    if (controller->hasFeature(FeatureInfo))
        addMenuItem(QStringLiteral("System Status"), this, SLOT(onSystemStatus()),
                    QStringLiteral("menu_info"), true);
    addMenuItem(QStringLiteral("Automatic File Upload"), this, SLOT(onAfuStatus()),
                QStringLiteral("menu_afu"), false);
    if (!readPin().isEmpty())
        addMenuItem(QStringLiteral("Lock Screen"), this, SLOT(onLockButton()),
                    QStringLiteral("menu_pin"), false);
    rebuildPage();
}

void SettingsScreen::onNetworkButton() { mController->showNetworkSettings(); }

void SettingsScreen::onPresetsButton() { mController->showConfigurationPresets(); }

void SettingsScreen::onSystemStatus() { mController->showInfo(); }

void SettingsScreen::onAfuStatus() { mController->showAfuStatus(); }

void SettingsScreen::onLockButton() { mController->checkPin(); }
