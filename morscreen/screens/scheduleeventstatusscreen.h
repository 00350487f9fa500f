#pragma once

#include <QString>

#include <memory>

#include "controller/previewchannel.h"
#include "mainwindowscreen.h"
#include "schedule/schedulemessages.h"

class PreviewLineWidget;
class QHBoxLayout;
class QLabel;
class QPushButton;
class QTimer;
class QVBoxLayout;
class SettingsHeaderWidget;

namespace Ui {

struct ScheduleEventStatusForm {
    QVBoxLayout* verticalLayout;
    SettingsHeaderWidget* widgetHeader;
    QVBoxLayout* verticalLayout_2;
    QLabel* lblEvent;
    QHBoxLayout* horizontalLayout;
    QHBoxLayout* horizontalLayout_4;
    QPushButton* pushButtonStart;
    PreviewLineWidget* previewLine;

    void setupUi(QWidget* form);
};

} // namespace Ui

// The schedule's current or next event: its title with a countdown to its
// start or finish, a button that starts or stops it at once, and live
// previews of the channels it records or streams. Fed by the screen
// controller with the schedule service's answers and signals; what it
// shows follows from its status alone.
class ScheduleEventStatusScreen : public MainWindowScreen {
    Q_OBJECT
public:
    enum Status {
        STATUS_UNSET = -1,
        STATUS_NO_EVENTS = 0,
        STATUS_SCHEDULED = 1,
        STATUS_STARTING = 2,
        STATUS_START_REMINDER = 3,
        STATUS_RUNNING = 4,
        STATUS_FINISH_REMINDER = 5,
        STATUS_COMPLETED = 6
    };

    ScheduleEventStatusScreen(MainWindow* window, ScreensController* controller);
    ~ScheduleEventStatusScreen() override;

    // A reminder, started or finished notification; the screen owns it,
    // kept or refused. True when it was taken.
    bool setMessage(std::unique_ptr<ScheduleNotificationMessage> message);
    // The answer of the schedule query; false only for none.
    bool setMessage(std::unique_ptr<ScheduleEventsMessage> message);
    // The next message counts as a change.
    void resetStatus();
    void stopActivity();

    Status status() const { return mStatus; }
    // The events of the message shown (empty: none).
    const ScheduleEventList& events() const { return mEvents; }
    int countdown() const { return mCountdown; }
    bool isCountingDown() const { return mCountdownTimer != 0; }
    // One step of the countdown, as its timer runs it.
    void countdownTick();

    // The steady clock of the countdown in milliseconds; tests set their own
    // (null: the real one).
    using Clock = qint64 (*)();
    static void setClock(Clock clock);

    Ui::ScheduleEventStatusForm ui;

signals:
    void changeVisibleChannels(ChannelsList channels);

public slots:
    void onChannelsChanged(ChannelsList channels);

private slots:
    void onBackButton();
    void onHomeButton();
    void onButtonStart();
    void timePassedAfterFinish();
    void blinkTick();
    void onConfigReloaded();
    void onVisibleChannelsChanged(ChannelsList channels);
    void onPreviewClicked(ChannelPtr channel);

protected:
    void timerEvent(QTimerEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void hold(ScheduleEventList events);
    bool heldEventHasFinished() const;
    void setCountdown(int seconds);
    int secondsToDeadline() const;
    void killCountdown();
    void setStatus(Status status);
    void recomputeLabel();
    void updateCountdownLabel();
    QString countdownText() const;
    QStringList previewIds() const;
    void updatePreviewList();
    void leave();

    ScheduleEventList mEvents; // the held message's events; never empty while one is held
    int mCountdown = 0;
    int mCountdownTimer = 0;
    qint64 mDeadline = 0; // steady clock
    bool mBlinkPhase = false;
    Status mStatus = STATUS_UNSET;
    QString mEventText;
    QTimer* mAfterFinishTimer;
    QTimer* mBlinkTimer;
};

// "hh:mm:ss" of the seconds within the day, after "%d days " from one day on.
QString formatCountdown(int seconds);
