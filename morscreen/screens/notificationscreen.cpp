/*
 * Stacks a caption, a picture and a message in one column and turns a tap into a way to another
 * screen. setupUi() creates the three labels and setMessage() fills them, while mousePressEvent()
 * picks the target from mSettingsEnabled and the features the controller reports.
 */
#include "notificationscreen.h"

#include <QLabel>
#include <QMouseEvent>
#include <QPixmap>
#include <QVBoxLayout>

#include "controller/features.h"
#include "controller/screenscontroller.h"
#include "screenform.h"
#include "widgets/resourcepixmap.h"

void Ui::NotificationForm::setupUi(QWidget* form)
{
    form->setObjectName(QStringLiteral("NotificationForm"));
    form->resize(775, 496);
    form->setAutoFillBackground(false);
    // The first two hex digits are the alpha, here zero, so the form has no colour of its own and
    // what paintEvent() draws stays visible.
    form->setStyleSheet(QStringLiteral("background-color:#00000000"));
    verticalLayout = new QVBoxLayout(form);
    verticalLayout->setObjectName(QStringLiteral("verticalLayout"));

    labelCaption = new QLabel(form);
    labelCaption->setObjectName(QStringLiteral("labelCaption"));
    labelCaption->setMinimumHeight(50);
    labelCaption->setFont(QFont(QStringLiteral("DejaVu Sans"), 40, QFont::Normal));
    labelCaption->setAlignment(Qt::AlignBottom | Qt::AlignHCenter);
    // Default wording for the state without channels, shown until setMessage() replaces it.
    labelCaption->setText(QStringLiteral("No Channels"));
    verticalLayout->addWidget(labelCaption);

    labelImage = new QLabel(form);
    labelImage->setObjectName(QStringLiteral("labelImage"));
    labelImage->setAlignment(Qt::AlignCenter);
    verticalLayout->addWidget(labelImage);

    labelMessage = new QLabel(form);
    labelMessage->setObjectName(QStringLiteral("labelMessage"));
    labelMessage->setFont(QFont(QStringLiteral("DejaVu Sans"), 24, QFont::Normal));
    labelMessage->setAlignment(Qt::AlignTop | Qt::AlignHCenter);
    labelMessage->setText(QStringLiteral("There are no channels.\nCheck your device settings"));
    verticalLayout->addWidget(labelMessage);
}

NotificationScreen::NotificationScreen(MainWindow* window, ScreensController* controller)
    : MainWindowScreen(window, controller)
{
    ui.setupUi(this);
    mSettingsEnabled = true;
    fitScreenToParent(this);
}

void NotificationScreen::setMessage(const QString& caption, const QString& message,
                                    const QString& icon)
{
    QPixmap pixmap;
    getResourcePixmap(icon, pixmap);
    ui.labelCaption->setText(caption);
    ui.labelMessage->setText(message);
    // A picture that did not load leaves the place empty.
    ui.labelImage->setPixmap(pixmap);
}

void NotificationScreen::setSettingsEnabled(bool enabled) { mSettingsEnabled = enabled; }

// With settings switched off through setSettingsEnabled(), or without FeatureSettings, the tap
// falls through to the info screen. Without FeatureInfo as well it does nothing, though the event
// still counts as handled.
void NotificationScreen::mousePressEvent(QMouseEvent* event)
{
    event->accept();
    if (mSettingsEnabled && mController->hasFeature(FeatureSettings))
        mController->showSettings();
    else if (mController->hasFeature(FeatureInfo))
        mController->showInfo();
}

void NotificationScreen::paintEvent(QPaintEvent*) { paintScreenBackground(this); }
