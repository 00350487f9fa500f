/*
 * Runs the full-screen view of one channel: the choice of channel, the controls laid over it, the
 * volume and the record control. The arrows, a new channel list and selectChannel all end in
 * setChannel, which updates the picture, name, meter, buttons and the record and publish state. A
 * 250 ms poll then keeps both states in step with the inventory, while a record tap changes its
 * state at once and hands the command to a one-thread queue. Publishing shares the poll, the queue
 * and the blink timer but follows its own state machine.
 */
#include "channelpreviewscreen.h"

#include <QCoreApplication>
#include <QDebug>
#include <QEasingCurve>
#include <QFontMetrics>
#include <QLabel>
#include <QMouseEvent>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QStateMachine>
#include <QTimer>

#include <chrono>
#include <cmath>

#include <sysinfo/channel.h>
#include <sysinfo/recorder.h>

#include "audiometer.h"
#include "channelpreviewform.h"
#include "controller/channelaccess.h"
#include "controller/features.h"
#include "controller/publisherstatus.h"
#include "controller/screenscontroller.h"
#include "controller/systemutils.h"
#include "logger.h"
#include "mainwindow.h"
#include "mediasource.h"
#include "qmorscreenapplication.h"
#include "statebutton.h"
#include "widgets/channelpreviewwidget.h"
#include "widgets/cmsbutton.h"
#include "widgets/imagebutton.h"
#include "widgets/resourcepixmap.h"

namespace {

// An icon of the picture store; empty when the picture cannot be loaded.
QIcon storeIcon(const QString& name)
{
    QIcon icon;
    QPixmap pixmap;
    getResourcePixmap(name, pixmap);
    // A null pixmap is not added, so the result stays a null icon, which updateVolumeIcon tests
    // for.
    if (!pixmap.isNull())
        icon.addPixmap(pixmap, QIcon::Normal, QIcon::Off);
    return icon;
}

} // namespace

// The steps of the volume button, indexed by mVolumeLevel from 0 to 4. Neighbours must stay at
// least 0.1 apart, or volumeToLevel would return the lower level for the exact value of the higher
// one.
const float ChannelPreviewScreen::volumeTable[5] = {0.0f, 0.15f, 0.30f, 0.60f, 1.0f};

