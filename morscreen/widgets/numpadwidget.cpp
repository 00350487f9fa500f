/*
 * Builds a keypad of four rows of three keys and turns clicks into edits or signals. A digit key
 * runs its own slot, which passes its character to typeDigit(); that inserts it into the bound
 * line edit and then announces the input. The two outer keys of the bottom row leave the line edit
 * alone and only emit a signal. The line edit must be bound with setLineEdit() before digits have
 * any effect.
 */
#include "numpadwidget.h"

#include <QCoreApplication>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <utility>

#include "logger.h"

namespace Ui {

// Holds plain pointers to the widgets and layouts. The Qt parent tree owns them, so destroying
// this struct does not delete them.
struct NumpadForm {
    QVBoxLayout* verticalLayout;
    QWidget* widgetBase;
    QVBoxLayout* verticalLayout_2;
    QHBoxLayout* horizontalLayout;
    QPushButton* pushButton7;
    QPushButton* pushButton8;
    QPushButton* pushButton9;
    QHBoxLayout* horizontalLayout_3;
    QPushButton* pushButton4;
    QPushButton* pushButton5;
    QPushButton* pushButton6;
    QHBoxLayout* horizontalLayout_4;
    QPushButton* pushButton1;
    QPushButton* pushButton2;
    QPushButton* pushButton3;
    QHBoxLayout* horizontalLayout_5;
    QPushButton* pushButtonPrev;
    QPushButton* pushButton0;
    QPushButton* pushButtonNext;

    // The order matters: retranslateUi() pairs this list with its captions by position, with digit
    // n at index n, the previous key at 10 and the next key at 11. Valid only after setupUi() has
    // created the buttons.
    QList<QPushButton*> keys() const
    {
        return {pushButton0, pushButton1, pushButton2, pushButton3, pushButton4,    pushButton5,
                pushButton6, pushButton7, pushButton8, pushButton9, pushButtonPrev, pushButtonNext};
    }

    void setupUi(QWidget* form)
    {
        // A name given to the form beforehand is kept.
        if (form->objectName().isEmpty())
            form->setObjectName(QStringLiteral("NumpadForm"));
        form->resize(334, 505);
        form->setAutoFillBackground(true);
        form->setStyleSheet(QString());
        verticalLayout = new QVBoxLayout(form);
        verticalLayout->setObjectName(QStringLiteral("verticalLayout"));
        verticalLayout->setSpacing(0);
        verticalLayout->setContentsMargins(0, 0, 0, 0);
        widgetBase = new QWidget(form);
        widgetBase->setObjectName(QStringLiteral("widgetBase"));
        widgetBase->setStyleSheet(QStringLiteral("background:#ff969696"));
        verticalLayout_2 = new QVBoxLayout(widgetBase);
        verticalLayout_2->setObjectName(QStringLiteral("verticalLayout_2"));
        verticalLayout_2->setSpacing(3);
        verticalLayout_2->setContentsMargins(12, 12, 12, 12);

        // Builds one row of three keys. The layout and button pointers are taken by reference, so
        // that the members of this struct receive the new objects.
        auto row = [&](QHBoxLayout*& layout, const char* name, QPushButton*& a, const char* aName,
                       QPushButton*& b, const char* bName, QPushButton*& c, const char* cName) {
            layout = new QHBoxLayout();
            layout->setObjectName(QLatin1String(name));
            // The pairs hold the address of each member, because the button is created inside the
            // loop and has to be stored through it.
            for (auto key : {std::make_pair(&a, aName), std::make_pair(&b, bName),
                             std::make_pair(&c, cName)}) {
                QPushButton* button = new QPushButton(widgetBase);
                button->setObjectName(QLatin1String(key.second));
                button->setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Expanding);
                button->setFont(QFont(QStringLiteral("DejaVu Sans"), 32));
                button->setStyleSheet(QStringLiteral(
                    "QPushButton { "
                    "color:#ff323232;background:#ffcccccc;border-radius:8px;border-style:solid;} "
                    "QPushButton:pressed { color:#323232;background:#ffdedede;border-radius:8px;"
                    "border-style:none;}"));
                layout->addWidget(button);
                *key.first = button;
            }
            verticalLayout_2->addLayout(layout);
        };
        // Rows are added from top to bottom, with 7 8 9 at the top and the previous key, 0 and the
        // next key at the bottom.
        row(horizontalLayout, "horizontalLayout", pushButton7, "pushButton7", pushButton8,
            "pushButton8", pushButton9, "pushButton9");
        row(horizontalLayout_3, "horizontalLayout_3", pushButton4, "pushButton4", pushButton5,
            "pushButton5", pushButton6, "pushButton6");
        row(horizontalLayout_4, "horizontalLayout_4", pushButton1, "pushButton1", pushButton2,
            "pushButton2", pushButton3, "pushButton3");
        row(horizontalLayout_5, "horizontalLayout_5", pushButtonPrev, "pushButtonPrev", pushButton0,
            "pushButton0", pushButtonNext, "pushButtonNext");
        verticalLayout->addWidget(widgetBase);

