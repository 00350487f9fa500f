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
    screen->setGeometry(window->centralWidget()->rect());
    return new QVBoxLayout(screen);
}

void named(MainWindowScreen* screen, MainWindow* window, const char* name)
{
    addCaption(screen, fill(screen, window), QLatin1String(name), 28);
}

} // namespace

// ---- channel preview ----

ChannelPreviewWidget::ChannelPreviewWidget(QWidget* parent) : QWidget(parent) { }

void ChannelPreviewWidget::setImage(const QImage& image) { mImage = image; }

ChannelPreviewScreen::ChannelPreviewScreen(MainWindow* window, ScreensController* controller)
    : MainWindowScreen(window, controller)
{
    QVBoxLayout* layout = fill(this, window);
    mPreviewWidget = new ChannelPreviewWidget(this);
    mPreviewWidget->setObjectName(QStringLiteral("widgetImage"));
    layout->addWidget(mPreviewWidget);
}

void ChannelPreviewScreen::setCurrent(int index)
{
    const bool changed = index != mCurrent;
    mCurrent = index;
    if (index >= 0)
        mController->setCurrentChannelId(currentChannelId());
    if (changed && isVisible())
        emit changeVisibleChannels(visibleChannels());
}

void ChannelPreviewScreen::selectChannel(const QString& id)
{
    if (id.isEmpty()) {
        setCurrent(mChannels.isEmpty() ? -1 : 0);
        return;
    }
    const int index = ScreensController::channelIndex(mChannels, id);
    if (index >= 0)
        setCurrent(index);
}

QString ChannelPreviewScreen::currentChannelId() const
{
    if (mCurrent < 0 || mCurrent >= mChannels.size())
        return QString();
    return QString::fromStdString(mChannels.at(mCurrent)->channel->id);
}

ChannelsList ChannelPreviewScreen::visibleChannels()
{
    if (mCurrent < 0 || mCurrent >= mChannels.size())
        return ChannelsList();
    return {mChannels.at(mCurrent)};
}

void ChannelPreviewScreen::onChannelsChanged(ChannelsList channels)
{
    const QString id = currentChannelId();
    mChannels = std::move(channels);
    mCurrent = -1;
    const int index = ScreensController::channelIndex(mChannels, id);
    setCurrent(index >= 0 ? index : (mChannels.isEmpty() ? -1 : 0));
}

// ---- channel grid ----

GridScreen::GridScreen(MainWindow* window, ScreensController* controller)
    : MainWindowScreen(window, controller)
{
    named(this, window, "GridScreen");
}

void GridScreen::onChannelsChanged(ChannelsList channels)
{
    mChannels = std::move(channels);
    if (isVisible())
        emit changeVisibleChannels(mChannels);
}

// ---- layout switching ----

SwitchLayoutScreen::SwitchLayoutScreen(MainWindow* window, ScreensController* controller)
    : MainWindowScreen(window, controller)
{
    named(this, window, "SwitchLayoutScreen");
}

void SwitchLayoutScreen::selectChannel(const QString& id)
{
    logger::debug("SwitchLayoutScreen::selectChannel, Channel ID = %s", qPrintable(id));
    mChannelId = id;
}

ChannelsList SwitchLayoutScreen::visibleChannels()
{
    const int index = ScreensController::channelIndex(mChannels, mChannelId);
    return index >= 0 ? ChannelsList{mChannels.at(index)} : ChannelsList();
}

void SwitchLayoutScreen::onChannelsChanged(ChannelsList channels)
{
    mChannels = std::move(channels);
    if (isVisible())
        emit changeVisibleChannels(visibleChannels());
}
