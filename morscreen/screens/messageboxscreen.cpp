/*
 * Shows a message with up to two buttons and gives at most one answer to each setMessage. A button
 * goes through answer, which leaves the box first and then emits messageBoxResult; being hidden in
 * another way ends in hideEvent, which emits Cancel instead. Both paths share mOpen, and whichever
 * clears it first is the one that reports.
 */
#include "messageboxscreen.h"

#include <QHBoxLayout>
#include <QHideEvent>
#include <QLabel>
#include <QPushButton>
#include <QSpacerItem>
#include <QVBoxLayout>

#include "controller/screenscontroller.h"
#include "screenform.h"
#include "widgets/settingsheaderwidget.h"

namespace {

// Sent by the Cancel button and by hideEvent alike, so the asker cannot tell a refusal from a box
// that was left.
const int Cancelled = 1;

QPushButton* makeButton(QWidget* form, const char* name, const char* text)
{
    auto* button = new QPushButton(form);
    button->setObjectName(QLatin1String(name));
    button->setFixedHeight(90);
    // The width may grow beyond the hint, so with Cancel hidden the OK button fills the whole row.
    button->setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Fixed);
    QFont font(QStringLiteral("DejaVu Sans"), 24);
    button->setFont(font);
    button->setFocusPolicy(Qt::NoFocus);
    button->setStyleSheet(QStringLiteral(
        "QPushButton { "
        "color:#000000;background:#ffcdcdcd;border-radius:8px;border-width:0px;border-style:solid;"
        "} QPushButton:pressed { "
        "color:#000000;background:#ffbcbcbc;border-radius:8px;border-width:0px;border-style:none;"
        "}"));
    button->setText(QLatin1String(text));
    return button;
}

} // namespace

void Ui::MessageBoxForm::setupUi(QWidget* form)
{
    verticalLayout_2 = setupScreenForm(form, "MessageBoxForm", "verticalLayout_2", widgetHeader);

    verticalLayout = new QVBoxLayout();
    verticalLayout->setObjectName(QStringLiteral("verticalLayout"));
    // This spacer and its twin below the message share the free height, which centres the text and
    // holds the buttons at the bottom.
    verticalSpacer = new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Expanding);
    verticalLayout->addItem(verticalSpacer);
    labelMessage = new QLabel(form);
    labelMessage->setObjectName(QStringLiteral("labelMessage"));
    labelMessage->setFont(QFont(QStringLiteral("DejaVu Sans"), 24));
    labelMessage->setAlignment(Qt::AlignCenter);
    labelMessage->setWordWrap(true);
    verticalLayout->addWidget(labelMessage);
    verticalSpacer_2 = new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Expanding);
    verticalLayout->addItem(verticalSpacer_2);

    horizontalLayout = new QHBoxLayout();
    horizontalLayout->setObjectName(QStringLiteral("horizontalLayout"));
    horizontalLayout->setSpacing(12);
    horizontalLayout->setContentsMargins(12, 12, 12, 12);
    pushButtonOk = makeButton(form, "pushButtonOk", "OK");
    horizontalLayout->addWidget(pushButtonOk);
    pushButtonCancel = makeButton(form, "pushButtonCancel", "Cancel");
    horizontalLayout->addWidget(pushButtonCancel);
    verticalLayout->addLayout(horizontalLayout);
    verticalLayout_2->addLayout(verticalLayout);
}

MessageBoxScreen::MessageBoxScreen(MainWindow* window, ScreensController* controller)
    : MainWindowScreen(window, controller)
{
    ui.setupUi(this);
    fitScreenToParent(this);
    ui.widgetHeader->setCaption(QString(), false);
    ui.widgetHeader->setLeftButton(QString(), QString());
    ui.widgetHeader->setRightButton(QString(), QString());
    connect(ui.pushButtonOk, &QPushButton::clicked, this, &MessageBoxScreen::onButtonOk);
    connect(ui.pushButtonCancel, &QPushButton::clicked, this, &MessageBoxScreen::onButtonCancel);
    resize(800, 480);
}

// From here on the question counts as open, and hiding the box answers it. The buttons are not
// reset: without a call of setButtons they stay as the previous message left them.
void MessageBoxScreen::setMessage(const QString& caption, const QString& message)
{
    ui.widgetHeader->setCaption(caption, false);
    ui.labelMessage->setText(message);
    mOpen = true;
}

void MessageBoxScreen::setButtons(int mode)
{
    switch (mode) {
    // With no button to press, the only answer left is the Cancel from hideEvent.
    case 0:
        ui.pushButtonOk->hide();
        ui.pushButtonCancel->hide();
        break;
    case 1:
        ui.pushButtonOk->show();
        ui.pushButtonCancel->hide();
        break;
    case 2:
        ui.pushButtonOk->show();
        ui.pushButtonCancel->show();
        break;
    default:
        break;
    }
}

// The result goes out after goBack, so a slot that opens the next message at once does not have it
// closed by this call. A press while no question is open just leaves the box, without a signal.
void MessageBoxScreen::answer(int result)
{
    // Cleared before goBack hides the box, so that hideEvent does not
    // answer the same message a second time.
    const bool open = mOpen;
    mOpen = false;
    goBack();
    if (open)
        emit messageBoxResult(result);
}

void MessageBoxScreen::onButtonOk() { answer(0); }

void MessageBoxScreen::onButtonCancel() { answer(Cancelled); }

void MessageBoxScreen::hideEvent(QHideEvent* event)
{
    MainWindowScreen::hideEvent(event);
    // Left without an answer (another screen came on top, Home): the asker
    // hears Cancel now and disconnects, so a later OK cannot reach it. The
    // box shown again over itself with a new message is not left.
    if (event->spontaneous() || !mOpen
        || mController->getCurrentState() == ScreensController::STATE_MESSAGE_BOX)
        return;
    // Cleared before the signal: a slot may call setMessage again, and clearing afterwards would
    // wipe out that new question.
    mOpen = false;
    emit messageBoxResult(Cancelled);
}

void MessageBoxScreen::paintEvent(QPaintEvent*) { paintScreenBackground(this); }
