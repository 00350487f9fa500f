/*
 * Paints the preview and grid symbols in a 100 by 100 square and lists them in one table of name,
 * size and paint function. Small wrappers fix a colour, direction or wave count and pass it to a
 * shared routine, because the table holds plain function pointers that take nothing but the
 * painter. Symbols are built back to front: rim, then colour, then marks on top. Pen and brush
 * stay set between calls on the same painter, so the routines set what they need before drawing.
 */
#include <QPainter>
#include <QPainterPath>

#include <cmath>

#include "pictures.h"

// White symbols with a dark rim, as they lie over live video; states are told
// apart by colour: red recording, green publishing, grey off, amber warning.
namespace {

const QColor White(255, 255, 255);
// Partly transparent, so rims laid over each other turn darker.
const QColor Rim(0, 0, 0, 160);
const QColor RecRed(220, 30, 30);
const QColor PubGreen(40, 190, 70);
const QColor Off(150, 150, 150);
const QColor ErrorRed(235, 60, 40);
const QColor Amber(250, 180, 20);

// A filled shape with a rim, so that it reads on bright and dark video alike.
void rimmed(QPainter& p, const QPainterPath& path, const QColor& fill)
{
    // The pen is centred on the outline: of its 5 units, 2.5 lie outside the shape and 2.5 cover
    // the edge of the fill.
    p.setPen(stroke(Rim, 5));
    p.setBrush(fill);
    p.drawPath(path);
}

void recordDot(QPainter& p, const QColor& fill)
{
    QPainterPath dot;
    dot.addEllipse(QPointF(50, 50), 34, 34);
    rimmed(p, dot, fill);
}

void rec(QPainter& p) { recordDot(p, RecRed); }

void recDisabled(QPainter& p) { recordDot(p, Off); }

// A mast with two radio arcs on each side.
void antenna(QPainter& p, const QColor& color)
{
    // The whole shape is drawn in the rim colour first and then again, narrower, in its own
    // colour; 13 against 8 units leaves 2.5 units of rim on both sides. Finishing one line at a
    // time would lay later rims over earlier colour.
    for (const QColor& c : {Rim, color}) {
        const qreal width = c == Rim ? 13 : 8;
        p.setPen(stroke(c, width));
        p.setBrush(Qt::NoBrush);
        p.drawLine(QPointF(50, 50), QPointF(50, 90));
        for (qreal r : {18.0, 34.0}) {
            // Concentric boxes around (50, 46). Qt counts arc angles in sixteenths of a degree,
            // counterclockwise from three o'clock, so the right arc runs from -40 to 40 degrees
            // and the left one from 140 to 220.
            const QRectF box(50 - r, 46 - r, 2 * r, 2 * r);
            p.drawArc(box, -40 * 16, 80 * 16);
            p.drawArc(box, 140 * 16, 80 * 16);
        }
    }
    p.setPen(Qt::NoPen);
    p.setBrush(color);
    p.drawEllipse(QPointF(50, 46), 8, 8);
}

// Marks the lower right corner and has to follow the main symbol, whose lines it covers. With its
// rim the disc reaches 74 + 22 + 2.5 = 98.5, just inside the square.
void badge(QPainter& p, const QColor& fill, bool cross)
{
    QPainterPath circle;
    circle.addEllipse(QPointF(74, 74), 22, 22);
    rimmed(p, circle, fill);
    p.setPen(stroke(White, 6));
    if (cross) {
        p.drawLine(QPointF(66, 66), QPointF(82, 82));
        p.drawLine(QPointF(82, 66), QPointF(66, 82));
    } else {
        p.drawLine(QPointF(74, 62), QPointF(74, 76));
        // A point drawn with a round-capped pen comes out as a dot as wide as the pen, here 6
        // units.
        p.drawPoint(QPointF(74, 86));
    }
}

void pub(QPainter& p) { antenna(p, PubGreen); }

void pubDisabled(QPainter& p) { antenna(p, Off); }

void pubError(QPainter& p)
{
    antenna(p, Off);
    badge(p, ErrorRed, true);
}

// A warning triangle with an exclamation mark.
void warningSign(QPainter& p)
{
    QPainterPath triangle;
    triangle.moveTo(50, 8);
    triangle.lineTo(94, 90);
    triangle.lineTo(6, 90);
    triangle.closeSubpath();
    rimmed(p, triangle, Amber);
    // Caps add half the pen width: the bar ends at 62 + 5 = 67 and the dot starts at 78 - 5 = 73,
    // which keeps a gap of 6 units.
    p.setPen(stroke(QColor(40, 40, 40), 10));
    p.drawLine(QPointF(50, 36), QPointF(50, 62));
    p.drawPoint(QPointF(50, 78));
}

void channelArrow(QPainter& p, bool left)
{
    // The two directions mirror each other about x = 50: 30 and 70, 64 and 36.
    const qreal tip = left ? 30 : 70;
    const qreal back = left ? 64 : 36;
    for (const QColor& c : {Rim, White}) {
        // Both strokes get their rim before either turns white, or the second rim would darken the
        // tip.
        p.setPen(stroke(c, c == Rim ? 16 : 10));
        p.drawLine(QPointF(back, 16), QPointF(tip, 50));
        p.drawLine(QPointF(tip, 50), QPointF(back, 84));
    }
}

void prev(QPainter& p) { channelArrow(p, true); }

void next(QPainter& p) { channelArrow(p, false); }

// Footer icons: white outlines on the video.
void footerPen(QPainter& p)
{
    p.setPen(stroke(White, 7));
    p.setBrush(Qt::NoBrush);
}

void layout(QPainter& p)
{
    footerPen(p);
    p.drawRoundedRect(QRectF(10, 16, 80, 68), 6, 6);
    p.drawLine(QPointF(56, 16), QPointF(56, 84));
    p.drawLine(QPointF(56, 50), QPointF(90, 50));
}

void events(QPainter& p)
{
    footerPen(p);
    p.drawRoundedRect(QRectF(12, 20, 76, 68), 6, 6);
    p.drawLine(QPointF(12, 40), QPointF(88, 40));
    p.drawLine(QPointF(32, 10), QPointF(32, 28));
    p.drawLine(QPointF(68, 10), QPointF(68, 28));
    // Filled parts go without the pen, which would widen them by 3.5 units on each side.
    p.setPen(Qt::NoPen);
    p.setBrush(White);
    p.drawRect(QRectF(24, 52, 14, 12));
    p.drawRect(QRectF(44, 52, 14, 12));
    p.drawRect(QRectF(24, 70, 14, 10));
}

void grid(QPainter& p)
{
    p.setPen(Qt::NoPen);
    p.setBrush(White);
    // Columns start at 12 and 52, rows at 14 and 52, leaving gaps of 6 units.
    for (int row = 0; row < 2; ++row) {
        for (int column = 0; column < 2; ++column)
            p.drawRoundedRect(QRectF(12 + column * 40, 14 + row * 38, 34, 32), 4, 4);
    }
}

void launcher(QPainter& p)
{
    footerPen(p);
    p.drawEllipse(QPointF(50, 50), 38, 38);
    p.setPen(Qt::NoPen);
    p.setBrush(White);
    QPolygonF play;
    play << QPointF(40, 30) << QPointF(70, 50) << QPointF(40, 70);
    p.drawPolygon(play);
}

// Three sliders, each with its knob somewhere else.
void settings(QPainter& p)
{
    footerPen(p);
    const qreal knobs[] = {30, 66, 46};
    for (int i = 0; i < 3; ++i) {
        const qreal y = 22 + i * 28;
        p.drawLine(QPointF(12, y), QPointF(88, y));
        p.setBrush(White);
        p.drawEllipse(QPointF(knobs[i], y), 8, 8);
        p.setBrush(Qt::NoBrush);
    }
}

void details(QPainter& p)
{
    footerPen(p);
    p.drawRoundedRect(QRectF(10, 18, 80, 64), 6, 6);
    p.setPen(stroke(White, 6));
    for (int i = 0; i < 3; ++i)
        p.drawLine(QPointF(24, 36 + i * 14), QPointF(76, 36 + i * 14));
}

// A loudspeaker with `waves` arcs; none means muted (a cross beside it).
void loudspeaker(QPainter& p, int waves)
{
    QPainterPath speaker;
    speaker.moveTo(10, 38);
    speaker.lineTo(28, 38);
    speaker.lineTo(50, 18);
    speaker.lineTo(50, 82);
    speaker.lineTo(28, 62);
    speaker.lineTo(10, 62);
    speaker.closeSubpath();
    p.setPen(Qt::NoPen);
    p.setBrush(White);
    p.drawPath(speaker);
    p.setBrush(Qt::NoBrush);
    if (waves == 0) {
        p.setPen(stroke(White, 7));
        p.drawLine(QPointF(62, 36), QPointF(88, 64));
        p.drawLine(QPointF(88, 36), QPointF(62, 64));
        return;
    }
    p.setPen(stroke(White, 6));
    for (int i = 0; i < waves; ++i) {
        // Radii are 12, 22, 32 and 42. The fourth arc reaches 52 + 42 + 3 = 97 with half its pen;
        // a fifth would leave the square.
        const qreal r = 12 + i * 10;
        p.drawArc(QRectF(52 - r, 50 - r, 2 * r, 2 * r), -50 * 16, 100 * 16);
    }
}

void volume0(QPainter& p) { loudspeaker(p, 0); }
void volume1(QPainter& p) { loudspeaker(p, 1); }
void volume2(QPainter& p) { loudspeaker(p, 2); }
void volume3(QPainter& p) { loudspeaker(p, 3); }
void volume4(QPainter& p) { loudspeaker(p, 4); }

// The grid cells' small state icons: plain discs and symbols, no rim needed
// on the header bar.
void gridDot(QPainter& p, const QColor& fill)
{
    p.setPen(Qt::NoPen);
    p.setBrush(fill);
    p.drawEllipse(QPointF(50, 50), 40, 40);
}

void offGrid(QPainter& p) { gridDot(p, Off); }

void recGrid(QPainter& p) { gridDot(p, RecRed); }

void gridAntenna(QPainter& p, const QColor& color)
{
    // At a fifth of the size, 12 units still give 2.4 pixels; the 8 units of the larger antenna
    // would give 1.6. There is also one arc on each side instead of two.
    p.setPen(stroke(color, 12));
    p.setBrush(Qt::NoBrush);
    p.drawLine(QPointF(50, 50), QPointF(50, 94));
    p.drawArc(QRectF(14, 10, 72, 72), -40 * 16, 80 * 16);
    p.drawArc(QRectF(14, 10, 72, 72), 140 * 16, 80 * 16);
    p.setPen(Qt::NoPen);
    p.setBrush(color);
    p.drawEllipse(QPointF(50, 46), 12, 12);
}

void pubGrid(QPainter& p) { gridAntenna(p, PubGreen); }

void pubGridError(QPainter& p) { gridAntenna(p, ErrorRed); }

void pubGridDisabled(QPainter& p) { gridAntenna(p, Off); }

void pubGridWarning(QPainter& p) { warningSign(p); }

} // namespace

