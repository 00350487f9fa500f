// Plain screens that hold the place of the real ones until those are built:
// each has its real constructor and the calls, slots and signals the
// screen controller uses. A real screen replaces its block here (delete the
// block, add its own files and its header to allscreens.h).
#pragma once

#include <QImage>
#include <QString>
#include <QWidget>

#include <memory>

#include "controller/previewchannel.h"
#include "schedule/schedulemessages.h"
#include "screens/mainwindowscreen.h"

class MainWindow;
class QLabel;
class QPushButton;
class ScreensController;

// ---- notification, message box, screen saver ----

class NotificationScreen : public MainWindowScreen {
    Q_OBJECT
public:
    NotificationScreen(MainWindow* window, ScreensController* controller);
    void setSettingsEnabled(bool enabled) { mSettingsEnabled = enabled; }
    void setMessage(const QString& caption, const QString& message, const QString& icon);

protected:
    void mousePressEvent(QMouseEvent* event) override;

private:
    bool mSettingsEnabled = true;
    QLabel* mCaption;
    QLabel* mIcon;
    QLabel* mMessage;
};

class MessageBoxScreen : public MainWindowScreen {
    Q_OBJECT
public:
    MessageBoxScreen(MainWindow* window, ScreensController* controller);
    void setMessage(const QString& caption, const QString& message);
    void setButtons(int mode); // 0 none, 1 OK, 2 OK and Cancel

signals:
    void messageBoxResult(int result);

private:
    void answer(int result);

    QLabel* mCaption;
    QLabel* mMessage;
    QPushButton* mOk;
    QPushButton* mCancel;
};

class ScreenSaver : public MainWindowScreen {
    Q_OBJECT
public:
    ScreenSaver(MainWindow* window, ScreensController* controller);

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
};

// ---- schedule event status ----

class ScheduleEventStatusScreen : public MainWindowScreen {
    Q_OBJECT
public:
    ScheduleEventStatusScreen(MainWindow* window, ScreensController* controller);

    // Keeps a message that carries an event and a known reason; a refused
    // one is dropped here.
    bool setMessage(std::unique_ptr<ScheduleNotificationMessage> message);
    // The answer of getSchedule; false only for none.
    bool setMessage(std::unique_ptr<ScheduleEventsMessage> message);
    void resetStatus();
    void stopActivity();

signals:
    void changeVisibleChannels(ChannelsList channels);

public slots:
    void onChannelsChanged(ChannelsList channels);

private:
    std::unique_ptr<ScheduleEventList> mEvents;
    ChannelsList mChannels;
};

// ---- settings, network, presets, PIN ----

class SettingsScreen : public MainWindowScreen {
    Q_OBJECT
public:
    SettingsScreen(MainWindow* window, ScreensController* controller);
};

class NetworkSettingsScreen : public MainWindowScreen {
    Q_OBJECT
public:
    NetworkSettingsScreen(MainWindow* window, ScreensController* controller);
};

class StaticIpScreen : public MainWindowScreen {
    Q_OBJECT
public:
    StaticIpScreen(MainWindow* window, ScreensController* controller);
};

class SelectProfileScreen : public MainWindowScreen {
    Q_OBJECT
public:
    // network: network presets; otherwise configuration presets.
    SelectProfileScreen(MainWindow* window, ScreensController* controller, bool network);
    bool isNetwork() const { return mNetwork; }

private:
    bool mNetwork;
};

class PinScreen : public MainWindowScreen {
    Q_OBJECT
public:
    PinScreen(MainWindow* window, ScreensController* controller);
};

// ---- info, single-touch control, file upload status ----

class InfoScreen : public MainWindowScreen {
    Q_OBJECT
public:
    InfoScreen(MainWindow* window, ScreensController* controller);
};

class SingleTouchControlScreen : public MainWindowScreen {
    Q_OBJECT
public:
    SingleTouchControlScreen(MainWindow* window, ScreensController* controller);
};

class AfuStatusScreen : public MainWindowScreen {
    Q_OBJECT
public:
    AfuStatusScreen(MainWindow* window, ScreensController* controller);
};
