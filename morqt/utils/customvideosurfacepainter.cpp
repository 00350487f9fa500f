/*
 * Gives the painter interface its destructor and an empty default for context loss, and draws
 * frames whose handle carries a pixmap.
 */
#include "customvideosurfacepainter.h"

#include <QPainter>
#include <QPixmap>

namespace renderlib {

CustomVideoSurfacePainter::~CustomVideoSurfacePainter() = default;

void CustomVideoSurfacePainter::viewportDestroyed() {}

void paintPixmapFrame(const QVideoFrame& frame, const QRectF& target, QPainter* painter, const QRectF& source)
{
    const QVariant handle = frame.handle();
    // Stays null when the handle holds no pixmap; drawPixmap then paints nothing.
    QPixmap pixmap;
    if (handle.userType() == qMetaTypeId<QPixmap>())
        pixmap = handle.value<QPixmap>();
    else if (handle.canConvert<QPixmap>())
        pixmap = handle.value<QPixmap>();
    painter->drawPixmap(target, pixmap, source);
}

} // namespace renderlib
