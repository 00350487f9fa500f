#pragma once

#include <QWidget>

#include "settingsbar.h"

// The footer bar of the settings-style screens: a previous button, a
// caption ("Page %d of %d" on the paged menus) and a next button.
class SettingsFooterWidget : public QWidget {
    Q_OBJECT
public:
    explicit SettingsFooterWidget(QWidget* parent);

    void setCaption(const QString& text);

    Ui::SettingsBarForm ui;
};
