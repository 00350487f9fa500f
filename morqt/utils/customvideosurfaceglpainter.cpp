/*
 * Turns video frames in memory into GL textures for a derived painter to draw. The derived start()
 * fills a table through the init functions: number of planes, texture sizes and formats, and
 * picture width per row. setCurrentFrame() then maps a frame, checks its planes against that table
 * and uploads them one by one, while updateColors() builds the matrix that takes sampled values to
 * RGB. The table, the handle type and the texture names are taken as given here, so start() has to
 * come first. The only frames painted by this class itself are pixmaps.
 */
#include "customvideosurfaceglpainter.h"

#include <QDebug>
#include <QOpenGLContext>
#include <QPainter>

#include <algorithm>
#include <cstring>

#ifndef GL_UNPACK_ROW_LENGTH
#define GL_UNPACK_ROW_LENGTH 0x0CF2
#endif

namespace renderlib {

namespace {

// Adding 3 and clearing the two low bits takes 1362 to 1364; multiples of 4, and 0, stay as they
// are.
int roundUp4(int value)
{
    return (value + 3) & ~3;
}

// Counts one byte per channel, which fits the GL_UNSIGNED_BYTE tables. GL_LUMINANCE takes the
// default; a wider format needs a case of its own.
int bytesPerTexel(GLenum format)
{
    switch (format) {
    case GL_RGBA:
        return 4;
    case GL_LUMINANCE_ALPHA:
        return 2;
    default:
        return 1;
    }
}

} // namespace

CustomVideoSurfaceGLPainter::CustomVideoSurfaceGLPainter(QOpenGLContext* context)
    : mGL(context),
      mImagePixelFormats{QVideoFrame::Format_RGB32, QVideoFrame::Format_ARGB32, QVideoFrame::Format_YUV420P,
                         QVideoFrame::Format_NV12},
      mGLTexturePixelFormats{QVideoFrame::Format_RGB32, QVideoFrame::Format_ARGB32},
      mContext(context)
{
    // Desktop GL and ES 3 read strided rows themselves; plain ES 2 needs the extension.
    if (context)
        mHasUnpackRowLength = !context->isOpenGLES() || context->format().majorVersion() >= 3 ||
                              context->hasExtension(QByteArrayLiteral("GL_EXT_unpack_subimage"));
}

CustomVideoSurfaceGLPainter::~CustomVideoSurfaceGLPainter() = default;

QList<QVideoFrame::PixelFormat>
CustomVideoSurfaceGLPainter::supportedPixelFormats(QAbstractVideoBuffer::HandleType handleType) const
{
    switch (handleType) {
    case QAbstractVideoBuffer::NoHandle:
        return mImagePixelFormats;
    case QAbstractVideoBuffer::GLTextureHandle:
    case QAbstractVideoBuffer::QPixmapHandle:
        return mGLTexturePixelFormats;
    default:
        return {};
    }
}

bool CustomVideoSurfaceGLPainter::isFormatSupported(const QVideoSurfaceFormat& format) const
{
    const QSize size = format.frameSize();
    if (size.width() < 1 || size.height() < 1)
        return false;
    return supportedPixelFormats(format.handleType()).contains(format.pixelFormat());
}

void CustomVideoSurfaceGLPainter::stop()
{
    mFrame = QVideoFrame();
}

void CustomVideoSurfaceGLPainter::viewportDestroyed()
{
    // With no context, start() of the GLSL painter and uploads in setCurrentFrame() return
    // ResourceError, and stop() makes no GL calls.
    mContext = nullptr;
}

void CustomVideoSurfaceGLPainter::updateColors()
{
    // RGB frames keep the identity, so their shaders can apply the matrix too. The result depends
    // on mYuv and mColorSpace, which start() sets, so this has to run after it.
    mColorMatrix.setToIdentity();
    if (!mYuv)
        return;
    switch (mColorSpace) {
    case QVideoSurfaceFormat::YCbCr_BT709:
    case QVideoSurfaceFormat::YCbCr_xvYCC709:
        // Limited-range BT.709: green takes 0.213 of U and 0.534 of V, and
        // red's offset is -(1.164 * 16 + 1.793 * 128) / 255.
        mColorMatrix = QMatrix4x4(1.164f, 0.000f, 1.793f, -0.9695f,
                                  1.164f, -0.213f, -0.534f, 0.3007f,
                                  1.164f, 2.115f, 0.000f, -1.1302f,
                                  0.0f, 0.0f, 0.0f, 1.0f);
        break;
    case QVideoSurfaceFormat::YCbCr_JPEG:
        // Full-range luma needs no offset, and chroma is centred on 0.5, so each offset is half
        // the chroma factors with the sign turned: red 1.402 / 2 = 0.701, green (0.344 + 0.714) /
        // 2 = 0.529.
        mColorMatrix = QMatrix4x4(1.0f, 0.000f, 1.402f, -0.701f,
                                  1.0f, -0.344f, -0.714f, 0.529f,
                                  1.0f, 1.772f, 0.000f, -0.886f,
                                  0.0f, 0.0f, 0.0f, 1.0f);
        break;
    default:
        // Limited-range BT.601, also used when the colour space is undefined. Black, with Y = 16
        // and U = V = 128, gives red 1.164 * 0.0627 + 1.596 * 0.502 - 0.8708, which is about
        // 0.003.
        mColorMatrix = QMatrix4x4(1.164f, 0.000f, 1.596f, -0.8708f,
                                  1.164f, -0.392f, -0.813f, 0.5296f,
                                  1.164f, 2.017f, 0.000f, -1.081f,
                                  0.0f, 0.0f, 0.0f, 1.0f);
        break;
    }
}

void CustomVideoSurfaceGLPainter::initRgbTextureInfo(GLenum internalFormat, GLenum format, GLenum type,
                                                      const QSize& size)
{
    mYuv = false;
    mTextureCount = 1;
    mTextureInternalFormats[0] = internalFormat;
    mTextureFormats[0] = format;
    mTextureTypes[0] = type;
    mTextureWidths[0] = size.width();
    mTextureHeights[0] = size.height();
    mDataWidths[0] = size.width();
}

// Luma at the rounded width, chroma planes at half of it: planar 4:2:0 has
// two luminance chroma planes, NV12 one with U as luminance and V as alpha.
void CustomVideoSurfaceGLPainter::initYuvTextureInfo(const QSize& size, int textures, GLenum chromaFormat)
{
    const int w = size.width();
    const int h = size.height();
    mYuv = true;
    mTextureCount = textures;
    for (int i = 0; i < textures; i++) {
        const bool luma = i == 0;
        // A 1362 pixel wide frame gets a luma texture of 1364 texels holding 1362 of picture, and
        // chroma textures of 684 holding 681. Heights are not rounded, so there are no padding
        // rows.
        mTextureWidths[i] = roundUp4(luma ? w : w / 2);
        mTextureHeights[i] = luma ? h : h / 2;
        mDataWidths[i] = luma ? w : (w + 1) / 2;
        mTextureInternalFormats[i] = mTextureFormats[i] = luma ? GLenum(GL_LUMINANCE) : chromaFormat;
        mTextureTypes[i] = GL_UNSIGNED_BYTE;
    }
}

void CustomVideoSurfaceGLPainter::initYuv420PTextureInfo(const QSize& size)
{
    initYuvTextureInfo(size, 3, GL_LUMINANCE);
}

void CustomVideoSurfaceGLPainter::initNv12TextureInfo(const QSize& size)
{
    initYuvTextureInfo(size, 2, GL_LUMINANCE_ALPHA);
}

// Uploads plane i. Rows are handed to GL as they lie when their stride is the
// texture row; otherwise GL is told the stride, or the rows are repacked (and
// padded with their last texel up to the texture width), so a stride that is
// not the table width never shears the picture or reads past the plane.
void CustomVideoSurfaceGLPainter::uploadTexture(int i, const uchar* bits, int stride, int dataWidth)
{
    const int width = mTextureWidths[i];
    const int height = mTextureHeights[i];
    const int texel = bytesPerTexel(mTextureFormats[i]);
    const int rowBytes = width * texel;
    const uchar* pixels = bits;
    bool rowLength = false;

    // A dataWidth below the texture width means that each row ends in bytes that are not picture.
    // Such a plane is repacked even if its stride fits, or linear filtering would blend those
    // bytes into the right edge.
    if (dataWidth >= width && stride == rowBytes) {
        // As the table expects: rows of exactly the texture width.
    } else if (dataWidth >= width && stride > rowBytes && stride % texel == 0 && mHasUnpackRowLength) {
        // The row length counts texels, not bytes: an NV12 chroma stride of 2048 bytes is 1024
        // texels.
        mGL.glPixelStorei(GL_UNPACK_ROW_LENGTH, stride / texel);
        rowLength = true;
    } else {
        // The smallest of the three keeps each copy inside the source row, the picture and the
        // texture row. With stride 1408, 1362 picture bytes and a texture row of 1364, 1362 bytes
        // are copied and the last one is repeated twice.
        const int copyBytes = std::min({stride, dataWidth * texel, rowBytes});
        mRepackBuffer.resize(size_t(rowBytes) * size_t(height));
        for (int y = 0; y < height; y++) {
            uchar* row = mRepackBuffer.data() + size_t(y) * rowBytes;
            std::memcpy(row, bits + size_t(y) * size_t(stride), size_t(copyBytes));
            const int copied = copyBytes / texel;
            for (int x = copied; x < width; x++) {
                if (copied > 0)
                    std::memcpy(row + size_t(x) * texel, row + size_t(copied - 1) * texel, size_t(texel));
                else
                    std::memset(row + size_t(x) * texel, 0, size_t(texel));
            }
        }
        pixels = mRepackBuffer.data();
    }

    mGL.glBindTexture(GL_TEXTURE_2D, mTextureIds[i]);
    // The flag is set only after all planes of a frame are uploaded, so the first frame after
    // start() allocates every texture. Later frames overwrite that storage, which works because
    // the table is fixed until the next start().
    if (mTexturesAllocated) {
        mGL.glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, width, height, mTextureFormats[i], mTextureTypes[i], pixels);
    } else {
        while (mGL.glGetError() != GL_NO_ERROR) {
            // errors of earlier calls are not this upload's
        }
        mGL.glTexImage2D(GL_TEXTURE_2D, 0, GLint(mTextureInternalFormats[i]), width, height, 0, mTextureFormats[i],
                         mTextureTypes[i], pixels);
        const GLenum error = mGL.glGetError();
        if (error != GL_NO_ERROR)
            qWarning() << "glTexImage2D() error : " << error << "texture number : " << i
                       << "frame pixel format : " << mFrame.pixelFormat();
        // The default minifying filter needs mipmaps, which are not made here, and plain ES 2
        // needs clamped edges for sizes that are not powers of two. Without these settings such a
        // texture samples as black.
        mGL.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
        mGL.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
        mGL.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        mGL.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    }
    // The row length is context state and would skew the next upload, of another plane or by other
    // code.
    if (rowLength)
        mGL.glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
}

