/*
 * Shows a channel's live output beside a selectable layout and starts an external program to make
 * that layout the live one. Inventory data becomes LayoutData entries in updateLayoutsInfo, which
 * fillLayoutWidgets binds to a sliding window of thumbnails. Still pictures are requested on
 * worker threads, and their answers re-arm single-shot timers, so each refresh waits for the
 * previous answer. An apply is tracked by mApplyCfgTime and ends in onUpdateLive or by timeout.
 * updateLayoutsInfo deletes the old entries, so it must be followed by fillLayoutWidgets before
 * the thumbnails are used again.
 */
#include "switchlayoutscreen.h"

#include <QFont>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QSpacerItem>
#include <QVBoxLayout>
#include <QtConcurrent/QtConcurrentRun>

#include <sysinfo/channel.h>

#include <algorithm>
#include <cmath>

#include "controller/channelaccess.h"
#include "controller/publisherstatus.h"
#include "controller/screenscontroller.h"
#include "controller/systempaths.h"
#include "externalprocess.h"
#include "imagewidget.h"
#include "layoutdata.h"
#include "logger.h"
#include "mainwindow.h"
#include "mediasource.h"
#include "sysinfovalue.h"
#include "widgets/layoutpreviewwidget.h"
#include "widgets/resourcepixmap.h"
#include "widgets/settingsheaderwidget.h"
#include "widgets/shadowlabel.h"

namespace {

const QColor Background(223, 223, 223);
constexpr int kApplyTimeoutMs = 4000;
constexpr int kThumbnailsIntervalMs = 1000;
// Up to four layouts fit the strip as they are; from five on only three are shown, because the
// previous and next buttons then take part of the row.
constexpr int kMaxThumbnailsWithoutScrolling = 4;
constexpr int kThumbnailsWithScrolling = 3;

const char StripButtonStyle[]
    = "QPushButton { color:#ffffff;background:#00000000;border-style:none;} "
      "QPushButton:pressed { "
      "color:#ffffff;background:#66ffffff;border-radius:8px;border-style:none;}";

QFont dejaVu(int pointSize, bool bold)
{
    QFont font(QStringLiteral("DejaVu Sans"), pointSize);
    font.setBold(bold);
    return font;
}

// Null when the inventory has no entry for the channel or the entry is of another type; callers
// then fall back to defaults for frame rate and size.
const sysinfo::EncoderChannel* encoderOf(const ChannelPtr& channel)
{
    return dynamic_cast<const sysinfo::EncoderChannel*>(inventoryChannel(channel));
}

// Null for a channel that is not a local encoder, which updateLayoutsInfo treats as a channel
// without layouts.
const sysinfo::LocalEncoderChannel* layoutsOf(const ChannelPtr& channel)
{
    return dynamic_cast<const sysinfo::LocalEncoderChannel*>(inventoryChannel(channel));
}

// A picture over its caption at the bottom, the caption drawn with a shadow.
ImageWidget* captionedView(QWidget* form, const char* name, const char* layoutName,
                           ShadowLabel*& label, const char* labelName, const QString& text,
                           Qt::Alignment alignment)
{
    auto* view = new ImageWidget(form);
    view->setObjectName(QLatin1String(name));
    view->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    view->setMinimumSize(0, 0);
    view->setStyleSheet(QString());
    auto* layout = new QVBoxLayout(view);
    layout->setObjectName(QLatin1String(layoutName));
    // The expanding spacer takes up the free height and so pushes the caption to the bottom edge
    // of the picture.
    layout->addItem(new QSpacerItem(20, 183, QSizePolicy::Minimum, QSizePolicy::Expanding));
    label = new ShadowLabel(view);
    label->setObjectName(QLatin1String(labelName));
    label->setFont(dejaVu(18, true));
    label->setStyleSheet(QStringLiteral("color:#FAFAFA"));
    label->setAlignment(alignment);
    label->setText(text);
    layout->addWidget(label);
    return view;
}

QPushButton* stripButton(QWidget* form, const char* name)
{
    auto* button = new QPushButton(form);
    button->setObjectName(QLatin1String(name));
    button->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    button->setMinimumWidth(95);
    button->setMaximumWidth(150);
    button->setFont(dejaVu(32, false));
    button->setIconSize(QSize(59, 144));
    button->setText(QString());
    button->setStyleSheet(QLatin1String(StripButtonStyle));
    return button;
}

} // namespace

// Plain holder of widget pointers. The widgets belong to their Qt parent, so deleting the Form
// frees only the struct.
struct SwitchLayoutScreen::Form {
    QVBoxLayout* verticalLayout_2;
    SettingsHeaderWidget* widgetHeader;
    QVBoxLayout* verticalLayout;
    QHBoxLayout* horizontalLayoutChannels;
    ImageWidget* widgetPreview;
    ShadowLabel* labelPreview;
    ImageWidget* widgetLive;
    ShadowLabel* labelLive;
    QHBoxLayout* horizontalLayoutControls;
    QPushButton* pushButtonPrev;
    QHBoxLayout* horizontalLayoutPreview;
    QPushButton* pushButtonNext;

