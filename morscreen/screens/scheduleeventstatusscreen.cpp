/*
 * Shows one scheduled event with its countdown, a start or stop button and a strip of its
 * channels. Both setMessage() overloads turn what they receive into the same steps: hold() keeps
 * the events, setCountdown() fixes a deadline, and setStatus() takes texts and button from Rows
 * and rebuilds label and strip. A one-second timer then renews the time, while the after-finish
 * timer limits how long a completed event stays up before the controller is asked again. The steps
 * share mEvents, mStatus and mCountdown, so the countdown is set before the status that displays
 * it.
 */
#include "scheduleeventstatusscreen.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QFontMetrics>
#include <QLocale>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QRegularExpression>
#include <QShowEvent>
#include <QSpacerItem>
#include <QTimer>
#include <QTimerEvent>
#include <QVBoxLayout>

#include <limits>
#include <utility>

#include "controller/screenscontroller.h"
#include "logger.h"
#include "qmorscreenapplication.h"
#include "roundbuttonstyles.h"
#include "screenform.h"
#include "widgets/previewlinewidget.h"
#include "widgets/settingsheaderwidget.h"

namespace {

using Status = ScheduleEventStatusScreen::Status;

// Texts and styles for one status. recomputeLabel() joins them as prefix, bold title, space and
// suffix, and the countdown follows, as in "Event <b>Talk</b> starts in 00:05:00".
struct StatusRow {
    const char* prefix;
    const char* suffix;
    const char* labelStyle;
    const char* buttonText; // empty: no button
    const char* buttonStyle; // empty: the style stays
};

// Indexed by status, STATUS_NO_EVENTS to STATUS_COMPLETED.
const StatusRow Rows[] = {
    {"No events are scheduled", "", "color:#000000", "", ""},
    {"Event ", "is scheduled to start in ", "color:#000000", "", ""},
    {"Event ", "starts in ", "color:#000000", "Start event", GreyRoundButtonStyle},
    {"Event ", "starts in ", "color:#ff0000", "Start event", GreyRoundButtonStyle},
    {"Event ", "ends in ", "color:#000000", "Stop event", ""},
    {"Event ", "ends in ", "color:#ff0000", "Stop event", ""},
    {"Event ", "has completed", "color:#000000", "", ""},
};

// Null for a status outside the table. setStatus() then leaves caption, button and label style
// alone, and recomputeLabel() keeps the old text.
const StatusRow* rowOf(Status status)
{
    return status >= 0 && status < int(sizeof Rows / sizeof Rows[0]) ? &Rows[status] : nullptr;
}

// Starting within this many seconds offers the start button.
constexpr int StartingSeconds = 1799;
// Half an hour, 1,800,000 ms: the longest a finished event stays shown before
// timePassedAfterFinish() asks for events again.
constexpr int AfterFinishMs = 30 * 60 * 1000;

// A timer that has just been started has the present moment as its start, so this reads the
// current time in milliseconds. Where the platform has a monotonic clock, setting the system time
// does not disturb a countdown.
qint64 steadyClock()
{
    QElapsedTimer timer;
    timer.start();
    return timer.msecsSinceReference();
}

// One clock for all instances of the screen, exchanged through setClock().
ScheduleEventStatusScreen::Clock countdownClock = steadyClock;

QSpacerItem* verticalSpacer() { return new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Expanding); }

QSpacerItem* horizontalSpacer() { return new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum); }

// The end of an elided "prefix<b>title</b>": a cut entity or tag before the
// ellipsis goes, and a cut that fell in the closing tag needs no ellipsis.
QString repairElided(QString elided, int fullLength)
{
    const QChar ellipsis(0x2026);
    if (!elided.endsWith(ellipsis))
        return elided;
    // Matches an unfinished "&quot;", "&amp;", "&lt;", "&gt;" or "</b>" directly before the
    // ellipsis. Left in place, such a fragment would end up in the rich text of the label.
    static const QRegularExpression cut(
        QStringLiteral("(&((q(u(o(t)?)?)?)|(a(m(p)?)?)|((l|g)t?)?)|(<(\\/(b)?)?))") + ellipsis);
    const int length = elided.size();
    const int at = elided.lastIndexOf(cut);
    // The longest match, "&quot" with the ellipsis, has six characters. For "Q&am…" the match is
    // at 1 and the length is 5, so three characters go and "Q…" remains.
    if (at >= 0 && at >= length - 6)
        elided.remove(at, length - at - 1);
    // length is the size before the removal above. In this range only characters of "</b>" were
    // lost: "Event <b>Talk</b>" has 17, and cut to "Event <b>Talk<…" it has 15, so the title is
    // whole and the ellipsis goes.
    if (length < fullLength && length >= fullLength - 3)
        elided.chop(1);
    return elided;
}

} // namespace

