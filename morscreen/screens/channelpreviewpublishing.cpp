// The publish control of the channel preview screen: the state machine the
// publishers' run states drive, start and stop, the stop confirmation, the
// list of publishers in error and the warning poll.
#include <QLabel>
#include <QPushButton>
#include <QSet>
#include <QSignalTransition>
#include <QState>
#include <QStateMachine>
#include <QStringList>
#include <QTimer>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <chrono>

#include <sysinfo/channel.h>
#include <sysinfo/publisher.h>

#include "channelpreviewform.h"
#include "channelpreviewscreen.h"
#include "controller/channelaccess.h"
#include "controller/features.h"
#include "controller/publisherstatus.h"
#include "controller/screenscontroller.h"
#include "controller/systemutils.h"
#include "logger.h"
#include "screens/allscreens.h"
#include "statebutton.h"

// PubOn is the parent of all states but PubOff, so its one publishingDisabled transition leaves
// from any of them. Two sources drive the machine: taps send publishingStateChanged, whose effect
// depends on the state, and updatePubState reports what the publishers do. A signal without a
// transition in the current state is ignored, so the report can be repeated on every poll.
// Properties are not restored on leaving a state: what the next one does not set stays as it was.
void ChannelPreviewScreen::buildPubStateMachine()
{
    QPushButton* pub = mForm->pushButtonPub;
    QPushButton* time = mForm->pushButtonPubTime;
    const bool recordControl = mController->hasFeature(FeatureRecordControl);
    const QVariant noIcon = QVariant::fromValue(QIcon());

    auto* pubOff = new QState(mPubStateMachine);
    pubOff->setObjectName(QStringLiteral("PubOff"));
    pubOff->assignProperty(pub, "enabled", false);
    pubOff->assignProperty(pub, "icon", noIcon);
    pubOff->assignProperty(time, "enabled", false);
    pubOff->assignProperty(time, "text", QString());
    pubOff->assignProperty(mForm->labelPubWarning, "visible", false);

    auto* pubOn = new QState(mPubStateMachine);
    pubOn->setObjectName(QStringLiteral("PubOn"));
    if (!recordControl)
        pubOn->assignProperty(pub, "styleSheet",
                              QStringLiteral("QPushButton { color:#ffffff;background:#00000000;border-style:solid;}"));

    auto state = [pubOn](const char* name) {
        auto* s = new QState(pubOn);
        s->setObjectName(QLatin1String(name));
        return s;
    };
    QState* idle = state("PubIdle");
    // PubOn is entered through this state, so the enabled flags set here also hold in the later
    // ones, which do not set them. publishingStarting has no transition from here: publishers in
    // state 2 alone leave the control idle.
    idle->assignProperty(pub, "enabled", true);
    idle->assignProperty(pub, "icon", QVariant::fromValue(mPubDisabledIcon));
    idle->assignProperty(time, "enabled", recordControl);
    idle->assignProperty(time, "text", QStringLiteral("00:00:00"));
    QState* starting = state("PubStarting");
    starting->assignProperty(pub, "icon", QVariant::fromValue(mPubIcon));
    starting->assignProperty(time, "text", QStringLiteral("Starting..."));
    connect(starting, &QState::entered, this, &ChannelPreviewScreen::onPublishStarting);
    // No icon or text is assigned: updateIndicators blinks the icon and updatePubState writes the
    // time.
    QState* running = state("PubRunning");
    connect(running, &QState::entered, this, &ChannelPreviewScreen::onPublishRunningEntered);
    connect(running, &QState::exited, this, &ChannelPreviewScreen::onPublishRunningExited);
    QState* partial = state("PubPartial");
    partial->assignProperty(pub, "icon", QVariant::fromValue(mPubIcon));
    partial->assignProperty(time, "text", QString());
    connect(partial, &QState::entered, this, &ChannelPreviewScreen::onPublishRunningPartialEntered);
    connect(partial, &QState::exited, this, &ChannelPreviewScreen::onPublishRunningPartialExited);
    QState* error = state("PubError");
    error->assignProperty(pub, "icon", QVariant::fromValue(mPubErrorIcon));
    error->assignProperty(time, "text", QStringLiteral("Error"));
    connect(error, &QState::entered, this, &ChannelPreviewScreen::onPublishRunningErrorEntered);
    connect(error, &QState::exited, this, &ChannelPreviewScreen::onPublishRunningErrorExited);
    QState* errorAll = state("PubErrorAll");
    errorAll->assignProperty(pub, "icon", QVariant::fromValue(mPubErrorIcon));
    errorAll->assignProperty(time, "text", QStringLiteral("Error"));
    QState* stopRequest = state("PubStopRequest");
    connect(stopRequest, &QState::entered, this, &ChannelPreviewScreen::onPublishStoppingRequest);
    connect(stopRequest, &QState::exited, this, &ChannelPreviewScreen::onPublishStoppingRequestExited);
    QState* stopping = state("PubStopping");
    stopping->assignProperty(pub, "icon", QVariant::fromValue(mPubIcon));
    stopping->assignProperty(time, "text", QStringLiteral("Stopping..."));
    connect(stopping, &QState::entered, this, &ChannelPreviewScreen::onPublishStopping);
    connect(stopping, &QState::exited, this, &ChannelPreviewScreen::resetPubStateUpdateFlag);
    pubOn->setInitialState(idle);

    using Self = ChannelPreviewScreen;
    pubOff->addTransition(this, &Self::publishingEnabled, pubOn);
    pubOn->addTransition(this, &Self::publishingDisabled, pubOff);

    idle->addTransition(this, &Self::publishingStateChanged, starting);
    idle->addTransition(this, &Self::publishingRun, running);
    idle->addTransition(this, &Self::publishingPartial, partial);
    idle->addTransition(this, &Self::publishingError, error);
    idle->addTransition(this, &Self::publishingErrorAll, errorAll);

    // publishingIdle has no transition here, so polls that still see the publishers down do not
    // undo the tap. A second tap stops.
    starting->addTransition(this, &Self::publishingStateChanged, stopping);
    starting->addTransition(this, &Self::publishingStarting, running);
    starting->addTransition(this, &Self::publishingErrorAll, errorAll);

    running->addTransition(this, &Self::publishingStateChanged, stopping);
    running->addTransition(this, &Self::publishingPartial, partial);
    running->addTransition(this, &Self::publishingError, error);
    running->addTransition(this, &Self::publishingErrorAll, errorAll);
    running->addTransition(this, &Self::publishingIdle, idle);

    // A tap starts here rather than stops: the start command names the whole channel, not single
    // publishers.
    partial->addTransition(this, &Self::publishingStateChanged, starting);
    partial->addTransition(this, &Self::publishingRun, running);
    partial->addTransition(this, &Self::publishingError, error);
    partial->addTransition(this, &Self::publishingErrorAll, errorAll);
    partial->addTransition(this, &Self::publishingIdle, idle);

    error->addTransition(this, &Self::publishingStateChanged, stopRequest);
    error->addTransition(this, &Self::publishingRun, running);
    error->addTransition(this, &Self::publishingPartial, partial);
    error->addTransition(this, &Self::publishingErrorAll, errorAll);
    error->addTransition(this, &Self::publishingIdle, idle);

    errorAll->addTransition(this, &Self::publishingStateChanged, stopping);
    errorAll->addTransition(this, &Self::publishingRun, running);
    errorAll->addTransition(this, &Self::publishingPartial, partial);
    errorAll->addTransition(this, &Self::publishingError, error);
    // publishingIdle leads to PubStopping here, not to PubIdle, so a stop command goes out and the
    // 1500 ms wait runs first.
    errorAll->addTransition(this, &Self::publishingIdle, stopping);

    // publishingError has no transition, so polls do not close the question while the error lasts;
    // publishingRun, from a poll or from a refusal, drops it.
    stopRequest->addTransition(this, &Self::publishingStateChanged, stopping);
    stopRequest->addTransition(this, &Self::publishingRun, running);

    // The wait is the only way out besides publishingDisabled on the parent; taps are ignored
    // meanwhile.
    stopping->addTransition(mStopWaitTimer, &QTimer::timeout, idle);

    mPubStateMachine->setInitialState(pubOff);
}

