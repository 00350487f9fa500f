/*
 * Collects digits from the on-screen keypad into four boxes and leaves the screen when they match
 * the stored PIN. Each key press reaches onNumpadInput(), which moves to the next box or, once
 * mExpectedLength digits are in, has checkEnteredPin() compare them. refresh() must run before an
 * entry, since it empties the boxes and works out that length.
 */
#include "pinscreen.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpacerItem>
#include <QVBoxLayout>

#include "controller/screenscontroller.h"
#include "controller/systemutils.h"
#include "logger.h"
#include "screenform.h"
#include "widgets/iplineedit.h"
#include "widgets/ipwidget.h"
#include "widgets/numpadwidget.h"
#include "widgets/settingsheaderwidget.h"

namespace {

const int Boxes = 4;

// Compares against ASCII '0' to '9', so digits of other scripts do not count. An empty text
// passes, which is why updateExpectedLength() tests for that case separately.
bool allDigits(const QString& text)
{
    for (const QChar c : text) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return false;
    }
    return true;
}

} // namespace

void Ui::PinForm::setupUi(QWidget* form)
{
    verticalLayout_2 = setupScreenForm(form, "PinForm", "verticalLayout_2", widgetHeader);
    const KeypadRow row = addKeypadRow(form, verticalLayout_2, 24);
    horizontalLayout = row.horizontalLayout;
    verticalLayoutData = row.verticalLayoutData;
    verticalLayoutNumpad = row.verticalLayoutNumpad;
    widgetNumpad = row.widgetNumpad;
    verticalSpacer = new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Expanding);
    verticalLayoutData->addItem(verticalSpacer);
    widgetPin = new IPWidget(form);
    widgetPin->setObjectName(QStringLiteral("widgetPin"));
    widgetPin->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Expanding);
    widgetPin->setMaximumHeight(80);
    verticalLayoutData->addWidget(widgetPin);
    labelMessage = new QLabel(form);
    labelMessage->setObjectName(QStringLiteral("labelMessage"));
    QFont font(QStringLiteral("DejaVu Sans"), 18);
    font.setBold(true);
    font.setWeight(75);
    labelMessage->setFont(font);
    labelMessage->setAlignment(Qt::AlignCenter);
    labelMessage->setStyleSheet(QStringLiteral("color:#ffff0000"));
    labelMessage->setText(QStringLiteral("INCORRECT PIN"));
    verticalLayoutData->addWidget(labelMessage);
    verticalSpacer_2 = new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Expanding);
    verticalLayoutData->addItem(verticalSpacer_2);
}

PinScreen::PinScreen(MainWindow* window, ScreensController* controller)
    : NumpadScreenBase(window, controller)
{
    ui.setupUi(this);
    fitScreenToParent(this);
    ui.widgetHeader->setCaption(QStringLiteral("Enter PIN"), false);
    ui.widgetNumpad->setLineEdit(ui.widgetPin->firstLineEdit());
    ui.widgetPin->setCaption(QString());
    connect(ui.widgetNumpad, &NumpadWidget::numpadPrevEdit, this, &PinScreen::onPrevEdit);
    connect(ui.widgetNumpad, &NumpadWidget::numpadInput, this, &PinScreen::onNumpadInput);
    // The Next key keeps its place but shows nothing and does nothing.
    ui.widgetNumpad->nextButton()->setStyleSheet(
        QStringLiteral("background:#00000000;border-style:none;"));
    ui.widgetNumpad->nextButton()->setText(QStringLiteral(" "));
    // Zero alpha hides the text while the label keeps its place, so the boxes do not shift when
    // the error appears.
    ui.labelMessage->setStyleSheet(QStringLiteral("color:#00000000;"));
    ui.widgetPin->setNumpadScreen(this);
    resize(800, 480);
}

NumpadWidget* PinScreen::numpadWidget() { return ui.widgetNumpad; }

IPWidget* PinScreen::firstIpWidget() { return ui.widgetPin; }

QLineEdit* PinScreen::lastBox() const { return ui.widgetPin->ui.lineEdit4; }

void PinScreen::refresh()
{
    ui.widgetPin->clear();
    setErrorVisible(false);
    ui.widgetPin->setPinMode();
    updateExpectedLength(readPin());
}

// Examples: "1234" or no PIN gives 4, "123" gives 3 and "123456" gives 6. A PIN such as "12a4"
// leaves the length at 4, so an entry still ends and is compared, but it cannot match.
void PinScreen::updateExpectedLength(const QString& stored)
{
    mExpectedLength = Boxes;
    if (stored.isEmpty() || (stored.size() == Boxes && allDigits(stored)))
        return;
    // Never the value itself, nor its length.
    if (!allDigits(stored)) {
        logger::warning("The stored PIN holds characters other than digits: it cannot be "
                        "typed on the keypad until it is changed");
        return;
    }
    logger::warning("The stored PIN is not four digits long: the lock takes all of its digits");
    mExpectedLength = stored.size();
}

void PinScreen::setErrorVisible(bool visible)
{
    mErrorVisible = visible;
    ui.labelMessage->setStyleSheet(visible ? QStringLiteral("color:#FFFF0000;")
                                           : QStringLiteral("color:#00000000;"));
}

void PinScreen::onNumpadInput()
{
    setErrorVisible(false);
    QLineEdit* box = ui.widgetNumpad->lineEdit();
    if (!box || box->text().isEmpty())
        return;
    // The focus returns to the first box before the check, so a refused PIN can be typed again at
    // once. With a three-digit PIN this point is reached in the third box.
    if (ui.widgetPin->digits().size() >= mExpectedLength) {
        focusField(ui.widgetPin->firstLineEdit());
        checkEnteredPin();
        return;
    }
    // A longer PIN goes on in the last box.
    if (box != lastBox())
        focusField(nextLineEdit());
}

void PinScreen::checkEnteredPin()
{
    const QString entered = ui.widgetPin->digits();
    // The digits were copied above, so the boxes are emptied whatever the outcome. The PIN is then
    // read afresh, and the length for the next try follows it.
    ui.widgetPin->clear();
    const QString stored = readPin();
    updateExpectedLength(stored);
    // Without a stored PIN there is nothing to guard: the lock opens.
    if (stored.isEmpty() || entered == stored) {
        mController->goBack();
        return;
    }
    setErrorVisible(true);
}

void PinScreen::onPrevEdit()
{
    // Taken before focusPreviousLineEdit(), which walks the keypad through the boxes and ends on
    // this one again.
    QLineEdit* current = ui.widgetNumpad->lineEdit();
    // The last box of a longer PIN loses its own last digit first.
    if (current == lastBox() && !current->text().isEmpty()) {
        current->backspace();
        return;
    }
    // With 1 and 2 typed the keypad waits in the third box: the second is emptied and takes the
    // focus.
    QLineEdit* previous = focusPreviousLineEdit();
    if (!previous)
        return;
    // The search is cyclic, so the first box has the last one as its predecessor. If that is empty
    // there is nothing to delete and the focus stays.
    if (current == ui.widgetPin->firstLineEdit() && previous->text().isEmpty())
        return;
    previous->clear();
    focusField(previous);
}
