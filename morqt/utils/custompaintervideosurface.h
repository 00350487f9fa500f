#pragma once

#include <QAbstractVideoSurface>
#include <QColor>
#include <QRect>
#include <QSize>
#include <QVideoFrame>

class QOpenGLContext;
class QPainter;

namespace renderlib {

class CustomVideoSurfacePainter;

// A video surface that draws its frames through one painter: the GLSL
// painter once it has a GL context with shader support, else the generic one.
class CustomPainterVideoSurface : public QAbstractVideoSurface {
    Q_OBJECT
public:
    enum ShaderType { NoShaders = 0x00, FragmentProgramShader = 0x01, GlslShader = 0x02 };
    Q_DECLARE_FLAGS(ShaderTypes, ShaderType)

    explicit CustomPainterVideoSurface(QObject* parent = nullptr);
    ~CustomPainterVideoSurface() override;

    QList<QVideoFrame::PixelFormat>
    supportedPixelFormats(QAbstractVideoBuffer::HandleType handleType = QAbstractVideoBuffer::NoHandle) const override;
    bool isFormatSupported(const QVideoSurfaceFormat& format) const override;

    bool start(const QVideoSurfaceFormat& format) override;
    void stop() override;
    bool present(const QVideoFrame& frame) override;

    // Draws the current frame; source is a normalised part of the viewport.
    void paint(QPainter* painter, const QRectF& target, const QRectF& source = QRectF(0, 0, 1, 1));

    QColor backgroundColor() const { return mBackgroundColor; }
    void setBackgroundColor(const QColor& color);
    Qt::AspectRatioMode aspectRatioMode() const { return mAspectRatioMode; }
    void setAspectRatioMode(Qt::AspectRatioMode mode);

    // Set by the widget once a presented frame has been painted.
    bool isReady() const { return mReady; }
    void setReady(bool ready) { mReady = ready; }

    QOpenGLContext* glContext() const { return mGLContext; }
    void setGLContext(QOpenGLContext* context);
    ShaderTypes supportedShaderTypes() const { return mSupportedShaderTypes; }
    ShaderType shaderType() const { return mShaderType; }
    void setShaderType(ShaderType type);

    // The painter in use, for checks of its texture table; null before the first start.
    CustomVideoSurfacePainter* currentPainter() const { return mPainter; }

signals:
    void frameChanged();

public slots:
    void viewportDestroyed();

private:
    bool createPainter();
    void dropPainter();

    CustomVideoSurfacePainter* mPainter = nullptr;
    QOpenGLContext* mGLContext = nullptr;
    ShaderTypes mSupportedShaderTypes = NoShaders;
    ShaderType mShaderType = NoShaders;
    QColor mBackgroundColor{Qt::black};
    Qt::AspectRatioMode mAspectRatioMode = Qt::KeepAspectRatio;
    QVideoFrame::PixelFormat mPixelFormat = QVideoFrame::Format_Invalid;
    QSize mFrameSize{-1, -1};
    QRect mViewport;
    bool mColorsChanged = true;
    bool mReady = false;
    qint64 mLastStartTime = -1;
    bool mLastFrameInvalid = false;
};

} // namespace renderlib

Q_DECLARE_OPERATORS_FOR_FLAGS(renderlib::CustomPainterVideoSurface::ShaderTypes)
