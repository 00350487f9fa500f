/*
 * Paints the common screen background, holds the form style text and sizes a screen to its parent,
 * leaving a parentless one alone.
 */
#include "screenbackground.h"

#include <QPainter>
#include <QWidget>

const char ScreenFormStyle[] = "color:#000000;background-color:#00000000;";

void paintScreenBackground(QWidget* widget)
{
    QPainter painter(widget);
    painter.fillRect(widget->rect(), QBrush(screenBackgroundColor(), Qt::SolidPattern));
}

void fitScreenToParent(QWidget* screen)
{
    if (QWidget* parent = screen->parentWidget())
        screen->setGeometry(QRect(QPoint(0, 0), parent->size()));
}
