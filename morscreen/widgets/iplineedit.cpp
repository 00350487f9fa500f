#include "iplineedit.h"

#include "ipwidget.h"

IPLineEdit::IPLineEdit(QWidget* parent) : QLineEdit(parent) { }

void IPLineEdit::setIPWidget(IPWidget* owner) { mIPWidget = owner; }

void IPLineEdit::mouseReleaseEvent(QMouseEvent* event)
{
    QLineEdit::mouseReleaseEvent(event);
    // A tap selects the octet, so that the next digit overwrites it.
    if (hasFocus())
        selectAll();
}

void IPLineEdit::focusInEvent(QFocusEvent* event)
{
    QLineEdit::focusInEvent(event);
    if (mIPWidget)
        mIPWidget->lineEditFocusChanged(this, true);
}

void IPLineEdit::focusOutEvent(QFocusEvent* event)
{
    QLineEdit::focusOutEvent(event);
    deselect();
    if (mIPWidget)
        mIPWidget->lineEditFocusChanged(this, false);
}
