#pragma once

#include <QString>

class QHBoxLayout;
class QLabel;
class QPushButton;
class QWidget;

namespace Ui {

// The three-part bar the settings header and footer are built of: a button
// on the left, a caption in the middle, a button on the right.
struct SettingsBarForm {
    QHBoxLayout* horizontalLayout;
    QWidget* widgetLeft;
    QHBoxLayout* horizontalLayout_2;
    QPushButton* pushButtonLeft;
    QWidget* widgetCenter;
    QHBoxLayout* horizontalLayout_3;
    QLabel* labelCaption;
    QWidget* widgetRight;
    QHBoxLayout* horizontalLayout_4;
    QPushButton* pushButtonRight;

    // formName: the form's object name; buttonPointSize and buttonBold the
    // buttons' font, captionPointSize and captionBold the caption's.
    void setupUi(QWidget* form, const char* formName, int buttonPointSize, bool buttonBold,
                 int captionPointSize, bool captionBold);
};

} // namespace Ui

// Gives the button its text and, with an icon name, its picture; an icon
// without text narrows the button's part to the picture + 10 pixels.
void setSettingsBarButton(QPushButton* button, QWidget* part, const QString& text,
                          const QString& iconName);
