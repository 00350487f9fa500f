#pragma once

#include <QList>
#include <QStringList>
#include <QWidget>

#include "controller/previewchannel.h"

class ImageButton;
class QHBoxLayout;
class QVBoxLayout;
class ScheduleEventPreviewWidget;

namespace Ui {

struct PreviewLineForm {
    QHBoxLayout* horizontalLayout;
    QVBoxLayout* verticalLayout;
    ImageButton* pushButtonLeftArrow;
    QHBoxLayout* horizontalLayoutChannels;
    QVBoxLayout* verticalLayout_2;
    ImageButton* pushButtonRightArrow;

    void setupUi(QWidget* form);
};

} // namespace Ui

// The strip of live channel tiles under the event text: one tile per
// channel of the device, of which the selected ones are shown three at a
// time, with arrows to scroll. The channels on screen are reported so that
// only they are fed with frames.
class PreviewLineWidget : public QWidget {
    Q_OBJECT
public:
    explicit PreviewLineWidget(QWidget* parent);

    // The device's channels: a tile for each new one, none for the gone.
    void setChannels(ChannelsList channels);
    // The channels to show, by id; the same set again changes nothing.
    void selectChannels(QStringList ids);
    // Shows the window of tiles from the first visible one and reports it.
    void selectVisibleRangeWidgets();

    QList<ScheduleEventPreviewWidget*> tiles() const { return mTiles; }
    QList<ScheduleEventPreviewWidget*> selectedTiles() const { return mSelected; }
    int firstVisible() const { return mFirstVisible; }

    Ui::PreviewLineForm ui;

signals:
    void changeVisibleChannels(ChannelsList channels);
    void previewClicked(ChannelPtr channel);

protected slots:
    void onLeftButtonClicked();
    void onRightButtonClicked();
    void onPreviewClicked(ChannelPtr channel);

private:
    int mVisibleCount = 3;
    int mFirstVisible = 0;
    QList<ScheduleEventPreviewWidget*> mTiles;    // creation order
    QList<ScheduleEventPreviewWidget*> mSelected; // selection order
};
