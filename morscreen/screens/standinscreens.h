// Plain screens that hold the place of the real ones until those are built:
// each has its real constructor and the calls, slots and signals the
// screen controller uses. A real screen replaces its block here (delete the
// block, add its own files and its header to allscreens.h).
#pragma once

#include <QImage>
#include <QString>
#include <QWidget>

#include "controller/previewchannel.h"
#include "screens/mainwindowscreen.h"

class MainWindow;
class ScreensController;

// ---- layout switching ----

class SwitchLayoutScreen : public MainWindowScreen {
    Q_OBJECT
public:
    SwitchLayoutScreen(MainWindow* window, ScreensController* controller);
    void selectChannel(const QString& id);
    ChannelsList visibleChannels() override;

signals:
    void changeVisibleChannels(ChannelsList channels);

public slots:
    void onChannelsChanged(ChannelsList channels);

private:
    ChannelsList mChannels;
    QString mChannelId;
};