ChannelPreviewScreen::ChannelPreviewScreen(MainWindow* window, ScreensController* controller)
    : MainWindowScreen(window, controller), mForm(new ChannelPreviewForm)
{
    mPubStateMachine = new QStateMachine(this);
    connect(&mPubStatusWatcher, &QFutureWatcher<QJsonObject>::finished, this,
            &ChannelPreviewScreen::onRequestPubStateFinished);
    // Record and publish switches keep their order and never block the panel.
    mCommands.setMaxThreadCount(1);
    mForm->setupUi(this);

    setGeometry(QRect(QPoint(0, 0), parentWidget()->size()));
    // Qt then does not clear the background before painting, so the screen's own painting has to
    // cover its whole area.
    setAttribute(Qt::WA_OpaquePaintEvent);

    mRecIcon = storeIcon(QStringLiteral("rec"));
    mRecDisabledIcon = storeIcon(QStringLiteral("rec_disabled"));
    mPubIcon = storeIcon(QStringLiteral("pub"));
    mPubDisabledIcon = storeIcon(QStringLiteral("pub_disabled"));
    mPubErrorIcon = storeIcon(QStringLiteral("pub_error"));
    mForm->pushButtonLayout->setIcon(storeIcon(QStringLiteral("layout")));
    mForm->pushButtonEvents->setIcon(storeIcon(QStringLiteral("events")));
    mForm->pushButtonGrid->setIcon(storeIcon(QStringLiteral("grid")));
    mForm->pushButtonLauncher->setIcon(storeIcon(QStringLiteral("launcher")));
    mForm->pushButtonSettings->setIcon(storeIcon(mController->hasFeature(FeatureSettings)
                                                     ? QStringLiteral("settings")
                                                     : QStringLiteral("menu_info")));

    updateVolumeIcon();
    mForm->pushButtonRec->setIcon(mRecDisabledIcon);

    connect(mForm->pushButtonPrev, &ImageButton::clicked, this, &ChannelPreviewScreen::onPrevButton);
    connect(mForm->pushButtonNext, &ImageButton::clicked, this, &ChannelPreviewScreen::onNextButton);
    connect(mForm->pushButtonGrid, &QPushButton::clicked, this, &ChannelPreviewScreen::onGridButton);
    connect(mForm->pushButtonEvents, &QPushButton::clicked, this, &ChannelPreviewScreen::onEventsButton);
    connect(mForm->pushButtonLayout, &QPushButton::clicked, this, &ChannelPreviewScreen::onLayoutButton);
    connect(mForm->pushButtonVolume, &StateButton::tapAndHold, this, &ChannelPreviewScreen::onTapAndHoldVolume);
    connect(mForm->pushButtonVolume, &StateButton::tapRelease, this, &ChannelPreviewScreen::onVolumeButton);
    connect(mForm->pushButtonLauncher, &QPushButton::clicked, this, &ChannelPreviewScreen::onLauncherButton);

    // Without record control no click is connected, so the record and publish buttons only show a
    // state.
    const bool recordControl = mController->hasFeature(FeatureRecordControl);
    mForm->pushButtonRecTime->setEnabled(recordControl);
    if (recordControl) {
        for (QPushButton* button : {mForm->pushButtonRec, mForm->pushButtonRecTime}) {
            connect(button, &QPushButton::clicked, this, &ChannelPreviewScreen::onRecButton);
            connect(button, &QPushButton::pressed, this, &ChannelPreviewScreen::onRecPressed);
            connect(button, &QPushButton::released, this, &ChannelPreviewScreen::onRecReleased);
        }
    } else {
        mForm->pushButtonRec->setStyleSheet(
            QStringLiteral("QPushButton { color:#ffffff;background:#00000000;border-style:solid;}"));
    }

    mForm->pushButtonLauncher->setVisible(recordControl);
    mForm->labelPubWarning->hide();
    if (recordControl) {
        connect(mForm->pushButtonPub, &QPushButton::clicked, this, &ChannelPreviewScreen::onPubButton);
        connect(mForm->pushButtonPubTime, &StateButton::tapRelease, this, &ChannelPreviewScreen::onPubButton);
        connect(mForm->pushButtonPubTime, &StateButton::tapAndHold, this, &ChannelPreviewScreen::onPubMessage);
    }

    mForm->pushButtonSettings->setVisible(mControlsVisible);
    connect(mForm->pushButtonSettings, &QPushButton::clicked, this, &ChannelPreviewScreen::onSettingsButton);

    mPollTimer = new QTimer(this);
    mPollTimer->setInterval(250);
    connect(mPollTimer, &QTimer::timeout, this, &ChannelPreviewScreen::updateRecState);
    connect(mPollTimer, &QTimer::timeout, this, &ChannelPreviewScreen::updatePubState);
    // Not started here: updateRecState and updatePubState start it when something is first seen
    // running.
    mIndicatorTimer = new QTimer(this);
    mIndicatorTimer->setInterval(500);
    connect(mIndicatorTimer, &QTimer::timeout, this, &ChannelPreviewScreen::updateIndicators);
    mRecWaitTimer = new QTimer(this);
    mRecWaitTimer->setSingleShot(true);
    mRecWaitTimer->setInterval(1500);
    connect(mRecWaitTimer, &QTimer::timeout, this, &ChannelPreviewScreen::recStartingDone);
    mPubWarningTimer = new QTimer(this);
    mPubWarningTimer->setObjectName(QStringLiteral("pubWarningTimer"));
    mPubWarningTimer->setSingleShot(true);
    connect(mPubWarningTimer, &QTimer::timeout, this, &ChannelPreviewScreen::updatePubWarning);
    mStopWaitTimer = new QTimer(this);
    mStopWaitTimer->setSingleShot(true);
    mStopWaitTimer->setInterval(1500);
    mPollTimer->start();
    mPubWarningTimer->start(5000);
    // Must stay after the creation of mStopWaitTimer and the publish icons, which the states and a
    // transition take at this point.
    buildPubStateMachine();
    mPubStateMachine->start();

    mChannelButtonsAnimation = new QPropertyAnimation(this, "channelButtonsOpaque", this);
    mChannelButtonsAnimation->setDuration(2000);
    mChannelButtonsAnimation->setStartValue(1.0);
    mChannelButtonsAnimation->setEndValue(0.0);
    // InQuart starts slowly: the value is 1 - t^4, so after one of the two seconds the arrows are
    // still at about 0.94, and most of the fading falls into the last half second.
    mChannelButtonsAnimation->setEasingCurve(QEasingCurve::InQuart);
    resize(800, 480);
    setControlsVisible(true);
}

