#pragma once

#include <QWidget>

namespace renderlib {

class CustomVideoWidget;

// An overlay drawn by the video widget after the video. It is never shown
// itself: its geometry says where the video widget draws it. The video
// widget does not own it.
class CustomSubWidget : public QWidget {
    Q_OBJECT
public:
    explicit CustomSubWidget(CustomVideoWidget* videoWidget);

    QPaintEngine* paintEngine() const override;
    // Draws the overlay; the painter is already translated to its position.
    virtual void paint(QPainter* painter) = 0;

protected:
    void paintEvent(QPaintEvent* event) override;
};

} // namespace renderlib
