/*
 * Shows one channel as a grid cell: its picture, overlaid with a header of name and state icons
 * and an audio meter. Images and audio buffers passed in go on to the child widgets, while
 * updateRecPubState picks the icons from the channel's inventory entry. Warnings take a slower
 * path: a single-shot timer starts a background request, its answer sets mPublisherWarning and
 * restarts the timer, and the next updatePubState shows the result. A press hands the channel id
 * and current picture to the grid screen.
 */
#include "gridpreviewwidget.h"

#include <QEvent>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPixmap>
#include <QSet>
#include <QSpacerItem>
#include <QTimer>
#include <QVBoxLayout>
#include <QtConcurrent/QtConcurrentRun>

#include <chrono>

#include <sysinfo/channel.h>
#include <sysinfo/publisher.h>
#include <sysinfo/recorder.h>

#include "audiometer.h"
#include "controller/channelaccess.h"
#include "controller/publisherstatus.h"
#include "imagewidget.h"
#include "mediasource.h"
#include "resourcepixmap.h"
#include "screens/gridscreen.h"

// A parent that is not a GridScreen leaves mGridScreen null, and presses are then accepted without
// further effect.
GridPreviewWidget::GridPreviewWidget(QWidget* parent, ScreensController* controller, ChannelPtr channel)
    : QWidget(parent), mGridScreen(qobject_cast<GridScreen*>(parent)), mController(controller),
      mChannel(std::move(channel))
{
    // Must come first: it creates the labels and the meter that the rest of the constructor uses.
    setupUi();
    mLabelRec->hide();
    mLabelPub->hide();
    mLabelWarning->hide();
    setAttribute(Qt::WA_OpaquePaintEvent);
    setLabelPixmap(mLabelRec, QStringLiteral("off_grid"));
    setLabelPixmap(mLabelPub, QStringLiteral("pub_grid"));
    setLabelPixmap(mLabelWarning, QStringLiteral("pub_grid_warning"));

    // Connected before any future is set, so that a quick answer can't finish unnoticed.
    connect(&mPubStatusWatcher, &QFutureWatcher<QJsonObject>::finished, this,
            &GridPreviewWidget::onRequestPubStateFinished);
    mWarningTimer = new QTimer(this);
    mWarningTimer->setObjectName(QStringLiteral("warningTimer"));
    mWarningTimer->setSingleShot(true);
    connect(mWarningTimer, &QTimer::timeout, this, &GridPreviewWidget::updatePubWarning);
    // The 5000 ms run from the last answer, not from the last request: if an answer takes 2 s,
    // requests start 7 s apart.
    mWarningTimer->start(5000);
    setDetailsVisible(true);
    // The label narrows when the state icons appear and is laid out only
    // after the name was first set: the name follows its width.
    mLabelChannel->installEventFilter(this);
}

bool GridPreviewWidget::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == mLabelChannel && event->type() == QEvent::Resize)
        updateChannelName();
    return QWidget::eventFilter(watched, event);
}

