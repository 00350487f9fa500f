#pragma once

#include <QPointer>
#include <QString>
#include <QWidget>

#include "screens/layoutdata.h"

class ImageWidget;
class QLabel;
class QVBoxLayout;

// One thumbnail of the layout strip: the layout's picture over its name on
// a band coloured by its state (green selected, red live, grey other). A
// press selects the layout for preview on the screen it was made for.
class LayoutPreviewWidget : public QWidget {
    Q_OBJECT
public:
    // parent: the layout switching screen.
    explicit LayoutPreviewWidget(QWidget* parent);

    void setLayoutData(LayoutData* entry);
    LayoutData* layoutData() const { return mEntry; }
    // Empty without an entry.
    QString layoutId() const;
    void setActive(bool active);
    void setSelected(bool selected);
    void updateStyle();

    ImageWidget* imageWidget() const { return mImage; }
    QLabel* nameLabel() const { return mLabel; }

public slots:
    void updateImage(QImage image);

protected:
    void mousePressEvent(QMouseEvent* event) override;

private:
    SwitchLayoutScreen* mScreen;
    QPointer<LayoutData> mEntry; // a discarded entry unbinds itself
    QVBoxLayout* mLayout;
    ImageWidget* mImage;
    QLabel* mLabel;
};
