#pragma once

#include <QColor>

class QWidget;

// The background every front-panel screen that paints one fills itself with.
inline QColor screenBackgroundColor() { return QColor(223, 223, 223); }

// Fills the whole widget with the screen background (from a paintEvent).
void paintScreenBackground(QWidget* widget);

// The form style the settings-like screens share.
extern const char ScreenFormStyle[];

// Gives a screen the size of its parent at (0, 0).
void fitScreenToParent(QWidget* screen);