// For example, 176461 seconds are 2 days and 3661 seconds, giving "2 days 01:01:01". Zero and
// negative values give "00:00:00".
QString formatCountdown(int seconds)
{
    const int inDay = seconds > 0 ? seconds % 86400 : 0;
    const int days = seconds > 0 ? seconds / 86400 : 0;
    const QString time = QString::asprintf("%02d:%02d:%02d", inDay / 3600, inDay % 3600 / 60, inDay % 60);
    return days >= 1 ? QString::asprintf("%d days ", days) + time : time;
}

void Ui::ScheduleEventStatusForm::setupUi(QWidget* form)
{
    verticalLayout = setupScreenForm(form, "ScheduleEventStatusForm", "verticalLayout", widgetHeader);
    form->setWindowTitle(QStringLiteral("Form"));
    form->resize(800, 554);
    form->setLocale(QLocale(QLocale::English, QLocale::UnitedStates));
    verticalLayout->setContentsMargins(0, 0, 0, 12);
    QFont headerFont = widgetHeader->font();
    headerFont.setPointSize(20);
    widgetHeader->setFont(headerFont);

    verticalLayout_2 = new QVBoxLayout();
    verticalLayout_2->setObjectName(QStringLiteral("verticalLayout_2"));
    // Only the top margin changes; the other three are read back and kept.
    int left, top, right, bottom;
    verticalLayout_2->getContentsMargins(&left, &top, &right, &bottom);
    verticalLayout_2->setContentsMargins(left, 4, right, bottom);
    verticalLayout_2->addItem(verticalSpacer());

    lblEvent = new QLabel(form);
    lblEvent->setObjectName(QStringLiteral("lblEvent"));
    // recomputeLabel() falls back on this minimum as the available width while the label has no
    // layout yet.
    lblEvent->setMinimumWidth(798);
    lblEvent->setFont(QFont(QStringLiteral("DejaVu Sans"), 24));
    lblEvent->setAlignment(Qt::AlignCenter);
    lblEvent->setWordWrap(true);
    // Titles are escaped into the markup: never taken as plain text or
    // guessed at.
    lblEvent->setTextFormat(Qt::RichText);
    lblEvent->setText(QStringLiteral("TextLabel"));
    verticalLayout_2->addWidget(lblEvent);
    verticalLayout_2->addItem(verticalSpacer());

    horizontalLayout = new QHBoxLayout();
    horizontalLayout->setObjectName(QStringLiteral("horizontalLayout"));
    horizontalLayout->setContentsMargins(2, 2, 2, 2);
    horizontalLayout_4 = new QHBoxLayout();
    horizontalLayout_4->setObjectName(QStringLiteral("horizontalLayout_4"));
    horizontalLayout_4->addItem(horizontalSpacer());
    pushButtonStart = new QPushButton(form);
    pushButtonStart->setObjectName(QStringLiteral("pushButtonStart"));
    pushButtonStart->setMinimumSize(390, 88);
    pushButtonStart->setMaximumSize(600, 88);
    pushButtonStart->setFont(QFont(QStringLiteral("DejaVu Sans"), 30));
    pushButtonStart->setFocusPolicy(Qt::NoFocus);
    pushButtonStart->setText(QStringLiteral("Start event"));
    pushButtonStart->setStyleSheet(QStringLiteral(
        "QPushButton { color:#ffffff;background:#ff777777;border-radius:20px;border-style:none;} "
        "QPushButton:pressed { color:#ffffff;background:#ffaaaaaa;border-radius:20px;border-style:none;}"));
    horizontalLayout_4->addWidget(pushButtonStart);
    horizontalLayout_4->addItem(horizontalSpacer());
    horizontalLayout->addLayout(horizontalLayout_4);
    verticalLayout_2->addLayout(horizontalLayout);
    // Three stretching spacers here against one above the label keep label and button in the upper
    // part of the screen.
    for (int i = 0; i < 3; i++)
        verticalLayout_2->addItem(verticalSpacer());
    verticalLayout->addLayout(verticalLayout_2);

    previewLine = new PreviewLineWidget(form);
    previewLine->setObjectName(QStringLiteral("previewLine"));
    verticalLayout->addWidget(previewLine);
}

