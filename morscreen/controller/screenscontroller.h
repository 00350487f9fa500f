#pragma once

#include <QImage>
#include <QObject>
#include <QString>
#include <QThread>
#include <QThreadPool>

#include <deque>
#include <memory>

#include "features.h"
#include "previewchannel.h"
#include "schedule/schedulemessages.h"

class AfuStatusScreen;
class ChannelPreviewController;
class ChannelPreviewScreen;
class ComMorvaneScheduleInterface;
class GridScreen;
class InfoScreen;
class MainWindow;
class MainWindowScreen;
class MessageBoxScreen;
class NetworkSettingsScreen;
class NotificationScreen;
class PinScreen;
class QTimer;
class ScheduleEventStatusScreen;
class ScreenSaver;
class SelectProfileScreen;
class SettingsScreen;
class SingleTouchControlScreen;
class StaticIpScreen;
class SwitchLayoutScreen;

// Decides which screen the front panel shows: a stack of numbered states
// (Back returns to the state below, Home unwinds to the nearest home
// state), the start screen from the channel list and the saved state, the
// firmware-update notification, the screen saver and the PIN lock, the
// saved state, the schedule service link, and the channel previews on the
// thread "ChCtrl". GUI thread only.
class ScreensController : public QObject {
    Q_OBJECT
public:
    enum State {
        STATE_NONE = -1,
        STATE_PREVIEW = 0,
        STATE_GRID = 1,
        STATE_INFO = 2,
        STATE_PREVIEW_DISABLED = 3,
        STATE_NO_CHANNELS = 4,
        STATE_GRABBER_UPDATE_IN_PROGRESS = 5,
        STATE_GRABBER_UPDATE_ERROR = 6,
        STATE_SCREEN_SAVER = 7,
        STATE_SETTINGS = 8,
        STATE_NETWORK_SETTINGS = 9,
        STATE_STATIC_IP_SETTINGS = 10,
        STATE_SELECT_PROFILE = 11,
        STATE_NETWORK_PRESETS = 12,
        STATE_MESSAGE_BOX = 13,
        STATE_SCHEDULE_EVENT_STATUS = 14,
        STATE_PIN = 15,
        STATE_SWITCH_LAYOUT = 16,
        STATE_SINGLE_TOUCH_CONTROL = 17,
        STATE_AFU_STATUS = 18,
        STATE_SHUTDOWN = 20
    };

    ScreensController(FeatureSet features, MainWindow* window);
    ~ScreensController() override;

    // ---- the state machine ----
    void switchState(State state, bool noPush = false);
    State getCurrentState() const;
    void returnToPreviousScreen();
    void goBack();
    void goHome();
    void leaveEventStatus();
    bool isStackBottom() const;
    void clearStack();
    static bool isHomeState(State state);
    static State stateForChannelCount(State state, int count);
    static QString stateName(State state);
    // The stack, bottom first (a copy).
    std::deque<State> stateStack() const { return mStack; }

    // ---- entry points of the screens ----
    void showPreview(const QString& channelId);
    void showPreviewWithImage(const QString& channelId, const QImage& image);
    void showGrid();
    void showSwitchLayout();
    void showSettings();
    void showNetworkSettings();
    void showStaticIpSettings();
    void showConfigurationPresets();
    void showNetworkPresets();
    void showInfo();
    void showSingleTouchControl();
    void showEventStatus();
    void showAfuStatus();
    void showMessageBox(const QString& caption, const QString& message, int buttons);
    void showNone();

    // ---- accessors of the screens ----
    // One bit of the feature set; an index above 6 throws std::out_of_range.
    bool hasFeature(int index) const;
    void setCurrentChannelId(const QString& id) { mCurrentChannelId = id; }
    QString currentChannelId() const { return mCurrentChannelId; }
    bool isCmsEnabled() const;
    bool isAudioEnabled() const;
    double volume() const;
    void setVolume(double volume);
    // The panel's only dialog, for screens that wait for its answer.
    MessageBoxScreen* messageBoxScreen() const { return mMessageBoxScreen; }
    // Null when no channel work was started (a firmware update at start).
    ChannelPreviewController* previewController() const { return mPreviewController; }

    // ---- services ----
    void run();
    void activate();
    void deactivate();
    void checkPin();
    void saveState(bool inPool);
    void saveStateAtExit();
    static int channelIndex(const ChannelsList& channels, const QString& id);

    // ---- schedule service link ----
    void connectToDBus();
    void getEvent();
    void forceScheduleEvent(const ScheduleEventList& events, bool start);
    void showReminder(std::unique_ptr<ScheduleNotificationMessage> message);
    void queueEventStatusUnderPin();
    // Milliseconds a schedule call may take before it counts as failed.
    static constexpr int scheduleCallTimeoutMs = 2000;

signals:
    void changeVisibleChannels(ChannelsList channels);

public slots:
    void onChannelsChanged(ChannelsList channels);
    void onScheduleEventReminder(const QString& message);
    void onScheduleEventStarted(const QString& message);
    void onScheduleEventFinished(const QString& message);
    void onScheduleModified();

private slots:
    void checkGrabberUpdate();

private:
    void createScreens();
    void startChannelWork();
    void chooseStartScreen(const ChannelsList& channels, const QString& savedScreen, int generation);
    void requestChannelReload();
    MainWindowScreen* screenFor(State state);
    void configureNotification(State state);
    bool enterThroughPin(State state);
    bool isWatching() const;
    bool isLocked() const;

    MainWindow* mMainWindow;
    FeatureSet mFeatures;
    std::deque<State> mStack;
    int mChannelCount = 0;
    QString mCurrentChannelId;
    QThread mPreviewThread;
    ChannelPreviewController* mPreviewController = nullptr;
    bool mPreviewControllerCreated = false;
    ComMorvaneScheduleInterface* mSchedule = nullptr;
    QTimer* mGrabberUpdateTimer = nullptr;
    float mLastSavedVolume = -1;
    QString mLastSavedChannelId;
    QString mLastSavedScreen;
    QTimer* mSaveTimer = nullptr;
    // The player's volume as last set here: the player itself lives on the
    // preview thread.
    double mVolume = 1.0;
    bool mAudioEnabled = false; // an output device was set at start-up
    // Saved-state writes run one after the other, off the GUI thread.
    QThreadPool mSaveWriter;
    bool mSavedStateRead = false;
    int mChannelsGeneration = 0;

    GridScreen* mGridScreen = nullptr;
    InfoScreen* mInfoScreen = nullptr;
    NotificationScreen* mNotificationScreen = nullptr;
    ChannelPreviewScreen* mPreviewScreen = nullptr;
    ScreenSaver* mScreenSaver = nullptr;
    SettingsScreen* mSettingsScreen = nullptr;
    StaticIpScreen* mStaticIpScreen = nullptr;
    NetworkSettingsScreen* mNetworkSettingsScreen = nullptr;
    SelectProfileScreen* mNetworkPresetsScreen = nullptr;
    SelectProfileScreen* mConfigurationPresetsScreen = nullptr;
    MessageBoxScreen* mMessageBoxScreen = nullptr;
    ScheduleEventStatusScreen* mEventStatusScreen = nullptr;
    PinScreen* mPinScreen = nullptr;
    SwitchLayoutScreen* mSwitchLayoutScreen = nullptr;
    SingleTouchControlScreen* mSingleTouchScreen = nullptr;
    AfuStatusScreen* mAfuStatusScreen = nullptr;
};
