#pragma once

#include <QString>

#include "screens/mainwindowscreen.h"

class QLabel;
class QPushButton;

class MessageBoxScreen : public MainWindowScreen {
    Q_OBJECT
public:
    MessageBoxScreen(MainWindow* window, ScreensController* controller);
    void setMessage(const QString& caption, const QString& message);
    void setButtons(int mode);

signals:
    void messageBoxResult(int result);

private:
    void answer(int result);

    QLabel* mCaption;
    QLabel* mMessage;
    QPushButton* mOk;
    QPushButton* mCancel;
};
