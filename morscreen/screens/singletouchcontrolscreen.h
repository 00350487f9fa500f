#pragma once

#include <QJsonObject>

#include "mainwindowscreen.h"
#include "screenrequest.h"

class QHideEvent;
class QLabel;
class QPaintEvent;
class QPushButton;
class QShowEvent;
class QTimer;
class QVBoxLayout;
class SettingsHeaderWidget;

namespace Ui {

struct SingleTouchControlForm {
    QVBoxLayout* verticalLayout;
    SettingsHeaderWidget* widgetHeader;
    QLabel* labelError;
    QPushButton* pushButtonLauncher;
    QWidget* widgetStatus;
    QLabel* label_3;
    QLabel* labelRec;
    QLabel* label;
    QLabel* labelPub;

    void setupUi(QWidget* form);
};

} // namespace Ui

// The one-touch screen: one large button starts or stops everything the
// appliance's one-touch configuration names, and two counters show the
// active recorders and publishers. The state is polled through the REST
// tool every second while shown.
class SingleTouchControlScreen : public MainWindowScreen {
    Q_OBJECT
public:
    SingleTouchControlScreen(MainWindow* window, ScreensController* controller);
    ~SingleTouchControlScreen() override;

    // Shows the answer of GET "/system/onetouch/0/state".
    void showState(const QJsonObject& answer);
    // -1 before the first answer; else 0 to 4 (stopped, stopped with a
    // fault, running, running with a fault, nothing configured).
    int displayState() const { return mState; }
    ScreenRequest* statusRequest() { return &mStatusRequest; }
    ScreenRequest* pushRequest() { return &mPushRequest; }

    Ui::SingleTouchControlForm ui;

public slots:
    void onBackButton();
    void onHomeButton();
    void onLauncherButton();
    void updateStatus();
    void blinkTick();

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    QTimer* mStatusTimer;
    QTimer* mBlinkTimer;
    int mState = -1;
    bool mBlinkPhase = false;
    ScreenRequest mStatusRequest;
    ScreenRequest mPushRequest;
    int mPushes = 0; // pushes answered so far: a poll older than one is stale
};
