#pragma once

#include <QObject>
#include <QSharedPointer>

#include <atomic>

#include "mediasource.h"
#include "multimediathread.h"

// The pull clock of video output: ticks once per output frame period on a
// thread of its own ("VT " and the channel name) and emits the shared-memory
// timestamp to show now. The read position stays a few source frames behind
// the newest frame and, once played audio reports its lag, behind by as much
// as the audio.
class VideoTimeline : public QObject {
    Q_OBJECT
public:
    // Output rate rateNum / rateDen frames per second.
    VideoTimeline(QSharedPointer<MediaSource> source, int rateNum, int rateDen);
    ~VideoTimeline() override;

    void start();
    void stop();
    void setMinDepth(int depth);

    QSharedPointer<MediaSource> source() const { return mSource; }
    qint64 syncOffset() const { return mSyncOffset.load(); }
    qint64 readOffset() const { return mReadOffset.load(); }

    // Read offset (wall clock minus the timestamp to request) for a status,
    // the played-audio lag and the minimum depth in source frames.
    static qint64 readOffsetFor(qint64 now, const MediaSource::VideoStatus& status, qint64 syncOffset, int minDepth);
    // The timestamp to request at `now`; updates readOffset when the read
    // point has to be (re)computed.
    static qint64 nextTimestamp(qint64 now, const MediaSource::VideoStatus& status, int rateNum, int rateDen,
                                int minDepth, qint64 syncOffset, qint64& readOffset);

public slots:
    void adjustReadPosition(qint64 timestamp);

signals:
    void tick(qint64 timestamp);

private:
    qint64 nextTimestamp(qint64 now);

    QSharedPointer<MediaSource> mSource;
    MultimediaThread mThread;
    int mRateNum;
    int mRateDen;
    std::atomic<int> mMinDepth{1};
    // Shared with the tick thread.
    std::atomic<qint64> mSyncOffset{0};
    std::atomic<qint64> mReadOffset{0};
    std::atomic<int> mAudioSyncCount{0};
};
