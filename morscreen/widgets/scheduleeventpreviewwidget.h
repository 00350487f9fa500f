#pragma once

#include <QImage>
#include <QString>
#include <QWidget>

#include "controller/previewchannel.h"

class ImageWidget;
class QLabel;
class QVBoxLayout;

namespace Ui {

struct ScheduleEventPreviewForm {
    QVBoxLayout* verticalLayout;
    ImageWidget* widgetImage;
    QLabel* label;

    void setupUi(QWidget* form);
};

} // namespace Ui

// One tile of the event screen's preview strip: the live picture of a
// channel and its name. Frames reach the picture only while the tile is
// shown; a press on the tile asks for the channel's preview.
class ScheduleEventPreviewWidget : public QWidget {
    Q_OBJECT
public:
    ScheduleEventPreviewWidget(QWidget* parent, ChannelPtr channel);

    ChannelPtr channel() const { return mChannel; }
    QString id() const { return mId; }
    QString name() const { return mName; }
    // Takes the channel's current name; lays out again when it changed.
    void refreshName();

    Ui::ScheduleEventPreviewForm ui;

signals:
    void previewClicked(ChannelPtr channel);

public slots:
    void updateImage(QImage image);

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;

private:
    void applyGeometry();

    ChannelPtr mChannel;
    QString mId;
    QString mName;
    bool mShown = false;
};
