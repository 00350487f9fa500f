#include <QPainter>

#include "pictures.h"

// The arrows beside the event screen's preview strip: a chevron in a
// 40-pixel wide column, drawn wider than high so it reads at tile height.
namespace {

void chevron(QPainter& p, bool left)
{
    p.setPen(stroke(pictureInk(), 14));
    p.setBrush(Qt::NoBrush);
    const qreal tip = left ? 22 : 78;
    const qreal back = left ? 74 : 26;
    p.drawLine(QPointF(back, 14), QPointF(tip, 50));
    p.drawLine(QPointF(tip, 50), QPointF(back, 86));
}

void previous(QPainter& p) { chevron(p, true); }
void next(QPainter& p) { chevron(p, false); }

} // namespace

std::vector<Picture> schedulePictures()
{
    const QSize arrow(40, 60);
    return {
        {"prevlayout", arrow, previous},
        {"nextlayout", arrow, next},
    };
}
