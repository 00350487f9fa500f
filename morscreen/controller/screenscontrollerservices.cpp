// The screen controller besides its state machine: construction and the
// preview thread, the start screen, the firmware update, activity, the PIN
// lock and the saved state.
#include "screenscontroller.h"

#include <QDebug>
#include <QMetaType>
#include <QTimer>

#include <sysinfo/channel.h>

#include "audioplayer.h"
#include "channelpreviewcontroller.h"
#include "configuration.h"
#include "logger.h"
#include "mainwindow.h"
#include "qmorscreenapplication.h"
#include "screens/allscreens.h"
#include "sysinfovalue.h"
#include "systemutils.h"

namespace {

const char savedSection[] = "morscreen/state";

} // namespace

// Builds the screens first, because the update check may already switch to one. Channel work
// starts only if that check leaves the stack empty; during an update the panel runs without a
// preview controller and without saving its state.
ScreensController::ScreensController(FeatureSet features, MainWindow* window)
    : QObject(nullptr), mMainWindow(window), mFeatures(features)
{
    logger::Call trace("ScreensController");
    // Queued signals between threads copy their arguments, for which Qt has to know these types by
    // name.
    qRegisterMetaType<ChannelsList>("ChannelsList");
    qRegisterMetaType<ChannelPtr>("ChannelPtr");
    // One thread, so that saves are written one after another and in order.
    mSaveWriter.setMaxThreadCount(1);

    // Read here, before the player moves to the preview thread.
    AudioPlayer* player = AudioPlayer::getInstance();
    mVolume = player->volume();
    mAudioEnabled = player->enabled();

    createScreens();
    for (MainWindowScreen* screen : window->findChildren<MainWindowScreen*>())
        screen->hide();
    checkGrabberUpdate();
    if (getCurrentState() == STATE_NONE)
        startChannelWork();
}

// Stops the preview thread before the members go. For a running thread the controller is not
// deleted here: the thread's finished signal is connected to its deleteLater().
ScreensController::~ScreensController()
{
    logger::Call trace("~ScreensController");
    if (mPreviewThread.isRunning()) {
        mPreviewThread.quit();
        mPreviewThread.wait();
    } else if (mPreviewController) {
        // Its thread never ran, so nothing else can reach it.
        delete mPreviewController;
    }
    mPreviewController = nullptr;
    // Lets a queued save reach the configuration.
    mSaveWriter.waitForDone();
    // With no controller created, the player never moved to the preview thread, so it is torn down
    // from this one.
    if (!mPreviewControllerCreated)
        AudioPlayer::teardown();
}

void ScreensController::createScreens()
{
    MainWindow* w = mMainWindow;
    mGridScreen = new GridScreen(w, this);
    mInfoScreen = new InfoScreen(w, this);
    mNotificationScreen = new NotificationScreen(w, this);
    mPreviewScreen = new ChannelPreviewScreen(w, this);
    mScreenSaver = new ScreenSaver(w, this);
    mSettingsScreen = new SettingsScreen(w, this);
    mStaticIpScreen = new StaticIpScreen(w, this);
    mNetworkSettingsScreen = new NetworkSettingsScreen(w, this);
    // Two instances of one class, told apart by the last argument: true for the network presets,
    // false for the configuration presets.
    mNetworkPresetsScreen = new SelectProfileScreen(w, this, true);
    mConfigurationPresetsScreen = new SelectProfileScreen(w, this, false);
    mMessageBoxScreen = new MessageBoxScreen(w, this);
    mEventStatusScreen = new ScheduleEventStatusScreen(w, this);
    mPinScreen = new PinScreen(w, this);
    mSwitchLayoutScreen = new SwitchLayoutScreen(w, this);
    mSingleTouchScreen = new SingleTouchControlScreen(w, this);
    mAfuStatusScreen = new AfuStatusScreen(w, this);
}

