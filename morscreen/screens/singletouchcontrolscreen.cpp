/*
 * Shows a start/stop button with two counters and keeps them in step with the state the REST tool
 * reports. The poll and a button press both end in showState, which alone changes mState and picks
 * the button's text, style and blinking from it. Polls and pushes go through separate requests;
 * mPushes, the number of answered pushes, lets a poll recognise that its answer has been
 * overtaken. showEvent starts the polling and hideEvent stops it.
 */
#include "singletouchcontrolscreen.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QHideEvent>
#include <QJsonValue>
#include <QLabel>
#include <QPushButton>
#include <QShowEvent>
#include <QTimer>
#include <QVBoxLayout>

#include "controller/features.h"
#include "controller/screenscontroller.h"
#include "logger.h"
#include "restapi.h"
#include "roundbuttonstyles.h"
#include "screenform.h"
#include "widgets/settingsheaderwidget.h"

namespace {

const char StatePath[] = "/system/onetouch/0/state";
const char PushPath[] = "/system/onetouch/0/push";

const char DisabledStyle[] = "QPushButton { color:#d9d9d9;background:#ffbfbfbf;border-radius:28px;border-style:none;} "
                             "QPushButton:pressed { color:#ffffff;background:#ff00beff;border-radius:28px;"
                             "border-style:none;}";
// Takes the place of the first blink style while running with a fault, so the two running states
// differ in one half of the blink.
const char BlinkFault[] = "QPushButton { color:#ffffff;background:#ff00b6f7;border-radius:28px;border-style:none;} "
                          "QPushButton:pressed { color:#ffffff;background:#ff00beff;border-radius:28px;"
                          "border-style:none;}";

// mState starts at -1, which is none of these, so the first valid answer always counts as a change
// and sets up the button.
enum DisplayState { Stopped = 0, StoppedFault = 1, Running = 2, RunningFault = 3, NothingConfigured = 4 };

QLabel* makeLabel(QWidget* parent, const char* name, const char* text, Qt::Alignment alignment)
{
    auto* label = new QLabel(parent);
    label->setObjectName(QLatin1String(name));
    label->setText(QString::fromUtf8(text));
    label->setAlignment(alignment);
    return label;
}

// Serves as the whole job of a poll and as the second half of a push, so showState gets the same
// kind of answer from both.
QVariant fetchState() { return restAPI::get(QLatin1String(StatePath)); }

} // namespace

void Ui::SingleTouchControlForm::setupUi(QWidget* form)
{
    verticalLayout = setupScreenForm(form, "SingleTouchControlForm", "verticalLayout", widgetHeader);

    labelError = makeLabel(form, "labelError", "\u26a0 Error", Qt::AlignCenter);
    labelError->setFont(QFont(QStringLiteral("DejaVu Sans"), 25));
    // Qt reads eight hex digits with alpha first: this is yellow text on opaque black.
    labelError->setStyleSheet(QStringLiteral("background:#FF000000;color:#FFFFFF00;"));
    verticalLayout->addWidget(labelError);

    auto* buttonRow = new QHBoxLayout();
    buttonRow->setObjectName(QStringLiteral("horizontalLayoutLauncher"));
    buttonRow->setContentsMargins(40, 20, 40, 20);
    pushButtonLauncher = new QPushButton(form);
    pushButtonLauncher->setObjectName(QStringLiteral("pushButtonLauncher"));
    pushButtonLauncher->setFont(QFont(QStringLiteral("DejaVu Sans"), 30));
    pushButtonLauncher->setFocusPolicy(Qt::NoFocus);
    pushButtonLauncher->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    pushButtonLauncher->setText(QStringLiteral("Start"));
    buttonRow->addWidget(pushButtonLauncher);
    // The stretch of 1 gives this row the height that the error label and the counters leave over.
    verticalLayout->addLayout(buttonRow, 1);

    widgetStatus = new QWidget(form);
    widgetStatus->setObjectName(QStringLiteral("widgetStatus"));
    widgetStatus->setMinimumHeight(100);
    auto* rows = new QGridLayout(widgetStatus);
    rows->setContentsMargins(40, 6, 40, 6);
    const QFont font(QStringLiteral("DejaVu Sans"), 22);
    const char CounterStyle[] = "color:0xff323232";
    label_3 = makeLabel(widgetStatus, "label_3", "Recording", Qt::AlignLeft | Qt::AlignVCenter);
    labelRec = makeLabel(widgetStatus, "labelRec", "0/0", Qt::AlignRight | Qt::AlignVCenter);
    label = makeLabel(widgetStatus, "label", "Streaming", Qt::AlignLeft | Qt::AlignVCenter);
    labelPub = makeLabel(widgetStatus, "labelPub", "0/0", Qt::AlignRight | Qt::AlignVCenter);
    for (QLabel* l : {label_3, labelRec, label, labelPub})
        l->setFont(font);
    labelRec->setStyleSheet(QLatin1String(CounterStyle));
    labelPub->setStyleSheet(QLatin1String(CounterStyle));
    addFormRow(rows, 0, label_3, labelRec);
    addFormRow(rows, 1, label, labelPub);
    verticalLayout->addWidget(widgetStatus);
}

