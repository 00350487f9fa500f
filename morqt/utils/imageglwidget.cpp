/*
 * Paints the latest image with QPainter on an OpenGL widget and measures rates on the way. The
 * setters only store a value and schedule a paint, so several updates can merge into one paint and
 * the rates can differ.
 */
#include "imageglwidget.h"

#include <QPainter>

#include "imagewidget.h"

ImageGLWidget::ImageGLWidget(QWidget* parent) : QOpenGLWidget(parent)
{
    setWindowFlags(windowFlags() | Qt::FramelessWindowHint);
    setAttribute(Qt::WA_OpaquePaintEvent);
}

void ImageGLWidget::updateImage(QImage value)
{
    if (mImage.isNull() && value.isNull())
        return;
    const QString oldPts = mImage.text(QStringLiteral("pts"));
    const QString newPts = value.text(QStringLiteral("pts"));
    // Equal non-empty pts marks a repeat. Images without pts cannot be compared and are taken, and
    // a null image after one with pts "5" is accepted and clears the view.
    if (!(oldPts.isEmpty() && newPts.isEmpty()) && oldPts == newPts)
        return;
    mImage = value;
    mUpdateRate.tick();
    update();
}

void ImageGLWidget::setBgColor(QColor value)
{
    mBgColor = value;
    update();
}

void ImageGLWidget::setKeepAspectRatio(bool value)
{
    mKeepAspectRatio = value;
    update();
}

void ImageGLWidget::resizeEvent(QResizeEvent* event)
{
    QOpenGLWidget::resizeEvent(event);
    update();
}

void ImageGLWidget::paintEvent(QPaintEvent*)
{
    const QString pts = mImage.text(QStringLiteral("pts"));
    // Without pts there is nothing to compare, so such a paint counts as a new display.
    if ((pts.isEmpty() && mLastPts.isEmpty()) || pts != mLastPts)
        mDisplayRate.tick();
    mLastPts = pts;
    mRenderRate.tick();

    QPainter painter(this);
    if (mImage.isNull()) {
        painter.fillRect(rect(), mBgColor);
        return;
    }
    if (!mKeepAspectRatio) {
        painter.drawImage(rect(), mImage);
        return;
    }
    QRect imageRect;
    QRect margins[2];
    imageWidgetLayout(size(), mImage.size(), true, &imageRect, margins);
    painter.drawImage(imageRect, mImage);
    for (const QRect& margin : margins) {
        if (!margin.isEmpty())
            painter.fillRect(margin, mBgColor);
    }
}
