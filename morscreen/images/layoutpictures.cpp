#include <QPainter>
#include <QPolygonF>

#include "pictures.h"

namespace {

// The strip's arrows sit on the light screen background, the back arrow on
// the dark header.
const QColor StripArrow(90, 90, 90);

// A filled triangle pointing left or right, narrow like the strip's buttons.
void stripArrow(QPainter& p, bool left)
{
    const qreal tip = left ? 14 : 86;
    const qreal base = left ? 86 : 14;
    QPolygonF triangle;
    triangle << QPointF(tip, 50) << QPointF(base, 30) << QPointF(base, 70);
    p.setPen(QPen(StripArrow, 6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(StripArrow);
    p.drawPolygon(triangle);
}

void prevLayout(QPainter& p) { stripArrow(p, true); }

void nextLayout(QPainter& p) { stripArrow(p, false); }

void backArrow(QPainter& p)
{
    p.setPen(QPen(QColor(255, 255, 255), 11, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    p.drawLine(QPointF(16, 50), QPointF(86, 50));
    QPolygonF head;
    head << QPointF(46, 20) << QPointF(16, 50) << QPointF(46, 80);
    p.drawPolyline(head);
}

} // namespace

std::vector<Picture> layoutPictures()
{
    const QSize strip(59, 144);
    return {
        {"back_arrow", QSize(40, 40), backArrow},
        {"prevlayout", strip, prevLayout},
        {"nextlayout", strip, nextLayout},
    };
}
