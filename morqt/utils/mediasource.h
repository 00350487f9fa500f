#pragma once

#include <QAudioBuffer>
#include <QAudioFormat>
#include <QImage>
#include <QObject>
#include <QSize>
#include <QString>
#include <QVector>
#include <QVideoFrame>

class ShmemReader;
class VideoFrameStreamConverter;

// The Qt face of one named shared-memory audio/video channel. Reads are direct
// calls, or request slots that emit the result (always, also when there is
// nothing), so that a timeline thread can drive the source by a signal.
class MediaSource : public QObject {
    Q_OBJECT
public:
    struct VideoStatus {
        QVector<qint64> timestamps; // held frames, ascending (the last is the newest)
        qint64 frameInterval = 0;   // microseconds
        qint64 intervalJitter = 0;  // microseconds
    };

    explicit MediaSource(const QString& name, QObject* parent = nullptr);
    ~MediaSource() override;

    bool open();
    void close();
    QString name() const;

    void setRequestedAudioSamplesCount(unsigned long count);
    void setRequestedImageSize(const QSize& size, bool keepAspect, bool pointScaling);
    VideoFrameStreamConverter* getVideoFrameConverter();

    void setRealtimeSyncRange(int minMs, int maxMs);
    void setVideoFrameRate(unsigned numerator, unsigned denominator);
    void setVideoFrameRate(double fps);
    QSize getVideoFrameSize();
    QAudioFormat getAudioFormat();
    qint64 getAudioLastTimestamp();

    QVideoFrame grabVideo(qint64 timestamp = 0);
    QImage grabImage(qint64 timestamp = 0);
    QAudioBuffer grabAudio(unsigned long frames, qint64 timestamp = 0);
    unsigned long grabAudio(int selector, unsigned long frames, short* buffer, qint64 timestamp);
    unsigned long getDefaultSamplesCount();
    VideoStatus getVideoStatus();

public slots:
    void requestVideo(qint64 timestamp = 0);
    void requestImage(qint64 timestamp = 0);
    void requestAudio(qint64 timestamp = 0);
    void requestVideoAudio(qint64 timestamp = 0);
    void requestImageAudio(qint64 timestamp = 0);

signals:
    void videoReady(const QVideoFrame& frame);
    void imageReady(const QImage& image);
    void audioReady(const QAudioBuffer& buffer);

private:
    ShmemReader* mReader;
    unsigned long mAudioSamplesCount = 0;
    VideoFrameStreamConverter* mConverter = nullptr;
};

Q_DECLARE_METATYPE(MediaSource::VideoStatus)
