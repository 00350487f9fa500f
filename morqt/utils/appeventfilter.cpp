/*
 * Offers each event it receives to the application first and stops those that it reports as
 * handled.
 */
#include "appeventfilter.h"

#include "qmorvaneapplication.h"

AppEventFilter::AppEventFilter(QMorvaneApplication* application) : QObject(application), mApplication(application)
{
}

bool AppEventFilter::eventFilter(QObject* object, QEvent* event)
{
    if (mApplication->handleEvent(object, event))
        return true;
    return QObject::eventFilter(object, event);
}
