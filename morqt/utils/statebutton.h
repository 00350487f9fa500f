#pragma once

#include <QPushButton>
#include <QTimer>

// A push button that tells a short tap (tapRelease) from a press held for
// one second (tapAndHold), besides the usual clicked, pressed and released.
class StateButton : public QPushButton {
    Q_OBJECT
public:
    explicit StateButton(QWidget* parent = nullptr);

signals:
    void tapAndHold();
    void tapRelease();

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private slots:
    void onLongPress();

private:
    QTimer* mLongPressTimer;
    bool mPressed = false;
};
