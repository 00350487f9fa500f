/*
 * Receives video frames as a Qt video surface and passes them to a painter object, which draws
 * them when paint() is called. start() creates the painter if there is none, present() hands it a
 * frame and announces it with frameChanged(), and paint() draws. An active surface has a painter,
 * and the code relies on this without checking. Accepting a new frame clears mReady, and present()
 * then refuses frames until the flag is set again.
 */
#include "custompaintervideosurface.h"

#include <QDebug>
#include <QOpenGLContext>
#include <QOpenGLShaderProgram>
#include <QPainter>
#include <QVideoSurfaceFormat>

#include "customvideosurfacegenericpainter.h"
#include "customvideosurfaceglslpainter.h"

namespace renderlib {

CustomPainterVideoSurface::CustomPainterVideoSurface(QObject* parent) : QAbstractVideoSurface(parent) {}

CustomPainterVideoSurface::~CustomPainterVideoSurface()
{
    if (isActive())
        mPainter->stop();
    delete mPainter;
}

QList<QVideoFrame::PixelFormat>
CustomPainterVideoSurface::supportedPixelFormats(QAbstractVideoBuffer::HandleType handleType) const
{
    // The answer is the current painter's, so the list is empty while there is none; dropPainter()
    // therefore emits supportedFormatsChanged().
    return mPainter ? mPainter->supportedPixelFormats(handleType) : QList<QVideoFrame::PixelFormat>();
}

bool CustomPainterVideoSurface::isFormatSupported(const QVideoSurfaceFormat& format) const
{
    return mPainter && mPainter->isFormatSupported(format);
}

bool CustomPainterVideoSurface::createPainter()
{
    Q_ASSERT(!mPainter);
    // The GLSL painter needs both the shader type and a context, which is made current before the
    // painter is constructed. Every other case gets the generic painter.
    if (mShaderType == GlslShader && mGLContext) {
        mGLContext->makeCurrent(mGLContext->surface());
        mPainter = new CustomVideoSurfaceGlslPainter(mGLContext);
    } else {
        mPainter = new CustomVideoSurfaceGenericPainter;
    }
    return mPainter != nullptr;
}

bool CustomPainterVideoSurface::start(const QVideoSurfaceFormat& format)
{
    const QSize size = format.frameSize();
    if (size.width() < 1 || size.height() < 1) {
        setError(UnsupportedFormatError);
        qWarning("Unsupported surface format");
        return false;
    }
    const bool wasActive = isActive();
    // A restart keeps the painter object but ends its old session before the new format is
    // applied.
    if (wasActive)
        mPainter->stop();
    if (!mPainter && !createPainter()) {
        setError(ResourceError);
        qWarning("Failed to create painter");
        return false;
    }
    // The setters may have been called while no painter existed, so the stored values are handed
    // over on every start.
    mPainter->setBackgroundColor(mBackgroundColor);
    mPainter->setAspectRatioMode(mAspectRatioMode);
    const Error error = mPainter->start(format);
    if (error != NoError) {
        qWarning() << "Painter failed to start surface, error : " << error;
        // A surface whose painter is stopped must not stay active.
        if (wasActive) {
            mReady = false;
            QAbstractVideoSurface::stop();
        }
        setError(error);
        return false;
    }
    // present() compares each valid frame with these two values.
    mPixelFormat = format.pixelFormat();
    mFrameSize = size;
    mViewport = format.viewport();
    // Forces updateColors() at the next paint, since the painter has just been started anew.
    mColorsChanged = true;
    mReady = true;
    // Forgets the previous stream, so that its last frame cannot make the first new one look like
    // a repeat.
    mLastStartTime = -1;
    mLastFrameInvalid = false;
    return QAbstractVideoSurface::start(format);
}

void CustomPainterVideoSurface::stop()
{
    if (!isActive())
        return;
    mPainter->stop();
    mReady = false;
    QAbstractVideoSurface::stop();
}

bool CustomPainterVideoSurface::present(const QVideoFrame& frame)
{
    if (!mReady) {
        // An active surface that is merely waiting returns false without setting an error.
        if (!isActive())
            setError(StoppedError);
        return false;
    }
    if (frame.isValid() && (frame.pixelFormat() != mPixelFormat || frame.size() != mFrameSize)) {
        qInfo("Frame format changed, surface will be stopped");
        setError(IncorrectFormatError);
        stop();
        return false;
    }
    // Only the first of several invalid frames in a row reaches the painter.
    if (!frame.isValid() && mLastFrameInvalid)
        return true;
    // A second frame with start time 40000 directly after the first counts as shown: true is
    // returned and no repaint is requested. A start time of -1 means unknown and is not compared.
    if (frame.isValid() && frame.startTime() != -1 && frame.startTime() == mLastStartTime)
        return true;
    const Error error = mPainter->setCurrentFrame(frame);
    if (error != NoError) {
        qWarning() << "Painter failed to set current frame, surface will be stopped, error : " << error;
        setError(error);
        stop();
        return false;
    }
    mLastStartTime = frame.startTime();
    mLastFrameInvalid = !frame.isValid();
    // Cleared before the signal, so a directly connected slot already finds the frame marked as
    // pending.
    mReady = false;
    emit frameChanged();
    return true;
}

void CustomPainterVideoSurface::paint(QPainter* painter, const QRectF& target, const QRectF& source)
{
    if (!isActive()) {
        painter->fillRect(target, mBackgroundColor);
        return;
    }
    // Colour changes are applied here, once per change, and not at the moment they are made.
    if (mColorsChanged) {
        mPainter->updateColors();
        mColorsChanged = false;
    }
    // The source rectangle is in fractions of the viewport. For a 1920x1080 viewport at the
    // origin, x 0.25, y 0, width 0.5 and height 1 become x 480, y 0, width 960 and height 1080.
    const QRectF pixels(mViewport.x() + source.x() * mViewport.width(), mViewport.y() + source.y() * mViewport.height(),
                        source.width() * mViewport.width(), source.height() * mViewport.height());
    const Error error = mPainter->paint(target, painter, pixels);
    if (error != NoError) {
        setError(error);
        qWarning() << "Painter error, surface will be stopped, error : " << error;
        // Stopping makes later paint() calls fill the target with the background colour until the
        // surface is started again.
        stop();
    }
}

void CustomPainterVideoSurface::setBackgroundColor(const QColor& color)
{
    mBackgroundColor = color;
    if (mPainter)
        mPainter->setBackgroundColor(color);
}

void CustomPainterVideoSurface::setAspectRatioMode(Qt::AspectRatioMode mode)
{
    mAspectRatioMode = mode;
    if (mPainter)
        mPainter->setAspectRatioMode(mode);
}

// After a shader type or context change: the painter is recreated at the
// next start; an active surface stops with a resource error. An idle painter
// made for an old context must not be used with a new one either.
void CustomPainterVideoSurface::dropPainter()
{
    const bool wasActive = isActive();
    if (wasActive)
        mPainter->stop();
    delete mPainter;
    mPainter = nullptr;
    if (wasActive) {
        mReady = false;
        setError(ResourceError);
        // The base class is called directly because the painter is already gone, and this class's
        // stop() would use it.
        QAbstractVideoSurface::stop();
        qWarning("ResourceError: Painter was destroyed, surface stopped");
    }
    emit supportedFormatsChanged();
}

void CustomPainterVideoSurface::setGLContext(QOpenGLContext* context)
{
    if (context == mGLContext)
        return;
    mGLContext = context;
    mSupportedShaderTypes = NoShaders;
    if (context) {
        setProperty("GLContext", context->nativeHandle());
        // Made current before the query for shader support, which concerns this context.
        context->makeCurrent(context->surface());
        if (QOpenGLShaderProgram::hasOpenGLShaderPrograms(context))
            mSupportedShaderTypes |= GlslShader;
    }
    // The chosen type survives a context change only if the new context supports it.
    const ShaderType type = mSupportedShaderTypes.testFlag(mShaderType) ? mShaderType : NoShaders;
    // The generic painter is created without a context, so it can stay when the context changes.
    if (type == NoShaders && mShaderType == NoShaders)
        return;
    mShaderType = type;
    dropPainter();
}

void CustomPainterVideoSurface::setShaderType(ShaderType type)
{
    // An unsupported request falls back to the generic painter instead of failing.
    if (!mSupportedShaderTypes.testFlag(type))
        type = NoShaders;
    if (type == mShaderType)
        return;
    mShaderType = type;
    dropPainter();
}

void CustomPainterVideoSurface::viewportDestroyed()
{
    if (!mPainter)
        return;
    // The painter is told first, and it is deleted only after stop(), which still calls it if the
    // surface is active. The next start() creates a new one.
    mPainter->viewportDestroyed();
    setError(ResourceError);
    stop();
    delete mPainter;
    mPainter = nullptr;
}

} // namespace renderlib