SingleTouchControlScreen::SingleTouchControlScreen(MainWindow* window, ScreensController* controller)
    : MainWindowScreen(window, controller), mStatusRequest(this, this), mPushRequest(this, nullptr)
{
    ui.setupUi(this);
    setWindowFlags(windowFlags() | Qt::FramelessWindowHint);
    resize(800, 480);
    ui.widgetHeader->setCaption(QStringLiteral("Launcher"), false);
    setBackAndHome(ui.widgetHeader);
    ui.labelError->hide();
    connect(ui.widgetHeader->ui.pushButtonLeft, &QPushButton::clicked, this, &SingleTouchControlScreen::onBackButton);
    connect(ui.widgetHeader->ui.pushButtonRight, &QPushButton::clicked, this,
            &SingleTouchControlScreen::onHomeButton);
    connect(ui.pushButtonLauncher, &QPushButton::clicked, this, &SingleTouchControlScreen::onLauncherButton);
    // Both timers are created stopped: showEvent starts this one, and showState starts the blink
    // timer when a running state begins.
    mStatusTimer = new QTimer(this);
    connect(mStatusTimer, &QTimer::timeout, this, &SingleTouchControlScreen::updateStatus);
    mBlinkTimer = new QTimer(this);
    connect(mBlinkTimer, &QTimer::timeout, this, &SingleTouchControlScreen::blinkTick);
}

SingleTouchControlScreen::~SingleTouchControlScreen() { logger::Call trace("~SingleTouchControlScreen"); }

void SingleTouchControlScreen::onBackButton() { goBack(); }

void SingleTouchControlScreen::onHomeButton()
{
    logger::Call trace("onHomeButton");
    mController->goHome();
}

void SingleTouchControlScreen::onLauncherButton()
{
    // Never dropped: a push reaches the service also when the screen is
    // left meanwhile. Its state is asked for at once.
    mPushRequest.submit(
        [] {
            // The push and the query share one job, in this order, so the state is read after the
            // push call has returned. The answer to the push itself is not used.
            restAPI::post(QLatin1String(PushPath));
            return fetchState();
        },
        [this](const QVariant& answer) {
            // Counted before the answer is looked at, so polls sent earlier become stale even if
            // showState ignores this answer.
            ++mPushes;
            showState(answer.toJsonObject());
        });
}

void SingleTouchControlScreen::updateStatus()
{
    // A slow REST tool makes the poll skip beats instead of piling up calls.
    if (mStatusRequest.isBusy())
        return;
    // The count is copied when the poll is sent. If it is 2 then and a push is answered meanwhile,
    // mPushes is 3 when the poll's answer arrives, and that answer is ignored; the next beat asks
    // again.
    const int pushes = mPushes;
    mStatusRequest.submit(fetchState, [this, pushes](const QVariant& answer) {
        // Asked before a push was answered, or while one runs: older than
        // what the push brought.
        if (pushes != mPushes || mPushRequest.isBusy())
            return;
        showState(answer.toJsonObject());
    });
}

