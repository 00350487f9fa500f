// Every screen the controller creates. A real screen's header joins this
// list when its stand-in leaves standinscreens.h.
#pragma once

#include "screens/afustatusscreen.h"
#include "screens/channelpreviewscreen.h"
#include "screens/gridscreen.h"
#include "screens/infoscreen.h"
#include "screens/messageboxscreen.h"
#include "screens/networksettingsscreen.h"
#include "screens/notificationscreen.h"
#include "screens/pinscreen.h"
#include "screens/screensaver.h"
#include "screens/selectprofilescreen.h"
#include "screens/settingsscreen.h"
#include "screens/standinscreens.h"
#include "screens/staticipscreen.h"
#include "screens/switchlayoutscreen.h"
#include "widgets/channelpreviewwidget.h"
