/*
 * Builds the strip of channel tiles and keeps three things in step: the tiles that exist, the
 * ordered list of those selected, and the window of that list on screen. setChannels creates and
 * drops tiles and selectChannels picks among them, but neither shows a tile: that takes a
 * following call of selectVisibleRangeWidgets, which also emits the visible channels. The arrows
 * move the window by one tile and go through the same method. An id without a tile cannot be
 * selected, so setChannels has to come before selectChannels.
 */
#include "previewlinewidget.h"

#include <QHBoxLayout>
#include <QLocale>
#include <QPixmap>
#include <QSpacerItem>
#include <QVBoxLayout>

#include "imagewidget.h"
#include "logger.h"
#include "mediasource.h"
#include "widgets/imagebutton.h"
#include "widgets/resourcepixmap.h"
#include "widgets/scheduleeventpreviewwidget.h"

namespace {

// With Expanding, the two outer spacers share the leftover width and so centre the strip; with
// Fixed, the gap between an arrow and the tiles stays at 40 pixels.
QSpacerItem* horizontalSpacer(QSizePolicy::Policy policy)
{
    return new QSpacerItem(40, 20, policy, QSizePolicy::Minimum);
}

// An arrow over a spacer that takes the height left below it.
ImageButton* arrowColumn(QWidget* form, QVBoxLayout*& column, const char* layoutName, const char* name)
{
    // Handed back through the reference without a parent: the caller has to add it to a layout,
    // which then takes it over.
    column = new QVBoxLayout();
    column->setObjectName(QLatin1String(layoutName));
    column->setSpacing(0);
    column->setContentsMargins(0, 0, 0, 0);
    auto* arrow = new ImageButton(form);
    arrow->setObjectName(QLatin1String(name));
    arrow->setFixedWidth(40);
    arrow->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Expanding);
    arrow->setFocusPolicy(Qt::NoFocus);
    column->addWidget(arrow);
    column->addItem(new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Expanding));
    return arrow;
}

// Goes by id, not by pointer. An empty list gives false for every id, so setChannels with no
// channels drops all tiles.
bool hasChannel(const ChannelsList& channels, const QString& id)
{
    for (const ChannelPtr& channel : channels)
        if (QString::fromStdString(channel->channel->id) == id)
            return true;
    return false;
}

} // namespace

// Items go in from left to right, so the order of these calls is the order on screen.
// horizontalLayoutChannels starts empty and is filled by setChannels.
void Ui::PreviewLineForm::setupUi(QWidget* form)
{
    form->setObjectName(QStringLiteral("PreviewLineWidget"));
    form->setWindowTitle(QStringLiteral("Form"));
    form->resize(717, 160);
    form->setLocale(QLocale(QLocale::English, QLocale::UnitedStates));
    horizontalLayout = new QHBoxLayout(form);
    horizontalLayout->setObjectName(QStringLiteral("horizontalLayout"));
    horizontalLayout->setSpacing(0);
    horizontalLayout->setContentsMargins(0, 0, 0, 0);
    horizontalLayout->addItem(horizontalSpacer(QSizePolicy::Expanding));
    pushButtonLeftArrow = arrowColumn(form, verticalLayout, "verticalLayout", "pushButtonLeftArrow");
    horizontalLayout->addLayout(verticalLayout);
    horizontalLayout->addItem(horizontalSpacer(QSizePolicy::Fixed));
    horizontalLayoutChannels = new QHBoxLayout();
    horizontalLayoutChannels->setObjectName(QStringLiteral("horizontalLayoutChannels"));
    horizontalLayoutChannels->setSpacing(16);
    horizontalLayout->addLayout(horizontalLayoutChannels);
    horizontalLayout->addItem(horizontalSpacer(QSizePolicy::Fixed));
    pushButtonRightArrow = arrowColumn(form, verticalLayout_2, "verticalLayout_2", "pushButtonRightArrow");
    pushButtonRightArrow->setFont(QFont(QStringLiteral("DejaVu Sans")));
    horizontalLayout->addLayout(verticalLayout_2);
    horizontalLayout->addItem(horizontalSpacer(QSizePolicy::Expanding));
}

