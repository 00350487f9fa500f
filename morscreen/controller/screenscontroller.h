#pragma once

#include <QObject>

#include "features.h"

class MainWindow;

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

private:
    MainWindow* mMainWindow;
    FeatureSet mFeatures;
};
