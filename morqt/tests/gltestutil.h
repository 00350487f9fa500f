// Helpers of the painting tests: a GL context on an offscreen surface,
// painting into a framebuffer object and reading it back, frames over plain
// bytes or over planes with strides of the test's choosing, and the ffmpeg CLI.
#pragma once

#include <QAbstractPlanarVideoBuffer>
#include <QByteArray>
#include <QImage>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFramebufferObject>
#include <QOpenGLPaintDevice>
#include <QPainter>
#include <QProcess>
#include <QVideoFrame>

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <vector>

namespace gltest {

class OffscreenGL {
public:
    bool create()
    {
        surface.create();
        return context.create() && context.makeCurrent(&surface);
    }
    void makeCurrent() { context.makeCurrent(&surface); }

    QOffscreenSurface surface;
    QOpenGLContext context;
};

// Paints with fn into a framebuffer object of the given size and reads it back as RGB888.
template <typename Paint>
QImage render(OffscreenGL& gl, const QSize& size, Paint&& fn)
{
    gl.makeCurrent();
    QOpenGLFramebufferObjectFormat format;
    format.setAttachment(QOpenGLFramebufferObject::CombinedDepthStencil);
    QOpenGLFramebufferObject fbo(size, format);
    fbo.bind();
    {
        QOpenGLPaintDevice device(size);
        QPainter painter(&device);
        fn(painter);
    }
    QImage image = fbo.toImage();
    fbo.release();
    return image.convertToFormat(QImage::Format_RGB888);
}

// A frame over a copy of tightly packed bytes, planes as Qt lays them out.
inline QVideoFrame frameFromBytes(const QByteArray& bytes, const QSize& size, int bytesPerLine,
                                  QVideoFrame::PixelFormat format, qint64 startTime = -1)
{
    QVideoFrame frame(bytes.size(), size, bytesPerLine, format);
    frame.map(QAbstractVideoBuffer::WriteOnly);
    std::memcpy(frame.bits(), bytes.constData(), size_t(bytes.size()));
    frame.unmap();
    frame.setStartTime(startTime);
    return frame;
}

// Planes with strides of the test's choosing; counts its mappings.
class PlanarBuffer : public QAbstractPlanarVideoBuffer {
public:
    PlanarBuffer(std::vector<QByteArray> planes, std::vector<int> strides, std::atomic<int>* maps = nullptr)
        : QAbstractPlanarVideoBuffer(NoHandle), mPlanes(std::move(planes)), mStrides(std::move(strides)), mMaps(maps)
    {
    }
    MapMode mapMode() const override { return mMode; }
    int map(MapMode mode, int* numBytes, int bytesPerLine[4], uchar* data[4]) override
    {
        if (mMaps)
            ++*mMaps;
        mMode = mode;
        int total = 0;
        for (size_t i = 0; i < mPlanes.size(); i++) {
            data[i] = reinterpret_cast<uchar*>(mPlanes[i].data());
            bytesPerLine[i] = mStrides[i];
            total += mPlanes[i].size();
        }
        if (numBytes)
            *numBytes = total;
        return int(mPlanes.size());
    }
    void unmap() override { mMode = NotMapped; }

private:
    std::vector<QByteArray> mPlanes;
    std::vector<int> mStrides;
    std::atomic<int>* mMaps;
    MapMode mMode = NotMapped;
};

// Copies rows of rowBytes from a tight plane into rows of stride bytes (padding 0x5a).
inline QByteArray padRows(const char* plane, int rowBytes, int rows, int stride)
{
    QByteArray out(stride * rows, char(0x5a));
    for (int y = 0; y < rows; y++)
        std::memcpy(out.data() + y * stride, plane + y * rowBytes, size_t(rowBytes));
    return out;
}

// Mean absolute difference per channel of two RGB888 images of one size.
inline double meanAbsDiff(const QImage& a, const QImage& b)
{
    EXPECT_EQ(a.size(), b.size());
    if (a.size() != b.size())
        return 1e9;
    double sum = 0;
    for (int y = 0; y < a.height(); y++) {
        const uchar* pa = a.constScanLine(y);
        const uchar* pb = b.constScanLine(y);
        for (int x = 0; x < a.width() * 3; x++)
            sum += std::abs(int(pa[x]) - int(pb[x]));
    }
    return sum / (double(a.width()) * a.height() * 3);
}

inline QImage imageFromRgb24(const QByteArray& bytes, const QSize& size)
{
    return QImage(reinterpret_cast<const uchar*>(bytes.constData()), size.width(), size.height(), size.width() * 3,
                  QImage::Format_RGB888)
        .copy();
}

#ifdef FFMPEG
// Runs the ffmpeg CLI quietly; true when it succeeded.
inline bool ffmpeg(const QStringList& args)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.start(QStringLiteral(FFMPEG), QStringList{"-nostdin", "-loglevel", "error", "-y"} + args);
    return process.waitForFinished(60000) && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}
#endif

inline QColor pixel(const QImage& image, int x, int y)
{
    return QColor(image.pixel(x, y));
}

// Whether two colours differ by at most tolerance in every channel.
inline bool near(const QColor& a, const QColor& b, int tolerance)
{
    return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
           std::abs(a.blue() - b.blue()) <= tolerance;
}

} // namespace gltest
