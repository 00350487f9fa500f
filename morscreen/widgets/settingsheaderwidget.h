#pragma once

#include <QWidget>

#include "settingsbar.h"

// The header bar of the settings-style screens: a left button, a caption
// and a right button; both buttons start empty and hidden.
class SettingsHeaderWidget : public QWidget {
    Q_OBJECT
public:
    explicit SettingsHeaderWidget(QWidget* parent);

    // elide shortens the text in the middle to the caption's width.
    void setCaption(const QString& text, bool elide);
    // A button with neither text nor icon is hidden.
    void setLeftButton(const QString& text, const QString& iconName);
    void setRightButton(const QString& text, const QString& iconName);

    Ui::SettingsBarForm ui;
};