// Null brings the steady clock back. Call it before a countdown starts, because mDeadline is a
// time on the clock that was set when it was computed.
void ScheduleEventStatusScreen::setClock(Clock clock) { countdownClock = clock ? clock : steadyClock; }

ScheduleEventStatusScreen::ScheduleEventStatusScreen(MainWindow* window, ScreensController* controller)
    : MainWindowScreen(window, controller)
{
    ui.setupUi(this);
    setWindowFlags(windowFlags() | Qt::FramelessWindowHint);
    fitScreenToParent(this);
    ui.widgetHeader->setCaption(QStringLiteral("Events"), false);
    setBackAndHome(ui.widgetHeader);
    ui.lblEvent->clear();
    // Nothing to start before an event is known.
    ui.pushButtonStart->hide();
    resize(800, 480);

    mAfterFinishTimer = new QTimer(this);
    mAfterFinishTimer->setObjectName(QStringLiteral("afterFinishTimer"));
    mAfterFinishTimer->setSingleShot(true);
    mBlinkTimer = new QTimer(this);
    mBlinkTimer->setObjectName(QStringLiteral("blinkTimer"));

    connect(ui.widgetHeader->ui.pushButtonLeft, &QPushButton::clicked, this, &ScheduleEventStatusScreen::onBackButton);
    connect(ui.widgetHeader->ui.pushButtonRight, &QPushButton::clicked, this,
            &ScheduleEventStatusScreen::onHomeButton);
    connect(mAfterFinishTimer, &QTimer::timeout, this, &ScheduleEventStatusScreen::timePassedAfterFinish);
    connect(ui.pushButtonStart, &QPushButton::clicked, this, &ScheduleEventStatusScreen::onButtonStart);
    connect(mBlinkTimer, &QTimer::timeout, this, &ScheduleEventStatusScreen::blinkTick);
    // Without an application object the screen still works but does not hear of configuration
    // changes.
    if (QMorScreenApplication* app = QMorScreenApplication::instance())
        connect(app, &QMorScreenApplication::configChanged, this, &ScheduleEventStatusScreen::onConfigReloaded);
    connect(ui.previewLine, &PreviewLineWidget::changeVisibleChannels, this,
            &ScheduleEventStatusScreen::onVisibleChannelsChanged);
    connect(ui.previewLine, &PreviewLineWidget::previewClicked, this, &ScheduleEventStatusScreen::onPreviewClicked);
}

ScheduleEventStatusScreen::~ScheduleEventStatusScreen() { killCountdown(); }

// ---- messages ----

void ScheduleEventStatusScreen::hold(ScheduleEventList events) { mEvents = std::move(events); }

// Holding no event counts as finished. The finish time is a calendar time, so it is compared with
// the system clock and not with countdownClock.
bool ScheduleEventStatusScreen::heldEventHasFinished() const
{
    return mEvents.isEmpty() || mEvents.first().finish.toMSecsSinceEpoch() <= QDateTime::currentMSecsSinceEpoch();
}