// Creates and wires the preview controller, moves it to its thread, and reads the saved state. The
// thread itself starts later, in run().
void ScreensController::startChannelWork()
{
    using Controller = ChannelPreviewController;
    // No parent: moveToThread() refuses an object that has one.
    mPreviewController = new Controller;
    mPreviewControllerCreated = true;
    Controller* c = mPreviewController;
    // These connections pick their type when the signal is emitted. After the move below the two
    // ends live on different threads, so the slots are queued and neither side runs in the other's
    // thread.
    connect(c, &Controller::channelsChanged, mGridScreen, &GridScreen::onChannelsChanged);
    connect(c, &Controller::channelsChanged, mPreviewScreen, &ChannelPreviewScreen::onChannelsChanged);
    connect(c, &Controller::channelsChanged, mSwitchLayoutScreen, &SwitchLayoutScreen::onChannelsChanged);
    connect(c, &Controller::channelsChanged, mEventStatusScreen, &ScheduleEventStatusScreen::onChannelsChanged);
    connect(c, &Controller::channelsChanged, this, &ScreensController::onChannelsChanged);

    connect(mGridScreen, &GridScreen::changeVisibleChannels, c, &Controller::onVisibleChannelsChanged);
    connect(mPreviewScreen, &ChannelPreviewScreen::changeVisibleChannels, c, &Controller::onVisibleChannelsChanged);
    connect(mSwitchLayoutScreen, &SwitchLayoutScreen::changeVisibleChannels, c,
            &Controller::onVisibleChannelsChanged);
    connect(mEventStatusScreen, &ScheduleEventStatusScreen::changeVisibleChannels, c,
            &Controller::onVisibleChannelsChanged);
    connect(this, &ScreensController::changeVisibleChannels, c, &Controller::onVisibleChannelsChanged);

    c->moveToThread(&mPreviewThread);
    AudioPlayer::getInstance()->moveToThread(&mPreviewThread);
    connect(&mPreviewThread, &QThread::started, c, &Controller::run);
    // The controller has to be deleted on its own thread; Qt still handles deleteLater() when the
    // thread finishes.
    connect(&mPreviewThread, &QThread::finished, c, &QObject::deleteLater);
    if (QMorScreenApplication* app = QMorScreenApplication::instance())
        connect(app, &QMorScreenApplication::configChanged, c, &Controller::onReloadConfig);
    mPreviewThread.setObjectName(QStringLiteral("ChCtrl"));

    // These values are what saveState() compares with, so unchanged settings are not written
    // again. They must be read before mSavedStateRead allows writing.
    mLastSavedVolume = readSavedVolume();
    mLastSavedChannelId = readSavedChannelId();
    mLastSavedScreen = readSavedScreen();
    mSavedStateRead = true;

    mSaveTimer = new QTimer(this);
    connect(mSaveTimer, &QTimer::timeout, this, [this] { saveState(true); });
    // Once a minute, in milliseconds.
    mSaveTimer->start(60000);
}

void ScreensController::run()
{
    // Started even while an update notification is up; in that case nothing was connected to the
    // thread's started signal.
    mPreviewThread.start();
    const State current = getCurrentState();
    if (current == STATE_GRABBER_UPDATE_IN_PROGRESS || current == STATE_GRABBER_UPDATE_ERROR)
        return;
    // Without previews the first enabled feature of settings, info and record control decides the
    // start. Record control does so by turning on the locked single-touch mode, which the next
    // test picks up.
    if (!hasFeature(FeaturePreview)) {
        if (hasFeature(FeatureSettings))
            showSettings();
        else if (hasFeature(FeatureInfo))
            showInfo();
        else if (hasFeature(FeatureRecordControl))
            mFeatures.set(FeatureSingleTouchLocked);
    }
    if (hasFeature(FeatureSingleTouchStart) || hasFeature(FeatureSingleTouchLocked))
        showSingleTouchControl();
    // Comes after the start screens so that the lock lies on top of them.
    checkPin();
    connectToDBus();
}

// The position of the first channel with this id, or -1.
int ScreensController::channelIndex(const ChannelsList& channels, const QString& id)
{
    for (int i = 0; i < channels.size(); i++)
        if (QString::fromStdString(channels.at(i)->channel->id) == id)
            return i;
    return -1;
}

bool ScreensController::isLocked() const
{
    const State current = getCurrentState();
    return current == STATE_PIN || current == STATE_SCREEN_SAVER;
}

