/*
 * Gives two screens a plain body that shows just their class name as a caption. The schedule
 * screen also takes over the events and channels handed to it: both setMessage overloads replace
 * the event list, and stopActivity drops it.
 */
#include "standinscreens.h"

#include <QLabel>
#include <QVBoxLayout>

#include <utility>

#include "controller/screenscontroller.h"
#include "logger.h"
#include "mainwindow.h"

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
    // Needs a window that already has its central widget, whose rectangle sets the size. The
    // layout installs itself on the screen, which then owns it.
    screen->setGeometry(window->centralWidget()->rect());
    return new QVBoxLayout(screen);
}

void named(MainWindowScreen* screen, MainWindow* window, const char* name)
{
    addCaption(screen, fill(screen, window), QLatin1String(name), 28);
}

} // namespace

// ---- schedule event status ----

ScheduleEventStatusScreen::ScheduleEventStatusScreen(MainWindow* window, ScreensController* controller)
    : MainWindowScreen(window, controller)
{
    named(this, window, "ScheduleEventStatusScreen");
}

bool ScheduleEventStatusScreen::setMessage(std::unique_ptr<ScheduleNotificationMessage> message)
{
    // The null test has to come first, as the others read the message. A refused message leaves
    // the events from an earlier one in place.
    if (!message || message->events.isEmpty() ||
        message->reason == ScheduleNotificationMessage::REASON_UNKNOWN) {
        logger::error("ScheduleEventStatusScreen::setMessage:: Incoming message is null or invalid");
        return false;
    }
    // Only the events are moved out and kept; the rest of the message, its reason included, goes
    // when the function returns.
    mEvents = std::make_unique<ScheduleEventList>(std::move(message->events));
    return true;
}

bool ScheduleEventStatusScreen::setMessage(std::unique_ptr<ScheduleEventsMessage> message)
{
    if (!message)
        return false;
    // Here an empty list is accepted: an answer without events replaces the earlier ones with
    // none.
    mEvents = std::make_unique<ScheduleEventList>(std::move(message->events));
    return true;
}

void ScheduleEventStatusScreen::resetStatus() { }

void ScheduleEventStatusScreen::stopActivity()
{
    logger::debug("ScheduleEventStatusScreen::stopActivity()");
    // Leaves a null pointer, not an empty list, until the next accepted message.
    mEvents.reset();
}

void ScheduleEventStatusScreen::onChannelsChanged(ChannelsList channels) { mChannels = std::move(channels); }

// ---- single-touch control ----

SingleTouchControlScreen::SingleTouchControlScreen(MainWindow* window, ScreensController* controller)
    : MainWindowScreen(window, controller)
{
    named(this, window, "SingleTouchControlScreen");
}
