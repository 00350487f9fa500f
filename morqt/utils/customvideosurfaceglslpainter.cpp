/*
 * Draws frames with a shader program chosen by pixel format, using the texture tables and uploads
 * of its base class. start() fills the table, builds the program and, for frames in memory,
 * generates texture names; setCurrentFrame() of the base class fills those textures, paint() draws
 * them as one quad, and stop() deletes them. A new start() overwrites the names without deleting
 * the old ones, so stop() has to run in between. The colour matrix is not computed in start()
 * either: updateColors() has to follow it before the first paint().
 */
#include "customvideosurfaceglslpainter.h"

#include <QDebug>
#include <QOpenGLContext>
#include <QPainter>

#include <utility>

namespace renderlib {

namespace {

// GLSL ES 1.00; on desktop GL Qt defines the precision qualifiers away.
const char* const vertexShaderSource = R"(
attribute highp vec4 vertexCoordArray;
attribute highp vec2 textureCoordArray;
varying highp vec2 textureCoord;
void main(void)
{
    gl_Position = vertexCoordArray;
    textureCoord = textureCoordArray;
}
)";

// 32-bit RGB frames lie in memory as B, G, R, A and are uploaded as RGBA.
const char* const rgbOpaqueShaderSource = R"(
uniform sampler2D texRgb;
uniform mediump mat4 colorMatrix;
varying highp vec2 textureCoord;
void main(void)
{
    mediump vec4 color = vec4(texture2D(texRgb, textureCoord.st).bgr, 1.0);
    gl_FragColor = colorMatrix * color;
}
)";

// The matrix works on the colour with a fourth value of 1, and the frame's own alpha is put back
// afterwards, so the matrix cannot change the transparency.
const char* const rgbAlphaShaderSource = R"(
uniform sampler2D texRgb;
uniform mediump mat4 colorMatrix;
varying highp vec2 textureCoord;
void main(void)
{
    mediump vec4 texel = texture2D(texRgb, textureCoord.st);
    mediump vec4 color = colorMatrix * vec4(texel.bgr, 1.0);
    gl_FragColor = vec4(color.rgb, texel.a);
}
)";

// Texture rows may be wider than the picture (widths are rounded up to a
// multiple of 4); texScale maps the frame fraction onto the picture's own
// texels of the luma (x) and the chroma (y) textures, so the padding is never shown.
#define YUV_TEXTURE_COORDINATES                                                                                        \
    "uniform highp vec2 texScale;\n"                                                                                   \
    "varying highp vec2 textureCoord;\n"                                                                               \
    "highp vec2 lumaCoord() { return vec2(textureCoord.s * texScale.x, textureCoord.t); }\n"                           \
    "highp vec2 chromaCoord() { return vec2(textureCoord.s * texScale.y, textureCoord.t); }\n"

// A luminance texture returns its value in red, green and blue alike, so .r reads each plane. The
// 1.0 after Y, U and V lets the matrix's fourth column add its offsets.
const char* const yuvPlanarShaderSource = YUV_TEXTURE_COORDINATES R"(
uniform sampler2D texY;
uniform sampler2D texU;
uniform sampler2D texV;
uniform mediump mat4 colorMatrix;
void main(void)
{
    mediump vec4 color = vec4(texture2D(texY, lumaCoord()).r,
                              texture2D(texU, chromaCoord()).r,
                              texture2D(texV, chromaCoord()).r,
                              1.0);
    gl_FragColor = colorMatrix * color;
}
)";

// The interleaved chroma texture carries U as luminance and V as alpha.
const char* const nv12ShaderSource = YUV_TEXTURE_COORDINATES R"(
uniform sampler2D texY;
uniform sampler2D texU;
uniform mediump mat4 colorMatrix;
void main(void)
{
    mediump vec4 chroma = texture2D(texU, chromaCoord());
    mediump vec4 color = vec4(texture2D(texY, lumaCoord()).r, chroma.r, chroma.a, 1.0);
    gl_FragColor = colorMatrix * color;
}
)";

} // namespace

