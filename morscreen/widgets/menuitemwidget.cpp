/*
 * Lays child labels over a push button: an icon, a wrapping caption, and further icons appended at
 * the right. The caption is held by a label and not by the button's own text, since a push button
 * does not wrap its text. Icons can only be added, so their order on the screen is the order of
 * the calls.
 */
#include "menuitemwidget.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPixmap>

#include "logger.h"
#include "resourcepixmap.h"

MenuItemWidget::MenuItemWidget(QWidget* parent, int captionPointSize) : QPushButton(parent)
{
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    // Equal minimum and maximum heights pin the height, while the width is left to the layout.
    setMinimumSize(0, 106);
    setMaximumSize(16777215, 106);
    setAutoFillBackground(false);

    horizontalLayout = new QHBoxLayout(this);
    horizontalLayout->setObjectName(QStringLiteral("horizontalLayout"));
    horizontalLayout->setSpacing(6);
    horizontalLayout->setContentsMargins(12, 0, 4, 0);

    labelIcon = new QLabel(this);
    labelIcon->setObjectName(QStringLiteral("labelIcon"));
    labelIcon->setFocusPolicy(Qt::NoFocus);
    horizontalLayout->addWidget(labelIcon);

    labelCaption = new QLabel(this);
    labelCaption->setObjectName(QStringLiteral("labelCaption"));
    labelCaption->setFocusPolicy(Qt::NoFocus);
    labelCaption->setWordWrap(true);
    QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    policy.setHorizontalStretch(0);
    policy.setVerticalStretch(0);
    // A new policy starts without the height-for-width flag, so the label's current setting is
    // carried over before the policy is replaced.
    policy.setHeightForWidth(labelCaption->sizePolicy().hasHeightForWidth());
    labelCaption->setSizePolicy(policy);
    QFont font(QStringLiteral("DejaVu Sans"), captionPointSize, 50);
    labelCaption->setFont(font);
    horizontalLayout->addWidget(labelCaption);

    setFocusPolicy(Qt::NoFocus);
    // Both rules name QPushButton, so the child labels do not pick up the background or the
    // rounded border.
    setStyleSheet(QStringLiteral(
        "QPushButton { "
        "color:#000000;background:#ffcdcdcd;border-radius:8px;border-width:0px;border-style:solid;"
        "text-align:left;padding-left:24px;} QPushButton:pressed { "
        "color:#000000;background:#ffbcbcbc;"
        "border-radius:8px;border-width:0px;border-style:none;text-align:left;padding-left:24px;"
        "}"));
}

void MenuItemWidget::setCaption(const QString& caption)
{
    mCaption = caption;
    updateCaption();
}

void MenuItemWidget::updateCaption()
{
    // A caption without a space has no word gap to wrap at, so the label's width is logged for it.
    // The text is set either way.
    if (!mCaption.contains(QLatin1Char(' ')))
        logger::debug("Width of preset label: %d", labelCaption->width());
    labelCaption->setText(mCaption);
}

void MenuItemWidget::addIcon(const QString& name)
{
    // The label joins the row before the picture is looked up, so a failed lookup still leaves an
    // empty label and its spacing behind.
    auto* label = new QLabel(this);
    label->setText(QString());
    label->setFocusPolicy(Qt::NoFocus);
    horizontalLayout->addWidget(label);
    QPixmap pixmap;
    if (getResourcePixmap(name, pixmap))
        label->setPixmap(pixmap);
}

// A section "audio" asks for the picture "profile_audio". Repeated sections give repeated icons,
// and a second call appends to the first one's icons.
void MenuItemWidget::addSectionIcons(const QStringList& sections)
{
    for (const QString& section : sections)
        addIcon(QStringLiteral("profile_") + section);
}
