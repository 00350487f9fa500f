#pragma once

#include "mainwindowscreen.h"

class QHBoxLayout;
class QHideEvent;
class QLabel;
class QPaintEvent;
class QPushButton;
class QSpacerItem;
class QVBoxLayout;
class SettingsHeaderWidget;

namespace Ui {

struct MessageBoxForm {
    QVBoxLayout* verticalLayout_2;
    SettingsHeaderWidget* widgetHeader;
    QVBoxLayout* verticalLayout;
    QSpacerItem* verticalSpacer;
    QLabel* labelMessage;
    QSpacerItem* verticalSpacer_2;
    QHBoxLayout* horizontalLayout;
    QPushButton* pushButtonOk;
    QPushButton* pushButtonCancel;

    void setupUi(QWidget* form);
};

} // namespace Ui

// The panel's only dialog: a caption, a message and OK and Cancel. A screen
// that asks connects to messageBoxResult while its question is open; the
// answer comes after the box has been left, so the asker is current again.
class MessageBoxScreen : public MainWindowScreen {
    Q_OBJECT
public:
    MessageBoxScreen(MainWindow* window, ScreensController* controller);

    void setMessage(const QString& caption, const QString& message);
    // 0 no buttons, 1 OK, 2 OK and Cancel; other values change nothing.
    void setButtons(int mode);

    Ui::MessageBoxForm ui;

signals:
    // 0 OK, 1 Cancel.
    void messageBoxResult(int result);

protected:
    void hideEvent(QHideEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private slots:
    void onButtonOk();
    void onButtonCancel();

private:
    void answer(int result);

    // A message is up that nobody has answered yet.
    bool mOpen = false;
};
