#pragma once

#include <QLineEdit>

class IPWidget;

// One octet field of an IPWidget. It has no meta-object of its own, so it
// answers to the class name "QLineEdit" like a plain line edit.
class IPLineEdit : public QLineEdit {
public:
    explicit IPLineEdit(QWidget* parent);
    void setIPWidget(IPWidget* owner);

protected:
    void mouseReleaseEvent(QMouseEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

private:
    IPWidget* mIPWidget = nullptr; // the parent that owns the field
};
