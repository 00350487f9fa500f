#pragma once

#include <QByteArray>
#include <QColor>
#include <QPixmap>
#include <QPoint>

class QPainter;

// Error-correction level; any other value selects level L.
enum QRErrorCorrLevel { QRErrorCorrLevelL = 0, QRErrorCorrLevelM = 1, QRErrorCorrLevelQ = 2, QRErrorCorrLevelH = 3 };

// Draws the QR code of data at origin: a square of width × moduleSize +
// 2 × margin pixels. False (nothing drawn) when the data cannot be encoded.
bool drawQRCode(QPainter& painter, const QPoint& origin, const QByteArray& data, int version, QRErrorCorrLevel level,
                const QColor& background, const QColor& foreground, int moduleSize, int margin);
// The same with the pen's width as module size, the pen's colour as
// foreground and the background brush's colour as background.
bool drawQRCode(QPainter& painter, const QPoint& origin, const QByteArray& data, int version, QRErrorCorrLevel level,
                int margin);
// The code as a square pixmap; null when the data cannot be encoded.
QPixmap createQRCode(const QByteArray& data, int version, QRErrorCorrLevel level, const QColor& background,
                     const QColor& foreground, int moduleSize, int margin);
