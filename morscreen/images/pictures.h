#pragma once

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

// The pictures of the front-panel core: notifications, preset sections and
// the settings footer.
std::vector<Picture> corePictures();
// The channel preview and grid screens: header, footer and cell icons.
std::vector<Picture> previewPictures();
// The layout switching screen: the header's back arrow and the strip's
// scroll arrows.
std::vector<Picture> layoutPictures();