void GridPreviewWidget::setupUi()
{
    setObjectName(QStringLiteral("GridPreviewForm"));
    resize(451, 335);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    setMinimumSize(0, 0);
    setStyleSheet(QStringLiteral("background:#00000000"));
    setWindowTitle(QStringLiteral("Form"));

    auto* verticalLayout = new QVBoxLayout(this);
    verticalLayout->setObjectName(QStringLiteral("verticalLayout"));
    verticalLayout->setSpacing(0);
    verticalLayout->setContentsMargins(0, 0, 0, 0);
    mWidgetImage = new ImageWidget(this);
    mWidgetImage->setObjectName(QStringLiteral("widgetImage"));
    mWidgetImage->setStyleSheet(QString());
    verticalLayout->addWidget(mWidgetImage);

    // This layout sits on the image widget itself, so the header and meter lie over the picture
    // instead of beside it.
    auto* verticalLayout_2 = new QVBoxLayout(mWidgetImage);
    verticalLayout_2->setObjectName(QStringLiteral("verticalLayout_2"));
    verticalLayout_2->setSpacing(0);
    verticalLayout_2->setContentsMargins(0, 0, 0, 0);
    mWidgetHeader = new QWidget(mWidgetImage);
    mWidgetHeader->setObjectName(QStringLiteral("widgetHeader"));
    // The first two digits are the alpha: 0x99 is 153 of 255, a black of about 60 % through which
    // the picture shows.
    mWidgetHeader->setStyleSheet(QStringLiteral("background:#99000000"));
    auto* horizontalLayout = new QHBoxLayout(mWidgetHeader);
    horizontalLayout->setObjectName(QStringLiteral("horizontalLayout"));
    horizontalLayout->setSpacing(0);
    horizontalLayout->setContentsMargins(3, 3, 3, 3);

    QFont bold(QStringLiteral("DejaVu Sans"));
    bold.setPointSize(14);
    bold.setBold(true);
    mLabelChannel = new QLabel(mWidgetHeader);
    mLabelChannel->setObjectName(QStringLiteral("labelChannel"));
    mLabelChannel->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    mLabelChannel->setFont(bold);
    mLabelChannel->setStyleSheet(QStringLiteral("color:#ffffffff;background:#00000000"));
    // The name gets the width the icons leave, and hidden icons take none. In a cell 451 wide with
    // margins of 3, that is 445 without icons and 370 with all three at 25 each.
    horizontalLayout->addWidget(mLabelChannel, 1);
    auto icon = [&](const char* name, bool withFont) {
        auto* label = new QLabel(mWidgetHeader);
        label->setObjectName(QLatin1String(name));
        label->setFixedWidth(25);
        label->setStyleSheet(QStringLiteral("background:#00000000"));
        label->setAlignment(Qt::AlignCenter);
        if (withFont)
            label->setFont(bold);
        horizontalLayout->addWidget(label);
        return label;
    };
    mLabelWarning = icon("labelWarning", false);
    mLabelPub = icon("labelPub", true);
    mLabelRec = icon("labelRec", true);
    verticalLayout_2->addWidget(mWidgetHeader);
    // Takes up the spare height, which pushes the header to the top and the meter to the bottom.
    verticalLayout_2->addItem(new QSpacerItem(20, 192, QSizePolicy::Minimum, QSizePolicy::Expanding));

    auto* horizontalLayout_2 = new QHBoxLayout();
    horizontalLayout_2->setObjectName(QStringLiteral("horizontalLayout_2"));
    mWidgetAudioMeter = new AudioMeterWidget(mWidgetImage);
    mWidgetAudioMeter->setObjectName(QStringLiteral("widgetAudioMeter"));
    mWidgetAudioMeter->setMinimumSize(90, 30);
    mWidgetAudioMeter->setMaximumHeight(30);
    horizontalLayout_2->addWidget(mWidgetAudioMeter);
    horizontalLayout_2->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    // The meter gets about 36 % of the width but no less than its minimum of 90: about 162 in a
    // cell 451 wide, and 90 rather than 72 in one 200 wide.
    horizontalLayout_2->setStretch(0, 36);
    horizontalLayout_2->setStretch(1, 64);
    verticalLayout_2->addLayout(horizontalLayout_2);
}

void GridPreviewWidget::setLabelPixmap(QLabel* label, const QString& name)
{
    QPixmap pixmap;
    getResourcePixmap(name, pixmap);
    label->setPixmap(pixmap);
}

void GridPreviewWidget::setChannel(ChannelPtr channel)
{
    // Cuts every connection from the old source to this cell. Setting the same channel again skips
    // this, or its running feed would be lost. The new source is not connected here.
    if (mChannel && mChannel->source && mChannel != channel)
        disconnect(mChannel->source.data(), nullptr, this, nullptr);
    // Compares ids, not pointers, so a new object for the same channel keeps its warning. Must run
    // before the move replaces mChannel.
    if (channelId(mChannel) != channelId(channel))
        mPublisherWarning = false;
    mChannel = std::move(channel);
}

void GridPreviewWidget::setDetailsVisible(bool visible)
{
    mWidgetHeader->setVisible(visible);
    // setChannel does not work this out again, so call this after a change of channel for the
    // meter to follow the new one's audio.
    mWidgetAudioMeter->setVisible(visible && channelHasAudio(mChannel));
}

void GridPreviewWidget::setAudioChannels(int count) { mWidgetAudioMeter->painter()->setChannels(count); }

