/*
 * Shows one layout entry as a picture with a coloured name band, and writes state changes back
 * into that entry. The entry is bound with setLayoutData(); until then the state setters and
 * updateImage() do nothing. Because the active and selected flags and the latest picture live in
 * the entry, another widget bound to it later shows the same state. Presses go to the screen found
 * at construction.
 */
#include "layoutpreviewwidget.h"

#include <QFont>
#include <QFontMetrics>
#include <QLabel>
#include <QVBoxLayout>

#include "imagewidget.h"
#include "logger.h"
#include "screens/switchlayoutscreen.h"

namespace {

// The colours are written as alpha, red, green, blue, so ff009900 is an opaque green.
const char SelectedBand[] = "background:#ff009900;color:#ffffffff";
const char ActiveBand[] = "background:#ffbb0000;color:#ffffffff";
const char OtherBand[] = "background:#ff646464;color:#ffffffff";

} // namespace

// The cast gives null for a parent of another class, and presses then have no effect. The screen
// is remembered here, so moving the widget to another parent later does not change who gets the
// presses.
LayoutPreviewWidget::LayoutPreviewWidget(QWidget* parent)
    : QWidget(parent), mScreen(qobject_cast<SwitchLayoutScreen*>(parent))
{
    setObjectName(QStringLiteral("LayoutPreviewForm"));
    // Of the 135 pixels of height, the picture takes 108 and the bottom margin 8, which leaves 19
    // for the name.
    resize(180, 135);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    setMinimumWidth(180);
    setMaximumWidth(180);
    setStyleSheet(QStringLiteral("background:#00000000"));
    setWindowTitle(QStringLiteral("Form"));
    setAttribute(Qt::WA_OpaquePaintEvent);

    mLayout = new QVBoxLayout(this);
    mLayout->setObjectName(QStringLiteral("verticalLayout"));
    mLayout->setSpacing(0);
    mLayout->setContentsMargins(0, 0, 0, 8);

    mImage = new ImageWidget(this);
    mImage->setObjectName(QStringLiteral("widgetImage"));
    mImage->setFixedSize(180, 108);
    mImage->setStyleSheet(QString());
    mLayout->addWidget(mImage);

    mLabel = new QLabel(this);
    mLabel->setObjectName(QStringLiteral("label"));
    QFont font(QStringLiteral("DejaVu Sans"), 12);
    font.setBold(true);
    mLabel->setFont(font);
    mLabel->setStyleSheet(QStringLiteral("color:#ffffffff"));
    mLabel->setAlignment(Qt::AlignCenter);
    mLabel->setText(QStringLiteral("TextLabel"));
    mLayout->addWidget(mLabel);
}

// The entry is stored first because setActive() works through it. A null entry unbinds the widget
// but leaves the last name, band and picture on display.
void LayoutPreviewWidget::setLayoutData(LayoutData* entry)
{
    mEntry = entry;
    if (!entry)
        return;
    logger::debug("Layout id = '%s', layout name = '%s', is active = %d", qPrintable(entry->id),
                  qPrintable(entry->name), entry->active ? 1 : 0);
    const QFontMetrics metrics(mLabel->font());
    // Shortens a long name in the middle, so its start and end stay readable. At the fixed width
    // of 180 the text may take 164 pixels.
    mLabel->setText(metrics.elidedText(entry->name, Qt::ElideMiddle, width() - 16));
    // Rewrites the flag with its own value; the purpose is the restyling, which also takes the
    // selected flag into account.
    setActive(entry->active);
    // A null picture leaves the one shown until this layout's first answer.
    mImage->updateImage(entry->image);
}

QString LayoutPreviewWidget::layoutId() const { return mEntry ? mEntry->id : QString(); }

void LayoutPreviewWidget::setActive(bool active)
{
    if (!mEntry)
        return;
    mEntry->active = active;
    updateStyle();
}

void LayoutPreviewWidget::setSelected(bool selected)
{
    if (!mEntry)
        return;
    mEntry->selected = selected;
    updateStyle();
}

void LayoutPreviewWidget::updateStyle()
{
    if (!mEntry)
        return;
    // Selected wins over active: an entry with both flags gets the green band, and turns red again
    // once it is deselected.
    const char* style = mEntry->selected ? SelectedBand : mEntry->active ? ActiveBand : OtherBand;
    mLabel->setStyleSheet(QLatin1String(style));
}

void LayoutPreviewWidget::updateImage(QImage image)
{
    if (image.isNull() || !mEntry)
        return;
    // Kept in the entry as well, so that binding it again shows this picture at once.
    mEntry->image = image;
    mImage->updateImage(image);
}

// The base class is not called, so the press stays accepted and does not travel on to the parent.
void LayoutPreviewWidget::mousePressEvent(QMouseEvent* event)
{
    Q_UNUSED(event);
    if (mScreen)
        mScreen->selectPreviewWidget(this);
}
