#pragma once

#include <QImage>
#include <QList>
#include <QRect>
#include <QSize>
#include <QString>

#include "controller/previewchannel.h"
#include "mainwindowscreen.h"

class CmsButton;
class GridPreviewWidget;
class QPushButton;
class QTimer;

// Every channel at once as a grid of live cells that keep the panel's aspect
// ratio, with the events, launcher and settings buttons along the bottom. A
// tap on a cell opens that channel's preview with the cell's picture. Owns
// the blink clock of the cells' recording and publishing icons.
class GridScreen : public MainWindowScreen {
    Q_OBJECT
public:
    GridScreen(MainWindow* parent, ScreensController* controller);

    ChannelsList visibleChannels() override;
    void setControlsVisible(bool visible);
    bool controlsVisible() const { return mControlsVisible; }
    // A press on a cell: the preview of the channel, or only the controls
    // back while they are hidden.
    void onCellPressed(QString channelId, QImage image);
    // The cells in channel-list order.
    QList<GridPreviewWidget*> cells() const { return mCells; }

    // Slot rectangles of n cells on a screen of the size, in list order.
    static QList<QRect> gridGeometry(int n, QSize screen);

signals:
    void changeVisibleChannels(ChannelsList channels);
    void recPubUpdate(bool active);

public slots:
    void onChannelsChanged(ChannelsList channels);
    void onSettingsButton();
    void onLauncherButton();
    void onDetailsButton();
    void onEventsButton();
    void onRecPubTimer();

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void setupUi();
    void connectCell(GridPreviewWidget* cell, const ChannelPtr& channel);

    bool mControlsVisible = true;
    int mTicks = 0;
    QTimer* mBlinkTimer = nullptr;
    QList<GridPreviewWidget*> mCells;

    QPushButton* mPushButtonDetails;
    CmsButton* mPushButtonEvents;
    QPushButton* mPushButtonLauncher;
    QPushButton* mPushButtonSettings;
};
