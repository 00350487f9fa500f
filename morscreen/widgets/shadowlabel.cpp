/*
 * Paints the text twice, shadow first so that the real text lies on top, in place of QLabel's own
 * painting.
 */
#include "shadowlabel.h"

#include <QPainter>

void ShadowLabel::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setPen(QColor(0, 0, 0));
    painter.drawText(QRect(QPoint(2, 2), QPoint(width() + 2, height() + 2)), int(alignment()),
                     text());
    painter.setPen(palette().windowText().color());
    painter.drawText(rect(), int(alignment()), text());
}
