/*
 * Passes the calls and events of a video widget on to one backend object, which does the drawing.
 * Settings and frames travel through the control pointer and window events through the backend
 * pointer, and both lead to the same renderer backend. A frame pushed into updateFrame is drawn
 * later, in paintEvent, and both places report errors by signal. The constructor sets up the
 * backend before it forwards anything, then sees to it that the native window has an OpenGL
 * surface.
 */
#include "customvideowidget.h"

#include <QDebug>
#include <QWindow>

#include "customvideowidgetbackend.h"

namespace renderlib {

class CustomVideoWidgetPrivate {
public:
    explicit CustomVideoWidgetPrivate(CustomVideoWidget* widget) : q(widget) {}
    // Deletes through rendererBackend alone, since the other two pointers refer to the same
    // object.
    ~CustomVideoWidgetPrivate() { delete rendererBackend; }

    // Logs a warning on each call made without a control; getters then return a default and
    // setters do nothing.
    bool hasControl() const
    {
        if (!currentControl)
            qWarning("Render current control has not been set");
        return currentControl != nullptr;
    }
    bool hasBackend() const
    {
        if (!currentBackend)
            qWarning("Render current backend has not been set");
        return currentBackend != nullptr;
    }

    CustomVideoWidget* q;
    CustomRendererVideoWidgetBackend* rendererBackend = nullptr;
    CustomVideoWidgetBackend* currentBackend = nullptr;
    CustomVideoWidgetControlInterface* currentControl = nullptr;
};

CustomVideoWidget::CustomVideoWidget(QWidget* parent) : QWidget(parent), d(new CustomVideoWidgetPrivate(this))
{
    // renderErrorOccurred may be connected across threads.
    qRegisterMetaType<renderlib::RenderError>("renderlib::RenderError");
    d->rendererBackend = new CustomRendererVideoWidgetBackend(this);
    d->currentBackend = d->rendererBackend;
    d->currentControl = d->rendererBackend;
    // Needs currentControl, so it cannot move above the assignments.
    setBackgroundColor(Qt::black);
    // Keeps Qt's backing store out of the way, because the backend draws to the window and swaps
    // its buffers itself.
    setAttribute(Qt::WA_PaintOnScreen);
    setAttribute(Qt::WA_OpaquePaintEvent);
    setAttribute(Qt::WA_NativeWindow);
    setAttribute(Qt::WA_DontCreateNativeAncestors, false);
    // The surface type must be set before the platform window exists.
    if (QWindow* window = windowHandle())
        window->setSurfaceType(QSurface::OpenGLSurface);
    create();
    // The window may have been created with another surface type. The type is read when the
    // platform window is made, so the window is destroyed and built again.
    if (QWindow* window = windowHandle(); window && window->surfaceType() != QSurface::OpenGLSurface) {
        window->destroy();
        window->setSurfaceType(QSurface::OpenGLSurface);
        window->create();
    }
}

CustomVideoWidget::~CustomVideoWidget()
{
    // Runs before the QWidget base is torn down, because the backend's destructor still asks the
    // widget for its window handle.
    delete d;
}

Qt::AspectRatioMode CustomVideoWidget::aspectRatioMode() const
{
    return d->hasControl() ? d->currentControl->aspectRatioMode() : Qt::KeepAspectRatio;
}

QColor CustomVideoWidget::backgroundColor() const
{
    return d->hasControl() ? d->currentControl->backgroundColor() : QColor(Qt::black);
}

QRectF CustomVideoWidget::viewport() const
{
    return d->hasControl() ? d->currentControl->viewport() : QRectF();
}

bool CustomVideoWidget::mirrored() const
{
    return d->hasControl() && d->currentControl->mirrored();
}

RenderError CustomVideoWidget::renderError() const
{
    // The value is whatever the backend stored last, from updateFrame or from a paint.
    return d->rendererBackend ? RenderError(d->rendererBackend->error()) : NoError;
}

void CustomVideoWidget::setAspectRatioMode(Qt::AspectRatioMode mode)
{
    if (d->hasControl())
        d->currentControl->setAspectRatioMode(mode);
}

void CustomVideoWidget::setBackgroundColor(QColor bgColor)
{
    if (!d->hasControl())
        return;
    d->currentControl->setBackgroundColor(bgColor);
    // The backend only hands the colour to its surface, so the repaint is requested here.
    update();
}

void CustomVideoWidget::setViewport(QRectF viewport)
{
    if (d->hasControl())
        d->currentControl->setViewport(viewport);
}

void CustomVideoWidget::setMirrored(bool mirrored)
{
    if (d->hasControl())
        d->currentControl->setMirrored(mirrored);
}

void CustomVideoWidget::updateFrame(QVideoFrame frame)
{
    if (!d->hasControl())
        return;
    const RenderError error = d->currentControl->updateFrame(frame);
    if (error != NoError)
        emit renderErrorOccurred(error);
}

void CustomVideoWidget::addCustomSubWidget(CustomSubWidget* subWidget)
{
    if (d->hasControl())
        d->currentControl->addCustomSubWidget(subWidget);
}

QPaintEngine* CustomVideoWidget::paintEngine() const
{
    return d->hasControl() ? d->currentControl->paintEngine() : nullptr;
}

QSize CustomVideoWidget::sizeHint() const
{
    if (!d->hasBackend())
        return QSize();
    const QSize hint = d->currentBackend->sizeHint();
    // An empty hint from the backend falls back to the plain widget's hint.
    return hint.isEmpty() ? QWidget::sizeHint() : hint;
}

bool CustomVideoWidget::event(QEvent* event)
{
    return QWidget::event(event);
}

void CustomVideoWidget::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    if (d->hasBackend())
        d->currentBackend->showEvent();
}

void CustomVideoWidget::hideEvent(QHideEvent* event)
{
    QWidget::hideEvent(event);
    if (d->hasBackend())
        d->currentBackend->hideEvent(event);
}

void CustomVideoWidget::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    if (d->hasBackend())
        d->currentBackend->resizeEvent(event);
}

void CustomVideoWidget::moveEvent(QMoveEvent* event)
{
    QWidget::moveEvent(event);
    if (d->hasBackend())
        d->currentBackend->moveEvent(event);
}

void CustomVideoWidget::paintEvent(QPaintEvent* event)
{
    if (!d->hasBackend())
        return;
    d->currentBackend->paintEvent(event);
    // Reading does not clear the error, so a failure that lasts is signalled again with every
    // paint.
    const int error = d->rendererBackend->error();
    if (error != NoError)
        emit renderErrorOccurred(RenderError(error));
}

} // namespace renderlib
