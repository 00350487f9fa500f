/*
 * Lets the video widget configure a renderer and push frames into it without knowing the class
 * that draws, and defines the error values that come back.
 */
#pragma once

#include <QColor>
#include <QObject>
#include <QRectF>
#include <QVideoFrame>

class QPaintEngine;

namespace renderlib {
// Gives the namespace the meta-object that Q_ENUM_NS needs.
Q_NAMESPACE

// The widget's error value. It shares its numbering with
// QAbstractVideoSurface::Error: both kinds are kept in one field.
enum RenderError {
    NoError = 0,
    UnsupportedFormatError = 1,
    IncorrectFormatError = 2,
    StoppedError = 3,
    ResourceError = 4,
};
Q_ENUM_NS(RenderError)

class CustomSubWidget;

class CustomVideoWidgetControlInterface {
public:
    virtual ~CustomVideoWidgetControlInterface();

    virtual QColor backgroundColor() const = 0;
    virtual void setBackgroundColor(const QColor& color) = 0;
    virtual Qt::AspectRatioMode aspectRatioMode() const = 0;
    virtual void setAspectRatioMode(Qt::AspectRatioMode mode) = 0;
    virtual QRectF viewport() const = 0;
    // Read as fractions of the frame if width and height are both at most 1, else as frame pixels.
    virtual void setViewport(const QRectF& viewport) = 0;
    virtual bool mirrored() const = 0;
    virtual void setMirrored(bool mirrored) = 0;
    virtual RenderError updateFrame(const QVideoFrame& frame) = 0;
    virtual QPaintEngine* paintEngine() const = 0;
    virtual void addCustomSubWidget(CustomSubWidget* subWidget) = 0;
};

} // namespace renderlib
