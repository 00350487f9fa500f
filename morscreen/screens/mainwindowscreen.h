#pragma once

#include <QWidget>

#include "controller/previewchannel.h"

class MainWindow;
class ScreensController;

// Base of every front-panel screen: a child of the main window's central
// widget that keeps the screen controller for its subclasses.
class MainWindowScreen : public QWidget {
    Q_OBJECT
public:
    MainWindowScreen(MainWindow* window, ScreensController* controller);

    // The channels the screen shows; asked when it becomes current.
    virtual ChannelsList visibleChannels();
    // Called just before the screen is shown.
    virtual void refresh();
    virtual void goBack();

protected:
    ScreensController* mController;
};
