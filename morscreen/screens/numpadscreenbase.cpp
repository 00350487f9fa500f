#include "numpadscreenbase.h"

#include "widgets/numpadwidget.h"

NumpadScreenBase::NumpadScreenBase(MainWindow* window, ScreensController* controller)
    : MainWindowScreen(window, controller)
{
    if (QWidget* parent = parentWidget())
        setGeometry(QRect(QPoint(0, 0), parent->size()));
    resize(800, 480);
}

void NumpadScreenBase::editFocusChanged(QLineEdit* edit, bool gained)
{
    // Losing the focus changes nothing: the next field to gain it rebinds.
    if (!edit || !gained)
        return;
    if (NumpadWidget* numpad = numpadWidget())
        numpad->setLineEdit(edit);
}

NumpadWidget* NumpadScreenBase::numpadWidget() { return nullptr; }
