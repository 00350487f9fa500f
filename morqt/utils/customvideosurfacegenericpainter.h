/*
 * Paints frames from memory or pixmaps behind the same interface as the GL painters. start() fills
 * in frame size, image format, scan direction and mirror flag, which paint() applies to the frame
 * kept by setCurrentFrame(). stop() releases the frame and leaves those values as they are.
 */
#pragma once

#include <QImage>
#include <QSize>

#include "customvideosurfacepainter.h"

namespace renderlib {

// Draws RGB32 and ARGB32 frames with QPainter; used without shader support.
class CustomVideoSurfaceGenericPainter : public CustomVideoSurfacePainter {
public:
    CustomVideoSurfaceGenericPainter();

    QList<QVideoFrame::PixelFormat> supportedPixelFormats(QAbstractVideoBuffer::HandleType handleType) const override;
    bool isFormatSupported(const QVideoSurfaceFormat& format) const override;

    QAbstractVideoSurface::Error start(const QVideoSurfaceFormat& format) override;
    void stop() override;

    QAbstractVideoSurface::Error setCurrentFrame(const QVideoFrame& frame) override;
    QAbstractVideoSurface::Error paint(const QRectF& target, QPainter* painter, const QRectF& source) override;

    QColor backgroundColor() const override { return mBackgroundColor; }
    void setBackgroundColor(const QColor& color) override { mBackgroundColor = color; }
    Qt::AspectRatioMode aspectRatioMode() const override { return mAspectRatioMode; }
    void setAspectRatioMode(Qt::AspectRatioMode mode) override { mAspectRatioMode = mode; }

    // Nothing to rebuild: the frames are RGB already, so this painter has no colour matrix.
    void updateColors() override {}

private:
    QList<QVideoFrame::PixelFormat> mSupportedFormats;
    QVideoFrame mCurrentFrame;
    QSize mFrameSize{-1, -1};
    // Format_Invalid until start() derives it from the pixel format; paint() reads the bytes of a
    // memory frame as this format.
    QImage::Format mImageFormat = QImage::Format_Invalid;
    QVideoSurfaceFormat::Direction mScanLineDirection = QVideoSurfaceFormat::TopToBottom;
    bool mMirrored = false;
    QColor mBackgroundColor{Qt::black};
    // Stored only: this painter always fills the target.
    Qt::AspectRatioMode mAspectRatioMode = Qt::KeepAspectRatio;
};

} // namespace renderlib
