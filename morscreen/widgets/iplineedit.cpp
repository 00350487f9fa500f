/*
 * A line edit that asks for just enough width for three digits and reports each focus change to
 * the IPWidget it was given. Without an owner it only skips the reports.
 */
#include "iplineedit.h"

#include <QFontMetrics>
#include <QStyle>
#include <QStyleOptionFrame>

#include "ipwidget.h"

IPLineEdit::IPLineEdit(QWidget* parent) : QLineEdit(parent) { }

void IPLineEdit::setIPWidget(IPWidget* owner) { mIPWidget = owner; }

QSize IPLineEdit::sizeHint() const
{
    // Applies pending style sheet and font changes first, so that the metrics below measure the
    // final font.
    ensurePolished();
    const QFontMetrics metrics(font());
    const QMargins margins = textMargins();
    // The line edit's own 2-pixel margins on each side and the cursor.
    const int width = metrics.horizontalAdvance(QStringLiteral("000")) + 2 * 2 + margins.left()
        + margins.right() + 1;
    QStyleOptionFrame option;
    initStyleOption(&option);
    QSize hint = QLineEdit::sizeHint();
    const QSize contents(width, hint.height());
    // The style adds its frame around the contents; only the width is replaced, the height stays
    // that of a plain line edit.
    hint.setWidth(style()->sizeFromContents(QStyle::CT_LineEdit, &option, contents, this).width());
    return hint;
}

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
    // Drops the selection made on tapping, so that a field left behind is not shown highlighted.
    deselect();
    if (mIPWidget)
        mIPWidget->lineEditFocusChanged(this, false);
}