QAbstractVideoSurface::Error CustomVideoSurfaceGLPainter::setCurrentFrame(const QVideoFrame& frame)
{
    mFrame = frame;
    if (!mFrame.isValid())
        return QAbstractVideoSurface::NoError;

    // The picture is in a texture already, so its name is taken from the frame and nothing is
    // uploaded. mFrame holds on to the frame while that name is in use.
    if (mHandleType == QAbstractVideoBuffer::GLTextureHandle) {
        mTextureIds[0] = mFrame.handle().toUInt();
        mGL.glBindTexture(GL_TEXTURE_2D, mTextureIds[0]);
        mGL.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
        mGL.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
        mGL.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        mGL.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
        return QAbstractVideoSurface::NoError;
    }

    // A pixmap needs no upload, so failing to map one is no error: paint() draws it from the
    // frame.
    if (!mFrame.map(QAbstractVideoBuffer::ReadOnly))
        return mHandleType == QAbstractVideoBuffer::QPixmapHandle ? QAbstractVideoSurface::NoError
                                                                  : QAbstractVideoSurface::IncorrectFormatError;
    if (!mContext) {
        mFrame.unmap();
        return QAbstractVideoSurface::ResourceError;
    }
    // A buffer with fewer planes than the table would be read past its end.
    if (mFrame.planeCount() < mTextureCount) {
        mFrame.unmap();
        return QAbstractVideoSurface::IncorrectFormatError;
    }
    for (int i = 0; i < mTextureCount; i++) {
        if (!mFrame.bits(i) || mFrame.bytesPerLine(i) <= 0) {
            mFrame.unmap();
            return QAbstractVideoSurface::IncorrectFormatError;
        }
    }

    mContext->makeCurrent(mContext->surface());
    // With the default alignment of 4, GL would round a row length of 1370 one-byte texels up to
    // 1372 and each row would start further off. Rows of 4-byte RGB texels are aligned anyway.
    if (mYuv)
        mGL.glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    for (int i = 0; i < mTextureCount; i++)
        uploadTexture(i, mFrame.bits(i), mFrame.bytesPerLine(i), mDataWidths[i]);
    mFrame.unmap();
    mTexturesAllocated = true;
    return QAbstractVideoSurface::NoError;
}

QAbstractVideoSurface::Error CustomVideoSurfaceGLPainter::paint(const QRectF& target, QPainter* painter,
                                                                const QRectF& source)
{
    if (!mFrame.isValid()) {
        painter->fillRect(target, mBackgroundColor);
        return QAbstractVideoSurface::NoError;
    }
    if (mFrame.handleType() != QAbstractVideoBuffer::QPixmapHandle)
        return QAbstractVideoSurface::IncorrectFormatError;
    paintPixmapFrame(mFrame, target, painter, source);
    return QAbstractVideoSurface::NoError;
}

} // namespace renderlib
