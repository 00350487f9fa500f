#pragma once

#include <QAbstractButton>
#include <QPixmap>
#include <QString>

// The front panel's pictures: "image/<name>.png" relative to the working
// directory, loaded once per name through the process-wide pixmap cache.
// Always true; out is null when the file could not be loaded (and that is
// cached too). GUI thread only.
bool getResourcePixmap(const QString& name, QPixmap& out);

// The picture as the button's icon; the icon is left as it is when the
// picture cannot be loaded.
void setIconIfFound(QAbstractButton* button, const QString& name);
