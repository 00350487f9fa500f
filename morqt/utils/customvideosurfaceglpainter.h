#pragma once

#include <QMatrix4x4>
#include <QOpenGLFunctions>

#include <vector>

#include "customvideosurfacepainter.h"

class QOpenGLContext;

namespace renderlib {

// The OpenGL ES 2.0 base of the GL painters: texture tables per pixel format,
// texture upload, the YUV to RGB colour matrix and pixmap-handle frames.
class CustomVideoSurfaceGLPainter : public CustomVideoSurfacePainter {
public:
    explicit CustomVideoSurfaceGLPainter(QOpenGLContext* context);
    ~CustomVideoSurfaceGLPainter() override;

    QList<QVideoFrame::PixelFormat> supportedPixelFormats(QAbstractVideoBuffer::HandleType handleType) const override;
    bool isFormatSupported(const QVideoSurfaceFormat& format) const override;

    QAbstractVideoSurface::Error start(const QVideoSurfaceFormat& format) override = 0;
    void stop() override;

    QAbstractVideoSurface::Error setCurrentFrame(const QVideoFrame& frame) override;
    QAbstractVideoSurface::Error paint(const QRectF& target, QPainter* painter, const QRectF& source) override;

    QColor backgroundColor() const override { return mBackgroundColor; }
    void setBackgroundColor(const QColor& color) override { mBackgroundColor = color; }
    Qt::AspectRatioMode aspectRatioMode() const override { return mAspectRatioMode; }
    void setAspectRatioMode(Qt::AspectRatioMode mode) override { mAspectRatioMode = mode; }

    void updateColors() override;
    void viewportDestroyed() override;

    // The texture table of the started format, for callers that check it.
    int textureCount() const { return mTextureCount; }
    int textureWidth(int i) const { return mTextureWidths[i]; }
    int textureHeight(int i) const { return mTextureHeights[i]; }

protected:
    void initRgbTextureInfo(GLenum internalFormat, GLenum format, GLenum type, const QSize& size);
    void initYuv420PTextureInfo(const QSize& size);
    void initNv12TextureInfo(const QSize& size);
    void initYuvTextureInfo(const QSize& size, int textures, GLenum chromaFormat);

    QOpenGLFunctions mGL;
    QList<QVideoFrame::PixelFormat> mImagePixelFormats;
    QList<QVideoFrame::PixelFormat> mGLTexturePixelFormats;
    QMatrix4x4 mColorMatrix;
    QVideoFrame mFrame;
    QColor mBackgroundColor{Qt::black};
    Qt::AspectRatioMode mAspectRatioMode = Qt::KeepAspectRatio;
    QOpenGLContext* mContext;
    QAbstractVideoBuffer::HandleType mHandleType = QAbstractVideoBuffer::NoHandle;
    QVideoSurfaceFormat::Direction mScanLineDirection = QVideoSurfaceFormat::TopToBottom;
    bool mMirrored = false;
    QVideoSurfaceFormat::YCbCrColorSpace mColorSpace = QVideoSurfaceFormat::YCbCr_BT601;
    int mTextureCount = 0;
    GLenum mTextureFormats[3] = {};
    GLenum mTextureInternalFormats[3] = {};
    GLenum mTextureTypes[3] = {};
    GLuint mTextureIds[3] = {};
    int mTextureWidths[3] = {};
    int mTextureHeights[3] = {};
    bool mYuv = false;
    bool mTexturesAllocated = false;

private:
    void uploadTexture(int i, const uchar* bits, int stride, int dataWidth);

    // Texels of plane i that carry picture, per row; the rest of a texture
    // row is padding up to the table width.
    int mDataWidths[3] = {};
    bool mHasUnpackRowLength = false;
    std::vector<uchar> mRepackBuffer;
};

} // namespace renderlib
