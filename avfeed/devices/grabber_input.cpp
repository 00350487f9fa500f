// The frame-grabber kind ("local:", "net:", "sn:"). The grabber SDK is not
// part of this build yet, so no grabber can be found and every open fails
// the way a missing grabber does.
#include "core/avfeed_log.h"
#include "devices/capture_device.h"

namespace {

const char* const k_grabber_prefixes[] = {"local:", "net:", "sn:", nullptr};

int grabber_open(const char* url)
{
    log_message(AVF_LOG_ERR, "Capkit '%s' device isn't found\n", masked_url(url).c_str());
    return 1;
}

int grabber_start()
{
    return 1;
}

void grabber_stop() {}
void grabber_close() {}

int grabber_has_video()
{
    return 1;
}

int grabber_has_audio()
{
    return 0;
}

int grabber_set_fps(int, int)
{
    return 1;
}

int grabber_disconnected()
{
    return 0;
}

int grabber_video_size(int*, int*)
{
    return 1;
}

} // namespace

const CaptureDeviceType grabber_device_type = {
    CAPTURE_DEVICE_GRABBER, "Capkit input", k_grabber_prefixes, grabber_open, grabber_start, grabber_stop,
    grabber_close, grabber_has_video, grabber_has_audio, grabber_set_fps, grabber_disconnected, grabber_video_size,
    nullptr,
};