ChannelPreviewScreen::~ChannelPreviewScreen()
{
    // Commands still queued go out before the screen's state goes.
    mCommands.waitForDone();
    // Frees only the struct of pointers; the widgets are children of this screen and go with it.
    delete mForm;
}

ChannelPreviewWidget* ChannelPreviewScreen::channelPreviewWidget() const { return mForm->widgetImage; }

// An index of -1 stands for no channel. The upper bound matters too: after a shorter list arrives,
// the old index may lie past the end until setChannel corrects it.
ChannelPtr ChannelPreviewScreen::currentChannel() const
{
    if (mCurrentChannelIdx < 0 || mCurrentChannelIdx >= mChannelsList.size())
        return ChannelPtr();
    return mChannelsList.at(mCurrentChannelIdx);
}

QString ChannelPreviewScreen::currentChannelId() const { return channelId(currentChannel()); }

ChannelsList ChannelPreviewScreen::visibleChannels()
{
    const ChannelPtr channel = currentChannel();
    return channel ? ChannelsList{channel} : ChannelsList();
}

void ChannelPreviewScreen::refresh() { }

// ---- navigation ----

void ChannelPreviewScreen::onSettingsButton() { mController->showSettings(); }

void ChannelPreviewScreen::onGridButton() { mController->showGrid(); }

void ChannelPreviewScreen::onEventsButton() { mController->showEventStatus(); }

void ChannelPreviewScreen::onLayoutButton() { mController->showSwitchLayout(); }

void ChannelPreviewScreen::onLauncherButton() { mController->showSingleTouchControl(); }

// ---- channels ----

void ChannelPreviewScreen::onChannelsChanged(ChannelsList channels)
{
    qDebug() << "ChannelPreviewScreen::onChannelsChanged:" << (isVisible() ? "visible" : "hidden");
    // The arrows follow the count as the grid button does; otherwise a
    // second channel would show them only after the controls were toggled.
    for (QWidget* button : std::initializer_list<QWidget*>{mForm->pushButtonGrid, mForm->pushButtonNext,
                                                           mForm->pushButtonPrev})
        button->setVisible(mControlsVisible && channels.size() > 1);
    // Read before the list is replaced: the index stays the same, so after the assignment it may
    // point to another channel.
    const QString oldId = currentChannelId();
    mChannelsList = channels;

    if (mChannelsList.isEmpty()) {
        mForm->widgetImage->setChannels(mChannelsList);
        setChannel(-1);
        return;
    }
    if (mController->hasFeature(FeaturePreview)) {
        mForm->widgetImage->setChannels(mChannelsList);
        // A source may come back in the next list; UniqueConnection keeps its audio from reaching
        // the meter twice.
        for (const ChannelPtr& channel : qAsConst(mChannelsList)) {
            connect(channel->source.data(), &MediaSource::audioReady, mForm->widgetAudioMeter,
                    &AudioMeterWidget::updateAudio, Qt::UniqueConnection);
        }
    }

    // The channel now at the old index (none when the list got shorter).
    const QString newId = currentChannelId();
    // Id and position must both match. With B on view at index 1 of A, B, C, the list A, B keeps
    // B, while the list B, C has C at index 1 and so drops the selection although B still exists.
    // After an empty list the index is -1 and the ids are equal, which takes the else branch.
    if (newId != oldId) {
        setChannel(-1);
        // Only the screen on view moves the panel: a reload behind the PIN
        // lock or the screen saver must not leave them. Hidden, the preview
        // comes back with the first channel of the new list.
        if (isVisible())
            mController->showGrid();
        else
            selectChannel(QString());
    } else {
        selectChannel(oldId);
    }
}

