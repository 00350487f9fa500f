/*
 * Draws the notification, profile-section and footer pictures from vector shapes and lists them
 * with their names, sizes and drawing functions. The functions place their shapes in a square of
 * 100 by 100 units whatever the listed size, so the painter must be scaled to that size before
 * they run. Shapes painted later cover earlier ones, which makes the order of calls part of each
 * picture. Helpers leave their pen and brush set on the painter, so a function sets its own again
 * before drawing further shapes.
 */
#include <QPainter>
#include <QPainterPath>

#include <cmath>

#include "pictures.h"

namespace {

// Set during static initialization, so pictureInk() must not depend on objects in other source
// files that are initialized at run time.
const QColor Ink = pictureInk();
const QColor Alert(200, 30, 30);
const QColor Good(40, 150, 60);

// The stand reaches below the given rectangle by 22% of its height, and callers must leave room
// for it: a screen from y 16 to 70 has its foot at 70 + 54 * 0.22, about 81.9.
void monitor(QPainter& p, const QRectF& screen, qreal width)
{
    p.setPen(stroke(Ink, width));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(screen, width, width);
    const qreal x = screen.center().x();
    const qreal foot = screen.bottom() + screen.height() * 0.22;
    p.drawLine(QPointF(x, screen.bottom()), QPointF(x, foot));
    p.drawLine(QPointF(x - screen.width() * 0.22, foot), QPointF(x + screen.width() * 0.22, foot));
}

// A chip with four pins on each side.
void chip(QPainter& p)
{
    p.setPen(stroke(Ink, 4));
    for (int i = 0; i < 4; ++i) {
        // The pins sit at 30, 43.3, 56.6 and 69.9, spread along the body's side from 22 to 78.
        // They end at the body's edge, and the body is drawn last to cover those ends.
        const qreal at = 30 + i * 13.3;
        p.drawLine(QPointF(at, 12), QPointF(at, 22));
        p.drawLine(QPointF(at, 78), QPointF(at, 88));
        p.drawLine(QPointF(12, at), QPointF(22, at));
        p.drawLine(QPointF(78, at), QPointF(88, at));
    }
    p.setBrush(Ink);
    p.drawRoundedRect(QRectF(22, 22, 56, 56), 6, 6);
}

void arrow(QPainter& p, QPointF from, QPointF to, const QColor& color, qreal width)
{
    p.setPen(stroke(color, width));
    p.drawLine(from, to);
    // The two head strokes run back from the tip, 0.6 radians (about 34 degrees) to either side of
    // the shaft. For a width of 6 they are 15 long: an arrow down to (50, 68) gets strokes ending
    // near (58.5, 55.6) and (41.5, 55.6).
    const qreal angle = std::atan2(to.y() - from.y(), to.x() - from.x());
    const qreal head = width * 2.5;
    for (qreal side : {0.6, -0.6})
        p.drawLine(to, to - QPointF(std::cos(angle + side), std::sin(angle + side)) * head);
}

void noChannels(QPainter& p)
{
    monitor(p, QRectF(10, 16, 80, 54), 6);
    // The cross goes on after the monitor to lie on top, and shares the screen's centre at (50,
    // 43).
    p.setPen(stroke(Alert, 8));
    p.drawLine(QPointF(30, 28), QPointF(70, 58));
    p.drawLine(QPointF(70, 28), QPointF(30, 58));
}

void firmwareUpdate(QPainter& p)
{
    chip(p);
    arrow(p, QPointF(50, 32), QPointF(50, 68), QColor(255, 255, 255), 6);
    // arrow() leaves a white pen behind, which would outline the dot.
    p.setPen(Qt::NoPen);
    p.setBrush(Good);
    p.drawEllipse(QRectF(70, 70, 26, 26));
}

void firmwareError(QPainter& p)
{
    chip(p);
    p.setPen(Qt::NoPen);
    p.setBrush(Alert);
    p.drawEllipse(QRectF(58, 58, 40, 40));
    // The badge spans 58 to 98 in both directions, so the cross from 68 to 88 is centred on it at
    // 78.
    p.setPen(stroke(QColor(255, 255, 255), 6));
    p.drawLine(QPointF(68, 68), QPointF(88, 88));
    p.drawLine(QPointF(88, 68), QPointF(68, 88));
}

void sectionAfu(QPainter& p)
{
    QPainterPath cloud;
    cloud.addEllipse(QRectF(8, 40, 36, 36));
    cloud.addEllipse(QRectF(28, 22, 44, 44));
    cloud.addEllipse(QRectF(56, 40, 36, 36));
    // Joins the two outer circles from centre to centre, x 26 to 74, and ends at their lowest
    // point, y 76, giving the cloud a flat base.
    cloud.addRect(QRectF(26, 58, 48, 18));
    p.setPen(Qt::NoPen);
    p.setBrush(Ink);
    // A path is filled by the odd-even rule by default, so the overlaps of the circles would stay
    // open; simplified() merges them into one outline.
    p.drawPath(cloud.simplified());
    arrow(p, QPointF(50, 70), QPointF(50, 38), QColor(255, 255, 255), 7);
}

void sectionSystem(QPainter& p)
{
    p.setPen(Qt::NoPen);
    p.setBrush(Ink);
    p.save();
    p.translate(50, 50);
    // Eight teeth at 45 degrees make the full turn. Each reaches inwards to radius 26, under the
    // ring's outer radius of 32, so no gap shows. The restore afterwards brings back the
    // coordinates the ring is given in.
    for (int i = 0; i < 8; ++i) {
        p.drawRect(QRectF(-8, -46, 16, 20));
        p.rotate(45);
    }
    p.restore();
    QPainterPath ring;
    ring.addEllipse(QPointF(50, 50), 32, 32);
    // Here the odd-even rule is wanted: the inner circle lies inside the outer one and stays open
    // as the hub.
    ring.addEllipse(QPointF(50, 50), 13, 13);
    p.drawPath(ring);
}

void sectionChannels(QPainter& p)
{
    p.setPen(Qt::NoPen);
    p.setBrush(Ink);
    for (int i = 0; i < 3; ++i) {
        // Rows start at 18, 44 and 70. The bar is 4 units lower than the dot, so an offset of 2
        // centres it.
        const qreal y = 18 + i * 26;
        p.drawEllipse(QRectF(8, y, 16, 16));
        p.drawRoundedRect(QRectF(32, y + 2, 60, 12), 4, 4);
    }
}

void sectionNetwork(QPainter& p)
{
    const QPointF nodes[] = {{50, 18}, {18, 80}, {82, 80}};
    p.setPen(stroke(Ink, 7));
    p.drawLine(nodes[0], nodes[1]);
    p.drawLine(nodes[1], nodes[2]);
    p.drawLine(nodes[2], nodes[0]);
    p.setPen(Qt::NoPen);
    p.setBrush(Ink);
    // Drawn after the lines, so the discs cover the line ends.
    for (const QPointF& node : nodes)
        p.drawEllipse(node, 14, 14);
}

void sectionSources(QPainter& p)
{
    p.setPen(Qt::NoPen);
    p.setBrush(Ink);
    p.drawRoundedRect(QRectF(6, 28, 60, 44), 8, 8);
    QPolygonF lens;
    lens << QPointF(70, 50) << QPointF(94, 30) << QPointF(94, 70);
    p.drawPolygon(lens);
}

void sectionEdid(QPainter& p)
{
    monitor(p, QRectF(8, 12, 84, 58), 6);
    p.setPen(Qt::NoPen);
    p.setBrush(Ink);
    p.drawRect(QRectF(38, 30, 24, 22));
}

void sectionDisplays(QPainter& p)
{
    monitor(p, QRectF(6, 10, 54, 38), 5);
    // monitor() fills nothing, so the first outline stays visible where the two overlap.
    monitor(p, QRectF(40, 38, 54, 38), 5);
}

void sectionFrontScreen(QPainter& p)
{
    p.setPen(stroke(Ink, 6));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(QRectF(8, 20, 84, 54), 6, 6);
    p.setPen(Qt::NoPen);
    p.setBrush(Ink);
    p.drawEllipse(QPointF(62, 58), 10, 10);
    p.drawRect(QRectF(18, 30, 30, 8));
}

void sectionCms(QPainter& p)
{
    p.setPen(stroke(Ink, 6));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(QRectF(12, 16, 76, 72), 6, 6);
    p.setPen(Qt::NoPen);
    p.setBrush(Ink);
    p.drawRect(QRectF(12, 16, 76, 16));
    for (int row = 0; row < 3; ++row) {
        for (int column = 0; column < 4; ++column)
            p.drawRect(QRectF(20 + column * 16, 40 + row * 15, 9, 9));
    }
}

void chevron(QPainter& p, bool left)
{
    p.setPen(stroke(QColor(255, 255, 255), 12));
    // The two directions mirror each other about x 50: 28 + 72 and 66 + 34 both make 100.
    const qreal tip = left ? 28 : 72;
    const qreal back = left ? 66 : 34;
    p.drawLine(QPointF(back, 14), QPointF(tip, 50));
    p.drawLine(QPointF(tip, 50), QPointF(back, 86));
}

void footerPrev(QPainter& p) { chevron(p, true); }

void footerNext(QPainter& p) { chevron(p, false); }

} // namespace

std::vector<Picture> corePictures()
{
    const QSize notification(160, 160);
    const QSize section(36, 36);
    const QSize footer(48, 48);
    // The "profile_" entries match the names in allProfileSections one to one and in the same
    // order, so a section added there has no picture until it gets an entry here.
    return {
        {"nochannels", notification, noChannels},
        {"firmwareupdate", notification, firmwareUpdate},
        {"firmwareerror", notification, firmwareError},
        {"profile_afu", section, sectionAfu},
        {"profile_system", section, sectionSystem},
        {"profile_channels", section, sectionChannels},
        {"profile_network", section, sectionNetwork},
        {"profile_sources", section, sectionSources},
        {"profile_edid", section, sectionEdid},
        {"profile_displays", section, sectionDisplays},
        {"profile_frontscreen", section, sectionFrontScreen},
        {"profile_cms", section, sectionCms},
        {"footer_prev", footer, footerPrev},
        {"footer_next", footer, footerNext},
    };
}
