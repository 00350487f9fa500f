#include "screenscontroller.h"

#include <cstddef>

#include <cfg/configdb.h>

#include "mainwindow.h"
#include "screens/channelpreviewscreen.h"
#include "screens/gridscreen.h"
#include "screens/standinscreens.h"
#include "widgets/channelpreviewwidget.h"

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

void ScreensController::returnToPreviousScreen() { calls << "returnToPreviousScreen"; }

void ScreensController::setScreens(ChannelPreviewScreen* preview, GridScreen* grid, MessageBoxScreen* box)
{
    mPreviewScreen = preview;
    mGridScreen = grid;
    mMessageBoxScreen = box;
}

void ScreensController::showPreview(const QString& channelId)
{
    calls << "showPreview " + channelId;
    if (mPreviewScreen) {
        mPreviewScreen->selectChannel(channelId);
        mMainWindow->setCurrentScreen(mPreviewScreen);
    }
}

void ScreensController::showPreviewWithImage(const QString& channelId, const QImage& image)
{
    if (mPreviewScreen)
        mPreviewScreen->channelPreviewWidget()->setImage(image);
    showPreview(channelId);
}

void ScreensController::showGrid()
{
    calls << "showGrid";
    mCurrentChannelId.clear();
    if (mGridScreen)
        mMainWindow->setCurrentScreen(mGridScreen);
}

void ScreensController::showSwitchLayout() { calls << "showSwitchLayout"; }

void ScreensController::showSettings() { calls << "showSettings"; }

void ScreensController::showSingleTouchControl() { calls << "showSingleTouchControl"; }

void ScreensController::showEventStatus() { calls << "showEventStatus"; }

void ScreensController::showMessageBox(const QString& caption, const QString& message, int buttons)
{
    calls << "showMessageBox " + caption;
    if (mMessageBoxScreen) {
        mMessageBoxScreen->setMessage(caption, message);
        mMessageBoxScreen->setButtons(buttons);
        mMainWindow->setCurrentScreen(mMessageBoxScreen);
    }
}

bool ScreensController::isCmsEnabled() const
{
    return !cfg::Configdb::config().root["cms/TYPE"].value.empty();
}