// When channelSelection finds no index for the id, the current channel stays as it is.
bool ChannelPreviewScreen::selectChannel(QString id)
{
    int index = -1;
    if (!channelSelection(mChannelsList, id, index))
        return false;
    setChannel(index);
    return true;
}

// The one place that changes mCurrentChannelIdx. An index out of range means no channel, so
// callers pass -1 to clear the view.
void ChannelPreviewScreen::setChannel(int channelIdx)
{
    logger::debug("Call setChannel: channel index = %d", channelIdx);
    if (channelIdx < -1 || channelIdx >= mChannelsList.size())
        channelIdx = -1;
    mCurrentChannelIdx = channelIdx;

    const ChannelPtr channel = currentChannel();
    if (!channel) {
        // Set before updateRecState, which then blanks the record controls and reads no recorder.
        mRecState = RecUnavailable;
        mForm->labelChannelName->setText(QString());
        mForm->widgetAudioMeter->hide();
        mForm->widgetImage->hideAllChannels();
        updateRecState();
        emit publishingDisabled();
        updatePubState();
    } else {
        const QString id = channelId(channel);
        mForm->widgetImage->selectChannel(id);
        // A hidden screen asks for no image size; showEvent does so once it appears.
        if (!isHidden())
            channel->setRequestedImageSize(size());
        mController->setCurrentChannelId(id);
        checkLayoutButtonVisibility();
        mForm->widgetAudioMeter->painter()->setChannels(channelAudioChannels(channel));
        updateChannelName(channelName(channel));
        const bool audio = channelHasAudio(channel);
        logger::debug("Current channel index = %d, has audio = %d", mCurrentChannelIdx, int(audio));
        mForm->widgetAudioMeter->setVisible(audio && mControlsVisible);
        mForm->pushButtonVolume->setVisible(mControlsVisible && audio && mController->isAudioEnabled());
        // RecUnknown ends the Starting or Stopping pause of the former channel. It also differs
        // from RecStopped, so updateRecState draws the icon and text afresh.
        mRecState = isStorageReady() ? RecUnknown : RecUnavailable;
        updateRecState();
        // Leaving PubOn first ends what was pending for the former channel, such as the stop
        // question or the wait after a stop; updatePubState then builds the state up again for the
        // new one.
        emit publishingDisabled();
        updatePubState();
    }
    if (isVisible())
        emit changeVisibleChannels(visibleChannels());
}

// Wraps around: with three channels index 2 goes on to 0. prevChannel mirrors this and goes from 0
// to 2.
void ChannelPreviewScreen::nextChannel()
{
    if (mChannelsList.size() < 2 || mCurrentChannelIdx < 0)
        return;
    setChannel(mCurrentChannelIdx + 1 >= mChannelsList.size() ? 0 : mCurrentChannelIdx + 1);
}

void ChannelPreviewScreen::prevChannel()
{
    if (mChannelsList.size() < 2 || mCurrentChannelIdx < 0)
        return;
    setChannel(mCurrentChannelIdx == 0 ? mChannelsList.size() - 1 : mCurrentChannelIdx - 1);
}

void ChannelPreviewScreen::onNextButton()
{
    logger::Call call("onNextButton");
    nextChannel();
    startChannelButtonsFade();
}

void ChannelPreviewScreen::onPrevButton()
{
    logger::Call call("onPrevButton");
    prevChannel();
    startChannelButtonsFade();
}

