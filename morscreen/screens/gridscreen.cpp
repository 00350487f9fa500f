/*
 * Shows a list of channels as a grid of preview cells, with a row of buttons along the bottom
 * edge. A new list enters through onChannelsChanged, which reuses the cells when the count is
 * unchanged and otherwise rebuilds them at the places gridGeometry works out. Pictures and sound
 * then go straight from each channel's media source to its cell. The cell list holds the channels'
 * order and is shared by the handlers for showing, tapping and blinking. Whether the controls are
 * visible decides what a tap on a cell does and whether the blink timer runs.
 */
#include "gridscreen.h"

#include <QCoreApplication>
#include <QDebug>
#include <QHBoxLayout>
#include <QPixmap>
#include <QPushButton>
#include <QSpacerItem>
#include <QTimer>
#include <QVBoxLayout>

#include <cmath>

#include "controller/channelaccess.h"
#include "controller/features.h"
#include "controller/screenscontroller.h"
#include "logger.h"
#include "mainwindow.h"
#include "mediasource.h"
#include "widgets/cmsbutton.h"
#include "widgets/gridpreviewwidget.h"
#include "widgets/resourcepixmap.h"

namespace {

// Pixels between neighbouring cells. The outer edge gets none, so a row of 3 cells holds 2 gaps.
const int Gap = 4;

} // namespace

GridScreen::GridScreen(MainWindow* parent, ScreensController* controller) : MainWindowScreen(parent, controller)
{
    setupUi();
    setGeometry(0, 0, parentWidget()->width(), parentWidget()->height());

    setIconIfFound(mPushButtonEvents, QStringLiteral("events"));
    setIconIfFound(mPushButtonDetails, QStringLiteral("details"));
    setIconIfFound(mPushButtonLauncher, QStringLiteral("launcher"));
    // The feature changes only the icon; the button calls showSettings either way.
    setIconIfFound(mPushButtonSettings, mController->hasFeature(FeatureSettings) ? QStringLiteral("settings")
                                                                              : QStringLiteral("menu_info"));
    mPushButtonLauncher->setVisible(mController->hasFeature(FeatureRecordControl));
    // The buttons take no focus when tapped, so it stays with the screen, where setControlsVisible
    // puts it. The cast gives the list a single element type, without which the loop would not
    // compile.
    for (QPushButton* button : {mPushButtonDetails, static_cast<QPushButton*>(mPushButtonEvents),
                                mPushButtonLauncher, mPushButtonSettings})
        button->setFocusPolicy(Qt::NoFocus);

    connect(mPushButtonEvents, &QPushButton::clicked, this, &GridScreen::onEventsButton);
    connect(mPushButtonSettings, &QPushButton::clicked, this, &GridScreen::onSettingsButton);
    connect(mPushButtonLauncher, &QPushButton::clicked, this, &GridScreen::onLauncherButton);
    mPushButtonDetails->hide();
    connect(mPushButtonDetails, &QPushButton::clicked, this, &GridScreen::onDetailsButton);

    resize(800, 480);
    mBlinkTimer = new QTimer(this);
    mBlinkTimer->setInterval(250);
    connect(mBlinkTimer, &QTimer::timeout, this, &GridScreen::onRecPubTimer);
    // Must follow the creation of the timer, which this call starts.
    setControlsVisible(true);
}

void GridScreen::setupUi()
{
    setObjectName(QStringLiteral("GridForm"));
    resize(800, 480);
    setStyleSheet(QString());
    setWindowTitle(QStringLiteral("Form"));

    auto* verticalLayout = new QVBoxLayout(this);
    verticalLayout->setObjectName(QStringLiteral("verticalLayout"));
    verticalLayout->setSpacing(0);
    verticalLayout->setContentsMargins(0, 0, 0, 0);
    // Takes up the spare height and so pushes the button row to the bottom; the spacer in the row
    // pushes the buttons to the right in the same way.
    verticalLayout->addItem(new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Expanding));
    auto* horizontalLayout_2 = new QHBoxLayout();
    horizontalLayout_2->setObjectName(QStringLiteral("horizontalLayout_2"));
    QMargins margins = horizontalLayout_2->contentsMargins();
    margins.setRight(0);
    horizontalLayout_2->setContentsMargins(margins);
    horizontalLayout_2->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));

    // Also appends the button to the row, so the order of the calls below is the order from left
    // to right.
    auto button = [&](QPushButton* b, const char* name) {
        b->setObjectName(QLatin1String(name));
        b->setMinimumSize(100, 76);
        b->setIconSize(QSize(64, 67));
        b->setText(QString());
        b->setStyleSheet(QStringLiteral(
            "QPushButton { color:#ffffff;background:#00000000;border-style:none;} "
            "QPushButton:pressed { color:#ffffff;background:#66ffffff;border-radius:8px;border-style:none;}"));
        horizontalLayout_2->addWidget(b);
    };
    mPushButtonDetails = new QPushButton(this);
    button(mPushButtonDetails, "pushButtonDetails");
    mPushButtonEvents = new CmsButton(this);
    button(mPushButtonEvents, "pushButtonEvents");
    mPushButtonLauncher = new QPushButton(this);
    button(mPushButtonLauncher, "pushButtonLauncher");
    mPushButtonSettings = new QPushButton(this);
    button(mPushButtonSettings, "pushButtonSettings");
    verticalLayout->addLayout(horizontalLayout_2);
}