void SingleTouchControlScreen::showState(const QJsonObject& answer)
{
    // A failed call must not disturb the display: a variant without a JSON object turns into an
    // empty one, which has no "status", so the last known state stays on the screen.
    if (answer.value(QStringLiteral("status")) != QJsonValue(QStringLiteral("ok")))
        return;
    // Missing fields fall back to false or 0, so an "ok" answer without a result shows 0/0 and
    // counts as nothing configured. The "status" in here is a boolean for faults, unlike the
    // string of the same name one level up.
    const QJsonObject result = answer.value(QStringLiteral("result")).toObject();
    const bool pressed = result.value(QStringLiteral("pressed")).toBool(false);
    const bool inOrder = result.value(QStringLiteral("status")).toBool(false);
    const QJsonObject recorders = result.value(QStringLiteral("recorders")).toObject();
    const QJsonObject publishers = result.value(QStringLiteral("publishers")).toObject();
    const int recordersTotal = recorders.value(QStringLiteral("total")).toInt(0);
    const int publishersTotal = publishers.value(QStringLiteral("total")).toInt(0);
    // The counters are updated before the comparison of states below, because they can change
    // while the state stays the same.
    ui.labelRec->setText(QString::asprintf("%d/%d", recorders.value(QStringLiteral("active")).toInt(0),
                                           recordersTotal));
    ui.labelPub->setText(QString::asprintf("%d/%d", publishers.value(QStringLiteral("active")).toInt(0),
                                           publishersTotal));

    int state = NothingConfigured;
    // One configured recorder or publisher is enough. For example, 2 recorders, 0 publishers,
    // pressed true and status false give RunningFault; with pressed false it would be
    // StoppedFault.
    if (recordersTotal > 0 || publishersTotal > 0)
        state = pressed ? (inOrder ? Running : RunningFault) : (inOrder ? Stopped : StoppedFault);
    // Without this return every poll would restart the blink timer and restyle the button, and the
    // blinking would follow the answers instead of the timer.
    if (state == mState)
        return;
    mState = state;
    // Stopped on every change and started again only for the running states; a late tick would
    // otherwise paint a blink style over the grey or disabled one.
    mBlinkTimer->stop();
    // Only a fault while running brings up the label; a fault while stopped stays without a sign.
    ui.labelError->setVisible(state == RunningFault);
    QPushButton* button = ui.pushButtonLauncher;
    // Undoes the disabling by NothingConfigured, whose case below switches the button off again.
    button->setEnabled(true);
    switch (state) {
    case Stopped:
    case StoppedFault:
        // Not running, whether in order or not: the grey Start button.
        button->setStyleSheet(QLatin1String(GreyRoundButtonStyle));
        button->setText(QStringLiteral("Start"));
        break;
    case Running:
    case RunningFault:
        button->setText(QStringLiteral("Stop"));
        // Paints the first half at once, as the timer needs a second for its first tick. mState
        // must be set by now, because blinkTick reads it to choose the fault style.
        blinkTick();
        mBlinkTimer->start(1000);
        break;
    case NothingConfigured:
        button->setEnabled(false);
        button->setStyleSheet(QLatin1String(DisabledStyle));
        button->setText(QStringLiteral("Start"));
        break;
    }
}

void SingleTouchControlScreen::blinkTick()
{
    // The phase flips on each call: false takes style 0, or BlinkFault when running with a fault,
    // and true takes style 1 in both cases. It is not reset between runs, so blinking may begin
    // with either half.
    const char* style = BlinkRoundButtonStyles[mBlinkPhase ? 1 : 0];
    if (!mBlinkPhase && mState == RunningFault)
        style = BlinkFault;
    ui.pushButtonLauncher->setStyleSheet(QLatin1String(style));
    mBlinkPhase = !mBlinkPhase;
}

void SingleTouchControlScreen::showEvent(QShowEvent* event)
{
    MainWindowScreen::showEvent(event);
    // Asks immediately, since the timer's first beat comes only after a second.
    updateStatus();
    mStatusTimer->start(1000);
    // Read again on each show. The lock hides both header buttons; without it, Back still
    // disappears when this screen is the bottom of the stack and there is nothing to return to.
    const bool locked = mController->hasFeature(FeatureSingleTouchLocked);
    ui.widgetHeader->ui.pushButtonLeft->setVisible(!mController->isStackBottom() && !locked);
    ui.widgetHeader->ui.pushButtonRight->setVisible(!locked);
}

void SingleTouchControlScreen::hideEvent(QHideEvent* event)
{
    MainWindowScreen::hideEvent(event);
    // The blink timer is left running on purpose of state: showState returns early for an
    // unchanged state and would not start it again after the next show.
    mStatusTimer->stop();
}

void SingleTouchControlScreen::paintEvent(QPaintEvent*) { paintScreenBackground(this); }
