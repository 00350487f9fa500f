/*
 * Shows a channel's frames above its name and ties the frame size asked of the channel to the size
 * the picture has on screen. Show and resize events run applyGeometry, which requests that size
 * and fits the name to the label. A hide event clears mShown, after which updateImage drops what
 * still comes in.
 */
#include "scheduleeventpreviewwidget.h"

#include <QFontMetrics>
#include <QLocale>
#include <QLabel>
#include <QMouseEvent>
#include <QVBoxLayout>

#include "imagewidget.h"

void Ui::ScheduleEventPreviewForm::setupUi(QWidget* form)
{
    form->setObjectName(QStringLiteral("ScheduleEventPreviewForm"));
    form->setWindowTitle(QStringLiteral("Form"));
    form->resize(206, 159);
    form->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    form->setStyleSheet(QStringLiteral("background:#00000000"));
    form->setLocale(QLocale(QLocale::English, QLocale::UnitedStates));
    verticalLayout = new QVBoxLayout(form);
    verticalLayout->setObjectName(QStringLiteral("verticalLayout"));
    verticalLayout->setSpacing(8);
    verticalLayout->setContentsMargins(0, 0, 0, 0);
    widgetImage = new ImageWidget(form);
    widgetImage->setObjectName(QStringLiteral("widgetImage"));
    widgetImage->setMinimumSize(180, 104);
    widgetImage->setStyleSheet(QString());
    verticalLayout->addWidget(widgetImage);
    label = new QLabel(form);
    label->setObjectName(QStringLiteral("label"));
    QFont font(QStringLiteral("DejaVu Sans"), 14);
    font.setBold(false);
    font.setWeight(QFont::Normal);
    label->setFont(font);
    label->setAlignment(Qt::AlignCenter);
    label->setText(QStringLiteral("TextLabel"));
    verticalLayout->addWidget(label);
}

// mChannel must be initialised first, as its declaration order ensures: the id and name are read
// through it after the parameter has been moved from. The channel must not be null.
ScheduleEventPreviewWidget::ScheduleEventPreviewWidget(QWidget* parent, ChannelPtr channel)
    : QWidget(parent),
      mChannel(std::move(channel)),
      mId(QString::fromStdString(mChannel->channel->id)),
      mName(QString::fromStdString(mChannel->channel->name))
{
    ui.setupUi(this);
    setAttribute(Qt::WA_OpaquePaintEvent);
    ui.widgetImage->setKeepAspectRatio(true);
    ui.widgetImage->setBgColor(Qt::transparent);
}

void ScheduleEventPreviewWidget::updateImage(QImage image)
{
    // A frame may be delivered after the tile was hidden. A null image leaves the last picture
    // standing.
    if (mShown && !image.isNull())
        ui.widgetImage->updateImage(image);
}

void ScheduleEventPreviewWidget::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    mShown = true;
    applyGeometry();
}

void ScheduleEventPreviewWidget::hideEvent(QHideEvent* event)
{
    QWidget::hideEvent(event);
    mShown = false;
}

// A tile is shown before its layout has placed it: the frame size it asks
// for follows its real size.
void ScheduleEventPreviewWidget::resizeEvent(QResizeEvent* event)
{
    // Sizes taken while hidden need no work here, since showEvent applies the current one.
    QWidget::resizeEvent(event);
    if (mShown)
        applyGeometry();
}

void ScheduleEventPreviewWidget::mousePressEvent(QMouseEvent* event)
{
    // Accepting the press keeps it from going on to the parent widget.
    event->accept();
    emit previewClicked(mChannel);
}

void ScheduleEventPreviewWidget::refreshName()
{
    const QString name = QString::fromStdString(mChannel->channel->name);
    if (name == mName)
        return;
    mName = name;
    // A hidden tile only stores the name; its label gets it at the next showEvent.
    if (isVisible())
        applyGeometry();
}

void ScheduleEventPreviewWidget::applyGeometry()
{
    mChannel->setRequestedImageSize(ui.widgetImage->size());
    const QFontMetrics metrics(ui.label->font());
    const int width = ui.label->contentsRect().width();
    // Cutting in the middle keeps both ends of the name readable, which helps where names differ
    // only in a trailing number.
    if (metrics.boundingRect(mName).width() > width)
        ui.label->setText(metrics.elidedText(mName, Qt::ElideMiddle, width, 0));
    else
        ui.label->setText(mName);
}