// Follows the channel list with a suitable screen. PREVIEW going from 1 to 3 channels opens the
// grid, from 2 to 1 it reloads the remaining channel, and from 3 to 2 it stays as it is.
void ScreensController::onChannelsChanged(ChannelsList channels)
{
    const State s = getCurrentState();
    const int old = mChannelCount;
    const int n = int(channels.size());
    qDebug() << "ScreensController::onChannelsChanged:" << old << "=>" << n << "in state" << stateName(s);
    // Stored before the early returns: returnToPreviousScreen() needs the count when one of those
    // screens is left.
    mChannelCount = n;
    // A newer list may arrive while this one switches screens (the switch
    // runs queued calls): the newer one decides from then on.
    const int generation = ++mChannelsGeneration;

    // A changed list must not pull the user out of these screens, nor uncover what the lock or the
    // saver hides.
    switch (s) {
    case STATE_INFO:
    case STATE_GRABBER_UPDATE_IN_PROGRESS:
    case STATE_GRABBER_UPDATE_ERROR:
    case STATE_SCREEN_SAVER:
    case STATE_SETTINGS:
    case STATE_PIN:
        return;
    default:
        break;
    }
    // Read before a switch runs timers, among them the one that may save another screen name.
    const QString savedScreen = readSavedScreen();

    if ((s == STATE_NONE || s == STATE_PREVIEW || s == STATE_GRID) && n == 0) {
        switchState(STATE_NO_CHANNELS);
    } else if (s == STATE_GRID && n == 1) {
        showPreview(QString());
    } else if (s == STATE_NONE || s == STATE_NO_CHANNELS) {
        chooseStartScreen(channels, savedScreen, generation);
    } else if (s == STATE_PREVIEW && old == 1 && n > 1) {
        showGrid();
    } else if (s == STATE_PREVIEW && n == 1) {
        showPreview(QString());
        logger::debug("ScreensController::onChannelsChanged: reload channel");
        return;
    } else {
        logger::debug("ScreensController::onChannelsChanged: no changes");
        return;
    }
    qDebug() << "ScreensController::onChannelsChanged: new state:" << stateName(getCurrentState());
}

// Restores the saved volume, channel and screen as far as the channels allow. With no channels it
// opens no preview or grid.
void ScreensController::chooseStartScreen(const ChannelsList& channels, const QString& savedScreen,
                                          int generation)
{
    // Each switch runs queued calls and timers: when the panel locked itself
    // meanwhile, or a newer channel list took over, nothing more is stacked
    // on top.
    const auto overtaken = [&] { return generation != mChannelsGeneration || isLocked(); };

    QString id = readSavedChannelId();
    const float savedVolume = readSavedVolume();
    // A negative value stands for no saved volume and leaves the current one.
    if (savedVolume >= 0)
        setVolume(savedVolume);
    // A saved channel that is gone counts as none saved.
    const int i = channelIndex(channels, id);
    if (i < 0)
        id.clear();
    const int n = int(channels.size());

    // Three channels with an unknown saved id open the grid; a single channel with an unknown id
    // opens the preview with an empty one.
    if (n >= 2 && (id.isEmpty() || savedScreen == QLatin1String("STATE_GRID"))) {
        showGrid();
    } else {
        // -1 without a saved channel and 0 for one that is not a local encoder. The layout screen
        // needs at least two layouts to choose from.
        int layouts = -1;
        if (i >= 0) {
            const auto* local = dynamic_cast<const sysinfo::LocalEncoderChannel*>(channels.at(i)->channel.get());
            layouts = local ? int(local->layouts.size()) : 0;
        }
        if (layouts > 1 && savedScreen == QLatin1String("STATE_SWITCH_LAYOUT") && hasFeature(FeatureSwitchLayouts)) {
            // The preview goes first: it clears the stack and so lies below the layout screen,
            // which also takes its channel from there.
            showPreview(id);
            if (overtaken())
                return;
            showSwitchLayout();
        } else if (n > 0) {
            showPreview(id);
        }
    }
    if (overtaken())
        return;
    // Opened last, so that a return from the event status leads to the start screen chosen above.
    if (savedScreen == QLatin1String("STATE_SCHEDULE_EVENT_STATUS"))
        showEventStatus();
}

// Called once by the constructor and then by its own timer. An empty value at start means no
// update, leaving the stack empty for channel work to begin.
void ScreensController::checkGrabberUpdate()
{
    const QString value = getSysinfoValue(QStringLiteral("system/ksl_flash"), QString());
    if (value.isEmpty())
        return;
    // Surrounding whitespace, such as a final newline, is ignored. Other non-empty text counts as
    // an update in progress.
    if (value.trimmed() == QLatin1String("error")) {
        if (mGrabberUpdateTimer)
            mGrabberUpdateTimer->stop();
        switchState(STATE_GRABBER_UPDATE_ERROR);
        return;
    }
    // The timer exists once the progress screen has been pushed, so later ticks must not push it
    // again.
    if (mGrabberUpdateTimer)
        return;
    switchState(STATE_GRABBER_UPDATE_IN_PROGRESS);
    mGrabberUpdateTimer = new QTimer(this);
    connect(mGrabberUpdateTimer, &QTimer::timeout, this, &ScreensController::checkGrabberUpdate);
    // Checks twice a second whether the update has failed.
    mGrabberUpdateTimer->start(500);
}

