/*
 * Builds the bar shared by the settings header and footer: two side parts, 150 pixels wide at
 * first, and a centre part that takes the remaining width. setupUi creates the buttons and so has
 * to run before setSettingsBarButton fills them. Hiding a button leaves its part in place, so the
 * bar keeps its grey ends.
 */
#include "settingsbar.h"

#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QWidget>

#include "resourcepixmap.h"

namespace {

const char PartStyle[] = "background:#ff646464";
// Colours are #AARRGGBB: alpha 00 lets the part's background through, and 66 lays white at 40 %
// over it while the button is pressed.
const char ButtonStyle[]
    = "QPushButton { color:#ffffff;background:#00000000;border-style:none;} "
      "QPushButton:pressed { color:#ffffff;background:#66ffffff;border-radius:8px;"
      "border-style:none;}";

// The part owns the layout; the reference only lets the caller add its content. The margins leave
// 146 of a side part's 150 pixels to the button.
QWidget* makePart(QWidget* form, const char* name, QHBoxLayout*& layout, const char* layoutName)
{
    auto* part = new QWidget(form);
    part->setObjectName(QLatin1String(name));
    part->setStyleSheet(QLatin1String(PartStyle));
    layout = new QHBoxLayout(part);
    layout->setObjectName(QLatin1String(layoutName));
    layout->setSpacing(0);
    layout->setContentsMargins(2, 2, 2, 2);
    return part;
}

QPushButton* makeButton(QWidget* part, const char* name, int pointSize, bool bold)
{
    auto* button = new QPushButton(part);
    button->setObjectName(QLatin1String(name));
    QFont font(QStringLiteral("DejaVu Sans"), pointSize);
    font.setBold(bold);
    button->setFont(font);
    // An upper bound: QIcon doesn't enlarge a pixmap, so smaller pictures are drawn at their own
    // size.
    button->setIconSize(QSize(256, 256));
    button->setStyleSheet(QLatin1String(ButtonStyle));
    return button;
}

} // namespace

void Ui::SettingsBarForm::setupUi(QWidget* form, const char* formName, int buttonPointSize,
                                  bool buttonBold, int captionPointSize, bool captionBold)
{
    form->setObjectName(QLatin1String(formName));
    form->resize(775, 72);
    form->setWindowTitle(QStringLiteral("Form"));
    form->setStyleSheet(QString());
    horizontalLayout = new QHBoxLayout(form);
    horizontalLayout->setObjectName(QStringLiteral("horizontalLayout"));
    horizontalLayout->setSpacing(0);
    horizontalLayout->setContentsMargins(0, 0, 0, 0);

    widgetLeft = makePart(form, "widgetLeft", horizontalLayout_2, "horizontalLayout_2");
    widgetLeft->setFixedWidth(150);
    pushButtonLeft = makeButton(widgetLeft, "pushButtonLeft", buttonPointSize, buttonBold);
    horizontalLayout_2->addWidget(pushButtonLeft);
    horizontalLayout->addWidget(widgetLeft);

    widgetCenter = makePart(form, "widgetCenter", horizontalLayout_3, "horizontalLayout_3");
    labelCaption = new QLabel(widgetCenter);
    labelCaption->setObjectName(QStringLiteral("labelCaption"));
    QFont font(QStringLiteral("DejaVu Sans"), captionPointSize);
    font.setBold(captionBold);
    labelCaption->setFont(font);
    labelCaption->setStyleSheet(QStringLiteral("background:#00000000;color:#ffffff"));
    labelCaption->setAlignment(Qt::AlignCenter);
    horizontalLayout_3->addWidget(labelCaption);
    // The stretch of 1 gives the centre all the width the fixed side parts leave: 775 - 2 * 150 =
    // 475 pixels at the initial size.
    horizontalLayout->addWidget(widgetCenter, 1);

    widgetRight = makePart(form, "widgetRight", horizontalLayout_4, "horizontalLayout_4");
    widgetRight->setFixedWidth(150);
    pushButtonRight = makeButton(widgetRight, "pushButtonRight", buttonPointSize, buttonBold);
    horizontalLayout_4->addWidget(pushButtonRight);
    horizontalLayout->addWidget(widgetRight);
}

void setSettingsBarButton(QPushButton* button, QWidget* part, const QString& text,
                          const QString& iconName)
{
    button->setText(text);
    if (!iconName.isEmpty()) {
        QPixmap pixmap;
        getResourcePixmap(iconName, pixmap);
        button->setIcon(QIcon(pixmap));
        // A picture 60 pixels wide makes the part 70 wide, of which 66 are left to the button
        // inside the margins. With text the width is not touched.
        if (text.isEmpty())
            part->setFixedWidth(pixmap.width() + 10);
    }
    // Goes by the arguments, not by whether the picture could be loaded.
    button->setVisible(!text.isEmpty() || !iconName.isEmpty());
}
