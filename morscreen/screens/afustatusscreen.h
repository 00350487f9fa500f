#pragma once

#include <QJsonObject>
#include <QString>

#include "mainwindowscreen.h"
#include "screenrequest.h"

class QGridLayout;
class QHideEvent;
class QLabel;
class QPaintEvent;
class QShowEvent;
class QTimer;
class QVBoxLayout;
class SettingsHeaderWidget;

namespace Ui {

struct AfuStatusForm {
    QVBoxLayout* verticalLayout;
    SettingsHeaderWidget* widgetHeader;
    QLabel* label_4;
    QLabel* labelState;
    QLabel* label_6;
    QLabel* labelProtocol;
    QWidget* widgetTimeToUpload;
    QLabel* label_3;
    QLabel* labelTimeToUpload;
    QWidget* widgetQueue;
    QLabel* label;
    QLabel* label_1;
    QLabel* labelFilesCount;
    QLabel* label_2;
    QLabel* labelFilesSize;

    void setupUi(QWidget* form);
};

} // namespace Ui

// What the automatic file upload shows of itself: state, protocol, time to
// upload and the queue. Polled through the REST tool every second while
// shown.
class AfuStatusScreen : public MainWindowScreen {
    Q_OBJECT
public:
    AfuStatusScreen(MainWindow* window, ScreensController* controller);
    ~AfuStatusScreen() override;

    // Fills the form from the "result" object of GET "/afu/0/status".
    void showStatus(const QJsonObject& result);
    ScreenRequest* statusRequest() { return &mRequest; }

    Ui::AfuStatusForm ui;

public slots:
    void updateStatus();

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private slots:
    void onBackButton();
    void onHomeButton();

private:
    QTimer* mTimer;
    ScreenRequest mRequest;
};

// A JSON number as an unsigned count: only finite values from 0 to 2^53
// (beyond it doubles skip integers); anything else is 0.
quint64 jsonUnsigned(const QJsonValue& value);
