#pragma once

#include "mainwindowscreen.h"

class IPWidget;
class NumpadWidget;
class QLineEdit;

// Base of the screens whose fields are typed on the on-screen keypad: the
// keypad follows the field that has the focus.
class NumpadScreenBase : public MainWindowScreen {
    Q_OBJECT
public:
    NumpadScreenBase(MainWindow* window, ScreensController* controller);

    void refresh() override = 0;
    // Told by the IPWidget fields whenever one gains or loses the focus.
    virtual void editFocusChanged(QLineEdit* edit, bool gained);
    // The screen's keypad; none in the base.
    virtual NumpadWidget* numpadWidget();
    virtual IPWidget* firstIpWidget() = 0;
};
