#pragma once

#include <QString>

#include "screens/mainwindowscreen.h"

class QLabel;

class MessageBoxScreen : public MainWindowScreen {
    Q_OBJECT
public:
    MessageBoxScreen(MainWindow* window, ScreensController* controller);
    void setMessage(const QString& caption, const QString& message);
    void setButtons(int mode);
    void answer(int result);

    QString caption;
    QString message;
    int buttons = 0;

signals:
    void messageBoxResult(int result);
};