    void setupUi(QWidget* form)
    {
        form->setObjectName(QStringLiteral("SwitchLayoutForm"));
        form->resize(804, 480);
        form->setFont(dejaVu(form->font().pointSize(), false));
        form->setAutoFillBackground(false);
        form->setStyleSheet(QStringLiteral("color:#000000;background-color:#00000000;"));
        form->setWindowTitle(QStringLiteral("Form"));

        verticalLayout_2 = new QVBoxLayout(form);
        verticalLayout_2->setObjectName(QStringLiteral("verticalLayout_2"));
        verticalLayout_2->setSpacing(0);
        verticalLayout_2->setContentsMargins(0, 0, 0, 0);
        widgetHeader = new SettingsHeaderWidget(form);
        widgetHeader->setObjectName(QStringLiteral("widgetHeader"));
        widgetHeader->setFixedHeight(70);
        verticalLayout_2->addWidget(widgetHeader);

        verticalLayout = new QVBoxLayout();
        verticalLayout->setObjectName(QStringLiteral("verticalLayout"));
        verticalLayout->setSpacing(0);
        // A margin of -1 leaves that side at the style's default.
        verticalLayout->setContentsMargins(-1, 0, -1, 0);

        horizontalLayoutChannels = new QHBoxLayout();
        horizontalLayoutChannels->setObjectName(QStringLiteral("horizontalLayoutChannels"));
        horizontalLayoutChannels->setSpacing(16);
        horizontalLayoutChannels->setContentsMargins(8, 8, 8, 8);
        widgetPreview = captionedView(form, "widgetPreview", "verticalLayout_8", labelPreview,
                                      "labelPreview", QStringLiteral("Preview"),
                                      Qt::AlignLeading | Qt::AlignLeft | Qt::AlignVCenter);
        widgetLive = captionedView(form, "widgetLive", "verticalLayout_7", labelLive, "labelLive",
                                   QStringLiteral("Live"),
                                   Qt::AlignRight | Qt::AlignTrailing | Qt::AlignVCenter);
        // Equal stretch factors keep the two pictures the same width, so they can be compared and
        // swapped without a change of scale.
        horizontalLayoutChannels->addWidget(widgetPreview, 1);
        horizontalLayoutChannels->addWidget(widgetLive, 1);
        verticalLayout->addLayout(horizontalLayoutChannels);

        horizontalLayoutControls = new QHBoxLayout();
        horizontalLayoutControls->setObjectName(QStringLiteral("horizontalLayoutControls"));
        horizontalLayoutControls->setSpacing(16);
        horizontalLayoutControls->setContentsMargins(8, -1, 8, 8);
        pushButtonPrev = stripButton(form, "pushButtonPrev");
        horizontalLayoutControls->addWidget(pushButtonPrev);
        horizontalLayoutPreview = new QHBoxLayout();
        horizontalLayoutPreview->setObjectName(QStringLiteral("horizontalLayoutPreview"));
        horizontalLayoutPreview->setSpacing(16);
        // Left empty here; rebuildLayoutWidgets fills it, between the two buttons, once the number
        // of layouts is known.
        horizontalLayoutControls->addLayout(horizontalLayoutPreview);
        pushButtonNext = stripButton(form, "pushButtonNext");
        horizontalLayoutControls->addWidget(pushButtonNext);
        verticalLayout->addLayout(horizontalLayoutControls);

        verticalLayout_2->addLayout(verticalLayout);
    }
};

SwitchLayoutScreen::SwitchLayoutScreen(MainWindow* parent, ScreensController* controller)
    : MainWindowScreen(parent, controller), ui(new Form)
{
    ui->setupUi(this);
    setGeometry(0, 0, parent->width(), parent->height());

    ui->widgetHeader->setCaption(QStringLiteral("Switch Layout"), false);
    ui->widgetHeader->setLeftButton(QStringLiteral("Back"), QStringLiteral("back_arrow"));
    ui->widgetHeader->setRightButton(QStringLiteral("Apply"), QString());

    mThreadPool.setMaxThreadCount(8);
    // A single thread makes switches run one after another, in the order they were requested.
    mSwitchPool.setMaxThreadCount(1);
    // These three timers fire once and are started again by code that knows the outcome, such as
    // an answer or a failure. mLiveTimer alone keeps repeating, as it only copies a picture
    // already at hand.
    mThumbnailsTimer.setSingleShot(true);
    mPreviewTimer.setSingleShot(true);
    mApplyResetTimer.setSingleShot(true);

    setIconIfFound(ui->pushButtonPrev, QStringLiteral("prevlayout"));
    setIconIfFound(ui->pushButtonNext, QStringLiteral("nextlayout"));
    ui->pushButtonPrev->setFocusPolicy(Qt::NoFocus);
    ui->pushButtonNext->setFocusPolicy(Qt::NoFocus);

    ui->widgetPreview->setBgColor(Background);
    ui->widgetLive->setBgColor(Background);

    // The big pictures act as buttons too: pressing the preview applies it, pressing the live
    // picture leaves the screen.
    connect(ui->widgetPreview, &ImageWidget::clicked, this, &SwitchLayoutScreen::onApplyButton);
    connect(ui->widgetLive, &ImageWidget::clicked, this, &SwitchLayoutScreen::onBackButton);
    connect(ui->widgetHeader->ui.pushButtonRight, &QPushButton::clicked, this,
            &SwitchLayoutScreen::onApplyButton);
    connect(ui->widgetHeader->ui.pushButtonLeft, &QPushButton::clicked, this,
            &SwitchLayoutScreen::onBackButton);
    connect(ui->pushButtonPrev, &QPushButton::clicked, this, &SwitchLayoutScreen::onPrevButton);
    connect(ui->pushButtonNext, &QPushButton::clicked, this, &SwitchLayoutScreen::onNextButton);
    connect(&mThumbnailsTimer, &QTimer::timeout, this, &SwitchLayoutScreen::onUpdateThumbnails);
    connect(&mPreviewTimer, &QTimer::timeout, this, &SwitchLayoutScreen::onUpdatePreview);
    connect(&mLiveTimer, &QTimer::timeout, this, &SwitchLayoutScreen::onUpdateLive);
    connect(&mApplyResetTimer, &QTimer::timeout, this, &SwitchLayoutScreen::onApplyReset);

    resize(800, 480);
}