void ChannelPreviewScreen::onPubButton()
{
    if (!currentChannelId().isEmpty())
        emit publishingStateChanged();
}

// Turns the publishers' run states into signals for the machine. State 3 counts as up and wins
// over the rest: {3, 5} gives publishingError, {3, 1} publishingPartial, {3} publishingRun.
// Without a 3 the order is 2, 5, 1, so {2, 5} still reports starting and {5, 1} gives
// publishingErrorAll. A set with none of these, such as {0}, turns the control off.
void ChannelPreviewScreen::updatePubState()
{
    const ChannelPtr channel = currentChannel();
    const sysinfo::Channel* model = inventoryChannel(channel);
    if (!model || mPubStateUpdateBlocked)
        return;
    if (model->publishers.empty()) {
        emit publishingDisabled();
        return;
    }
    // This must come first: the signals after it find their transitions only below PubOn.
    emit publishingEnabled();

    QSet<int> states;
    std::chrono::seconds longestUp(0);
    for (const auto& publisher : model->publishers) {
        std::chrono::seconds since(0);
        const int state = publisher->getState(since);
        states.insert(state);
        // The time shown is the longest one: publishers up for 40 and 125 seconds give 125.
        if (state == 3)
            longestUp = std::max(longestUp, since);
    }
    if (states.contains(3)) {
        // Of the signals in this branch PubStarting reacts only to this one. It goes first to move
        // the machine on to PubRunning, where the next signal takes effect.
        emit publishingStarting();
        if (!mIndicatorTimer->isActive())
            mIndicatorTimer->start();
        // Returning before the time is written keeps the Error text on the button.
        if (states.contains(5)) {
            emit publishingError();
            return;
        }
        if (states.contains(1))
            emit publishingPartial();
        else
            emit publishingRun();
        const QString text = formatDuration(longestUp.count());
        if (mForm->pushButtonPubTime->text() != text)
            mForm->pushButtonPubTime->setText(text);
        return;
    }
    if (states.contains(2))
        emit publishingStarting();
    else if (states.contains(5))
        emit publishingErrorAll();
    else if (states.contains(1))
        emit publishingIdle();
    else
        emit publishingDisabled();
}