// Puts up the screen saver, except over an update notification, which has to stay visible.
void ScreensController::deactivate()
{
    const State current = getCurrentState();
    if (current == STATE_SCREEN_SAVER || current == STATE_GRABBER_UPDATE_IN_PROGRESS ||
        current == STATE_GRABBER_UPDATE_ERROR)
        return;
    // The lock goes below the saver: [GRID] becomes [GRID, PIN, SCREEN_SAVER] when a PIN is set,
    // so waking the panel leads to the PIN screen.
    checkPin();
    switchState(STATE_SCREEN_SAVER);
}

void ScreensController::activate()
{
    if (getCurrentState() != STATE_SCREEN_SAVER)
        return;
    returnToPreviousScreen();
    // A saver entered before any screen leaves nothing below it: the start
    // screen is chosen again.
    requestChannelReload();
}

// An empty PIN means no lock. A lock already on top is not stacked twice, since one entry would
// then remain after unlocking.
void ScreensController::checkPin()
{
    const QString pin = readPin();
    logger::debug("Checking PIN lock");
    if (!pin.isEmpty() && getCurrentState() != STATE_PIN)
        switchState(STATE_PIN);
}

// Writes the values that differ from the last saved ones. With inPool the write goes to the writer
// thread; otherwise it is done before the function returns.
void ScreensController::saveState(bool inPool)
{
    // Without the saved values (a firmware update at start) a write would
    // only replace them with defaults.
    if (!mSavedStateRead)
        return;
    const QString section = QLatin1String(savedSection);
    QList<ConfigValue> values;
    if (mCurrentChannelId != mLastSavedChannelId)
        values << ConfigValue{section, QStringLiteral("SAVED_CHANNEL_ID"), mCurrentChannelId};
    // Compared as float, the type of the saved value, because a double such as 0.1 would differ
    // from its float copy each time. The text keeps two decimals: 0.756 is stored as "0.76".
    const float volume = float(mVolume);
    if (!(volume == mLastSavedVolume))
        values << ConfigValue{section, QStringLiteral("AUDIO_VOLUME"), QString::number(volume, 'f', 2)};
    const State current = getCurrentState();
    // Other screens are stored as STATE_NONE, for which chooseStartScreen() has no special case. A
    // panel left in the settings therefore starts with the preview or the grid.
    const bool kept = current == STATE_PREVIEW || current == STATE_GRID || current == STATE_SCHEDULE_EVENT_STATUS ||
                      current == STATE_SWITCH_LAYOUT;
    const QString screen = stateName(kept ? current : STATE_NONE);
    if (screen != mLastSavedScreen)
        values << ConfigValue{section, QStringLiteral("SAVED_SCREEN"), screen};
    if (values.isEmpty())
        return;

    const QString description = QStringLiteral("Current channel ID, audio volume, screen are saved");
    // The lambda holds copies, so the writer thread touches no member of the controller.
    if (inPool)
        mSaveWriter.start([values, description] { saveConfiguration(values, description); });
    else
        saveConfiguration(values, description);
    // Updated as soon as the write is handed over, so that the next tick does not queue the same
    // values again.
    mLastSavedChannelId = mCurrentChannelId;
    mLastSavedVolume = volume;
    mLastSavedScreen = screen;
}

// Stop the timer, wait for the writer, save, then end the previews: in this order no later write
// can replace the final one.
void ScreensController::saveStateAtExit()
{
    if (mSaveTimer)
        mSaveTimer->stop();
    // A periodic write still under way finishes first: the exit write is the last.
    mSaveWriter.waitForDone();
    saveState(false);
    if (mPreviewController && mPreviewThread.isRunning()) {
        mPreviewThread.quit();
        mPreviewThread.wait();
        // Deleted through the thread's finished signal, so the pointer is dropped here and the
        // destructor finds nothing left to delete.
        mPreviewController = nullptr;
        // Must follow the save: it empties the stack, and the screen would be stored as
        // STATE_NONE.
        showNone();
    }
}
