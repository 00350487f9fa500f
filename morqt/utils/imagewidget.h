#pragma once

#include <QBrush>
#include <QColor>
#include <QImage>
#include <QPen>
#include <QPixmap>
#include <QPoint>
#include <QRect>
#include <QWidget>

// Shows the latest image of a preview scaled into the widget, with a
// background colour around it and a busy indicator its owner switches on
// while it waits for images.
class ImageWidget : public QWidget {
    Q_OBJECT
    Q_PROPERTY(QColor bgColor READ bgColor WRITE setBgColor)
    Q_PROPERTY(bool keepAspectRatio READ keepAspectRatio WRITE setKeepAspectRatio)
    Q_PROPERTY(QImage image READ image WRITE updateImage)
public:
    explicit ImageWidget(QWidget* parent = nullptr);

    QColor bgColor() const { return mBgColor; }
    bool keepAspectRatio() const { return mKeepAspectRatio; }
    QImage image() const { return mImage; }
    // The shown image; while busy a black image of the widget's size.
    QImage getImage() const;

    bool isBusy() const { return mBusy; }
    void setBusy(bool busy);

signals:
    void clicked();

public slots:
    // Ignores a null image and a repeat of the shown shared-memory frame.
    void updateImage(QImage value);
    void setBgColor(QColor value);
    void setKeepAspectRatio(bool value);

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void timerEvent(QTimerEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;

private:
    void updateRects();
    void updateCache();
    void updateDotPositions();

    struct Dot {
        int radius;
        double opacity;
    };

    QImage mImage;
    QPixmap mCache;
    QRect mImageRect;
    QRect mMargins[2];
    bool mCacheStale = true;
    bool mKeepAspectRatio = true;
    QColor mBgColor{Qt::black};
    bool mBusy = false;
    int mBusyTimer = 0;
    QPoint mDotPositions[10];
    Dot mDots[8];
    int mAnimationStep = 0;
    QPen mDotPen{QColor(Qt::gray)};
    QBrush mDotBrush{Qt::gray, Qt::SolidPattern};
};

// Where an image of imageSize lands in a widget of widgetSize, and the two
// background bands beside it (null when there are none).
void imageWidgetLayout(const QSize& widgetSize, const QSize& imageSize, bool keepAspectRatio, QRect* imageRect,
                       QRect margins[2]);
