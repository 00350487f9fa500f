#pragma once

#include <QPointer>
#include <QWidget>

#include <memory>

class QLineEdit;
class QPushButton;

namespace Ui {
struct NumpadForm;
}

// The on-screen numeric keypad: digits go into the bound line edit; "←"
// and "." (the Next key) only ask the screen to move between fields. No
// key takes the focus, so the line edit keeps its cursor.
class NumpadWidget : public QWidget {
    Q_OBJECT
public:
    explicit NumpadWidget(QWidget* parent);
    ~NumpadWidget() override;

    // Null unbinds. A bound line edit that is destroyed unbinds itself.
    void setLineEdit(QLineEdit* edit);
    QLineEdit* lineEdit() const;
    QPushButton* nextButton() const;

signals:
    void numpadNextEdit();
    void numpadPrevEdit();
    void numpadInput();

private slots:
    void onButton0();
    void onButton1();
    void onButton2();
    void onButton3();
    void onButton4();
    void onButton5();
    void onButton6();
    void onButton7();
    void onButton8();
    void onButton9();
    void onButtonPrev();
    void onButtonNext();

private:
    void typeDigit(char digit);

    QPointer<QLineEdit> mLineEdit;
    std::unique_ptr<Ui::NumpadForm> ui;
};
