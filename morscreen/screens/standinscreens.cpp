#include "standinscreens.h"

MessageBoxScreen::MessageBoxScreen(MainWindow* window, ScreensController* controller)
    : MainWindowScreen(window, controller)
{
}

void MessageBoxScreen::setMessage(const QString& c, const QString& m)
{
    caption = c;
    message = m;
}

void MessageBoxScreen::setButtons(int mode) { buttons = mode; }

void MessageBoxScreen::answer(int result)
{
    goBack();
    emit messageBoxResult(result);
}
