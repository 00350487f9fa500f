/*
 * Paints the menu and header icons in the 100 by 100 square and lists them with name, size and
 * paint function. Later shapes cover earlier ones, so the order of calls within a routine decides
 * what shows. The variants for the mode in use run the plain painter and put a badge over the
 * result. Two routines take a further parameter and are reached through wrappers, since the table
 * accepts functions of the painter alone.
 */
#include <QPainter>
#include <QPainterPath>

#include "pictures.h"

// The settings menus' icons, the header's Back and Home, and the arrow of
// entries that lead further.
namespace {

const QColor Ink = pictureInk();
const QColor Light(255, 255, 255);
const QColor Active(40, 150, 60);

void chevronRight(QPainter& p, const QColor& color)
{
    p.setPen(stroke(color, 12));
    p.drawLine(QPointF(34, 14), QPointF(72, 50));
    p.drawLine(QPointF(72, 50), QPointF(34, 86));
}

// Three computers on one line.
void network(QPainter& p)
{
    p.setPen(stroke(Ink, 6));
    p.setBrush(Qt::NoBrush);
    // The round caps run on into the boxes, which are drawn afterwards and hide the joints.
    p.drawLine(QPointF(50, 36), QPointF(50, 62));
    p.drawLine(QPointF(18, 62), QPointF(82, 62));
    p.drawLine(QPointF(18, 62), QPointF(18, 72));
    p.drawLine(QPointF(82, 62), QPointF(82, 72));
    p.setPen(Qt::NoPen);
    p.setBrush(Ink);
    p.drawRoundedRect(QRectF(34, 8, 32, 26), 4, 4);
    p.drawRoundedRect(QRectF(4, 72, 28, 22), 4, 4);
    p.drawRoundedRect(QRectF(68, 72, 28, 22), 4, 4);
}

// Three sliders.
void sliders(QPainter& p, const QRectF& area)
{
    // Heights as fractions of the area, measured from its top.
    const qreal knobs[] = {0.3, 0.7, 0.45};
    for (int i = 0; i < 3; ++i) {
        // Puts the line in the middle of its third: for the area from 10 to 90, x is 23.3, 50 and
        // 76.7.
        const qreal x = area.left() + area.width() * (i + 0.5) / 3;
        p.setPen(stroke(Ink, area.width() * 0.06));
        p.drawLine(QPointF(x, area.top()), QPointF(x, area.bottom()));
        p.setPen(Qt::NoPen);
        p.setBrush(Ink);
        // In an 80 by 80 area that starts at 10, the first knob is centred at y = 10 + 80 * 0.3 =
        // 34.
        const qreal y = area.top() + area.height() * knobs[i];
        p.drawRoundedRect(QRectF(x - area.width() * 0.12, y - area.height() * 0.07,
                                 area.width() * 0.24, area.height() * 0.14),
                          3, 3);
    }
}

void preset(QPainter& p) { sliders(p, QRectF(10, 10, 80, 80)); }

void info(QPainter& p)
{
    p.setPen(stroke(Ink, 7));
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(QPointF(50, 50), 42, 42);
    p.setPen(Qt::NoPen);
    p.setBrush(Ink);
    p.drawEllipse(QPointF(50, 28), 7, 7);
    p.drawRoundedRect(QRectF(43, 42, 14, 36), 4, 4);
}

void upload(QPainter& p)
{
    p.setPen(stroke(Ink, 8));
    p.setBrush(Qt::NoBrush);
    p.drawPolyline(QPolygonF({QPointF(10, 60), QPointF(10, 88), QPointF(90, 88), QPointF(90, 60)}));
    p.drawLine(QPointF(50, 68), QPointF(50, 12));
    p.drawLine(QPointF(50, 12), QPointF(30, 32));
    p.drawLine(QPointF(50, 12), QPointF(70, 32));
}

void padlock(QPainter& p)
{
    p.setPen(stroke(Ink, 9));
    p.setBrush(Qt::NoBrush);
    // The upper half of an ellipse whose centre is at y = 34, so its ends at x = 28 and 72 meet
    // the straight legs below.
    p.drawArc(QRectF(28, 8, 44, 52), 0, 180 * 16);
    p.drawLine(QPointF(28, 34), QPointF(28, 46));
    p.drawLine(QPointF(72, 34), QPointF(72, 46));
    p.setPen(Qt::NoPen);
    p.setBrush(Ink);
    // Hides the lower ends of the legs, which with their caps reach 46 + 4.5 = 50.5.
    p.drawRoundedRect(QRectF(16, 44, 68, 50), 8, 8);
    // The keyhole is painted white, not cut out, so the background does not show through.
    p.setBrush(Light);
    p.drawEllipse(QPointF(50, 64), 7, 7);
    p.drawRect(QRectF(47, 66, 6, 16));
}

void expandArrow(QPainter& p) { chevronRight(p, Ink); }

void backArrow(QPainter& p)
{
    p.setPen(stroke(Light, 11));
    p.drawLine(QPointF(88, 50), QPointF(16, 50));
    p.drawLine(QPointF(16, 50), QPointF(46, 20));
    p.drawLine(QPointF(16, 50), QPointF(46, 80));
}

void home(QPainter& p)
{
    p.setPen(stroke(Light, 9));
    p.setBrush(Qt::NoBrush);
    p.drawPolyline(QPolygonF({QPointF(8, 50), QPointF(50, 12), QPointF(92, 50)}));
    p.drawPolyline(QPolygonF({QPointF(22, 42), QPointF(22, 88), QPointF(78, 88), QPointF(78, 42)}));
    p.drawRect(QRectF(42, 62, 16, 26));
}

// The badge of the addressing mode in use.
void activeBadge(QPainter& p)
{
    // Covers the lower right corner from 60 to 98, so it has to be drawn after the icon it marks.
    p.setPen(Qt::NoPen);
    p.setBrush(Active);
    p.drawEllipse(QRectF(60, 60, 38, 38));
    p.setPen(stroke(Light, 6));
    p.drawPolyline(QPolygonF({QPointF(69, 79), QPointF(76, 87), QPointF(90, 70)}));
}

// A server handing out an address: two turning arrows around a box.
void dhcp(QPainter& p)
{
    p.setPen(Qt::NoPen);
    p.setBrush(Ink);
    p.drawRoundedRect(QRectF(34, 34, 32, 32), 4, 4);
    p.setPen(stroke(Ink, 7));
    p.setBrush(Qt::NoBrush);
    // The arcs run from 30 to 150 and from 210 to 330 degrees on a circle of radius 40. The ends
    // at 30 and 210 degrees lie near (85, 30) and (15, 70), where the arrowheads below are
    // attached.
    p.drawArc(QRectF(10, 10, 80, 80), 30 * 16, 120 * 16);
    p.drawArc(QRectF(10, 10, 80, 80), 210 * 16, 120 * 16);
    p.drawLine(QPointF(85, 30), QPointF(88, 16));
    p.drawLine(QPointF(85, 30), QPointF(72, 26));
    p.drawLine(QPointF(15, 70), QPointF(12, 84));
    p.drawLine(QPointF(15, 70), QPointF(28, 74));
}

void dhcpActive(QPainter& p)
{
    dhcp(p);
    activeBadge(p);
}

// An address typed by hand: four octet boxes joined by dots.
void staticIp(QPainter& p)
{
    p.setPen(stroke(Ink, 5));
    p.setBrush(Qt::NoBrush);
    // Boxes start at 4, 28, 52 and 76 and are 18 wide, which leaves gaps of 6 units.
    for (int i = 0; i < 4; ++i)
        p.drawRoundedRect(QRectF(4 + i * 24, 28, 18, 40), 3, 3);
    p.setPen(Qt::NoPen);
    p.setBrush(Ink);
    // The dots are centred at 25, 49 and 73, the middle of those gaps.
    for (int i = 0; i < 3; ++i)
        p.drawEllipse(QPointF(25 + i * 24, 64), 3, 3);
}

void staticIpActive(QPainter& p)
{
    staticIp(p);
    activeBadge(p);
}

void networkPresets(QPainter& p)
{
    p.setPen(stroke(Ink, 5));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(QRectF(20, 6, 72, 60), 6, 6);
    p.setPen(Qt::NoPen);
    // An opaque fill hides the part of the rear sheet that lies under the front one; it has to
    // come between the two outlines.
    p.setBrush(QColor(223, 223, 223));
    p.drawRoundedRect(QRectF(8, 20, 72, 72), 6, 6);
    p.setPen(stroke(Ink, 5));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(QRectF(8, 20, 72, 72), 6, 6);
    const QPointF nodes[] = {{44, 36}, {24, 76}, {64, 76}};
    p.drawLine(nodes[0], nodes[1]);
    p.drawLine(nodes[1], nodes[2]);
    p.drawLine(nodes[2], nodes[0]);
    p.setPen(Qt::NoPen);
    p.setBrush(Ink);
    for (const QPointF& node : nodes)
        p.drawEllipse(node, 8, 8);
}

} // namespace

std::vector<Picture> settingsPictures()
{
    const QSize menu(72, 72);
    const QSize header(40, 40);
    return {
        {"menu_network", menu, network},
        {"menu_preset", menu, preset},
        {"menu_info", menu, info},
        {"menu_afu", menu, upload},
        {"menu_pin", menu, padlock},
        {"menu_dhcp", menu, dhcp},
        {"menu_dhcp_active", menu, dhcpActive},
        {"menu_static_ip", menu, staticIp},
        {"menu_static_ip_active", menu, staticIpActive},
        {"menu_network_presets", menu, networkPresets},
        {"expand_arrow", header, expandArrow},
        {"back_arrow", header, backArrow},
        {"home", QSize(48, 48), home},
    };
}
