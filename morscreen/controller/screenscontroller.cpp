#include "screenscontroller.h"

#include <cstddef>

ScreensController::ScreensController(FeatureSet features, MainWindow* window)
    : QObject(nullptr), mMainWindow(window), mFeatures(features)
{
}

ScreensController::~ScreensController() = default;

bool ScreensController::hasFeature(int index) const
{
    // A negative index turns into a huge one: out of range as well.
    return mFeatures.test(std::size_t(index));
}

void ScreensController::run() { }

void ScreensController::activate() { }

void ScreensController::deactivate() { }

void ScreensController::saveStateAtExit() { }

void ScreensController::returnToPreviousScreen() { }
