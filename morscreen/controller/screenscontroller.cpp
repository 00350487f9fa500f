// The screen state machine: the states, the stack, the switch and return
// operations and the entry points the screens call.
#include "screenscontroller.h"

#include <QCoreApplication>
#include <QEventLoop>

#include <cfg/configdb.h>

#include <cstddef>

#include "audioplayer.h"
#include "channelpreviewcontroller.h"
#include "logger.h"
#include "mainwindow.h"
#include "screens/allscreens.h"
#include "screenscontroller_p.h"
#include "systemutils.h"

namespace {

struct StateRow {
    ScreensController::State state;
    const char* name;
};

// A new state needs a row here, or switchState() aborts on it. The names are also stored by
// saveState() and compared as text in chooseStartScreen(), so renaming one makes saved settings
// unrecognisable.
const StateRow stateRows[] = {
    {ScreensController::STATE_NONE, "STATE_NONE"},
    {ScreensController::STATE_PREVIEW, "STATE_PREVIEW"},
    {ScreensController::STATE_GRID, "STATE_GRID"},
    {ScreensController::STATE_INFO, "STATE_INFO"},
    {ScreensController::STATE_PREVIEW_DISABLED, "STATE_PREVIEW_DISABLED"},
    {ScreensController::STATE_NO_CHANNELS, "STATE_NO_CHANNELS"},
    {ScreensController::STATE_GRABBER_UPDATE_IN_PROGRESS, "STATE_GRABBER_UPDATE_IN_PROGRESS"},
    {ScreensController::STATE_GRABBER_UPDATE_ERROR, "STATE_GRABBER_UPDATE_ERROR"},
    {ScreensController::STATE_SCREEN_SAVER, "STATE_SCREEN_SAVER"},
    {ScreensController::STATE_SETTINGS, "STATE_SETTINGS"},
    {ScreensController::STATE_NETWORK_SETTINGS, "STATE_NETWORK_SETTINGS"},
    {ScreensController::STATE_STATIC_IP_SETTINGS, "STATE_STATIC_IP_SETTINGS"},
    {ScreensController::STATE_SELECT_PROFILE, "STATE_SELECT_PROFILE"},
    {ScreensController::STATE_NETWORK_PRESETS, "STATE_NETWORK_PRESETS"},
    {ScreensController::STATE_MESSAGE_BOX, "STATE_MESSAGE_BOX"},
    {ScreensController::STATE_SCHEDULE_EVENT_STATUS, "STATE_SCHEDULE_EVENT_STATUS"},
    {ScreensController::STATE_PIN, "STATE_PIN"},
    {ScreensController::STATE_SWITCH_LAYOUT, "STATE_SWITCH_LAYOUT"},
    {ScreensController::STATE_SINGLE_TOUCH_CONTROL, "STATE_SINGLE_TOUCH_CONTROL"},
    {ScreensController::STATE_AFU_STATUS, "STATE_AFU_STATUS"},
    {ScreensController::STATE_SHUTDOWN, "STATE_SHUTDOWN"},
};

const StateRow* findState(ScreensController::State state)
{
    for (const StateRow& row : stateRows)
        if (row.state == state)
            return &row;
    return nullptr;
}

} // namespace

QString ScreensController::stateName(State state)
{
    const StateRow* row = findState(state);
    return QLatin1String(row ? row->name : "STATE_UNKNOWN");
}

// The states at which goHome() stops popping.
bool ScreensController::isHomeState(State state)
{
    switch (state) {
    case STATE_PREVIEW:
    case STATE_GRID:
    case STATE_PREVIEW_DISABLED:
    case STATE_NO_CHANNELS:
    case STATE_GRABBER_UPDATE_IN_PROGRESS:
    case STATE_GRABBER_UPDATE_ERROR:
        return true;
    default:
        return false;
    }
}

// Corrects a state that the number of channels has outdated. GRID with one channel left turns into
// PREVIEW, and with none into NO_CHANNELS; PREVIEW with three channels stays as it is, since one
// of several may be previewed.
ScreensController::State ScreensController::stateForChannelCount(State state, int count)
{
    switch (state) {
    case STATE_NO_CHANNELS:
        return count == 1 ? STATE_PREVIEW : count >= 2 ? STATE_GRID : state;
    case STATE_PREVIEW:
        return count == 0 ? STATE_NO_CHANNELS : state;
    case STATE_GRID:
        return count == 1 ? STATE_PREVIEW : count == 0 ? STATE_NO_CHANNELS : state;
    default:
        return state;
    }
}