void ChannelPreviewScreen::checkLayoutButtonVisibility()
{
    qDebug() << "ChannelPreviewScreen::checkLayoutButtonVisibility ()";
    mForm->pushButtonLayout->setVisible(channelLayoutCount(currentChannel()) >= 2 && mControlsVisible
                                        && mController->hasFeature(FeatureSwitchLayouts));
}

// Cuts the middle out of a name too long for the label, so its start and end stay readable. The
// width is that of the moment, and showEvent calls this again once the screen appears.
void ChannelPreviewScreen::updateChannelName(const QString& name)
{
    QLabel* label = mForm->labelChannelName;
    const int width = label->width();
    label->setText(QFontMetrics(label->font()).elidedText(name, Qt::ElideMiddle, width));
    logger::debug("Maximum width for channel name: %d", width);
}

// ---- controls and taps ----

void ChannelPreviewScreen::setControlsVisible(bool visible)
{
    // Stored first because checkLayoutButtonVisibility below reads it; setChannel and
    // onChannelsChanged go by it later.
    mControlsVisible = visible;
    const bool several = mChannelsList.size() > 1;
    mForm->pushButtonNext->setVisible(visible && several);
    mForm->pushButtonPrev->setVisible(visible && several);
    mForm->pushButtonGrid->setVisible(visible && several);
    mForm->pushButtonEvents->setVisible(visible);
    mForm->pushButtonSettings->setVisible(visible);
    mForm->pushButtonLauncher->setVisible(visible && mController->hasFeature(FeatureRecordControl));

    const ChannelPtr channel = currentChannel();
    if (visible && channel)
        checkLayoutButtonVisibility();
    else
        mForm->pushButtonLayout->hide();

    logger::debug("Screen controller has audio: %d", int(mController->isAudioEnabled()));
    const bool audio = channel && channelHasAudio(channel);
    if (mControlsVisible && channel) {
        logger::debug("Channel index = %d, has audio = %d", mCurrentChannelIdx, int(audio));
        mForm->pushButtonVolume->setVisible(audio && mController->isAudioEnabled());
    } else {
        mForm->pushButtonVolume->hide();
    }
    mForm->widgetAudioMeter->setVisible(mControlsVisible && audio);
    mForm->widgetHeader->setVisible(mControlsVisible);
    if (visible)
        startChannelButtonsFade();
}

void ChannelPreviewScreen::setChannelButtonsOpaque(double value)
{
    mChannelButtonsOpaque = value;
    mForm->pushButtonPrev->setOpacity(value);
    mForm->pushButtonNext->setOpacity(value);
}

void ChannelPreviewScreen::startChannelButtonsFade()
{
    if (mChannelsList.size() < 2)
        return;
    // start does nothing on an animation that is already running, so without the stop a tap during
    // the fade would not bring the arrows back to 1.0.
    mChannelButtonsAnimation->stop();
    mChannelButtonsAnimation->start();
}

// Tells the taps apart. With the controls hidden, a tap only shows them. Near the record button it
// is passed on to that button; elsewhere it hides the controls. A press that comes while a
// forwarded one still lacks its release takes that one back.
void ChannelPreviewScreen::mousePressEvent(QMouseEvent* event)
{
    if (!mControlsVisible) {
        setControlsVisible(true);
        return;
    }
    if (mRecTapForwarded) {
        dropRecForward();
        setControlsVisible(false);
        return;
    }
    QPushButton* rec = mForm->pushButtonRec;
    const QPoint centre((rec->width() - 1) / 2, (rec->height() - 1) / 2);
    const QPoint delta = event->localPos().toPoint() - rec->mapTo(this, centre);
    const double reach = 0.8 * rec->height();
    // The limit is a circle of 0.8 times the button's height around its centre: at a height of 60
    // the radius is 48 and the limit 2304. A tap 30 across and 35 down gives 2125 and is
    // forwarded; 40 and 30 give 2500 and hide the controls.
    if (delta.x() * delta.x() + delta.y() * delta.y() < std::lround(reach * reach)) {
        mRecTapForwarded = true;
        // The position is the centre in the button's own coordinates, so the button takes it as a
        // hit. Qt deletes a posted event after delivery, so it must come from new.
        QCoreApplication::postEvent(rec, new QMouseEvent(event->type(), QPointF(centre), event->button(),
                                                         event->buttons(), event->modifiers()));
    } else {
        setControlsVisible(false);
    }
}

