/*
 * Encodes bytes with libqrencode and paints the modules as filled squares. Drawing on a painter
 * and creating a pixmap both go through encode(), then sideOf() for the size check, then
 * drawModules(). Painting starts only after the first two have succeeded, so a failure leaves the
 * caller's painter untouched.
 */
#include "qrcode.h"

#include <QPainter>

#include <memory>

#include <qrencode.h>

namespace {

// The library allocates the code together with its data, and QRcode_free() releases both.
struct QRcodeDeleter {
    void operator()(QRcode* code) const { QRcode_free(code); }
};
using QRcodePtr = std::unique_ptr<QRcode, QRcodeDeleter>;

QRecLevel toQRecLevel(QRErrorCorrLevel level)
{
    switch (int(level)) {
    case 1:
        return QR_ECLEVEL_M;
    case 2:
        return QR_ECLEVEL_Q;
    case 3:
        return QR_ECLEVEL_H;
    default:
        return QR_ECLEVEL_L;
    }
}

// Null when the library refuses the input, for example empty data or more than the largest code
// can hold. Version 0 lets the library choose the version by the amount of data.
QRcodePtr encode(const QByteArray& data, int version, QRErrorCorrLevel level)
{
    return QRcodePtr(QRcode_encodeData(data.size(), reinterpret_cast<const unsigned char*>(data.constData()), version,
                                       toQRecLevel(level)));
}

// Side of the drawn square, or -1 when it does not fit a painter's coordinates.
int sideOf(const QRcode& code, int moduleSize, int margin)
{
    // 21 modules of 4 pixels with a margin of 16 give 116. The 64-bit arithmetic keeps large
    // arguments from wrapping before the range check.
    const qint64 side = qint64(code.width) * moduleSize + 2 * qint64(margin);
    return side < 0 || side > 32767 ? -1 : int(side);
}

void drawModules(QPainter& painter, const QPoint& origin, const QRcode& code, int side, const QColor& background,
                 const QColor& foreground, int moduleSize, int margin)
{
    // The background fills the margin as well, so only dark modules need painting after it.
    painter.fillRect(QRect(origin.x(), origin.y(), side, side), background);
    const QBrush brush(foreground, Qt::SolidPattern);
    const int width = code.width;
    for (int y = 0; y < width; y++) {
        for (int x = 0; x < width; x++) {
            // Bit 0 marks a dark module; the other bits describe its role in the code and must be
            // masked off.
            if (code.data[y * width + x] & 1)
                painter.fillRect(QRect(origin.x() + margin + x * moduleSize, origin.y() + margin + y * moduleSize,
                                       moduleSize, moduleSize),
                                 brush);
        }
    }
}

} // namespace

bool drawQRCode(QPainter& painter, const QPoint& origin, const QByteArray& data, int version, QRErrorCorrLevel level,
                const QColor& background, const QColor& foreground, int moduleSize, int margin)
{
    const QRcodePtr code = encode(data, version, level);
    if (!code)
        return false;
    const int side = sideOf(*code, moduleSize, margin);
    if (side < 0)
        return false;
    drawModules(painter, origin, *code, side, background, foreground, moduleSize, margin);
    return true;
}

bool drawQRCode(QPainter& painter, const QPoint& origin, const QByteArray& data, int version, QRErrorCorrLevel level,
                int margin)
{
    return drawQRCode(painter, origin, data, version, level, painter.background().color(), painter.pen().color(),
                      painter.pen().width(), margin);
}

QPixmap createQRCode(const QByteArray& data, int version, QRErrorCorrLevel level, const QColor& background,
                     const QColor& foreground, int moduleSize, int margin)
{
    const QRcodePtr code = encode(data, version, level);
    if (!code)
        return QPixmap();
    const int side = sideOf(*code, moduleSize, margin);
    // A side of 0 is refused too, unlike when drawing on a painter, as a pixmap needs at least one
    // pixel.
    if (side <= 0)
        return QPixmap();
    QPixmap pixmap(side, side);
    if (pixmap.isNull())
        return QPixmap();
    QPainter painter(&pixmap);
    drawModules(painter, QPoint(0, 0), *code, side, background, foreground, moduleSize, margin);
    return pixmap;
}
