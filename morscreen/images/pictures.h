#pragma once

#include <QColor>
#include <QPen>
#include <QSize>

#include <vector>

class QPainter;

// One picture of the front panel, drawn by code. paint() draws into a
// 100 x 100 square of logical units that is scaled to the picture's size,
// on a transparent background.
struct Picture {
    const char* name; // the file is <name>.png
    QSize size;
    void (*paint)(QPainter& painter);
};

// The dark grey the pictures are drawn in, and its round-ended lines.
inline QColor pictureInk() { return QColor(50, 50, 50); }
inline QPen stroke(const QColor& color, qreal width)
{
    return QPen(color, width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
}

// The pictures of the front-panel core: notifications, preset sections and
// the settings footer.
std::vector<Picture> corePictures();
// The settings menus, the header's Back and Home, the expand arrow.
std::vector<Picture> settingsPictures();
// The channel preview and grid screens: header, footer and cell icons.
std::vector<Picture> previewPictures();
// The scroll arrows of the layout strip and the event screen's preview strip.
std::vector<Picture> layoutPictures();
