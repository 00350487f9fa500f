#pragma once

#include <QOpenGLShaderProgram>
#include <QSize>

#include "customvideosurfaceglpainter.h"

namespace renderlib {

// Draws frames as one textured quad through a GLSL program: the painter the
// appliance uses. Shaders compile on OpenGL ES 2.0 and on desktop GL.
class CustomVideoSurfaceGlslPainter : public CustomVideoSurfaceGLPainter {
public:
    explicit CustomVideoSurfaceGlslPainter(QOpenGLContext* context);
    ~CustomVideoSurfaceGlslPainter() override;

    QAbstractVideoSurface::Error start(const QVideoSurfaceFormat& format) override;
    void stop() override;
    QAbstractVideoSurface::Error paint(const QRectF& target, QPainter* painter, const QRectF& source) override;

private:
    QOpenGLShaderProgram mProgram;
    QSize mFrameSize{-1, -1};
};

} // namespace renderlib
