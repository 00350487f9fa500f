#pragma once

#include <QString>
#include <QStringList>

#include "controller/features.h"

// What the entry point reads from morscreen's command line.
struct MorScreenOptions {
    FeatureSet features;
    int timeoutMs = 0; // inactivity timeout; 0 disables it
    QString audioOut; // audio output device; empty: no audio set-up
    bool waveformGiven = false;
    QString waveform; // waveform raw data file
    int maxSyncDelay = 0;
    int rotate = 0; // degrees; 0 shows the window itself
    QString backlightCtl; // backlight program; empty: never switched
    int backlightLevel = 128;

    // Never fails: unknown options, missing values and help are ignored, and
    // a number that does not read counts as 0.
    static MorScreenOptions parse(const QStringList& arguments);
};
