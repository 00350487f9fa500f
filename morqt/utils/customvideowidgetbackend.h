/*
 * Puts a drawing backend between the video widget and its video surface. An abstract layer adds
 * the size hint and window events to the settings and frame calls of the control interface, and a
 * concrete class carries them out with a surface, a GL context and a paint device. Settings are
 * stored or passed to the surface at once, while the GL objects wait for a paint event; two
 * pending flags track that.
 */
#pragma once

#include <QAbstractVideoSurface>
#include <QObject>
#include <QPointer>
#include <QRect>
#include <QSize>
#include <QVector>
#include <QVideoSurfaceFormat>

#include "customvideowidgetcontrolinterface.h"

class QHideEvent;
class QMoveEvent;
class QOpenGLContext;
class QOpenGLPaintDevice;
class QPaintEvent;
class QResizeEvent;
class QWidget;

namespace renderlib {

class CustomPainterVideoSurface;

// QObject has to stay the first base, as moc requires.
class CustomVideoWidgetBackend : public QObject, public CustomVideoWidgetControlInterface {
    Q_OBJECT
public:
    using QObject::QObject;

    virtual QSize sizeHint() const = 0;
    virtual void showEvent() = 0;
    virtual void hideEvent(QHideEvent* event) = 0;
    virtual void resizeEvent(QResizeEvent* event) = 0;
    virtual void moveEvent(QMoveEvent* event) = 0;
    virtual void paintEvent(QPaintEvent* event) = 0;
};

// Gives the widget's native window a GL context of its own, paints the
// surface and then the overlays, and swaps the buffers itself.
class CustomRendererVideoWidgetBackend : public CustomVideoWidgetBackend {
    Q_OBJECT
public:
    // The widget is kept as a plain pointer and must outlive the backend, whose destructor still
    // uses it.
    explicit CustomRendererVideoWidgetBackend(QWidget* widget);
    ~CustomRendererVideoWidgetBackend() override;

    QColor backgroundColor() const override;
    void setBackgroundColor(const QColor& color) override;
    Qt::AspectRatioMode aspectRatioMode() const override;
    void setAspectRatioMode(Qt::AspectRatioMode mode) override;
    QRectF viewport() const override { return mViewport; }
    void setViewport(const QRectF& viewport) override { mViewport = viewport; }
    bool mirrored() const override { return mMirrored; }
    void setMirrored(bool mirrored) override { mMirrored = mirrored; }
    RenderError updateFrame(const QVideoFrame& frame) override;
    QPaintEngine* paintEngine() const override;
    void addCustomSubWidget(CustomSubWidget* subWidget) override;

    QSize sizeHint() const override;
    void showEvent() override {}
    void hideEvent(QHideEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void moveEvent(QMoveEvent* event) override {}
    void paintEvent(QPaintEvent* event) override;

    void updateRects();
    CustomPainterVideoSurface* surface() const { return mSurface; }
    int error() const { return mLastError; }
    void setLastError(RenderError error) { mLastError = int(error); }
    void setLastError(QAbstractVideoSurface::Error error) { mLastError = int(error); }

private slots:
    void formatChanged(const QVideoSurfaceFormat& format);
    void frameChanged();

private:
    QWidget* mWidget;
    // Not owned; an overlay destroyed before the widget is skipped.
    QVector<QPointer<CustomSubWidget>> mSubWidgets;
    // Owned: created in the constructor and deleted in the destructor, under the context if there
    // is one.
    CustomPainterVideoSurface* mSurface;
    QOpenGLContext* mContext = nullptr;
    QOpenGLPaintDevice* mPaintDevice = nullptr;
    // Empty by default, in which case updateFrame sets no viewport on the format.
    QRectF mViewport;
    bool mMirrored = false;
    QRect mBoundingRect;
    QRectF mSourceRect;
    QSize mNativeSize{-1, -1};
    // True until a paint has created mContext and mPaintDevice; both are null until then.
    bool mContextPending = true;
    // True while the surface still has to be given the context; hideEvent sets it again.
    bool mSurfaceContextPending = true;
    int mLastError = 0;
};

} // namespace renderlib
