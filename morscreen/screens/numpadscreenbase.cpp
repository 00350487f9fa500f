#include "numpadscreenbase.h"

#include <QLineEdit>
#include <QShowEvent>

#include <cstring>

#include "screenform.h"
#include "widgets/ipwidget.h"
#include "widgets/numpadwidget.h"

NumpadScreenBase::NumpadScreenBase(MainWindow* window, ScreensController* controller)
    : MainWindowScreen(window, controller)
{
    fitScreenToParent(this);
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

QLineEdit* NumpadScreenBase::nextLineEdit()
{
    NumpadWidget* numpad = numpadWidget();
    QLineEdit* current = numpad ? numpad->lineEdit() : nullptr;
    if (current) {
        // The octet fields have no meta-object of their own, so they answer
        // to "QLineEdit"; the widgets between two fields are few.
        QWidget* widget = current->nextInFocusChain();
        for (int i = 0; i < 5 && widget; ++i, widget = widget->nextInFocusChain()) {
            if (std::strcmp(widget->metaObject()->className(), "QLineEdit") == 0)
                return static_cast<QLineEdit*>(widget);
        }
    }
    IPWidget* first = firstIpWidget();
    return first ? first->firstLineEdit() : nullptr;
}

QLineEdit* NumpadScreenBase::focusPreviousLineEdit()
{
    NumpadWidget* numpad = numpadWidget();
    QLineEdit* start = numpad ? numpad->lineEdit() : nullptr;
    QLineEdit* before = nullptr;
    QLineEdit* last = nullptr;
    for (int step = 0; step < 20; ++step) {
        QLineEdit* next = nextLineEdit();
        if (!next)
            break;
        focusField(next);
        before = last;
        last = next;
        if (step > 0 && next == start)
            break;
    }
    return before;
}

void NumpadScreenBase::focusField(QLineEdit* edit)
{
    if (!edit)
        return;
    edit->setFocus(Qt::OtherFocusReason);
    // Without an active window no focus event comes; the keypad follows
    // all the same.
    if (NumpadWidget* numpad = numpadWidget())
        numpad->setLineEdit(edit);
}

void NumpadScreenBase::showEvent(QShowEvent* event)
{
    MainWindowScreen::showEvent(event);
    if (IPWidget* first = firstIpWidget())
        focusField(first->firstLineEdit());
}

void NumpadScreenBase::paintEvent(QPaintEvent*) { paintScreenBackground(this); }
