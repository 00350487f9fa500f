// Stand-in for the FFmpeg stream kind while stream_input.cpp is not in the
// tree: the kind is chosen by its prefixes but every open fails the way an
// input that cannot be opened does.
#include "avfeed_log.h"
#include "capture_device.h"

extern "C" {
#include <libavutil/error.h>
}

namespace {

const char* const k_stream_prefixes[] = {"http://", "rtsp://", "file://", "rtp:", "alsa:", "v4l2:", nullptr};

int stub_open(const char* url)
{
    const int code = AVERROR(ENOSYS);
    char text[64];
    av_strerror(code, text, sizeof text);
    log_message(3, "Cannot open input stream '%s': %s (%s)\n", masked_url(url).c_str(), "failed to open stream",
                text);
    return code;
}

int stub_start()
{
    return 1;
}

void stub_stop() {}
void stub_close() {}

int stub_none()
{
    return 0;
}

int stub_disconnected()
{
    return 1;
}

int stub_video_size(int*, int*)
{
    return 1;
}

} // namespace

const CaptureDeviceType stream_device_type = {
    CAPTURE_DEVICE_STREAM, "ffmpeg stream", k_stream_prefixes, stub_open, stub_start, stub_stop, stub_close,
    stub_none, stub_none, nullptr, stub_disconnected, stub_video_size, nullptr,
};
