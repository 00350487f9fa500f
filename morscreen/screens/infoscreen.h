/*
 * Declares the status page and the form that holds its widgets. The page fills the form from
 * samples taken on show, by timer and after a tap; two flags choose between load and temperatures
 * and between addresses and rates, and they live as long as the page, so a choice outlasts leaving
 * it.
 */
#pragma once

#include "controller/systeminfo.h"
#include "mainwindowscreen.h"

class QGridLayout;
class QHBoxLayout;
class QHideEvent;
class QLabel;
class QPaintEvent;
class QProgressBar;
class QShowEvent;
class QTimer;
class QVBoxLayout;
class SettingsHeaderWidget;

namespace Ui {

// Plain pointers without initial values: none may be used before setupUi has run. The widgets
// belong to the form they are built on, so this struct deletes nothing.
struct InfoForm {
    QVBoxLayout* verticalLayout;
    SettingsHeaderWidget* widgetHeader;
    QHBoxLayout* horizontalLayout;
    QLabel* labelDevice;
    QLabel* labelHintSerial;
    QLabel* labelSerial;
    QLabel* labelHintGrabber;
    QLabel* labelGrabber;
    QLabel* labelHintFirmware;
    QLabel* labelFirmware;
    QLabel* label;
    QLabel* labelHintIp;
    QLabel* labelIp;
    QProgressBar* progressBarNetRx;
    QLabel* labelHintMac;
    QLabel* labelMac;
    QProgressBar* progressBarNetTx;
    QLabel* labelStatus;
    QLabel* labelHintDate;
    QLabel* labelDate;
    QLabel* labelHintTime;
    QLabel* labelTime;
    QLabel* labelHintUptime;
    QLabel* labelUptime;
    QLabel* labelHintTemp;
    QLabel* labelTemp;
    QLabel* labelInternalStorage;
    QLabel* labelDiskInfo;
    QProgressBar* progressBarDisk;
    QLabel* labelDiskStatus;

    void setupUi(QWidget* form);
};

} // namespace Ui

// The "System Status" page: device identity, the wired network, date, time,
// uptime, CPU load or temperatures, and the recording storage. A tap on the
// load switches to the temperatures, one on the network to the rates.
class InfoScreen : public MainWindowScreen {
    Q_OBJECT
public:
    InfoScreen(MainWindow* window, ScreensController* controller);
    ~InfoScreen() override;

    Ui::InfoForm ui;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private slots:
    void updateTime();
    void updateStatus();
    void onBackButton();
    void onHomeButton();

private:
    void updateVersion();
    void updateLoad();
    void updateNetwork();
    void updateStorage();
    void showNetworkRates(const NetworkInfo& info);
    void showNetworkAddresses(const NetworkInfo& info);

    QTimer* mTimeTimer;
    QTimer* mStatusTimer;
    // Kept as a member, unlike the other samples, because updateTime needs its uptime and the
    // moment it was taken.
    SystemLoadInfo mLoad;
    bool mShowTemperatures = false;
    // Cleared by updateNetwork as soon as a sample finds the link not up.
    bool mShowRates = false;
};
