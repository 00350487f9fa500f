/*
 * Draws two mirrored scroll triangles through one shared routine and hands them to the generator
 * as a table of names, sizes and paint functions.
 */
#include <QPainter>
#include <QPolygonF>

#include "pictures.h"

namespace {

// A filled triangle pointing left or right, narrow like the strip's buttons.
void stripArrow(QPainter& p, bool left)
{
    const qreal tip = left ? 14 : 86;
    const qreal base = left ? 86 : 14;
    QPolygonF triangle;
    triangle << QPointF(tip, 50) << QPointF(base, 30) << QPointF(base, 70);
    p.setPen(stroke(pictureInk(), 6));
    p.setBrush(pictureInk());
    p.drawPolygon(triangle);
}

void prevLayout(QPainter& p) { stripArrow(p, true); }

void nextLayout(QPainter& p) { stripArrow(p, false); }

} // namespace

std::vector<Picture> layoutPictures()
{
    // Stretches the square unevenly: 72 by 40 units become about 42 by 58 pixels.
    const QSize strip(59, 144);
    return {
        {"prevlayout", strip, prevLayout},
        {"nextlayout", strip, nextLayout},
    };
}