// Requests still running finish in their pools, unread; the screen's own
// pools wait for theirs as they go.
SwitchLayoutScreen::~SwitchLayoutScreen()
{
    stopTimers();
    // The entries also have this screen as QObject parent; deleting them here removes them from
    // its children, so they are not deleted a second time.
    qDeleteAll(mLayouts);
    mLayouts.clear();
    delete ui;
}

// For example 4 layouts give 4 thumbnails, while 5 give 3 and a strip that scrolls over first
// indexes 0 to 2.
int SwitchLayoutScreen::visibleLayoutCount(int count)
{
    return count <= kMaxThumbnailsWithoutScrolling ? count : kThumbnailsWithScrolling;
}

// The first failure waits 1000 ms, the second 2000, the third 4000, the fourth 8000, and from the
// fifth on 16000. Clamping the shift to 0-4 keeps a long run of failures from overflowing the
// integer, and a count of 0 gives the first wait.
int SwitchLayoutScreen::retryInterval(int failures)
{
    const int doublings = std::clamp(failures - 1, 0, 4);
    return std::min(kRetryStartMs << doublings, kRetryCapMs);
}

// ---- channels ----

ChannelPtr SwitchLayoutScreen::currentChannel() const
{
    // The index can briefly outlive its list: onChannelsChanged replaces the list first and
    // compares ids afterwards, so a stale index must give a null channel here.
    if (mCurrentChannelIdx < 0 || mCurrentChannelIdx >= mChannelsList.size())
        return ChannelPtr();
    return mChannelsList.at(mCurrentChannelIdx);
}

ChannelsList SwitchLayoutScreen::visibleChannels()
{
    const ChannelPtr channel = currentChannel();
    return channel ? ChannelsList{channel} : ChannelsList();
}

QString SwitchLayoutScreen::currentChannelId()
{
    logger::debug("SwitchLayoutScreen::currentChannelId, mChannelsList.size = %d",
                  int(mChannelsList.size()));
    return channelId(currentChannel());
}

// An index outside the list means no channel and is stored as -1. The controller is told only of a
// real channel, so it keeps its last one when the selection is cleared.
void SwitchLayoutScreen::setCurrentChannel(int index)
{
    mCurrentChannelIdx = index >= 0 && index < mChannelsList.size() ? index : -1;
    if (mCurrentChannelIdx >= 0)
        mController->setCurrentChannelId(channelId(mChannelsList.at(mCurrentChannelIdx)));
    if (isVisible())
        emit changeVisibleChannels(visibleChannels());
}

bool SwitchLayoutScreen::selectChannel(QString id)
{
    logger::debug("SwitchLayoutScreen::selectChannel, Channel ID = %s", qPrintable(id));
    int index = -1;
    if (!channelSelection(mChannelsList, id, index))
        return false;
    setCurrentChannel(index);
    return true;
}

