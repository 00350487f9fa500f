#pragma once

#include <QPointer>
#include <QWidget>

class IPLineEdit;
class NumpadScreenBase;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class QVBoxLayout;

namespace Ui {

struct IPWidgetForm {
    QHBoxLayout* horizontalLayout;
    QWidget* widget;
    QVBoxLayout* verticalLayout;
    QLabel* labelCaption;
    QHBoxLayout* horizontalLayout_3;
    IPLineEdit* lineEdit1;
    QLabel* label1;
    IPLineEdit* lineEdit2;
    QLabel* label2;
    IPLineEdit* lineEdit3;
    QLabel* label3;
    IPLineEdit* lineEdit4;

    void setupUi(QWidget* form);
};

} // namespace Ui

// A caption and four octet fields: the IPv4 address entry, which doubles
// as the PIN entry. Its fields tell the numpad screen when they gain or
// lose the focus, so that the keypad types into the focused one.
class IPWidget : public QWidget {
    Q_OBJECT
public:
    explicit IPWidget(QWidget* parent);

    void setNumpadScreen(NumpadScreenBase* screen);
    void setCaption(const QString& caption);
    // The fields joined with "." as they stand.
    QString text() const;
    // The fields run together (the PIN in PIN mode).
    QString digits() const;
    // A dotted address of exactly four parts fills the fields; the empty
    // text shows four "0"; anything else changes nothing.
    void setText(const QString& address);
    void clear();
    bool isEmpty() const;
    // Masked, read-only fields that take no focus from the user, caption
    // hidden, separators emptied. For the widget's lifetime.
    void setPinMode();
    QLineEdit* firstLineEdit() const;

    void lineEditFocusChanged(IPLineEdit* field, bool focused);

    Ui::IPWidgetForm ui;

private:
    QList<IPLineEdit*> fields() const;

    QPointer<NumpadScreenBase> mNumpadScreen;
};
