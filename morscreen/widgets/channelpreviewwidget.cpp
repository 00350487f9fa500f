/*
 * Keeps one stacked image widget per channel id and decides which of them shows frames. Live
 * frames arrive from a channel's media source at updateImageConditional, which drops some of them.
 * setChannels must have made a channel's widget before selectChannel can show it. A still picture
 * given while the area is hidden moves from mPendingImage to mHandoverImage in selectChannel, and
 * showEvent paints it last, because the show first blackens every widget.
 */
#include "channelpreviewwidget.h"

#include <QColor>
#include <QDebug>
#include <QShowEvent>

#include <sysinfo/channel.h>

#include "controller/channelaccess.h"
#include "mediasource.h"

// The fill takes the widget's size at the time of the call, so set the geometry first. A widget
// without area gives a null image.
void fillImageWidget(ImageWidget* widget, const QColor& color)
{
    QImage image(widget->size(), QImage::Format_RGB32);
    image.fill(color);
    widget->updateImage(image);
}

ChannelPreviewImageWidget::ChannelPreviewImageWidget(QWidget* parent, ChannelPtr channel)
    : ImageWidget(parent), mChannel(std::move(channel))
{
    // An explicit hide keeps this child hidden when the parent is shown; without it Qt would show
    // it along with the parent.
    hide();
    lower();
    qDebug() << "widgets/channelpreviewwidget" << ":" << "ChannelPreviewImageWidget"
             << ": connect mediaSource to updateImageConditional";
    connect(mChannel->source.data(), &MediaSource::imageReady, this,
            &ChannelPreviewImageWidget::updateImageConditional, Qt::UniqueConnection);
}

void ChannelPreviewImageWidget::setSkipFrames(int count) { mSkipFrames = count; }

void ChannelPreviewImageWidget::updateImageConditional(QImage image)
{
    // Counted before the hidden check, so frames that arrive while hidden use up the count too:
    // after setSkipFrames(1) the first frame is dropped in either case and the second is painted
    // if the widget is not hidden.
    if (mSkipFrames > 0) {
        --mSkipFrames;
        return;
    }
    if (isHidden())
        return;
    updateImage(image);
}

ChannelPreviewWidget::ChannelPreviewWidget(QWidget* parent) : QWidget(parent)
{
    if (objectName().isEmpty())
        setObjectName(QStringLiteral("ChannelPreviewWidget"));
    resize(550, 461);
    setWindowTitle(QStringLiteral("Form"));
}

void ChannelPreviewWidget::setChannels(ChannelsList channels)
{
    qDebug() << "widgets/channelpreviewwidget:" << "setChannels" << ": New channels list of size"
             << channels.size();
    QStringList wanted;
    for (const ChannelPtr& channel : channels)
        wanted << channelId(channel);

    // Collected first and removed afterwards, because taking entries out during the loop would
    // invalidate its iterator.
    QStringList missing;
    for (auto it = mImageWidgets.cbegin(); it != mImageWidgets.cend(); ++it) {
        if (!wanted.contains(it.key())) {
            qDebug() << "widgets/channelpreviewwidget:" << "setChannels" << ": channel" << it.key()
                     << "missing. Delete widget";
            missing << it.key();
        }
    }
    for (const QString& id : missing) {
        qDebug() << "widgets/channelpreviewwidget:" << "setChannels" << ": delete widget for channel"
                 << id;
        // Taken out of the map before the delete, so the map holds no dangling pointer.
        // mHandoverWidget is a QPointer and becomes null by itself.
        ChannelPreviewImageWidget* widget = mImageWidgets.take(id);
        widget->hide();
        delete widget;
    }
    for (int i = 0; i < channels.size(); ++i) {
        // wanted has the same order as channels, so one index serves both. A repeated id finds the
        // widget just made: A, B, A gives two widgets.
        const QString& id = wanted.at(i);
        if (mImageWidgets.contains(id))
            continue;
        qDebug() << "widgets/channelpreviewwidget:" << "setChannels" << ": create new widget for channel"
                 << id;
        auto* widget = new ChannelPreviewImageWidget(this, channels.at(i));
        // While the area is hidden the geometry can wait, since showEvent sets it for every
        // widget.
        if (!isHidden())
            widget->setGeometry(contentsRect());
        mImageWidgets.insert(id, widget);
    }
}

void ChannelPreviewWidget::selectChannel(QString id)
{
    qDebug() << "widgets/channelpreviewwidget:" << "selectChannel" << ":" << id;
    // An unknown id yields null: nothing is shown, a pending image stays pending, and the loop
    // below still hides all the widgets.
    if (ChannelPreviewImageWidget* widget = mImageWidgets.value(id)) {
        widget->channel()->setRequestedImageSize(QSize(width(), height()));
        fillImageWidget(widget, Qt::black);
        widget->show();
        qDebug() << "widgets/channelpreviewwidget:" << "selectChannel" << ": widget exists make it visible";
        // Painted now and also remembered with its widget, because the show event of a hidden area
        // would blacken it again.
        if (!mPendingImage.isNull()) {
            widget->updateImage(mPendingImage);
            mHandoverImage = mPendingImage;
            mHandoverWidget = widget;
            mPendingImage = QImage();
        }
        // Already on screen: no show event follows to take it over.
        if (isVisible()) {
            mHandoverImage = QImage();
            mHandoverWidget = nullptr;
        }
    }
    for (auto it = mImageWidgets.cbegin(); it != mImageWidgets.cend(); ++it) {
        if (it.key() == id)
            continue;
        qDebug() << "widgets/channelpreviewwidget:" << "selectChannel" << ": make channel" << it.key()
                 << "hidden";
        it.value()->hide();
        fillImageWidget(it.value(), Qt::black);
    }
}

void ChannelPreviewWidget::hideAllChannels()
{
    for (ChannelPreviewImageWidget* widget : qAsConst(mImageWidgets)) {
        qDebug() << "widgets/channelpreviewwidget:" << "hideAllChannels" << ": hide and clear channel"
                 << channelId(widget->channel());
        widget->hide();
        fillImageWidget(widget, Qt::black);
    }
    // mPendingImage is left alone, so a still given earlier can still be picked up by the next
    // selectChannel.
    mHandoverImage = QImage();
    mHandoverWidget = nullptr;
}

void ChannelPreviewWidget::setImage(QImage image)
{
    for (ChannelPreviewImageWidget* widget : qAsConst(mImageWidgets)) {
        if (!widget->isHidden())
            widget->updateImage(image);
    }
    // Given before the switch to another channel (a tap on the grid): the
    // widget of that channel is selected and the area shown only afterwards,
    // and both blacken their widgets.
    if (!isVisible())
        mPendingImage = image;
}

void ChannelPreviewWidget::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    for (ChannelPreviewImageWidget* widget : qAsConst(mImageWidgets)) {
        // Geometry comes before the fill, which reads the widget's size.
        widget->setGeometry(contentsRect());
        widget->setSkipFrames(1);
        fillImageWidget(widget, Qt::black);
    }
    // Has to follow the loop, or the still would be blackened. The pointer is null if setChannels
    // deleted the widget in the meantime.
    if (mHandoverWidget && !mHandoverWidget->isHidden())
        mHandoverWidget->updateImage(mHandoverImage);
    mHandoverImage = QImage();
    mHandoverWidget = nullptr;
    // A still that no selectChannel claimed is dropped here, so it can't turn up later on an
    // unrelated channel.
    mPendingImage = QImage();
}