// A forwarded press that gets no release: the button lets go without a
// click, and no later tap is taken for the pending release.
void ChannelPreviewScreen::dropRecForward()
{
    mRecTapForwarded = false;
    mForm->pushButtonRec->setDown(false);
    // setDown emits no released signal, so the handler is called here to clear mRecPressed;
    // otherwise the record icon would stop blinking.
    if (mRecPressed)
        onRecReleased();
}

// Completes a forwarded press. The release goes to the centre wherever the finger is by now, so
// the button sees a click. If the controls were hidden in between, the press is taken back
// instead.
void ChannelPreviewScreen::mouseReleaseEvent(QMouseEvent* event)
{
    if (!mRecTapForwarded)
        return;
    if (!mControlsVisible) {
        dropRecForward();
        return;
    }
    mRecTapForwarded = false;
    QPushButton* rec = mForm->pushButtonRec;
    const QPoint centre((rec->width() - 1) / 2, (rec->height() - 1) / 2);
    QCoreApplication::postEvent(rec, new QMouseEvent(event->type(), QPointF(centre), event->button(),
                                                     event->buttons(), event->modifiers()));
}

void ChannelPreviewScreen::showEvent(QShowEvent* event)
{
    MainWindowScreen::showEvent(event);
    // The volume may have been changed elsewhere while the screen was hidden.
    mVolumeLevel = volumeToLevel(float(mController->volume()));
    updateVolumeIcon();
    if (const ChannelPtr channel = currentChannel()) {
        channel->setRequestedImageSize(size());
        updateChannelName(channelName(channel));
    }
}

// ---- volume ----

int ChannelPreviewScreen::volumeToLevel(float volume)
{
    // The first level within 0.1 wins, not the nearest: 0.08 gives level 0 although 0.15 is
    // closer. A volume between the steps, such as 0.45, matches none and counts as level 0.
    for (int level = 0; level < 5; ++level) {
        if (std::fabs(volumeTable[level] - volume) < 0.1f)
            return level;
    }
    return 0;
}

void ChannelPreviewScreen::updateVolumeIcon()
{
    const QIcon icon = storeIcon(QStringLiteral("volume_") + QString::number(mVolumeLevel));
    // With no picture for the level, the former icon stays.
    if (!icon.isNull())
        mForm->pushButtonVolume->setIcon(icon);
}

void ChannelPreviewScreen::onVolumeButton()
{
    // Steps through 0, 1, 2, 3, 4 and back to 0, so a tap at full volume mutes.
    mVolumeLevel = mVolumeLevel >= 4 ? 0 : mVolumeLevel + 1;
    updateVolumeIcon();
    mController->setVolume(volumeTable[mVolumeLevel]);
}

// Mutes at once from any level; the next tap goes on to level 1, which is 0.15.
void ChannelPreviewScreen::onTapAndHoldVolume()
{
    mVolumeLevel = 0;
    updateVolumeIcon();
    mController->setVolume(0.0);
}

// ---- recording ----

void ChannelPreviewScreen::runCommand(const QString& channelId, bool record, bool start)
{
    if (!isSafePathId(channelId)) {
        logger::warning("Channel id '%s' is not fit for a command; nothing is sent", qPrintable(channelId));
        return;
    }
    // Runs in a pool thread. The lambda captures copies and not this, so it does not depend on the
    // screen's state, and it looks the application up only when it runs, since a queued command
    // may start late.
    mCommands.start([channelId, record, start] {
        QMorScreenApplication* app = QMorScreenApplication::instance();
        if (!app)
            return;
        if (record)
            app->setRecording(channelId, start);
        else
            app->setPublishing(channelId, start);
    });
}

