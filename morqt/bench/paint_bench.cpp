// Frames uploaded and painted per second by the GLSL painter into a
// framebuffer object, beside a plain glTexImage2D upload of the same planes
// in the same run. Not run by ctest; run it under xvfb-run:
//   xvfb-run -a build/morqt/morqt_paint_bench [seconds]
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFramebufferObject>
#include <QOpenGLFunctions>
#include <QOpenGLPaintDevice>
#include <QPainter>
#include <QVideoSurfaceFormat>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "customvideosurfaceglslpainter.h"

namespace {

// A YUV420P frame over one buffer of tight planes (each frame its own start time).
QVideoFrame makeFrame(const QSize& size, const QByteArray& bytes, qint64 startTime)
{
    // The line length equals the width, so rows carry no padding and the picture can be copied in
    // one block. The frame must be mapped before bits() gives a pointer to write to.
    QVideoFrame frame(bytes.size(), size, size.width(), QVideoFrame::Format_YUV420P);
    frame.map(QAbstractVideoBuffer::WriteOnly);
    memcpy(frame.bits(), bytes.constData(), size_t(bytes.size()));
    frame.unmap();
    frame.setStartTime(startTime);
    return frame;
}

QByteArray picture(const QSize& size)
{
    const int w = size.width(), h = size.height();
    // One full plane plus two of half width and half height: 1920x1080 needs 2073600 + 2 * 518400
    // = 3110400 bytes.
    QByteArray bytes(w * h + 2 * (w / 2) * (h / 2), 0);
    // The value depends on both position and row, so neighbouring bytes and rows differ, and every
    // run uses the same picture.
    for (int i = 0; i < bytes.size(); i++)
        bytes[i] = char((i * 7 + i / w) & 0xff);
    return bytes;
}

// Frames per second through the painter: upload and paint, or upload only.
double painterRate(QOpenGLContext& context, const QSize& size, const QByteArray& bytes, double seconds, bool paint)
{
    // Needs a current context, which main sets up. While it is bound, drawing lands in this buffer
    // and not in the offscreen surface.
    QOpenGLFramebufferObject fbo(size);
    fbo.bind();
    renderlib::CustomVideoSurfaceGlslPainter painter(&context);
    QVideoSurfaceFormat format(size, QVideoFrame::Format_YUV420P);
    format.setYCbCrColorSpace(QVideoSurfaceFormat::YCbCr_JPEG);
    if (painter.start(format) != QAbstractVideoSurface::NoError)
        return 0;
    painter.updateColors();
    // Built before the timer starts, so filling the frame is not part of the measured rate.
    const QVideoFrame frame = makeFrame(size, bytes, 0);
    QOpenGLPaintDevice device(size);
    QElapsedTimer timer;
    timer.start();
    int frames = 0;
    while (timer.elapsed() < seconds * 1000) {
        painter.setCurrentFrame(frame);
        if (paint) {
            // The QPainter ends with this block, so its drawing is issued before the glFinish
            // below.
            QPainter p(&device);
            painter.paint(QRectF(QPointF(0, 0), QSizeF(size)), &p, QRectF(QPointF(0, 0), QSizeF(size)));
        }
        // Waits until the GL has completed the work; otherwise the loop would count frames that
        // were merely queued.
        context.functions()->glFinish();
        frames++;
    }
    // Divides by the time really spent, since the last round usually runs past the requested
    // duration.
    const double rate = frames / (timer.nsecsElapsed() / 1e9);
    painter.stop();
    fbo.release();
    return rate;
}

// The baseline uploads the same three planes with no shader and no drawing, so it compares most
// directly with the painter's upload-only figure.
double plainUploadRate(QOpenGLContext& context, const QSize& size, const QByteArray& bytes, double seconds)
{
    QOpenGLFunctions* gl = context.functions();
    const int w = size.width(), h = size.height();
    const int widths[3] = {w, w / 2, w / 2};
    const int heights[3] = {h, h / 2, h / 2};
    // The planes lie one after another: for 1920x1080 the second starts at byte 2073600 and the
    // third at 2592000.
    const uchar* planes[3] = {reinterpret_cast<const uchar*>(bytes.constData()),
                              reinterpret_cast<const uchar*>(bytes.constData()) + w * h,
                              reinterpret_cast<const uchar*>(bytes.constData()) + w * h + (w / 2) * (h / 2)};
    GLuint textures[3];
    gl->glGenTextures(3, textures);
    // The default alignment of 4 would expect padded rows. At a width of 1366 the GL would step
    // 1368 bytes per row through tightly packed data, skewing the picture and reading past its
    // end.
    gl->glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    QElapsedTimer timer;
    timer.start();
    int frames = 0;
    while (timer.elapsed() < seconds * 1000) {
        for (int i = 0; i < 3; i++) {
            gl->glBindTexture(GL_TEXTURE_2D, textures[i]);
            gl->glTexImage2D(GL_TEXTURE_2D, 0, GL_LUMINANCE, widths[i], heights[i], 0, GL_LUMINANCE, GL_UNSIGNED_BYTE,
                             planes[i]);
        }
        gl->glFinish();
        frames++;
    }
    const double rate = frames / (timer.nsecsElapsed() / 1e9);
    gl->glDeleteTextures(3, textures);
    return rate;
}

} // namespace

int main(int argc, char** argv)
{
    QGuiApplication app(argc, argv);
    const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
    // Declared before the context, so it is destroyed after it. It must also be created before
    // makeCurrent can use it.
    QOffscreenSurface surface;
    surface.create();
    QOpenGLContext context;
    if (!context.create() || !context.makeCurrent(&surface)) {
        std::fprintf(stderr, "no GL context (run under xvfb-run)\n");
        return 1;
    }
    std::printf("GL: %s, %s\n", reinterpret_cast<const char*>(context.functions()->glGetString(GL_RENDERER)),
                reinterpret_cast<const char*>(context.functions()->glGetString(GL_VERSION)));
    std::printf("frames per second (ms per frame), YUV420P; 1366 wide rows are repacked\n");
    std::printf("%-11s %24s %24s %24s\n", "", "painter upload+paint", "painter upload", "plain glTexImage2D");
    // All measurements of one size share the same bytes and context, which keeps the columns
    // comparable. Neither 1366 nor its half, 683, is a multiple of four, unlike the widths of the
    // other sizes.
    for (const QSize size : {QSize(1920, 1080), QSize(3840, 2160), QSize(1366, 768)}) {
        const QByteArray bytes = picture(size);
        const double painted = painterRate(context, size, bytes, seconds, true);
        const double uploaded = painterRate(context, size, bytes, seconds, false);
        const double plain = plainUploadRate(context, size, bytes, seconds);
        std::printf("%4dx%-6d %14.1f (%6.2f ms) %14.1f (%6.2f ms) %14.1f (%6.2f ms)\n", size.width(), size.height(),
                    painted, 1000.0 / painted, uploaded, 1000.0 / uploaded, plain, 1000.0 / plain);
    }
    return 0;
}
