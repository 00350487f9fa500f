/*
 * Sets up the shared bar with larger type for the caption than for the buttons, and passes later
 * button changes on to setSettingsBarButton.
 */
#include "settingsheaderwidget.h"

#include <QFontMetrics>
#include <QLabel>
#include <QPushButton>

SettingsHeaderWidget::SettingsHeaderWidget(QWidget* parent) : QWidget(parent)
{
    ui.setupUi(this, "SettingsHeaderForm", 18, true, 28, false);
    ui.pushButtonLeft->setText(QStringLiteral("Left"));
    ui.labelCaption->setText(QStringLiteral("Settings"));
    ui.pushButtonRight->setText(QStringLiteral("Right"));
    ui.pushButtonLeft->setFocusPolicy(Qt::NoFocus);
    ui.pushButtonRight->setFocusPolicy(Qt::NoFocus);
    // Clears the placeholder texts set above and hides both buttons; the caption keeps its text
    // until setCaption is called.
    setRightButton(QString(), QString());
    setLeftButton(QString(), QString());
}

void SettingsHeaderWidget::setCaption(const QString& text, bool elide)
{
    if (!elide) {
        ui.labelCaption->setText(text);
        return;
    }
    // The text is cut for the width the label has at this moment, so the bar should be laid out
    // before the call.
    const QFontMetrics metrics(ui.labelCaption->font());
    ui.labelCaption->setText(metrics.elidedText(text, Qt::ElideMiddle, ui.labelCaption->width()));
}

void SettingsHeaderWidget::setLeftButton(const QString& text, const QString& iconName)
{
    setSettingsBarButton(ui.pushButtonLeft, ui.widgetLeft, text, iconName);
}

void SettingsHeaderWidget::setRightButton(const QString& text, const QString& iconName)
{
    setSettingsBarButton(ui.pushButtonRight, ui.widgetRight, text, iconName);
}