void SwitchLayoutScreen::onChannelsChanged(ChannelsList channels)
{
    // The id is taken before the list is replaced, because afterwards the same index may refer to
    // another channel.
    const QString previous = currentChannelId();
    mChannelsList = std::move(channels);

    if (mChannelsList.isEmpty()) {
        // Nothing is left to switch: no entry, no timer, no request may
        // outlive the channel.
        setCurrentChannel(-1);
        clearLayouts();
        stopTimers();
        onApplyReset();
        if (isVisible())
            goBack();
        return;
    }

    // This runs at every inventory change with largely the same sources; the unique connection
    // keeps a frame from being delivered several times.
    for (const ChannelPtr& channel : qAsConst(mChannelsList)) {
        if (channel && channel->source)
            connect(channel->source.data(), &MediaSource::imageReady, this,
                    &SwitchLayoutScreen::onLiveImage, Qt::UniqueConnection);
    }

    if (mCurrentChannelIdx < 0)
        return;
    // The old index is looked up in the new list. A different id there means the list was
    // reordered or shortened, and the screen gives up its channel instead of following it to a new
    // position.
    if (currentChannelId() != previous) {
        // The channel being switched is gone or has moved.
        setCurrentChannel(-1);
        mController->showGrid();
        return;
    }
    if (mCurrentChannelIdx >= mChannelsList.size())
        return;

    selectChannel(previous);
    const int count = channelLayoutCount(currentChannel());
    // With one layout or none there is nothing to switch to.
    if (count <= 1 && isVisible()) {
        goBack();
        return;
    }
    // Painting is held back while entries and thumbnails are replaced, so no half-filled strip
    // appears.
    setUpdatesEnabled(false);
    // With an unchanged count the thumbnail widgets and the scroll limit stay valid, so only their
    // data is exchanged and a pending apply goes on. A changed count needs the full refresh, which
    // also resets the apply.
    if (count == mLayouts.size()) {
        // Deselected now because fillLayoutWidgets sets mPreviewWidget to null without touching
        // the widget, and because its entry is about to be deleted.
        if (mPreviewWidget)
            mPreviewWidget->setSelected(false);
        updateLayoutsInfo();
        fillLayoutWidgets();
    } else {
        refresh();
    }
    setUpdatesEnabled(true);
}

// Only the current channel's frames reach the live view, and only while it
// is shown: frames of the channels another screen streams are left out.
void SwitchLayoutScreen::onLiveImage(const QImage& image)
{
    // The sender is compared because every source in the list is connected to this one slot.
    const ChannelPtr channel = currentChannel();
    if (!isVisible() || !channel || sender() != channel->source.data())
        return;
    ui->widgetLive->updateImage(image);
}

// ---- entries and thumbnails ----

void SwitchLayoutScreen::clearLayouts()
{
    updateLayoutsInfo();
    rebuildLayoutWidgets();
}

LayoutData* SwitchLayoutScreen::findLayout(const QString& id) const
{
    for (LayoutData* entry : mLayouts) {
        if (entry->id == id)
            return entry;
    }
    return nullptr;
}

// Finds a layout only while it is inside the visible window; null means it is scrolled out or
// gone. A result has layout data, which onImageReady relies on.
LayoutPreviewWidget* SwitchLayoutScreen::thumbnailFor(const QString& layoutId) const
{
    for (LayoutPreviewWidget* thumbnail : mThumbnails) {
        if (thumbnail->layoutData() && thumbnail->layoutId() == layoutId)
            return thumbnail;
    }
    return nullptr;
}

// Rebuilds the entries from the inventory, takes over the active layout and keeps the scroll
// window valid. Thumbnails still point at the deleted entries when it returns, so a call to
// fillLayoutWidgets, directly or through rebuildLayoutWidgets, has to follow at once.
void SwitchLayoutScreen::updateLayoutsInfo()
{
    // Stays set until fillLayoutWidgets has rebound all thumbnails, and keeps onUpdateThumbnails
    // from reading deleted entries until then.
    mUpdating = true;
    logger::debug("Update layouts info");
    QList<LayoutData*> old;
    old.swap(mLayouts);

    const ChannelPtr current = currentChannel();
    if (!current) {
        qDeleteAll(old);
        return;
    }
    const QString currentId = channelId(current);
    ui->widgetHeader->setCaption(channelName(current), true);

    const sysinfo::EncoderChannel* encoder = encoderOf(current);
    const double fps = encoder ? encoder->fpsLimit : 0;
    // The time per frame, limited to 33.3-1000 ms: 25 fps gives 40 ms, 60 fps is held at 33.3 ms,
    // and an unknown or zero rate gives one update per second.
    mUpdateInterval = fps > 30 ? 33.333332f : fps < 1 ? 1000.0f : float(1000.0 / fps);

    const sysinfo::LocalEncoderChannel* channel = layoutsOf(current);
    const QString newActive = channel && channel->activeLayout
        ? QString::fromStdString(channel->activeLayout->id)
        : QString();
    logger::debug("Active layout id: '%s', prev: '%s'", qPrintable(newActive),
                  qPrintable(mActiveLayoutId));
    const QString previousActive = mActiveLayoutId;
    // Active layouts are comparable only within one channel; without this check, moving to another
    // channel would look like a layout change.
    const bool sameChannel = mActiveLayoutChannelId == currentId;
    mActiveLayoutId = newActive;
    mActiveLayoutChannelId = currentId;
    // Changed elsewhere: wait for the pipeline as after an own apply, and
    // let the former live layout come back as the preview.
    if (sameChannel && !previousActive.isEmpty() && previousActive != newActive
        && mApplyCfgTime < 0) {
        mApplyCfgTime = readPipelineCfgTime();
        mApplyFromLayoutId = previousActive;
        if (isVisible())
            mApplyResetTimer.start(kApplyTimeoutMs);
    }
    // Each update puts the selection back on the live layout. After a switch this makes both ids
    // equal, which onUpdateLive needs before it checks whether the apply has ended.
    mPreviewLayoutId = mActiveLayoutId;

    int activeIndex = -1;
    if (channel) {
        for (const auto& layout : channel->layouts) {
            if (!layout)
                continue;
            const QString id = QString::fromStdString(layout->id);
            const bool active = !mActiveLayoutId.isEmpty() && id == mActiveLayoutId;
            auto* entry = new LayoutData(id, QString::fromStdString(layout->name), active, this);
            // The last picture moves to the new entry with the same id, so thumbnails do not go
            // blank until the next answer. This is why the old entries are deleted only at the
            // end.
            for (const LayoutData* before : qAsConst(old)) {
                if (before->id == id) {
                    entry->image = before->image;
                    break;
                }
            }
            if (active)
                activeIndex = mLayouts.size();
            mLayouts.append(entry);
        }
    }

    const int count = mLayouts.size();
    const int shown = visibleLayoutCount(count);
    // Moves the window just far enough to include the active layout. With 6 layouts, 3 shown and
    // the window at 0, an active index of 5 gives 5 - 3 + 1 = 3, so indexes 3 to 5 are visible.
    if (activeIndex >= 0) {
        if (activeIndex < mFirstLayoutIndex)
            mFirstLayoutIndex = activeIndex;
        if (activeIndex >= mFirstLayoutIndex + shown)
            mFirstLayoutIndex = activeIndex - shown + 1;
    } else {
        logger::debug("currentLayourIndex == -1, No active layouts");
    }
    // After layouts were removed the window may reach past the end. It is pulled back to count -
    // shown at most and never below 0.
    mFirstLayoutIndex = std::max(std::min(mFirstLayoutIndex, count - shown), 0);

    qDeleteAll(old);
}

