// Every screen the controller creates. A real screen's header joins this
// list when its stand-in leaves standinscreens.h.
#pragma once

#include "screens/channelpreviewscreen.h"
#include "screens/gridscreen.h"
#include "screens/standinscreens.h"
#include "screens/switchlayoutscreen.h"
#include "widgets/channelpreviewwidget.h"
