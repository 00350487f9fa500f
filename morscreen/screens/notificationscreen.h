#pragma once

#include "mainwindowscreen.h"

class QLabel;
class QMouseEvent;
class QPaintEvent;
class QVBoxLayout;

namespace Ui {

struct NotificationForm {
    QVBoxLayout* verticalLayout;
    QLabel* labelCaption;
    QLabel* labelImage;
    QLabel* labelMessage;

    void setupUi(QWidget* form);
};

} // namespace Ui

// A large caption, a picture and a message for the panel's notification
// states (no channels, preview disabled, firmware update). A tap leads to
// the settings or the status screen.
class NotificationScreen : public MainWindowScreen {
    Q_OBJECT
public:
    NotificationScreen(MainWindow* window, ScreensController* controller);

    // icon names a picture delivered with the program.
    void setMessage(const QString& caption, const QString& message, const QString& icon);
    void setSettingsEnabled(bool enabled);

    Ui::NotificationForm ui;

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    bool mSettingsEnabled = true;
};