CustomVideoSurfaceGlslPainter::CustomVideoSurfaceGlslPainter(QOpenGLContext* context)
    : CustomVideoSurfaceGLPainter(context)
{
}

CustomVideoSurfaceGlslPainter::~CustomVideoSurfaceGlslPainter() = default;

QAbstractVideoSurface::Error CustomVideoSurfaceGlslPainter::start(const QVideoSurfaceFormat& format)
{
    if (!mContext)
        return QAbstractVideoSurface::ResourceError;
    mContext->makeCurrent(mContext->surface());

    const char* fragmentShader = nullptr;
    const QSize size = format.frameSize();
    switch (format.handleType()) {
    case QAbstractVideoBuffer::QPixmapHandle:
        // Pixmaps are drawn by QPainter, so neither a program nor textures are set up for them.
        mHandleType = format.handleType();
        return QAbstractVideoSurface::NoError;
    case QAbstractVideoBuffer::GLTextureHandle:
        if (format.pixelFormat() != QVideoFrame::Format_ARGB32 && format.pixelFormat() != QVideoFrame::Format_RGB32) {
            mTexturesAllocated = false;
            return QAbstractVideoSurface::UnsupportedFormatError;
        }
        // The texture comes ready with each frame, so no sizes are recorded: paint() reads the
        // texture widths for YUV only. The opaque shader ignores the texture's alpha, for ARGB32
        // as well.
        mYuv = false;
        mTextureCount = 1;
        fragmentShader = rgbOpaqueShaderSource;
        break;
    case QAbstractVideoBuffer::NoHandle:
        switch (format.pixelFormat()) {
        case QVideoFrame::Format_ARGB32:
            initRgbTextureInfo(GL_RGBA, GL_RGBA, GL_UNSIGNED_BYTE, size);
            fragmentShader = rgbAlphaShaderSource;
            break;
        case QVideoFrame::Format_RGB32:
            initRgbTextureInfo(GL_RGBA, GL_RGBA, GL_UNSIGNED_BYTE, size);
            fragmentShader = rgbOpaqueShaderSource;
            break;
        case QVideoFrame::Format_YUV420P:
            initYuv420PTextureInfo(size);
            mGL.glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
            fragmentShader = yuvPlanarShaderSource;
            break;
        case QVideoFrame::Format_NV12:
            initNv12TextureInfo(size);
            mGL.glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
            fragmentShader = nv12ShaderSource;
            break;
        default:
            mTexturesAllocated = false;
            return QAbstractVideoSurface::UnsupportedFormatError;
        }
        break;
    default:
        mTexturesAllocated = false;
        return QAbstractVideoSurface::UnsupportedFormatError;
    }

    // The new format may need another fragment shader, and two of them with a main() each would
    // not link.
    mProgram.removeAllShaders();
    if (!mProgram.addShaderFromSourceCode(QOpenGLShader::Vertex, vertexShaderSource)) {
        qWarning("CustomVideoSurfaceGlslPainter: Vertex shader compile error %s", qPrintable(mProgram.log()));
        mTexturesAllocated = false;
        return QAbstractVideoSurface::ResourceError;
    }
    if (!mProgram.addShaderFromSourceCode(QOpenGLShader::Fragment, fragmentShader)) {
        qWarning("CustomVideoSurfaceGlslPainter: Shader compile error %s", qPrintable(mProgram.log()));
        mProgram.removeAllShaders();
        return QAbstractVideoSurface::ResourceError;
    }
    if (!mProgram.link()) {
        qWarning("CustomVideoSurfaceGlslPainter: Shader link error %s", qPrintable(mProgram.log()));
        mProgram.removeAllShaders();
        return QAbstractVideoSurface::ResourceError;
    }

    mHandleType = format.handleType();
    mScanLineDirection = format.scanLineDirection();
    mMirrored = format.property("mirrored").toBool();
    mFrameSize = size;
    mColorSpace = format.yCbCrColorSpace();
    // Frames with a texture handle bring their own names, which setCurrentFrame() stores in the
    // first entry.
    if (mHandleType == QAbstractVideoBuffer::NoHandle)
        mGL.glGenTextures(mTextureCount, mTextureIds);
    // Fresh names have no storage yet, so the next upload has to allocate it.
    mTexturesAllocated = false;
    return QAbstractVideoSurface::NoError;
}