PreviewLineWidget::PreviewLineWidget(QWidget* parent) : QWidget(parent)
{
    ui.setupUi(this);
    QPixmap pixmap;
    // The null test is the one that counts here: after a failed load the arrow simply gets no
    // image.
    if (getResourcePixmap(QStringLiteral("prevlayout"), pixmap) && !pixmap.isNull())
        ui.pushButtonLeftArrow->setImage(pixmap);
    if (getResourcePixmap(QStringLiteral("nextlayout"), pixmap) && !pixmap.isNull())
        ui.pushButtonRightArrow->setImage(pixmap);
    connect(ui.pushButtonLeftArrow, &ImageButton::clicked, this, &PreviewLineWidget::onLeftButtonClicked);
    connect(ui.pushButtonRightArrow, &ImageButton::clicked, this, &PreviewLineWidget::onRightButtonClicked);
    // Only the opacity changes, not the visibility, so the arrows keep their place in the layout
    // and the tiles don't shift. The click handlers test the range themselves and don't rely on
    // it.
    ui.pushButtonLeftArrow->setOpacity(0);
    ui.pushButtonRightArrow->setOpacity(0);
}

// Works on the difference by id, so a tile whose channel stays keeps its widget, its selection and
// its place in the strip.
void PreviewLineWidget::setChannels(ChannelsList channels)
{
    logger::debug("PreviewLineWidget::setChannels() - new num of channels %d", int(channels.size()));
    // Collected first, because taking tiles out of mTiles inside the loop over it would upset the
    // iteration.
    QList<ScheduleEventPreviewWidget*> gone;
    for (ScheduleEventPreviewWidget* tile : qAsConst(mTiles)) {
        if (hasChannel(channels, tile->id()))
            tile->refreshName();
        else
            gone << tile;
    }
    for (ScheduleEventPreviewWidget* tile : qAsConst(gone)) {
        logger::debug("PreviewLineWidget::setChannels() remove widget for channel id=%s", qPrintable(tile->id()));
        // The tile leaves both lists before its deletion, so neither is left with a dangling
        // pointer.
        mSelected.removeAll(tile);
        mTiles.removeAll(tile);
        tile->hide();
        ui.horizontalLayoutChannels->removeWidget(tile);
        // Frames already queued to it may still come in.
        tile->deleteLater();
    }
    for (const ChannelPtr& channel : qAsConst(channels)) {
        const QString id = QString::fromStdString(channel->channel->id);
        bool known = false;
        // mTiles grows during the outer loop, so a repeated id gets one tile only: for A, B, A the
        // third pass finds the tile made in the first.
        for (ScheduleEventPreviewWidget* tile : qAsConst(mTiles))
            known = known || tile->id() == id;
        if (known)
            continue;
        logger::debug("PreviewLineWidget::setChannels() add channel %s", channel->channel->name.c_str());
        auto* tile = new ScheduleEventPreviewWidget(this, channel);
        // The explicit hide keeps the layout from showing the tile when it is added; it stays
        // hidden until it is selected and inside the window.
        tile->hide();
        ui.horizontalLayoutChannels->addWidget(tile);
        // The connection lasts as long as the tile and is not cut while the tile is hidden; the
        // tile itself drops the frames then.
        connect(channel->source.data(), &MediaSource::imageReady, tile, &ScheduleEventPreviewWidget::updateImage,
                Qt::UniqueConnection);
        connect(tile, &ScheduleEventPreviewWidget::previewClicked, this, &PreviewLineWidget::onPreviewClicked);
        mTiles << tile;
    }
}

