/*
 * Shows an image scaled into the widget, or a ring of moving dots while busy. Setters and resizes
 * only mark the scaled pixmap stale and schedule a paint; paintEvent then rebuilds it through
 * updateCache, so several changes cost one scaling. A new image ends the busy state, and a timer
 * drives the dots while that state lasts.
 */
#include "imagewidget.h"

#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QTimerEvent>

#include <cmath>

// An image wider than the widget's shape gets bands above and below, others left and right. A
// 1600x900 image in a 400x300 widget is 225 high at y = 37, leaving bands of 37 and 38 rows; the
// odd row goes to the second. An empty image leaves all rectangles null.
void imageWidgetLayout(const QSize& widgetSize, const QSize& imageSize, bool keepAspectRatio, QRect* imageRect,
                       QRect margins[2])
{
    const int W = widgetSize.width();
    const int H = widgetSize.height();
    *imageRect = QRect();
    margins[0] = margins[1] = QRect();
    if (imageSize.isEmpty())
        return;
    if (!keepAspectRatio) {
        *imageRect = QRect(0, 0, W, H);
        return;
    }
    const double r = double(imageSize.width()) / double(imageSize.height());
    // The height test avoids dividing by zero; a widget of height 0 takes the other branch and
    // gets an empty image rectangle.
    if (H > 0 && r > double(W) / double(H)) {
        const int h = qRound(W / r);
        const int y = (H - h) / 2;
        *imageRect = QRect(QPoint(0, y), QPoint(W - 1, y + h - 1));
        // Corners are inclusive, hence the -1. With y = 0 this band has height 0, counts as empty
        // and is skipped when painting.
        margins[0] = QRect(QPoint(0, 0), QPoint(W - 1, y - 1));
        margins[1] = QRect(QPoint(0, y + h), QPoint(W - 1, H - 1));
    } else {
        const int w = qRound(H * r);
        const int x = (W - w) / 2;
        *imageRect = QRect(QPoint(x, 0), QPoint(x + w - 1, H - 1));
        margins[0] = QRect(QPoint(0, 0), QPoint(x - 1, H - 1));
        margins[1] = QRect(QPoint(x + w, 0), QPoint(W - 1, H - 1));
    }
}

ImageWidget::ImageWidget(QWidget* parent) : QWidget(parent)
{
    setWindowFlags(windowFlags() | Qt::FramelessWindowHint);
    // Qt no longer clears the background, so paintEvent has to cover the whole widget itself.
    setAttribute(Qt::WA_OpaquePaintEvent);
    // Dots grow from radius 1 at opacity 0.2 to radius 4 at full opacity.
    for (int i = 0; i < 8; i++) {
        mDots[i].radius = int(float(i) * 0.42857143f + 1.0f);
        mDots[i].opacity = i * 0.1142857142857143 + 0.2;
    }
}

QImage ImageWidget::getImage() const
{
    if (mBusy) {
        QImage black(size(), QImage::Format_ARGB32);
        black.fill(Qt::black);
        return black;
    }
    return mImage;
}

void ImageWidget::setBusy(bool busy)
{
    if (busy == mBusy)
        return;
    mBusy = busy;
    if (busy) {
        mAnimationStep = 0;
        updateDotPositions();
        mBusyTimer = startTimer(40, Qt::CoarseTimer);
    } else {
        if (mBusyTimer)
            killTimer(mBusyTimer);
        mBusyTimer = 0;
    }
}

void ImageWidget::updateImage(QImage value)
{
    if (value.isNull())
        return;
    const QString shmname = value.text(QStringLiteral("shmname"));
    const QString pts = value.text(QStringLiteral("pts"));
    // A repeat needs the same size, shmname and pts; an empty pts or "0" never counts as one. A
    // repeat returns before setBusy(false), so it does not end the busy state.
    if (value.size() == mImage.size() && !shmname.isEmpty() && !pts.isEmpty() && pts != QLatin1String("0") &&
        mImage.text(QStringLiteral("shmname")) == shmname && mImage.text(QStringLiteral("pts")) == pts)
        return;
    setBusy(false);
    mImage = value;
    mCacheStale = true;
    update();
}

void ImageWidget::setBgColor(QColor value)
{
    mBgColor = value;
    update();
}

void ImageWidget::setKeepAspectRatio(bool value)
{
    mKeepAspectRatio = value;
    mCacheStale = true;
    update();
}

void ImageWidget::updateRects()
{
    imageWidgetLayout(size(), mImage.size(), mKeepAspectRatio, &mImageRect, mMargins);
    if (mImage.isNull())
        mCache = QPixmap();
}

void ImageWidget::updateCache()
{
    updateRects();
    if (!mImageRect.isEmpty()) {
        if (mCache.size() != mImageRect.size())
            mCache = QPixmap(mImageRect.size());
        // Cleared first because the pixmap is reused when its size is unchanged, and a translucent
        // image would otherwise blend with the previous one.
        mCache.fill(Qt::transparent);
        QPainter painter(&mCache);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        painter.drawImage(QRect(QPoint(0, 0), mImageRect.size()), mImage);
    }
    mCacheStale = false;
}

// Ten places on a circle of radius 20 around the centre, 33.75 degrees apart. They depend on the
// widget's size, so a resize while busy computes them again.
void ImageWidget::updateDotPositions()
{
    const QRect r = contentsRect();
    const int cx = (r.left() + r.right()) / 2;
    const int cy = (r.top() + r.bottom()) / 2;
    for (int k = 0; k < 10; k++) {
        const double angle = k * 3.0 * M_PI / 16.0;
        mDotPositions[k] = QPoint(cx + int(20 * std::cos(angle)), cy + int(20 * std::sin(angle)));
    }
}

void ImageWidget::paintEvent(QPaintEvent* event)
{
    QPainter painter(this);
    painter.setClipRegion(event->region());
    if (mBusy) {
        painter.fillRect(rect(), mBgColor);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(mDotPen);
        painter.setBrush(mDotBrush);
        for (int i = 0; i < 8; i++) {
            const int r = mDots[i].radius;
            // The eight dots occupy consecutive places: 0 to 7 at step 0, 1 to 8 at step 1. The
            // largest dot leads and the fainter ones trail behind it.
            const QPoint& p = mDotPositions[(i + mAnimationStep) % 10];
            painter.setOpacity(mDots[i].opacity);
            painter.drawEllipse(QRect(p.x() - r, p.y() - r, 2 * r, 2 * r));
        }
        return;
    }
    if (mCacheStale)
        updateCache();
    if (mImageRect.isEmpty()) {
        painter.fillRect(rect(), mBgColor);
        return;
    }
    // A translucent image shows the background through it, not stale pixels.
    if (mImage.hasAlphaChannel())
        painter.fillRect(mImageRect, mBgColor);
    painter.drawPixmap(mImageRect.topLeft(), mCache);
    for (const QRect& margin : mMargins) {
        if (!margin.isEmpty())
            painter.fillRect(margin, mBgColor);
    }
}

void ImageWidget::resizeEvent(QResizeEvent*)
{
    mCacheStale = true;
    if (mBusy)
        updateDotPositions();
    update();
}

void ImageWidget::showEvent(QShowEvent*) {}

void ImageWidget::timerEvent(QTimerEvent* event)
{
    if (mBusyTimer && event->timerId() == mBusyTimer) {
        mAnimationStep = (mAnimationStep + 1) % 10;
        update();
        event->accept();
    }
}

void ImageWidget::mousePressEvent(QMouseEvent* event)
{
    emit clicked();
    // Ignoring the press after the signal lets it travel on to the parent widget.
    event->ignore();
}
