#pragma once

#include "settingsbasescreen.h"

// The top settings menu. Its entries follow the feature set and the stored
// PIN as they are when the program starts.
class SettingsScreen : public SettingsBaseScreen {
    Q_OBJECT
public:
    SettingsScreen(MainWindow* window, ScreensController* controller);

private slots:
    void onNetworkButton();
    void onPresetsButton();
    void onSystemStatus();
    void onAfuStatus();
    void onLockButton();
};
