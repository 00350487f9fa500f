#pragma once

#include <QImage>
#include <QMutex>
#include <QSize>
#include <QVideoFrame>

struct SwsContext;

// Turns YUV 4:2:0 video frames into ARGB32 (premultiplied, opaque) images of a
// requested size with libswscale, reading the frame's planes in place.
class VideoFrameConverter {
public:
    // A size with width or height below 1 keeps the frame's own size.
    VideoFrameConverter(const QSize& size, bool keepAspect, bool pointScaling);
    virtual ~VideoFrameConverter();
    VideoFrameConverter(const VideoFrameConverter&) = delete;
    VideoFrameConverter& operator=(const VideoFrameConverter&) = delete;

    QImage convert(const QVideoFrame& frame);
    static QImage convert(const QVideoFrame& frame, const QSize& size, bool keepAspect, bool pointScaling);

    // The size an image for a frame of frameSize gets with these settings.
    static QSize targetSize(const QSize& frameSize, const QSize& requested, bool keepAspect);

protected:
    virtual QImage* getCachedImage(qint64 timestamp);
    virtual QImage* allocateImage(const QSize& size);
    virtual void updateCache(QImage* image, qint64 timestamp);

    QMutex mMutex;
    QSize mSize;
    bool mKeepAspect;
    bool mPointScaling;

private:
    SwsContext* mContext = nullptr;
};
