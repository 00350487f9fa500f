// The state of the open "ffmpeg stream" input, shared by its reader and
// decode threads.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/fifo.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include "stream/clock_skew.h"
#include "stream/stream_decode_timing.h"

// Packets the queue holds before the reader waits for the decoder.
constexpr size_t stream_queue_packets = 128;
constexpr int stream_reported_streams = 64;

struct StreamInput {
    std::atomic<int> running{0};
    std::atomic<int> restart{0};
    // Set by stop so that blocking FFmpeg calls give up at once.
    std::atomic<int> stopping{0};

    AVFormatContext* format = nullptr;
    std::atomic<int64_t> time_origin{0};
    // Stream time of the input's start, microseconds: network streams and
    // files count from their own start, devices stamp absolute times (0).
    int64_t start_offset = 0;
    int64_t bytes_read = 0;
    char url[255] = {};       // working URL, as opened
    char shown_url[255] = {}; // for log lines, credentials masked
    bool is_file = false;     // "file://"
    bool is_v4l2 = false;

    int video_index = -1;
    AVStream* video_stream = nullptr;
    AVCodecContext* video_codec = nullptr;
    AVFrame* video_frame = nullptr;
    int width = 0;
    int height = 0;
    int64_t last_video_ts = AV_NOPTS_VALUE;
    bool video_far = false;
    int64_t decoded_frames = 0;
    SwsContext* scaler = nullptr;
    int scaler_width = 0, scaler_height = 0, scaler_format = -1, scaler_range = -1;
    DemandState demand{AV_NOPTS_VALUE, false};

    int audio_index = -1;
    AVStream* audio_stream = nullptr;
    AVCodecContext* audio_codec = nullptr;
    AVFrame* audio_frame = nullptr;
    int sample_rate = 0;
    int64_t last_audio_ts = AV_NOPTS_VALUE;
    bool audio_far = false;
    SwrContext* resampler = nullptr;
    // What the resampler was built for, to catch frames that differ.
    AVChannelLayout resampler_layout{};
    int resampler_format = -1;
    int resampler_rate = 0;

    bool pace = false;
    int64_t latest_ts = 0;

    bool decode_thread_flag = true;
    std::thread reader_thread;
    std::thread decode_thread;
    std::mutex mutex;
    std::condition_variable cond;
    AVFifo* queue = nullptr; // of AVPacket*

    bool reported[stream_reported_streams] = {};
    // Per media (StreamMedia): the last frame's time could not be represented.
    bool bad_time[2] = {};

    int8_t clock_sync = -1; // -1 none, 0 RTSP waiting for an offset, 1 synchronised
    int64_t clock_offset = 0;
    bool rtsp = false;

    ClockSkewState skew{};
};

// Sleeps up to `us` microseconds; returns early when the input stops.
void stream_pause(StreamInput* state, int64_t us);
