#pragma once

#include <QRectF>
#include <QSize>
#include <QString>

// Rectangles and sizes given on command lines.
namespace parse {

// "x,y-WxH" or "x1,y1-x2,y2" with non-negative decimals; otherwise (0, 0, 0, 0).
QRectF stringToRectF(const QString& text);
// "WxH"; (-1, -1) unless the text has exactly one "x"; a part that is not a number counts as 0.
QSize stringToSize(const QString& text);

} // namespace parse
