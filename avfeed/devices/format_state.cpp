/*
 * Generation counters are zeroed together, and whether video or audio exists is asked of the open
 * device, false without one.
 */
#include "devices/format_state.h"

#include "devices/device_kind.h"

void FormatGenerations::reset()
{
    requested = 0;
    applied = 0;
    read = 0;
}

bool FormatState::has_video() const
{
    const CaptureDeviceType* d = device.load();
    return d && d->has_video && d->has_video();
}

bool FormatState::has_audio() const
{
    const CaptureDeviceType* d = device.load();
    return d && d->has_audio && d->has_audio();
}
