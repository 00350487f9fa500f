/*
 * Declares a view that keeps one image and three counters: updateImage feeds the first, and
 * paintEvent feeds the other two. The properties go through the same setters as the slots, so each
 * change also schedules a repaint.
 */
#pragma once

#include <QColor>
#include <QImage>
#include <QOpenGLWidget>
#include <QString>

#include "opsratecounter.h"

// The image view of ImageWidget on a QOpenGLWidget, with rate counters for
// received, painted and newly displayed images.
class ImageGLWidget : public QOpenGLWidget {
    Q_OBJECT
    Q_PROPERTY(QColor bgColor READ bgColor WRITE setBgColor)
    Q_PROPERTY(bool keepAspectRatio READ keepAspectRatio WRITE setKeepAspectRatio)
    Q_PROPERTY(QImage image READ image WRITE updateImage)
public:
    explicit ImageGLWidget(QWidget* parent = nullptr);

    QColor bgColor() const { return mBgColor; }
    bool keepAspectRatio() const { return mKeepAspectRatio; }
    QImage image() const { return mImage; }

    // Operations per second.
    double updateRate() const { return mUpdateRate.rate(); }
    double renderRate() const { return mRenderRate.rate(); }
    double displayRate() const { return mDisplayRate.rate(); }
    // The references point into the widget and must not be used after it is destroyed.
    const OpsRateCounter& updateCounter() const { return mUpdateRate; }
    const OpsRateCounter& renderCounter() const { return mRenderRate; }
    const OpsRateCounter& displayCounter() const { return mDisplayRate; }

public slots:
    void updateImage(QImage value);
    void setBgColor(QColor value);
    void setKeepAspectRatio(bool value);

protected:
    // The GL hooks stay empty because the drawing is done by QPainter in paintEvent.
    void initializeGL() override {}
    void resizeGL(int, int) override {}
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    QImage mImage;
    bool mKeepAspectRatio = true;
    QColor mBgColor{Qt::black};
    OpsRateCounter mUpdateRate{0.1, 1.0};
    OpsRateCounter mRenderRate{0.1, 1.0};
    OpsRateCounter mDisplayRate{0.1, 1.0};
    // The pts of the image at the last paint, empty if it had none; paintEvent compares against it
    // to recognise a newly displayed image.
    QString mLastPts;
};