// Tiles that stay selected keep their order and new ones are appended in mTiles order, whatever
// the order of ids. With tiles A, B, C, D and C selected, asking for A, C, D gives C, A, D.
void PreviewLineWidget::selectChannels(QStringList ids)
{
    logger::debug("PreviewLineWidget::selectChannels(): new list of preview channels size=%d", int(ids.size()));
    // The selected tiles are distinct, so an equal count with each of them found in ids means the
    // same set, in whatever order. Returning then keeps the scroll position.
    bool same = ids.size() == mSelected.size();
    for (ScheduleEventPreviewWidget* tile : qAsConst(mSelected))
        same = same && ids.contains(tile->id());
    if (same)
        return;
    logger::debug("PreviewLineWidget::selectChannels(): list of preview channels changed");
    for (ScheduleEventPreviewWidget* tile : qAsConst(mTiles)) {
        const QString name = tile->name();
        if (!ids.contains(tile->id())) {
            logger::debug("PreviewLineWidget::selectChannels(): deselect previously selected channel %s",
                          qPrintable(name));
            // The count of removed entries tells whether the tile was selected; otherwise it is
            // hidden already.
            if (mSelected.removeAll(tile) > 0)
                tile->hide();
        } else if (!mSelected.contains(tile)) {
            logger::debug("PreviewLineWidget::selectChannels(): select previously deselected channel %s",
                          qPrintable(name));
            mSelected << tile;
        }
    }
    // The old position means nothing in a changed selection, so the window goes back to its start.
    mFirstVisible = 0;
    if (mSelected.isEmpty()) {
        ui.pushButtonLeftArrow->setOpacity(0);
        ui.pushButtonRightArrow->setOpacity(0);
    } else {
        // The arrows get the height of the picture alone, so they line up with it and the spacer
        // below them takes up the height of the name.
        const int height = mSelected.first()->ui.widgetImage->height();
        ui.pushButtonLeftArrow->setFixedHeight(height);
        ui.pushButtonRightArrow->setFixedHeight(height);
    }
}

// With five tiles selected and three in the window, the largest start is 2: a start of 4 is pulled
// back to 2, and tiles 2, 3 and 4 are shown. With three or fewer selected the start is 0.
void PreviewLineWidget::selectVisibleRangeWidgets()
{
    logger::debug("PreviewLineWidget::selectVisibleRangeWidgets()");
    // Tiles removed with their channels may have left the window past the
    // end: keep it full where the selection allows.
    mFirstVisible = qBound(0, mFirstVisible, qMax(0, int(mSelected.size()) - mVisibleCount));
    ChannelsList visible;
    for (int i = 0; i < mSelected.size(); i++) {
        ScheduleEventPreviewWidget* tile = mSelected.at(i);
        if (i >= mFirstVisible && i < mFirstVisible + mVisibleCount) {
            tile->show();
            visible << tile->channel();
            logger::debug("PreviewLineWidget::selectVisibleRangeWidgets() - make visible channel %s",
                          qPrintable(tile->name()));
        } else {
            logger::debug("PreviewLineWidget::selectVisibleRangeWidgets() - hide channel %s",
                          qPrintable(tile->name()));
            tile->hide();
        }
    }
    // first() and last() need a list that is not empty. An arrow is opaque only while the tile at
    // its end of the selection is off screen.
    if (!mSelected.isEmpty()) {
        ui.pushButtonLeftArrow->setOpacity(mSelected.first()->isVisible() ? 0 : 1);
        ui.pushButtonRightArrow->setOpacity(mSelected.last()->isVisible() ? 0 : 1);
    }
    // Emitted on each call, with an empty list when nothing is selected.
    emit changeVisibleChannels(visible);
}

void PreviewLineWidget::onLeftButtonClicked()
{
    if (mFirstVisible < 1)
        return;
    --mFirstVisible;
    selectVisibleRangeWidgets();
}

void PreviewLineWidget::onRightButtonClicked()
{
    // The last tile on screen means that the window has reached the end; the empty test has to
    // come first because last() needs an element.
    if (mSelected.isEmpty() || mSelected.last()->isVisible())
        return;
    ++mFirstVisible;
    selectVisibleRangeWidgets();
}

void PreviewLineWidget::onPreviewClicked(ChannelPtr channel) { emit previewClicked(channel); }
