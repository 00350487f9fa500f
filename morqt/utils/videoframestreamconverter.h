#pragma once

#include <QVector>

#include "videoframeconverter.h"

// The converter a media source keeps for a stream of frames: images come from
// a ring of four, so a consumer may hold up to three earlier images while the
// next is written without allocating, and the same frame converted twice is
// scaled once.
class VideoFrameStreamConverter : public VideoFrameConverter {
public:
    VideoFrameStreamConverter(const QSize& size, bool keepAspect, bool pointScaling);

    void reset(const QSize& size, bool keepAspect, bool pointScaling);

protected:
    QImage* getCachedImage(qint64 timestamp) override;
    QImage* allocateImage(const QSize& size) override;
    void updateCache(QImage* image, qint64 timestamp) override;

private:
    QVector<QImage> mRing;
    QImage* mCached = nullptr;
    qint64 mCachedTimestamp = 0;
};