void ChannelPreviewScreen::updateRecState()
{
    if (mRecState == RecUnavailable) {
        mForm->pushButtonRec->setEnabled(false);
        mForm->pushButtonRec->setIcon(QIcon());
        mForm->pushButtonRecTime->setEnabled(false);
        mForm->pushButtonRecTime->setText(QString());
        return;
    }
    const ChannelPtr channel = currentChannel();
    if (!channel)
        return;
    mForm->pushButtonRec->setEnabled(true);
    mForm->pushButtonRecTime->setEnabled(true);
    // For 1500 ms after a tap the text Starting... or Stopping... stays, because the recorder may
    // still report its former state. recStartingDone ends this.
    if (mRecState == RecStopping || mRecState == RecStarting)
        return;

    std::chrono::seconds since(0);
    const auto* model = inventoryChannel(channel);
    // A missing inventory entry or recorder gives 0, which counts as not recording; only 4 counts
    // as recording.
    const int state = model && model->recorder ? model->recorder->getState(since) : 0;
    if (state == 4) {
        mRecState = RecRunning;
        if (!mIndicatorTimer->isActive())
            mIndicatorTimer->start();
        const QString text = formatDuration(since.count());
        if (mForm->pushButtonRecTime->text() != text)
            mForm->pushButtonRecTime->setText(text);
    } else if (mRecState != RecStopped) {
        // Done once on the way into RecStopped, not on each poll, so the icon that onRecPressed
        // sets is not overwritten while the button is held.
        mForm->pushButtonRec->setIcon(mRecDisabledIcon);
        mForm->pushButtonRecTime->setText(formatDuration(-1));
        mRecState = RecStopped;
    }
}

void ChannelPreviewScreen::onRecButton()
{
    logger::Call call("onRecButton");
    const QString id = currentChannelId();
    if (id.isEmpty() || !mController->hasFeature(FeatureRecordControl))
        return;
    // A tap during RecStarting already stops, and one during RecStopping starts again: the choice
    // follows the last command, not the recorder.
    const bool stop = mRecState == RecRunning || mRecState == RecStarting;
    runCommand(id, true, !stop);
    mForm->pushButtonRec->setIcon(mRecIcon);
    mForm->pushButtonRecTime->setText(stop ? QStringLiteral("Stopping...") : QStringLiteral("Starting..."));
    // The state changes without waiting for the result of the command; if the recorder did not
    // follow, the poll corrects it after the wait.
    mRecState = stop ? RecStopping : RecStarting;
    mRecWaitTimer->stop();
    mRecWaitTimer->start(1500);
}

// RecUnknown lets the next poll, about 250 ms later at most, read the recorder again and redraw.
void ChannelPreviewScreen::recStartingDone() { mRecState = RecUnknown; }

void ChannelPreviewScreen::onRecPressed()
{
    logger::debug("ChannelPreviewScreen: Rec button PRESSED");
    mForm->pushButtonRec->setIcon(mRecIcon);
    mRecPressed = true;
}

// Qt emits released before clicked, so on a full tap onRecButton sets mRecIcon again after this. A
// press that ends outside the button gets the disabled icon back.
void ChannelPreviewScreen::onRecReleased()
{
    logger::debug("ChannelPreviewScreen: Rec button RELEASED");
    if (mRecState == RecStopped)
        mForm->pushButtonRec->setIcon(mRecDisabledIcon);
    mRecPressed = false;
}

// Flips every 500 ms, so a full blink takes one second, and the one flag keeps both icons in step.
// A held record button is left alone. With mPubError set the publish icon alternates with
// mPubErrorIcon instead of mPubDisabledIcon.
void ChannelPreviewScreen::updateIndicators()
{
    mBlink = !mBlink;
    if (!mRecPressed && mRecState == RecRunning)
        mForm->pushButtonRec->setIcon(mBlink ? mRecIcon : mRecDisabledIcon);
    if (mPubRunning)
        mForm->pushButtonPub->setIcon(mBlink ? mPubIcon : (mPubError ? mPubErrorIcon : mPubDisabledIcon));
}