void SwitchLayoutScreen::rebuildLayoutWidgets()
{
    const int count = mLayouts.size();
    logger::debug("SwitchLayoutScreen::rebuildLayoutWidgets, count = %d", count);
    // Both pointers refer to thumbnails that may be deleted below, so they are cleared first.
    mPreviewWidget = mLiveWidget = nullptr;
    ui->pushButtonPrev->setVisible(count > kMaxThumbnailsWithoutScrolling);
    ui->pushButtonNext->setVisible(count > kMaxThumbnailsWithoutScrolling);
    const int shown = visibleLayoutCount(count);
    // Widgets are recreated only when their number changes: going from 5 to 7 layouts keeps the
    // same three.
    if (mThumbnails.size() != shown) {
        qDeleteAll(mThumbnails);
        mThumbnails.clear();
        for (int i = 0; i < shown; ++i) {
            auto* thumbnail = new LayoutPreviewWidget(this);
            ui->horizontalLayoutPreview->addWidget(thumbnail);
            // A child added to a parent that is already visible stays hidden until it is shown
            // explicitly.
            thumbnail->show();
            mThumbnails.append(thumbnail);
        }
    }
    // Never negative, as visibleLayoutCount returns no more than the count; 0 means the strip
    // cannot scroll.
    mMaxFirstLayoutIndex = count - shown;
    fillLayoutWidgets();
}

// Binds each thumbnail to the entry at its place in the window and finds the preview and live
// widgets anew by layout id. Selection follows the id, not the widget, so a selected layout
// scrolled out of view stays selected and gets its mark back when it returns.
void SwitchLayoutScreen::fillLayoutWidgets()
{
    mPreviewWidget = mLiveWidget = nullptr;
    for (int i = 0; i < mThumbnails.size(); ++i) {
        LayoutPreviewWidget* thumbnail = mThumbnails.at(i);
        const int index = mFirstLayoutIndex + i;
        LayoutData* entry = index < mLayouts.size() ? mLayouts.at(index) : nullptr;
        thumbnail->setLayoutData(entry);
        if (!entry)
            continue;
        // This call reaches onUpdateThumbnails while later thumbnails may still hold entries
        // deleted by updateLayoutsInfo; mUpdating makes it return early, which is why the flag is
        // cleared only after the loop.
        if (entry->id == mPreviewLayoutId)
            selectPreviewWidget(thumbnail);
        if (entry->id == mActiveLayoutId)
            mLiveWidget = thumbnail;
    }
    mUpdating = false;
    // A running timer is left alone, so repeated refills cannot keep pushing the next thumbnail
    // round back.
    if (isVisible() && mCurrentChannelIdx >= 0 && !mThumbnailsTimer.isActive())
        mThumbnailsTimer.start(kThumbnailsIntervalMs);
}

// The shift is clamped to the valid range, so callers may pass any distance. Thumbnails are
// requested at once because those just scrolled in may hold an old picture.
void SwitchLayoutScreen::scrollLayouts(int delta)
{
    mFirstLayoutIndex = std::min(std::max(mFirstLayoutIndex + delta, 0), mMaxFirstLayoutIndex);
    fillLayoutWidgets();
    onUpdateThumbnails();
}