// The top of the stack is the current state. There is no separate variable to keep in step, so
// changing the stack without switchState() changes the state while the old screen stays visible.
ScreensController::State ScreensController::getCurrentState() const
{
    return mStack.empty() ? STATE_NONE : mStack.back();
}

// True for an empty stack as well as for a single entry.
bool ScreensController::isStackBottom() const
{
    logger::debug("Stack size = %d", int(mStack.size()));
    return mStack.size() < 2;
}

void ScreensController::clearStack() { mStack.clear(); }

// Four states share one notification screen, so its text, icon and settings button must be set
// anew before it is shown. A state without a row leaves the screen untouched.
void ScreensController::configureNotification(State state)
{
    struct Row {
        State state;
        bool settings;
        const char* caption;
        const char* message;
        const char* icon;
    };
    static const Row rows[] = {
        {STATE_PREVIEW_DISABLED, true, "Preview is disabled", "Check your device settings", "nochannels"},
        {STATE_NO_CHANNELS, true, "No Channels", "There are no channels\nCheck your device settings", "nochannels"},
        {STATE_GRABBER_UPDATE_IN_PROGRESS, false, "Firmware Update", "In Progress...", "firmwareupdate"},
        {STATE_GRABBER_UPDATE_ERROR, true, "Firmware Update Error",
         "Please contact support at support@example.com", "firmwareerror"},
    };
    for (const Row& row : rows) {
        if (row.state != state)
            continue;
        mNotificationScreen->setSettingsEnabled(row.settings);
        mNotificationScreen->setMessage(QLatin1String(row.caption), QLatin1String(row.message),
                                        QLatin1String(row.icon));
    }
}

// More than a lookup: it also prepares the notification and layout screens, so call it when the
// screen is about to be shown. States without a screen, such as STATE_NONE and STATE_SHUTDOWN,
// give null.
MainWindowScreen* ScreensController::screenFor(State state)
{
    switch (state) {
    case STATE_PREVIEW:
        return mPreviewScreen;
    case STATE_GRID:
        return mGridScreen;
    case STATE_INFO:
        return mInfoScreen;
    case STATE_PREVIEW_DISABLED:
    case STATE_NO_CHANNELS:
    case STATE_GRABBER_UPDATE_IN_PROGRESS:
    case STATE_GRABBER_UPDATE_ERROR:
        configureNotification(state);
        return mNotificationScreen;
    case STATE_SCREEN_SAVER:
        return mScreenSaver;
    case STATE_SETTINGS:
        return mSettingsScreen;
    case STATE_NETWORK_SETTINGS:
        return mNetworkSettingsScreen;
    case STATE_STATIC_IP_SETTINGS:
        return mStaticIpScreen;
    case STATE_SELECT_PROFILE:
        return mConfigurationPresetsScreen;
    case STATE_NETWORK_PRESETS:
        return mNetworkPresetsScreen;
    case STATE_MESSAGE_BOX:
        return mMessageBoxScreen;
    case STATE_SCHEDULE_EVENT_STATUS:
        logger::debug("go to event status screen");
        return mEventStatusScreen;
    case STATE_PIN:
        return mPinScreen;
    case STATE_SWITCH_LAYOUT:
        // The layout screen takes its channel from the preview screen, so a channel has to be
        // selected there beforehand.
        mSwitchLayoutScreen->selectChannel(mPreviewScreen->currentChannelId());
        return mSwitchLayoutScreen;
    case STATE_SINGLE_TOUCH_CONTROL:
        return mSingleTouchScreen;
    case STATE_AFU_STATUS:
        return mAfuStatusScreen;
    default:
        return nullptr;
    }
}

