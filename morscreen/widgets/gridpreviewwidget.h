#pragma once

#include <QAudioBuffer>
#include <QFutureWatcher>
#include <QImage>
#include <QJsonObject>
#include <QString>
#include <QWidget>

#include "controller/previewchannel.h"

class AudioMeterWidget;
class GridScreen;
class ImageWidget;
class QLabel;
class QTimer;
class ScreensController;

// One cell of the channel grid: the channel's live picture, a translucent
// header with its name and the publishing-warning, publishing and recording
// icons, and an audio meter in the lower left corner. Asks every 5 s whether
// a publisher of the channel reports warnings. A press hands the channel id
// and the shown picture to the grid screen (its parent).
class GridPreviewWidget : public QWidget {
    Q_OBJECT
public:
    GridPreviewWidget(QWidget* parent, ScreensController* controller, ChannelPtr channel);

    // Another channel for a reused cell: the old one's source stops feeding it.
    void setChannel(ChannelPtr channel);
    ChannelPtr channel() const { return mChannel; }
    void setDetailsVisible(bool visible);
    void setAudioChannels(int count);
    bool publisherWarning() const { return mPublisherWarning; }

public slots:
    void updateChannelName();
    void updateRecState(bool active);
    void updatePubState(bool active);
    void updateRecPubState(bool active);
    void updateImage(QImage image);
    void updateAudio(QAudioBuffer buffer);

private slots:
    void onRequestPubStateFinished();
    void updatePubWarning();

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void setupUi();
    void setLabelPixmap(QLabel* label, const QString& name);

    GridScreen* mGridScreen; // null when the parent is no grid
    ScreensController* mController;
    ChannelPtr mChannel;
    QTimer* mWarningTimer;
    QFutureWatcher<QJsonObject> mPubStatusWatcher;
    QString mPubStatusChannelId; // the channel the request under way asks about
    bool mPublisherWarning = false;

    ImageWidget* mWidgetImage;
    QWidget* mWidgetHeader;
    QLabel* mLabelChannel;
    QLabel* mLabelWarning;
    QLabel* mLabelPub;
    QLabel* mLabelRec;
    AudioMeterWidget* mWidgetAudioMeter;
};