void GridScreen::onEventsButton() { mController->showEventStatus(); }

void GridScreen::onSettingsButton() { mController->showSettings(); }

void GridScreen::onLauncherButton() { mController->showSingleTouchControl(); }

void GridScreen::onDetailsButton() { setControlsVisible(false); }

void GridScreen::mousePressEvent(QMouseEvent*) { setControlsVisible(true); }

void GridScreen::onRecPubTimer()
{
    ++mTicks;
    // Halving the count makes each phase last two ticks, 500 ms at the 250 ms interval: counts 2
    // and 3 send false, 4 and 5 send true.
    emit recPubUpdate((mTicks / 2) % 2 == 0);
}

// The timer runs only while the controls show, so hiding them also stops recPubUpdate for the
// cells. The launcher button needs its feature as well, or showing the controls would bring it
// back on a device without it.
void GridScreen::setControlsVisible(bool visible)
{
    setFocus(Qt::OtherFocusReason);
    if (visible)
        mBlinkTimer->start();
    else
        mBlinkTimer->stop();
    mControlsVisible = visible;
    mPushButtonEvents->setVisible(visible);
    mPushButtonSettings->setVisible(visible);
    mPushButtonLauncher->setVisible(visible && mController->hasFeature(FeatureRecordControl));
    for (GridPreviewWidget* cell : qAsConst(mCells))
        cell->setDetailsVisible(visible);
}

// With the controls hidden, the first tap only brings them back; it takes another to open the
// channel.
void GridScreen::onCellPressed(QString channelId, QImage image)
{
    if (mControlsVisible)
        mController->showPreviewWithImage(channelId, image);
    else
        setControlsVisible(true);
}

ChannelsList GridScreen::visibleChannels()
{
    ChannelsList channels;
    for (GridPreviewWidget* cell : qAsConst(mCells))
        channels << cell->channel();
    return channels;
}

void GridScreen::showEvent(QShowEvent* event)
{
    MainWindowScreen::showEvent(event);
    // onChannelsChanged requests no image size while the screen is hidden, so the size is made up
    // for here.
    for (GridPreviewWidget* cell : qAsConst(mCells)) {
        cell->channel()->setRequestedImageSize(cell->size());
        cell->updateChannelName();
    }
}

// Gives n places, row by row, each with the proportions of the screen. An empty screen gives n
// null rectangles, so a caller can still index the list, and its zero sides never reach the
// divisions below.
QList<QRect> GridScreen::gridGeometry(int n, QSize screen)
{
    QList<QRect> places;
    if (screen.isEmpty()) {
        for (int i = 0; i < n; ++i)
            places << QRect();
        return places;
    }
    if (n <= 0)
        return places;
    const double W = screen.width();
    const double H = screen.height();
    const float s = std::sqrt(float(n));
    int cols = int(std::floor(s));
    int rows;
    // A square count fills a square grid, with a tolerance for float rounding: 4 gives 2 by 2.
    // Others round the columns up and take just the rows they need: 5 gives 3 columns and 2 rows.
    if (std::fabs(s - float(cols)) < 0.001f) {
        rows = cols;
    } else {
        cols = int(std::ceil(s));
        rows = int(std::ceil(double(n) / cols));
    }
    // Fits the width first. For 2 cells on 800x480, the width is (800 - 4) / 2 = 398, the height
    // 238.8 and the top offset 120.6.
    double cellW = (screen.width() - Gap * (cols - 1)) / cols;
    double cellH = cellW * H / W;
    double offsetX = 0;
    double offsetY = (H - (rows * cellH + Gap * (rows - 1))) / 2;
    // A negative offset means the rows are too tall, so the height decides instead and the spare
    // width is split between the sides. For 4 cells on 800x480 the offset is -0.8, so the height
    // becomes (480 - 4) / 2 = 238.
    if (offsetY < 0) {
        cellH = (screen.height() - Gap * (rows - 1)) / rows;
        cellW = cellH * W / H;
        offsetY = 0;
        offsetX = (W - (cols * cellW + Gap * (cols - 1))) / 2;
    }
    for (int i = 0; i < n; ++i) {
        const int row = i / cols;
        const int col = i % cols;
        places << QRect(int((Gap + cellW) * col + offsetX), int((Gap + cellH) * row + offsetY), int(cellW),
                       int(cellH));
    }
    return places;
}

