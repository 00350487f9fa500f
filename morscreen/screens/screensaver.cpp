#include "screensaver.h"

#include <QHideEvent>
#include <QShowEvent>

#include "qmorscreenapplication.h"
#include "screenform.h"

namespace {

void setBacklight(bool on)
{
    if (QMorScreenApplication* app = QMorScreenApplication::instance())
        app->setBacklight(on);
}

} // namespace

ScreenSaver::ScreenSaver(MainWindow* window, ScreensController* controller)
    : MainWindowScreen(window, controller)
{
    fitScreenToParent(this);
}

void ScreenSaver::paintEvent(QPaintEvent*) { }

// Only the program's own show and hide switch the light: the window
// system mapping the window again is no wake-up.
void ScreenSaver::showEvent(QShowEvent* event)
{
    MainWindowScreen::showEvent(event);
    if (!event->spontaneous())
        setBacklight(false);
}

void ScreenSaver::hideEvent(QHideEvent* event)
{
    MainWindowScreen::hideEvent(event);
    if (!event->spontaneous())
        setBacklight(true);
}
