// Every screen the controller creates. A real screen's header joins this
// list when its stand-in leaves standinscreens.h.
#pragma once

#include "screens/standinscreens.h"
#include "screens/switchlayoutscreen.h"
