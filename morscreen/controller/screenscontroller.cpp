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
    mGridScreen = new GridScreen(window, this);
    mPreviewScreen = new ChannelPreviewScreen(window, this);
    mMessageBoxScreen = new MessageBoxScreen(window, this);
    for (QWidget* screen : std::initializer_list<QWidget*>{mGridScreen, mPreviewScreen, mMessageBoxScreen})
        screen->hide();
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

void ScreensController::returnToPreviousScreen()
{
    calls << "returnToPreviousScreen";
    if (mMainWindow->currentScreen() == mMessageBoxScreen)
        mMainWindow->setCurrentScreen(mBeforeMessageBox);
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
        if (mMainWindow->currentScreen() != mMessageBoxScreen)
            mBeforeMessageBox = mMainWindow->currentScreen();
        mMessageBoxScreen->setMessage(caption, message);
        mMessageBoxScreen->setButtons(buttons);
        mMainWindow->setCurrentScreen(mMessageBoxScreen);
    }
}

bool ScreensController::isCmsEnabled() const
{
    return !cfg::Configdb::config().root["cms/TYPE"].value.empty();
}
