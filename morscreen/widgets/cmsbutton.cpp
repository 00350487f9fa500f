/*
 * Shows the button when the last setVisible call asked for it and "cms/TYPE" is not empty, working
 * this out again after either changes.
 */
#include "cmsbutton.h"

#include <cfg/configdb.h>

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
    const cfg::Node& root = cfg::Configdb::config().root;
    // Calls the base version by name, since the override would call back here without end.
    QPushButton::setVisible(mWanted && !root["cms/TYPE"].value.empty());
}
