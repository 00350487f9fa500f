#pragma once

#include "mainwindowscreen.h"

class IPWidget;
class NumpadWidget;
class QLineEdit;
class QPaintEvent;
class QShowEvent;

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

    // The field after the keypad's current one; after the last field of
    // the last IPWidget, the first field of the first.
    QLineEdit* nextLineEdit();
    // The field before the current one, cyclically; the focus ends on the
    // current field again. Null when there is none.
    QLineEdit* focusPreviousLineEdit();

protected:
    // Gives a field the focus and the keypad with it.
    void focusField(QLineEdit* edit);

    void showEvent(QShowEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
};