// Can run again for the same cell and source when a list of equal length arrives; the unique
// connection keeps each image from being delivered twice.
void GridScreen::connectCell(GridPreviewWidget* cell, const ChannelPtr& channel)
{
    MediaSource* source = channel->source.data();
    connect(source, &MediaSource::imageReady, cell, &GridPreviewWidget::updateImage, Qt::UniqueConnection);
    connect(source, &MediaSource::audioReady, cell, &GridPreviewWidget::updateAudio, Qt::UniqueConnection);
}

void GridScreen::onChannelsChanged(ChannelsList channels)
{
    qDebug() << "GridScreen::onChannelsChanged:" << (isVisible() ? "visible" : "hidden");
    const int n = channels.size();

    if (mCells.size() == n) {
        // Same count: every cell keeps its place and takes the channel of
        // its own index.
        for (int k = 0; k < n; ++k) {
            GridPreviewWidget* cell = mCells.at(k);
            const ChannelPtr& channel = channels.at(k);
            logger::debug("Channel ID = '%s', NAME = '%s'", qPrintable(channelId(channel)),
                          qPrintable(channelName(channel)));
            cell->setChannel(channel);
            connectCell(cell, channel);
            cell->setAudioChannels(channelAudioChannels(channel));
            cell->updateChannelName();
            if (cell->isVisible())
                channel->setRequestedImageSize(cell->size());
            cell->setDetailsVisible(true);
        }
        if (isVisible())
            emit changeVisibleChannels(visibleChannels());
        return;
    }

    // Read once, so that switching updates off and on again stays paired even if the visibility
    // changes in between.
    const bool visible = isVisible();
    if (visible)
        setUpdatesEnabled(false);
    // Later, not now: this may run inside an event of a cell (a tap that
    // switched screens and let queued calls in).
    for (GridPreviewWidget* cell : qAsConst(mCells)) {
        // The cell lives on until its deferred deletion, so it is cut off from its source and from
        // recPubUpdate now.
        if (cell->channel())
            disconnect(cell->channel()->source.data(), nullptr, cell, nullptr);
        disconnect(this, nullptr, cell, nullptr);
        cell->hide();
        cell->deleteLater();
    }
    mCells.clear();

    const QList<QRect> places = gridGeometry(n, size());
    const bool preview = mController->hasFeature(FeaturePreview);
    for (int i = 0; i < n; ++i) {
        const ChannelPtr& channel = channels.at(i);
        auto* cell = new GridPreviewWidget(this, mController, channel);
        connect(this, &GridScreen::recPubUpdate, cell, &GridPreviewWidget::updateRecPubState);
        // Without the preview feature a newly built cell gets neither pictures nor sound from its
        // source.
        if (preview) {
            if (visible)
                channel->setRequestedImageSize(places.at(i).size());
            connectCell(cell, channel);
        }
        cell->setGeometry(places.at(i));
        // Puts the cell beneath the buttons, which are its siblings. The explicit show is needed
        // because a child added to a visible parent stays hidden.
        cell->lower();
        cell->show();
        cell->setAudioChannels(channelAudioChannels(channel));
        cell->updateChannelName();
        mCells << cell;
    }
    if (visible)
        setUpdatesEnabled(true);
    mPushButtonEvents->raise();
    mPushButtonDetails->raise();
    mPushButtonSettings->raise();
    if (visible)
        emit changeVisibleChannels(visibleChannels());
    // Handles pending events before returning, so other slots of this screen may run inside this
    // call; by now the cell list is complete.
    QCoreApplication::processEvents();
}
