#pragma once

#include <QGestureRecognizer>

// Makes one-finger swipes into Qt swipe gestures: a swipe starts once the
// finger is more than 50 pixels from where it touched down, follows it while
// it moves and ends when it is lifted. Its tracking state lives in dynamic
// properties of the gesture ("started", "lastPosition0", "startPosition").
class OneFingerSwipeRecognizer : public QGestureRecognizer {
public:
    ~OneFingerSwipeRecognizer() override;
    QGesture* create(QObject* target) override;
    Result recognize(QGesture* gesture, QObject* watched, QEvent* event) override;
    void reset(QGesture* gesture) override;
};
