#pragma once

#include <QFutureWatcher>
#include <QIcon>
#include <QJsonObject>
#include <QMetaObject>
#include <QString>
#include <QThreadPool>

#include "controller/previewchannel.h"
#include "mainwindowscreen.h"

class QPropertyAnimation;
class QState;
class QStateMachine;
class QTimer;
struct ChannelPreviewForm;
class ChannelPreviewWidget;

// The live preview of one channel: its picture over the whole panel, a
// translucent header with the publish and record controls, a footer with
// the audio meter, the volume and the buttons to the other screens, and
// arrows to the previous and next channel. Polls the recorder's and the
// publishers' run states four times a second.
class ChannelPreviewScreen : public MainWindowScreen {
    Q_OBJECT
    Q_PROPERTY(double channelButtonsOpaque READ channelButtonsOpaque WRITE setChannelButtonsOpaque)
public:
    enum RecState { RecUnknown, RecUnavailable, RecStopped, RecRunning, RecStopping, RecStarting };

    ChannelPreviewScreen(MainWindow* window, ScreensController* controller);
    ~ChannelPreviewScreen() override;

    ChannelsList visibleChannels() override;
    void refresh() override;

    // An id of the list shows that channel, the empty id the first one; an
    // unknown id changes nothing and gives false.
    bool selectChannel(QString id);
    // Empty when no channel is current.
    QString currentChannelId() const;
    ChannelPreviewWidget* channelPreviewWidget() const;

    void setChannel(int channelIdx);
    void nextChannel();
    void prevChannel();
    void setControlsVisible(bool visible);
    bool controlsVisible() const { return mControlsVisible; }
    RecState recState() const { return mRecState; }
    int volumeLevel() const { return mVolumeLevel; }
    double channelButtonsOpaque() const { return mChannelButtonsOpaque; }

    // The volumes of the levels 0 to 4.
    static const float volumeTable[5];
    static int volumeToLevel(float volume);

signals:
    void changeVisibleChannels(ChannelsList channels);
    void publishingEnabled();
    void publishingDisabled();
    void publishingStateChanged();
    void publishingError();
    void publishingErrorAll();
    void publishingPartial();
    void publishingRun();
    void publishingIdle();
    void publishingStarting();

public slots:
    void onChannelsChanged(ChannelsList channels);
    void onRequestPubStateFinished();

private slots:
    void onPrevButton();
    void onNextButton();
    void onSettingsButton();
    void onGridButton();
    void onEventsButton();
    void onLayoutButton();
    void onTapAndHoldVolume();
    void onVolumeButton();
    void onLauncherButton();
    void onRecButton();
    void onRecPressed();
    void onRecReleased();
    void recStartingDone();
    void updateIndicators();
    void updateRecState();
    void setChannelButtonsOpaque(double value);
    void onPubButton();
    void updatePubState();
    void updatePubWarning();
    void onPubMessage();
    void onPublishStarting();
    void onPublishStopping();
    void onPublishStoppingRequest();
    void onPublishStoppingRequestExited();
    void onPublishRunningEntered();
    void onPublishRunningExited();
    void onPublishRunningErrorEntered();
    void onPublishRunningErrorExited();
    void onPublishRunningPartialEntered();
    void onPublishRunningPartialExited();
    void resetPubStateUpdateFlag();
    void onMessageBoxResult(int result);

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    ChannelPtr currentChannel() const;
    void startChannelButtonsFade();
    void dropRecForward();
    void updateChannelName(const QString& name);
    void updateVolumeIcon();
    void checkLayoutButtonVisibility();
    void buildPubStateMachine();
    // Runs a command of the appliance (record or publish switch) on the
    // screen's own worker, one after the other in the order given.
    void runCommand(const QString& channelId, bool record, bool start);

    ChannelPreviewForm* mForm;
    ChannelsList mChannelsList;
    int mCurrentChannelIdx = -1;
    bool mControlsVisible = false;
    bool mRecTapForwarded = false;
    RecState mRecState = RecUnknown;
    bool mRecPressed = false;
    bool mBlink = false;
    int mVolumeLevel = 4;
    double mChannelButtonsOpaque = 1.0;

    QIcon mRecIcon;
    QIcon mRecDisabledIcon;
    QIcon mPubIcon;
    QIcon mPubDisabledIcon;
    QIcon mPubErrorIcon;

    QTimer* mPollTimer = nullptr;
    QTimer* mIndicatorTimer = nullptr;
    QTimer* mRecWaitTimer = nullptr;
    QTimer* mPubWarningTimer = nullptr;
    QTimer* mStopWaitTimer = nullptr;
    QPropertyAnimation* mChannelButtonsAnimation = nullptr;

    QStateMachine* mPubStateMachine = nullptr;
    bool mPubStateUpdateBlocked = false;
    bool mPubRunning = false;
    bool mPubError = false;
    QFutureWatcher<QJsonObject> mPubStatusWatcher;
    QString mPubStatusChannelId; // the channel the request under way asks about
    QMetaObject::Connection mMessageBoxConnection;
    QThreadPool mCommands;
};