        // The captions are set last, since every button has to exist by then.
        retranslateUi(form);
        // Connects only slots named on_object_signal. The slots of NumpadWidget do not follow that
        // pattern, so its constructor connects them explicitly.
        QMetaObject::connectSlotsByName(form);
    }

    void retranslateUi(QWidget* form)
    {
        form->setWindowTitle(QCoreApplication::translate("NumpadForm", "Form"));
        // One caption for each entry of keys(), in the same order; a key added to one list needs
        // its counterpart in the other. The escaped bytes are the UTF-8 form of the left arrow.
        const char* const texts[]
            = {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9", "\xe2\x86\x90", "."};
        const QList<QPushButton*> all = keys();
        for (int i = 0; i < all.size(); ++i)
            all[i]->setText(QCoreApplication::translate("NumpadForm", texts[i]));
    }
};

} // namespace Ui

NumpadWidget::NumpadWidget(QWidget* parent) : QWidget(parent), ui(new Ui::NumpadForm)
{
    ui->setupUi(this);
    for (QPushButton* key : ui->keys())
        key->setFocusPolicy(Qt::NoFocus);
    connect(ui->pushButton0, &QPushButton::clicked, this, &NumpadWidget::onButton0);
    connect(ui->pushButton1, &QPushButton::clicked, this, &NumpadWidget::onButton1);
    connect(ui->pushButton2, &QPushButton::clicked, this, &NumpadWidget::onButton2);
    connect(ui->pushButton3, &QPushButton::clicked, this, &NumpadWidget::onButton3);
    connect(ui->pushButton4, &QPushButton::clicked, this, &NumpadWidget::onButton4);
    connect(ui->pushButton5, &QPushButton::clicked, this, &NumpadWidget::onButton5);
    connect(ui->pushButton6, &QPushButton::clicked, this, &NumpadWidget::onButton6);
    connect(ui->pushButton7, &QPushButton::clicked, this, &NumpadWidget::onButton7);
    connect(ui->pushButton8, &QPushButton::clicked, this, &NumpadWidget::onButton8);
    connect(ui->pushButton9, &QPushButton::clicked, this, &NumpadWidget::onButton9);
    connect(ui->pushButtonPrev, &QPushButton::clicked, this, &NumpadWidget::onButtonPrev);
    connect(ui->pushButtonNext, &QPushButton::clicked, this, &NumpadWidget::onButtonNext);
}

// Defined here because the header only declares NumpadForm, and the unique_ptr needs the complete
// type to delete it.
NumpadWidget::~NumpadWidget() = default;

// Only a guarded pointer is kept: the keypad does not own the line edit, and the previous one is
// left as it is.
void NumpadWidget::setLineEdit(QLineEdit* edit) { mLineEdit = edit; }

QLineEdit* NumpadWidget::lineEdit() const { return mLineEdit; }

// The button belongs to the keypad's widget tree, so the pointer is good only as long as the
// keypad exists.
QPushButton* NumpadWidget::nextButton() const { return ui->pushButtonNext; }

void NumpadWidget::typeDigit(char digit)
{
    // Without a bound line edit the digit is dropped and numpadInput() is not emitted.
    if (!mLineEdit)
        return;
    // Inserts at the cursor and replaces a selection: with "192" selected, the key 7 leaves "7". A
    // length limit or validator on the line edit still applies, so the text may stay unchanged.
    mLineEdit->insert(QString(QLatin1Char(digit)));
    // Sent after the insertion, so a directly connected receiver reads the new text. It is sent
    // even if the line edit refused the digit.
    emit numpadInput();
}

// The clicked signal does not tell which key was pressed, so each digit has a slot that supplies
// its character.
void NumpadWidget::onButton0() { typeDigit('0'); }
void NumpadWidget::onButton1() { typeDigit('1'); }
void NumpadWidget::onButton2() { typeDigit('2'); }
void NumpadWidget::onButton3() { typeDigit('3'); }
void NumpadWidget::onButton4() { typeDigit('4'); }
void NumpadWidget::onButton5() { typeDigit('5'); }
void NumpadWidget::onButton6() { typeDigit('6'); }
void NumpadWidget::onButton7() { typeDigit('7'); }
void NumpadWidget::onButton8() { typeDigit('8'); }
void NumpadWidget::onButton9() { typeDigit('9'); }

// Works without a bound line edit too: the signal goes out in any case, and the binding is not
// changed here.
void NumpadWidget::onButtonPrev()
{
    logger::Call trace("onButtonPrev");
    emit numpadPrevEdit();
}

// The key's caption is a dot, yet no dot is inserted; in an address the separators are labels
// between the fields, so moving on takes the place of typing one.
void NumpadWidget::onButtonNext()
{
    logger::Call trace("onButtonNext");
    emit numpadNextEdit();
}