void SwitchLayoutScreen::selectPreviewWidget(LayoutPreviewWidget* widget)
{
    // Compares widgets, not ids. After fillLayoutWidgets has cleared mPreviewWidget, the same
    // thumbnail therefore passes through here again and is marked anew.
    if (widget == mPreviewWidget)
        return;
    // All entries are cleared, not just the previous one, since the layout selected before may
    // have no thumbnail at the moment.
    for (LayoutData* entry : qAsConst(mLayouts))
        entry->selected = false;
    // Without a widget only the pointer is dropped; mPreviewLayoutId keeps the selection.
    if (!widget) {
        mPreviewWidget = nullptr;
    } else {
        mPreviewLayoutId = widget->layoutId();
        if (mPreviewWidget)
            mPreviewWidget->setSelected(false);
        mPreviewWidget = widget;
        widget->setSelected(true);
        // The last known picture fills the large view right away, and the request made by
        // onUpdatePreview below replaces it later.
        if (widget->imageWidget()->isBusy())
            ui->widgetPreview->setBusy(true);
        else if (widget->layoutData())
            ui->widgetPreview->updateImage(widget->layoutData()->image);
    }
    onUpdatePreview();
    onUpdateThumbnails();
}

// ---- pictures ----

void SwitchLayoutScreen::requestImage(int kind, const QString& layoutId, int width, int height,
                                      bool useGlobalPool)
{
    LayoutData* entry = findLayout(layoutId);
    if (!entry || entry->active)
        return;
    const ChannelPtr current = currentChannel();
    if (!current)
        return;

    // The picture in the channel's aspect ratio, as wide as the view for a
    // landscape channel and as high as it otherwise; the view's own size
    // while the channel's frame size is unknown.
    const sysinfo::EncoderChannel* encoder = encoderOf(current);
    const double aspect = encoder && encoder->width >= 1 && encoder->height >= 1
        ? double(encoder->width) / double(encoder->height)
        : -1;
    int requestWidth = width;
    // For a 1920x1080 channel and a view 380 wide the height becomes 380 / 1.778 = 213. For
    // 1080x1920 and a view 200 high the width becomes 200 * 0.5625 = 112.
    int requestHeight = height;
    if (aspect > 1)
        requestHeight = int(width / aspect);
    else if (aspect > 0)
        requestWidth = int(height * aspect);

    if (entry->busy) {
        if (LayoutPreviewWidget* thumbnail = thumbnailFor(layoutId)) {
            thumbnail->imageWidget()->setBusy(true);
            thumbnail->update();
        }
    }
    const QString id = channelId(current);
    // The periodic rounds run in the screen's own pool, whose size limits how many run at once;
    // the preview and the first full round use the global pool and so do not queue behind them.
    QFuture<RequestData> future = useGlobalPool
        ? QtConcurrent::run(requestLayoutPreview, kind, id, layoutId, requestWidth, requestHeight)
        : QtConcurrent::run(&mThreadPool, requestLayoutPreview, kind, id, layoutId, requestWidth,
                            requestHeight);
    // The kind is stored before the watcher gets the future, so it already matches when the result
    // is handled. An entry watches one future, and a new request takes the place of the one
    // before.
    entry->requestKind = kind;
    entry->watcher.setFuture(future);
}

// The preview view's size as laid out, also before the screen was ever
// shown (its first refresh comes just before that).
QSize SwitchLayoutScreen::previewViewSize()
{
    // Activating the layout applies pending geometry; otherwise a view not yet laid out would
    // report a size unrelated to its final one.
    if (layout())
        layout()->activate();
    return ui->widgetPreview->size();
}

void SwitchLayoutScreen::onUpdatePreview()
{
    // While the live layout is selected, onUpdateLive feeds the preview. No request means no
    // answer to re-arm the timer, so this refresh rests until selectPreviewWidget calls here
    // again.
    if (mPreviewLayoutId == mActiveLayoutId)
        return;
    const QSize size = previewViewSize();
    requestImage(kPreviewImage, mPreviewLayoutId, size.width(), size.height(), true);
}

// Covers the entries outside the visible window as well, unlike the periodic rounds, so that
// scrolling to them can show a picture at once.
void SwitchLayoutScreen::requestAllThumbnails()
{
    const QSize size = previewViewSize();
    for (LayoutData* entry : qAsConst(mLayouts)) {
        if (entry->selected || entry->active)
            continue;
        // Has to be set before requestImage, which reads it to put the busy mark on the thumbnail.
        entry->busy = true;
        requestImage(kThumbnailImage, entry->id, size.width(), size.height(), true);
    }
}

void SwitchLayoutScreen::onUpdateThumbnails()
{
    if (mUpdating)
        return;
    const QSize size = previewViewSize();
    for (LayoutPreviewWidget* thumbnail : qAsConst(mThumbnails)) {
        const LayoutData* entry = thumbnail->layoutData();
        if (!entry || entry->active || entry->selected)
            continue;
        // One request per layout at a time: a slow REST tool must not
        // pile up requests in the pool.
        if (entry->watcher.isRunning())
            continue;
        requestImage(kThumbnailImage, entry->id, size.width(), size.height(), false);
    }
}

