// Byte and RTP counters of the open stream input: its threads feed them, the
// supervision loop's statistics read them (supervisor/supervision_stats.cpp).
#pragma once

#include <cstdint>

#include "core/input_stats.h"

struct AVFormatContext;

enum StreamMedia { STREAM_VIDEO = 0, STREAM_AUDIO = 1 };

// A stream input starts: the bitrates of the media it has restart, and an
// RTSP input begins a new RTP session with zero counters.
void stream_counters_start(bool video, bool audio, bool rtsp);
// The input stops: its RTP session ends.
void stream_counters_stop();
// One packet of `size` bytes at `now`; the demuxer's RTP counters of that
// stream are taken along when it gives them.
void stream_counters_packet(StreamMedia media, int size, int64_t now, AVFormatContext* format, int stream_index);

// Bits per second since the previous call (av_calculate_bitrate).
int stream_bitrate(StreamMedia media, int64_t now);
// The RTP counters and the session they belong to. False outside an RTP
// session and while the demuxer has given no counters: FFmpeg 5.1 keeps them
// private, and zeros would read as perfect reception.
bool stream_rtp_counters(StreamMedia media, RtpCounters* out, unsigned* session);
