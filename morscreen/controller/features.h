#pragma once

#include <bitset>

// The front panel's feature switches, built once from the command line and
// handed by value to the main window and on to the screen controller.
using FeatureSet = std::bitset<7>;

enum Feature {
    FeaturePreview = 0, // preview screens (channel preview, grid, layout switching)
    FeatureInfo = 1, // info screen
    FeatureSwitchLayouts = 2, // layout switching
    FeatureSettings = 3, // settings screens
    FeatureRecordControl = 4, // record control
    FeatureSingleTouchStart = 5, // single-touch mode "start"
    FeatureSingleTouchLocked = 6 // single-touch mode "locked"
};
