#pragma once

#include <QImage>
#include <QMap>
#include <QPointer>
#include <QString>
#include <QWidget>

#include "controller/previewchannel.h"
#include "imagewidget.h"

class QColor;

// Paints the widget in one colour at its current size.
void fillImageWidget(ImageWidget* widget, const QColor& color);

// The live picture of one channel, fed straight by its media source. Drops
// frames while it is hidden and a given number after the area is shown, so
// that an old frame of an earlier visit is never flashed.
class ChannelPreviewImageWidget : public ImageWidget {
    Q_OBJECT
public:
    ChannelPreviewImageWidget(QWidget* parent, ChannelPtr channel);

    ChannelPtr channel() const { return mChannel; }
    void setSkipFrames(int count);

public slots:
    void updateImageConditional(QImage image);

private:
    ChannelPtr mChannel;
    int mSkipFrames = 0;
};

// The image area of the channel preview screen: one image widget per channel,
// stacked over the whole area, at most the current channel's shown.
class ChannelPreviewWidget : public QWidget {
    Q_OBJECT
public:
    explicit ChannelPreviewWidget(QWidget* parent = nullptr);

    // One image widget per channel of the list: new ids get one (hidden),
    // missing ids lose theirs, the others stay as they are.
    void setChannels(ChannelsList channels);
    // Shows the widget of the id, blackened, and hides all others.
    void selectChannel(QString id);
    void hideAllChannels();
    // A still picture for the widget that shows next: the one shown now, or,
    // while the area is hidden, the one the next selectChannel picks, kept
    // over the blackening of the area's show.
    void setImage(QImage image);

    ChannelPreviewImageWidget* imageWidget(const QString& id) const { return mImageWidgets.value(id); }
    QStringList channelIds() const { return mImageWidgets.keys(); }

protected:
    void showEvent(QShowEvent* event) override;

private:
    QMap<QString, ChannelPreviewImageWidget*> mImageWidgets;
    QImage mPendingImage; // given while hidden, not yet bound to a widget
    QImage mHandoverImage; // bound to mHandoverWidget until the area is shown
    QPointer<ChannelPreviewImageWidget> mHandoverWidget;
};