void SwitchLayoutScreen::onImageReady(int kind, QString layoutId, QImage image)
{
    // Answers can arrive after the screen was hidden; handling them would restart the timers that
    // hideEvent stopped.
    if (!isVisible())
        return;
    if (kind == kPreviewImage) {
        mPreviewFailures = 0;
        // The thumbnail is painted from its own entry's picture, so it stays right even if this
        // answer belongs to a layout selected earlier.
        if (mPreviewWidget && mPreviewWidget->layoutData())
            mPreviewWidget->imageWidget()->updateImage(mPreviewWidget->layoutData()->image);
        // An answer for a layout selected before never replaces the
        // picture of the one selected now.
        if (layoutId == mPreviewLayoutId)
            ui->widgetPreview->updateImage(image);
        // The next request is timed from this answer, so a slow tool lowers the refresh rate
        // instead of building a backlog. A pending timer is not restarted.
        if (!mPreviewTimer.isActive())
            mPreviewTimer.start(int(mUpdateInterval));
    } else if (kind == kThumbnailImage) {
        mThumbnailFailures = 0;
        if (LayoutPreviewWidget* thumbnail = thumbnailFor(layoutId))
            thumbnail->imageWidget()->updateImage(thumbnail->layoutData()->image);
        // One timer serves the whole strip: the first answer of a round starts it and the others
        // find it running.
        if (!mThumbnailsTimer.isActive())
            mThumbnailsTimer.start(kThumbnailsIntervalMs);
    }
}

// A failed answer asks again later, waiting longer after each failed round,
// instead of ending the refresh until the next visit.
void SwitchLayoutScreen::onImageFailed(int kind, QString layoutId)
{
    if (!isVisible())
        return;
    if (kind == kPreviewImage) {
        // A failure for a layout no longer selected says nothing about the current one, so it
        // neither counts nor delays its refresh.
        if (layoutId != mPreviewLayoutId || mPreviewTimer.isActive())
            return;
        mPreviewTimer.start(retryInterval(++mPreviewFailures));
    } else if (kind == kThumbnailImage) {
        // Only the first failure of a round gets past this check. Four failing thumbnails thus
        // raise the counter by one, and the waits grow per round rather than per request.
        if (mThumbnailsTimer.isActive())
            return;
        mThumbnailsTimer.start(retryInterval(++mThumbnailFailures));
    }
}

void SwitchLayoutScreen::onUpdateLive()
{
    const QImage live = ui->widgetLive->getImage();
    const bool applying = mApplyCfgTime >= 0;
    // During an apply a frame may still show the former layout, so it is not stored as the picture
    // of the new live one.
    if (mLiveWidget && !applying)
        mLiveWidget->updateImage(live);
    if (mPreviewLayoutId != mActiveLayoutId)
        return;
    if (!applying) {
        ui->widgetPreview->updateImage(live);
        return;
    }

    // The apply ends with the first frame newer than a reconfiguration that
    // came after the apply began.
    const double frameTime = double(live.text(QStringLiteral("pts")).toLongLong()) / 1000000.0;
    // Checked first because it needs no sysinfo read; most ticks of a waiting apply can stop here.
    if (!(frameTime > mApplyCfgTime))
        return;
    const double cfgTime = readPipelineCfgTime();
    // With an apply begun at configuration time 100.0, a frame at 104.0 is not enough while the
    // value is still 100.0. Once it reads 105.0, a frame at 105.2 ends the apply.
    if (!(frameTime > cfgTime && cfgTime > mApplyCfgTime))
        return;
    // Ends the waiting state before the selection changes, so the calls below already see the
    // screen as idle.
    onApplyReset();
    // Empty when no layout was live before the switch, so there is nothing to bring back as the
    // preview.
    if (mApplyFromLayoutId.isEmpty())
        return;
    int index = -1;
    for (int i = 0; i < mLayouts.size() && index < 0; ++i) {
        if (mLayouts.at(i)->id == mApplyFromLayoutId)
            index = i;
    }
    if (index < 0)
        return;
    // The former layout needs a visible thumbnail to be selected. The shift would make it the
    // first one; near the end of the strip scrollLayouts clamps it, and it is still visible.
    if (index < mFirstLayoutIndex
        || index >= mFirstLayoutIndex + visibleLayoutCount(mLayouts.size()))
        scrollLayouts(index - mFirstLayoutIndex);
    if (LayoutPreviewWidget* thumbnail = thumbnailFor(mApplyFromLayoutId))
        selectPreviewWidget(thumbnail);
}

// ---- apply ----