// Takes a notice about one event and returns false if it refuses it, in which case the events held
// so far stay. The reason decides whether the countdown runs to the start or to the finish.
bool ScheduleEventStatusScreen::setMessage(std::unique_ptr<ScheduleNotificationMessage> message)
{
    using M = ScheduleNotificationMessage;
    if (!message || message->events.isEmpty() || message->reason == M::REASON_UNKNOWN) {
        logger::error("ScheduleEventStatusScreen::setMessage:: Incoming message is null or invalid");
        return false;
    }
    const M::Reason reason = message->reason;
    hold(std::move(message->events));
    // A copy: the query below may replace what is held.
    const ScheduleEvent event = mEvents.first();
    int seconds = 0;
    Status next = STATUS_UNSET;
    switch (reason) {
    case M::REASON_START:
        seconds = event.secondsToStart();
        next = STATUS_START_REMINDER;
        break;
    case M::REASON_FINISH:
        seconds = event.secondsToFinish();
        next = STATUS_FINISH_REMINDER;
        break;
    case M::REASON_STARTED:
        seconds = event.secondsToFinish();
        next = STATUS_RUNNING;
        break;
    case M::REASON_UNKNOWN:
        return false; // refused above
    case M::REASON_FINISHED:
        // Completed first: what the query then answers (the next event, or
        // one that runs) stands.
        killCountdown();
        setStatus(STATUS_COMPLETED);
        // Has to run before getEvent(): an empty answer is shown as completed only while this
        // timer is active, and as no events otherwise.
        mAfterFinishTimer->start(AfterFinishMs);
        logger::debug("ScheduleEventStatusScreen: %s in %d seconds", qPrintable(event.title), 0);
        mController->getEvent();
        return true;
    }
    logger::debug("ScheduleEventStatusScreen: %s in %d seconds", qPrintable(event.title), seconds);
    // Set before the status, because setStatus() rebuilds the label and measures it together with
    // the countdown text.
    setCountdown(seconds);
    setStatus(next);
    return true;
}

// Takes the answer to an events query, of which only the first event decides what is shown.
// Returns false for a null message only; an answer that changes nothing still returns true.
bool ScheduleEventStatusScreen::setMessage(std::unique_ptr<ScheduleEventsMessage> message)
{
    if (!message) {
        logger::error("ScheduleEventStatusScreen::setMessage:: Incoming message is null or invalid");
        return false;
    }
    // With nothing to announce, a recently finished event stays on screen until its half hour is
    // over.
    if (message->events.isEmpty() || !message->events.first().valid) {
        killCountdown();
        setStatus(mAfterFinishTimer->isActive() ? STATUS_COMPLETED : STATUS_NO_EVENTS);
        return true;
    }
    const ScheduleEvent& event = message->events.first();
    if (event.status == QLatin1String("scheduled")) {
        // A scheduled event never replaces one that runs, unless the
        // finished signal of that one was missed.
        if ((mStatus == STATUS_RUNNING || mStatus == STATUS_FINISH_REMINDER) && !heldEventHasFinished())
            return true;
        // Seconds and title are read before hold(), because event refers into the list that is
        // moved away there.
        const int seconds = event.secondsToStart();
        const QString title = event.title;
        setCountdown(seconds);
        // Completed is what remains when the event is more than 1799 seconds off and the
        // after-finish timer still runs. At 1800 seconds that gives completed, or scheduled with
        // the timer idle; at 1799 it gives starting either way. A reminder already given takes
        // precedence over both.
        Status next = STATUS_COMPLETED;
        if (event.startReminderDone)
            next = STATUS_START_REMINDER;
        else if (seconds <= StartingSeconds)
            next = STATUS_STARTING;
        else if (!mAfterFinishTimer->isActive())
            next = STATUS_SCHEDULED;
        // Completed: the finished event stays shown, the countdown to the
        // next one runs hidden.
        if (next != STATUS_COMPLETED)
            hold(std::move(message->events));
        logger::debug("Got scheduled event: %s", qPrintable(title));
        setStatus(next);
    } else if (event.status == QLatin1String("running")) {
        // A running event ends the display of the finished one, so a later empty answer means no
        // events instead of completed.
        mAfterFinishTimer->stop();
        const int seconds = event.secondsToFinish();
        const bool finishReminder = event.finishReminderDone;
        const QString title = event.title;
        hold(std::move(message->events));
        setCountdown(seconds);
        setStatus(finishReminder ? STATUS_FINISH_REMINDER : STATUS_RUNNING);
        logger::debug("Got running event: %s", qPrintable(title));
    } else {
        logger::error("Unknown status");
    }
    return true;
}

