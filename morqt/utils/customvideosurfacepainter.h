#pragma once

#include <QAbstractVideoBuffer>
#include <QAbstractVideoSurface>
#include <QColor>
#include <QList>
#include <QRectF>
#include <QVideoFrame>
#include <QVideoSurfaceFormat>

class QPainter;

namespace renderlib {

// Turns the current frame of a video surface into pixels inside a target
// rectangle. Results use the numbering of QAbstractVideoSurface::Error.
class CustomVideoSurfacePainter {
public:
    virtual ~CustomVideoSurfacePainter();

    virtual QList<QVideoFrame::PixelFormat> supportedPixelFormats(QAbstractVideoBuffer::HandleType handleType) const = 0;
    virtual bool isFormatSupported(const QVideoSurfaceFormat& format) const = 0;

    virtual QAbstractVideoSurface::Error start(const QVideoSurfaceFormat& format) = 0;
    virtual void stop() = 0;

    virtual QAbstractVideoSurface::Error setCurrentFrame(const QVideoFrame& frame) = 0;
    // source is in frame pixels.
    virtual QAbstractVideoSurface::Error paint(const QRectF& target, QPainter* painter, const QRectF& source) = 0;

    virtual QColor backgroundColor() const = 0;
    virtual void setBackgroundColor(const QColor& color) = 0;
    virtual Qt::AspectRatioMode aspectRatioMode() const = 0;
    virtual void setAspectRatioMode(Qt::AspectRatioMode mode) = 0;

    virtual void updateColors() = 0;
    // The GL context went away.
    virtual void viewportDestroyed();
};

// Draws a pixmap-handle frame; shared by the generic and the GL painters.
void paintPixmapFrame(const QVideoFrame& frame, const QRectF& target, QPainter* painter, const QRectF& source);

} // namespace renderlib
