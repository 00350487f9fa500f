/*
 * Turns the touch events of a single finger into Qt swipe gestures. Qt calls create() for a
 * gesture object, feeds events to recognize() and calls reset() to reuse the object. All tracking
 * state sits in the gesture's properties, so the recognizer itself holds none.
 */
#include "onefingerswiperecognizer.h"

#include <QDebug>
#include <QGesture>
#include <QLineF>
#include <QTouchEvent>

#include <cstdlib>

#include "logger.h"

namespace {

const char* const Started = "started";
const char* const LastPosition = "lastPosition0";
const char* const StartPosition = "startPosition";
// Movement in either axis since the last trigger that triggers again.
const int TriggerDistance = 50;

} // namespace

OneFingerSwipeRecognizer::~OneFingerSwipeRecognizer() = default;

// The static casts in reset() and recognize() rely on this concrete type.
QGesture* OneFingerSwipeRecognizer::create(QObject* target) { return new QSwipeGesture(target); }

void OneFingerSwipeRecognizer::reset(QGesture* gesture)
{
    gesture->setProperty(Started, false);
    // The point (0, 0) means "no position yet"; recognize() then takes the touch-down point.
    gesture->setProperty(LastPosition, QPoint(0, 0));
    static_cast<QSwipeGesture*>(gesture)->setSwipeAngle(0);
    QGestureRecognizer::reset(gesture);
}

QGestureRecognizer::Result OneFingerSwipeRecognizer::recognize(QGesture* gesture, QObject*,
                                                               QEvent* event)
{
    auto* swipe = static_cast<QSwipeGesture*>(gesture);
    switch (event->type()) {
    case QEvent::TouchBegin:
        qDebug() << "touchBegin";
        gesture->setProperty(Started, true);
        return MayBeGesture;
    case QEvent::TouchUpdate: {
        if (!gesture->property(Started).toBool())
            return CancelGesture;
        const auto* touch = static_cast<const QTouchEvent*>(event);
        const QList<QTouchEvent::TouchPoint>& points = touch->touchPoints();
        // A second finger ends the attempt, leaving such touches to other gestures.
        if (points.size() > 1)
            return CancelGesture;
        if (points.isEmpty())
            return (touch->touchPointStates() & Qt::TouchPointPressed) ? CancelGesture : Ignore;
        const QTouchEvent::TouchPoint& p = points.first();
        QPoint last = gesture->property(LastPosition).toPoint();
        if (last == QPoint(0, 0)) {
            logger::debug("upd lasy pos");
            last = p.startScreenPos().toPoint();
            gesture->setProperty(LastPosition, last);
            gesture->setProperty(StartPosition, p.screenPos());
        }
        swipe->setHotSpot(p.screenPos());
        const int dx = int(p.screenPos().x() - last.x());
        const int dy = int(p.screenPos().y() - last.y());
        // Measured from the touch-down point, not from the last trigger; QLineF counts degrees
        // counter-clockwise, 0 pointing right.
        swipe->setSwipeAngle(QLineF(p.startScreenPos(), p.screenPos()).angle());
        // From (100, 100), a move to x 150 gives dx 50 and stays a maybe, while x 151 triggers and
        // becomes the new reference. Going on to x 170 is only 19 further, but the gesture is
        // already running, so it still reports an update.
        if (std::abs(dx) <= TriggerDistance && std::abs(dy) <= TriggerDistance)
            return gesture->state() == Qt::NoGesture ? MayBeGesture : TriggerGesture;
        gesture->setProperty(LastPosition, p.screenPos().toPoint());
        return TriggerGesture;
    }
    case QEvent::TouchEnd:
        // A touch that never triggered, such as a tap, is cancelled instead of finished.
        return gesture->state() != Qt::NoGesture ? FinishGesture : CancelGesture;
    default:
        return Ignore;
    }
}