void CustomVideoSurfaceGlslPainter::stop()
{
    // Names taken from frames with a texture handle belong to whoever made those textures and are
    // not deleted. After viewportDestroyed() there is no context to make current, and just the
    // painter's own state is reset.
    if (mContext) {
        mContext->makeCurrent(mContext->surface());
        if (mHandleType != QAbstractVideoBuffer::GLTextureHandle && mTextureCount > 0)
            mGL.glDeleteTextures(mTextureCount, mTextureIds);
    }
    for (GLuint& id : mTextureIds)
        id = 0;
    mProgram.removeAllShaders();
    mTextureCount = 0;
    mTexturesAllocated = false;
    mHandleType = QAbstractVideoBuffer::NoHandle;
    CustomVideoSurfaceGLPainter::stop();
}

QAbstractVideoSurface::Error CustomVideoSurfaceGlslPainter::paint(const QRectF& target, QPainter* painter,
                                                                  const QRectF& source)
{
    if (!mFrame.isValid()) {
        painter->fillRect(target, mBackgroundColor);
        return QAbstractVideoSurface::NoError;
    }
    // Handed on before any GL state is touched, as the base class draws pixmaps with QPainter.
    if (mFrame.handleType() != QAbstractVideoBuffer::NoHandle &&
        mFrame.handleType() != QAbstractVideoBuffer::GLTextureHandle)
        return CustomVideoSurfaceGLPainter::paint(target, painter, source);

    // Read before beginNativePainting(), which may leave both tests off. They are turned on again
    // after the clear, so that the painter's clip still holds for the quad.
    const bool stencilTest = mGL.glIsEnabled(GL_STENCIL_TEST);
    const bool scissorTest = mGL.glIsEnabled(GL_SCISSOR_TEST);
    painter->beginNativePainting();

    // When the aspect ratio is ignored the picture covers the whole viewport, so no bars in the
    // background colour are needed.
    if (mAspectRatioMode != Qt::IgnoreAspectRatio)
        mGL.glClearColor(float(mBackgroundColor.redF()), float(mBackgroundColor.greenF()),
                         float(mBackgroundColor.blueF()), float(mBackgroundColor.alphaF()));
    mGL.glClear(GL_COLOR_BUFFER_BIT | GL_STENCIL_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    if (stencilTest)
        mGL.glEnable(GL_STENCIL_TEST);
    if (scissorTest)
        mGL.glEnable(GL_SCISSOR_TEST);

    // GL counts viewport rows from the bottom of the device; for a target
    // that covers the device this is the target itself.
    const int deviceHeight = painter->device() ? painter->device()->height() : int(target.bottom());
    const int vx = int(target.x());
    const int vy = int(target.y());
    const int vw = int(target.width());
    const int vh = int(target.height());
    // On a device 600 high, a target at y = 100 with height 200 starts at row 600 - 100 - 200 =
    // 300 from the bottom.
    mGL.glViewport(vx, deviceHeight - vy - vh, vw, vh);

    const float W = float(target.width());
    const float H = float(target.height());
    float x = 0, y = 0, w = W, h = H;
    // Fits the frame into the target and centres it, leaving bars. A 1920x1080 frame in an 800x600
    // target has ratio 1.78 against 1.33, so it takes the full width, its height becomes 450 and y
    // is 75. In GL's range of -1 to 1 that gives bottom = 2 * 75 / 600 - 1 = -0.75 and top = 0.75.
    if (mAspectRatioMode != Qt::IgnoreAspectRatio) {
        const float ratio = float(mFrameSize.width()) / float(mFrameSize.height());
        if (ratio > W / H) {
            w = W;
            h = float(qRound(W / ratio));
            y = (H - h) * 0.5f;
        } else {
            h = H;
            w = float(qRound(ratio * H));
            x = (W - w) * 0.5f;
        }
    }
    const GLfloat left = 2 * x / W - 1;
    const GLfloat right = 2 * (x + w) / W - 1;
    const GLfloat bottom = 2 * y / H - 1;
    const GLfloat top = 2 * (y + h) / H - 1;
    const GLfloat vertices[] = {left, bottom, right, bottom, left, top, right, top};

    const float fw = float(mFrameSize.width());
    const float fh = float(mFrameSize.height());
    // Here source is in frame pixels: in a frame 1920 wide, x = 480 with width 960 becomes 0.25 to
    // 0.75. Swapping the ends mirrors the picture without moving the quad.
    GLfloat sLeft = float(source.x()) / fw;
    GLfloat sRight = float(source.x() + source.width()) / fw;
    if (mMirrored)
        std::swap(sLeft, sRight);
    // The first row uploaded lies at t = 0, so a top-to-bottom frame needs t = 0 at the quad's
    // upper edge. For frames stored bottom row first the two are swapped.
    GLfloat tBottom = float(source.y() + source.height()) / fh;
    GLfloat tTop = float(source.y()) / fh;
    if (mScanLineDirection == QVideoSurfaceFormat::BottomToTop)
        std::swap(tBottom, tTop);
    const GLfloat textureCoords[] = {sLeft, tBottom, sRight, tBottom, sLeft, tTop, sRight, tTop};

    mProgram.bind();
    // The vertex arrays are client memory: no buffer object may be bound.
    mGL.glBindBuffer(GL_ARRAY_BUFFER, 0);
    mProgram.enableAttributeArray("vertexCoordArray");
    mProgram.enableAttributeArray("textureCoordArray");
    mProgram.setAttributeArray("vertexCoordArray", vertices, 2);
    mProgram.setAttributeArray("textureCoordArray", textureCoords, 2);

    // Texture unit i holds plane i, which is what the sampler numbers set below rely on.
    for (int i = 0; i < mTextureCount; i++) {
        mGL.glActiveTexture(GLenum(GL_TEXTURE0 + i));
        mGL.glBindTexture(GL_TEXTURE_2D, mTextureIds[i]);
    }
    if (mYuv) {
        mProgram.setUniformValue("texY", 0);
        mProgram.setUniformValue("texU", 1);
        // The NV12 program has two textures and no texV, as V comes from the alpha of texU.
        if (mTextureCount == 3)
            mProgram.setUniformValue("texV", 2);
        // Luma and chroma are padded by different shares, so each needs its own factor: a 1362
        // pixel wide frame gives 1362 / 1364 = 0.9985 for luma and 681 / 684 = 0.9956 for chroma.
        mProgram.setUniformValue("texScale", fw / float(mTextureWidths[0]), fw * 0.5f / float(mTextureWidths[1]));
    } else {
        mProgram.setUniformValue("texRgb", 0);
    }
    mProgram.setUniformValue("colorMatrix", mColorMatrix);

    // The vertex and texture coordinates are read during this call, so both local arrays must
    // still exist. The corners run bottom left, bottom right, top left, top right, which a strip
    // turns into two triangles.
    mGL.glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);

    mProgram.disableAttributeArray("vertexCoordArray");
    mProgram.disableAttributeArray("textureCoordArray");
    // Binding acts on the active unit, so unit 0 is selected again for later code, such as the
    // next frame's upload.
    mGL.glActiveTexture(GL_TEXTURE0);
    mProgram.release();
    painter->endNativePainting();
    return QAbstractVideoSurface::NoError;
}

} // namespace renderlib
