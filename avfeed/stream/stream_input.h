// The "ffmpeg stream" device kind (stream_device_type): network streams,
// files, ALSA and V4L2 inputs read through FFmpeg, with a reader thread and,
// for network streams, a decode thread fed through a packet queue.
#pragma once

#include <cstdint>

extern "C" {
#include <libavutil/dict.h>
}

// The FFmpeg options an input URL is opened with, chosen by its kind.
struct StreamOpenPlan {
    char url[255];                      // working URL
    const char* input_format = nullptr; // FFmpeg demuxer to use, or none
    AVDictionary* options = nullptr;
    int64_t time_origin = 0;            // 0: taken once the input is open
    bool decode_thread = true;
    bool pace = false;
    bool rtsp = false;
    bool v4l2 = false;
};

// Fills the plan for a URL from the program's options. 0, or an error
// code after a logged failure (the plan's options are then freed).
int plan_stream_open(const char* url, StreamOpenPlan* plan);
