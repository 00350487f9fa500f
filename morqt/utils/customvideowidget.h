#pragma once

#include <QColor>
#include <QRectF>
#include <QVideoFrame>
#include <QWidget>

#include "customvideowidgetcontrolinterface.h"

namespace renderlib {

class CustomSubWidget;
class CustomVideoWidgetPrivate;

// The widget a program pushes QVideoFrames into (slot updateFrame). It
// paints them on its own native window with OpenGL, letterboxed in the
// background colour, with the registered overlays on top.
class CustomVideoWidget : public QWidget {
    Q_OBJECT
    Q_PROPERTY(Qt::AspectRatioMode aspectRatioMode READ aspectRatioMode WRITE setAspectRatioMode)
    Q_PROPERTY(QColor backgroundColor READ backgroundColor WRITE setBackgroundColor)
public:
    explicit CustomVideoWidget(QWidget* parent = nullptr);
    ~CustomVideoWidget() override;

    Qt::AspectRatioMode aspectRatioMode() const;
    QColor backgroundColor() const;
    QRectF viewport() const;
    bool mirrored() const;
    RenderError renderError() const;

    QPaintEngine* paintEngine() const override;
    QSize sizeHint() const override;

    // The overlay must live as long as this widget.
    void addCustomSubWidget(CustomSubWidget* subWidget);

signals:
    void renderErrorOccurred(renderlib::RenderError error);

public slots:
    void setAspectRatioMode(Qt::AspectRatioMode mode);
    void setBackgroundColor(QColor bgColor);
    // Viewport and mirroring take effect when the next format starts.
    void setViewport(QRectF viewport);
    void setMirrored(bool mirrored);
    void updateFrame(QVideoFrame frame);

protected:
    bool event(QEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void moveEvent(QMoveEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    CustomVideoWidgetPrivate* d;
};

} // namespace renderlib
