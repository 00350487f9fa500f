#pragma once

#include <QColor>

class NumpadWidget;
class QGridLayout;
class QHBoxLayout;
class QVBoxLayout;
class QWidget;
class SettingsHeaderWidget;

// What the settings-like screens build their forms from.

// The background every front-panel screen that paints one fills itself with.
inline QColor screenBackgroundColor() { return QColor(223, 223, 223); }

// Fills the whole widget with the screen background (from a paintEvent).
void paintScreenBackground(QWidget* widget);

// Gives a screen the size of its parent at (0, 0).
void fitScreenToParent(QWidget* screen);

// The form itself: its name, 800 x 480, "DejaVu Sans", no background of
// its own, black text on nothing; an outer vertical layout without spacing
// or margins, topped by the 70-pixel header. Returns the outer layout.
QVBoxLayout* setupScreenForm(QWidget* form, const char* formName, const char* layoutName,
                             SettingsHeaderWidget*& header);

// Back (with its arrow) on the left of the header, Home on the right.
void setBackAndHome(SettingsHeaderWidget* header);

// A hint and its value side by side in row `row` of a grid.
void addFormRow(QGridLayout* grid, int row, QWidget* hint, QWidget* value);

// Below the header of a keypad screen: the data column ("verticalLayoutData",
// its spacing given, no bottom margin) and the keypad column
// ("verticalLayoutNumpad" with "widgetNumpad"), 62 : 38, in
// "horizontalLayout". The caller fills the data column.
struct KeypadRow {
    QHBoxLayout* horizontalLayout;
    QVBoxLayout* verticalLayoutData;
    QVBoxLayout* verticalLayoutNumpad;
    NumpadWidget* widgetNumpad;
};
KeypadRow addKeypadRow(QWidget* form, QVBoxLayout* outer, int dataSpacing);
