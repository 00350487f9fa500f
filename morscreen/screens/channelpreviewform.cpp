/*
 * Builds the widget tree of the channel preview: a picture widget that fills the form, with a
 * header bar, a row of two arrows and a footer bar laid over it. Small helpers create the buttons
 * in one way and give them the look of a header icon, a time field or a footer icon, and setupUi
 * calls them while it fills the form's pointers. Button icons and signal connections are left to
 * the screen. Each widget gets its parent on creation, so Qt's parent chain deletes it.
 */
#include "channelpreviewform.h"

#include <QFont>
#include <QHBoxLayout>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QSpacerItem>
#include <QVBoxLayout>
#include <QWidget>

#include "audiometer.h"
#include "statebutton.h"
#include "widgets/channelpreviewwidget.h"
#include "widgets/cmsbutton.h"
#include "widgets/imagebutton.h"
#include "widgets/resourcepixmap.h"

namespace {

// Colours with eight digits are #AARRGGBB: #00000000 is fully clear and #aa000000 is black at
// 170/255, about 67 percent, so a pressed button darkens the bar below it.
const char HeaderButtonStyle[]
    = "QPushButton { color:#ffffff;background:#00000000;border-radius:16px;border-style:none;}\n"
      "QPushButton:pressed { color:#ffffff;background:#aa000000;border-radius:16px;border-style:none;}";
const char TimeButtonStyle[] = "QPushButton { color:#ffffff;background:#00000000;border-style:solid;text-align:left} "
                               "QPushButton:pressed { color:#ffffff;background:#aa000000;text-align:left}";
// The pressed state lightens instead: #66ffffff is white at 102/255, which is 40 percent, for
// buttons that lie on the picture without a dark bar.
const char FooterButtonStyle[]
    = "QPushButton { color:#ffffff;background:#00000000;border-style:none;} "
      "QPushButton:pressed { color:#ffffff;background:#66ffffff;border-radius:8px;border-style:none;}";
const char LabelStyle[] = "color:#ffffff;background:#00000000;";

QFont dejaVu(int pointSize)
{
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setPointSize(pointSize);
    return font;
}

// The template makes an object of the exact class asked for, so a StateButton or CmsButton keeps
// its own behaviour while the style helpers take it as a QPushButton. NoFocus keeps a tapped
// button from taking the keyboard focus. The text is cleared here, so a helper that sets one must
// run afterwards.
template <typename Button> Button* namedButton(QWidget* parent, const char* name)
{
    auto* button = new Button(parent);
    button->setObjectName(QLatin1String(name));
    button->setFocusPolicy(Qt::NoFocus);
    button->setText(QString());
    return button;
}

void headerButton(QPushButton* button)
{
    button->setFixedWidth(60);
    button->setIconSize(QSize(50, 50));
    button->setStyleSheet(QLatin1String(HeaderButtonStyle));
}

// The fixed width keeps the bar from shifting when the text changes between a running time,
// Starting... and Error.
void timeButton(QPushButton* button)
{
    button->setFixedWidth(150);
    button->setFont(dejaVu(20));
    button->setText(QStringLiteral("00:00:00"));
    button->setStyleSheet(QLatin1String(TimeButtonStyle));
}

void footerButton(QPushButton* button, QSize size)
{
    button->setFixedSize(size);
    button->setIconSize(QSize(64, 67));
    button->setStyleSheet(QLatin1String(FooterButtonStyle));
}

} // namespace

