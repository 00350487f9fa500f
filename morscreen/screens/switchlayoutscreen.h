#pragma once

#include <QImage>
#include <QSize>
#include <QList>
#include <QString>
#include <QThreadPool>
#include <QTimer>

#include "controller/previewchannel.h"
#include "mainwindowscreen.h"

class ImageWidget;
class LayoutData;
class LayoutPreviewWidget;
class QHBoxLayout;
class QPushButton;
class SettingsHeaderWidget;

// The screen that switches a channel's layout, like a vision mixer: "Live"
// shows the channel's output, "Preview" the layout selected for switching
// (the live picture while that is the active one, else still pictures from
// the REST tool), a strip of thumbnails below selects it, and Apply runs the
// layout switch program, then waits until the pipeline is reconfigured and
// a newer live frame has come, and swaps the two as a mixer does.
class SwitchLayoutScreen : public MainWindowScreen {
    Q_OBJECT
public:
    SwitchLayoutScreen(MainWindow* parent, ScreensController* controller);
    ~SwitchLayoutScreen() override;

    ChannelsList visibleChannels() override;
    void refresh() override;

    QString currentChannelId();
    void setCurrentChannel(int index);
    // An empty id takes the first channel; an unknown id changes nothing.
    bool selectChannel(QString id);

    // A thumbnail was pressed (or is selected by the screen itself).
    void selectPreviewWidget(LayoutPreviewWidget* widget);
    // An entry's request answered with a picture of a layout.
    void onImageReady(int kind, QString layoutId, QImage image);
    // An entry's request of that kind brought no picture.
    void onImageFailed(int kind, QString layoutId);

    // At most 4 thumbnails without scrolling, 3 with.
    static int visibleLayoutCount(int count);
    // The first wait after a failed answer; it doubles up to the cap.
    static constexpr int kRetryStartMs = 1000;
    static constexpr int kRetryCapMs = 16000;
    static int retryInterval(int failures);

    // For tests and status.
    const QList<LayoutData*>& layouts() const { return mLayouts; }
    QList<LayoutPreviewWidget*> thumbnails() const { return mThumbnails; }
    int firstLayoutIndex() const { return mFirstLayoutIndex; }
    QString previewLayoutId() const { return mPreviewLayoutId; }
    QString activeLayoutId() const { return mActiveLayoutId; }
    bool isApplying() const { return mApplyCfgTime >= 0; }
    float updateInterval() const { return mUpdateInterval; }
    QThreadPool* thumbnailPool() { return &mThreadPool; }
    QThreadPool* switchPool() { return &mSwitchPool; }

signals:
    void changeVisibleChannels(ChannelsList channels);

public slots:
    void onChannelsChanged(ChannelsList channels);
    void onUpdateThumbnails();
    void onUpdateLive();
    void onUpdatePreview();

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private slots:
    void onPreviewPressed();
    void onLivePressed();
    void onBackButton();
    void onApplyButton();
    void onNextButton();
    void onPrevButton();
    void onApplyReset();
    void onLiveImage(const QImage& image);

private:
    struct Form;

    void updateLayoutsInfo();
    void rebuildLayoutWidgets();
    void fillLayoutWidgets();
    void scrollLayouts(int delta);
    void requestAllThumbnails();
    void requestImage(int kind, const QString& layoutId, int width, int height, bool useGlobalPool);
    void stopTimers();
    void clearLayouts();
    QSize previewViewSize();
    LayoutData* findLayout(const QString& id) const;
    LayoutPreviewWidget* thumbnailFor(const QString& layoutId) const;
    ChannelPtr currentChannel() const;
    double readPipelineCfgTime();
    static void switchChannelLayout(QString channelId, QString layoutId);

    Form* ui;
    ChannelsList mChannelsList;
    int mCurrentChannelIdx = -1;
    QList<LayoutData*> mLayouts; // owned
    QList<LayoutPreviewWidget*> mThumbnails;
    int mFirstLayoutIndex = 0;
    int mMaxFirstLayoutIndex = 0;
    LayoutPreviewWidget* mPreviewWidget = nullptr;
    LayoutPreviewWidget* mLiveWidget = nullptr;
    QString mPreviewLayoutId;
    QString mActiveLayoutId;
    QString mActiveLayoutChannelId; // the channel mActiveLayoutId was read for
    QString mApplyFromLayoutId;
    double mApplyCfgTime = -1; // seconds; negative: no apply pending
    float mUpdateInterval = 1; // ms
    bool mUpdating = false;
    int mPreviewFailures = 0;
    int mThumbnailFailures = 0;
    QTimer mThumbnailsTimer;
    QTimer mPreviewTimer;
    QTimer mLiveTimer;
    QTimer mApplyResetTimer;
    QThreadPool mThreadPool; // periodic thumbnails
    // The switch program runs on a thread of its own, never queued behind
    // thumbnail requests that may each block for a minute.
    QThreadPool mSwitchPool;
};