void SwitchLayoutScreen::onApplyButton()
{
    if (mPreviewLayoutId == mActiveLayoutId)
        return;
    if (mApplyCfgTime > 0) {
        logger::debug("Applying in progress... skip current push on apply button");
        return;
    }
    // An id that could name another path or pass for an option is never
    // handed to the program.
    const QString channel = currentChannelId();
    if (!isSafePathId(channel) || !isSafePathId(mPreviewLayoutId)) {
        logger::warning(
            "SwitchLayoutScreen: layout '%s' of channel '%s' is not switched: unsafe id",
            qPrintable(mPreviewLayoutId), qPrintable(channel));
        return;
    }
    mApplyResetTimer.start(kApplyTimeoutMs);
    ui->widgetHeader->ui.pushButtonRight->setText(QStringLiteral("..."));
    // Read before the program is started: a value read later could already be that of the new
    // configuration, and the wait for a newer one would last until the timeout.
    mApplyCfgTime = readPipelineCfgTime();
    // Kept because updateLayoutsInfo overwrites mActiveLayoutId once the switch shows in the
    // inventory.
    mApplyFromLayoutId = mActiveLayoutId;
    QtConcurrent::run(&mSwitchPool, &SwitchLayoutScreen::switchChannelLayout, channel,
                      mPreviewLayoutId);
}

// Runs on the switch pool's thread. It is static and takes its ids by value, so it touches no
// state of the screen while the program runs.
void SwitchLayoutScreen::switchChannelLayout(QString channelId, QString layoutId)
{
    if (!isSafePathId(channelId) || !isSafePathId(layoutId))
        return;
    execExternalProcess(systemPath(SystemPath::SwitchChannelLayout),
                        QStringList{channelId, layoutId});
}

// Time of the channel's last pipeline configuration in seconds, or 0 if it is unknown. It must not
// be negative for that case, since a negative mApplyCfgTime means that no apply is pending.
double SwitchLayoutScreen::readPipelineCfgTime()
{
    const QString id = currentChannelId();
    if (id.isEmpty())
        return 0;
    bool ok = false;
    const double value
        = getSysinfoValue(QStringLiteral("channels/%1/pipeline_cfg_time").arg(id), QString())
              .toDouble(&ok);
    // Text such as "nan" or "inf" converts successfully, so finiteness is checked separately; with
    // a NaN the comparisons in onUpdateLive would all be false.
    return ok && std::isfinite(value) ? value : 0;
}

// Returns to the idle state after a finished apply, a timeout, a refresh or the loss of all
// channels. It only stops the waiting and does not undo a switch already started.
void SwitchLayoutScreen::onApplyReset()
{
    mApplyCfgTime = -1;
    mApplyResetTimer.stop();
    ui->widgetHeader->ui.pushButtonRight->setText(QStringLiteral("Apply"));
}

// ---- buttons ----

void SwitchLayoutScreen::onPreviewPressed() { onApplyButton(); }

void SwitchLayoutScreen::onLivePressed() { goBack(); }

void SwitchLayoutScreen::onBackButton() { goBack(); }

void SwitchLayoutScreen::onPrevButton() { scrollLayouts(-1); }

void SwitchLayoutScreen::onNextButton() { scrollLayouts(+1); }

// ---- screen ----

void SwitchLayoutScreen::refresh()
{
    mPreviewFailures = 0;
    mThumbnailFailures = 0;
    onApplyReset();
    updateLayoutsInfo();
    rebuildLayoutWidgets();
    requestAllThumbnails();
    onUpdateLive();
    onUpdatePreview();
}

void SwitchLayoutScreen::stopTimers()
{
    mThumbnailsTimer.stop();
    mLiveTimer.stop();
    mPreviewTimer.stop();
    mApplyResetTimer.stop();
}

// Not passing the event to the base class leaves it accepted, so a press between the controls does
// not travel on to the parent widget.
void SwitchLayoutScreen::mousePressEvent(QMouseEvent* event)
{
    Q_UNUSED(event);
    logger::debug("SwitchLayoutScreen::mousePressEvent ( QMouseEvent* )");
}

void SwitchLayoutScreen::paintEvent(QPaintEvent* event)
{
    Q_UNUSED(event);
    QPainter painter(this);
    // The form's style sheet makes its background transparent, so the screen has to fill its own
    // area.
    painter.fillRect(rect(), Background);
}

void SwitchLayoutScreen::showEvent(QShowEvent* event)
{
    MainWindowScreen::showEvent(event);
    if (mCurrentChannelIdx < 0)
        return;
    // Started before refresh, so fillLayoutWidgets finds the timer running and leaves it. The
    // lower limits keep fast channels from requesting stills at frame rate: at 40 ms per frame,
    // thumbnails still wait 1000 ms and the preview 500 ms.
    mThumbnailsTimer.start(int(std::max(mUpdateInterval, float(kThumbnailsIntervalMs))));
    mPreviewTimer.start(int(std::max(mUpdateInterval, 500.0f)));
    mLiveTimer.start(int(mUpdateInterval));
    refresh();
}

void SwitchLayoutScreen::hideEvent(QHideEvent* event)
{
    MainWindowScreen::hideEvent(event);
    // Also stops the apply timeout while mApplyCfgTime may still be set; the refresh at the next
    // show clears that state.
    stopTimers();
}
