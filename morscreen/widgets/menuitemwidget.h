#pragma once

#include <QPushButton>
#include <QString>
#include <QStringList>

class QHBoxLayout;
class QLabel;

// The large touch button of the paged settings menus: an icon, a caption
// that wraps, and optional small icons in a row; always 106 pixels high.
class MenuItemWidget : public QPushButton {
    Q_OBJECT
public:
    MenuItemWidget(QWidget* parent, int captionPointSize);

    void setCaption(const QString& caption);
    QString caption() const { return mCaption; }
    void updateCaption();
    // Appends an icon label; a picture that does not load leaves it empty.
    void addIcon(const QString& name);
    // One icon "profile_" + section for each section, in order.
    void addSectionIcons(const QStringList& sections);

    QHBoxLayout* horizontalLayout;
    QLabel* labelIcon;
    QLabel* labelCaption;

private:
    QString mCaption;
};