void ChannelPreviewScreen::onPublishStarting()
{
    const QString id = currentChannelId();
    if (!id.isEmpty())
        runCommand(id, false, true);
}

// The command is only queued, and the publishers may go on reporting state 3 for a while. Blocking
// updatePubState keeps it from writing the running time over Stopping... until the timer brings
// the machine back to PubIdle, where the next poll picks up what they report by then.
void ChannelPreviewScreen::onPublishStopping()
{
    const QString id = currentChannelId();
    if (!id.isEmpty())
        runCommand(id, false, false);
    mStopWaitTimer->stop();
    mStopWaitTimer->start(1500);
    mPubStateUpdateBlocked = true;
}

// Runs on every exit from PubStopping, also when a channel change sends the machine to PubOff.
// Without it the flag would stay set and updatePubState would return at once for the new channel.
void ChannelPreviewScreen::resetPubStateUpdateFlag()
{
    mStopWaitTimer->stop();
    mPubStateUpdateBlocked = false;
}

// Qt signals the exit of the old state before the entry of the new one, so a move between
// PubRunning and PubPartial ends with the flag set. updateIndicators blinks the icon while it is
// true.
void ChannelPreviewScreen::onPublishRunningEntered() { mPubRunning = true; }

void ChannelPreviewScreen::onPublishRunningExited() { mPubRunning = false; }

void ChannelPreviewScreen::onPublishRunningPartialEntered() { mPubRunning = true; }

