#pragma once

#include <QLineEdit>

class IPWidget;

// One octet field of an IPWidget. It has no meta-object of its own, so it
// answers to the class name "QLineEdit" like a plain line edit.
class IPLineEdit : public QLineEdit {
public:
    explicit IPLineEdit(QWidget* parent);
    void setIPWidget(IPWidget* owner);
    // As wide as an octet's three digits: a plain line edit asks for room
    // for 17 characters, and four of those do not fit the panel.
    QSize sizeHint() const override;

protected:
    void mouseReleaseEvent(QMouseEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

private:
    IPWidget* mIPWidget = nullptr; // the parent that owns the field
};
