#include "standinscreens.h"

#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QVBoxLayout>

#include <utility>

#include "controller/screenscontroller.h"
#include "logger.h"
#include "mainwindow.h"
#include "qmorscreenapplication.h"
#include "widgets/resourcepixmap.h"

namespace {

// Full-window screen with a white caption in the middle.
QLabel* addCaption(MainWindowScreen* screen, QVBoxLayout* layout, const QString& text, int pointSize)
{
    auto* label = new QLabel(text, screen);
    label->setAlignment(Qt::AlignCenter);
    label->setWordWrap(true);
    label->setStyleSheet(QStringLiteral("color:#ffffff;"));
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setPointSize(pointSize);
    label->setFont(font);
    layout->addWidget(label);
    return label;
}

QVBoxLayout* fill(MainWindowScreen* screen, MainWindow* window)
{
    screen->setGeometry(window->centralWidget()->rect());
    return new QVBoxLayout(screen);
}

void named(MainWindowScreen* screen, MainWindow* window, const char* name)
{
    addCaption(screen, fill(screen, window), QLatin1String(name), 28);
}

} // namespace

// ---- notification, message box, screen saver ----

NotificationScreen::NotificationScreen(MainWindow* window, ScreensController* controller)
    : MainWindowScreen(window, controller)
{
    QVBoxLayout* layout = fill(this, window);
    mCaption = addCaption(this, layout, QString(), 28);
    mIcon = new QLabel(this);
    mIcon->setAlignment(Qt::AlignCenter);
    layout->addWidget(mIcon);
    mMessage = addCaption(this, layout, QString(), 18);
}

void NotificationScreen::setMessage(const QString& caption, const QString& message, const QString& icon)
{
    mCaption->setText(caption);
    mMessage->setText(message);
    QPixmap pixmap;
    getResourcePixmap(icon, pixmap);
    mIcon->setPixmap(pixmap);
}

void NotificationScreen::mousePressEvent(QMouseEvent*)
{
    if (mSettingsEnabled && mController->hasFeature(FeatureSettings))
        mController->showSettings();
    else if (mController->hasFeature(FeatureInfo))
        mController->showInfo();
}

MessageBoxScreen::MessageBoxScreen(MainWindow* window, ScreensController* controller)
    : MainWindowScreen(window, controller)
{
    QVBoxLayout* layout = fill(this, window);
    mCaption = addCaption(this, layout, QString(), 24);
    mMessage = addCaption(this, layout, QString(), 18);
    mOk = new QPushButton(QStringLiteral("OK"), this);
    mCancel = new QPushButton(QStringLiteral("Cancel"), this);
    layout->addWidget(mOk);
    layout->addWidget(mCancel);
    connect(mOk, &QPushButton::clicked, this, [this] { answer(0); });
    connect(mCancel, &QPushButton::clicked, this, [this] { answer(1); });
    setButtons(0);
}

void MessageBoxScreen::setMessage(const QString& caption, const QString& message)
{
    mCaption->setText(caption);
    mMessage->setText(message);
}

void MessageBoxScreen::setButtons(int mode)
{
    mOk->setVisible(mode >= 1);
    mCancel->setVisible(mode >= 2);
}

void MessageBoxScreen::answer(int result)
{
    goBack();
    emit messageBoxResult(result);
}

ScreenSaver::ScreenSaver(MainWindow* window, ScreensController* controller)
    : MainWindowScreen(window, controller)
{
    setGeometry(window->centralWidget()->rect());
}

void ScreenSaver::showEvent(QShowEvent* event)
{
    if (QMorScreenApplication* app = QMorScreenApplication::instance())
        app->setBacklight(false);
    MainWindowScreen::showEvent(event);
}

void ScreenSaver::hideEvent(QHideEvent* event)
{
    if (QMorScreenApplication* app = QMorScreenApplication::instance())
        app->setBacklight(true);
    MainWindowScreen::hideEvent(event);
}

// ---- schedule event status ----

ScheduleEventStatusScreen::ScheduleEventStatusScreen(MainWindow* window, ScreensController* controller)
    : MainWindowScreen(window, controller)
{
    named(this, window, "ScheduleEventStatusScreen");
}

bool ScheduleEventStatusScreen::setMessage(std::unique_ptr<ScheduleNotificationMessage> message)
{
    if (!message || message->events.isEmpty() ||
        message->reason == ScheduleNotificationMessage::REASON_UNKNOWN) {
        logger::error("ScheduleEventStatusScreen::setMessage:: Incoming message is null or invalid");
        return false;
    }
    mEvents = std::make_unique<ScheduleEventList>(std::move(message->events));
    return true;
}

bool ScheduleEventStatusScreen::setMessage(std::unique_ptr<ScheduleEventsMessage> message)
{
    if (!message)
        return false;
    mEvents = std::make_unique<ScheduleEventList>(std::move(message->events));
    return true;
}

void ScheduleEventStatusScreen::resetStatus() { }

void ScheduleEventStatusScreen::stopActivity()
{
    logger::debug("ScheduleEventStatusScreen::stopActivity()");
    mEvents.reset();
}

void ScheduleEventStatusScreen::onChannelsChanged(ChannelsList channels) { mChannels = std::move(channels); }

// ---- settings, network, presets, PIN ----

SettingsScreen::SettingsScreen(MainWindow* window, ScreensController* controller)
    : MainWindowScreen(window, controller)
{
    named(this, window, "SettingsScreen");
}

NetworkSettingsScreen::NetworkSettingsScreen(MainWindow* window, ScreensController* controller)
    : MainWindowScreen(window, controller)
{
    named(this, window, "NetworkSettingsScreen");
}

StaticIpScreen::StaticIpScreen(MainWindow* window, ScreensController* controller)
    : MainWindowScreen(window, controller)
{
    named(this, window, "StaticIpScreen");
}

SelectProfileScreen::SelectProfileScreen(MainWindow* window, ScreensController* controller, bool network)
    : MainWindowScreen(window, controller), mNetwork(network)
{
    named(this, window, network ? "Network Presets" : "Configuration Presets");
}

PinScreen::PinScreen(MainWindow* window, ScreensController* controller)
    : MainWindowScreen(window, controller)
{
    named(this, window, "PinScreen");
}

// ---- info, single-touch control, file upload status ----

InfoScreen::InfoScreen(MainWindow* window, ScreensController* controller)
    : MainWindowScreen(window, controller)
{
    named(this, window, "InfoScreen");
}

SingleTouchControlScreen::SingleTouchControlScreen(MainWindow* window, ScreensController* controller)
    : MainWindowScreen(window, controller)
{
    named(this, window, "SingleTouchControlScreen");
}

AfuStatusScreen::AfuStatusScreen(MainWindow* window, ScreensController* controller)
    : MainWindowScreen(window, controller)
{
    named(this, window, "AfuStatusScreen");
}