// Changes no widget. It makes the next setStatus() take effect even if it brings the same status
// as before.
void ScheduleEventStatusScreen::resetStatus() { mStatus = STATUS_UNSET; }

// Stops all three timers and drops the events, so nothing here queries the controller by itself
// any more. Status and texts stay; leave() resets those too.
void ScheduleEventStatusScreen::stopActivity()
{
    logger::debug("ScheduleEventStatusScreen::stopActivity()");
    killCountdown();
    mAfterFinishTimer->stop();
    mBlinkTimer->stop();
    mEvents.clear();
}

// Leaving the screen ends what it was doing; coming back starts afresh.
void ScheduleEventStatusScreen::leave()
{
    stopActivity();
    resetStatus();
    mEventText.clear();
    ui.lblEvent->clear();
    ui.pushButtonStart->hide();
    ui.previewLine->selectChannels(QStringList());
}

// ---- countdown ----

int ScheduleEventStatusScreen::secondsToDeadline() const
{
    // The deadline is in milliseconds on countdownClock. With 4600 ms left the result is 5, with
    // 4400 it is 4, and below 500 it is 0.
    const qint64 left = mDeadline - countdownClock();
    if (left <= 0)
        return 0;
    // Rounded: a tick a little early or late still shows the right second.
    return int(qMin<qint64>((left + 500) / 1000, std::numeric_limits<int>::max()));
}

// Stores an absolute deadline, from which each tick derives the time left. Zero or negative
// seconds show 00:00:00 and start no timer.
void ScheduleEventStatusScreen::setCountdown(int seconds)
{
    mCountdown = qMax(seconds, 0);
    mDeadline = countdownClock() + qint64(mCountdown) * 1000;
    // The old timer has to go before its id is overwritten, or it would tick on with no way to
    // stop it.
    killCountdown();
    if (seconds > 0)
        mCountdownTimer = startTimer(1000, Qt::CoarseTimer);
    if (mStatus != STATUS_COMPLETED)
        updateCountdownLabel();
}

// Zero stands for no timer, so repeated calls do no harm.
void ScheduleEventStatusScreen::killCountdown()
{
    if (mCountdownTimer != 0)
        killTimer(mCountdownTimer);
    mCountdownTimer = 0;
}

void ScheduleEventStatusScreen::timerEvent(QTimerEvent* event)
{
    // Only the countdown timer is handled here; the two QTimer members report through their own
    // signals.
    if (event->timerId() != mCountdownTimer || mCountdownTimer == 0) {
        MainWindowScreen::timerEvent(event);
        return;
    }
    countdownTick();
}

void ScheduleEventStatusScreen::countdownTick()
{
    // The tick that reaches zero still shows 00:00:00, and the one after it ends the timer. The
    // status does not change by itself: that takes a new message.
    if (mCountdown < 1) {
        logger::debug("ScheduleEventStatusScreen::timerEvent: countdown completed");
        killCountdown();
        return;
    }
    if (mAfterFinishTimer->isActive() && secondsToDeadline() <= StartingSeconds) {
        // The next event comes near while the completed one is shown.
        mAfterFinishTimer->stop();
        // The after-finish timer is stopped first, so this query is made once and not on each tick
        // that follows.
        mController->getEvent();
    }
    // The time left to the deadline, which the answer may have moved: a
    // stalled GUI thread never makes the countdown lag.
    const int before = mCountdown;
    mCountdown = secondsToDeadline();
    // Going from 86400 to 86399 seconds drops the "1 days " part, so the label is measured again
    // and may fit on one line.
    if (before / 86400 != mCountdown / 86400)
        recomputeLabel();
    if (mStatus != STATUS_COMPLETED)
        updateCountdownLabel();
}

QString ScheduleEventStatusScreen::countdownText() const
{
    if (mStatus == STATUS_NO_EVENTS || mStatus == STATUS_COMPLETED)
        return QString();
    return formatCountdown(mCountdown);
}

void ScheduleEventStatusScreen::updateCountdownLabel() { ui.lblEvent->setText(mEventText + countdownText()); }

// ---- status ----