void ChannelPreviewScreen::onPublishRunningPartialExited() { mPubRunning = false; }

void ChannelPreviewScreen::onPublishRunningErrorEntered()
{
    mPubRunning = true;
    mPubError = true;
}

void ChannelPreviewScreen::onPublishRunningErrorExited()
{
    mPubRunning = false;
    mPubError = false;
}

void ChannelPreviewScreen::onPublishStoppingRequest()
{
    MessageBoxScreen* box = mController->messageBoxScreen();
    // Connected before the box is shown, and kept in a member so that an answer or leaving the
    // state can end the connection. UniqueConnection prevents a second link that would handle one
    // answer twice.
    if (box)
        mMessageBoxConnection = connect(box, &MessageBoxScreen::messageBoxResult, this,
                                        &ChannelPreviewScreen::onMessageBoxResult, Qt::UniqueConnection);
    QString message = QStringLiteral("The following active publishers will be stopped:\n\n");
    if (const sysinfo::Channel* model = inventoryChannel(currentChannel())) {
        for (const auto& publisher : model->publishers) {
            if (publisher->getState() == 3)
                message += QString::fromStdString(publisher->name) + QLatin1Char('\n');
        }
    }
    mController->showMessageBox(QStringLiteral("Warning!"), message, 2);
}

void ChannelPreviewScreen::onPublishStoppingRequestExited()
{
    // The question may be dropped unanswered (the channel changed, or the
    // publishers recovered): a late answer must not stop anything then.
    disconnect(mMessageBoxConnection);
}

// Only 0 confirms. Any other answer sends publishingRun, which returns the machine to PubRunning;
// if the error is still there, the next poll moves it on to PubError.
void ChannelPreviewScreen::onMessageBoxResult(int result)
{
    disconnect(mMessageBoxConnection);
    logger::debug("MessageBox result: '%d'", result);
    if (result == 0)
        emit publishingStateChanged();
    else
        emit publishingRun();
}

// Lists only the publishers in state 5 and opens no box when there are none.
void ChannelPreviewScreen::onPubMessage()
{
    const sysinfo::Channel* model = inventoryChannel(currentChannel());
    if (!model)
        return;
    QString lines;
    for (const auto& publisher : model->publishers) {
        if (publisher->getState() != 5)
            continue;
        QString description = QString::fromStdString(publisher->stateMessage);
        if (description.isEmpty())
            description = QStringLiteral("No error description");
        lines += QStringLiteral("Publisher %1: %2").arg(QString::fromStdString(publisher->name), description)
            + QLatin1Char('\n');
    }
    if (!lines.isEmpty())
        mController->showMessageBox(QStringLiteral("Publish Errors"), lines, 1);
}

// The request runs in a pool thread, so a slow answer does not hold up the panel. The id is kept
// to tell later whether the answer still fits the channel on view.
void ChannelPreviewScreen::updatePubWarning()
{
    mPubStatusChannelId = currentChannelId();
    if (mPubStatusChannelId.isEmpty()) {
        // Nothing to ask about now; look again later.
        mPubWarningTimer->start(5000);
        return;
    }
    mPubStatusWatcher.setFuture(QtConcurrent::run(requestPublishersStatus, mPubStatusChannelId));
}

void ChannelPreviewScreen::onRequestPubStateFinished()
{
    const QString id = currentChannelId();
    // An answer about a channel that is no longer shown says nothing about
    // the current one.
    if (!id.isEmpty() && id == mPubStatusChannelId) {
        const QJsonObject answer = mPubStatusWatcher.result();
        QStringList upIds;
        for (const auto& publisher : inventoryChannel(currentChannel())->publishers) {
            if (publisher->getState() == 3)
                upIds << QString::fromStdString(publisher->id);
        }
        mForm->labelPubWarning->setVisible(publishersReportWarnings(answer, &upIds));
    }
    // The timer is single-shot and the next wait starts only after the answer, so requests do not
    // overlap however long one takes. Polling goes on after a dropped answer too.
    mPubWarningTimer->start(5000);
}
