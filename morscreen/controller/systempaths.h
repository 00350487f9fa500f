#pragma once

#include <QString>

// Fixed paths of the appliance that the front panel runs or reads. Each has
// the appliance's path as default; an environment variable of its own
// replaces it (tests point them into their folders).
enum class SystemPath {
    Profiles, // "/sbin/profiles"                 MORSCREEN_PROFILES
    ServiceRestart, // "/etc/scripts/service_restart.sh" MORSCREEN_SERVICE_RESTART
    KslTemp, // "/usr/bin/ksl_temp"              MORSCREEN_KSL_TEMP
    CpuTemperature, // coretemp.0/temp1_input            MORSCREEN_CPU_TEMP
    CpuTemperatureHwmon, // coretemp.0/hwmon/hwmon1/temp1_input MORSCREEN_CPU_TEMP_HWMON
    ApplyProfile, // "/tmp/morscreen/apply_profile"   MORSCREEN_APPLY_PROFILE
    Uptime, // "/proc/uptime"                   MORSCREEN_UPTIME
    SwitchChannelLayout, // "/usr/bin/switch_channel_layout" MORSCREEN_SWITCH_CHANNEL_LAYOUT
};

QString systemPath(SystemPath which);
