#pragma once

#include "mainwindowscreen.h"

class QHideEvent;
class QPaintEvent;
class QShowEvent;

// The blank screen of an idle panel: the backlight is off while it shows.
class ScreenSaver : public MainWindowScreen {
    Q_OBJECT
public:
    ScreenSaver(MainWindow* window, ScreensController* controller);

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
};