// Assigns every pointer of the struct. Parents are created before their children because each
// constructor takes the parent, and the order of the addWidget calls decides the order on screen.
void ChannelPreviewForm::setupUi(QWidget* form)
{
    form->resize(800, 480);
    form->setStyleSheet(QString());
    form->setWindowTitle(QStringLiteral("Form"));

    verticalLayout = new QVBoxLayout(form);
    verticalLayout->setObjectName(QStringLiteral("verticalLayout"));
    verticalLayout->setSpacing(0);
    verticalLayout->setContentsMargins(0, 0, 0, 0);
    widgetImage = new ChannelPreviewWidget(form);
    widgetImage->setObjectName(QStringLiteral("widgetImage"));
    verticalLayout->addWidget(widgetImage);

    // This layout sits on widgetImage, not on the form, so the bars and arrows are drawn over the
    // picture as its children.
    verticalLayout_2 = new QVBoxLayout(widgetImage);
    verticalLayout_2->setObjectName(QStringLiteral("verticalLayout_2"));
    verticalLayout_2->setSpacing(0);
    verticalLayout_2->setContentsMargins(0, 0, 0, 0);

    widgetHeader = new QWidget(widgetImage);
    widgetHeader->setObjectName(QStringLiteral("widgetHeader"));
    widgetHeader->setMinimumHeight(70);
    widgetHeader->setStyleSheet(QStringLiteral("background:#99000000"));
    horizontalLayout_2 = new QHBoxLayout(widgetHeader);
    horizontalLayout_2->setObjectName(QStringLiteral("horizontalLayout_2"));
    horizontalLayout_2->setSpacing(0);
    horizontalLayout_2->setContentsMargins(9, 0, 9, 0);

    pushButtonPub = namedButton<QPushButton>(widgetHeader, "pushButtonPub");
    headerButton(pushButtonPub);
    pushButtonPubTime = namedButton<StateButton>(widgetHeader, "pushButtonPubTime");
    timeButton(pushButtonPubTime);
    labelPubWarning = new QLabel(widgetHeader);
    labelPubWarning->setObjectName(QStringLiteral("labelPubWarning"));
    labelPubWarning->setMinimumWidth(50);
    labelPubWarning->setStyleSheet(QLatin1String(LabelStyle));
    QPixmap warning;
    getResourcePixmap(QStringLiteral("pub_warning"), warning);
    labelPubWarning->setPixmap(warning);
    labelPubWarning->hide();
    labelChannelName = new QLabel(widgetHeader);
    labelChannelName->setObjectName(QStringLiteral("labelChannelName"));
    // The name takes the width the others leave. On a form 800 wide the margins leave 782 and the
    // four buttons take 60 + 150 + 60 + 150 = 420, so the name has 362, or at most 312 while the
    // warning label shows.
    labelChannelName->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    labelChannelName->setFont(dejaVu(28));
    labelChannelName->setAlignment(Qt::AlignCenter);
    labelChannelName->setStyleSheet(QLatin1String(LabelStyle));
    labelChannelName->setText(QStringLiteral("Channel Name"));
    pushButtonRec = namedButton<QPushButton>(widgetHeader, "pushButtonRec");
    headerButton(pushButtonRec);
    pushButtonRecTime = namedButton<QPushButton>(widgetHeader, "pushButtonRecTime");
    timeButton(pushButtonRecTime);
    for (QWidget* w : std::initializer_list<QWidget*>{pushButtonPub, pushButtonPubTime, labelPubWarning,
                                                      labelChannelName, pushButtonRec, pushButtonRecTime})
        horizontalLayout_2->addWidget(w);
    verticalLayout_2->addWidget(widgetHeader);

    horizontalLayout_12 = new QHBoxLayout();
    horizontalLayout_12->setObjectName(QStringLiteral("horizontalLayout_12"));
    horizontalLayout_12->setSpacing(0);
    horizontalLayout_12->setContentsMargins(9, 9, 9, 9);
    pushButtonPrev = new ImageButton(widgetImage);
    pushButtonPrev->setObjectName(QStringLiteral("pushButtonPrev"));
    pushButtonPrev->setMinimumWidth(161);
    pushButtonNext = new ImageButton(widgetImage);
    pushButtonNext->setObjectName(QStringLiteral("pushButtonNext"));
    pushButtonNext->setMinimumWidth(161);
    QPixmap arrow;
    getResourcePixmap(QStringLiteral("prev"), arrow);
    pushButtonPrev->setImage(arrow);
    getResourcePixmap(QStringLiteral("next"), arrow);
    pushButtonNext->setImage(arrow);
    horizontalLayout_12->addWidget(pushButtonPrev);
    // The spacer pushes the arrows to the edges. Its 567 is only a preferred width: with 782
    // inside the margins and two arrows at their least width of 161, it shrinks to 460.
    horizontalLayout_12->addItem(new QSpacerItem(567, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    horizontalLayout_12->addWidget(pushButtonNext);
    // Stretch 1 gives the arrow row the height that header and footer do not need.
    verticalLayout_2->addLayout(horizontalLayout_12, 1);

    widgetFooter = new QWidget(widgetImage);
    widgetFooter->setObjectName(QStringLiteral("widgetFooter"));
    widgetFooter->setStyleSheet(QStringLiteral("background:#00000000"));
    horizontalLayout = new QHBoxLayout(widgetFooter);
    horizontalLayout->setObjectName(QStringLiteral("horizontalLayout"));
    horizontalLayout->setSpacing(0);
    horizontalLayout->setContentsMargins(10, 0, 0, 0);
    widgetAudioMeter = new AudioMeterWidget(widgetFooter);
    widgetAudioMeter->setObjectName(QStringLiteral("widgetAudioMeter"));
    widgetAudioMeter->setFixedWidth(200);
    widgetAudioMeter->setMinimumHeight(60);
    widgetAudioMeter->setStrokeWidth(2);
    widgetAudioMeter->setStrokeSpacing(5);
    widgetAudioMeter->setSpacing(4);
    pushButtonVolume = namedButton<StateButton>(widgetFooter, "pushButtonVolume");
    footerButton(pushButtonVolume, QSize(80, 76));
    pushButtonVolume->setCheckable(false);
    pushButtonLayout = namedButton<QPushButton>(widgetFooter, "pushButtonLayout");
    footerButton(pushButtonLayout, QSize(100, 76));
    pushButtonEvents = namedButton<CmsButton>(widgetFooter, "pushButtonEvents");
    footerButton(pushButtonEvents, QSize(100, 76));
    pushButtonGrid = namedButton<QPushButton>(widgetFooter, "pushButtonGrid");
    footerButton(pushButtonGrid, QSize(100, 76));
    pushButtonLauncher = namedButton<QPushButton>(widgetFooter, "pushButtonLauncher");
    pushButtonLauncher->setIconSize(QSize(64, 67));
    pushButtonLauncher->setFixedWidth(100);
    pushButtonLauncher->setMinimumHeight(76);
    pushButtonLauncher->setStyleSheet(QLatin1String(FooterButtonStyle));
    pushButtonSettings = namedButton<QPushButton>(widgetFooter, "pushButtonSettings");
    footerButton(pushButtonSettings, QSize(100, 76));
    horizontalLayout->addWidget(widgetAudioMeter);
    horizontalLayout->addWidget(pushButtonVolume);
    // With all buttons shown the widths add up to 200 + 80 + 5 * 100 = 780 of the 790 inside the
    // margin, so this spacer shrinks to 10. It grows as buttons are hidden and keeps the right
    // group at the right edge.
    horizontalLayout->addItem(new QSpacerItem(379, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    for (QWidget* w : std::initializer_list<QWidget*>{pushButtonLayout, pushButtonEvents, pushButtonGrid,
                                                      pushButtonLauncher, pushButtonSettings})
        horizontalLayout->addWidget(w);
    verticalLayout_2->addWidget(widgetFooter);
}
