#include "qselectframe.h"

#include <QPainter>

void QSelectFrame::setFrameColor(const QColor& color)
{
    mFrameColor = color;
    update();
}

void QSelectFrame::paintEvent(QPaintEvent*)
{
    // Half of the 16-pixel pen lies outside the widget.
    QPainter painter(this);
    painter.setPen(QPen(mFrameColor, 16));
    painter.drawRect(0, 0, width(), height());
}