void GridPreviewWidget::updateChannelName()
{
    mLabelChannel->setText(QFontMetrics(mLabelChannel->font())
                               .elidedText(channelName(mChannel), Qt::ElideMiddle, mLabelChannel->width()));
}

void GridPreviewWidget::updateImage(QImage image)
{
    // A null image is ignored and the last picture stays.
    if (!image.isNull())
        mWidgetImage->updateImage(image);
}

void GridPreviewWidget::updateAudio(QAudioBuffer buffer)
{
    // isVisible is also false when a parent is hidden, so buffers for a cell off screen cost no
    // metering.
    if (mWidgetAudioMeter->isVisible())
        mWidgetAudioMeter->updateAudioBuffer(buffer);
}

void GridPreviewWidget::updateRecPubState(bool active)
{
    updateRecState(active);
    updatePubState(active);
}

void GridPreviewWidget::updateRecState(bool active)
{
    if (const sysinfo::Channel* model = inventoryChannel(mChannel)) {
        std::chrono::seconds since(0);
        const bool up = model->recorder && model->recorder->getState(since) == 4;
        // The recording icon needs both state 4 and active, so a caller that alternates active
        // makes it blink. Without an inventory entry the icon stays as it was.
        setLabelPixmap(mLabelRec, up && active ? QStringLiteral("rec_grid") : QStringLiteral("off_grid"));
    }
    mLabelRec->show();
}

void GridPreviewWidget::updatePubState(bool active)
{
    const sysinfo::Channel* model = inventoryChannel(mChannel);
    if (!model)
        return;
    if (model->publishers.empty()) {
        mLabelPub->hide();
        mLabelWarning->hide();
        return;
    }
    // The publishers' states merge into one set, checked in the order 5, 3, 1. States 3 and 5
    // together give the error icon whatever active is; 1 and 3 give pub_grid, shown only while
    // active; 1 alone gives the disabled icon.
    QSet<int> states;
    for (const auto& publisher : model->publishers)
        states.insert(publisher->getState());
    const bool up = states.contains(3);
    const bool error = states.contains(5);
    if (error) {
        setLabelPixmap(mLabelPub, QStringLiteral("pub_grid_error"));
        mLabelPub->show();
    } else if (up) {
        setLabelPixmap(mLabelPub, QStringLiteral("pub_grid"));
        mLabelPub->setVisible(active);
    } else if (states.contains(1)) {
        setLabelPixmap(mLabelPub, QStringLiteral("pub_grid_disabled"));
        mLabelPub->show();
    } else {
        mLabelPub->hide();
    }
    // Depends on active and the last stored answer, not on which icon was chosen above.
    mLabelWarning->setVisible(active && mPublisherWarning);
}

void GridPreviewWidget::updatePubWarning()
{
    // One request at a time: the next one is armed by the answer.
    if (mPubStatusWatcher.isRunning())
        return;
    mPubStatusChannelId = channelId(mChannel);
    if (mPubStatusChannelId.isEmpty()) {
        // With no id there is no request and so no answer to restart the timer; it is restarted
        // here to keep the polling alive.
        mWarningTimer->start(5000);
        return;
    }
    // Runs on a pool thread with its own copy of the id, so a slow answer does not block the
    // interface.
    mPubStatusWatcher.setFuture(QtConcurrent::run(requestPublishersStatus, mPubStatusChannelId));
}

void GridPreviewWidget::onRequestPubStateFinished()
{
    // An answer about the channel the cell showed before it was reused is
    // not this channel's.
    if (mPubStatusChannelId == channelId(mChannel))
        mPublisherWarning = publishersReportWarnings(mPubStatusWatcher.result());
    // Restarted for a discarded answer too, or the polling would end after a change of channel.
    mWarningTimer->start(5000);
}

void GridPreviewWidget::mousePressEvent(QMouseEvent* event)
{
    event->accept();
    if (mGridScreen)
        mGridScreen->onCellPressed(channelId(mChannel), mWidgetImage->getImage());
}

// Draws nothing, as the image widget fills the cell without margins. WA_OpaquePaintEvent, set in
// the constructor, keeps Qt from erasing the background first.
void GridPreviewWidget::paintEvent(QPaintEvent*) { }
