#pragma once

#include <QMainWindow>
#include <QPoint>
#include <QPointer>
#include <QRect>

#include "controller/features.h"
#include "screens/mainwindowscreen.h"

class QGestureEvent;
class QSwipeGesture;
class QTapGesture;
class ScreensController;

// The front panel's only top-level window: owns the screen controller, gives
// every screen its parent (the central widget), shows one screen at a time
// and turns touch gestures into signals carrying screen coordinates.
class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    MainWindow(Qt::GestureType swipeGestureType, FeatureSet features);
    ~MainWindow() override;

    // Hides the current screen and shows the given one (none for null).
    void setCurrentScreen(MainWindowScreen* screen);
    MainWindowScreen* currentScreen() const { return mCurrentScreen; }
    ScreensController* screensController() const { return mScreensController; }

    void run();

public slots:
    void activate();
    void deactivate();

signals:
    void swipeLeft(QRect gestureArea);
    void swipeRight(QRect gestureArea);
    void swipeUp(QRect gestureArea);
    void swipeDown(QRect gestureArea);
    void tapSignalled(QPoint hotSpot);

protected:
    bool event(QEvent* event) override;

private:
    struct Form;

    bool gestureEvent(QGestureEvent* event);
    void handleSwipe(QSwipeGesture* gesture);
    void handleTap(QTapGesture* gesture);

    ScreensController* mScreensController = nullptr;
    QPointer<MainWindowScreen> mCurrentScreen; // a screen deleted while shown is forgotten
    Form* mForm = nullptr;
    Qt::GestureType mSwipeGestureType;
};