// "menu_info", the footer's settings button without the settings feature,
// is the settings menus' picture.
std::vector<Picture> previewPictures()
{
    const QSize header(50, 50);
    // Not quite square, so circles come out about 5 percent higher than wide.
    const QSize footer(64, 67);
    const QSize arrow(120, 120);
    const QSize cell(20, 20);
    return {
        {"rec", header, rec},
        {"rec_disabled", header, recDisabled},
        {"pub", header, pub},
        {"pub_disabled", header, pubDisabled},
        {"pub_error", header, pubError},
        {"pub_warning", QSize(40, 40), warningSign},
        {"prev", arrow, prev},
        {"next", arrow, next},
        {"layout", footer, layout},
        {"events", footer, events},
        {"grid", footer, grid},
        {"launcher", footer, launcher},
        {"settings", footer, settings},
        {"details", footer, details},
        {"volume_0", footer, volume0},
        {"volume_1", footer, volume1},
        {"volume_2", footer, volume2},
        {"volume_3", footer, volume3},
        {"volume_4", footer, volume4},
        {"off_grid", cell, offGrid},
        {"rec_grid", cell, recGrid},
        {"pub_grid", cell, pubGrid},
        {"pub_grid_error", cell, pubGridError},
        {"pub_grid_disabled", cell, pubGridDisabled},
        {"pub_grid_warning", cell, pubGridWarning},
    };
}
