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
class ScreensController;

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

// ---- single-touch control ----

class SingleTouchControlScreen : public MainWindowScreen {
    Q_OBJECT
public:
    SingleTouchControlScreen(MainWindow* window, ScreensController* controller);
};
