#pragma once

#include <QObject>

#include "features.h"

class MainWindow;
class MessageBoxScreen;

// Decides which screen the front panel shows. For now it only keeps the
// feature set: the calls the window makes do nothing yet.
class ScreensController : public QObject {
    Q_OBJECT
public:
    ScreensController(FeatureSet features, MainWindow* window);
    ~ScreensController() override;

    // One bit of the feature set; an index above 6 throws std::out_of_range.
    bool hasFeature(int index) const;

    void run();
    void activate();
    void deactivate();
    void saveStateAtExit();
    void returnToPreviousScreen();

    // Entry points of the screens; the state machine behind them comes
    // with the screen controller proper.
    bool isStackBottom();
    void goBack();
    void goHome();
    void showSettings();
    void showNetworkSettings();
    void showStaticIpSettings();
    void showConfigurationPresets();
    void showNetworkPresets();
    void showInfo();
    void showAfuStatus();
    void showMessageBox(const QString& caption, const QString& message, int buttons);
    void checkPin();
    MessageBoxScreen* messageBox() const;

private:
    MainWindow* mMainWindow;
    FeatureSet mFeatures;
};
