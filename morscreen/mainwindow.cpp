/*
 * Builds the fixed 800 by 480 window, swaps the screen it shows and turns finished touch gestures
 * into signals. Events arrive in event(), which sends gestures through gestureEvent() to the swipe
 * or tap handler and leaves the rest to QMainWindow. Running, activating and deactivating are
 * passed on to the controller, which the window creates and which saves its state before it is
 * deleted.
 */
#include "mainwindow.h"

#include <QDebug>
#include <QGestureEvent>
#include <QMetaObject>

#include "controller/screenscontroller.h"
#include "logger.h"
#include "onefingerswiperecognizer.h"
#include "screens/mainwindowscreen.h"

// A missing controller is a programming error.
#define REQUIRE_CONTROLLER()                                                                       \
    do {                                                                                           \
        if (mScreensController == nullptr)                                                         \
            qFatal("assertion \"mScreensController != nullptr\" failed in %s", Q_FUNC_INFO);       \
    } while (0)

struct MainWindow::Form {
    QWidget* centralWidget = nullptr;

    void setupUi(QMainWindow* window)
    {
        window->setObjectName(QStringLiteral("MainWindow"));
        window->resize(800, 480);
        window->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
        centralWidget = new QWidget(window);
        centralWidget->setObjectName(QStringLiteral("centralWidget"));
        window->setCentralWidget(centralWidget);
        window->setWindowTitle(QStringLiteral("MainWindow"));
        QMetaObject::connectSlotsByName(window);
    }
};

MainWindow::MainWindow(Qt::GestureType swipeGestureType, FeatureSet features)
    : QMainWindow(nullptr), mSwipeGestureType(swipeGestureType)
{
    grabGesture(Qt::SwipeGesture);
    grabGesture(Qt::TapGesture);
    grabGesture(swipeGestureType);
    setAttribute(Qt::WA_QuitOnClose);
    setAttribute(Qt::WA_AcceptTouchEvents);

    mForm = new Form;
    mForm->setupUi(this);
    mForm->centralWidget->setGeometry(rect());
    mForm->centralWidget->setStyleSheet(QStringLiteral("background-color:black;"));

    mScreensController = new ScreensController(features, this);

    resize(800, 480);
    grabKeyboard();
    // Its gestures are QSwipeGestures, so Qt files it under the standard
    // swipe type and the grabs above cover it.
    QGestureRecognizer::registerRecognizer(new OneFingerSwipeRecognizer);
}

MainWindow::~MainWindow()
{
    logger::Call trace("~MainWindow");
    releaseKeyboard();
    mScreensController->saveStateAtExit();
    delete mScreensController;
    mScreensController = nullptr;
    // Frees the struct alone; the central widget is a child of the window and goes with the base
    // class.
    delete mForm;
}

void MainWindow::setCurrentScreen(MainWindowScreen* screen)
{
    // The old screen goes and the new one comes in one repaint.
    const bool suspend = updatesEnabled();
    // Updates are switched back on only if they were on before, so a caller that had them off
    // keeps them off.
    if (suspend)
        setUpdatesEnabled(false);
    // Null before the first screen is set and after the shown screen was deleted.
    if (mCurrentScreen)
        mCurrentScreen->hide();
    // Passing the screen already shown hides, refreshes and shows it again.
    mCurrentScreen = screen;
    if (screen) {
        screen->refresh();
        screen->raise();
        screen->show();
    }
    if (suspend)
        setUpdatesEnabled(true);
}

void MainWindow::run()
{
    REQUIRE_CONTROLLER();
    mScreensController->run();
}

void MainWindow::activate()
{
    REQUIRE_CONTROLLER();
    mScreensController->activate();
}

void MainWindow::deactivate()
{
    REQUIRE_CONTROLLER();
    mScreensController->deactivate();
}

bool MainWindow::event(QEvent* event)
{
    if (event->type() == QEvent::Gesture || event->type() == QEvent::GestureOverride)
        return gestureEvent(static_cast<QGestureEvent*>(event));
    return QMainWindow::event(event);
}

bool MainWindow::gestureEvent(QGestureEvent* event)
{
    QGesture* swipe = event->gesture(Qt::SwipeGesture);
    // The configured type may differ from the standard one; its recognizer has to deliver
    // QSwipeGesture objects, as the cast below relies on it.
    if (!swipe)
        swipe = event->gesture(mSwipeGestureType);
    if (swipe) {
        handleSwipe(static_cast<QSwipeGesture*>(swipe));
    } else if (QGesture* tap = event->gesture(Qt::TapGesture)) {
        handleTap(static_cast<QTapGesture*>(tap));
    } else {
        logger::debug("MainWindow::gestureEvent unknown gesture");
    }
    // Also true for an unknown gesture, so QMainWindow does not see it.
    return true;
}

void MainWindow::handleSwipe(QSwipeGesture* gesture)
{
    // Started, updated and cancelled states emit nothing, so one swipe gives one signal.
    if (gesture->state() != Qt::GestureFinished)
        return;
    const QPoint hotSpot = gesture->hotSpot().toPoint();
    // A gesture without this property yields (0, 0), and the area then stretches from the origin.
    const QPoint start = gesture->property("startPosition").toPointF().toPoint();
    const QRect area = QRect(start, hotSpot).normalized();
    // Rounding first leaves no gaps between the whole-number ranges: 134.6 becomes 135 and counts
    // as left. Angles from 315 up and below 45 fall to the right swipe.
    const int angle = qRound(gesture->swipeAngle());
    if (angle >= 45 && angle <= 134)
        emit swipeUp(area);
    else if (angle >= 135 && angle <= 224)
        emit swipeLeft(area);
    else if (angle >= 225 && angle <= 314)
        emit swipeDown(area);
    else
        emit swipeRight(area);
}

void MainWindow::handleTap(QTapGesture* gesture)
{
    if (gesture->state() == Qt::GestureFinished)
        emit tapSignalled(gesture->hotSpot().toPoint());
}
