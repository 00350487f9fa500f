/*
 * Keeps the overlay out of Qt's own painting, with no paint engine and an empty paint event, and
 * registers it with a non-null video widget.
 */
#include "customsubwidget.h"

#include "customvideowidget.h"

namespace renderlib {

CustomSubWidget::CustomSubWidget(CustomVideoWidget* videoWidget) : QWidget(nullptr)
{
    setAttribute(Qt::WA_DontShowOnScreen);
    setAttribute(Qt::WA_Resized);
    setAttribute(Qt::WA_NativeWindow, false);
    if (videoWidget)
        videoWidget->addCustomSubWidget(this);
}

QPaintEngine* CustomSubWidget::paintEngine() const
{
    return nullptr;
}

void CustomSubWidget::paintEvent(QPaintEvent*) {}

} // namespace renderlib
