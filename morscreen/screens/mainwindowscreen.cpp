/*
 * Gives screens harmless defaults, no channels and an empty refresh, and makes the window's
 * central widget their parent and thus owner.
 */
#include "mainwindowscreen.h"

#include "controller/screenscontroller.h"
#include "mainwindow.h"

MainWindowScreen::MainWindowScreen(MainWindow* window, ScreensController* controller)
    : QWidget(window->centralWidget()), mController(controller)
{
}

ChannelsList MainWindowScreen::visibleChannels() { return ChannelsList(); }

void MainWindowScreen::refresh() { }

void MainWindowScreen::goBack() { mController->returnToPreviousScreen(); }
