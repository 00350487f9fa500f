/*
 * Turns video frames into pixels on a widget's native window through an OpenGL context it owns.
 * updateFrame starts the surface from a valid frame and presents frames to it; the surface's
 * frameChanged signal asks the widget to repaint, and paintEvent then draws the frame, puts the
 * overlays on top and swaps the buffers. The context and paint device are created during painting,
 * so code that uses them elsewhere has to cope with null. Updating and painting share one error
 * field, where the later writer wins.
 */
#include "customvideowidgetbackend.h"

#include <QDebug>
#include <QOpenGLContext>
#include <QOpenGLPaintDevice>
#include <QPaintEngine>
#include <QPaintEvent>
#include <QPainter>
#include <QWidget>
#include <QWindow>

#include "custompaintervideosurface.h"
#include "customsubwidget.h"

namespace renderlib {

CustomVideoWidgetControlInterface::~CustomVideoWidgetControlInterface() = default;

CustomRendererVideoWidgetBackend::CustomRendererVideoWidgetBackend(QWidget* widget)
    : mWidget(widget), mSurface(new CustomPainterVideoSurface)
{
    connect(mSurface, &CustomPainterVideoSurface::frameChanged, this, &CustomRendererVideoWidgetBackend::frameChanged);
    connect(mSurface, &QAbstractVideoSurface::surfaceFormatChanged, this,
            &CustomRendererVideoWidgetBackend::formatChanged);
    mSurface->setGLContext(nullptr);
    mSurface->setShaderType(CustomPainterVideoSurface::GlslShader);
}

CustomRendererVideoWidgetBackend::~CustomRendererVideoWidgetBackend()
{
    QWindow* window = mWidget->windowHandle();
    // The context is made current first, so that GL resources can be released while the surface is
    // stopped and deleted.
    if (mContext && window)
        mContext->makeCurrent(window);
    mSurface->stop();
    mSurface->viewportDestroyed();
    delete mSurface;
    if (mContext) {
        // Made current again so that the paint device is deleted under its own context, whatever
        // the surface's teardown left current. The context itself goes last.
        if (window)
            mContext->makeCurrent(window);
        delete mPaintDevice;
        mContext->doneCurrent();
        delete mContext;
    }
}

QColor CustomRendererVideoWidgetBackend::backgroundColor() const
{
    return mSurface->backgroundColor();
}

void CustomRendererVideoWidgetBackend::setBackgroundColor(const QColor& color)
{
    mSurface->setBackgroundColor(color);
}

Qt::AspectRatioMode CustomRendererVideoWidgetBackend::aspectRatioMode() const
{
    return mSurface->aspectRatioMode();
}

void CustomRendererVideoWidgetBackend::setAspectRatioMode(Qt::AspectRatioMode mode)
{
    mSurface->setAspectRatioMode(mode);
    updateRects();
    mWidget->updateGeometry();
}

QPaintEngine* CustomRendererVideoWidgetBackend::paintEngine() const
{
    // Null until a paint has created the device, and also when its engine is not of the OpenGL2
    // type.
    if (mPaintDevice) {
        QPaintEngine* engine = mPaintDevice->paintEngine();
        if (engine && engine->type() == QPaintEngine::OpenGL2)
            return engine;
    }
    return nullptr;
}

void CustomRendererVideoWidgetBackend::addCustomSubWidget(CustomSubWidget* subWidget)
{
    mSubWidgets.append(subWidget);
}

QSize CustomRendererVideoWidgetBackend::sizeHint() const
{
    return mSurface->surfaceFormat().sizeHint();
}

void CustomRendererVideoWidgetBackend::hideEvent(QHideEvent*)
{
    // Makes a later paint that draws no frame hand the context to the surface again.
    mSurfaceContextPending = true;
}

void CustomRendererVideoWidgetBackend::resizeEvent(QResizeEvent*)
{
    updateRects();
}

void CustomRendererVideoWidgetBackend::updateRects()
{
    mBoundingRect = QRect(0, 0, mWidget->width(), mWidget->height());
    mSourceRect = QRectF(0, 0, 1, 1);
}

void CustomRendererVideoWidgetBackend::formatChanged(const QVideoSurfaceFormat& format)
{
    mNativeSize = format.sizeHint();
    updateRects();
    // The size hint comes from the surface's format, so the layout has to ask for it again.
    mWidget->updateGeometry();
    mWidget->update();
}

void CustomRendererVideoWidgetBackend::frameChanged()
{
    mWidget->update();
}

RenderError CustomRendererVideoWidgetBackend::updateFrame(const QVideoFrame& frame)
{
    // An active surface takes the frame as it is; the viewport and mirror settings are read only
    // below, when a format is started.
    if (mSurface->isActive()) {
        mSurface->present(frame);
        setLastError(mSurface->error());
        return RenderError(mLastError);
    }
    // An invalid frame has no format to start with and counts as no error.
    if (!frame.isValid()) {
        setLastError(NoError);
        return NoError;
    }
    QVideoSurfaceFormat format(frame.size(), frame.pixelFormat(), frame.handleType());
    format.setYCbCrColorSpace(QVideoSurfaceFormat::YCbCr_JPEG);
    if (mViewport.width() > 0 && mViewport.height() > 0) {
        const QSize size = frame.size();
        QRect viewport;
        // A viewport at most 1 wide and 1 high is taken as fractions of the frame, otherwise as
        // pixels. On a 1920 by 1080 frame, x 0.25, y 0, width 0.5 and height 1 give a rectangle at
        // 480, 0 of size 960 by 1080. Scaled fractions are truncated, pixel values are rounded.
        if (mViewport.width() <= 1 && mViewport.height() <= 1)
            viewport = QRect(int(size.width() * mViewport.x()), int(size.height() * mViewport.y()),
                             int(size.width() * mViewport.width()), int(size.height() * mViewport.height()));
        else
            viewport = QRect(qRound(mViewport.x()), qRound(mViewport.y()), qRound(mViewport.width()),
                             qRound(mViewport.height()));
        format.setViewport(viewport);
    }
    if (mMirrored)
        format.setProperty("mirrored", true);
    if (!mSurface->start(format)) {
        setLastError(mSurface->error());
        return RenderError(mLastError);
    }
    if (mSurface->supportedPixelFormats(QAbstractVideoBuffer::NoHandle).contains(frame.pixelFormat()) &&
        mSurface->isFormatSupported(QVideoSurfaceFormat(frame.size(), frame.pixelFormat(), frame.handleType()))) {
        mSurface->present(frame);
        setLastError(mSurface->error());
    } else {
        qWarning() << "The format of video frame is not supported" << frame;
        setLastError(UnsupportedFormatError);
    }
    return RenderError(mLastError);
}

void CustomRendererVideoWidgetBackend::paintEvent(QPaintEvent* event)
{
    QWindow* window = mWidget->windowHandle();
    if (!window)
        return;
    if (mContextPending) {
        auto* context = new QOpenGLContext;
        context->setFormat(window->requestedFormat());
        context->setScreen(window->screen());
        if (!context->create()) {
            qWarning("CustomRendererVideoWidgetBackend: Failed to create OpenGL context");
            // mContextPending stays true, so the next paint tries again.
            delete context;
            return;
        }
        mContext = context;
        // A QOpenGLPaintDevice has to be constructed with a context current.
        mContext->makeCurrent(window);
        mPaintDevice = new QOpenGLPaintDevice;
        mContextPending = false;
    }

    if (!mContext->makeCurrent(window))
        return;
    const qreal ratio = window->devicePixelRatio();
    mPaintDevice->setSize(QSize(qRound(mWidget->width() * ratio), qRound(mWidget->height() * ratio)));
    QPainter painter(mPaintDevice);

    if (mSurface->isActive() && mBoundingRect.intersects(event->rect())) {
        mSurface->paint(&painter, mBoundingRect, mSourceRect);
        mSurface->setReady(true);
        for (const QPointer<CustomSubWidget>& sub : qAsConst(mSubWidgets)) {
            if (!sub)
                continue;
            // Replaces the previous transform instead of adding to it, so each overlay paints from
            // its own origin: with x 20 and y 10, its point 0, 0 lands at 20, 10. Overlays added
            // later cover earlier ones.
            painter.setWorldTransform(QTransform::fromTranslate(sub->x(), sub->y()));
            sub->paint(&painter);
        }
        painter.setWorldTransform(QTransform());
        // Ending the painter flushes its drawing before the swap. It also makes isActive() false,
        // so the fill at the end is skipped after a drawn frame.
        painter.end();
        mContext->swapBuffers(window);
    } else if (mSurfaceContextPending && painter.isActive() &&
               (painter.paintEngine()->type() == QPaintEngine::OpenGL ||
                painter.paintEngine()->type() == QPaintEngine::OpenGL2)) {
        // Reached only when this paint drew no frame. The surface gets the context once, and again
        // after a hide event; GLSL is preferred and fragment programs are the fallback.
        mSurfaceContextPending = false;
        mSurface->setGLContext(QOpenGLContext::currentContext());
        if (mSurface->supportedShaderTypes().testFlag(CustomPainterVideoSurface::GlslShader))
            mSurface->setShaderType(CustomPainterVideoSurface::GlslShader);
        else
            mSurface->setShaderType(CustomPainterVideoSurface::FragmentProgramShader);
    }

    setLastError(mSurface->error());
    if (mLastError != NoError && mWidget->testAttribute(Qt::WA_OpaquePaintEvent) && painter.isActive()) {
        const QRegion outside = event->region().subtracted(QRegion(mBoundingRect));
        QBrush brush = mWidget->palette().window();
        brush.setColor(mSurface->backgroundColor());
        for (const QRect& r : outside)
            painter.fillRect(r, brush);
    }
}

} // namespace renderlib
