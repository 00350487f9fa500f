/*
 * Sets up the shared bar with two buttons that have a picture and no text, so each side part takes
 * its width from its picture and the caption gets the rest.
 */
#include "settingsfooterwidget.h"

#include <QLabel>
#include <QPushButton>

SettingsFooterWidget::SettingsFooterWidget(QWidget* parent) : QWidget(parent)
{
    ui.setupUi(this, "SettingsFooterForm", 28, false, 18, true);
    ui.pushButtonLeft->setFocusPolicy(Qt::NoFocus);
    ui.pushButtonRight->setFocusPolicy(Qt::NoFocus);
    setSettingsBarButton(ui.pushButtonLeft, ui.widgetLeft, QString(),
                         QStringLiteral("footer_prev"));
    setSettingsBarButton(ui.pushButtonRight, ui.widgetRight, QString(),
                         QStringLiteral("footer_next"));
}

void SettingsFooterWidget::setCaption(const QString& text) { ui.labelCaption->setText(text); }