void ScheduleEventStatusScreen::setStatus(Status status)
{
    // A repeated status leaves the blinking undisturbed; the time shown has already been renewed
    // by setCountdown().
    if (status == mStatus)
        return;
    // Stopped before the new style is set, so that a late blink cannot paint over the button of
    // another status.
    mBlinkTimer->stop();
    logger::debug("Status changing from %d to: %d ", int(mStatus), int(status));
    mStatus = status;
    if (const StatusRow* row = rowOf(status)) {
        ui.widgetHeader->setCaption(QStringLiteral("Events"), false);
        if (*row->buttonText) {
            ui.pushButtonStart->show();
            ui.pushButtonStart->setText(QLatin1String(row->buttonText));
            // The two running rows have no style of their own because blinkTick() supplies it
            // below.
            if (*row->buttonStyle)
                ui.pushButtonStart->setStyleSheet(QLatin1String(row->buttonStyle));
        } else {
            ui.pushButtonStart->hide();
        }
        ui.lblEvent->setStyleSheet(QLatin1String(row->labelStyle));
    }
    // The events go before the strip is updated, so previewIds() comes out empty and no channel
    // stays selected.
    if (status == STATUS_NO_EVENTS)
        mEvents.clear();
    recomputeLabel();
    updatePreviewList();
    if (status == STATUS_RUNNING || status == STATUS_FINISH_REMINDER) {
        // Called once by hand so that the button turns blue at once and not after the first
        // second.
        blinkTick();
        mBlinkTimer->start(1000);
    }
}

// Rebuilds mEventText, the label's markup without the countdown, so that a tick only has to append
// the time. Without a held event the old text stays.
void ScheduleEventStatusScreen::recomputeLabel()
{
    const StatusRow* row = rowOf(mStatus);
    if (!row)
        return;
    const QString prefix = QLatin1String(row->prefix);
    if (mStatus == STATUS_NO_EVENTS) {
        mEventText = prefix;
        ui.lblEvent->setText(mEventText);
        return;
    }
    if (mEvents.isEmpty())
        return;
    const QString suffix = QLatin1String(row->suffix);
    // Escaping turns a title such as "A<B" into "A&lt;B", which keeps it from being read as
    // markup.
    const QString bold = QStringLiteral("<b>") + mEvents.first().title.trimmed().toHtmlEscaped() +
                         QStringLiteral("</b>");
    const QString full = prefix + bold + QLatin1Char(' ') + suffix;
    const QFontMetrics metrics(ui.lblEvent->font());
    // Before its first layout the label has not its width yet.
    const int available = qMax(ui.lblEvent->width(), ui.lblEvent->minimumWidth());
    // The string is measured as it stands, so the characters of the tags and entities count
    // towards the width.
    const int needed = metrics.size(Qt::TextShowMnemonic, full + countdownText()).width();
    if (needed <= available) {
        mEventText = full;
    } else {
        const QString head = prefix + bold;
        QString elided = metrics.elidedText(head, Qt::ElideRight, available, Qt::TextShowMnemonic);
        logger::debug("After elided: %s", qPrintable(elided));
        elided = repairElided(elided, head.size());
        // The cut took the closing tag, so one is added here, and the suffix with the countdown
        // moves to a second line: "Event <b>Long ti…</b><br>ends in ".
        mEventText = elided + QStringLiteral("</b><br>") + suffix;
    }
    updateCountdownLabel();
}

// Sets one of the two blues and flips the phase for the next call. The phase is not reset between
// events, so either blue may come first.
void ScheduleEventStatusScreen::blinkTick()
{
    ui.pushButtonStart->setStyleSheet(QLatin1String(BlinkRoundButtonStyles[mBlinkPhase ? 1 : 0]));
    mBlinkPhase = !mBlinkPhase;
}

// The single-shot timer is no longer active at this point, so an empty answer now leads to the no
// events status.
void ScheduleEventStatusScreen::timePassedAfterFinish() { mController->getEvent(); }

// ---- preview strip ----

QStringList ScheduleEventStatusScreen::previewIds() const
{
    // Recorders come before streams, and an id found in both is kept once. No event, or an invalid
    // one, gives an empty list.
    QStringList ids;
    if (!mEvents.isEmpty() && mEvents.first().valid) {
        ids = mEvents.first().recorders + mEvents.first().streams;
        ids.removeDuplicates();
    }
    return ids;
}