// Makes a state current and shows its screen. Pass noPush when the state is already on the stack,
// as on a return. Queued calls run before this function ends and may switch again, so callers that
// go on afterwards must read the current state anew.
void ScreensController::switchState(State state, bool noPush)
{
    logger::debug("Switch to state: '%s'", qPrintable(stateName(state)));
    // Painting and queued calls, never taps: a tap must not re-enter the
    // switch that is under way.
    const auto settle = [] { QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents); };
    // PREVIEW and GRID restart the stack, so nothing lies below them to return to. Other states go
    // on top: SETTINGS over GRID gives [GRID, SETTINGS]. STATE_NONE is never pushed, because the
    // empty stack already stands for it.
    if (!noPush) {
        if (state == STATE_NONE || state == STATE_PREVIEW || state == STATE_GRID)
            mStack.clear();
        if (state == STATE_NONE) {
            emit changeVisibleChannels(ChannelsList());
            mMainWindow->setCurrentScreen(nullptr);
            settle();
            return;
        }
        mStack.push_back(state);
    }
    // Checked with and without a push, so a state missing from stateRows ends the program here.
    if (!findState(state))
        qFatal("assertion \"false\" failed in %s", Q_FUNC_INFO);
    MainWindowScreen* screen = screenFor(state);
    // A null screen sends an empty list, so the preview controller learns that no channel is
    // visible any more.
    emit changeVisibleChannels(screen ? screen->visibleChannels() : ChannelsList());
    mMainWindow->setCurrentScreen(screen);
    settle();
}

// Pops the top state and shows the one below. An already empty stack is left alone; popping the
// last entry leads to STATE_NONE and a null screen.
void ScreensController::returnToPreviousScreen()
{
    if (mStack.empty())
        return;
    logger::debug("Return to previous screen:");
    logger::debug("    From: '%s'", qPrintable(stateName(getCurrentState())));
    mStack.pop_back();
    const State next = getCurrentState();
    logger::debug("      To: '%s'", qPrintable(stateName(next)));
    // The event status may have changed while it was covered, so it is fetched again. Without CMS
    // the entry is skipped: leaveEventStatus() pops it and returns once more, which is why this
    // call ends there.
    if (next == STATE_SCHEDULE_EVENT_STATUS) {
        if (isCmsEnabled()) {
            getEvent();
        } else {
            mEventStatusScreen->stopActivity();
            leaveEventStatus();
            return;
        }
    }
    // The state is on the stack already, hence no push. Channels may have come or gone meanwhile:
    // a return to GRID with one channel left shows the preview.
    switchState(stateForChannelCount(next, mChannelCount), true);
}

// Asks for the channel list when no screen is left, because onChannelsChanged() chooses the start
// screen in STATE_NONE. The call is queued since the controller lives on another thread; during a
// firmware update at start there is no controller to ask.
void ScreensController::requestChannelReload()
{
    if (mStack.empty() && mPreviewController)
        QMetaObject::invokeMethod(mPreviewController, &ChannelPreviewController::onReloadConfig,
                                  Qt::QueuedConnection);
}

void ScreensController::goBack()
{
    returnToPreviousScreen();
    requestChannelReload();
}

// Pops one state at a time, so the screens in between are shown briefly. Without a home state
// below, the loop empties the stack and the reload leads to the start screen.
void ScreensController::goHome()
{
    while (!isHomeState(getCurrentState()) && getCurrentState() != STATE_NONE)
        returnToPreviousScreen();
    requestChannelReload();
}

// The event status may no longer be on top when this is called; then nothing is popped.
void ScreensController::leaveEventStatus()
{
    if (getCurrentState() == STATE_SCHEDULE_EVENT_STATUS)
        returnToPreviousScreen();
    requestChannelReload();
}

// ---- entry points ----

void ScreensController::showPreview(const QString& channelId)
{
    // Select before switching: switchState() asks the screen for its visible channels.
    mPreviewScreen->selectChannel(channelId);
    switchState(hasFeature(FeaturePreview) ? STATE_PREVIEW : STATE_PREVIEW_DISABLED);
}

void ScreensController::showPreviewWithImage(const QString& channelId, const QImage& image)
{
    // The image is set ahead of the switch, so the preview comes up with it.
    mPreviewScreen->channelPreviewWidget()->setImage(image);
    showPreview(channelId);
}

void ScreensController::showGrid()
{
    // No single channel is current in the grid. saveState() then stores an empty id, with which
    // chooseStartScreen() picks the grid again if there are two or more channels.
    mCurrentChannelId.clear();
    switchState(hasFeature(FeaturePreview) ? STATE_GRID : STATE_PREVIEW_DISABLED);
}

