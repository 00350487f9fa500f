#pragma once

#include <QAudioBuffer>
#include <QAudioFormat>
#include <QByteArray>
#include <QElapsedTimer>
#include <QMutex>
#include <QSharedPointer>
#include <QSize>
#include <QString>
#include <QVector>
#include <QVideoFrame>

#include "libshm.h"

// Reads one named shared-memory channel. Tolerates a channel that is missing
// or goes away: every operation checks the channel first, reopens it at most
// once a second, and otherwise returns an invalid result. Thread-safe.
class ShmemReader {
public:
    explicit ShmemReader(const QString& name);
    ~ShmemReader();
    ShmemReader(const ShmemReader&) = delete;
    ShmemReader& operator=(const ShmemReader&) = delete;

    bool open();
    void close();

    QByteArray name() const { return mName; }

    void setRealtimeSyncRange(int minMs, int maxMs);
    void setVideoFrameRate(unsigned numerator, unsigned denominator);
    void setVideoFrameRate(double fps);

    QSize getVideoFrameSize();
    shm_video_status_t getVideoStatus();
    QVector<qint64> getVideoTimestamps();
    QAudioFormat getAudioFormat();
    qint64 getAudioLastTimestamp();

    QVideoFrame grabVideo(qint64 timestamp);
    QVideoFrame grabVideo(qint64 timestamp, shm_video_lookup_mode_t mode);
    QAudioBuffer grabAudio(int selector, unsigned long frames, qint64 timestamp);
    unsigned long grabAudio(int selector, unsigned long frames, void* buffer, qint64 timestamp);

    // The real-time window test; called with the mutex held.
    bool checkRealtimeSync(qint64 timestamp) const;

    // The audio format of a channel format record (invalid without audio).
    static QAudioFormat shmemFormatToAudioFormat(const shm_reader_format_t& format);

private:
    bool reopen();
    bool check(bool force = false);
    void sendFrameRate();
    QVideoFrame grabVideoLocked(qint64 timestamp, shm_video_lookup_mode_t mode);

    QByteArray mName;
    QSharedPointer<shm_reader_t> mHandle;
    shm_reader_format_t mFormat;
    QMutex mMutex;
    QElapsedTimer mCheckTimer;
    qint64 mRealtimeMin = 0;
    qint64 mRealtimeMax = 0;
    unsigned mFpsNum = 0;
    unsigned mFpsDen = 0;
};
