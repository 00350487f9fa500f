/*
 * Turns a SystemPath into a path by searching one table and reading the environment anew at each
 * call.
 */
#include "systempaths.h"

#include <cstdlib>

namespace {

struct Entry {
    SystemPath which;
    const char* variable;
    const char* path;
};

// Every enumerator needs a row here; one without a row would make systemPath() return a null
// string.
const Entry Table[] = {
    {SystemPath::Profiles, "MORSCREEN_PROFILES", "/sbin/profiles"},
    {SystemPath::ServiceRestart, "MORSCREEN_SERVICE_RESTART", "/etc/scripts/service_restart.sh"},
    {SystemPath::KslTemp, "MORSCREEN_KSL_TEMP", "/usr/bin/ksl_temp"},
    {SystemPath::CpuTemperature, "MORSCREEN_CPU_TEMP",
     "/sys/devices/platform/coretemp.0/temp1_input"},
    {SystemPath::CpuTemperatureHwmon, "MORSCREEN_CPU_TEMP_HWMON",
     "/sys/devices/platform/coretemp.0/hwmon/hwmon1/temp1_input"},
    {SystemPath::ApplyProfile, "MORSCREEN_APPLY_PROFILE", "/tmp/morscreen/apply_profile"},
    {SystemPath::Uptime, "MORSCREEN_UPTIME", "/proc/uptime"},
    {SystemPath::SwitchChannelLayout, "MORSCREEN_SWITCH_CHANNEL_LAYOUT", "/usr/bin/switch_channel_layout"},
};

} // namespace

QString systemPath(SystemPath which)
{
    for (const Entry& entry : Table) {
        if (entry.which != which)
            continue;
        const char* value = std::getenv(entry.variable);
        // A variable set to an empty string counts as unset and gives the default path. The text
        // is copied at once, as later environment changes may invalidate getenv()'s pointer.
        return QString::fromLocal8Bit(value && *value ? value : entry.path);
    }
    return QString();
}
