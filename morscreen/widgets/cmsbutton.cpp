#include "cmsbutton.h"

#include <QMutexLocker>

#include <cfg/configdb.h>

#include "controller/systemutils.h"
#include "qmorscreenapplication.h"

CmsButton::CmsButton(QWidget* parent) : QPushButton(parent), mWanted(isVisible())
{
    if (QMorScreenApplication* app = QMorScreenApplication::instance())
        connect(app, &QMorScreenApplication::configChanged, this, &CmsButton::onConfigReloaded);
    applyVisibility();
}

void CmsButton::setVisible(bool visible)
{
    mWanted = visible;
    applyVisibility();
}

void CmsButton::onConfigReloaded() { applyVisibility(); }

void CmsButton::applyVisibility()
{
    bool configured = false;
    {
        QMutexLocker lock(&configurationLock());
        configured = !cfg::Configdb::config().root["cms/TYPE"].value.empty();
    }
    QPushButton::setVisible(mWanted && configured);
}
