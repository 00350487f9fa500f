/*
 * Draws one pixmap in the middle of the widget and turns a left press into a signal; both setters
 * only store a value and schedule the repaint that shows it.
 */
#include "imagebutton.h"

#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>

#include <utility>

void ImageButton::setImage(QPixmap image)
{
    mImage = std::move(image);
    update();
}

void ImageButton::setOpacity(double opacity)
{
    mOpacity = qBound(0.0, opacity, 1.0);
    update();
}

void ImageButton::paintEvent(QPaintEvent* event)
{
    if (mImage.isNull())
        return;
    QPainter painter(this);
    painter.setClipRegion(event->region());
    painter.setOpacity(mOpacity);
    // Whole-pixel centring: a 31-pixel picture in a 100-pixel widget starts at 49 - 15 = 34. A
    // picture larger than the widget gets a negative start and is cropped on both sides.
    const int x = (width() - 1) / 2 - (mImage.width() - 1) / 2;
    const int y = (height() - 1) / 2 - (mImage.height() - 1) / 2;
    painter.drawPixmap(x, y, mImage);
}

void ImageButton::mousePressEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton) {
        // The base class ignores the press, so Qt offers it to the parent widget.
        QWidget::mousePressEvent(event);
        return;
    }
    event->accept();
    emit clicked();
}
