/*
 * Builds the common parts of a settings-like form: the outer layout with its header, the header's
 * buttons, grid rows and the keypad area. setupScreenForm comes first, since the layout it returns
 * is the one addKeypadRow appends to and the header it hands out is the one setBackAndHome labels.
 * Connecting the buttons is left to the caller.
 */
#include "screenform.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>
#include <QWidget>

#include "widgets/numpadwidget.h"
#include "widgets/settingsheaderwidget.h"

void paintScreenBackground(QWidget* widget)
{
    QPainter painter(widget);
    painter.fillRect(widget->rect(), QBrush(screenBackgroundColor(), Qt::SolidPattern));
}

// Sizes the screen once; a later resize of the parent is not followed, and without a parent the
// geometry stays as it was.
void fitScreenToParent(QWidget* screen)
{
    if (QWidget* parent = screen->parentWidget())
        screen->setGeometry(QRect(QPoint(0, 0), parent->size()));
}

QVBoxLayout* setupScreenForm(QWidget* form, const char* formName, const char* layoutName,
                             SettingsHeaderWidget*& header)
{
    form->setObjectName(QLatin1String(formName));
    form->resize(800, 480);
    form->setFont(QFont(QStringLiteral("DejaVu Sans")));
    form->setAutoFillBackground(false);
    form->setStyleSheet(QStringLiteral("color:#000000;background-color:#00000000;"));
    // Built on the form itself, it becomes the form's top layout, so a form goes through here
    // once.
    auto* outer = new QVBoxLayout(form);
    outer->setObjectName(QLatin1String(layoutName));
    outer->setSpacing(0);
    outer->setContentsMargins(0, 0, 0, 0);
    header = new SettingsHeaderWidget(form);
    header->setObjectName(QStringLiteral("widgetHeader"));
    header->setFixedHeight(70);
    outer->addWidget(header);
    return outer;
}

void setBackAndHome(SettingsHeaderWidget* header)
{
    header->setLeftButton(QStringLiteral("Back"), QStringLiteral("back_arrow"));
    header->setRightButton(QString(), QStringLiteral("home"));
}

void addFormRow(QGridLayout* grid, int row, QWidget* hint, QWidget* value)
{
    grid->addWidget(hint, row, 0);
    grid->addWidget(value, row, 1);
}

KeypadRow addKeypadRow(QWidget* form, QVBoxLayout* outer, int dataSpacing)
{
    KeypadRow row;
    int left, top, right, bottom;
    row.horizontalLayout = new QHBoxLayout();
    row.horizontalLayout->setObjectName(QStringLiteral("horizontalLayout"));
    row.horizontalLayout->setSpacing(0);
    // setContentsMargins sets all four sides together, so the present margins are read first to
    // keep the top and bottom ones.
    row.horizontalLayout->getContentsMargins(&left, &top, &right, &bottom);
    row.horizontalLayout->setContentsMargins(0, top, 0, bottom);

    row.verticalLayoutData = new QVBoxLayout();
    row.verticalLayoutData->setObjectName(QStringLiteral("verticalLayoutData"));
    row.verticalLayoutData->setSpacing(dataSpacing);
    row.verticalLayoutData->getContentsMargins(&left, &top, &right, &bottom);
    row.verticalLayoutData->setContentsMargins(left, top, right, 0);
    // 62 and 38 are stretch factors: of 800 pixels the columns get about 496 and 304, as far as
    // their widgets' size limits allow.
    row.horizontalLayout->addLayout(row.verticalLayoutData, 62);

    row.verticalLayoutNumpad = new QVBoxLayout();
    row.verticalLayoutNumpad->setObjectName(QStringLiteral("verticalLayoutNumpad"));
    row.verticalLayoutNumpad->setSpacing(0);
    row.verticalLayoutNumpad->getContentsMargins(&left, &top, &right, &bottom);
    row.verticalLayoutNumpad->setContentsMargins(left, 0, right, 0);
    row.widgetNumpad = new NumpadWidget(form);
    row.widgetNumpad->setObjectName(QStringLiteral("widgetNumpad"));
    row.verticalLayoutNumpad->addWidget(row.widgetNumpad);
    row.horizontalLayout->addLayout(row.verticalLayoutNumpad, 38);
    // The row's layouts were made without a parent; adding them here hands them to the form's
    // layout, which then owns them.
    outer->addLayout(row.horizontalLayout);
    return row;
}
