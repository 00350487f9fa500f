/*
 * Starts a one-second timer on press and lets timeout or release, whichever comes first, clear
 * mPressed, so that one press yields tapAndHold or tapRelease but not both.
 */
#include "statebutton.h"

StateButton::StateButton(QWidget* parent) : QPushButton(parent), mLongPressTimer(new QTimer(this))
{
    mLongPressTimer->setSingleShot(true);
    connect(mLongPressTimer, &QTimer::timeout, this, &StateButton::onLongPress);
}

void StateButton::mousePressEvent(QMouseEvent* event)
{
    mLongPressTimer->start(1000);
    mPressed = true;
    QPushButton::mousePressEvent(event);
}

void StateButton::onLongPress()
{
    mPressed = false;
    emit tapAndHold();
}

void StateButton::mouseReleaseEvent(QMouseEvent* event)
{
    mLongPressTimer->stop();
    if (mPressed) {
        mPressed = false;
        emit tapRelease();
    }
    QPushButton::mouseReleaseEvent(event);
}