void ScreensController::showSwitchLayout()
{
    switchState(hasFeature(FeaturePreview) ? STATE_SWITCH_LAYOUT : STATE_PREVIEW_DISABLED);
}

// Returns false when no lock is needed, and the caller then has to switch to the state itself.
// True means the PIN screen is up with the state waiting below it.
bool ScreensController::enterThroughPin(State state)
{
    // The update notifications come up without the lock: what they lead
    // to waits under the PIN screen.
    const State current = getCurrentState();
    if (current != STATE_GRABBER_UPDATE_IN_PROGRESS && current != STATE_GRABBER_UPDATE_ERROR)
        return false;
    if (readPin().isEmpty())
        return false;
    // Pushed directly, without showing it: [GRABBER_UPDATE_ERROR] becomes [GRABBER_UPDATE_ERROR,
    // SETTINGS, PIN]. Leaving the PIN screen then returns to SETTINGS.
    mStack.push_back(state);
    switchState(STATE_PIN);
    return true;
}

void ScreensController::showSettings()
{
    if (!enterThroughPin(STATE_SETTINGS))
        switchState(STATE_SETTINGS);
}

void ScreensController::showNetworkSettings() { switchState(STATE_NETWORK_SETTINGS); }

void ScreensController::showStaticIpSettings() { switchState(STATE_STATIC_IP_SETTINGS); }

void ScreensController::showConfigurationPresets() { switchState(STATE_SELECT_PROFILE); }

void ScreensController::showNetworkPresets()
{
    // An empty list would make an empty screen, so a message box takes its place.
    if (!listNetworkPresets().isEmpty())
        switchState(STATE_NETWORK_PRESETS);
    else
        showMessageBox(QStringLiteral("Network Presets"), QStringLiteral("There are no network presets"), 1);
}

void ScreensController::showInfo()
{
    if (!hasFeature(FeatureInfo))
        return;
    // Calling this with the info screen already on top aborts the program, so callers must check
    // the state first.
    MORSCREEN_REQUIRE(getCurrentState () != STATE_INFO);
    if (!enterThroughPin(STATE_INFO))
        switchState(STATE_INFO);
}

void ScreensController::showSingleTouchControl()
{
    if (!hasFeature(FeatureRecordControl))
        return;
    MORSCREEN_REQUIRE(getCurrentState () != STATE_SINGLE_TOUCH_CONTROL);
    switchState(STATE_SINGLE_TOUCH_CONTROL);
}

void ScreensController::showEventStatus()
{
    MORSCREEN_REQUIRE(getCurrentState () != STATE_SCHEDULE_EVENT_STATUS);
    // Switch first: getEvent() blocks on the bus, and by then the screen has had its chance to
    // paint.
    switchState(STATE_SCHEDULE_EVENT_STATUS);
    getEvent();
}

void ScreensController::showAfuStatus()
{
    MORSCREEN_REQUIRE(getCurrentState () != STATE_AFU_STATUS);
    switchState(STATE_AFU_STATUS);
}

void ScreensController::showMessageBox(const QString& caption, const QString& message, int buttons)
{
    mMessageBoxScreen->setMessage(caption, message);
    mMessageBoxScreen->setButtons(buttons);
    // A new message replaces one that is already up instead of stacking, so a single return closes
    // the box.
    switchState(STATE_MESSAGE_BOX, getCurrentState() == STATE_MESSAGE_BOX);
}

void ScreensController::showNone() { switchState(STATE_NONE); }

// ---- accessors ----

bool ScreensController::hasFeature(int index) const
{
    // A negative index turns into a huge one: out of range as well.
    return mFeatures.test(std::size_t(index));
}

bool ScreensController::isCmsEnabled() const
{
    const cfg::Node& root = cfg::Configdb::config().root;
    // Looked up at each call rather than kept; an empty type means disabled.
    return !root["cms/TYPE"].value.empty();
}

// A value taken once in the constructor.
bool ScreensController::isAudioEnabled() const { return mAudioEnabled; }

double ScreensController::volume() const { return mVolume; }

void ScreensController::setVolume(double volume)
{
    mVolume = qBound(0.0, volume, 1.0);
    // The player lives on the preview thread: the call is queued there.
    AudioPlayer* player = AudioPlayer::getInstance();
    QMetaObject::invokeMethod(player, [player, volume] { player->setVolume(volume); }, Qt::QueuedConnection);
}