void ScheduleEventStatusScreen::updatePreviewList()
{
    logger::debug("ScheduleEventStatusScreen::updatePreviewList()");
    if (!mEvents.isEmpty())
        logger::debug("ScheduleEventStatusScreen::updatePreviewList() DBUS message is here, contains %d"
                      " events and first event is %s",
                      int(mEvents.size()), mEvents.first().valid ? "valid" : "invalid");
    const QStringList ids = previewIds();
    // Painting is held back until the selection and the visible range are both set, so no state in
    // between is drawn.
    setUpdatesEnabled(false);
    logger::debug("ScheduleEventStatusScreen::updatePreviewList() : number of channels %d", int(ids.size()));
    ui.previewLine->selectChannels(ids);
    // Skipped while hidden; showEvent() makes this call when the screen appears.
    if (isVisible())
        ui.previewLine->selectVisibleRangeWidgets();
    setUpdatesEnabled(true);
}

void ScheduleEventStatusScreen::onChannelsChanged(ChannelsList channels)
{
    logger::debug("ScheduleEventStatusScreen::onChannelsChanged: %s", isVisible() ? "visible" : "hidden");
    setUpdatesEnabled(false);
    ui.previewLine->setChannels(std::move(channels));
    // A channel of the event that came with this list gets its tile shown.
    ui.previewLine->selectChannels(previewIds());
    if (isVisible())
        ui.previewLine->selectVisibleRangeWidgets();
    setUpdatesEnabled(true);
}

void ScheduleEventStatusScreen::onVisibleChannelsChanged(ChannelsList channels)
{
    // Reports of the strip are passed on only while the screen is shown.
    if (!isVisible())
        return;
    logger::debug("ScheduleEventStatusScreen::onVisibleChannelsChanged() - emit changeVisibleChannels()");
    emit changeVisibleChannels(channels);
}

// ---- buttons and navigation ----

void ScheduleEventStatusScreen::onButtonStart()
{
    // The button also shows while an event runs or nears its finish; start is then false and the
    // press asks for a stop.
    const bool start = mStatus == STATUS_STARTING || mStatus == STATUS_START_REMINDER;
    // A copy: the call waits for the service, whose answer may come back here.
    const ScheduleEventList events = mEvents;
    mController->forceScheduleEvent(events, start);
}

void ScheduleEventStatusScreen::onBackButton()
{
    // The screen is reset first, so whatever the controller does next finds no timer running and
    // no event held.
    leave();
    mController->leaveEventStatus();
}

void ScheduleEventStatusScreen::onHomeButton()
{
    logger::Call trace("onHomeButton");
    leave();
    mController->goHome();
}

void ScheduleEventStatusScreen::onPreviewClicked(ChannelPtr channel)
{
    // The id is copied out before leave() changes the strip's selection. The channel passed in
    // must not be null.
    const QString id = QString::fromStdString(channel->channel->id);
    leave();
    mController->showPreview(id);
}

// Nothing changes while the CMS stays enabled. Once it is disabled the event screen has no
// purpose: when shown it is left, and when hidden its timers are stopped so that it makes no more
// queries.
void ScheduleEventStatusScreen::onConfigReloaded()
{
    logger::debug("ScheduleEventStatusScreen::onConfigReloaded()");
    if (mController->isCmsEnabled())
        return;
    // Left only when shown: leaving from elsewhere would ask for the channels
    // again while the start screen is still being chosen.
    if (mController->getCurrentState() != ScreensController::STATE_SCHEDULE_EVENT_STATUS) {
        stopActivity();
        return;
    }
    leave();
    mController->leaveEventStatus();
}

void ScheduleEventStatusScreen::showEvent(QShowEvent* event)
{
    logger::debug("ScheduleEventStatusScreen::showEvent()");
    ui.previewLine->selectVisibleRangeWidgets();
    MainWindowScreen::showEvent(event);
}

void ScheduleEventStatusScreen::paintEvent(QPaintEvent*) { paintScreenBackground(this); }
