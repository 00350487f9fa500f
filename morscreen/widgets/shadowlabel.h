#pragma once

#include <QLabel>

// A label whose text is drawn over a black copy of itself moved 2 pixels
// right and down.
class ShadowLabel : public QLabel {
    Q_OBJECT
public:
    using QLabel::QLabel;

protected:
    void paintEvent(QPaintEvent* event) override;
};
