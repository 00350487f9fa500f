// Decoding of stream packets into channel frames and audio blocks.
#pragma once

#include <cstdint>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
}

struct StreamInput;

// 0, or 1 when the packet was of an unknown stream, could not be decoded or
// its frame could not be delivered. The packet is always unreferenced.
int decode_stream_packet(StreamInput* s, AVPacket* packet);

// Bytes of an I420 picture, as the channel counts them.
unsigned stream_frame_size(int width, int height);

// Takes a new picture size (cut to even) as the stream's video mode; true
// when it differed from the one before.
bool stream_follow_video_size(StreamInput* s, int width, int height);

// (Re)builds the resampler to stereo S16 at the same rate from this input
// layout, format and rate; a layout without channel order takes the
// default one of its channel count. 0, or 1 after a logged failure.
int stream_build_resampler(StreamInput* s, const AVChannelLayout* layout, int sample_format, int rate);
