/*
 * Paints video frames through QPainter. start() records how the bytes of the coming frames are
 * laid out, setCurrentFrame() keeps the latest frame, and paint() wraps its mapped bytes in a
 * QImage without copying them. Size and image format come from start() and not from the frame, so
 * start() must run before a frame in memory is painted and its values must fit that frame. Frames
 * that carry a pixmap skip the mapping and go through paintPixmapFrame().
 */
#include "customvideosurfacegenericpainter.h"

#include <QDebug>
#include <QOpenGLContext>
#include <QPainter>

namespace renderlib {

CustomVideoSurfaceGenericPainter::CustomVideoSurfaceGenericPainter()
    : mSupportedFormats{QVideoFrame::Format_RGB32, QVideoFrame::Format_ARGB32}
{
    const auto type = QOpenGLContext::openGLModuleType();
    if (type != QOpenGLContext::LibGLES)
        qWarning("CustomVideoSurfaceGenericPainter: OpenGL context not a LibGLES: %d", int(type));
}

QList<QVideoFrame::PixelFormat>
CustomVideoSurfaceGenericPainter::supportedPixelFormats(QAbstractVideoBuffer::HandleType handleType) const
{
    if (handleType == QAbstractVideoBuffer::NoHandle || handleType == QAbstractVideoBuffer::QPixmapHandle)
        return mSupportedFormats;
    return {};
}

bool CustomVideoSurfaceGenericPainter::isFormatSupported(const QVideoSurfaceFormat& format) const
{
    // A pixmap is accepted whatever its pixel format or size, and any other handle type is
    // refused. Only frames in memory are checked against the list.
    if (format.handleType() != QAbstractVideoBuffer::NoHandle)
        return format.handleType() == QAbstractVideoBuffer::QPixmapHandle;
    const QSize size = format.frameSize();
    return mSupportedFormats.contains(format.pixelFormat()) && size.width() >= 1 && size.height() >= 1;
}

QAbstractVideoSurface::Error CustomVideoSurfaceGenericPainter::start(const QVideoSurfaceFormat& format)
{
    // The old frame goes first, as its bytes may not fit the size and image format recorded next.
    mCurrentFrame = QVideoFrame();
    mImageFormat = QVideoFrame::imageFormatFromPixelFormat(format.pixelFormat());
    mFrameSize = format.frameSize();
    mScanLineDirection = format.scanLineDirection();
    mMirrored = format.property("mirrored").toBool();

    switch (format.handleType()) {
    case QAbstractVideoBuffer::QPixmapHandle:
        return QAbstractVideoSurface::NoError;
    case QAbstractVideoBuffer::NoHandle:
        break;
    default:
        return QAbstractVideoSurface::UnsupportedFormatError;
    }
    // Pixel formats without a QImage counterpart, such as YUV420P, map to Format_Invalid and end
    // here.
    if (mImageFormat == QImage::Format_Invalid || mFrameSize.isEmpty())
        return QAbstractVideoSurface::UnsupportedFormatError;
    if (QOpenGLContext::openGLModuleType() == QOpenGLContext::LibGLES &&
        format.pixelFormat() == QVideoFrame::Format_RGB24)
        return QAbstractVideoSurface::UnsupportedFormatError;
    return QAbstractVideoSurface::NoError;
}

void CustomVideoSurfaceGenericPainter::stop()
{
    mCurrentFrame = QVideoFrame();
}

QAbstractVideoSurface::Error CustomVideoSurfaceGenericPainter::setCurrentFrame(const QVideoFrame& frame)
{
    mCurrentFrame = frame;
    return QAbstractVideoSurface::NoError;
}

QAbstractVideoSurface::Error CustomVideoSurfaceGenericPainter::paint(const QRectF& target, QPainter* painter,
                                                                     const QRectF& source)
{
    // Filled before the frame is looked at, so the background shows while there is no frame and
    // behind transparent ARGB32 pixels.
    painter->fillRect(target, mBackgroundColor);
    if (!mCurrentFrame.isValid())
        return QAbstractVideoSurface::NoError;
    if (mCurrentFrame.handleType() == QAbstractVideoBuffer::QPixmapHandle) {
        paintPixmapFrame(mCurrentFrame, target, painter, source);
        return QAbstractVideoSurface::NoError;
    }
    // The image below only points at the mapped bytes, so unmap() has to wait until drawImage() is
    // done.
    if (!mCurrentFrame.map(QAbstractVideoBuffer::ReadOnly))
        return QAbstractVideoSurface::IncorrectFormatError;
    // Frames of another size than the started one never reach here (the
    // surface stops first), so the recorded size describes the bytes.
    const QImage image(mCurrentFrame.bits(), mFrameSize.width(), mFrameSize.height(), mCurrentFrame.bytesPerLine(),
                       mImageFormat);
    const QTransform oldTransform = painter->transform();
    const bool flipY = mScanLineDirection == QVideoSurfaceFormat::BottomToTop;
    if (flipY || mMirrored) {
        // Scale by -1 about the target's far edge on each flipped axis.
        painter->translate(mMirrored ? target.left() + target.right() : 0.0,
                           flipY ? target.top() + target.bottom() : 0.0);
        // For a target from x = 10 to 110 the shift is 120 and x becomes 120 - x: the two edges
        // swap and the picture stays inside the target.
        painter->scale(mMirrored ? -1.0 : 1.0, flipY ? -1.0 : 1.0);
    }
    painter->drawImage(target, image, source);
    painter->setTransform(oldTransform);
    mCurrentFrame.unmap();
    return QAbstractVideoSurface::NoError;
}

} // namespace renderlib
