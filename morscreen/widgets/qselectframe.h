#pragma once

#include <QColor>
#include <QWidget>

// A selection outline: an 8-pixel band of the frame colour along the
// widget's edges. No meta-object of its own.
class QSelectFrame : public QWidget {
public:
    using QWidget::QWidget;

    void setFrameColor(const QColor& color);
    QColor frameColor() const { return mFrameColor; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QColor mFrameColor;
};
