// Every screen the controller creates.
#pragma once

#include "screens/afustatusscreen.h"
#include "screens/channelpreviewscreen.h"
#include "screens/gridscreen.h"
#include "screens/infoscreen.h"
#include "screens/messageboxscreen.h"
#include "screens/networksettingsscreen.h"
#include "screens/notificationscreen.h"
#include "screens/pinscreen.h"
#include "screens/scheduleeventstatusscreen.h"
#include "screens/screensaver.h"
#include "screens/selectprofilescreen.h"
#include "screens/settingsscreen.h"
#include "screens/singletouchcontrolscreen.h"
#include "screens/staticipscreen.h"
#include "screens/switchlayoutscreen.h"
#include "widgets/channelpreviewwidget.h"
