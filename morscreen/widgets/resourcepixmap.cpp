/*
 * Looks a picture up in the pixmap cache under its bare name and reads the file only on a miss,
 * storing the result for the next caller.
 */
#include "resourcepixmap.h"

#include <QIcon>
#include <QPixmapCache>

#include "logger.h"

bool getResourcePixmap(const QString& name, QPixmap& out)
{
    logger::trace("Getting resource '%s'", qPrintable(name));
    if (QPixmapCache::find(name, &out)) {
        logger::trace("Resource '%s' successfully found in cache", qPrintable(name));
        return true;
    }
    const QString path = QStringLiteral("image/") + name + QStringLiteral(".png");
    logger::trace("Resource '%s' not found in cache. Loading from file: '%s'", qPrintable(name),
                  qPrintable(path));
    out.load(path);
    QPixmapCache::insert(name, out);
    return true;
}

void setIconIfFound(QAbstractButton* button, const QString& name)
{
    QPixmap pixmap;
    // The result is ignored because it doesn't tell whether a picture was loaded; the null test
    // does.
    getResourcePixmap(name, pixmap);
    if (!pixmap.isNull())
        button->setIcon(QIcon(pixmap));
}
