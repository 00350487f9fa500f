/*
 * Turns text into rectangles by two anchored patterns and into sizes by splitting at the "x".
 */
#include "parse.h"

#include <QRegularExpression>
#include <QStringList>

namespace parse {

QRectF stringToRectF(const QString& text)
{
    if (text.isEmpty())
        return QRectF(0, 0, 0, 0);
    // The patterns admit no sign, so a "-" can only be the separator.
    static const QRegularExpression withSize(QStringLiteral(R"(^([0-9]*\.?[0-9]+),([0-9]*\.?[0-9]+)-([0-9]*\.?[0-9]+)x([0-9]*\.?[0-9]+)$)"));
    static const QRegularExpression withCorners(
        QStringLiteral(R"(^([0-9]*\.?[0-9]+),([0-9]*\.?[0-9]+)-([0-9]*\.?[0-9]+),([0-9]*\.?[0-9]+)$)"));
    QRegularExpressionMatch m = withSize.match(text);
    if (m.hasMatch())
        return QRectF(m.captured(1).toDouble(), m.captured(2).toDouble(), m.captured(3).toDouble(),
                      m.captured(4).toDouble());
    m = withCorners.match(text);
    if (m.hasMatch()) {
        const double x1 = m.captured(1).toDouble(), y1 = m.captured(2).toDouble();
        // The corners become a width and a height: "10,20-30,50" gives 20 × 30 at (10, 20). A
        // second corner left of the first gives a negative width.
        return QRectF(x1, y1, m.captured(3).toDouble() - x1, m.captured(4).toDouble() - y1);
    }
    return QRectF(0, 0, 0, 0);
}

QSize stringToSize(const QString& text)
{
    // Empty parts are kept so that "640x" still counts as two parts and gives 640 × 0.
    const QStringList parts = text.split(QStringLiteral("x"), Qt::KeepEmptyParts, Qt::CaseSensitive);
    if (parts.size() != 2)
        return QSize(-1, -1);
    return QSize(parts[0].toInt(nullptr, 10), parts[1].toInt(nullptr, 10));
}

} // namespace parse
