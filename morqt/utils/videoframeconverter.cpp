/*
 * Checks a frame, picks the target size, and scales into an image that the allocateImage hook
 * supplies or, when it returns null, into a fresh one. The base hooks return null, so this class
 * scales at every call; a subclass can override them to reuse images. The scaler context is kept
 * between calls, and mMutex guards it together with the settings and the hooks.
 */
#include "videoframeconverter.h"

extern "C" {
#include <libswscale/swscale.h>
}

VideoFrameConverter::VideoFrameConverter(const QSize& size, bool keepAspect, bool pointScaling)
    : mSize(size), mKeepAspect(keepAspect), mPointScaling(pointScaling)
{
}

VideoFrameConverter::~VideoFrameConverter()
{
    sws_freeContext(mContext);
}

QImage* VideoFrameConverter::getCachedImage(qint64)
{
    return nullptr;
}

QImage* VideoFrameConverter::allocateImage(const QSize&)
{
    return nullptr;
}

void VideoFrameConverter::updateCache(QImage*, qint64)
{
}

QSize VideoFrameConverter::targetSize(const QSize& frameSize, const QSize& requested, bool keepAspect)
{
    if (requested.width() < 1 || requested.height() < 1)
        return frameSize;
    QSize size = frameSize.scaled(requested, keepAspect ? Qt::KeepAspectRatio : Qt::IgnoreAspectRatio);
    // Clearing the lowest bit rounds down to even: 1920x1080 fitted into 500x500 gives 500x281,
    // then 500x280. A side of 1 becomes 0, which convert answers with a null image.
    if (keepAspect)
        size = QSize(size.width() & ~1, size.height() & ~1);
    return size;
}

QImage VideoFrameConverter::convert(const QVideoFrame& input)
{
    if (!input.isValid() || input.pixelFormat() != QVideoFrame::Format_YUV420P)
        return QImage();
    QMutexLocker lock(&mMutex);
    const qint64 t = input.startTime();
    if (QImage* cached = getCachedImage(t))
        return *cached;

    const QSize frameSize = input.size();
    const QSize size = targetSize(frameSize, mSize, mKeepAspect);
    if (size.width() < 1 || size.height() < 1)
        return QImage();
    // Returns the same context while sizes, formats and scaling flag match; otherwise it frees the
    // old one and makes another, so the result must replace mContext.
    mContext = sws_getCachedContext(mContext, frameSize.width(), frameSize.height(), AV_PIX_FMT_YUV420P,
                                    size.width(), size.height(), AV_PIX_FMT_BGRA,
                                    mPointScaling ? SWS_POINT : SWS_FAST_BILINEAR, nullptr, nullptr, nullptr);
    if (!mContext)
        return QImage();

    // Channel frames are full-range YUV.
    int* invTable = nullptr;
    int* table = nullptr;
    int srcRange = 0, dstRange = 0, brightness = 0, contrast = 0, saturation = 0;
    // A reused context already set to full range is left alone. If the details cannot be read,
    // scaling goes on with the range the context has.
    if (sws_getColorspaceDetails(mContext, &invTable, &srcRange, &table, &dstRange, &brightness, &contrast,
                                 &saturation) >= 0 &&
        srcRange != 1)
        sws_setColorspaceDetails(mContext, invTable, 1, table, dstRange, brightness, contrast, saturation);

    QImage local;
    QImage* image = allocateImage(size);
    const bool fromRing = image != nullptr;
    if (!image) {
        local = QImage(size, QImage::Format_ARGB32_Premultiplied);
        image = &local;
    }
    if (image->isNull())
        return QImage();

    // Mapping needs a non-const frame; this copy shares the input's buffer, not a duplicate of the
    // pixels.
    QVideoFrame frame(input);
    if (!frame.map(QAbstractVideoBuffer::ReadOnly))
        return QImage();
    if (frame.planeCount() < 3) {
        frame.unmap();
        return QImage();
    }
    const uint8_t* src[4] = {frame.bits(0), frame.bits(1), frame.bits(2), nullptr};
    const int srcStride[4] = {frame.bytesPerLine(0), frame.bytesPerLine(1), frame.bytesPerLine(2), 0};
    // bits() detaches, so if a consumer still shares this image's pixels, the writing goes to a
    // separate copy.
    uint8_t* dst[4] = {image->bits(), nullptr, nullptr, nullptr};
    const int dstStride[4] = {int(image->bytesPerLine()), 0, 0, 0};
    sws_scale(mContext, src, srcStride, 0, frameSize.height(), dst, dstStride);
    frame.unmap();

    image->setText(QStringLiteral("pts"), QString::number(t));
    const QVariantMap meta = frame.availableMetaData();
    for (auto it = meta.cbegin(); it != meta.cend(); ++it)
        image->setText(it.key(), it.value().toString());
    // Reported only after scaling, so an early return above never marks an unfinished image as
    // cached.
    if (fromRing)
        updateCache(image, t);
    // The returned copy shares its pixels with the hook's image, which therefore counts as shared
    // while the caller keeps it.
    return *image;
}

QImage VideoFrameConverter::convert(const QVideoFrame& frame, const QSize& size, bool keepAspect, bool pointScaling)
{
    VideoFrameConverter converter(size, keepAspect, pointScaling);
    return converter.convert(frame);
}
