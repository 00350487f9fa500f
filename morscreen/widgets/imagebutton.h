#pragma once

#include <QPixmap>
#include <QWidget>

// A picture, centred, at an opacity; a left press emits clicked().
class ImageButton : public QWidget {
    Q_OBJECT
    Q_PROPERTY(QPixmap image READ image WRITE setImage)
    Q_PROPERTY(double opacity READ opacity WRITE setOpacity)
public:
    using QWidget::QWidget;

    QPixmap image() const { return mImage; }
    double opacity() const { return mOpacity; }

public slots:
    void setImage(QPixmap image);
    // Clamped to 0..1.
    void setOpacity(double opacity);

signals:
    void clicked();

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;

private:
    QPixmap mImage;
    double mOpacity = 1.0;
};
