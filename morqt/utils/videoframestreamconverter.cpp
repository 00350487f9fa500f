#include "videoframestreamconverter.h"

namespace {

constexpr int kRingSize = 4;

// An image no other QImage shares: writing into it detaches nothing.
bool unshared(const QImage& image)
{
    return !image.isNull() && image.isDetached();
}

} // namespace

VideoFrameStreamConverter::VideoFrameStreamConverter(const QSize& size, bool keepAspect, bool pointScaling)
    : VideoFrameConverter(size, keepAspect, pointScaling), mRing(kRingSize)
{
}

void VideoFrameStreamConverter::reset(const QSize& size, bool keepAspect, bool pointScaling)
{
    QMutexLocker lock(&mMutex);
    if (size != mSize) {
        mCached = nullptr;
        mCachedTimestamp = 0;
        for (QImage& image : mRing)
            image = QImage();
    }
    mSize = size;
    mKeepAspect = keepAspect;
    mPointScaling = pointScaling;
}

QImage* VideoFrameStreamConverter::getCachedImage(qint64 timestamp)
{
    if (mCached && timestamp == mCachedTimestamp)
        return mCached;
    return nullptr;
}

void VideoFrameStreamConverter::updateCache(QImage* image, qint64 timestamp)
{
    mCached = image;
    mCachedTimestamp = timestamp;
}

QImage* VideoFrameStreamConverter::allocateImage(const QSize& size)
{
    int chosen = -1;
    for (int i = 0; i < mRing.size() && chosen < 0; i++)
        if (unshared(mRing[i]) && mRing[i].size() == size)
            chosen = i;
    // Otherwise by preference: unshared of another size, null, shared of the
    // size, shared of another size.
    const auto classOf = [&](const QImage& image) {
        if (image.isNull())
            return 1;
        if (unshared(image))
            return 0;
        return image.size() == size ? 2 : 3;
    };
    for (int wanted = 0; wanted < 4 && chosen < 0; wanted++)
        for (int i = 0; i < mRing.size() && chosen < 0; i++)
            if (classOf(mRing[i]) == wanted)
                chosen = i;
    QImage* image = &mRing[chosen];
    // The slot is about to be rewritten: it no longer holds the cached frame.
    if (image == mCached) {
        mCached = nullptr;
        mCachedTimestamp = 0;
    }
    if (image->size() != size || image->isNull())
        *image = QImage(size, QImage::Format_ARGB32_Premultiplied);
    return image;
}
