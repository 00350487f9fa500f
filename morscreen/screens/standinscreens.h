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

// ---- channel preview ----

class ChannelPreviewWidget : public QWidget {
    Q_OBJECT
public:
    explicit ChannelPreviewWidget(QWidget* parent = nullptr);
    // One still image until live frames replace it.
    void setImage(const QImage& image);

private:
    QImage mImage;
};

class ChannelPreviewScreen : public MainWindowScreen {
    Q_OBJECT
public:
    ChannelPreviewScreen(MainWindow* window, ScreensController* controller);

    // An id of the list shows that channel, the empty id the first one;
    // an unknown id changes nothing.
    void selectChannel(const QString& id);
    QString currentChannelId() const;
    ChannelPreviewWidget* channelPreviewWidget() const { return mPreviewWidget; }
    // The current channel alone.
    ChannelsList visibleChannels() override;

signals:
    void changeVisibleChannels(ChannelsList channels);

public slots:
    void onChannelsChanged(ChannelsList channels);

private:
    void setCurrent(int index);

    ChannelsList mChannels;
    int mCurrent = -1;
    ChannelPreviewWidget* mPreviewWidget;
};

// ---- channel grid ----

class GridScreen : public MainWindowScreen {
    Q_OBJECT
public:
    GridScreen(MainWindow* window, ScreensController* controller);
    ChannelsList visibleChannels() override { return mChannels; }

signals:
    void changeVisibleChannels(ChannelsList channels);

public slots:
    void onChannelsChanged(ChannelsList channels);

private:
    ChannelsList mChannels;
};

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
